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
#include <limits>

namespace brisquel
{
namespace
{
// Response time constants (Fast, Medium, Slow) of the spectral smoothing, in seconds.
constexpr float responseSeconds[3] = { 0.4f, 1.2f, 3.0f };

constexpr double frameEnergyFloor = 1.0e-9;   // per sample of a frame: below it a frame teaches nothing
constexpr float silenceLevel = 1.0e-8f;       // -160 dBFS: digital silence, not a quiet recording
constexpr double whiteningGuard = 1.0e-4;     // relative to the mean power: keeps empty bins from blowing up
constexpr double whiteningGuardFloor = 1.0e-20;
constexpr double leakageLevel = 1.0e-6;   // relative to the mean power: bins this far down hold the window's
                                          // leakage of stronger partials, whose phase follows the partial
constexpr int peaksKept = 4;
constexpr float ambiguousShare = 0.95f;                   // a second peak this high makes the lag a guess
constexpr float beyondShare = 2.0f;                       // a long Range's peak beyond the Range this much higher too
constexpr float firstArrivalShare = 0.6f;                 // a long Range's earlier peak this high is the direct sound,
constexpr float firstArrivalMirrorShare = 0.75f;          // unless a peak this high mirrors it after the highest
constexpr float rivalShare = 0.5f;                        // another peak this high is a second path, not noise
constexpr double madToSigma = 1.4826;                     // MAD of a normal spread times this is its deviation
constexpr float lowestScore = 18.0f;                      // robust z-score of a peak that counts as a detection (at 15 a
                                                          // periodic bass beyond the Range locked on an alias)
constexpr float firstArrivalScore = 1.5f * lowestScore;   // a first arrival clear enough to take
constexpr float scoreToFlip = 20.0f;                      // a polarity change is audible: ask for a clearer peak
constexpr double lowestCoherence = 0.5;                   // bins below this carry more noise than phase
constexpr double noiseCoherenceFrames = 12.0;             // a bin enters the whitened correlation at a coherence this many
                                                          // times what noise alone leaves (0.43 at Medium; 8 to 16 measured alike)
constexpr double highestCoherence = 0.9999;               // caps a bin's weight gamma^2 / (1 - gamma^2) near 10^4
constexpr double wholeLagMove = 0.5;                      // a fit beyond this points at the neighbouring lag
constexpr float subSampleLimit = 0.75f;                   // beyond this the whole lag would have been another one
constexpr double lowestPowerProduct = 1.0e-30;
constexpr int phasorRun = 512;                 // bins between exact starts of the lag's phasor recurrence (its error stays below 1e-13)
constexpr float agreementTolerance = 0.5f;     // samples between successive candidates that still agree
constexpr float smallestOffsetChange = 0.2f;   // smaller moves are not worth a crossfade
constexpr int agreementsToMove = 2;
constexpr int agreementsToFlip = 3;   // a polarity change is audible: ask for more evidence

double wrapPhase (double p)
{
    return p - twoPi * std::floor ((p + pi) / twoPi);
}

// Bound `slice` of `slices` over [0, count): a multiple of `grain`, the last one count.
int sliceBound (int count, int slice, int slices, int grain)
{
    if (slice >= slices)
        return count;
    return (int) ((int64_t) count * slice / slices) / grain * grain;
}

// The widest Range whose window is this one: what the lag search must hold.
int widestRangeSamples (double sampleRate, int scale)
{
    int widest = 0;
    for (int r = 0; r < rangeCount; ++r)
        if (analysisScaleFor (sampleRate, r) == scale)
            widest = std::max (widest, rangeSamplesFor (sampleRate, r));
    return widest;
}

// A long window's score in slices that each look at this many values per lag and scoreSlice
// (the two selections take about three passes over the lags, the deviations one): about 1.6
// slices per scoreSlice, each about twice the near window's whole score at 48 kHz.
constexpr int scoreWorkPerLag = 4;
constexpr int nearWindowAt48k = 8192;
constexpr int largeTransform = 131072;
}   // namespace

void Estimator::prepare (double sampleRate, int rangeIndex)
{
    frameScale = analysisScaleFor (sampleRate, rangeIndex);
    estimatorSlices = frameScale;
    firstArrivalGap = (int32_t) std::ceil (0.05 * sampleRate);
    // Above 50 kHz a long window's slice of a transform or of the score is twice the work of one
    // at 48 kHz in a block half as long, on buffers that no longer stay in the cache: in
    // frameScale slices they took up to 20 % of a 32-sample block at 96 kHz (bench_engine). There
    // they go in twice as many, a transform of 131072 points or more, whose passes miss the cache
    // most, in three times as many (its slices then take at most 7 % of the block).
    const bool highRate = frameScale > 1 && analysisSizeFor (sampleRate) > nearWindowAt48k;
    transformSlices = frameScale * (highRate ? (analysisSizeFor (sampleRate, rangeIndex) >= largeTransform ? 3 : 2) : 1);
    scoreSlices = frameScale * (highRate ? 2 : 1);
    estimatorSlice = 0;
    framesServeRange = true;
    analysisSize = analysisSizeFor (sampleRate, rangeIndex);
    analysisTransformSize = analysisSize;
    estimatorHop = analysisSize / 2;
    estimatorRingMask = analysisSize - 1;
    estimatorStepInterval = estimatorStepIntervalFor (sampleRate);
    correlationScale = 1.0f / (float) analysisSize;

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
    lagMagnitudes.assign ((size_t) (2 * widestRangeSamples (sampleRate, frameScale) + 1), 0.0f);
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
    abandonCycle();
    forgetCandidate();
}

void Estimator::abandonCycle()
{
    estimatorState = idle;
    estimatorSlice = 0;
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
        if (! s.hold && estimatorState == idle && framesServeRange)
        {
            if (estimatorSlices == 1)
            {
                captureAnalysisFrames();
            }
            else
            {
                // The rest in the steps that follow: slice k reads the frame from k / slices of its
                // length on, which the ring overwrites only after more samples than k steps take.
                beginCapture();
                captureSlice (0);
                estimatorState = captureRest;
                estimatorSlice = 1;
            }
        }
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
    beginCapture();
    for (int slice = 0; slice < estimatorSlices; ++slice)
        captureSlice (slice);
    endCapture();
}

void Estimator::beginCapture()
{
    work.captureFirst = estimatorRingIndex;
    work.captureReceived = std::max (1, std::min (estimatorReceived, analysisSize));
    work.referenceSums = work.trackSums = PartialSums {};
    estimatorStepCounter = 0;
}

void Estimator::captureSlice (int slice)
{
    const int n = analysisSize;
    const int from = sliceBound (n, slice, estimatorSlices, 4), to = sliceBound (n, slice + 1, estimatorSlices, 4);
    float* reference = reinterpret_cast<float*> (frameReference.data());   // sample i at [i]: the pair layout
    float* track = reinterpret_cast<float*> (frameTrack.data());
    const int received = work.captureReceived;
    if (received == n)
    {
        windowRingRange (estimatorReferenceRing.data(), estimatorRingMask, work.captureFirst, analysisWindow.data(), reference,
                         from, to, work.referenceSums);
        windowRingRange (estimatorTrackRing.data(), estimatorRingMask, work.captureFirst, analysisWindow.data(), track, from,
                         to, work.trackSums);
        return;
    }
    // A partial frame: a Hann over only the samples received, at the newest end; the periodic
    // window of n points read at every n / m-th point is the periodic window of m points (exactly
    // when m divides n, as at the first capture after a reset). Its energies add in order, in the
    // first partial sum alone.
    const int start = n - received;
    const int zeros = std::min (to, start);
    if (from < zeros)
    {
        std::fill (reference + from, reference + zeros, 0.0f);
        std::fill (track + from, track + zeros, 0.0f);
    }
    double referenceEnergy = work.referenceSums.p[0];
    double trackEnergy = work.trackSums.p[0];
    for (int i = std::max (from, start); i < to; ++i)
    {
        const auto idx = (size_t) ((work.captureFirst + i) & estimatorRingMask);   // oldest first
        const float w = analysisWindow[(size_t) ((int64_t) (i - start) * n / received)];
        const float ref = w * estimatorReferenceRing[idx];
        const float trk = w * estimatorTrackRing[idx];
        reference[i] = ref;
        track[i] = trk;
        referenceEnergy += (double) ref * (double) ref;
        trackEnergy += (double) trk * (double) trk;
    }
    work.referenceSums.p[0] = referenceEnergy;
    work.trackSums.p[0] = trackEnergy;
}

void Estimator::endCapture()
{
    frameReferenceEnergy = work.referenceSums.total();
    frameTrackEnergy = work.trackSums.total();
    estimatorState = transformReference;
    estimatorSlice = 0;
}

void Estimator::nextSlice (Step next, int slices)
{
    if (++estimatorSlice < slices)
        return;
    estimatorSlice = 0;
    estimatorState = next;
}

void Estimator::estimatorStep (const AlignSettings& s, double sampleRate, OutputDelay& delay, MotionTracker& tracker,
                               PublishedSnapshot& snapshot)
{
    // Each transform in two steps, each step in transformSlices parts of it.
    const int parts = 2 * transformSlices;
    switch (estimatorState)
    {
        case captureRest:
            captureSlice (estimatorSlice);
            if (estimatorSlice + 1 < estimatorSlices)
                ++estimatorSlice;
            else
                endCapture();
            return;

        case transformReference:
        {
            const double floor = (double) analysisSize * frameEnergyFloor;
            if (estimatorSlice == 0 && (floor > frameReferenceEnergy || floor > frameTrackEnergy))
            {
                estimatorState = idle;   // silence: abandon the cycle, change nothing
                return;
            }
            analysisFft.forwardPart (frameReference.data(), estimatorSlice, parts);
            nextSlice (transformReferenceRest, transformSlices);
            return;
        }

        case transformReferenceRest:
            analysisFft.forwardPart (frameReference.data(), transformSlices + estimatorSlice, parts);
            nextSlice (transformTrack, transformSlices);
            return;

        case transformTrack:
            analysisFft.forwardPart (frameTrack.data(), estimatorSlice, parts);
            nextSlice (transformTrackRest, transformSlices);
            return;

        case transformTrackRest:
            analysisFft.forwardPart (frameTrack.data(), transformSlices + estimatorSlice, parts);
            nextSlice (smooth, transformSlices);
            return;

        case smooth:
            if (smoothSpectra (s, sampleRate, estimatorSlice))
                nextSlice (whiten, estimatorSlices);
            else
                abandonCycle();
            return;

        case whiten:
            whitenCross (estimatorSlice);
            nextSlice (whitenedCorrelation, estimatorSlices);
            return;

        case whitenedCorrelation:
            analysisFft.inverseUnscaledPart (frameReference.data(), estimatorSlice, parts);
            nextSlice (whitenedCorrelationRest, transformSlices);
            return;

        case whitenedCorrelationRest:
            // The whitened correlation w, read by correlationAt.
            analysisFft.inverseUnscaledPart (frameReference.data(), transformSlices + estimatorSlice, parts);
            nextSlice (peakSearch, transformSlices);
            return;

        case peakSearch:
            findPeak (delay.rangeSamples, estimatorSlice);
            nextSlice (peakScore, estimatorSlices);
            return;

        case peakScore:
            // Its work depends on the values: it takes as many slices as it needs.
            if (scorePeak (estimatorSlice))
            {
                estimatorSlice = 0;
                estimatorState = turnBins;
            }
            else
            {
                ++estimatorSlice;
            }
            return;

        // The fit's work in steps of its own: no block carries all of it at once.
        case turnBins:
            if (decisionFound)
                turnBinsByLag (decisionLag, decisionPeak >= 0.0f ? +1 : -1, estimatorSlice);
            nextSlice (weighBins, estimatorSlices);
            return;

        case weighBins:
            if (decisionFound)
                weighBinsForFit (estimatorSlice);
            nextSlice (binPhases, estimatorSlices);
            return;

        case binPhases:
            if (decisionFound)
                phasesForFit (estimatorSlice);
            nextSlice (decide, estimatorSlices);
            return;

        case decide:
            if (decisionFound && ! fitSlope (estimatorSlice))
            {
                ++estimatorSlice;   // the slope's sums take one slice, or two when the peak moves
                return;
            }
            abandonCycle();
            decideAndCommit (s, delay, tracker, snapshot);
            return;

        default:
            abandonCycle();
            return;
    }
}

// Step 5: the smoothed spectra and the whitening's guard. False when the sums were not finite
// (the spectra are cleared).
bool Estimator::smoothSpectra (const AlignSettings& s, double sampleRate, int slice)
{
    const int n = analysisSize;
    const int half = n / 2;
    if (slice == 0)
    {
        const float seconds = responseSeconds[clampIndex (s.responseIndex, 2)];
        work.j = (float) std::exp (-(double) (n / 2) / ((double) seconds * sampleRate));
        work.oneMinusJ = 1.0f - work.j;
        work.referenceSums = work.trackSums = PartialSums {};
    }
    onePoleSpectraRange (frameReference.data(), frameTrack.data(), smoothedCross.data(), smoothedReferencePower.data(),
                         smoothedTrackPower.data(), sliceBound (half + 1, slice, estimatorSlices, 4),
                         sliceBound (half + 1, slice + 1, estimatorSlices, 4), half, work.j, work.oneMinusJ, work.referenceSums,
                         work.trackSums);
    if (slice + 1 < estimatorSlices)
        return true;

    const double sumReference = work.referenceSums.total(), sumTrack = work.trackSums.total();
    if (! std::isfinite (sumReference) || ! std::isfinite (sumTrack))
    {
        clearSmoothedSpectra();
        return false;
    }

    const double j = (double) work.j;
    const double meanPower = std::sqrt (sumReference * sumTrack) / (double) n;
    whiteningLevel = (float) (meanPower * whiteningGuard + whiteningGuardFloor);
    // Smoothing over about (1 + j) / (1 - j) frames leaves a bin of noise alone a coherence near
    // the inverse of that count; a bin whose coherence is not well above it only adds noise to
    // every lag of the whitened correlation (most of the bins, for a bass under full-band noise).
    noiseCoherence = (float) std::min (noiseCoherenceFrames * (1.0 - j) / (1.0 + j), lowestCoherence);
    leakageFloor = meanPower * leakageLevel;
    return true;
}

// Step 6: the whitened cross-spectrum in frameReference, ready for the inverse transform, and the
// peak a fully coherent pair with these spectra would reach: each bin whitened to
// sqrt (Pr Pt) / (sqrt (Pr Pt) + guard), all in phase at the lag.
void Estimator::whitenCross (int slice)
{
    const int half = analysisSize / 2;
    if (slice == 0)
        work.coherentSums = PartialSums {};
    whitenSpectrumRange (smoothedCross.data(), smoothedReferencePower.data(), smoothedTrackPower.data(), frameReference.data(),
                         sliceBound (half + 1, slice, estimatorSlices, 4), sliceBound (half + 1, slice + 1, estimatorSlices, 4),
                         half, whiteningLevel, noiseCoherence, work.coherentSums);
    if (slice + 1 == estimatorSlices)
        coherentPeak = work.coherentSums.total() / (double) analysisSize;   // bins 0 and N / 2 are real: the inverse ignores their imaginary values
}

// Step 9: the highest peak of |w| within the Range and whether another peak rivals it; |w| over
// the searched lags stays in lagMagnitudes for step 10. A slice fills its share of the lags and
// looks for peaks among those whose neighbours are known, in the order of the whole.
void Estimator::findPeak (int range, int slice)
{
    float* peakValue = work.peakValue;
    int* peakLag = work.peakLag;
    if (slice == 0)
    {
        for (int p = 0; p < peaksKept; ++p)
        {
            peakValue[p] = -1.0f;
            peakLag[p] = 0;
        }
        // The Range the frames were made for; a wider one waits for its own frames.
        work.range = std::min (range, (int) (lagMagnitudes.size() + 1) / 2);
    }
    range = work.range;
    // |w| over the searched lags, tau = 1 - range .. range - 1, from the two runs of the correlation
    // (the negative lags sit at its end); then the local maxima.
    const int count = std::max (0, 2 * range - 1);
    searchedLags = count;
    float* magnitudes = lagMagnitudes.data();
    const int from = sliceBound (count, slice, estimatorSlices, 1), to = sliceBound (count, slice + 1, estimatorSlices, 1);
    const bool last = slice + 1 >= estimatorSlices;
    for (int i = from; i < to; ++i)
        magnitudes[i] = std::fabs (correlationAt (1 - range + i));
    for (int i = from > 0 ? from - 1 : 0; i < (last ? count : to - 1); ++i)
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
    if (! last)
        return;

    const float best = peakValue[0];
    decisionFound = best >= 0.0f;
    decisionLag = peakLag[0];
    decisionPeak = decisionFound ? correlationAt (decisionLag) : 0.0f;
    rivalsOf (0);
}

// decisionRival and decisionAmbiguous for the kept peak `chosen`: the highest other peak more than
// one lag from it. At a long Range the peaks after it on its side (within firstArrivalGap) are
// taken for its reflections, not rivals.
void Estimator::rivalsOf (int chosen)
{
    const float* peakValue = work.peakValue;
    const int* peakLag = work.peakLag;
    const float best = peakValue[chosen];
    decisionAmbiguous = false;
    decisionRival = 0.0f;
    for (int p = 0; p < peaksKept; ++p)
        if (p != chosen && peakValue[p] >= 0.0f && std::abs (peakLag[p] - decisionLag) > 1)
        {
            decisionRival = std::max (decisionRival, best > 0.0f ? peakValue[p] / best : 0.0f);
            if (! laterOnItsSide (peakLag[p], decisionLag))
                decisionAmbiguous = decisionAmbiguous || peakValue[p] >= ambiguousShare * best;
        }
}

// A far microphone in a hall hears the reflections of the floor, the ceiling and the walls
// nearly as loud as the direct sound, all of them later, on the same side of zero: the highest
// peak can be a reflection. At a long Range, once the spread of |w| is known, the earliest kept
// peak on the highest one's side within firstArrivalGap before it, at least firstArrivalShare of
// its height and itself a detection (z-score lowestScore), that no peak mirrors after the
// highest, is the first arrival: taken when it is a clear detection (firstArrivalScore), and
// otherwise it makes the lag a guess (early, short-filled windows show such peaks between a
// periodic source's aliases).
void Estimator::takeFirstArrival (double median, double spread)
{
    const float* peakValue = work.peakValue;
    const int* peakLag = work.peakLag;
    if (! decisionFound || ! (peakValue[0] > 0.0f) || ! (spread > 0.0))
        return;
    const int highest = peakLag[0];
    int chosen = 0;
    for (int p = 1; p < peaksKept; ++p)
    {
        const int lag = peakLag[p];
        if (peakValue[p] >= firstArrivalShare * peakValue[0] && (lag > 0) == (highest > 0) && lag != 0
            && std::abs (lag) < std::abs (peakLag[chosen]) && std::abs (highest) - std::abs (lag) <= firstArrivalGap
            && std::abs (highest - lag) > 1 && ((double) peakValue[p] - median) / spread >= (double) lowestScore
            && ! periodicAlias (lag, highest, peakValue[p]))
            chosen = p;
    }
    if (chosen == 0)
        return;
    const double score = ((double) peakValue[chosen] - median) / spread;
    if (score < (double) firstArrivalScore)
    {
        decisionAmbiguous = true;
        return;
    }
    decisionLag = peakLag[chosen];
    decisionPeak = correlationAt (decisionLag);
    decisionScore = (float) std::min (1.0e6, ((double) std::fabs (decisionPeak) - median) / spread);
    rivalsOf (chosen);
}

// A periodic source (a bass note, a beat) puts aliases of its peak a period before it and a
// period after: an earlier peak mirrored by one as far after the highest is such an alias, no
// first arrival. (A reflection has no such partner: nothing arrives that far after it.)
bool Estimator::periodicAlias (int lag, int highest, float height) const
{
    const int mirror = 2 * highest - lag;
    float partner = 0.0f;
    for (int d = -1; d <= 1; ++d)
        partner = std::max (partner, std::fabs (correlationAt (mirror + d)));
    return partner >= firstArrivalMirrorShare * height;
}

bool Estimator::laterOnItsSide (int lag, int chosenLag) const
{
    return frameScale > 1 && (lag > 0) == (chosenLag > 0) && std::abs (lag) > std::abs (chosenLag)
           && std::abs (lag) - std::abs (chosenLag) <= firstArrivalGap;
}

// Step 10: the peak's robust z-score against the median and the MAD of |w| over the searched lags.
// With several slices each looks at about its share of the values, the selections in pieces.
bool Estimator::scorePeak (int slice)
{
    const int count = searchedLags;
    float* magnitudes = lagMagnitudes.data();
    if (slice == 0)
    {
        decisionScore = 0.0f;
        if (count <= 0 || ! decisionFound)
            return true;
        startSelection (work.selection, magnitudes, count, count / 2, selectionCounts.data());
        work.scorePhase = 0;
        work.scoreCursor = 0;
    }
    int budget = scoreSlices == 1 ? std::numeric_limits<int>::max()
                                  : (int) std::min<int64_t> ((int64_t) scoreWorkPerLag * count / scoreSlices + 1, 1 << 30);
    // The selections look at one value per unit of budget; a deviation is about as much work.
    if (work.scorePhase == 0)
    {
        if (! continueSelection (work.selection, budget, selectionCounts.data(), selectionKept.data()))
            return false;
        work.median = work.selection.value;
        work.scorePhase = 1;
        budget = scoreSlices == 1 ? budget : budget / 2;   // what is left of this slice's share, about
    }
    if (work.scorePhase == 1)
    {
        const float median = work.median;
        const int end = (int) std::min<int64_t> ((int64_t) work.scoreCursor + budget, count);
        for (int i = work.scoreCursor; i < end; ++i)
            magnitudes[i] = std::fabs (magnitudes[i] - median);
        work.scoreCursor = end;
        if (end < count)
            return false;
        startSelection (work.selection, magnitudes, count, count / 2, selectionCounts.data());
        work.scorePhase = 2;
        if (scoreSlices > 1)
            return false;
    }
    if (work.scorePhase == 2)
    {
        if (! continueSelection (work.selection, budget, selectionCounts.data(), selectionKept.data()))
            return false;
        const double spread = madToSigma * (double) work.selection.value;
        const double excess = (double) std::fabs (decisionPeak) - (double) work.median;   // the peak's |w|
        decisionScore = spread > 0.0 ? (float) std::min (1.0e6, excess / spread) : (excess > 0.0 ? 1.0e6f : 0.0f);
        if (frameScale == 1)
            return true;
        takeFirstArrival ((double) work.median, spread);
        work.scorePhase = 3;
        work.scoreCursor = 0;
        work.beyondPeak = 0.0f;
        return false;
    }
    return lookBeyondTheRange();
}

// A long Range's window also holds lags beyond the Range (all of them to N / 2). Musical
// periodicities of 10 to 100 ms fall inside a long Range: when the true offset lies beyond it,
// an alias of the true peak inside can stand out of the spread enough to count (bench_accuracy's
// distant cases at the Range below their own locked 7 of 63 times so, at confidences below 0.08
// where the right locks had 0.6 and more). A peak beyond the Range more than beyondShare times
// the one inside makes the lag inside a guess.
// The lags range .. N / 2 and -N / 2 .. -range lie side by side in the correlation, at range ..
// N - range; half of estimatorSlices calls look at them (scaled as correlationAt does: 1 / N is a
// power of two, so the largest scaled magnitude is the scaled largest).
bool Estimator::lookBeyondTheRange()
{
    const int range = work.range;
    const int count = std::max (0, analysisSize - 2 * range + 1);
    const int calls = std::max (1, estimatorSlices / 2);
    const int end = (int) std::min<int64_t> ((int64_t) work.scoreCursor + count / calls + 4, count);
    const float* correlation = reinterpret_cast<const float*> (frameReference.data()) + range;
    work.beyondPeak = std::max (work.beyondPeak, largestMagnitude (correlation + work.scoreCursor, end - work.scoreCursor) * correlationScale);
    work.scoreCursor = end;
    if (end < count)
        return false;
    if (work.beyondPeak > beyondShare * std::fabs (decisionPeak))
        decisionAmbiguous = true;
    return true;
}

// The fraction of a sample from the phase slope of the coherent bins, after rotating out the
// whole lag: a least-squares slope with each bin weighted by gamma^2 / (1 - gamma^2), the
// inverse of its phase variance, faded out where the bin holds only leakage (a clean tonal pair
// is coherent everywhere, also where its phase is a neighbouring harmonic's). A fraction beyond
// half a sample moves the whole lag.
//
// Step 11: each bin's cross term turned by the whole lag (and the sign), e^(i (lag omega_k + signTurn)).
void Estimator::turnBinsByLag (int lag, int sign, int slice)
{
    const int n = analysisSize;
    const int bins = n / 4;
    const double signTurn = sign < 0 ? pi : 0.0;
    turnByLagRange (smoothedCross.data() + 1, sliceBound (bins, slice, estimatorSlices, phasorRun),
                    sliceBound (bins, slice + 1, estimatorSlices, phasorRun), (double) lag * twoPi / (double) n, signTurn,
                    phasorRun, turnedCross.data(), turnedCross.data() + bins);
}

// Step 12: each bin's weight in the fit.
void Estimator::weighBinsForFit (int slice)
{
    // With a second path in the spectra (a reflection, or an old alignment still fading from the
    // smoothing) the bins where both paths add in phase look perfectly coherent; inverse-variance
    // weights would let them alone decide the slope, and they lean towards the other path.
    const bool rivalled = decisionRival >= rivalShare;
    const FitWeighting weighting { lowestPowerProduct, lowestCoherence, highestCoherence, leakageFloor, rivalled };
    const int bins = analysisSize / 4;
    const int from = sliceBound (bins, slice, estimatorSlices, 4), to = sliceBound (bins, slice + 1, estimatorSlices, 4);
    fitWeights (smoothedCross.data() + 1 + from, smoothedReferencePower.data() + 1 + from, smoothedTrackPower.data() + 1 + from,
                to - from, weighting, fitWeight.data() + from);
}

// Step 13: the residual phase of each turned bin (bin k at binPhase[k]).
void Estimator::phasesForFit (int slice)
{
    const int bins = analysisSize / 4;
    const int from = sliceBound (bins, slice, estimatorSlices, 4), to = sliceBound (bins, slice + 1, estimatorSlices, 4);
    phasesOf (turnedCross.data() + bins + from, turnedCross.data() + from, binPhase.data() + 1 + from, to - from);
}

// Step 14's fit: the weighted slope through the residual phases of steps 11 to 13, a share of the
// bins per slice; when the slope points beyond half a sample, the sum again about the
// neighbouring lag. True when the fraction is known (in one slice when estimatorSlices is 1).
bool Estimator::fitSlope (int slice)
{
    const int n = analysisSize;
    const int bins = n / 4;
    const double* weights = fitWeight.data();
    if (slice == 0)
    {
        for (int p = 0; p < 4; ++p)
            work.fitSum[p] = work.fitTotal[p] = 0.0;
        work.fitCursor = 0;
        work.fitMoving = false;
        work.fitMove = 0;
        work.fitFraction = 0.0f;
    }
    int budget = estimatorSlices == 1 ? 2 * bins : bins / estimatorSlices;
    while (budget > 0)
    {
        const int from = work.fitCursor, to = std::min (bins, from + budget);
        budget -= to - from;
        work.fitCursor = to;
        if (! work.fitMoving)
        {
            // The sums in four partial sums (bin k to partial k mod 4), so that they do not wait on each other.
            for (int k = from + 1; k <= to; ++k)
            {
                const auto b = (size_t) k;
                const double omega = (double) k * twoPi / (double) n;
                const double weight = weights[k - 1];
                if (! (weight > 0.0))
                    binPhase[b] = 0.0f;   // a bin without weight stands for no phase
                const double phase = (double) binPhase[b];
                binWeight[b] = (float) weight;
                work.fitSum[k & 3] += phase * omega * weight;
                work.fitTotal[k & 3] += omega * omega * weight;
            }
            if (to < bins)
                return false;
            const double slopeSum = (work.fitSum[0] + work.fitSum[1]) + (work.fitSum[2] + work.fitSum[3]);
            work.slopeTotal = (work.fitTotal[0] + work.fitTotal[1]) + (work.fitTotal[2] + work.fitTotal[3]);
            if (! (work.slopeTotal > 0.0))
                return true;   // no fraction, no move
            const double fraction = -slopeSum / work.slopeTotal;
            if (std::fabs (fraction) <= wholeLagMove)
            {
                work.fitFraction = (float) std::clamp (fraction, (double) -subSampleLimit, (double) subSampleLimit);
                return true;
            }
            work.fitMove = (int) std::lround (fraction);
            work.fitMoving = true;
            work.fitCursor = 0;
            work.movedSlopeSum = 0.0;
            continue;
        }
        double slopeSum = work.movedSlopeSum;
        for (int k = from + 1; k <= to; ++k)
        {
            const double omega = (double) k * twoPi / (double) n;
            const double phase = wrapPhase ((double) binPhase[(size_t) k] + (double) work.fitMove * omega);
            slopeSum += phase * omega * (double) binWeight[(size_t) k];
        }
        work.movedSlopeSum = slopeSum;
        if (to < bins)
            return false;
        const double fraction = -slopeSum / work.slopeTotal;
        work.fitFraction = (float) std::clamp (fraction, (double) -subSampleLimit, (double) subSampleLimit);
        return true;
    }
    return false;
}

// The fraction of a sample the fit found (fitSlope, before the decision); may move the whole lag.
float Estimator::refineLag (int& lag)
{
    lag += work.fitMove;
    return work.fitFraction;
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
}   // namespace brisquel
