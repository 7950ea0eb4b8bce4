// Spectral phase correction: per-band phase measurement of the time-corrected track against
// the delayed reference, and the square-root-Hann overlap-add filter that rotates the track.
// Both places pack two real signals into one complex transform, so a hop costs one forward
// transform for the analysis and one forward plus one inverse for the output.
#include "PhaseCorrection.h"
#include "PublishedSnapshot.h"
#include "SpectralKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brisquel
{
namespace
{
constexpr double bandSmoothingSeconds[3] = { 0.6, 1.5, 4.0 };   // Fast, Medium, Slow
constexpr double phasorSmoothingSeconds = 0.25;
constexpr double correlationSmoothingSeconds = 0.3;
constexpr float coherenceNoCorrection = 0.25f;        // at or below: the band is not rotated
constexpr float coherenceFullSpan = 0.45f;            // full rotation from 0.25 + 0.45 = 0.7
constexpr double frameEnergyFloorPerPoint = 1.0e-9;   // times u^2: quieter frames count for nothing
constexpr float coherenceGuard = 1.0e-20f;
constexpr float shortestPhasor = 1.0e-9f;   // shorter vectors have no usable angle

float clampUnit (float x)
{
    // NaN falls to 0 with the first test, so a broken amount means "no correction".
    return ! (x > 0.0f) ? 0.0f : (x > 1.0f ? 1.0f : x);
}

float magnitude (Complex z) { return std::sqrt (norm (z)); }

Complex normalisedOrIdentity (Complex z)
{
    const float length = magnitude (z);
    if (! (length > shortestPhasor))
        return PhaseCorrection::identity;
    return { z.re / length, z.im / length };
}

float angleOf (Complex z) { return std::atan2 (z.im, z.re); }

// The unit rotation by the angle of z times share, (cos, sin) of it; for the shares 0 and 1, the
// identity and z made unit, without the angle: the same rotation up to rounding.
Complex rotationTowards (Complex z, float share)
{
    if (share == 0.0f)
        return PhaseCorrection::identity;
    if (share == 1.0f)
        return normalisedOrIdentity (z);
    const float phi = angleOf (z) * share;
    return { std::cos (phi), std::sin (phi) };
}

// ring[(at + i) & mask] = from[i] for i = 0 .. n - 1, as at most two runs.
void copyIntoRing (const float* from, float* ring, int mask, int at, int n)
{
    const int toEnd = std::min (n, mask + 1 - at);
    std::copy_n (from, toEnd, ring + at);
    std::copy_n (from + toEnd, n - toEnd, ring);
}

// The output filter's exchange for n samples from the ring index at: each sample goes into the
// input ring and leaves with what the overlap-add holds for it, which is then complete (all
// four frames over it are in) and cleared for the frames to come.
void exchangeWithRings (float* samples, float* input, float* output, int mask, int at, int n)
{
    for (int done = 0; done < n;)
    {
        const int idx = (at + done) & mask;
        const int run = std::min (n - done, mask + 1 - idx);
        float* x = samples + done;
        for (int i = 0; i < run; ++i)
        {
            input[idx + i] = x[i];
            x[i] = output[idx + i];
            output[idx + i] = 0.0f;
        }
        done += run;
    }
}

// One-pole coefficient for a step of one hop; three exp calls per hop cost nothing next to
// the transforms, so they are not cached.
float hopCoefficient (int hop, double sampleRate, double seconds)
{
    return (float) std::exp (-(double) hop / (seconds * sampleRate));
}
}   // namespace

void PhaseCorrection::spectralAnalysisRun (const float* correctedTrack, const float* delayedReference, int count,
                                           const AlignSettings& s, double sampleRate, PublishedSnapshot& snapshot)
{
    // Up to the next frame (or the finish of the last one) at a time: the pairs into the rings,
    // then the work that is due.
    const int finishAt = std::max (1, frameHop / 4);
    for (int done = 0; done < count;)
    {
        const int due = correlationPending && spectralAnalysisCounter < finishAt ? finishAt : frameHop;
        const int n = std::min (count - done, due - spectralAnalysisCounter);
        copyIntoRing (correctedTrack + done, spectralTrackRing.data(), frameMask, spectralAnalysisIndex, n);
        copyIntoRing (delayedReference + done, spectralReferenceRing.data(), frameMask, spectralAnalysisIndex, n);
        spectralAnalysisIndex = (spectralAnalysisIndex + n) & frameMask;
        staleAnalysisSamples = std::max (0, staleAnalysisSamples - n);
        spectralAnalysisCounter += n;
        done += n;
        if (correlationPending && spectralAnalysisCounter == finishAt)
            finishSpectralFrame (s, sampleRate);
        if (spectralAnalysisCounter >= frameHop)
        {
            spectralAnalysisCounter = 0;
            if (staleAnalysisSamples == 0)   // a frame across a change of alignment measures neither
                analyseSpectralFrame (s, sampleRate, snapshot);
        }
    }
}

void PhaseCorrection::analyseSpectralFrame (const AlignSettings& s, double sampleRate, PublishedSnapshot& snapshot)
{
    const int u = frameSize;
    Complex* frame = spectralFrame.data();

    // Track in the real part, reference in the imaginary part, oldest sample first.
    windowTwoRings (spectralTrackRing.data(), spectralReferenceRing.data(), frameMask, spectralAnalysisIndex,
                    frameWindow.data(), frame, u);
    spectralFft.forward (frame);
    untangleSpectra (frame, referenceSpectrum.data(), u);

    // Band by band (each band's bins lie in a row), the frame's cross-spectrum and energies; the
    // totals over all the bands' bins from them, in double.
    bandSums (frame, referenceSpectrum.data(), bandFirstBin.data(), bandCount, frameBandCross.data(),
              frameBandTrackEnergy.data(), frameBandReferenceEnergy.data());
    double trackTotal = 0.0, referenceTotal = 0.0;
    for (int b = 0; b < bandCount; ++b)
    {
        trackTotal += (double) frameBandTrackEnergy[(size_t) b];
        referenceTotal += (double) frameBandReferenceEnergy[(size_t) b];
    }

    const double floor = (double) u * (double) u * frameEnergyFloorPerPoint;
    if (! std::isfinite (trackTotal) || ! std::isfinite (referenceTotal)
        || ! (trackTotal > floor) || ! (referenceTotal > floor))
        return;

    if (! s.hold)
    {
        const float a = hopCoefficient (frameHop, sampleRate, bandSmoothingSeconds[clampIndex (s.responseIndex, 2)]);
        const float p = hopCoefficient (frameHop, sampleRate, phasorSmoothingSeconds);
        for (int i = 0; i < bandCount; ++i)
        {
            const auto b = (size_t) i;
            if (bandBinCount[b] == 0)
                continue;

            bandCross[b] = a * bandCross[b] + (1.0f - a) * frameBandCross[b];
            bandReferenceEnergy[b] = (1.0f - a) * frameBandReferenceEnergy[b] + a * bandReferenceEnergy[b];
            bandTrackEnergy[b] = (1.0f - a) * frameBandTrackEnergy[b] + a * bandTrackEnergy[b];

            const float coherence = magnitude (bandCross[b])
                                    / (std::sqrt (bandTrackEnergy[b] * bandReferenceEnergy[b]) + coherenceGuard);
            if (! std::isfinite (coherence))
            {
                bandCross[b] = {};
                bandTrackEnergy[b] = 0.0f;
                bandReferenceEnergy[b] = 0.0f;
                continue;
            }
            snapshot.publishedBandCoherence[b].exchange (coherence);

            const float weight = clampUnit ((coherence - coherenceNoCorrection) / coherenceFullSpan);
            const Complex target = rotationTowards (bandCross[b], weight);
            bandPhasor[b] = normalisedOrIdentity ((1.0f - p) * target + p * bandPhasor[b]);
        }
    }

    // The correlation after the correction follows a quarter of a hop later, in a block of its
    // own; the frame's spectra stay in their buffers until the next frame.
    frameTotals = { trackTotal, referenceTotal };
    correlationPending = true;
}

void PhaseCorrection::finishSpectralFrame (const AlignSettings& s, double sampleRate)
{
    correlationPending = false;
    const int half = frameSize / 2;
    buildBinCorrection (s.amount);

    double partials[4] = {};
    correctedLaneSums (binCorrection.data(), spectralFrame.data(), referenceSpectrum.data(), 1, half, partials);
    const double corrected = (partials[0] + partials[1]) + (partials[2] + partials[3]);
    double c = corrected / std::sqrt (frameTotals[0] * frameTotals[1]);
    c = c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c);
    const auto value = (float) c;
    if (spectralCorrelationValid)
    {
        const float r = hopCoefficient (frameHop, sampleRate, correlationSmoothingSeconds);
        spectralCorrelation = (1.0f - r) * value + r * spectralCorrelation;
    }
    else
    {
        spectralCorrelation = value;
    }
    spectralCorrelationValid = true;
}

void PhaseCorrection::buildBinCorrection (float amount)
{
    // Before a confirmed alignment nothing learned is applied; while the output frames still hold
    // the previous alignment's audio, they keep its correction.
    const float m = alignmentConfirmed ? clampUnit (amount) : 0.0f;
    const Complex* phasors = outgoingSamples > 0 ? outgoingPhasor.data() : bandPhasor.data();
    const int bands = std::min (bandCount, maxBands);
    const auto same = [] (Complex a, Complex b) { return a.re == b.re && a.im == b.im; };
    if (m == correctionAmount && std::equal (phasors, phasors + bands, correctionPhasors.begin(), same))
        return;   // built from these already
    correctionAmount = m;
    std::copy (phasors, phasors + bands, correctionPhasors.begin());

    std::array<Complex, maxBands> bandRotation {};
    for (int i = 0; i < bands; ++i)
        bandRotation[(size_t) i] = rotationTowards (phasors[i], m);

    // Interpolating unit vectors (not angles) keeps the curve free of 2 pi jumps.
    const int half = frameSize / 2;
    binCorrection[0] = identity;
    binCorrection[(size_t) half] = identity;
    // A bin without a band on either side gets (0, 0), which becomes the identity below.
    interpolateRotations (bandRotation.data(), bands, binLowerBand.data(), binUpperBand.data(), binFraction.data(), 1, half,
                          binCorrection.data());
    normaliseOrIdentity (binCorrection.data() + 1, half - 1, shortestPhasor);
}

void PhaseCorrection::spectralOutputRun (float* const* samples, int channelCount, int count, const AlignSettings& s)
{
    for (int done = 0; done < count;)
    {
        const int n = std::min (count - done, frameHop - spectralHopCounter);
        for (int c = 0; c < channelCount; ++c)
            exchangeWithRings (samples[c] + done, spectralInput[(size_t) c].data(), spectralOutput[(size_t) c].data(),
                               frameMask, spectralRingIndex, n);
        spectralRingIndex = (spectralRingIndex + n) & frameMask;
        outgoingSamples = std::max (0, outgoingSamples - n);
        spectralHopCounter += n;
        done += n;
        if (spectralHopCounter >= frameHop)
        {
            spectralHopCounter = 0;
            processOutputFrame (channelCount, s);
        }
    }
}

void PhaseCorrection::processOutputFrame (int channelCount, const AlignSettings& s)
{
    const int u = frameSize;
    const int half = u / 2;
    Complex* frame = outputFrame.data();
    // Times 1 / u, then analysis window x synthesis window x 0.5, which is half a Hann window;
    // four of them at a quarter-frame hop sum to exactly 1.
    const float scale = 1.0f / (float) u;

    if (channelCount >= 2)
    {
        // Two real channels in one complex transform, the first as re.
        windowTwoRings (spectralInput[0].data(), spectralInput[1].data(), frameMask, spectralRingIndex, frameWindow.data(),
                        frame, u);
        spectralFft.forward (frame);
        buildBinCorrection (s.amount);
        rotateTwoChannels (frame, binCorrection.data(), u);
        spectralFft.inverseUnscaled (frame);
        overlapAdd (frame, frameWindow.data(), scale, spectralOutput[0].data(), spectralOutput[1].data(), frameMask,
                    spectralRingIndex, u);
        return;
    }

    // One channel: a real transform, half the work of the complex one. Bins 0 and u / 2 stay
    // as they are (real), like every channel's.
    float* samples = reinterpret_cast<float*> (frame);   // sample i at [i]: the pair layout
    windowOneRing (spectralInput[0].data(), frameMask, spectralRingIndex, frameWindow.data(), samples, u);
    monoFft.forward (frame);
    buildBinCorrection (s.amount);
    rotateBins (frame, binCorrection.data(), 1, half);
    monoFft.inverseUnscaled (frame);
    overlapAddOne (samples, frameWindow.data(), scale, spectralOutput[0].data(), frameMask, spectralRingIndex, u);
}

void PhaseCorrection::publishBands (float amount, PublishedSnapshot& snapshot)
{
    // Runs every block: angles are recomputed only for phasors that moved, and a slot is written
    // only when its value changes, so a steady state costs compares instead of atan2 calls and
    // locked exchanges. What a reader sees is the same.
    const float m = alignmentConfirmed ? clampUnit (amount) : 0.0f;
    const int bands = std::min (bandCount, maxBands);
    // Nothing moved since the last time: every slot holds its value already. Compared as bytes,
    // which is the common case's cost of a few vector compares; a phasor whose bits changed but
    // not its value (a zero's sign) only takes the longer way below.
    static_assert (sizeof (bool) == 1, "angleKnown is read as bytes");
    const auto phasorBytes = (size_t) bands * sizeof (Complex);
    if (m == publishedAmount && std::memcmp (bandPhasor.data(), anglePhasor.data(), phasorBytes) == 0
        && std::memchr (angleKnown.data(), 0, (size_t) bands) == nullptr)
        return;
    publishedAmount = m;
    for (int i = 0; i < bands; ++i)
    {
        const auto b = (size_t) i;
        const Complex phasor = bandPhasor[b];
        if (phasor.re != anglePhasor[b].re || phasor.im != anglePhasor[b].im || ! angleKnown[b])
        {
            bandAngle[b] = angleOf (phasor);
            anglePhasor[b] = phasor;
            angleKnown[b] = true;
        }
        const float phi = bandAngle[b];
        if (snapshot.publishedBandPhase[b].load (std::memory_order_relaxed) != phi)
            snapshot.publishedBandPhase[b].exchange (phi);
        if (snapshot.publishedBandPhaseApplied[b].load (std::memory_order_relaxed) != phi * m)
            snapshot.publishedBandPhaseApplied[b].exchange (phi * m);
    }
}
}   // namespace brisquel
