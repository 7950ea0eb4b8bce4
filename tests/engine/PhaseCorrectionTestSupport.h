#pragma once

// Signal tools and drivers shared by the spectral stage's tests. The signal side works in
// double precision with its own transform, independent of the engine's.
#include "AlignmentEngine.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace spectraltest
{
using brisquel::AlignmentEngine;
using brisquel::AlignSettings;
using brisquel::Complex;
using Spectrum = std::vector<std::complex<double>>;

inline constexpr double rate = 48000.0;
using brisquel::pi;
inline constexpr int frame = 2048;   // frameSize at 48 kHz
inline constexpr int hop = frame / 4;
inline constexpr int timeLatency = 120 + 18;   // Range +-2.5 ms at 48 kHz
inline constexpr int spectralLatency = timeLatency + frame;
inline constexpr int block = 256;
inline constexpr int periodic = 1 << 18;   // length of the looped test signals (5.46 s)
inline constexpr int centreBand = 32;      // 1007.9 Hz
inline constexpr int centreBin = 43;       // 1007.8 Hz, inside the centre band

inline double bandCentreHz (double band) { return 25.0 * std::pow (2.0, band / 6.0); }
inline double binHz (int bin) { return bin * rate / frame; }

// ---- test-side signal tools (double precision, independent of the engine's transform) ----

inline void transform (Spectrum& a, bool inverse)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap (a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const double angle = (inverse ? 2.0 : -2.0) * pi / (double) len;
        const std::complex<double> step (std::cos (angle), std::sin (angle));
        for (size_t start = 0; start < n; start += len)
        {
            std::complex<double> w (1.0, 0.0);
            for (size_t k = 0; k < len / 2; ++k)
            {
                const auto t = w * a[start + k + len / 2];
                a[start + k + len / 2] = a[start + k] - t;
                a[start + k] += t;
                w *= step;
            }
        }
    }
    if (inverse)
        for (auto& v : a)
            v /= (double) n;
}

inline std::vector<float> noise (size_t count, uint32_t seed, float amplitude = 0.5f)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-amplitude, amplitude);
    std::vector<float> v (count);
    for (auto& x : v)
        x = dist (rng);
    return v;
}

inline std::vector<float> sine (size_t count, double hz, double phase = 0.0, double amplitude = 0.5)
{
    std::vector<float> v (count);
    for (size_t i = 0; i < count; ++i)
        v[i] = (float) (amplitude * std::sin (2.0 * pi * hz * (double) i / rate + phase));
    return v;
}

// The periodic signal x with every component between lowHz and highHz advanced in phase by
// `angle` (a phase lead); with `keepOnlyRegion` everything outside is removed.
inline std::vector<float> rotateRegion (const std::vector<float>& x, double lowHz, double highHz, double angle,
                                        bool keepOnlyRegion = false)
{
    const size_t n = x.size();
    Spectrum s (x.begin(), x.end());
    transform (s, false);
    const std::complex<double> lead (std::cos (angle), std::sin (angle));
    for (size_t k = 1; k < n / 2; ++k)
    {
        const double hz = (double) k * rate / (double) n;
        if (hz >= lowHz && hz < highHz)
            s[k] *= lead;
        else if (keepOnlyRegion)
            s[k] = 0.0;
        s[n - k] = std::conj (s[k]);
    }
    if (keepOnlyRegion)
        s[0] = s[n / 2] = 0.0;
    transform (s, true);
    std::vector<float> out (n);
    for (size_t i = 0; i < n; ++i)
        out[i] = (float) s[i].real();
    return out;
}

// A second-order all-pass (phase 0 at DC, -180 degrees at hz, -360 at Nyquist), run forward.
inline std::vector<float> allPass (const std::vector<float>& x, double hz, double q)
{
    const double w0 = 2.0 * pi * hz / rate;
    const double alpha = std::sin (w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    const double b0 = (1.0 - alpha) / a0, b1 = -2.0 * std::cos (w0) / a0, b2 = 1.0;
    const double a1 = b1, a2 = b0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    std::vector<float> y (x.size());
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double v = b0 * x[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x[i];
        y2 = y1;
        y1 = v;
        y[i] = (float) v;
    }
    return y;
}

// Phase of `out` at `hz` relative to `in` delayed by `delay`, over out[from .. from + count).
inline double phaseShift (const std::vector<float>& out, const std::vector<float>& in, int delay, size_t from,
                          size_t count, double hz)
{
    std::complex<double> o, i;
    for (size_t t = from; t < from + count; ++t)
    {
        const std::complex<double> e (std::cos (2.0 * pi * hz * (double) t / rate), -std::sin (2.0 * pi * hz * (double) t / rate));
        o += (double) out[t] * e;
        i += (double) in[t - (size_t) delay] * e;
    }
    return std::arg (o / i);
}

inline double wrapped (double angle) { return std::remainder (angle, 2.0 * pi); }

inline double angleOf (Complex z) { return std::atan2 ((double) z.im, (double) z.re); }

// ---- engine drivers ------------------------------------------------------------------------

inline AlignSettings spectralSettings (float amount = 1.0f, bool hold = false)
{
    AlignSettings s;
    s.spectral = true;
    s.rangeIndex = 0;
    s.hold = hold;
    s.polarityMode = 1;    // Normal: only the estimator could move the alignment
    s.responseIndex = 0;   // Fast
    s.amount = amount;
    return s;
}

// Feeds aligned track/reference pairs (looped) straight into the spectral analysis and
// publishes the bands every block, as the block routine does in Time + Spectral mode. The pairs
// are what the measurement path hands over at an alignment the estimator has confirmed, so the
// stage may apply what it learns from them.
inline void feedAnalysis (AlignmentEngine& e, const std::vector<float>& track, const std::vector<float>& reference,
                          size_t samples, const AlignSettings& s, size_t& position)
{
    e.phaseCorrection.alignmentConfirmed = true;
    for (size_t i = 0; i < samples; ++i, ++position)
    {
        const size_t at = position % track.size();
        e.phaseCorrection.spectralAnalysisRun (&track[at], &reference[at], 1, s, e.sampleRate, e.snapshot);
        if ((position + 1) % block == 0)
            e.phaseCorrection.publishBands (s.amount, e.snapshot);
    }
}

// Runs one or two track channels (in place) and an optional mono reference through process().
inline void runBlocks (AlignmentEngine& e, std::vector<std::vector<float>>& track, const std::vector<float>* reference,
                       const AlignSettings& s, size_t from = 0, size_t count = std::numeric_limits<size_t>::max())
{
    const size_t end = std::min (track[0].size(), count == std::numeric_limits<size_t>::max() ? track[0].size() : from + count);
    for (size_t start = from; start < end; start += block)
    {
        const int n = (int) std::min ((size_t) block, end - start);
        float* t[2] = { track[0].data() + start, track.size() > 1 ? track[1].data() + start : nullptr };
        const float* r[1] = { reference != nullptr ? reference->data() + start : nullptr };
        e.process (t, (int) track.size(), reference != nullptr ? r : nullptr, reference != nullptr ? 1 : 0, n, s);
    }
}

// An engine in Time + Spectral mode with the Range applied, and a phase lead of `angle` learned
// over the bands centreBand +- 2.5 from looped white noise.
struct LearnedRig
{
    AlignmentEngine engine;
    size_t position = 0;

    explicit LearnedRig (double angle = 1.0, double seconds = 3.0)
    {
        engine.prepare (rate);
        std::vector<std::vector<float>> one { std::vector<float> (1, 0.0f) };
        runBlocks (engine, one, nullptr, spectralSettings());
        const auto track = noise (periodic, 11);
        const auto reference = rotateRegion (track, bandCentreHz (centreBand - 2.5), bandCentreHz (centreBand + 2.5), angle);
        feedAnalysis (engine, track, reference, (size_t) (seconds * rate), spectralSettings(), position);
        // End where no frame's correlation is still to follow, so that what a test reads next is settled.
        while (engine.phaseCorrection.correlationPending)
            feedAnalysis (engine, track, reference, 1, spectralSettings(), position);
        engine.phaseCorrection.publishBands (spectralSettings().amount, engine.snapshot);
    }
};

struct BandState
{
    std::vector<Complex> phasor, cross;
    std::vector<float> trackEnergy, referenceEnergy, coherence, published;
    std::vector<Complex> correction;
    float correlation;
    bool correlationValid;

    explicit BandState (const AlignmentEngine& e)
        : phasor (e.phaseCorrection.bandPhasor), cross (e.phaseCorrection.bandCross), trackEnergy (e.phaseCorrection.bandTrackEnergy),
          referenceEnergy (e.phaseCorrection.bandReferenceEnergy), correction (e.phaseCorrection.binCorrection),
          correlation (e.phaseCorrection.spectralCorrelation), correlationValid (e.phaseCorrection.spectralCorrelationValid)
    {
        for (int i = 0; i < e.phaseCorrection.bandCount; ++i)
        {
            coherence.push_back (e.snapshot.publishedBandCoherence[(size_t) i].load());
            published.push_back (e.snapshot.publishedBandPhase[(size_t) i].load());
        }
    }
};

inline bool samePhasors (const std::vector<Complex>& a, const std::vector<Complex>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].re != b[i].re || a[i].im != b[i].im)
            return false;
    return true;
}

inline bool sameState (const BandState& a, const BandState& b)
{
    return samePhasors (a.phasor, b.phasor) && samePhasors (a.cross, b.cross) && samePhasors (a.correction, b.correction)
           && a.trackEnergy == b.trackEnergy && a.referenceEnergy == b.referenceEnergy && a.coherence == b.coherence
           && a.correlation == b.correlation && a.correlationValid == b.correlationValid;
}
}   // namespace spectraltest
