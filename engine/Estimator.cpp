// Offset and polarity estimation: frame capture and the six-step estimator cycle.
//
// Every half frame both mono signals are captured through a Hann window; the cycle that
// follows spends one transform per step (so no audio sample pays for more than one),
// smooths the cross- and auto-spectra, and searches a SCOT-whitened correlation for the
// lag. A plain correlation decides the polarity, the phase slope of the cross-spectrum
// gives the fraction of a sample, and a new alignment is committed only when successive
// cycles agree.
//
// Measured (bench_accuracy: white noise, lags -400 ... +400, Range +/-10 ms, Response Medium,
// independent noise on both sides): worst final error 0.002 samples clean, 0.018 at 10 dB SNR
// and 0.044 at 3 dB; first commit after 0.320 s of audio at 48 kHz, 0.405 s when inverted.
#include "Estimator.h"
#include "EngineRules.h"
#include "OutputDelay.h"
#include "PublishedSnapshot.h"

#include <algorithm>
#include <cmath>

namespace brisquel
{
namespace
{
// Response time constants (Fast, Medium, Slow) of the spectral smoothing, in seconds.
constexpr float responseSeconds[3] = { 0.4f, 1.2f, 3.0f };

constexpr double frameEnergyFloor = 1.0e-9;     // per sample of a frame: below it a frame teaches nothing
constexpr double whiteningGuard = 1.0e-4;       // relative to the mean power: keeps empty bins from blowing up
constexpr double whiteningGuardFloor = 1.0e-20;
constexpr int peaksKept = 4;
constexpr float otherPeakShare = 0.5f;          // only peaks at least half as high as the best compete
constexpr float plainCorrelationMargin = 0.05f; // a competitor must beat the best peak's plain correlation by this
constexpr float polarityThreshold = 0.05f;      // below it the plain correlation is too weak to give the sign
constexpr float subSampleLimit = 0.75f;         // beyond this the whole lag would have been another one
constexpr double lowestPowerProduct = 1.0e-30;
constexpr float lowestConfidence = 0.1f;
constexpr float agreementTolerance = 0.5f;      // samples between successive candidates that still agree
constexpr float smallestOffsetChange = 0.2f;    // smaller moves are not worth a crossfade
constexpr int agreementsToMove = 2;
constexpr int agreementsToFlip = 3;             // a polarity change is audible: ask for more evidence
constexpr float confidenceToFlip = 0.3f;

// The correlations are real sequences held in the real parts of the work frames.
float realMagnitude (Complex z) { return std::fabs (z.re); }
} // namespace

void Estimator::prepare (double sampleRate)
{
    analysisSize = analysisSizeFor (sampleRate);
    analysisTransformSize = analysisSize;
    estimatorHop = analysisSize / 2;
    estimatorRingMask = analysisSize - 1;
    estimatorStepInterval = analysisSize / 16;

    const auto n = (size_t) analysisSize;
    const auto half = n / 2 + 1;
    estimatorReferenceRing.assign (n, 0.0f);
    estimatorTrackRing.assign (n, 0.0f);
    analysisWindow.resize (n);
    for (size_t i = 0; i < n; ++i)
        analysisWindow[i] = (float) (0.5 - 0.5 * std::cos (twoPi * (double) i / (double) n));
    analysisFft.init (log2Of (analysisSize));
    frameReference.assign (n, Complex {});
    frameTrack.assign (n, Complex {});
    smoothedCross.assign (half, Complex {});
    smoothedReferencePower.assign (half, 0.0f);
    smoothedTrackPower.assign (half, 0.0f);
}

void Estimator::reset()
{
    clearLearning();
    std::fill (estimatorReferenceRing.begin(), estimatorReferenceRing.end(), 0.0f);
    std::fill (estimatorTrackRing.begin(), estimatorTrackRing.end(), 0.0f);
    estimatorHopCounter = estimatorRingIndex = estimatorStepCounter = 0;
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
                               OutputDelay& delay, PublishedSnapshot& snapshot)
{
    estimatorReferenceRing[(size_t) estimatorRingIndex] = r;
    estimatorTrackRing[(size_t) estimatorRingIndex] = x;
    estimatorRingIndex = (estimatorRingIndex + 1) & estimatorRingMask;

    if (++estimatorHopCounter >= estimatorHop)
    {
        estimatorHopCounter = 0;
        if (! s.hold && estimatorState == idle)
            captureAnalysisFrames();
    }

    if (estimatorState != idle && ++estimatorStepCounter >= estimatorStepInterval)
    {
        estimatorStepCounter = 0;
        estimatorStep (s, sampleRate, delay, snapshot);
    }
}

void Estimator::captureAnalysisFrames()
{
    const int n = analysisSize;
    double referenceEnergy = 0.0;
    double trackEnergy = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const auto idx = (size_t) ((estimatorRingIndex + i) & estimatorRingMask);   // oldest first
        const float w = analysisWindow[(size_t) i];
        const float ref = w * estimatorReferenceRing[idx];
        const float trk = w * estimatorTrackRing[idx];
        frameReference[(size_t) i] = { ref, 0.0f };
        frameTrack[(size_t) i] = { trk, 0.0f };
        referenceEnergy += (double) ref * (double) ref;
        trackEnergy += (double) trk * (double) trk;
    }
    frameReferenceEnergy = referenceEnergy;
    frameTrackEnergy = trackEnergy;
    estimatorState = transformReference;
    estimatorStepCounter = 0;
}

void Estimator::estimatorStep (const AlignSettings& s, double sampleRate, OutputDelay& delay,
                               PublishedSnapshot& snapshot)
{
    const int n = analysisSize;
    const int half = n / 2;
    const int mask = n - 1;

    switch (estimatorState)
    {
        case transformReference:
        {
            const double floor = (double) n * frameEnergyFloor;
            if (floor > frameReferenceEnergy || floor > frameTrackEnergy)
            {
                estimatorState = idle;   // silence: abandon the cycle, change nothing
                return;
            }
            analysisFft.forward (frameReference.data());
            estimatorState = transformTrack;
            return;
        }

        case transformTrack:
            analysisFft.forward (frameTrack.data());
            estimatorState = smoothAndWhiten;
            return;

        case smoothAndWhiten:
        {
            const float seconds = responseSeconds[clampIndex (s.responseIndex, 2)];
            const auto j = (float) std::exp (-(double) (n / 2) / ((double) seconds * sampleRate));
            const float oneMinusJ = 1.0f - j;

            double sumReference = 0.0;
            double sumTrack = 0.0;
            for (int k = 0; k <= half; ++k)
            {
                const auto b = (size_t) k;
                const Complex r = frameReference[b];
                const Complex x = frameTrack[b];
                smoothedCross[b] = (oneMinusJ * x) * conj (r) + j * smoothedCross[b];
                smoothedReferencePower[b] = oneMinusJ * norm (r) + j * smoothedReferencePower[b];
                smoothedTrackPower[b] = oneMinusJ * norm (x) + j * smoothedTrackPower[b];
                const double weight = (k == 0 || k == half) ? 1.0 : 2.0;
                sumReference += weight * (double) smoothedReferencePower[b];
                sumTrack += weight * (double) smoothedTrackPower[b];
            }

            if (! std::isfinite (sumReference) || ! std::isfinite (sumTrack))
            {
                clearSmoothedSpectra();
                estimatorState = idle;
                return;
            }

            meanReferencePower = sumReference / (double) n;
            meanTrackPower = sumTrack / (double) n;
            const auto guard = (float) (std::sqrt (sumReference * sumTrack) * whiteningGuard / (double) n + whiteningGuardFloor);

            for (int k = 0; k <= half; ++k)
            {
                const auto b = (size_t) k;
                const Complex c = smoothedCross[b];
                const float denominator = std::sqrt (smoothedReferencePower[b] * smoothedTrackPower[b]) + guard;
                frameReference[b] = { c.re / denominator, c.im / denominator };
                frameTrack[b] = c;
            }
            frameReference[0].im = 0.0f;
            frameTrack[0].im = 0.0f;
            frameReference[(size_t) half].im = 0.0f;
            frameTrack[(size_t) half].im = 0.0f;
            // Hermitian upper half, so both transform back to real correlations.
            for (int k = 1; k < half; ++k)
            {
                frameReference[(size_t) (n - k)] = conj (frameReference[(size_t) k]);
                frameTrack[(size_t) (n - k)] = conj (frameTrack[(size_t) k]);
            }
            estimatorState = whitenedCorrelation;
            return;
        }

        case whitenedCorrelation:
            analysisFft.inverse (frameReference.data());   // whitened correlation w
            estimatorState = plainCorrelation;
            return;

        case plainCorrelation:
            analysisFft.inverse (frameTrack.data());       // plain correlation c
            estimatorState = decide;
            return;

        case decide:
            break;

        default:
            estimatorState = idle;
            return;
    }

    // The decision.
    estimatorState = idle;
    const Complex* w = frameReference.data();
    const Complex* c = frameTrack.data();
    const int range = delay.rangeSamples;

    float peakValue[peaksKept];
    int peakLag[peaksKept];
    for (int p = 0; p < peaksKept; ++p)
    {
        peakValue[p] = -1.0f;
        peakLag[p] = 0;
    }
    for (int tau = 1 - range; tau <= range - 1; ++tau)
    {
        const float v = realMagnitude (w[tau & mask]);
        if (realMagnitude (w[(tau - 1) & mask]) > v || realMagnitude (w[(tau + 1) & mask]) > v)
            continue;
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
    int lag = peakLag[0];

    const double normalisation = std::sqrt (std::fmax (lowestPowerProduct, meanTrackPower * meanReferencePower));
    auto plainAt = [&] (int tau) { return (float) ((double) c[tau & mask].re / normalisation); };
    float q = plainAt (lag);

    // A weaker whitened peak wins when its plain correlation is clearly stronger: the SCOT
    // weighting can favour a narrow-band echo over the broadband path that carries the energy.
    float strength = best > 0.0f ? best : 0.0f;
    for (int p = 1; p < peaksKept; ++p)
    {
        if (peakValue[p] < otherPeakShare * best)
            break;
        const float qi = plainAt (peakLag[p]);
        if (std::fabs (qi) > std::fabs (q) + plainCorrelationMargin)
        {
            lag = peakLag[p];
            q = qi;
            strength = peakValue[p];
        }
    }

    int sign;
    if (std::fabs (q) > polarityThreshold)
        sign = q >= 0.0f ? +1 : -1;
    else
        sign = w[lag & mask].re >= 0.0f ? +1 : -1;

    // Sub-sample refinement: coherence-weighted least-squares slope of the residual phase
    // over the lower half of the spectrum, after rotating out the whole lag.
    double slopeSum = 0.0;
    double slopeTotal = 0.0;
    for (int k = 1; k <= n / 4; ++k)
    {
        const auto b = (size_t) k;
        const double omega = (double) k * twoPi / (double) n;
        const Complex rotation { (float) std::cos ((double) lag * omega), (float) std::sin ((double) lag * omega) };
        const Complex z = ((float) sign * smoothedCross[b]) * rotation;
        const float product = smoothedReferencePower[b] * smoothedTrackPower[b];
        if ((double) product > lowestPowerProduct)
        {
            const double zz = (double) z.re * (double) z.re + (double) z.im * (double) z.im;
            const double weight = (zz / (double) product) * omega;
            const double phase = std::atan2 ((double) z.im, (double) z.re);
            slopeSum += phase * weight;
            slopeTotal += omega * weight;
        }
    }
    float fraction = 0.0f;
    if (slopeTotal > 0.0)
    {
        fraction = (float) (-slopeSum / slopeTotal);
        fraction = fraction < -subSampleLimit ? -subSampleLimit : (fraction > subSampleLimit ? subSampleLimit : fraction);
    }

    const float confidence = strength < 0.0f ? 0.0f : (strength > 1.0f ? 1.0f : strength);
    snapshot.publishedConfidence.exchange (confidence);

    if (s.hold)
        return;

    if (best < 0.0f || std::abs (lag) >= range - 1 || confidence < lowestConfidence)
    {
        agreementCount = 0;   // no peak, an edge peak or a weak one: nothing to confirm
        return;
    }

    if (s.polarityMode == PolarityMode::normal)
        sign = +1;
    else if (s.polarityMode == PolarityMode::invert)
        sign = -1;

    const float limit = (float) (range > 0 ? range : 0);
    float candidate = (float) lag + fraction;
    candidate = candidate < -limit ? -limit : (candidate > limit ? limit : candidate);

    if (std::fabs (candidate - lastCandidateOffset) < agreementTolerance && sign == lastCandidatePolarity)
        ++agreementCount;
    else
        agreementCount = 0;
    lastCandidateOffset = candidate;
    lastCandidatePolarity = sign;

    if (delay.fading)
        return;
    if (sign == delay.polarity)
    {
        if (std::fabs (candidate - delay.offsetSamples) > smallestOffsetChange && agreementCount >= agreementsToMove)
            delay.commitAlignment (candidate, sign);
    }
    else if (agreementCount >= agreementsToFlip && confidence >= confidenceToFlip)
    {
        delay.commitAlignment (candidate, sign);
    }
}
} // namespace brisquel
