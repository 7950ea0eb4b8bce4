// Offset and polarity estimation: frame capture and the fourteen-step estimator cycle.
//
// Every half frame both mono signals are captured through a Hann window; the cycle that
// follows, one step every N / 64 samples, spends about half a transform or less per step (real
// frames: N points through a transform of N / 2; bench_engine measures every step), smooths the
// cross- and auto-spectra, and searches a SCOT-whitened correlation for the lag (over the bins
// whose smoothed coherence stands clear of what noise alone would leave).
// The per-bin work runs in the kernels of EstimatorKernels.h.
// The whitened peak gives the lag and the sign; its significance against the spread of the
// correlation over the searched lags decides whether it counts; the phase slope of the
// coherent bins gives the fraction of a sample. A new alignment is committed only when
// successive cycles agree.
//
// Measured (bench_accuracy, Range +/-10 ms, Response Medium): on the real-material set
// (bench/make-evaluation-set.sh) all 213 cases that should lock end at the truth, worst error
// 0.035 samples clean and 0.116 at 10 dB SNR, no false lock, no wrong polarity. Without the
// coherence floor a bass DI under full-band white noise missed: the noise-only bins, weighed
// like the bass, kept its peak below the score gate.
// White noise: worst error 0.004 samples clean, 0.031 at 10 dB; first commit after 0.293 s of
// audio at 48 kHz, 0.379 s inverted.
#include "Estimator.h"
#include "EngineRules.h"
#include "EstimatorKernels.h"
#include "OutputDelay.h"
#include "PublishedSnapshot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace brisquel
{
namespace
{
// Response time constants (Fast, Medium, Slow) of the spectral smoothing, in seconds.
constexpr float responseSeconds[3] = { 0.4f, 1.2f, 3.0f };

constexpr double frameEnergyFloor = 1.0e-9;     // per sample of a frame: below it a frame teaches nothing
constexpr float silenceLevel = 1.0e-8f;         // -160 dBFS: digital silence, not a quiet recording
constexpr double whiteningGuard = 1.0e-4;       // relative to the mean power: keeps empty bins from blowing up
constexpr double whiteningGuardFloor = 1.0e-20;
constexpr double leakageLevel = 1.0e-6;         // relative to the mean power: bins this far down hold the window's
                                                // leakage of stronger partials, whose phase follows the partial
constexpr int peaksKept = 4;
constexpr float ambiguousShare = 0.95f;         // a second peak this high makes the lag a guess
constexpr float rivalShare = 0.5f;              // another peak this high is a second path, not noise
constexpr double madToSigma = 1.4826;           // MAD of a normal spread times this is its deviation
constexpr float lowestScore = 18.0f;            // robust z-score of a peak that counts as a detection (at 15 a
                                                // periodic bass beyond the Range locked on an alias)
constexpr float scoreToFlip = 20.0f;            // a polarity change is audible: ask for a clearer peak
constexpr double lowestCoherence = 0.5;         // bins below this carry more noise than phase
constexpr double noiseCoherenceFrames = 12.0;   // a bin enters the whitened correlation at a coherence this many
                                                // times what noise alone leaves (0.43 at Medium; 8 to 16 measured alike)
constexpr double highestCoherence = 0.9999;     // caps a bin's weight gamma^2 / (1 - gamma^2) near 10^4
constexpr double wholeLagMove = 0.5;            // a fit beyond this points at the neighbouring lag
constexpr float subSampleLimit = 0.75f;         // beyond this the whole lag would have been another one
constexpr double lowestPowerProduct = 1.0e-30;
constexpr int phasorRun = 512;                  // bins between exact starts of the lag's phasor recurrence (its error stays below 1e-13)
constexpr float agreementTolerance = 0.5f;      // samples between successive candidates that still agree
constexpr float smallestOffsetChange = 0.2f;    // smaller moves are not worth a crossfade
constexpr int agreementsToMove = 2;
constexpr int agreementsToFlip = 3;             // a polarity change is audible: ask for more evidence

double wrapPhase (double p)
{
    return p - twoPi * std::floor ((p + pi) / twoPi);
}

} // namespace

void Estimator::prepare (double sampleRate)
{
    analysisSize = analysisSizeFor (sampleRate);
    analysisTransformSize = analysisSize;
    estimatorHop = analysisSize / 2;
    estimatorRingMask = analysisSize - 1;
    estimatorStepInterval = analysisSize / 64;

    const auto n = (size_t) analysisSize;
    const auto half = n / 2 + 1;
    estimatorReferenceRing.assign (n, 0.0f);
    estimatorTrackRing.assign (n, 0.0f);
    analysisWindow.resize (n);
    for (size_t i = 0; i < n; ++i)
        analysisWindow[i] = (float) (0.5 - 0.5 * std::cos (twoPi * (double) i / (double) n));
    analysisFft.init (log2Of (analysisSize));
    frameReference.assign (half, Complex {});
    frameTrack.assign (half, Complex {});
    smoothedCross.assign (half, Complex {});
    smoothedReferencePower.assign (half, 0.0f);
    smoothedTrackPower.assign (half, 0.0f);
    lagMagnitudes.assign ((size_t) (2 * rangeSamplesFor (sampleRate, 3) + 1), 0.0f);   // the widest Range
    binPhase.assign (n / 4 + 1, 0.0f);
    binWeight.assign (n / 4 + 1, 0.0f);
    turnedCross.assign (n / 2, 0.0f);   // two arrays of N / 4
    fitWeight.assign (n / 4, 0.0);
    selectionCounts.assign (256, 0);
    selectionKept.assign (lagMagnitudes.size(), 0.0f);
}

void Estimator::reset()
{
    clearLearning();
    std::fill (estimatorReferenceRing.begin(), estimatorReferenceRing.end(), 0.0f);
    std::fill (estimatorTrackRing.begin(), estimatorTrackRing.end(), 0.0f);
    estimatorHopCounter = estimatorRingIndex = estimatorStepCounter = 0;
    estimatorReceived = 0;   // the emptied rings hold nothing before the next sample
}

void Estimator::clearLearning()
{
    clearSmoothedSpectra();
    estimatorState = idle;
    forgetCandidate();
}

void Estimator::clearSmoothedSpectra()
{
    std::fill (smoothedCross.begin(), smoothedCross.end(), Complex {});
    std::fill (smoothedReferencePower.begin(), smoothedReferencePower.end(), 0.0f);
    std::fill (smoothedTrackPower.begin(), smoothedTrackPower.end(), 0.0f);
}

void Estimator::forgetCandidate()
{
    lastCandidateOffset = noCandidate;
    agreementCount = 0;
}

void Estimator::estimatorFeed (float r, float x, const AlignSettings& s, double sampleRate,
                               OutputDelay& delay, MotionTracker& tracker, PublishedSnapshot& snapshot)
{
    estimatorReferenceRing[(size_t) estimatorRingIndex] = r;
    estimatorTrackRing[(size_t) estimatorRingIndex] = x;
    estimatorRingIndex = (estimatorRingIndex + 1) & estimatorRingMask;

    // Until a whole frame has arrived (counted from the end of a silence both inputs share),
    // the ring holds nothing before the first samples: they must not start at full weight.
    if (estimatorReceived < analysisSize)
        estimatorReceived = (std::fabs (r) > silenceLevel || std::fabs (x) > silenceLevel) ? estimatorReceived + 1 : 0;

    if (++estimatorHopCounter >= estimatorHop)
    {
        estimatorHopCounter = 0;
        if (! s.hold && estimatorState == idle)
            captureAnalysisFrames();
    }

    if (estimatorState != idle && ++estimatorStepCounter >= estimatorStepInterval)
    {
        estimatorStepCounter = 0;
        estimatorStep (s, sampleRate, delay, tracker, snapshot);
    }
}

int Estimator::samplesBeforeEvent() const
{
    const int beforeCapturePoint = estimatorHop - 1 - estimatorHopCounter;
    if (estimatorState == idle)
        return std::max (0, beforeCapturePoint);
    return std::max (0, std::min (beforeCapturePoint, estimatorStepInterval - 1 - estimatorStepCounter));
}

void Estimator::feedRun (const float* r, const float* x, int count)
{
    for (int done = 0; done < count;)
    {
        const int n = std::min (count - done, analysisSize - estimatorRingIndex);
        std::copy_n (r + done, n, estimatorReferenceRing.data() + estimatorRingIndex);
        std::copy_n (x + done, n, estimatorTrackRing.data() + estimatorRingIndex);
        estimatorRingIndex = (estimatorRingIndex + n) & estimatorRingMask;
        done += n;
    }
    for (int i = 0; i < count && estimatorReceived < analysisSize; ++i)
        estimatorReceived = (std::fabs (r[i]) > silenceLevel || std::fabs (x[i]) > silenceLevel) ? estimatorReceived + 1 : 0;
    estimatorHopCounter += count;
    if (estimatorState != idle)
        estimatorStepCounter += count;
}

void Estimator::captureAnalysisFrames()
{
    const int n = analysisSize;
    // A partial frame: a Hann over only the samples received, at the newest end; the periodic
    // window of n points read at every n / m-th point is the periodic window of m points (exactly
    // when m divides n, as at the first capture after a reset).
    const int received = std::max (1, std::min (estimatorReceived, n));
    const int start = n - received;
    double referenceEnergy = 0.0;
    double trackEnergy = 0.0;
    float* reference = reinterpret_cast<float*> (frameReference.data());   // sample i at [i]: the pair layout
    float* track = reinterpret_cast<float*> (frameTrack.data());
    estimatorState = transformReference;
    estimatorStepCounter = 0;
    if (received == n)
    {
        frameReferenceEnergy = windowRing (estimatorReferenceRing.data(), estimatorRingMask, estimatorRingIndex,
                                           analysisWindow.data(), reference, n);
        frameTrackEnergy = windowRing (estimatorTrackRing.data(), estimatorRingMask, estimatorRingIndex,
                                       analysisWindow.data(), track, n);
        return;
    }
    std::fill (reference, reference + start, 0.0f);
    std::fill (track, track + start, 0.0f);
    for (int i = start; i < n; ++i)
    {
        const auto idx = (size_t) ((estimatorRingIndex + i) & estimatorRingMask);   // oldest first
        const float w = analysisWindow[(size_t) ((int64_t) (i - start) * n / received)];
        const float ref = w * estimatorReferenceRing[idx];
        const float trk = w * estimatorTrackRing[idx];
        reference[i] = ref;
        track[i] = trk;
        referenceEnergy += (double) ref * (double) ref;
        trackEnergy += (double) trk * (double) trk;
    }
    frameReferenceEnergy = referenceEnergy;
    frameTrackEnergy = trackEnergy;
}

void Estimator::estimatorStep (const AlignSettings& s, double sampleRate, OutputDelay& delay, MotionTracker& tracker,
                               PublishedSnapshot& snapshot)
{
    switch (estimatorState)
    {
        case transformReference:
        {
            const double floor = (double) analysisSize * frameEnergyFloor;
            if (floor > frameReferenceEnergy || floor > frameTrackEnergy)
            {
                estimatorState = idle;   // silence: abandon the cycle, change nothing
                return;
            }
            analysisFft.forwardFirstPasses (frameReference.data());
            estimatorState = transformReferenceRest;
            return;
        }

        case transformReferenceRest:
            analysisFft.forwardLastPasses (frameReference.data());
            estimatorState = transformTrack;
            return;

        case transformTrack:
            analysisFft.forwardFirstPasses (frameTrack.data());
            estimatorState = transformTrackRest;
            return;

        case transformTrackRest:
            analysisFft.forwardLastPasses (frameTrack.data());
            estimatorState = smooth;
            return;

        case smooth:
            estimatorState = smoothSpectra (s, sampleRate) ? whiten : idle;
            return;

        case whiten:
            whitenCross();
            estimatorState = whitenedCorrelation;
            return;

        case whitenedCorrelation:
            analysisFft.inverseFirstPasses (frameReference.data());
            estimatorState = whitenedCorrelationRest;
            return;

        case whitenedCorrelationRest:
            analysisFft.inverseLastPasses (frameReference.data());   // whitened correlation w, read by correlationAt
            estimatorState = peakSearch;
            return;

        case peakSearch:
            findPeak (delay.rangeSamples);
            estimatorState = peakScore;
            return;

        case peakScore:
            scorePeak();
            estimatorState = turnBins;
            return;

        // The fit's work in steps of its own: no block carries all of it at once.
        case turnBins:
            if (decisionFound)
                turnBinsByLag (decisionLag, decisionPeak >= 0.0f ? +1 : -1);
            estimatorState = weighBins;
            return;

        case weighBins:
            if (decisionFound)
                weighBinsForFit();
            estimatorState = binPhases;
            return;

        case binPhases:
            if (decisionFound)
                phasesForFit();
            estimatorState = decide;
            return;

        case decide:
            estimatorState = idle;
            decideAndCommit (s, delay, tracker, snapshot);
            return;

        default:
            estimatorState = idle;
            return;
    }
}

// Step 5: the smoothed spectra and the whitening's guard. False when the sums were not finite
// (the spectra are cleared).
bool Estimator::smoothSpectra (const AlignSettings& s, double sampleRate)
{
    const int n = analysisSize;
    const int half = n / 2;
    const float seconds = responseSeconds[clampIndex (s.responseIndex, 2)];
    const auto j = (float) std::exp (-(double) (n / 2) / ((double) seconds * sampleRate));
    const float oneMinusJ = 1.0f - j;

    const PowerSums sums = onePoleSpectra (frameReference.data(), frameTrack.data(), smoothedCross.data(),
                                           smoothedReferencePower.data(), smoothedTrackPower.data(), half, j, oneMinusJ);
    const double sumReference = sums.reference, sumTrack = sums.track;

    if (! std::isfinite (sumReference) || ! std::isfinite (sumTrack))
    {
        clearSmoothedSpectra();
        return false;
    }

    const double meanPower = std::sqrt (sumReference * sumTrack) / (double) n;
    whiteningLevel = (float) (meanPower * whiteningGuard + whiteningGuardFloor);
    // Smoothing over about (1 + j) / (1 - j) frames leaves a bin of noise alone a coherence near
    // the inverse of that count; a bin whose coherence is not well above it only adds noise to
    // every lag of the whitened correlation (most of the bins, for a bass under full-band noise).
    noiseCoherence = (float) std::min (noiseCoherenceFrames * (1.0 - (double) j) / (1.0 + (double) j), lowestCoherence);
    leakageFloor = meanPower * leakageLevel;
    return true;
}

// Step 6: the whitened cross-spectrum in frameReference, ready for the inverse transform, and the
// peak a fully coherent pair with these spectra would reach: each bin whitened to
// sqrt (Pr Pt) / (sqrt (Pr Pt) + guard), all in phase at the lag.
void Estimator::whitenCross()
{
    const double coherent = whitenSpectrum (smoothedCross.data(), smoothedReferencePower.data(), smoothedTrackPower.data(),
                                            frameReference.data(), analysisSize / 2, whiteningLevel, noiseCoherence);
    coherentPeak = coherent / (double) analysisSize;   // bins 0 and N / 2 are real: the inverse ignores their imaginary values
}

// Step 9: the highest peak of |w| within the Range and whether another peak rivals it; |w| over
// the searched lags stays in lagMagnitudes for step 10.
void Estimator::findPeak (int range)
{
    float peakValue[peaksKept];
    int peakLag[peaksKept];
    for (int p = 0; p < peaksKept; ++p)
    {
        peakValue[p] = -1.0f;
        peakLag[p] = 0;
    }
    // |w| over the searched lags, tau = 1 - range .. range - 1, from the two runs of the correlation
    // (the negative lags sit at its end); then the local maxima.
    const int count = std::max (0, 2 * range - 1);
    searchedLags = count;
    float* magnitudes = lagMagnitudes.data();
    for (int i = 0; i < count; ++i)
        magnitudes[i] = std::fabs (correlationAt (1 - range + i));
    for (int i = 0; i < count; ++i)
    {
        const float v = magnitudes[i];
        const float before = i > 0 ? magnitudes[i - 1] : std::fabs (correlationAt (-range));
        const float after = i + 1 < count ? magnitudes[i + 1] : std::fabs (correlationAt (range));
        if (before > v || after > v || ! (v > peakValue[peaksKept - 1]))
            continue;
        const int tau = 1 - range + i;
        for (int p = 0; p < peaksKept; ++p)
        {
            if (v > peakValue[p])
            {
                for (int m = peaksKept - 1; m > p; --m)
                {
                    peakValue[m] = peakValue[m - 1];
                    peakLag[m] = peakLag[m - 1];
                }
                peakValue[p] = v;
                peakLag[p] = tau;
                break;
            }
        }
    }

    const float best = peakValue[0];
    decisionFound = best >= 0.0f;
    decisionLag = peakLag[0];
    decisionPeak = decisionFound ? correlationAt (decisionLag) : 0.0f;
    decisionAmbiguous = false;
    decisionRival = 0.0f;
    for (int p = 1; p < peaksKept; ++p)
        if (peakValue[p] >= 0.0f && std::abs (peakLag[p] - decisionLag) > 1)
        {
            decisionRival = best > 0.0f ? peakValue[p] / best : 0.0f;
            decisionAmbiguous = peakValue[p] >= ambiguousShare * best;
            break;
        }
}

// Step 10: the peak's robust z-score against the median and the MAD of |w| over the searched lags.
void Estimator::scorePeak()
{
    decisionScore = 0.0f;
    const int count = searchedLags;
    if (count <= 0 || ! decisionFound)
        return;
    float* magnitudes = lagMagnitudes.data();
    const float median = selectByBits (magnitudes, count, count / 2, selectionCounts.data(), selectionKept.data());
    for (int i = 0; i < count; ++i)
        magnitudes[i] = std::fabs (magnitudes[i] - median);
    const double spread = madToSigma * (double) selectByBits (magnitudes, count, count / 2, selectionCounts.data(), selectionKept.data());
    const double excess = (double) std::fabs (decisionPeak) - (double) median;   // the peak's |w|
    decisionScore = spread > 0.0 ? (float) std::min (1.0e6, excess / spread) : (excess > 0.0 ? 1.0e6f : 0.0f);
}

// The fraction of a sample from the phase slope of the coherent bins, after rotating out the
// whole lag: a least-squares slope with each bin weighted by gamma^2 / (1 - gamma^2), the
// inverse of its phase variance, faded out where the bin holds only leakage (a clean tonal pair
// is coherent everywhere, also where its phase is a neighbouring harmonic's). A fraction beyond
// half a sample moves the whole lag.
//
// Step 11: each bin's cross term turned by the whole lag (and the sign), e^(i (lag omega_k + signTurn)).
void Estimator::turnBinsByLag (int lag, int sign)
{
    const int n = analysisSize;
    const int bins = n / 4;
    const double signTurn = sign < 0 ? pi : 0.0;
    turnByLag (smoothedCross.data() + 1, bins, (double) lag * twoPi / (double) n, signTurn, phasorRun, turnedCross.data(),
               turnedCross.data() + bins);
}

// Step 12: each bin's weight in the fit.
void Estimator::weighBinsForFit()
{
    // With a second path in the spectra (a reflection, or an old alignment still fading from the
    // smoothing) the bins where both paths add in phase look perfectly coherent; inverse-variance
    // weights would let them alone decide the slope, and they lean towards the other path.
    const bool rivalled = decisionRival >= rivalShare;
    const FitWeighting weighting { lowestPowerProduct, lowestCoherence, highestCoherence, leakageFloor, rivalled };
    fitWeights (smoothedCross.data() + 1, smoothedReferencePower.data() + 1, smoothedTrackPower.data() + 1, analysisSize / 4,
                weighting, fitWeight.data());
}

// Step 13: the residual phase of each turned bin (bin k at binPhase[k]).
void Estimator::phasesForFit()
{
    const int bins = analysisSize / 4;
    phasesOf (turnedCross.data() + bins, turnedCross.data(), binPhase.data() + 1, bins);
}

// Step 14's fit: the weighted slope through the residual phases of steps 11 to 13.
float Estimator::refineLag (int& lag)
{
    const int n = analysisSize;
    const int bins = n / 4;
    double slopeSum = 0.0;
    double slopeTotal = 0.0;
    const double* weights = fitWeight.data();
    // The sums in four partial sums (bin k to partial k mod 4), so that they do not wait on each other.
    double partialSum[4] = {}, partialTotal[4] = {};
    for (int k = 1; k <= bins; ++k)
    {
        const auto b = (size_t) k;
        const double omega = (double) k * twoPi / (double) n;
        const double weight = weights[k - 1];
        if (! (weight > 0.0))
            binPhase[b] = 0.0f;   // a bin without weight stands for no phase
        const double phase = (double) binPhase[b];
        binWeight[b] = (float) weight;
        partialSum[k & 3] += phase * omega * weight;
        partialTotal[k & 3] += omega * omega * weight;
    }
    slopeSum = (partialSum[0] + partialSum[1]) + (partialSum[2] + partialSum[3]);
    slopeTotal = (partialTotal[0] + partialTotal[1]) + (partialTotal[2] + partialTotal[3]);
    if (! (slopeTotal > 0.0))
        return 0.0f;
    double fraction = -slopeSum / slopeTotal;

    if (std::fabs (fraction) > wholeLagMove)
    {
        const int move = (int) std::lround (fraction);
        lag += move;
        slopeSum = 0.0;
        for (int k = 1; k <= bins; ++k)
        {
            const double omega = (double) k * twoPi / (double) n;
            const double phase = wrapPhase ((double) binPhase[(size_t) k] + (double) move * omega);
            slopeSum += phase * omega * (double) binWeight[(size_t) k];
        }
        fraction = -slopeSum / slopeTotal;
    }
    return (float) std::clamp (fraction, (double) -subSampleLimit, (double) subSampleLimit);
}

// Step 14: sign, fraction, confidence, the gates, the agreement and the commit.
void Estimator::decideAndCommit (const AlignSettings& s, OutputDelay& delay, MotionTracker& tracker,
                                 PublishedSnapshot& snapshot)
{
    const int range = delay.rangeSamples;
    int lag = decisionLag;
    int sign = decisionPeak >= 0.0f ? +1 : -1;   // the whitened peak: energy-weighted statistics misfire under all-pass colouring

    const float fraction = decisionFound ? refineLag (lag) : 0.0f;   // the bins of steps 11 to 13

    // The peak against the one a fully coherent pair would reach: near 1 for a clean delay of any
    // bandwidth (the bare peak height is the share of bins with content).
    const double height = std::fabs ((double) decisionPeak);
    const auto confidence = coherentPeak > 0.0 ? (float) std::min (1.0, height / coherentPeak) : 0.0f;
    snapshot.publishedConfidence.exchange (confidence);

    if (s.hold)
        return;

    if (! decisionFound || std::abs (decisionLag) >= range - 1 || std::abs (lag) >= range - 1 || decisionScore < lowestScore
        || decisionAmbiguous)
    {
        agreementCount = 0;   // no peak, an edge peak, a weak or an ambiguous one: nothing to confirm
        tracker.noteFailedDecision (decisionFound && decisionAmbiguous && decisionScore >= lowestScore);
        return;
    }

    if (s.polarityMode == PolarityMode::normal)
        sign = +1;
    else if (s.polarityMode == PolarityMode::invert)
        sign = -1;

    const float limit = (float) (range > 0 ? range : 0);
    float candidate = (float) lag + fraction;
    candidate = candidate < -limit ? -limit : (candidate > limit ? limit : candidate);

    const bool hadCandidate = lastCandidateOffset != noCandidate;
    if (std::fabs (candidate - lastCandidateOffset) < agreementTolerance && sign == lastCandidatePolarity)
        ++agreementCount;
    else
        agreementCount = 0;
    lastCandidateOffset = candidate;
    lastCandidatePolarity = sign;
    if (! tracker.engaged && hadCandidate && agreementCount == 0)
        tracker.noteFailedDecision (false);   // no lock, and candidates that do not agree: the frames search too

    if (delay.fading)
        return;
    // The source being followed: the glide has it, nothing to commit; nor where the short frames
    // have just seen the source clearly elsewhere (the smoothed spectra still hold where it was).
    if (sign == delay.polarity && (tracker.near (candidate, s.responseIndex) || tracker.contradicts (candidate)))
        return;
    if (sign == delay.polarity)
    {
        if (std::fabs (candidate - delay.offsetSamples) > smallestOffsetChange && agreementCount >= agreementsToMove)
        {
            delay.commitAlignment (candidate, sign);
            tracker.startStill (candidate);
        }
        else if (! tracker.engaged && agreementCount >= agreementsToMove
                 && std::fabs (candidate - delay.offsetSamples) <= agreementTolerance)
        {
            tracker.startStill (delay.offsetSamples);   // the pair was aligned already
        }
        else
        {
            tracker.noteStillDetection (std::fabs ((double) candidate - (double) delay.offsetSamples), agreementCount);
        }
    }
    else if (agreementCount >= agreementsToFlip && decisionScore >= scoreToFlip)
    {
        delay.commitAlignment (candidate, sign);
        tracker.startStill (candidate);
    }
}
} // namespace brisquel
