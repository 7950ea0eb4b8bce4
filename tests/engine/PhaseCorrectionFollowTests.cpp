// The spectral stage following the time stage: no smear after a lock that comes late or after a
// flip, learned phases turned along with a change of the offset (cleared where a band's bins do
// not turn alike), HOLD and a restore untouched by a change of alignment.
#include "PhaseCorrectionTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{
using namespace spectraltest;
using brisquel::AlignmentEngine;
using brisquel::AlignSettings;

constexpr size_t none = ~(size_t) 0;

// x turned by a second-order all-pass (Q 0.7) on its periodic spectrum, so that it loops cleanly.
std::vector<float> periodicAllPass (const std::vector<float>& x, double hz)
{
    Spectrum s (x.begin(), x.end());
    transform (s, false);
    const double w0 = 2.0 * pi * hz / rate, alpha = std::sin (w0) / 1.4;
    const double b0 = (1.0 - alpha) / (1.0 + alpha), b1 = -2.0 * std::cos (w0) / (1.0 + alpha);
    const size_t n = s.size();
    for (size_t k = 1; k < n / 2; ++k)
    {
        const std::complex<double> z1 = std::polar (1.0, -2.0 * pi * (double) k / (double) n), z2 = z1 * z1;
        s[k] *= (b0 + b1 * z1 + z2) / (1.0 + b1 * z1 + b0 * z2);
        s[n - k] = std::conj (s[k]);
    }
    transform (s, true);
    std::vector<float> y (n);
    for (size_t i = 0; i < n; ++i)
        y[i] = (float) s[i].real();
    return y;
}

// x moved by `samples` (positive: later) on its periodic spectrum.
std::vector<float> periodicDelay (const std::vector<float>& x, double samples)
{
    Spectrum s (x.begin(), x.end());
    transform (s, false);
    const size_t n = s.size();
    for (size_t k = 1; k < n / 2; ++k)
    {
        s[k] *= std::polar (1.0, -2.0 * pi * (double) k * samples / (double) n);
        s[n - k] = std::conj (s[k]);
    }
    s[n / 2] = 0.0;
    transform (s, true);
    std::vector<float> y (n);
    for (size_t i = 0; i < n; ++i)
        y[i] = (float) s[i].real();
    return y;
}

// One pair through Time and through Time + Spectral, block by block, with each block's settings
// from settingsAt (start sample); the commits are the Time engine's (both estimators see the same).
struct TwoModes
{
    AlignmentEngine timeEngine, spectralEngine;
    std::vector<std::vector<float>> timeOut, spectralOut;
    std::vector<size_t> commits;   // block ends where the alignment had changed

    template <typename SettingsAt>
    TwoModes (const std::vector<float>& track, const std::vector<float>& reference, SettingsAt settingsAt)
        : timeOut { track }, spectralOut { track }
    {
        timeEngine.prepare (rate);
        spectralEngine.prepare (rate);
        float offset = 0.0f;
        int polarity = +1;
        for (size_t start = 0; start < track.size(); start += block)
        {
            AlignSettings s = settingsAt (start);
            s.spectral = false;
            runBlocks (timeEngine, timeOut, &reference, s, start, block);
            s.spectral = true;
            runBlocks (spectralEngine, spectralOut, &reference, s, start, block);
            if (timeEngine.delay.offsetSamples != offset || timeEngine.delay.polarity != polarity)
                commits.push_back (start + block);
            offset = timeEngine.delay.offsetSamples;
            polarity = timeEngine.delay.polarity;
        }
    }

    // Correlation of each output with the reference over 0.5 s windows (0.1 s apart) from the
    // commit at input sample `commit` on, each output read at its mode's latency (of the settings
    // s): the largest shortfall of Time + Spectral against Time. The commit reaches Time's output at
    // once and the frame filter's u samples later, both at reference sample commit - base delay.
    double worstShortfall (const std::vector<float>& reference, size_t commit, const AlignSettings& s) const
    {
        AlignSettings time = s, spectral = s;
        time.spectral = false;
        spectral.spectral = true;
        const auto lt = (size_t) timeEngine.computeLatency (time), ls = (size_t) spectralEngine.computeLatency (spectral);
        const size_t from = commit - (size_t) timeEngine.delay.baseDelay;
        const auto window = (size_t) (0.5 * rate), step = (size_t) (0.1 * rate);
        double worst = -1.0;
        for (size_t w = from; w + window + ls <= reference.size(); w += step)
        {
            const double t = correlation (reference, timeOut[0], w, window, lt);
            const double sp = correlation (reference, spectralOut[0], w, window, ls);
            worst = std::max (worst, t - sp);
        }
        return worst;
    }

    static double correlation (const std::vector<float>& x, const std::vector<float>& y, size_t from, size_t count, size_t latency)
    {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (size_t t = from; t < from + count; ++t)
        {
            const double a = x[t], b = y[t + latency];
            xy += a * b;
            xx += a * a;
            yy += b * b;
        }
        return xy / std::sqrt (xx * yy);
    }
};

AlignSettings autoSettings (int rangeIndex)
{
    AlignSettings s;
    s.rangeIndex = rangeIndex;
    s.responseIndex = 0;   // Fast: the locks come sooner
    return s;
}

// ---- a lock after a long misaligned start ----------------------------------------------------

struct LateLockCase
{
    const char* name;
    bool inverted;
    bool coloured;
};

class SpectralLateLock : public ::testing::TestWithParam<LateLockCase>
{
};

// 200 samples is beyond the first Range (+-2.5 ms, 120 samples): nothing locks for 2 s while the
// spectral stage measures the misaligned pair; then the Range widens and the estimator locks.
TEST_P (SpectralLateLock, theCorrectionAfterTheLockIsNoWorseThanTime)
{
    const auto c = GetParam();
    constexpr size_t widenAt = (size_t) (2.0 * rate);
    const auto reference = noise (periodic, 21);
    auto track = periodicDelay (c.coloured ? periodicAllPass (reference, 1000.0) : reference, 200.0);
    if (c.inverted)
        for (auto& v : track)
            v = -v;

    const auto settingsAt = [&] (size_t start) { return autoSettings (start < widenAt ? 0 : 1); };
    TwoModes run (track, reference, settingsAt);
    ASSERT_FALSE (run.commits.empty());
    ASSERT_GE (run.commits.front(), widenAt) << "nothing may lock while the lag is beyond the Range";
    EXPECT_NEAR (run.timeEngine.delay.offsetSamples, 200.0f, c.coloured ? 1.0f : 0.1f);   // the all-pass moves the peak a little
    EXPECT_EQ (run.timeEngine.delay.polarity, c.inverted ? -1 : +1);

    const double shortfall = run.worstShortfall (reference, run.commits.front(), settingsAt (widenAt));
    std::printf ("[ figures  ] %s: lock at %.2f s, worst 0.5 s window of Time + Spectral against Time after it %+.4f\n", c.name,
                 (double) run.commits.front() / rate, shortfall);
    EXPECT_LT (shortfall, 0.001);
}

INSTANTIATE_TEST_SUITE_P (Pairs, SpectralLateLock,
                          ::testing::Values (LateLockCase { "clean", false, false }, LateLockCase { "inverted", true, false },
                                             LateLockCase { "allPass", false, true }),
                          [] (const auto& info) { return std::string (info.param.name); });

// ---- a polarity flip mid-stream ----------------------------------------------------------------

struct FlipCase
{
    const char* name;
    bool forcedNormalFirst;   // the track is inverted and Polarity Normal until the flip is allowed
};

class SpectralFlip : public ::testing::TestWithParam<FlipCase>
{
};

// Either the estimator rights its own sign on an unchanged pair, or the track inverts under it:
// after the flip the correction is never worse than Time.
TEST_P (SpectralFlip, theCorrectionAfterAFlipIsNoWorseThanTime)
{
    const auto c = GetParam();
    constexpr size_t changeAt = (size_t) (2.5 * rate);
    const auto reference = noise (periodic, 22);
    auto track = periodicDelay (periodicAllPass (reference, 1000.0), 24.0);
    for (size_t i = c.forcedNormalFirst ? 0 : changeAt; i < track.size(); ++i)
        track[i] = -track[i];

    const auto settingsAt = [&] (size_t start) {
        AlignSettings s = autoSettings (0);
        s.polarityMode = c.forcedNormalFirst && start < changeAt ? brisquel::PolarityMode::normal : brisquel::PolarityMode::automatic;
        return s;
    };
    TwoModes run (track, reference, settingsAt);
    size_t flip = none;
    for (size_t at : run.commits)
        if (at > changeAt && flip == none)
            flip = at;
    ASSERT_NE (flip, none);
    ASSERT_EQ (run.timeEngine.delay.polarity, -1);

    const double shortfall = run.worstShortfall (reference, flip, settingsAt (changeAt));
    std::printf ("[ figures  ] %s: flip at %.2f s, worst 0.5 s window of Time + Spectral against Time after it %+.4f\n", c.name,
                 (double) flip / rate, shortfall);
    EXPECT_LT (shortfall, 0.001);
}

INSTANTIATE_TEST_SUITE_P (Flips, SpectralFlip,
                          ::testing::Values (FlipCase { "estimatorRightsItsSign", true }, FlipCase { "trackInvertsUnderIt", false }),
                          [] (const auto& info) { return std::string (info.param.name); });

// ---- a change of the offset turns the learned phases --------------------------------------------

struct RefinementCase
{
    const char* name;
    double change;   // samples
};

class SpectralRefinement : public ::testing::TestWithParam<RefinementCase>
{
};

// A coloured pair learned at one offset; the offset moves. The turned state must read what the
// stage learns when it measures at the new offset from the start (the track read `change` samples
// earlier), in every band it keeps; the bands it cannot turn as one start again from nothing.
TEST_P (SpectralRefinement, turnedPhasesAreThoseLearnedAtTheNewOffset)
{
    const auto c = GetParam();
    const auto track = noise (periodic, 23);
    const auto reference = periodicAllPass (track, 1000.0);
    const AlignSettings s = spectralSettings();

    AlignmentEngine turned, measured;
    size_t turnedAt = 0, measuredAt = 0;
    turned.prepare (rate);
    measured.prepare (rate);
    feedAnalysis (turned, track, reference, (size_t) (3.0 * rate), s, turnedAt);
    feedAnalysis (measured, periodicDelay (track, -c.change), reference, (size_t) (3.0 * rate), s, measuredAt);

    auto& p = turned.phaseCorrection;
    p.followAlignment ((float) c.change, +1, false, 0);

    int kept = 0, cleared = 0, large = 0;
    double worst = 0.0;
    for (int b = 0; b < p.bandCount; ++b)
    {
        const auto i = (size_t) b;
        if (p.bandBinCount[i] == 0)
            continue;
        if (p.bandSpread[i] * std::fabs (c.change) > 0.5 * pi)
        {
            ++cleared;
            EXPECT_EQ (p.bandPhasor[i].re, 1.0f) << "band " << b;
            EXPECT_EQ (p.bandPhasor[i].im, 0.0f) << "band " << b;
            EXPECT_EQ (p.bandCross[i].re, 0.0f) << "band " << b;
            continue;
        }
        if (measured.snapshot.publishedBandCoherence[i].load() < 0.95f)
            continue;   // where the new offset itself measures poorly there is nothing to compare
        ++kept;
        const double error = std::fabs (wrapped (angleOf (p.bandPhasor[i]) - angleOf (measured.phaseCorrection.bandPhasor[i])));
        worst = std::max (worst, error);
        EXPECT_LT (error, 0.05) << "band " << b << " (" << p.bandCentres[i] << " Hz)";
        large += std::fabs (angleOf (p.bandPhasor[i])) > 1.0 ? 1 : 0;
    }
    std::printf ("[ figures  ] offset %+.1f samples: %d bands turned (worst %.4f rad from the phases learned there), %d cleared\n",
                 c.change, kept, worst, cleared);
    EXPECT_GT (kept, 20);
    EXPECT_GT (large, 3) << "the all-pass's learned phases must survive the change";
    EXPECT_EQ (cleared > 0, std::fabs (c.change) > 2.0) << "at 48 kHz the widest band (294 bins) turns as one up to 1.7 samples";
}

INSTANTIATE_TEST_SUITE_P (Changes, SpectralRefinement,
                          ::testing::Values (RefinementCase { "refinedLater", 0.3 }, RefinementCase { "refinedEarlier", -0.7 },
                                             RefinementCase { "lockedElsewhere", 40.0 }),
                          [] (const auto& info) { return std::string (info.param.name); });

// ---- HOLD and a restore ------------------------------------------------------------------------

struct UntouchedCase
{
    const char* name;
    bool narrowRange;   // under HOLD, a narrower Range clamps the offset
    bool invert;        // under HOLD, Polarity Invert flips the sign
    bool restore;       // a saved state with another offset and its own phases
};

class SpectralUntouched : public ::testing::TestWithParam<UntouchedCase>
{
};

TEST_P (SpectralUntouched, holdKeepsThePhasesAndARestoreAppliesItsOwn)
{
    const auto c = GetParam();
    LearnedRig rig (1.0);
    AlignmentEngine& e = rig.engine;
    AlignSettings s = spectralSettings (1.0f, true);
    s.rangeIndex = 1;   // +-5 ms: room for an offset of 200
    e.delay.applyRange (s.rangeIndex, rate);
    e.delay.commitAlignment (200.0f, +1);   // as the estimator would; the band state follows it
    e.analysisStep (0.0f, 0.0f, s);
    const BandState before (e);

    std::vector<float> saved;
    if (c.restore)
    {
        for (int b = 0; b < 58; ++b)
            saved.push_back (0.05f * (float) b - 1.0f);
        e.setLearnedState ({ true, 24.0 / rate, +1, saved });
    }
    if (c.narrowRange)
        s.rangeIndex = 0;   // +-2.5 ms clamps the offset to 120
    if (c.invert)
        s.polarityMode = brisquel::PolarityMode::invert;
    const auto input = noise ((size_t) (2 * frame), 24);
    std::vector<std::vector<float>> output { input };
    runBlocks (e, output, &input, s);

    ASSERT_TRUE (e.delay.offsetSamples != 200.0f || e.delay.polarity != +1) << "the alignment must have moved";
    if (! c.restore)
    {
        EXPECT_TRUE (samePhasors (e.phaseCorrection.bandPhasor, before.phasor)) << "HOLD freezes the learned phases";
        return;
    }
    EXPECT_EQ (e.delay.offsetSamples, 24.0f);
    for (int b = 0; b < e.phaseCorrection.bandCount; ++b)
    {
        EXPECT_NEAR (e.snapshot.publishedBandPhase[(size_t) b].load(), saved[(size_t) b], 1.0e-5f) << "band " << b;
        EXPECT_NEAR (e.snapshot.publishedBandPhaseApplied[(size_t) b].load(), saved[(size_t) b], 1.0e-5f) << "band " << b;
    }
    EXPECT_NEAR (angleOf (e.phaseCorrection.binCorrection[(size_t) centreBin]), saved[(size_t) centreBand], 0.06)
        << "the saved phases are applied as they are, before the estimator has confirmed anything";
}

INSTANTIATE_TEST_SUITE_P (Changes, SpectralUntouched,
                          ::testing::Values (UntouchedCase { "holdThroughAClampedOffset", true, false, false },
                                             UntouchedCase { "holdThroughAnInvert", false, true, false },
                                             UntouchedCase { "restoreAtAnotherOffset", false, false, true }),
                          [] (const auto& info) { return std::string (info.param.name); });
}   // namespace
