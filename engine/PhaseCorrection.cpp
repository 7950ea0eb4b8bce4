// Spectral phase correction: per-band phase measurement of the time-corrected track against
// the delayed reference, and the square-root-Hann overlap-add filter that rotates the track.
// Both places pack two real signals into one complex transform, so a hop costs one forward
// transform for the analysis and one forward plus one inverse for the output.
#include "PhaseCorrection.h"
#include "PublishedSnapshot.h"

#include <algorithm>
#include <cmath>

namespace brisquel
{
namespace
{
constexpr double bandSmoothingSeconds[3] = { 0.6, 1.5, 4.0 };   // Fast, Medium, Slow
constexpr double phasorSmoothingSeconds = 0.25;
constexpr double correlationSmoothingSeconds = 0.3;
constexpr float coherenceNoCorrection = 0.25f;    // at or below: the band is not rotated
constexpr float coherenceFullSpan = 0.45f;        // full rotation from 0.25 + 0.45 = 0.7
constexpr double frameEnergyFloorPerPoint = 1.0e-9;  // times u^2: quieter frames count for nothing
constexpr float coherenceGuard = 1.0e-20f;
constexpr float shortestPhasor = 1.0e-9f;         // shorter vectors have no usable angle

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

// One-pole coefficient for a step of one hop; three exp calls per hop cost nothing next to
// the transforms, so they are not cached.
float hopCoefficient (int hop, double sampleRate, double seconds)
{
    return (float) std::exp (-(double) hop / (seconds * sampleRate));
}
} // namespace

void PhaseCorrection::spectralAnalysisFeed (float correctedTrack, float delayedReference, const AlignSettings& s,
                                            double sampleRate, PublishedSnapshot& snapshot)
{
    spectralTrackRing[(size_t) spectralAnalysisIndex] = correctedTrack;
    spectralReferenceRing[(size_t) spectralAnalysisIndex] = delayedReference;
    spectralAnalysisIndex = (spectralAnalysisIndex + 1) & frameMask;
    if (staleAnalysisSamples > 0)
        --staleAnalysisSamples;
    if (++spectralAnalysisCounter >= frameHop)
    {
        spectralAnalysisCounter = 0;
        if (staleAnalysisSamples == 0)   // a frame across a change of alignment measures neither
            analyseSpectralFrame (s, sampleRate, snapshot);
    }
}

void PhaseCorrection::analyseSpectralFrame (const AlignSettings& s, double sampleRate, PublishedSnapshot& snapshot)
{
    const int u = frameSize;
    const int half = u / 2;
    Complex* frame = spectralFrame.data();

    // Track in the real part, reference in the imaginary part, oldest sample first.
    for (int i = 0; i < u; ++i)
    {
        const auto idx = (size_t) ((spectralAnalysisIndex + i) & frameMask);
        const float w = frameWindow[(size_t) i];
        frame[i] = { w * spectralTrackRing[idx], w * spectralReferenceRing[idx] };
    }
    spectralFft.forward (frame);

    // Untangle the two real spectra; only bins 0 .. u/2 are written, and the mirror bin
    // u - k is either above u/2 (never written) or k itself, so reading first is enough.
    for (int k = 0; k <= half; ++k)
    {
        const Complex z = frame[k];
        const Complex zm = frame[(u - k) & frameMask];
        const Complex sum = z + conj (zm);
        const Complex difference = z - conj (zm);
        frame[k] = 0.5f * sum;
        referenceSpectrum[(size_t) k] = { 0.5f * difference.im, -0.5f * difference.re };  // times -i/2
    }

    std::fill (frameBandCross.begin(), frameBandCross.end(), Complex {});
    std::fill (frameBandTrackEnergy.begin(), frameBandTrackEnergy.end(), 0.0f);
    std::fill (frameBandReferenceEnergy.begin(), frameBandReferenceEnergy.end(), 0.0f);
    double trackTotal = 0.0;
    double referenceTotal = 0.0;
    for (int k = 1; k < half; ++k)
    {
        const Complex x = frame[k];
        const Complex y = referenceSpectrum[(size_t) k];
        const float trackPower = norm (x);
        const float referencePower = norm (y);
        trackTotal += (double) trackPower;
        referenceTotal += (double) referencePower;
        const int b = binBand[(size_t) k];
        if (b < 0)
            continue;
        frameBandCross[(size_t) b] = frameBandCross[(size_t) b] + y * conj (x);
        frameBandReferenceEnergy[(size_t) b] += referencePower;
        frameBandTrackEnergy[(size_t) b] += trackPower;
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
            const float theta = angleOf (bandCross[b]) * weight;
            const Complex target { std::cos (theta), std::sin (theta) };
            bandPhasor[b] = normalisedOrIdentity ((1.0f - p) * target + p * bandPhasor[b]);
        }
    }

    buildBinCorrection (s.amount);

    double corrected = 0.0;
    for (int k = 1; k < half; ++k)
    {
        const Complex term = (binCorrection[(size_t) k] * frame[k]) * conj (referenceSpectrum[(size_t) k]);
        corrected += (double) term.re;
    }
    double c = corrected / std::sqrt (trackTotal * referenceTotal);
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
    std::array<Complex, maxBands> bandRotation {};
    const int bands = std::min (bandCount, maxBands);
    for (int i = 0; i < bands; ++i)
    {
        const float phi = angleOf (phasors[i]) * m;
        bandRotation[(size_t) i] = { std::cos (phi), std::sin (phi) };
    }

    // Interpolating unit vectors (not angles) keeps the curve free of 2 pi jumps.
    const int half = frameSize / 2;
    binCorrection[0] = identity;
    binCorrection[(size_t) half] = identity;
    for (int k = 1; k < half; ++k)
    {
        const int lo = binLowerBand[(size_t) k];
        const int hi = binUpperBand[(size_t) k];
        if (lo < 0 || hi < 0 || lo >= bands || hi >= bands)
        {
            binCorrection[(size_t) k] = identity;
            continue;
        }
        const float f = binFraction[(size_t) k];
        const Complex c = (1.0f - f) * bandRotation[(size_t) lo] + f * bandRotation[(size_t) hi];
        binCorrection[(size_t) k] = normalisedOrIdentity (c);
    }
}

void PhaseCorrection::spectralOutputFeed (float* samples, int channelCount, const AlignSettings& s)
{
    const auto idx = (size_t) spectralRingIndex;
    for (int c = 0; c < channelCount; ++c)
    {
        spectralInput[(size_t) c][idx] = samples[c];
        samples[c] = spectralOutput[(size_t) c][idx];
        spectralOutput[(size_t) c][idx] = 0.0f;   // all four frames over this sample are in
    }
    if (outgoingSamples > 0)
        --outgoingSamples;
    spectralRingIndex = (spectralRingIndex + 1) & frameMask;
    if (++spectralHopCounter >= frameHop)
    {
        spectralHopCounter = 0;
        processOutputFrame (channelCount, s);
    }
}

void PhaseCorrection::processOutputFrame (int channelCount, const AlignSettings& s)
{
    const int u = frameSize;
    const int half = u / 2;
    const bool stereo = channelCount >= 2;
    Complex* frame = outputFrame.data();
    const float* first = spectralInput[0].data();
    const float* second = spectralInput[1].data();

    for (int i = 0; i < u; ++i)
    {
        const auto idx = (size_t) ((spectralRingIndex + i) & frameMask);
        const float w = frameWindow[(size_t) i];
        frame[i] = { w * first[idx], stereo ? w * second[idx] : 0.0f };
    }
    spectralFft.forward (frame);

    buildBinCorrection (s.amount);

    if (stereo)
    {
        // Separate the two channels' spectra, rotate both, and pack them back.
        for (int k = 1; k < half; ++k)
        {
            const Complex z = frame[k];
            const Complex zm = frame[u - k];
            const Complex g = binCorrection[(size_t) k];
            const Complex sum = z + conj (zm);
            const Complex difference = z - conj (zm);
            const Complex a = 0.5f * sum;
            const Complex b { 0.5f * difference.im, -0.5f * difference.re };   // times -i/2
            const Complex pr = g * a;
            const Complex q = g * b;
            frame[k] = { pr.re - q.im, pr.im + q.re };       // P + iQ
            frame[u - k] = { pr.re + q.im, q.re - pr.im };   // conj(P) + i conj(Q)
        }
    }
    else
    {
        frame[0].im = 0.0f;
        frame[half].im = 0.0f;
        for (int k = 1; k < half; ++k)
        {
            frame[k] = binCorrection[(size_t) k] * frame[k];
            frame[u - k] = conj (frame[k]);
        }
    }

    spectralFft.inverseUnscaled (frame);
    const float scale = 1.0f / (float) u;
    for (int i = 0; i < u; ++i)
        frame[i] = { frame[i].re * scale, frame[i].im * scale };

    // Analysis window x synthesis window x 0.5 is half a Hann window; four of them at a
    // quarter-frame hop sum to exactly 1.
    float* out0 = spectralOutput[0].data();
    float* out1 = spectralOutput[1].data();
    for (int i = 0; i < u; ++i)
    {
        const auto idx = (size_t) ((spectralRingIndex + i) & frameMask);
        const float w = 0.5f * frameWindow[(size_t) i];
        out0[idx] += w * frame[i].re;
        if (stereo)
            out1[idx] += w * frame[i].im;
    }
}

void PhaseCorrection::publishBands (float amount, PublishedSnapshot& snapshot)
{
    // Runs every block: angles are recomputed only for phasors that moved, and a slot is written
    // only when its value changes, so a steady state costs compares instead of atan2 calls and
    // locked exchanges. What a reader sees is the same.
    const float m = alignmentConfirmed ? clampUnit (amount) : 0.0f;
    const int bands = std::min (bandCount, maxBands);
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
} // namespace brisquel
