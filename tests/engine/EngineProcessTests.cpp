// The block routine: input sanitising, the mono mixes, the output delay, the meters and the
// measurement path, and the published snapshot.
#include "AlignmentEngine.h"
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace brisquel;   // the plug-in's own types

using brisquel::AlignmentEngine;
using brisquel::AlignSettings;
using namespace enginetest;

namespace
{
// Drives AlignmentEngine with seeded noise and checks the output samples, the correlation meters
// and the values published in the snapshot. The usual order is prepare(), then an optional
// setLearnedState(), then blocks run in place over the track, and last the reads from the
// snapshot. Because the track buffers are overwritten, tests copy the input first whenever they
// compare against it. Meter sums carry over from block to block, so tests that need a clean start
// build a second engine. Smaller tests call the sanitiser, the correlation formula and the meters
// on their own.
constexpr float inf = std::numeric_limits<float>::infinity();

TEST (SanitizeSample, replacesNonFiniteByZeroAndClampsToAThousand)
{
    struct Case
    {
        float in, out;
    };
    // The limit itself passes unchanged, and so does 1.0e-30, which shows that tiny values are not
    // flushed to zero.
    for (const auto c : { Case { inf, 0.0f }, Case { -inf, 0.0f }, Case { std::nanf (""), 0.0f },
                          Case { 5000.0f, 1000.0f }, Case { -5000.0f, -1000.0f }, Case { 1000.0f, 1000.0f },
                          Case { -0.25f, -0.25f }, Case { 1.0e-30f, 1.0e-30f } })
        EXPECT_EQ (brisquel::sanitizeSample (c.in), c.out) << c.in;
}

// The cross sum is divided by the root of the two powers: 2.0e-10 / sqrt (2.0e-10 x 8.0e-10) =
// 0.5.
TEST (Correlation, isZeroBelowTheSilenceFloorAndClampedToPlusMinusOne)
{
    EXPECT_EQ (brisquel::correlation (0.5, 1.0, 1.0), 0.5f);
    EXPECT_EQ (brisquel::correlation (-2.0, 1.0, 1.0), -1.0f);
    EXPECT_EQ (brisquel::correlation (2.0, 1.0, 1.0), 1.0f);
    EXPECT_EQ (brisquel::correlation (1.0e-11, 1.0e-11, 1.0), 0.0f);
    // A power of exactly 1.0e-10 still counts as silence, while 2.0e-10 in the last check is
    // enough for a real result.
    EXPECT_EQ (brisquel::correlation (1.0e-11, 1.0, 1.0e-10), 0.0f);
    EXPECT_EQ (brisquel::correlation (1.0, std::nan (""), 1.0), 0.0f);
    EXPECT_FLOAT_EQ (brisquel::correlation (2.0e-10, 2.0e-10, 8.0e-10), 0.5f);
}

// A prepared engine and the settings for Range 0, whose base delay is 2.5 ms or 120 samples, plus
// 18. googletest builds a new one for each test, so no meter sum or delay line content passes
// between tests.
struct Engine48k : ::testing::Test
{
    AlignmentEngine e;
    AlignSettings s = heldSettings (0);   // baseDelay 138

    void SetUp() override { e.prepare (48000.0); }
};

using EngineProcess = Engine48k;

TEST_F (EngineProcess, doesNothingBeforePrepareOrWithoutTrackOrSamples)
{
    AlignmentEngine fresh;
    auto x = noise (64, 1);
    auto original = x;
    runMono (fresh, x, nullptr, s);
    EXPECT_EQ (x, original);

    // The calls cover a null channel list, a channel count of 0 and a block of 0 samples. Each
    // must return before the first block applies a Range.
    float* none[1] = { nullptr };
    e.process (nullptr, 1, nullptr, 0, 64, s);
    e.process (none, 0, nullptr, 0, 64, s);
    float* track[1] = { x.data() };
    e.process (track, 1, nullptr, 0, 0, s);
    EXPECT_EQ (e.delay.appliedRangeIndex, -1);   // none of them reached the block start
    EXPECT_EQ (x, original);
}

struct DelayCase
{
    // In samples, positive when the track is late. A late track is delayed by less: 138 - 20 =
    // 118, and for -120 it is 138 + 120 = 258.
    double offset;
    int polarity;
    int channels;
};

class NoReference : public Engine48k, public ::testing::WithParamInterface<DelayCase>
{
};

// The offsets are whole samples, so the delayed output can be compared with the input one for one,
// without interpolation. Blocks of 100 make the delay run across block boundaries that do not
// match the 64-sample chunks.
TEST_P (NoReference, outputIsTheInputDelayedByBaseDelayMinusOffsetTimesPolarity)
{
    const auto c = GetParam();
    e.setLearnedState (learned (c.offset, c.polarity));   // applied without a fade on the first block
    auto left = noise (3000, 11);
    auto right = noise (3000, 12);
    const auto inLeft = left, inRight = right;
    if (c.channels == 2)
        run (e, { &left, &right }, {}, s, 100);
    else
        runMono (e, left, nullptr, s, 100);

    const int d = 138 - (int) c.offset;
    EXPECT_EQ (e.delay.currentDelay, (float) d);
    for (int i = 0; i < 3000; ++i)
    {
        // The delay line starts empty, so the first d samples come out as zeros.
        const float wantLeft = i < d ? 0.0f : (float) c.polarity * inLeft[(size_t) (i - d)];
        ASSERT_NEAR (left[(size_t) i], wantLeft, 1.0e-6f) << "sample " << i;
        if (c.channels == 2)
        {
            const float wantRight = i < d ? 0.0f : (float) c.polarity * inRight[(size_t) (i - d)];
            ASSERT_NEAR (right[(size_t) i], wantRight, 1.0e-6f) << "sample " << i;
        }
        else
        {
            // With one channel the second buffer was never passed to the engine and must be bit
            // for bit what it was.
            ASSERT_EQ (right[(size_t) i], inRight[(size_t) i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Alignments, NoReference, ::testing::Values (
    DelayCase { 0.0, +1, 1 }, DelayCase { 20.0, -1, 1 }, DelayCase { -120.0, +1, 2 }, DelayCase { 120.0, -1, 2 }));

// A missing reference is not a silent one: with a null reference the meters stop and keep the last
// reading, and the reference stays marked as present.
TEST_F (EngineProcess, metersHoldTheirValuesWhenTheReferenceGoesAway)
{
    auto x = noise (9600, 2);
    const auto ref = x;
    runMono (e, x, &ref, s);
    const float before = e.snapshot.publishedCorrelationBefore.load();
    const float after = e.snapshot.publishedCorrelationAfter.load();
    ASSERT_FLOAT_EQ (before, 1.0f);
    ASSERT_TRUE (e.snapshot.publishedReferencePresent.load());

    auto y = noise (9600, 3);
    runMono (e, y, nullptr, s);
    EXPECT_EQ (e.snapshot.publishedCorrelationBefore.load(), before);
    EXPECT_EQ (e.snapshot.publishedCorrelationAfter.load(), after);
    EXPECT_TRUE (e.snapshot.publishedReferencePresent.load());
    EXPECT_TRUE (e.snapshot.publishedTrackPresent.load());
}

// For identical signals the cross sum and both powers are the same number, so the ratio is 1
// however far the 300 ms average has settled.
TEST_F (EngineProcess, correlationOfASignalWithItselfIsOneAndWithItsNegationMinusOne)
{
    auto x = noise (24000, 4);
    auto same = x;
    runMono (e, same, &x, s);
    EXPECT_FLOAT_EQ (e.snapshot.publishedCorrelationBefore.load(), 1.0f);
    EXPECT_TRUE (e.snapshot.publishedReferencePresent.load());
    EXPECT_TRUE (e.snapshot.publishedTrackPresent.load());

    // A second engine, since the first still holds sums from the positive run that would pull the
    // result away from -1.
    AlignmentEngine other;
    other.prepare (48000.0);
    auto opposite = negated (x);
    runMono (other, opposite, &x, s);
    EXPECT_FLOAT_EQ (other.snapshot.publishedCorrelationBefore.load(), -1.0f);
}

// Here the reference is given but all zeros, so its power stays under the silence floor. The
// correlation is 0 and presence turns off, while the track is still seen.
TEST_F (EngineProcess, silentReferenceGivesZeroCorrelationAndNoReferencePresent)
{
    auto x = noise (9600, 5);
    const std::vector<float> silence (x.size(), 0.0f);
    runMono (e, x, &silence, s);
    EXPECT_EQ (e.snapshot.publishedCorrelationBefore.load(), 0.0f);
    EXPECT_EQ (e.snapshot.publishedCorrelationAfter.load(), 0.0f);
    EXPECT_FALSE (e.snapshot.publishedReferencePresent.load());
    EXPECT_TRUE (e.snapshot.publishedTrackPresent.load());
}

TEST_F (EngineProcess, stereoReferenceIsTheMeanOfItsChannels)
{
    const auto x = noise (24000, 6);
    const auto n = noise (24000, 7);
    std::vector<float> refLeft (x.size()), refRight (x.size());
    // The noise has opposite signs in the two channels and cancels in their mean, which leaves
    // exactly the track's signal.
    for (size_t i = 0; i < x.size(); ++i)
    {
        refLeft[i] = x[i] + n[i];
        refRight[i] = x[i] - n[i];
    }
    auto track = x;
    run (e, { &track }, { &refLeft, &refRight }, s);
    EXPECT_NEAR (e.snapshot.publishedCorrelationBefore.load(), 1.0f, 1.0e-6f);

    AlignmentEngine leftOnly;
    leftOnly.prepare (48000.0);
    track = x;
    runMono (leftOnly, track, &refLeft, s);
    // One channel alone keeps the noise. With equal powers the correlation is about 1 / sqrt (2) =
    // 0.71, so 0.8 separates a real mix from a reading of the left channel only.
    EXPECT_LT (leftOnly.snapshot.publishedCorrelationBefore.load(), 0.8f);
}

TEST_F (EngineProcess, stereoTrackIsAnalysedAsTheMeanAndEachChannelGetsTheSameDelay)
{
    const auto x = noise (24000, 8);
    const auto n = noise (24000, 9);
    std::vector<float> left (x.size()), right (x.size());
    for (size_t i = 0; i < x.size(); ++i)
    {
        left[i] = x[i] + n[i];
        right[i] = x[i] - n[i];
    }
    const auto inLeft = left, inRight = right;
    run (e, { &left, &right }, { &x }, s);
    EXPECT_NEAR (e.snapshot.publishedCorrelationBefore.load(), 1.0f, 1.0e-6f);
    // The noise that cancels in the mono mix must still be there in each output channel: the mix
    // feeds the analysis, not the audio. With nothing learned the delay is the base delay, 138.
    for (size_t i = 138; i < x.size(); ++i)
    {
        ASSERT_FLOAT_EQ (left[i], inLeft[i - 138]);
        ASSERT_FLOAT_EQ (right[i], inRight[i - 138]);
    }
}

// The measurement path compares the reference delayed by baseDelay with the track corrected by
// the learned offset and polarity: a correct alignment shows as an "after" correlation near 1.
struct MeasureCase
{
    int lag;         // the track is the reference this many samples later
    int sign;        // and multiplied by this
    double offset;   // the learned alignment
    int polarity;
    float after;   // expected "after" correlation
};

class MeasurementPath : public Engine48k, public ::testing::WithParamInterface<MeasureCase>
{
};

// With a lag of 7 and an offset of 7 the track is delayed by 131 samples. Together with its own 7
// that makes 138, the delay of the reference, so the two line up.
TEST_P (MeasurementPath, afterCorrelationFollowsTheLearnedAlignment)
{
    const auto c = GetParam();
    e.setLearnedState (learned (c.offset, c.polarity));
    const auto ref = noise (48000, 10);
    auto track = delayed (ref, c.lag);
    if (c.sign < 0)
        track = negated (track);
    runMono (e, track, &ref, s);
    EXPECT_NEAR (e.snapshot.publishedCorrelationAfter.load(), c.after, 0.02f);
    // The "before" meter ignores the learned alignment, so it sees a match only at lag 0. Noise
    // shifted by 7 samples is unrelated to itself and averages close to 0.
    EXPECT_NEAR (e.snapshot.publishedCorrelationBefore.load(), c.lag == 0 ? (float) c.sign : 0.0f, 0.03f);
}

INSTANTIATE_TEST_SUITE_P (Alignments, MeasurementPath, ::testing::Values (
    MeasureCase { 7, +1, 7.0, +1, 1.0f },
    MeasureCase { 7, +1, 0.0, +1, 0.0f },
    MeasureCase { 7, -1, 7.0, -1, 1.0f },
    MeasureCase { 7, -1, 7.0, +1, -1.0f },
    MeasureCase { 0, +1, 0.0, +1, 1.0f },
    MeasureCase { 0, +1, -20.0, +1, 0.0f }));

TEST_F (EngineProcess, earlyTrackWithNegativeOffsetIsAlsoMeasuredAligned)
{
    // The reference is late by 30 samples: the track is early, the offset negative.
    const auto track0 = noise (48000, 13);
    // The track has to wait 138 + 30 = 168 samples to meet the reference, which is itself 30 late
    // and delayed by 138.
    const auto ref = delayed (track0, 30);
    e.setLearnedState (learned (-30.0, +1));
    auto track = track0;
    runMono (e, track, &ref, s);
    EXPECT_NEAR (e.snapshot.publishedCorrelationAfter.load(), 1.0f, 0.02f);
}

struct BadSampleCase
{
    float value;
    float out;
};

class BadSamples : public Engine48k, public ::testing::WithParamInterface<BadSampleCase>
{
};

TEST_P (BadSamples, leaveTheOutputSanitisedAndTheMetersFinite)
{
    const auto c = GetParam();
    // Silent tracks with one bad sample each make a leak easy to see: anything else in the left
    // output came from that sample.
    std::vector<float> left (2000, 0.0f), right (2000, 0.0f);
    auto ref = noise (2000, 14);
    left[50] = c.value;
    right[60] = c.value;
    ref[70] = c.value;
    ref[71] = c.value;
    // Both reference channels carry the same bad samples, so averaging them cannot hide the value.
    auto refRight = ref;
    run (e, { &left, &right }, { &ref, &refRight }, s, 128);

    // The delay is whole samples, so the sanitised value must arrive unscaled at 50 + 138 = 188.
    EXPECT_EQ (left[50 + 138], c.out);
    EXPECT_EQ (right[60 + 138], c.out);
    for (size_t i = 0; i < left.size(); ++i)
    {
        ASSERT_TRUE (std::isfinite (left[i])) << i;
        ASSERT_TRUE (std::isfinite (right[i])) << i;
        if (i != 50 + 138)
            ASSERT_LT (std::fabs (left[i]), 1.0e-9f) << i;   // row 0's outer taps are below 1e-16
    }
    // The sums are recursive, so a single NaN or infinity would stay in them for good; that is why
    // the raw sums are checked as well as the published results.
    for (double v : { e.meters.beforeCross, e.meters.beforeTrackPower, e.meters.beforeReferencePower, e.meters.afterCross,
                      e.meters.afterTrackPower, e.meters.afterReferencePower })
        EXPECT_TRUE (std::isfinite (v));
    EXPECT_TRUE (std::isfinite (e.snapshot.publishedCorrelationBefore.load()));
    EXPECT_TRUE (std::isfinite (e.snapshot.publishedCorrelationAfter.load()));
    EXPECT_LE (std::fabs (e.snapshot.publishedCorrelationBefore.load()), 1.0f);
    // The track is silent but for the bad samples: a clamped one reaches the analysis as +-1000,
    // a non-finite one as 0.
    if (c.out != 0.0f)
        EXPECT_GT (e.meters.beforeTrackPower, 1.0);
    else
        EXPECT_EQ (e.meters.beforeTrackPower, 0.0);
}

INSTANTIATE_TEST_SUITE_P (Values, BadSamples, ::testing::Values (
    BadSampleCase { inf, 0.0f }, BadSampleCase { -inf, 0.0f }, BadSampleCase { std::nanf (""), 0.0f },
    BadSampleCase { 5000.0f, 1000.0f }, BadSampleCase { -5000.0f, -1000.0f }));

// The copy a caller keeps as its dry signal: every sample of every track channel as sanitised,
// across the engine's 64-sample chunks, before prepare too, whatever the reference; nothing
// written past the block or for a channel the engine was not given.
TEST (EngineInputCopy, isTheSanitisedInputOfEveryTrackChannel)
{
    struct Case
    {
        // When false, process() leaves the track alone but must still fill the copy.
        bool prepared;
        // The lengths fall on and around the 64-sample chunk: 64 is one whole chunk, 65 leaves a
        // single sample, and 200 is three chunks and 8.
        int channels, references, n;
    };
    for (const auto c : { Case { true, 2, 2, 200 }, Case { true, 1, 0, 65 }, Case { true, 2, 0, 1 },
                          Case { true, 1, 1, 64 }, Case { false, 2, 2, 130 }, Case { false, 1, 0, 7 } })
    {
        SCOPED_TRACE (::testing::Message() << "prepared " << c.prepared << ", " << c.channels << " channels, "
                                           << c.references << " references, " << c.n << " samples");
        AlignmentEngine e;
        if (c.prepared)
            e.prepare (48000.0);
        std::vector<float> in[2] = { noise ((size_t) c.n, 3), noise ((size_t) c.n, 4) };
        // Every fifth sample is replaced, and i % 3 cycles through infinity, a large finite value
        // and NaN. The bound keeps x[i + 1] in range, so a block of one sample stays as it is.
        for (auto& x : in)
            for (size_t i = 0; i + 1 < x.size(); i += 5)
                x[i] = i % 3 == 0 ? inf : (i % 3 == 1 ? std::nanf ("") : -3000.0f * x[i + 1]);
        auto ref = noise ((size_t) c.n, 5);
        const float* reference[2] = { ref.data(), ref.data() };
        // Processing is in place, so the engine gets copies and the originals remain to work out
        // the expected values.
        std::vector<float> track[2] = { in[0], in[1] };
        const size_t room = (size_t) c.n + 3;   // three samples past the block stay as they were
        // 7 marks a place the engine has not written.
        std::vector<float> copy[2] = { std::vector<float> (room, 7.0f), std::vector<float> (room, 7.0f) };
        // Both pointers are handed over even for one channel, so a write through the second would
        // show up as a lost marker.
        float* trackPointers[2] = { track[0].data(), track[1].data() };
        float* copyPointers[2] = { copy[0].data(), copy[1].data() };
        e.process (trackPointers, c.channels, c.references > 0 ? reference : nullptr, c.references, c.n,
                   heldSettings (0), copyPointers);
        for (int ch = 0; ch < 2; ++ch)
            for (size_t i = 0; i < room; ++i)
            {
                const bool written = ch < c.channels && i < (size_t) c.n;
                const float expected = written ? brisquel::sanitizeSample (in[ch][i]) : 7.0f;
                ASSERT_EQ (copy[ch][i], expected) << "channel " << ch << ", sample " << i;
            }
    }
}

TEST_F (EngineProcess, nonFiniteMeterSumsAreResetAtPublication)
{
    startBlock (e, s);
    // An infinite sum multiplied by the decay stays infinite, so the meter could not recover by
    // itself. Publication clears the sums together: the healthy 0.3 goes to 0 as well, which keeps
    // cross and powers from covering different stretches of signal.
    e.meters.afterTrackPower = std::numeric_limits<double>::infinity();
    e.meters.beforeCross = 0.3;
    startBlock (e, s);
    EXPECT_EQ (e.meters.beforeCross, 0.0);
    EXPECT_EQ (e.meters.afterTrackPower, 0.0);
    EXPECT_EQ (e.snapshot.publishedCorrelationAfter.load(), 0.0f);
}

// The meters take a run as one weighted sum; it must be the per-sample one-pole recurrence, for
// runs shorter and longer than the weight table, one sample alone, and at both rates' coefficients.
TEST (CorrelationMeters, aRunGivesThePerSampleRecurrence)
{
    const auto r = noise (300, 16), x = noise (300, 17);
    for (double rate : { 44100.0, 96000.0 })
        for (int count : { 1, 3, 4, 63, 64, 65, 200, 300 })
        {
            brisquel::CorrelationMeters m;
            m.prepare (rate);
            // Non-zero start values test that the earlier sums are decayed by the whole run, c to
            // the power of count, and not just added to.
            m.beforeCross = 0.25, m.beforeTrackPower = 0.5, m.beforeReferencePower = 0.75;
            double cross = m.beforeCross, trackPower = m.beforeTrackPower, referencePower = m.beforeReferencePower;
            const double c = m.meterCoefficient;
            for (int i = 0; i < count; ++i)
            {
                // Widened to double before multiplying; a product rounded to float would be off by
                // far more than the 1.0e-13 allowed below.
                const double ri = r[(size_t) i], xi = x[(size_t) i];
                cross = c * cross + (1.0 - c) * ri * xi;
                trackPower = c * trackPower + (1.0 - c) * xi * xi;
                referencePower = c * referencePower + (1.0 - c) * ri * ri;
            }
            // The reference comes first and the track second. Swapping them would leave the cross
            // sum right and exchange the two powers.
            m.addBeforeRun (r.data(), x.data(), count);
            EXPECT_NEAR (m.beforeCross, cross, 1.0e-13) << count << " samples at " << rate;
            EXPECT_NEAR (m.beforeTrackPower, trackPower, 1.0e-13) << count << " samples at " << rate;
            EXPECT_NEAR (m.beforeReferencePower, referencePower, 1.0e-13) << count << " samples at " << rate;
        }
}

TEST_F (EngineProcess, publishesTheOffsetInSamplesAndMilliseconds)
{
    e.setLearnedState (learned (-60.0, -1));
    startBlock (e, s);
    EXPECT_EQ (e.snapshot.publishedOffsetSamples.load(), -60.0f);
    // -60 samples / 48 samples per millisecond = -1.25 ms.
    EXPECT_FLOAT_EQ (e.snapshot.publishedOffsetMs.load(), -1.25f);
    EXPECT_EQ (e.snapshot.publishedPolarity.load(), -1);
}

// Samples are dropped until a block has applied a Range, and again when one of the two signals is
// null. Both cases must leave the sums at exactly 0, so the later non-zero power comes from the
// one complete call.
TEST_F (EngineProcess, feedAnalysisWaitsForARangeAndThenRunsTheMeters)
{
    const auto x = noise (4800, 15);
    e.feedAnalysis (x.data(), x.data(), (int) x.size(), s);
    EXPECT_EQ (e.meters.beforeTrackPower, 0.0);   // no Range applied yet

    startBlock (e, s);
    e.feedAnalysis (x.data(), nullptr, (int) x.size(), s);
    EXPECT_EQ (e.meters.beforeTrackPower, 0.0);
    e.feedAnalysis (x.data(), x.data(), (int) x.size(), s);
    EXPECT_GT (e.meters.beforeTrackPower, 0.0);
    EXPECT_DOUBLE_EQ (brisquel::correlation (e.meters.beforeCross, e.meters.beforeTrackPower, e.meters.beforeReferencePower), 1.0);

    // feedAnalysis() is a way in of its own beside process(), so it must also keep NaN out of the
    // recursive sums.
    std::vector<float> bad (16, std::nanf (""));
    e.feedAnalysis (bad.data(), bad.data(), 16, s);
    EXPECT_TRUE (std::isfinite (e.meters.beforeCross));
}
}   // namespace

// A stereo track whose second channel sat out for a while (stereo mode on, then off) must not
// replay what that channel held before, in either mode.
class ChannelCountChange : public ::testing::TestWithParam<bool>
{};

// The second channel is filled with noise, left out for a second, then given silence. Anything
// heard in it afterwards is old content from its delay line or, in spectral mode, its frame
// buffers.
TEST_P (ChannelCountChange, secondChannelRestartsFromSilence)
{
    AlignmentEngine e;
    e.prepare (48000.0);
    AlignSettings s = heldSettings();
    s.spectral = GetParam();

    auto left = noise (48000, 1), right = noise (48000, 2);
    run (e, { &left, &right }, {}, s);
    auto mono = noise (48000, 3);
    run (e, { &mono }, {}, s);

    std::vector<float> silentLeft (8192, 0.0f), silentRight (8192, 0.0f);
    run (e, { &silentLeft, &silentRight }, {}, s);
    // Only the right channel is checked, because the left was fed until the silence began and
    // rightly still plays its delayed tail.
    float peak = 0.0f;
    for (float v : silentRight)
        peak = std::max (peak, std::fabs (v));
    EXPECT_LT (peak, 1.0e-6f);
}

// false runs the time-domain path and true the spectral one, which keeps frames of its own besides
// the delay lines.
INSTANTIATE_TEST_SUITE_P (TimeAndSpectral, ChannelCountChange, ::testing::Bool());
