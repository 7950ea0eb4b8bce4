// The estimator on material that is not broadband noise: band-limited signals (a bass, a voice
// through a phone), harmonic tones, and unrelated narrowband pairs, at 48 and 96 kHz, driven
// through process() with a side-chain reference and the default settings.
#include "../host/HostSignals.h"
#include "AlignmentEngine.h"
#include "tools/align/SignalKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace
{
using brisquel::AlignmentEngine;
using brisquel::AlignSettings;
namespace signals = brisquel::signals;

constexpr double seconds = 3.0;
constexpr double pi = 3.141592653589793;

// White noise through a windowed-sinc low-pass: nothing above `cutoffHz` (-80 dB).
std::vector<double> bandLimitedNoise (int length, double sampleRate, double cutoffHz, uint32_t seed)
{
    constexpr int half = 300;
    const auto noise = signals::whiteNoise (length + 2 * half, seed);
    const double fc = cutoffHz / sampleRate;
    std::vector<double> taps (2 * half + 1);
    for (int i = -half; i <= half; ++i)
    {
        const double sinc = i == 0 ? 2.0 * fc : std::sin (2.0 * pi * fc * i) / (pi * i);
        const double window = 0.42 + 0.5 * std::cos (pi * i / half) + 0.08 * std::cos (2.0 * pi * i / half);
        taps[(size_t) (i + half)] = sinc * window;
    }
    std::vector<double> out ((size_t) length, 0.0);
    for (int n = 0; n < length; ++n)
        for (int t = 0; t <= 2 * half; ++t)
            out[(size_t) n] += taps[(size_t) t] * noise[(size_t) (n + t)];
    return out;
}

// A tone with 12 harmonics of falling level, like a sawtooth.
std::vector<double> harmonicTone (int length, double sampleRate, double f0)
{
    std::vector<double> out ((size_t) length, 0.0);
    for (int h = 1; h <= 12; ++h)
        for (int n = 0; n < length; ++n)
            out[(size_t) n] += std::sin (2.0 * pi * f0 * h * n / sampleRate) / h;
    return out;
}

struct Outcome
{
    int commits = 0;
    int invertedCommits = 0;
    float offset = 0.0f;
    int polarity = +1;
    float confidence = 0.0f;
};

// The pair through the engine in blocks, as the plug-in's side-chain drives it.
Outcome run (double sampleRate, const std::vector<float>& ref, std::vector<float> track)
{
    const int length = (int) track.size();
    AlignmentEngine engine;
    engine.prepare (sampleRate);
    const AlignSettings settings;   // Range +/-10 ms, Response Medium, Polarity Auto
    Outcome o;
    constexpr int block = 512;
    for (int at = 0; at < length; at += block)
    {
        const int n = std::min (block, length - at);
        float* t[1] = { track.data() + at };
        const float* r[1] = { ref.data() + at };
        const float before = engine.delay.offsetSamples;
        const int polarityBefore = engine.delay.polarity;
        engine.process (t, 1, r, 1, n, settings);
        if (engine.delay.offsetSamples != before || engine.delay.polarity != polarityBefore)
        {
            ++o.commits;
            o.invertedCommits += engine.delay.polarity < 0 ? 1 : 0;
        }
    }
    o.offset = engine.delay.offsetSamples;
    o.polarity = engine.delay.polarity;
    o.confidence = engine.snapshot.publishedConfidence.load();
    return o;
}

// Reference = source from `start`; track = source delayed by `lag` (band-limited), times `sign`;
// over `duration` seconds. With an SNR, each side gets its own white noise that far below the
// track's power.
Outcome align (double sampleRate, const std::vector<double>& source, const std::vector<double>& trackSource, double lag,
               int sign, double duration = seconds, double snrDb = std::numeric_limits<double>::infinity())
{
    const int start = 2000;
    const int length = (int) (duration * sampleRate);
    const auto reference = signals::delayedRead (source, start, length, 0.0);
    const auto delayed = signals::delayedRead (trackSource, start, length, lag);
    double power = 0.0;
    for (double x : delayed)
        power += x * x;
    const double noiseLevel = std::isfinite (snrDb) ? std::sqrt (power / length / std::pow (10.0, snrDb / 10.0)) : 0.0;
    const auto referenceNoise = signals::whiteNoise (length, 32), trackNoise = signals::whiteNoise (length, 33);
    std::vector<float> ref ((size_t) length), track ((size_t) length);
    for (int i = 0; i < length; ++i)
    {
        const auto at = (size_t) i;
        ref[at] = (float) (0.3 * (reference[at] + noiseLevel * referenceNoise[at]));
        track[at] = (float) (0.3 * (sign * delayed[at] + noiseLevel * trackNoise[at]));
    }
    return run (sampleRate, ref, std::move (track));
}

struct BandLimitedCase
{
    double sampleRate;
    double cutoffHz;
    double lag;
    int sign;
};

class EstimatorBandLimited : public ::testing::TestWithParam<BandLimitedCase>
{};

// The whitened peak of a signal with nothing above 2 kHz is a small share of the bins' sum; the
// confidence compares it with a coherent pair's, so it reads near 1 at every rate.
TEST_P (EstimatorBandLimited, fractionalDelayLocksWithConfidenceNearOne)
{
    const auto c = GetParam();
    const int length = (int) ((seconds + 0.2) * c.sampleRate);
    const auto source = bandLimitedNoise (length, c.sampleRate, c.cutoffHz, 11);
    const auto o = align (c.sampleRate, source, source, c.lag, c.sign);
    EXPECT_GE (o.commits, 1);
    EXPECT_NEAR (o.offset, c.lag, 0.1);
    EXPECT_EQ (o.polarity, c.sign);
    EXPECT_EQ (o.invertedCommits, c.sign < 0 ? o.commits : 0);   // never through a wrong polarity
    EXPECT_GT (o.confidence, 0.9f);
}

INSTANTIATE_TEST_SUITE_P (Rates, EstimatorBandLimited,
                          ::testing::Values (BandLimitedCase { 48000.0, 2000.0, -0.5, +1 },
                                             BandLimitedCase { 96000.0, 2000.0, -0.5, +1 },
                                             BandLimitedCase { 96000.0, 2000.0, 0.37, +1 },
                                             BandLimitedCase { 48000.0, 2000.0, -37.8, -1 },
                                             BandLimitedCase { 96000.0, 2000.0, -37.8, -1 },
                                             BandLimitedCase { 96000.0, 600.0, 12.6, +1 }));

// Nothing above 600 Hz, and on each side independent white noise over the whole band, 10 dB below
// the signal: nearly every bin holds noise alone. Whitened, each of them weighed as much as a bin
// of the signal and buried its peak under their spread; left out, they let it lock.
TEST (EstimatorNoisyBass, bassUnderFullBandNoiseLocksAtTheDelay)
{
    constexpr double noisySeconds = 6.0;
    for (const auto& [rate, lag] : { std::pair { 44100.0, 1.5 }, { 48000.0, -3.3 }, { 96000.0, 1.5 } })
    {
        SCOPED_TRACE (rate);
        const auto source = bandLimitedNoise ((int) ((noisySeconds + 0.2) * rate), rate, 600.0, 31);
        const auto o = align (rate, source, source, lag, +1, noisySeconds, 10.0);
        EXPECT_GE (o.commits, 1);
        EXPECT_NEAR (o.offset, lag, 0.25);
        EXPECT_EQ (o.polarity, +1);
    }
}

struct UnrelatedCase
{
    double sampleRate;
    double cutoffHz;
};

class EstimatorUnrelated : public ::testing::TestWithParam<UnrelatedCase>
{};

// Two unrelated narrowband signals that start at the same instant: the first captures after a
// reset hold that shared start edge at lag 0, which must not pass for a detection.
TEST_P (EstimatorUnrelated, narrowbandPairsStartingTogetherNeverLock)
{
    const auto c = GetParam();
    const int length = (int) ((seconds + 0.2) * c.sampleRate);
    const auto a = bandLimitedNoise (length, c.sampleRate, c.cutoffHz, 21);
    const auto b = bandLimitedNoise (length, c.sampleRate, c.cutoffHz, 22);
    const auto o = align (c.sampleRate, a, b, 0.0, +1);
    EXPECT_EQ (o.commits, 0);
    EXPECT_EQ (o.offset, 0.0f);
    EXPECT_EQ (o.polarity, +1);
}

INSTANTIATE_TEST_SUITE_P (Rates, EstimatorUnrelated,
                          ::testing::Values (UnrelatedCase { 48000.0, 300.0 }, UnrelatedCase { 96000.0, 300.0 },
                                             UnrelatedCase { 48000.0, 2000.0 }, UnrelatedCase { 96000.0, 2000.0 }));

// Half a period late, a tone with all its harmonics is not its own inversion: a lock may come
// at the delay (or a whole period beside it), never inverted at 0.
TEST (EstimatorTones, harmonicToneHalfAPeriodLateIsNotLockedInvertedAtZero)
{
    for (double rate : { 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        const double f0 = 220.0;
        const int length = (int) ((seconds + 0.2) * rate);
        const auto tone = harmonicTone (length, rate, f0);
        const double period = rate / f0;
        const auto o = align (rate, tone, tone, 0.5 * period, +1);
        EXPECT_EQ (o.invertedCommits, 0);
        EXPECT_EQ (o.polarity, +1);
        if (o.commits > 0)
        {
            const double e = o.offset - 0.5 * period;
            EXPECT_NEAR (e - std::round (e / period) * period, 0.0, 0.25);
        }
    }
}
// A clean sum of partials is coherent in every bin, also where a bin holds only the window's
// leakage of a partial and its phase follows that partial; weighed like the partials' own bins,
// those bins pulled the first commit 0.02 to 0.3 samples off the delay.
TEST (EstimatorTones, sumOfPartialsCommitsAtTheDelay)
{
    constexpr double rate = 48000.0;
    const hosttest::Tones partials (120, rate, 40.0, 12000.0, 5);   // log-spread, 40 Hz ... 12 kHz
    const int length = (int) (1.5 * rate);
    for (double lag : { 30.0, -77.7, 100.25, 200.0 })
    {
        SCOPED_TRACE (lag);
        const auto o = run (rate, partials.render (length, 0.0), partials.render (length, lag));
        EXPECT_EQ (o.commits, 1);
        EXPECT_NEAR (o.offset, lag, 0.02);
        EXPECT_EQ (o.polarity, +1);
    }
}
}   // namespace
