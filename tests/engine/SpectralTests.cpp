// The spectral phase correction ("Time + Spectral"): band measurement, learned phasors,
// the overlap-add rotation of one or two track channels, and the band values published.
//
// Measurement tests feed the stage directly with a track and a reference that are already
// time-aligned (what the measurement path hands it at the right offset), so the offset
// estimator cannot move the alignment under them. Tests of the output path run the whole
// block routine.
#include "AlignmentEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{
using brisquel::AlignmentEngine;
using brisquel::AlignSettings;
using brisquel::Complex;
using Spectrum = std::vector<std::complex<double>>;

constexpr double rate = 48000.0;
constexpr double pi = 3.141592653589793;
constexpr int frame = 2048;                 // frameSize at 48 kHz
// A quarter of a frame, 512 samples, which is two of the test blocks. Tests feed exactly one hop
// where they want a single new frame.
constexpr int hop = frame / 4;
// 2.5 ms at 48 kHz is 120 samples, so the total is 138. It holds only for the Range that
// spectralSettings selects.
constexpr int timeLatency = 120 + 18;       // Range +-2.5 ms at 48 kHz
// 138 + 2048 = 2186 samples. Output tests compare with the input this far back, so they start
// reading at or after this index.
constexpr int spectralLatency = timeLatency + frame;
constexpr int block = 256;
// A power of two, because rotateRegion passes the whole signal to the radix-2 transform below. The
// rotation is circular, so looping the signal adds no seam to the reference that the track does
// not have.
constexpr int periodic = 1 << 18;           // length of the looped test signals (5.46 s)
constexpr int centreBand = 32;              // 1007.9 Hz
// 43 * 48000 / 2048 = 1007.8 Hz. A sine at an exact bin frequency makes whole cycles in each
// frame, which the phase measurements rely on.
constexpr int centreBin = 43;               // 1007.8 Hz, inside the centre band

// Six bands per octave from 25 Hz. Takes fractional bands so that a region can end between
// centres: 29.5 gives about 755 Hz and 34.5 about 1345 Hz, the region around the centre band.
double bandCentreHz (double band) { return 25.0 * std::pow (2.0, band / 6.0); }
double binHz (int bin) { return bin * rate / frame; }

// ---- test-side signal tools (double precision, independent of the engine's transform) ----

void transform (Spectrum& a, bool inverse)
{
    // Has to be a power of two; the bit reversal and the doubling of len below depend on it, and
    // nothing checks it.
    const size_t n = a.size();
    // Puts the values in bit-reversed order. j counts like i but with the carry running from the
    // top bit down: for n = 8, i = 1 meets j = 4 and i = 3 meets j = 6.
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        // The condition swaps each pair once; without it the second visit would undo the first.
        if (i < j)
            std::swap (a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1)
    {
        // The forward transform uses e^(-i angle), so multiplying a positive-frequency bin by
        // e^(+i angle) is a phase lead. rotateRegion and phaseShift both count on this sign.
        const double angle = (inverse ? 2.0 : -2.0) * pi / (double) len;
        const std::complex<double> step (std::cos (angle), std::sin (angle));
        for (size_t start = 0; start < n; start += len)
        {
            std::complex<double> w (1.0, 0.0);
            for (size_t k = 0; k < len / 2; ++k)
            {
                const auto t = w * a[start + k + len / 2];
                // Butterfly: the upper element must be written from the old lower one before the
                // lower one is changed, which is why t is kept apart.
                a[start + k + len / 2] = a[start + k] - t;
                a[start + k] += t;
                w *= step;
            }
        }
    }
    // All of the 1 / n scaling is in the inverse, so a forward and an inverse transform together
    // return the input.
    if (inverse)
        for (auto& v : a)
            v /= (double) n;
}

// The seed fixes the signal, so calls with different seeds serve as unrelated noises and calls
// with the same seed as copies. Values lie between -amplitude and amplitude.
std::vector<float> noise (size_t count, uint32_t seed, float amplitude = 0.5f)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-amplitude, amplitude);
    std::vector<float> v (count);
    for (auto& x : v)
        x = dist (rng);
    return v;
}

std::vector<float> sine (size_t count, double hz, double phase = 0.0, double amplitude = 0.5)
{
    std::vector<float> v (count);
    for (size_t i = 0; i < count; ++i)
        v[i] = (float) (amplitude * std::sin (2.0 * pi * hz * (double) i / rate + phase));
    return v;
}

// The periodic signal x with every component between lowHz and highHz advanced in phase by
// `angle` (a phase lead); with `keepOnlyRegion` everything outside is removed.
std::vector<float> rotateRegion (const std::vector<float>& x, double lowHz, double highHz, double angle,
                                 bool keepOnlyRegion = false)
{
    const size_t n = x.size();
    Spectrum s (x.begin(), x.end());
    transform (s, false);
    const std::complex<double> lead (std::cos (angle), std::sin (angle));
    // Visits the positive frequencies without 0 and n / 2. Those two bins are real for a real
    // signal and could not hold a phase.
    for (size_t k = 1; k < n / 2; ++k)
    {
        const double hz = (double) k * rate / (double) n;
        // Half-open, so regions that share an edge do not both claim the bin on it. With an angle
        // of 0 and keepOnlyRegion the function is a plain band-pass.
        if (hz >= lowHz && hz < highHz)
            s[k] *= lead;
        else if (keepOnlyRegion)
            s[k] = 0.0;
        // Rewrites the mirror bin from the new value, rotated, cleared or unchanged. Without it
        // the spectrum would not be Hermitian and taking the real part below would lose signal.
        s[n - k] = std::conj (s[k]);
    }
    // The loop does not reach these two bins, so they are cleared here.
    if (keepOnlyRegion)
        s[0] = s[n / 2] = 0.0;
    transform (s, true);
    std::vector<float> out (n);
    for (size_t i = 0; i < n; ++i)
        out[i] = (float) s[i].real();
    return out;
}

// A second-order all-pass (phase 0 at DC, -180 degrees at hz, -360 at Nyquist), run forward.
std::vector<float> allPass (const std::vector<float>& x, double hz, double q)
{
    const double w0 = 2.0 * pi * hz / rate;
    const double alpha = std::sin (w0) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    // The numerator is the denominator in reverse order (b0 = a2, b1 = a1, b2 = 1), which gives a
    // gain of 1 at every frequency and leaves only the phase changed.
    const double b0 = (1.0 - alpha) / a0, b1 = -2.0 * std::cos (w0) / a0, b2 = 1.0;
    const double a1 = b1, a2 = b0;
    // Starts from rest, so the first samples hold a short transient rather than the steady phase
    // response.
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
double phaseShift (const std::vector<float>& out, const std::vector<float>& in, int delay, size_t from,
                   size_t count, double hz)
{
    // Correlates both signals with one complex exponential and takes the angle of the quotient,
    // positive when out leads. The caller must keep from >= delay, or the unsigned index wraps,
    // and in must not be silent at hz. The callers' 8 * 2048 samples hold 344 whole cycles of bin
    // 43, so the sine's negative-frequency part cancels.
    std::complex<double> o, i;
    for (size_t t = from; t < from + count; ++t)
    {
        const std::complex<double> e (std::cos (2.0 * pi * hz * (double) t / rate), -std::sin (2.0 * pi * hz * (double) t / rate));
        o += (double) out[t] * e;
        i += (double) in[t - (size_t) delay] * e;
    }
    return std::arg (o / i);
}

// Maps an angle to -pi .. pi, so that a difference such as 6.27 counts as -0.013 and not as a
// large error.
double wrapped (double angle) { return std::remainder (angle, 2.0 * pi); }

double angleOf (Complex z) { return std::atan2 ((double) z.im, (double) z.re); }

// ---- engine drivers ------------------------------------------------------------------------

AlignSettings spectralSettings (float amount = 1.0f, bool hold = false)
{
    AlignSettings s;
    s.spectral = true;
    // Selects the +-2.5 ms Range on which timeLatency and spectralLatency are based; another index
    // would shift every latency comparison below.
    s.rangeIndex = 0;
    s.hold = hold;
    s.polarityMode = 1;    // Normal: only the estimator could move the alignment
    s.responseIndex = 0;   // Fast
    s.amount = amount;
    return s;
}

// Feeds aligned track/reference pairs (looped) straight into the spectral analysis and
// publishes the bands every block, as the block routine does in Time + Spectral mode.
void feedAnalysis (AlignmentEngine& e, const std::vector<float>& track, const std::vector<float>& reference,
                   size_t samples, const AlignSettings& s, size_t& position)
{
    // position belongs to the caller and runs on between calls, so a second call continues the
    // looped signals and the block count without a jump. Both signals are indexed by the track's
    // length, so the reference must be at least as long.
    for (size_t i = 0; i < samples; ++i, ++position)
    {
        const size_t at = position % track.size();
        e.spectralAnalysisFeed (track[at], reference[at], s);
        // Publishes after each 256th sample counted from position 0. Samples after the last full
        // block are analysed but not yet published: 4800 samples publish last at 4608.
        if ((position + 1) % block == 0)
            e.publishBands (s.amount);
    }
}

// Runs one or two track channels (in place) and an optional mono reference through process().
void runBlocks (AlignmentEngine& e, std::vector<std::vector<float>>& track, const std::vector<float>* reference,
                const AlignSettings& s, size_t from = 0, size_t count = std::numeric_limits<size_t>::max())
{
    // The default count is tested by itself because from + count could overflow with it. The end
    // never passes the track's length, so the last block may be shorter than 256.
    const size_t end = std::min (track[0].size(), count == std::numeric_limits<size_t>::max() ? track[0].size() : from + count);
    for (size_t start = from; start < end; start += block)
    {
        const int n = (int) std::min ((size_t) block, end - start);
        // The engine writes its output over the track, so a test that needs the input afterwards
        // has to keep a copy.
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
        // One silent sample through process() makes the engine take up the mode and the Range.
        // feedAnalysis goes past the block routine, so this has to come first.
        std::vector<std::vector<float>> one { std::vector<float> (1, 0.0f) };
        runBlocks (engine, one, nullptr, spectralSettings());
        const auto track = noise (periodic, 11);
        // The reference leads the track by angle in the region, so the learned band phase comes
        // out as +angle. The region reaches 2.5 bands to each side to keep its edges away from the
        // centre band's bins.
        const auto reference = rotateRegion (track, bandCentreHz (centreBand - 2.5), bandCentreHz (centreBand + 2.5), angle);
        feedAnalysis (engine, track, reference, (size_t) (seconds * rate), spectralSettings(), position);
    }
};

// A copy of the engine's learned and measured spectral values, taken at one moment so that a test
// can tell whether later input changed any of them.
struct BandState
{
    std::vector<Complex> phasor, cross;
    std::vector<float> trackEnergy, referenceEnergy, coherence, published;
    std::vector<Complex> correction;
    float correlation;
    bool correlationValid;

    explicit BandState (const AlignmentEngine& e)
        : phasor (e.bandPhasor), cross (e.bandCross), trackEnergy (e.bandTrackEnergy),
          referenceEnergy (e.bandReferenceEnergy), correction (e.binCorrection),
          correlation (e.spectralCorrelation), correlationValid (e.spectralCorrelationValid)
    {
        // The published values are atomics and cannot be copied as a vector, so they are loaded
        // one by one.
        for (int i = 0; i < e.bandCount; ++i)
        {
            coherence.push_back (e.publishedBandCoherence[(size_t) i].load());
            published.push_back (e.publishedBandPhase[(size_t) i].load());
        }
    }
};

// Exact comparison without a tolerance: frozen phasors must not move by even one rounding step. A
// NaN in either list counts as a difference.
bool samePhasors (const std::vector<Complex>& a, const std::vector<Complex>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].re != b[i].re || a[i].im != b[i].im)
            return false;
    return true;
}

// Covers the learned and measured values but not the published phases. Since a NaN never equals
// itself, one that reached any of these values makes the states differ.
bool sameState (const BandState& a, const BandState& b)
{
    return samePhasors (a.phasor, b.phasor) && samePhasors (a.cross, b.cross) && samePhasors (a.correction, b.correction)
           && a.trackEnergy == b.trackEnergy && a.referenceEnergy == b.referenceEnergy && a.coherence == b.coherence
           && a.correlation == b.correlation && a.correlationValid == b.correlationValid;
}

// ---- Amount 0 -------------------------------------------------------------------------------

TEST (SpectralAmount, zeroAmountGivesTimeOutputDelayedByOneFrameWhileLearningGoesOn)
{
    // Runs a Time engine and a Time + Spectral engine on the same input. An offset the estimator
    // finds should be the same in both, so the only difference left to see is the frame of delay.
    const size_t n = (size_t) (4.0 * rate);
    const auto left = noise (n, 1);
    const auto right = noise (n, 2);
    std::vector<float> mono (n);
    for (size_t i = 0; i < n; ++i)
        mono[i] = 0.5f * (left[i] + right[i]);
    // An all-pass of the mono mix gives the bands phases other than 0 to learn. With a plain copy,
    // a stage that had stopped learning would look the same as one that learns.
    const auto reference = allPass (mono, 1000.0, 0.7);

    AlignmentEngine timeEngine, spectralEngine;
    timeEngine.prepare (rate);
    spectralEngine.prepare (rate);
    AlignSettings timeSettings = spectralSettings (0.0f);
    timeSettings.spectral = false;
    const AlignSettings zero = spectralSettings (0.0f);
    EXPECT_EQ (spectralEngine.computeLatency (zero) - timeEngine.computeLatency (timeSettings), frame);

    std::vector<std::vector<float>> timeOut { left, right }, spectralOut { left, right };
    std::vector<float> phaseEarly;
    for (size_t start = 0; start < n; start += block)
    {
        runBlocks (timeEngine, timeOut, &reference, timeSettings, start, block);
        runBlocks (spectralEngine, spectralOut, &reference, zero, start, block);
        for (int b = 0; b < spectralEngine.bandCount; ++b)
            ASSERT_EQ (spectralEngine.publishedBandPhaseApplied[(size_t) b].load(), 0.0f) << "band " << b;
        // Takes the learned phases once, at the end of the first block that reaches 24000 samples
        // (sample 24064). The comparison with the final phases shows whether learning goes on.
        if (start + block >= (size_t) rate / 2 && phaseEarly.empty())
            for (int b = 0; b < spectralEngine.bandCount; ++b)
                phaseEarly.push_back (spectralEngine.publishedBandPhase[(size_t) b].load());
    }

    double largest = 0.0;
    for (size_t c = 0; c < 2; ++c)
        for (size_t t = 0; t < n; ++t)
        {
            // During the first 2048 samples the delayed signal has not begun, so the spectral
            // output has to be silent there.
            const double expected = t >= (size_t) frame ? timeOut[c][t - (size_t) frame] : 0.0;
            largest = std::max (largest, std::fabs ((double) spectralOut[c][t] - expected));
        }
    std::printf ("[ figures  ] Amount 0: largest |spectral - time delayed by %d| = %.3g (signal peak 0.5)\n", frame, largest);
    // A small tolerance and not equality: it leaves room for float rounding on the spectral path
    // while staying far below the 0.5 peak.
    EXPECT_LT (largest, 2.0e-6);

    // Exact equality is meant: at Amount 0 the rotation has to be 1 itself, however far the
    // learned phases have moved.
    for (size_t k = 0; k < spectralEngine.binCorrection.size(); ++k)
    {
        ASSERT_EQ (spectralEngine.binCorrection[k].re, 1.0f) << "bin " << k;
        ASSERT_EQ (spectralEngine.binCorrection[k].im, 0.0f) << "bin " << k;
    }
    double moved = 0.0, largestPhase = 0.0;
    for (int b = 0; b < spectralEngine.bandCount; ++b)
    {
        const double phase = spectralEngine.publishedBandPhase[(size_t) b].load();
        moved = std::max (moved, std::fabs (phase - phaseEarly[(size_t) b]));
        largestPhase = std::max (largestPhase, std::fabs (phase));
    }
    EXPECT_GT (largestPhase, 1.0) << "the all-pass turns some bands by more than a radian";
    EXPECT_GT (moved, 0.05) << "learned phases must keep moving at Amount 0";
}

// ---- identity -----------------------------------------------------------------------------

class SpectralIdentity : public ::testing::TestWithParam<int>
{
};

TEST_P (SpectralIdentity, identicalTrackAndReferenceLeaveTheCorrectionAtIdentity)
{
    const int channels = GetParam();
    const size_t n = (size_t) (3.0 * rate);
    std::vector<std::vector<float>> input { noise (n, 3) };
    if (channels == 2)
        input.push_back (noise (n, 4));
    std::vector<float> reference (n);
    // For a stereo track the reference is the mean of both channels. Phases of 0 and a coherence
    // near 1 can come out only if the analysis also mixes the track to that mean.
    for (size_t i = 0; i < n; ++i)
        reference[i] = channels == 2 ? 0.5f * (input[0][i] + input[1][i]) : input[0][i];

    AlignmentEngine e;
    e.prepare (rate);
    auto output = input;
    runBlocks (e, output, &reference, spectralSettings());

    // Checked first and fatally, because the comparison at the end assumes a delay of exactly
    // spectralLatency; a moved offset would make it fail for another reason.
    ASSERT_EQ (e.offsetSamples, 0.0f);
    for (int b = 0; b < e.bandCount; ++b)
    {
        EXPECT_NEAR (e.publishedBandPhase[(size_t) b].load(), 0.0f, 1.0e-5f) << "band " << b;
        // A band without bins is never analysed, so its coherence says nothing here. Its phase is
        // still checked above, as it must stay at 0.
        if (e.bandBinCount[(size_t) b] > 0)
            EXPECT_GT (e.publishedBandCoherence[(size_t) b].load(), 0.9999f) << "band " << b;
    }
    for (size_t k = 0; k < e.binCorrection.size(); ++k)
    {
        EXPECT_NEAR (e.binCorrection[k].re, 1.0f, 1.0e-6f) << "bin " << k;
        EXPECT_NEAR (e.binCorrection[k].im, 0.0f, 1.0e-5f) << "bin " << k;
    }
    // The published correlation after correction has to stay near 1: with identical signals a
    // wrong rotation could only lower it.
    EXPECT_GT (e.publishedCorrelationAfter.load(), 0.9999f);

    double largest = 0.0;
    for (size_t c = 0; c < output.size(); ++c)
        for (size_t t = (size_t) spectralLatency; t < n; ++t)
            largest = std::max (largest, std::fabs ((double) output[c][t] - input[c][t - (size_t) spectralLatency]));
    EXPECT_LT (largest, 2.0e-6) << "identity correction must pass the track delayed by the latency";
}

INSTANTIATE_TEST_SUITE_P (TrackChannels, SpectralIdentity, ::testing::Values (1, 2),
                          [] (const auto& info) { return info.param == 1 ? std::string ("mono") : std::string ("stereo"); });

// ---- convergence to a phase lead ---------------------------------------------------------

struct LeadCase
{
    const char* name;
    // Band index for bandCentreHz: 20 is about 252 Hz, 32 about 1008 Hz and 44 about 4032 Hz.
    int band;
    // Radians, positive where the reference leads the track. 2.5 is close to half a turn, where a
    // sign or wrapping error would show as a jump.
    double angle;
};

class SpectralLead : public ::testing::TestWithParam<LeadCase>
{
};

// Measures twice. The early value shows that the phasor is smoothed rather than set at once, the
// later one that it settles on the right angle.
TEST_P (SpectralLead, constantPhaseLeadInOneBandConvergesToThatAngle)
{
    const auto c = GetParam();
    AlignmentEngine e;
    e.prepare (rate);
    const double low = bandCentreHz (c.band - 2.5), high = bandCentreHz (c.band + 2.5);
    const auto track = noise (periodic, 5);
    const auto reference = rotateRegion (track, low, high, c.angle);
    size_t position = 0;

    feedAnalysis (e, track, reference, (size_t) (0.1 * rate), spectralSettings(), position);
    const double early = e.publishedBandPhase[(size_t) c.band].load();
    EXPECT_LT (std::fabs (early), 0.8 * std::fabs (c.angle)) << "the phasor smoothing (0.25 s) must still be moving";

    // Three more seconds are twelve times the 0.25 s smoothing, so what is left of the start
    // (e^-12) is far below the 0.02 tolerance.
    feedAnalysis (e, track, reference, (size_t) (3.0 * rate), spectralSettings(), position);
    const double learned = e.publishedBandPhase[(size_t) c.band].load();
    std::printf ("[ figures  ] band %d (%.0f Hz), lead %+.3f rad: learned %+.4f rad, coherence %.4f\n", c.band,
                 bandCentreHz (c.band), c.angle, learned, (double) e.publishedBandCoherence[(size_t) c.band].load());
    EXPECT_NEAR (learned, c.angle, 0.02);
    EXPECT_GT (e.publishedBandCoherence[(size_t) c.band].load(), 0.95f);

    // Bands well clear of the rotated region keep their phase near 0.
    for (int b = 0; b < e.bandCount; ++b)
    {
        // Leaves a factor of 1.5 on each side unchecked, since bands near the region's edges may
        // see part of the rotation. For the centre band, bands between about 503 and 2018 Hz are
        // skipped.
        const double hz = bandCentreHz (b);
        if (e.bandBinCount[(size_t) b] > 0 && (hz < low / 1.5 || hz > high * 1.5))
            EXPECT_LT (std::fabs (e.publishedBandPhase[(size_t) b].load()), 0.05f) << "band " << b;
    }
}

INSTANTIATE_TEST_SUITE_P (Bands, SpectralLead,
                          ::testing::Values (LeadCase { "lowBandLagging", 20, -2.0 }, LeadCase { "midBandLeading", centreBand, 1.0 },
                                             LeadCase { "highBandNearHalfTurn", 44, 2.5 }),
                          [] (const auto& info) { return std::string (info.param.name); });

// Both signals hold nothing outside the region, so the correlation depends on the rotated bins
// alone. It starts near cos 1.2 = 0.36, before anything is learned, and has to approach 1 once the
// correction matches the lead.
TEST (SpectralCorrelation, correctedBandLimitedLeadRaisesTheSpectralCorrelationTowardsOne)
{
    constexpr double lead = 1.2;
    AlignmentEngine e;
    e.prepare (rate);
    const double low = bandCentreHz (centreBand - 3), high = bandCentreHz (centreBand + 3);
    const auto wide = noise (periodic, 6);
    const auto track = rotateRegion (wide, low, high, 0.0, true);
    const auto reference = rotateRegion (wide, low, high, lead, true);
    size_t position = 0;

    // One hop is enough for the first analysis frame, which shows the correlation while the
    // correction has hardly begun to act.
    feedAnalysis (e, track, reference, (size_t) hop, spectralSettings(), position);
    ASSERT_TRUE (e.spectralCorrelationValid);
    const float first = e.spectralCorrelation;
    feedAnalysis (e, track, reference, (size_t) (3.0 * rate), spectralSettings(), position);
    std::printf ("[ figures  ] band-limited lead %.2f rad: spectral correlation %.4f at the first frame, %.4f after 3 s\n",
                 lead, (double) first, (double) e.spectralCorrelation);
    EXPECT_NEAR (first, std::cos (lead), 0.1);
    EXPECT_GT (e.spectralCorrelation, 0.99f);
    EXPECT_NEAR (e.publishedBandPhase[(size_t) centreBand].load(), lead, 0.02);
}

struct CoherenceCase
{
    const char* name;
    float rotatedGain;      // the track, rotated, in the reference's region
    float unrelatedGain;    // an unrelated noise added there
};

class SpectralCoherence : public ::testing::TestWithParam<CoherenceCase>
{
};

// The engine is expected to turn a band by its lead times a weight that rises from 0 at a
// coherence of 0.25 to 1 at 0.70. Three mixes test the full weight, about half, and none.
TEST_P (SpectralCoherence, rotationIsWeightedByBandCoherence)
{
    const auto c = GetParam();
    constexpr double lead = 1.5;
    constexpr int band = 44;
    const double low = bandCentreHz (band - 4.5), high = bandCentreHz (band + 4.5);
    const auto track = noise (periodic, 15);
    const auto rotated = rotateRegion (track, low, high, lead, true);
    const auto unrelated = rotateRegion (noise (periodic, 16), low, high, 0.0, true);
    // The reference is the track outside the region; inside, the rotated track and an unrelated noise.
    const auto trackInside = rotateRegion (track, low, high, 0.0, true);
    // Taking trackInside away leaves a gap in the track's spectrum, and the two scaled signals
    // fill it. Outside the region, track and reference stay identical.
    std::vector<float> reference (periodic);
    for (size_t i = 0; i < reference.size(); ++i)
        reference[i] = track[i] - trackInside[i] + c.rotatedGain * rotated[i] + c.unrelatedGain * unrelated[i];

    AlignmentEngine e;
    e.prepare (rate);
    size_t position = 0;
    feedAnalysis (e, track, reference, (size_t) (4.0 * rate), spectralSettings(), position);

    // For unrelated noises of equal level the coherence is the rotated share of the amplitude.
    // Gains of 1 and 1.85 give 1 / sqrt (4.4225) = 0.476, a weight of 0.50 and so a learned phase
    // near 0.75 rad.
    const double expectedCoherence = c.rotatedGain / std::sqrt (c.rotatedGain * c.rotatedGain + c.unrelatedGain * c.unrelatedGain);
    const double coherence = e.publishedBandCoherence[(size_t) band].load();
    // Uses the measured coherence and not the expected one, so that the spread of the measurement
    // does not count as an error of the weighting.
    const double weight = std::clamp ((coherence - 0.25) / 0.45, 0.0, 1.0);
    const double learned = e.publishedBandPhase[(size_t) band].load();
    std::printf ("[ figures  ] %s: coherence %.3f (expected %.3f), learned %+.4f rad for a lead of %.2f\n", c.name,
                 coherence, expectedCoherence, learned, lead);
    EXPECT_NEAR (coherence, expectedCoherence, 0.05);
    EXPECT_NEAR (learned, lead * weight, 0.08);
    if (weight == 0.0)
        EXPECT_LT (std::fabs (learned), 1.0e-5) << "an incoherent band is not rotated at all";
}

INSTANTIATE_TEST_SUITE_P (Mixes, SpectralCoherence,
                          ::testing::Values (CoherenceCase { "coherent", 1.0f, 0.0f },
                                             CoherenceCase { "halfWeight", 1.0f, 1.85f },
                                             CoherenceCase { "unrelated", 0.0f, 1.0f }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (SpectralInterpolation, correctionFollowsTheBandPhasesSmoothlyAcrossBins)
{
    // Band phases rising by 0.05 rad per band: the per-bin rotation must follow the bin's
    // fractional band position, skipping the empty bands, and hold the top band's value above it.
    brisquel::LearnedState state;
    // The phases run from 0 to 57 * 0.05 = 2.85 rad. Staying below pi keeps angleOf from wrapping,
    // so the loop below can compare plain angles.
    for (int b = 0; b < 58; ++b)
        state.bandPhase.push_back (0.05f * (float) b);
    AlignmentEngine e;
    e.prepare (rate);
    e.setLearnedState (state);
    // One hop of output is enough to build a correction, and without a reference nothing new is
    // learned over the restored phases.
    std::vector<std::vector<float>> track { noise ((size_t) hop, 17) };
    runBlocks (e, track, nullptr, spectralSettings (0.8f));

    EXPECT_EQ (e.binCorrection[0].re, 1.0f);
    EXPECT_EQ (e.binCorrection[0].im, 0.0f);
    EXPECT_EQ (e.binCorrection[(size_t) frame / 2].re, 1.0f);
    EXPECT_EQ (e.binCorrection[(size_t) frame / 2].im, 0.0f);
    double largest = 0.0;
    for (int k = 1; k < frame / 2; ++k)
    {
        // The inverse of bandCentreHz, clamped to the bands there are. Bin 43 lies at position
        // 32.0, so 0.8 * 0.05 * 32 = 1.28 rad; bin 1 at 23.4 Hz falls below band 0 and takes its
        // value.
        const double position = std::clamp (6.0 * std::log2 (binHz (k) / 25.0), 0.0, 57.0);
        largest = std::max (largest, std::fabs (angleOf (e.binCorrection[(size_t) k]) - 0.8 * 0.05 * position));
        // A weighted mean of two unit phasors is shorter than 1, so this also checks that the
        // result is brought back to unit length and changes no level.
        ASSERT_NEAR (std::hypot (e.binCorrection[(size_t) k].re, e.binCorrection[(size_t) k].im), 1.0, 1.0e-6) << "bin " << k;
    }
    EXPECT_LT (largest, 1.0e-3);
}

TEST (SpectralEmptyBands, emptyBandsAreNeverAnalysedAndKeepTheirRestoredPhase)
{
    brisquel::LearnedState state;
    // Every band starts at 0.5 rad. Identical signals then pull the analysed bands to 0, so a band
    // still at 0.5 is one that the analysis did not touch.
    state.bandPhase.assign (58, 0.5f);
    AlignmentEngine e;
    e.prepare (rate);
    e.setLearnedState (state);
    // One block takes the restored phases and the mode into use before the test writes its marker
    // and feeds the analysis directly.
    std::vector<std::vector<float>> one { std::vector<float> (1, 0.0f) };
    runBlocks (e, one, nullptr, spectralSettings());
    for (int b = 0; b < e.bandCount; ++b)
        if (e.bandBinCount[(size_t) b] == 0)
            e.publishedBandCoherence[(size_t) b].store (0.7f);   // a value no analysis frame may overwrite

    const auto signal = noise (periodic, 18);
    size_t position = 0;
    feedAnalysis (e, signal, signal, (size_t) (2.0 * rate), spectralSettings(), position);

    int empty = 0;
    for (int b = 0; b < e.bandCount; ++b)
    {
        if (e.bandBinCount[(size_t) b] == 0)
        {
            ++empty;
            EXPECT_EQ (e.publishedBandCoherence[(size_t) b].load(), 0.7f) << "band " << b;
            EXPECT_NEAR (e.publishedBandPhase[(size_t) b].load(), 0.5f, 1.0e-6f) << "band " << b;
        }
        else
        {
            EXPECT_NEAR (e.publishedBandPhase[(size_t) b].load(), 0.0f, 1.0e-3f) << "band " << b;
        }
    }
    EXPECT_EQ (empty, 10) << "at 48 kHz bands 1-4, 6-8, 10, 12 and 14 have no bins";
}

// ---- all-pass correction ------------------------------------------------------------------

TEST (SpectralAllPass, allPassCopyIsCorrectedSoTheSumGainsLevelInTheAffectedBands)
{
    // The track is the reference after an all-pass, so around 1 kHz the two are about half a turn
    // apart and cancel when summed. The Time engine is the baseline, and the gain in level is what
    // the spectral stage adds.
    const size_t n = (size_t) (8.0 * rate);
    const auto reference = noise (n, 7);
    const auto track = allPass (reference, 1000.0, 0.7);

    AlignmentEngine timeEngine, spectralEngine;
    timeEngine.prepare (rate);
    spectralEngine.prepare (rate);
    AlignSettings timeSettings = spectralSettings();
    timeSettings.spectral = false;
    std::vector<std::vector<float>> timeOut { track }, spectralOut { track };
    runBlocks (timeEngine, timeOut, &reference, timeSettings);
    runBlocks (spectralEngine, spectralOut, &reference, spectralSettings());
    // With different offsets the change in level would mix the effect of the alignment with that
    // of the phase correction.
    ASSERT_EQ (timeEngine.offsetSamples, spectralEngine.offsetSamples);

    // Level of (aligned track + reference at the same latency) per octave, over the last 2^17 samples.
    constexpr size_t span = 1 << 17;
    // Starts at sample 384000 - 131072 = 252928, more than 5 s in, so that the levels are taken
    // after the bands have settled.
    const size_t from = n - span;
    auto octaveLevels = [&] (const std::vector<float>& out, int latency) {
        Spectrum s (span);
        for (size_t i = 0; i < span; ++i)
        {
            // A Hann window, so that the strong parts of the spectrum leak little into
            // neighbouring octaves. The window is the same for both outputs and drops out of the
            // difference.
            const double w = 0.5 - 0.5 * std::cos (2.0 * pi * (double) i / (double) span);
            s[i] = w * ((double) out[from + i] + (double) reference[from + i - (size_t) latency]);
        }
        transform (s, false);
        std::vector<double> level;
        // Nine octaves from 62.5 Hz to 16 kHz, each from centre / sqrt 2 to centre * sqrt 2; the 1
        // kHz one covers 707 to 1414 Hz.
        for (double centre = 62.5; centre < 20000.0; centre *= 2.0)
        {
            double energy = 0.0;
            for (size_t k = 1; k < span / 2; ++k)
            {
                const double hz = (double) k * rate / (double) span;
                if (hz >= centre / std::sqrt (2.0) && hz < centre * std::sqrt (2.0))
                    energy += std::norm (s[k]);
            }
            // The level has no absolute reference, as the transform is not scaled; only
            // differences between two calls mean something.
            level.push_back (10.0 * std::log10 (energy));
        }
        return level;
    };
    // The host delays the reference by the reported latency; the learned offset is inside it.
    const auto before = octaveLevels (timeOut[0], timeLatency);
    // Each output is summed with the reference delayed by its own latency, 138 or 2186 samples.
    // Using one latency for both would misalign one of the sums by a whole frame.
    const auto after = octaveLevels (spectralOut[0], spectralLatency);

    std::string table;
    double centre = 62.5;
    for (size_t b = 0; b < before.size(); ++b, centre *= 2.0)
    {
        const double gain = after[b] - before[b];
        char cell[48];
        std::snprintf (cell, sizeof cell, " %g Hz %+.2f dB;", centre, gain);
        table += cell;
        EXPECT_GT (gain, -0.3) << centre << " Hz: the correction must not cost level anywhere";
        // Comparing doubles with == works here, because 62.5 times a power of two is exact.
        if (centre == 1000.0)
            EXPECT_GT (gain, 8.0) << "around the all-pass centre the sum was cancelling";
        if (centre == 500.0 || centre == 2000.0)
            EXPECT_GT (gain, 1.5) << centre << " Hz";
    }
    std::printf ("[ figures  ] all-pass 1 kHz Q 0.7, sum level gain Time+Spectral over Time per octave:%s offset %.2f\n",
                 table.c_str(), (double) spectralEngine.offsetSamples);
}

// ---- the output path ----------------------------------------------------------------------

struct ChannelCase
{
    const char* name;
    int channels;
    // Has an effect only with two channels; the second then carries zeros, so whatever appears in
    // its output came from the first.
    bool secondSilent;
};

class SpectralChannels : public ::testing::TestWithParam<ChannelCase>
{
};

TEST_P (SpectralChannels, learnedRotationReachesEveryTrackChannelAndChannelsStayApart)
{
    const auto c = GetParam();
    constexpr double lead = 1.0;
    LearnedRig rig (lead);
    const size_t n = (size_t) (1.0 * rate);
    std::vector<std::vector<float>> input { sine (n, binHz (centreBin)) };
    // The second channel differs in phase and level from the first, so mixing the two would move
    // its measured phase away from the expected lead.
    if (c.channels == 2)
        input.push_back (c.secondSilent ? std::vector<float> (n, 0.0f) : sine (n, binHz (centreBin), 2.0, 0.3));
    auto output = input;
    runBlocks (rig.engine, output, nullptr, spectralSettings());

    // Starts half a second in, past the 2186 samples of latency, and ends at 24000 + 16384 =
    // 40384, inside the signal.
    const size_t from = n / 2, count = 8 * frame;
    EXPECT_NEAR (wrapped (phaseShift (output[0], input[0], spectralLatency, from, count, binHz (centreBin)) - lead), 0.0, 0.01);
    if (c.channels == 2 && ! c.secondSilent)
        EXPECT_NEAR (wrapped (phaseShift (output[1], input[1], spectralLatency, from, count, binHz (centreBin)) - lead), 0.0, 0.01);
    if (c.channels == 2 && c.secondSilent)
    {
        float leak = 0.0f;
        // Looks at the whole output, including the start, where the overlap-add is still filling
        // up.
        for (float v : output[1])
            leak = std::max (leak, std::fabs (v));
        EXPECT_LT (leak, 1.0e-6f) << "channel 1 must not leak into channel 2";
    }
}

INSTANTIATE_TEST_SUITE_P (Tracks, SpectralChannels,
                          ::testing::Values (ChannelCase { "mono", 1, false }, ChannelCase { "stereo", 2, false },
                                             ChannelCase { "stereoWithSilentRight", 2, true }),
                          [] (const auto& info) { return std::string (info.param.name); });

// Three runs of one second on a single engine: spectral, Time, spectral. There is no reference, so
// nothing may change the phasors and exact equality can be asked of them.
TEST (SpectralMode, switchingModeOffAndOnKeepsTheLearnedPhases)
{
    constexpr double lead = 1.0;
    LearnedRig rig (lead);
    AlignmentEngine& e = rig.engine;
    const auto learned = e.bandPhasor;
    const size_t second = (size_t) rate;
    const auto input = sine (3 * second, binHz (centreBin));
    std::vector<std::vector<float>> output { input };
    AlignSettings timeSettings = spectralSettings();
    timeSettings.spectral = false;
    const double hz = binHz (centreBin);

    runBlocks (e, output, nullptr, spectralSettings(), 0, second);
    EXPECT_NEAR (wrapped (phaseShift (output[0], input, spectralLatency, second / 2, 8 * frame, hz) - lead), 0.0, 0.01);

    runBlocks (e, output, nullptr, timeSettings, second, second);
    EXPECT_TRUE (samePhasors (e.bandPhasor, learned));
    EXPECT_NEAR (e.publishedBandPhase[(size_t) centreBand].load(), lead, 0.02);
    double largest = 0.0;
    // Compares from the very first sample after the switch. This passes only if the time-domain
    // delay line kept receiving the track while the spectral mode was on.
    for (size_t t = second; t < 2 * second; ++t)
        largest = std::max (largest, std::fabs ((double) output[0][t] - input[t - (size_t) timeLatency]));
    EXPECT_LT (largest, 1.0e-6) << "back in Time mode the output is the aligned track from the first sample on";

    runBlocks (e, output, nullptr, spectralSettings(), 2 * second, second);
    EXPECT_TRUE (samePhasors (e.bandPhasor, learned));
    // For the first 512 samples no new frame has been completed. Any sound here would be left over
    // from the first spectral run.
    for (size_t t = 2 * second; t < 2 * second + (size_t) hop; ++t)
        ASSERT_EQ (output[0][t], 0.0f) << "the overlap-add restarts from silence at " << t;
    EXPECT_NEAR (wrapped (phaseShift (output[0], input, spectralLatency, 2 * second + second / 2, 8 * frame, hz) - lead), 0.0, 0.01);
}

struct HoldCase
{
    const char* name;
    float amount;
};

class SpectralHold : public ::testing::TestWithParam<HoldCase>
{
};

TEST_P (SpectralHold, holdFreezesPhasorsAndCoherenceWhileAmountStillActs)
{
    // HOLD has to stop learning but not the output: the frozen phases are still scaled by Amount,
    // and the correlation is still measured.
    const auto c = GetParam();
    constexpr double lead = 1.0;
    LearnedRig rig (lead);
    AlignmentEngine& e = rig.engine;
    const BandState learned (e);

    // Identical track and reference would pull every phasor back to 0 without HOLD.
    const size_t n = (size_t) (1.5 * rate);
    const auto input = sine (n, binHz (centreBin));
    std::vector<std::vector<float>> output { input };
    // The reference is the untouched input and not output, which process() overwrites block by
    // block.
    runBlocks (e, output, &input, spectralSettings (c.amount, true));

    const BandState held (e);
    EXPECT_TRUE (samePhasors (held.phasor, learned.phasor));
    EXPECT_TRUE (samePhasors (held.cross, learned.cross));
    EXPECT_EQ (held.coherence, learned.coherence);
    // The applied phase is the frozen one times Amount, so a learned 1.0 rad becomes about 0.5 rad
    // at half Amount and 0 at none.
    for (int b = 0; b < e.bandCount; ++b)
        EXPECT_FLOAT_EQ (e.publishedBandPhaseApplied[(size_t) b].load(), learned.published[(size_t) b] * c.amount);

    const double applied = lead * c.amount;
    EXPECT_NEAR (wrapped (phaseShift (output[0], input, spectralLatency, n / 2, 16 * frame, binHz (centreBin)) - applied), 0.0, 0.01);
    EXPECT_TRUE (e.spectralCorrelationValid) << "the correlation meter keeps working in HOLD";
    // Track and reference are the same sine, so turning one by the applied angle leaves a
    // correlation of its cosine: 0.54 at full Amount, 0.88 at half and 1 at none.
    EXPECT_NEAR (e.publishedCorrelationAfter.load(), std::cos (applied), 0.01);
}

INSTANTIATE_TEST_SUITE_P (Amounts, SpectralHold,
                          ::testing::Values (HoldCase { "full", 1.0f }, HoldCase { "half", 0.5f }, HoldCase { "none", 0.0f }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (SpectralRelearn, relearnMakesTheCorrectionIdentityAtTheNextOutputFrameEvenInHold)
{
    LearnedRig rig (1.0);
    AlignmentEngine& e = rig.engine;
    // One frame first builds a correction from the learned phases, and the ASSERT confirms it.
    // Otherwise an identity after the clear would prove nothing.
    std::vector<std::vector<float>> warm { noise ((size_t) hop, 8) };
    runBlocks (e, warm, nullptr, spectralSettings (1.0f, true));
    ASSERT_NEAR (angleOf (e.binCorrection[(size_t) centreBin]), 1.0, 0.02);

    e.requestClear();
    std::vector<std::vector<float>> next { noise ((size_t) hop, 9) };   // exactly one output frame
    float* t[1] = { next[0].data() };
    // Passes the whole hop in one call, so the clear request and the output frame fall into the
    // same block.
    e.process (t, 1, nullptr, 0, hop, spectralSettings (1.0f, true));
    for (size_t k = 0; k < e.binCorrection.size(); ++k)
    {
        ASSERT_EQ (e.binCorrection[k].re, 1.0f) << "bin " << k;
        ASSERT_EQ (e.binCorrection[k].im, 0.0f) << "bin " << k;
    }
    for (int b = 0; b < e.bandCount; ++b)
    {
        EXPECT_EQ (e.publishedBandPhase[(size_t) b].load(), 0.0f) << "band " << b;
        // The energies must go as well as the phases; old energy that stayed would weigh on what
        // is learned next.
        EXPECT_EQ (e.bandTrackEnergy[(size_t) b], 0.0f) << "band " << b;
    }
}

// ---- silence ------------------------------------------------------------------------------

struct QuietCase
{
    const char* name;
    float trackAmplitude;
    float referenceAmplitude;
    // Whether the state is expected to change. The one true case shows that the comparison can see
    // a change, so the others do not pass for want of sensitivity.
    bool leavesTrace;
};

class SpectralQuiet : public ::testing::TestWithParam<QuietCase>
{
};

// Takes the state after the learning signal has left the rings, feeds one more second and
// compares. An unusable signal on either side must stop all updates, not let the averages decay.
TEST_P (SpectralQuiet, silenceInEitherSignalLeavesNoTrace)
{
    const auto c = GetParam();
    LearnedRig rig (1.0);
    AlignmentEngine& e = rig.engine;
    const AlignSettings s = spectralSettings();

    // A NaN amplitude is handled first, because a uniform distribution with NaN limits is not
    // defined. Zero gives exact silence.
    auto scaled = [] (float amplitude, uint32_t seed) {
        if (std::isnan (amplitude))
            return std::vector<float> ((size_t) periodic, std::numeric_limits<float>::quiet_NaN());
        return amplitude == 0.0f ? std::vector<float> ((size_t) periodic, 0.0f) : noise ((size_t) periodic, seed, amplitude);
    };
    const auto track = scaled (c.trackAmplitude, 12);
    const auto reference = scaled (c.referenceAmplitude, 13);

    // One frame length flushes the learning signal out of the analysis rings.
    size_t position = 0;
    feedAnalysis (e, track, reference, (size_t) frame, s, position);
    const BandState flushed (e);
    // Continues at position 2048, so the frames keep their spacing and the one second goes through
    // the same looped signals.
    feedAnalysis (e, track, reference, (size_t) rate, s, position);
    EXPECT_EQ (sameState (BandState (e), flushed), ! c.leavesTrace);
}

INSTANTIATE_TEST_SUITE_P (
    Levels, SpectralQuiet,
    ::testing::Values (QuietCase { "bothSilent", 0.0f, 0.0f, false }, QuietCase { "trackSilent", 0.0f, 0.5f, false },
                       QuietCase { "referenceSilent", 0.5f, 0.0f, false },
                       QuietCase { "bothBelowFloor", 3.0e-5f, 3.0e-5f, false },
                       QuietCase { "trackNotFinite", std::numeric_limits<float>::quiet_NaN(), 0.5f, false },
                       QuietCase { "bothAboveFloorIsAnalysed", 3.0e-4f, 3.0e-4f, true }),
    [] (const auto& info) { return std::string (info.param.name); });

// ---- restored band phases -----------------------------------------------------------------

struct RestoreCase
{
    const char* name;
    // Phases may arrive before the engine knows its sample rate and bands; they must then survive
    // prepare().
    bool beforePrepare;
    // Length of the restored list. The engine has 58 bands here, so 10 leaves some without a value
    // and 70 brings more than can be used.
    int values;
};

class SpectralRestore : public ::testing::TestWithParam<RestoreCase>
{
};

TEST_P (SpectralRestore, restoredBandPhasesReachThePhasorsAndTheCorrection)
{
    const auto c = GetParam();
    brisquel::LearnedState state;
    // From -2.9 in steps of 0.08: band 57 gets 1.66 and value 69 gets 2.62. All stay inside -pi ..
    // pi, so the published angles can be compared without wrapping.
    for (int i = 0; i < c.values; ++i)
        state.bandPhase.push_back (-2.9f + 0.08f * (float) i);

    AlignmentEngine e;
    if (c.beforePrepare)
    {
        e.setLearnedState (state);
        e.prepare (rate);
    }
    else
    {
        e.prepare (rate);
        e.setLearnedState (state);
    }
    // Four hops, eight blocks, without a reference: enough to build the correction from the
    // restored phases, with nothing to learn that would move them.
    std::vector<std::vector<float>> track { noise ((size_t) (4 * hop), 14) };
    runBlocks (e, track, nullptr, spectralSettings());

    ASSERT_EQ (e.bandCount, 58);
    for (int b = 0; b < e.bandCount; ++b)
    {
        const auto phasor = e.bandPhasor[(size_t) b];
        // Bands past the end of a short list must rest at phase 0, phasor (1, 0). Values past the
        // last band are ignored.
        const double expected = b < c.values ? (double) state.bandPhase[(size_t) b] : 0.0;
        EXPECT_NEAR (phasor.re, std::cos (expected), 1.0e-6) << "band " << b;
        EXPECT_NEAR (phasor.im, std::sin (expected), 1.0e-6) << "band " << b;
        EXPECT_NEAR (e.publishedBandPhase[(size_t) b].load(), expected, 1.0e-5) << "band " << b;
    }
    // Bins above the top centre take the top band's rotation.
    const double top = c.values >= 58 ? (double) state.bandPhase[57] : 0.0;
    // Bin 1023 is at about 23977 Hz, above band 57's centre near 18102 Hz, so it has no upper
    // neighbour to interpolate towards.
    EXPECT_NEAR (wrapped (angleOf (e.binCorrection[(size_t) (frame / 2 - 1)]) - top), 0.0, 1.0e-5);
    const auto saved = e.getLearnedState();
    // The saved list has one phase per band whatever the length of the restored one: 10 values
    // come back as 58 and so do 70.
    ASSERT_EQ (saved.bandPhase.size(), 58u);
    EXPECT_NEAR (saved.bandPhase[0], state.bandPhase.empty() ? 0.0f : state.bandPhase[0], 1.0e-5f);
}

INSTANTIATE_TEST_SUITE_P (
    Restores, SpectralRestore,
    ::testing::Values (RestoreCase { "afterPrepare", false, 58 }, RestoreCase { "beforePrepare", true, 58 },
                       RestoreCase { "shortListAfterPrepare", false, 10 }, RestoreCase { "longListBeforePrepare", true, 70 }),
    [] (const auto& info) { return std::string (info.param.name); });
} // namespace
