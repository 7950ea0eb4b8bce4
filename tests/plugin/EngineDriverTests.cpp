// The per-block driver through BrisquelProcessor: where the reference comes from (the other
// stereo channel or the side-chain), what leaves the plug-in, and the status it publishes.
#include "plugin/BrisquelProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace brisquel;   // the plug-in's own types

namespace
{
using Signal = std::vector<float>;
// Ten milliseconds are 480 samples at 48 kHz, and 18 more come on top of the range. The group
// tests expect the same surplus: 978 for 20 ms and 258 for 5 ms.
constexpr int latencyAt48k = 498;   // default Range, +/-10 ms

// The seed fixes the sequence, so a test can rebuild or compare a signal exactly. Signals that
// must be unrelated to each other get different seeds.
Signal noise (size_t count, uint32_t seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
    Signal v (count);
    for (auto& x : v)
        x = dist (rng);
    return v;
}

// Keeps the length of x: the first `samples` values are silence and as many drop off the end. The
// count must not be negative, because it is cast to an unsigned index.
Signal delayed (const Signal& x, int samples)
{
    Signal out (x.size(), 0.0f);
    for (size_t i = (size_t) samples; i < x.size(); ++i)
        out[i] = x[i - (size_t) samples];
    return out;
}

// The state holds seconds, so the conversion is right for 48 kHz tests alone: 5 samples become
// about 0.000104 s. A positive offset means that the track is later than its reference.
brisquel::LearnedState learned (double offsetSamples, int polarity)
{
    brisquel::LearnedState state;
    state.offsetSeconds = offsetSamples / 48000.0;
    state.polarity = polarity;
    return state;
}

// Each test gets a fresh processor. The order of calls matters: first the bus layout, then any
// learned state, then prepare(), then run().
struct Driver : ::testing::Test
{
    BrisquelProcessor p;

    // Takes the value in the parameter's own units. The host interface expects 0 to 1, so the
    // parameter's range does the conversion.
    void setParameter (const char* id, float value)
    {
        auto* parameter = p.apvts.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    void useLayout (const juce::AudioChannelSet& main, const juce::AudioChannelSet& side)
    {
        // The order of the input buses decides the channel order that run() relies on: main first,
        // side-chain second. The output always matches the main input.
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (main);
        layout.inputBuses.add (side);
        layout.outputBuses.add (main);
        ASSERT_TRUE (p.setBusesLayout (layout));
    }

    // Needs the bus layout to be set already. Blocks passed to run() afterwards must not exceed
    // the 512 samples announced here. With hold on, an offset given through setLearnedState stays
    // as the test chose it.
    void prepare()
    {
        setParameter ("hold", 1.0f);   // the estimator stays out of these tests
        p.prepareToPlay (48000.0, 512);
    }

    // Runs the channels of the process buffer (main inputs, then side-chain inputs) in blocks.
    void run (std::vector<Signal*> channels, int block = 512)
    {
        const int count = (int) channels.size();
        // processBlock works in place, so the buffer must cover the larger of the input and output
        // channel counts. A test that passes the wrong number of signals stops here.
        ASSERT_EQ (count, juce::jmax (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels()));
        const int total = (int) channels.front()->size();
        juce::AudioBuffer<float> buffer (count, block);
        juce::MidiBuffer midi;
        for (int start = 0; start < total; start += block)
        {
            const int n = juce::jmin (block, total - start);
            // The last block may be shorter: 48000 samples in blocks of 512 give 93 full blocks
            // and one of 384. The final argument lets the buffer shrink without a new allocation.
            buffer.setSize (count, n, false, false, true);
            for (int c = 0; c < count; ++c)
                buffer.copyFrom (c, 0, channels[(size_t) c]->data() + start, n);
            p.processBlock (buffer, midi);
            // The results overwrite the caller's signals, side-chain included. A test that
            // compares output with input therefore keeps its own copy of the input.
            for (int c = 0; c < count; ++c)
                std::copy (buffer.getReadPointer (c), buffer.getReadPointer (c) + n, channels[(size_t) c]->data() + start);
        }
    }
};

// ---- stereo modes -----------------------------------------------------------------------------

class StereoPath : public Driver, public ::testing::WithParamInterface<int>
{
};

TEST_P (StereoPath, alignsTheTrackChannelAndDelaysTheReferenceChannelByTheLatency)
{
    const int mode = GetParam();   // 1 "R to L", 2 "L to R"
    const int trackChannel = mode == 1 ? 1 : 0;
    useLayout (juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo());
    prepare();
    ASSERT_EQ (p.getLatencySamples(), latencyAt48k);

    // Before: side-chain in use, then a group member, so that the stereo path has to undo both.
    Signal z (1024, 0.0f), z1 = z, z2 = z, z3 = z;
    run ({ &z, &z1, &z2, &z3 });
    ASSERT_EQ (p.sidechainChannels.load(), 2);
    setParameter ("group", 1.0f);
    z = z1 = z2 = z3 = Signal (1024, 0.0f);
    run ({ &z, &z1, &z2, &z3 });
    ASSERT_EQ (p.currentGroup.load(), 0);

    // The alignment of the stereo pair, as a restore of it would bring it.
    setParameter ("stereo", (float) mode);
    p.engine.setLearnedState (learned (5.0, +1));
    const size_t total = 48000;
    const auto x = noise (total, 1);
    Signal channel[2];
    channel[1 - trackChannel] = x;
    channel[trackChannel] = delayed (x, 5);   // the track is 5 samples late
    Signal sideLeft = noise (total, 2), sideRight = noise (total, 3);
    run ({ &channel[0], &channel[1], &sideLeft, &sideRight });

    EXPECT_EQ (p.currentGroup.load(), -1);
    EXPECT_EQ (p.groupStatus.load(), 0);
    EXPECT_EQ (p.sidechainChannels.load(), 0);

    // Both leave as the reference delayed by the latency: the pair is aligned and in time (the
    // track once the restored alignment, which arrives while the track plays, has faded in).
    const auto& reference = channel[1 - trackChannel];
    const auto& track = channel[trackChannel];
    for (size_t i = 0; i < total; ++i)
    {
        const float want = i < (size_t) latencyAt48k ? 0.0f : x[i - (size_t) latencyAt48k];
        ASSERT_EQ (reference[i], want) << "sample " << i;
        if (i >= 4800)
            ASSERT_NEAR (track[i], want, 1.0e-6f) << "sample " << i;
    }
    // The analysis compared the two channels, not the side-chain.
    EXPECT_GT (p.engine.snapshot.publishedCorrelationAfter.load(), 0.99f);
    EXPECT_LT (std::fabs (p.engine.snapshot.publishedCorrelationBefore.load()), 0.05f);
}

INSTANTIATE_TEST_SUITE_P (Modes, StereoPath, ::testing::Values (1, 2));

// With a single main channel there is no second channel to serve as reference. The side-chain
// carries the same noise as the track, so a correlation of exactly 1 proves that it was used.
TEST_F (Driver, stereoModeOnAMonoBusFallsBackToTheSidechain)
{
    useLayout (juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono());
    setParameter ("stereo", 1.0f);
    prepare();
    const auto x = noise (24000, 4);
    Signal track = x, side = x;
    run ({ &track, &side });
    EXPECT_EQ (p.sidechainChannels.load(), 1);
    EXPECT_FLOAT_EQ (p.engine.snapshot.publishedCorrelationBefore.load(), 1.0f);
    for (size_t i = latencyAt48k; i < x.size(); ++i)
        ASSERT_FLOAT_EQ (track[i], x[i - latencyAt48k]);
}

// ---- a learned alignment belongs to its reference ---------------------------------------------

struct ReferenceChange
{
    const char* name;
    float stereoBefore, groupBefore;   // the parameters' plain values: stereo 0..2, group 0 (Off)..8
    float stereoAfter, groupAfter;
};

class LearnedReference : public Driver, public ::testing::WithParamInterface<ReferenceChange>
{
};

// Learned from one reference, then switched to another: both channels end up as the input
// delayed by exactly the latency (no offset), reached by a crossfade, not a jump.
TEST_P (LearnedReference, switchingTheReferenceForgetsTheAlignmentWithACrossfade)
{
    const auto c = GetParam();
    useLayout (juce::AudioChannelSet::stereo(), juce::AudioChannelSet::disabled());
    setParameter ("stereo", c.stereoBefore);
    setParameter ("group", c.groupBefore);
    prepare();
    p.engine.setLearnedState (learned (-23.5, +1));
    const size_t half = 24000;
    const auto left0 = noise (2 * half, 11), right0 = noise (2 * half, 12);
    Signal before[2] = { Signal (left0.begin(), left0.begin() + half), Signal (right0.begin(), right0.begin() + half) };
    run ({ &before[0], &before[1] }, 480);
    ASSERT_NEAR (p.engine.snapshot.publishedOffsetSamples.load(), -23.5f, 1.0e-4f) << "learned before the switch";

    setParameter ("stereo", c.stereoAfter);
    setParameter ("group", c.groupAfter);
    Signal after[2] = { Signal (left0.begin() + half, left0.end()), Signal (right0.begin() + half, right0.end()) };
    run ({ &after[0], &after[1] }, 480);
    EXPECT_EQ (p.engine.snapshot.publishedOffsetSamples.load(), 0.0f);
    const Signal* input[2] = { &left0, &right0 };
    for (int ch = 0; ch < 2; ++ch)
    {
        // Just after the switch the output still carries some of the old alignment ...
        double early = 0.0;
        for (size_t i = 0; i < 48; ++i)
            early = std::max (early, (double) std::fabs (after[ch][i] - (*input[ch])[half + i - latencyAt48k]));
        EXPECT_GT (early, 1.0e-3) << "channel " << ch << ": the alignment jumped";
        // ... and once the crossfade has run, none.
        for (size_t i = 4800; i < half; ++i)
            ASSERT_NEAR (after[ch][i], (*input[ch])[half + i - latencyAt48k], 1.0e-6f) << "channel " << ch << ", sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P (Switches, LearnedReference, ::testing::Values (
    ReferenceChange { "stereoToOff", 1.0f, 0.0f, 0.0f, 0.0f },
    ReferenceChange { "sidechainToGroup", 0.0f, 0.0f, 0.0f, 2.0f },
    ReferenceChange { "groupToAnotherGroup", 0.0f, 1.0f, 0.0f, 3.0f },
    ReferenceChange { "rightToLeftToLeftToRight", 1.0f, 0.0f, 2.0f, 0.0f }),
    [] (const auto& info) { return std::string (info.param.name); });

// A restore that brings another reference with it keeps the alignment it brings.
TEST_F (Driver, aRestoreOfAnotherReferenceKeepsItsLearnedAlignment)
{
    useLayout (juce::AudioChannelSet::stereo(), juce::AudioChannelSet::disabled());
    prepare();
    Signal left (4800, 0.0f), right (4800, 0.0f);
    run ({ &left, &right });

    BrisquelProcessor saved;
    auto* stereo = saved.apvts.getParameter ("stereo");
    stereo->setValueNotifyingHost (stereo->convertTo0to1 (1.0f));
    auto* hold = saved.apvts.getParameter ("hold");
    hold->setValueNotifyingHost (1.0f);
    saved.engine.setLearnedState (learned (-23.5, -1));
    juce::MemoryBlock state;
    saved.getStateInformation (state);

    p.setStateInformation (state.getData(), (int) state.getSize());
    left = right = Signal (4800, 0.0f);
    run ({ &left, &right });
    EXPECT_NEAR (p.engine.snapshot.publishedOffsetSamples.load(), -23.5f, 1.0e-4f);
    EXPECT_EQ (p.engine.snapshot.publishedPolarity.load(), -1);
}

// ---- side-chain ----------------------------------------------------------------------------

struct SidechainCase
{
    int channels;
    float sign;       // the side-chain carries sign x ...
    float spread;     // ... plus and minus spread x noise on its two channels
    float expected;   // "before" correlation
    float tolerance;
};

class Sidechain : public Driver, public ::testing::WithParamInterface<SidechainCase>
{
};

// The two side-chain channels carry s*x + k*n and s*x - k*n, whose mean is s*x. Taking just one of
// them would leave the noise in and give about 0.71 instead of 1.
TEST_P (Sidechain, referenceIsTheSidechainOrTheMeanOfItsTwoChannels)
{
    const auto c = GetParam();
    useLayout (juce::AudioChannelSet::stereo(),
               c.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
    prepare();
    const auto x = noise (24000, 5);
    const auto n = noise (24000, 6);
    Signal left = x, right = x, sideLeft (x.size()), sideRight (x.size());
    for (size_t i = 0; i < x.size(); ++i)
    {
        sideLeft[i] = c.sign * x[i] + c.spread * n[i];
        sideRight[i] = c.sign * x[i] - c.spread * n[i];
    }
    // The mono layout has three channels in the process buffer and the stereo layout four; run()
    // insists on the exact number.
    if (c.channels == 1)
        run ({ &left, &right, &sideLeft });
    else
        run ({ &left, &right, &sideLeft, &sideRight });
    EXPECT_EQ (p.sidechainChannels.load(), c.channels);
    EXPECT_EQ (p.groupStatus.load(), 0);
    EXPECT_NEAR (p.engine.snapshot.publishedCorrelationBefore.load(), c.expected, c.tolerance);
    EXPECT_TRUE (p.engine.snapshot.publishedReferencePresent.load());
}

INSTANTIATE_TEST_SUITE_P (Layouts, Sidechain, ::testing::Values (
    SidechainCase { 1, 1.0f, 0.0f, 1.0f, 1.0e-6f },
    SidechainCase { 1, -1.0f, 0.0f, -1.0f, 1.0e-6f },
    SidechainCase { 1, 1.0f, 1.0f, 0.7071f, 0.03f },   // x + n alone: 1 / sqrt 2, within the 0.3 s estimate
    SidechainCase { 2, 1.0f, 1.0f, 1.0f, 1.0e-6f },    // the mean cancels the noise
    SidechainCase { 2, -1.0f, 1.0f, -1.0f, 1.0e-6f }));

TEST_F (Driver, withoutSidechainTheOutputIsTheInputDelayedByTheAlignment)
{
    useLayout (juce::AudioChannelSet::stereo(), juce::AudioChannelSet::disabled());
    // Even with no reference the stored alignment stays in force: a track 20 samples late is
    // delayed by 498 - 20 = 478 samples, and the polarity of -1 flips its sign.
    p.engine.setLearnedState (learned (20.0, -1));
    prepare();
    const auto left0 = noise (9600, 7), right0 = noise (9600, 8);
    Signal left = left0, right = right0;
    run ({ &left, &right }, 480);
    EXPECT_EQ (p.sidechainChannels.load(), 0);
    EXPECT_EQ (p.groupStatus.load(), 0);
    const size_t d = latencyAt48k - 20;
    for (size_t i = 0; i < left.size(); ++i)
    {
        ASSERT_NEAR (left[i], i < d ? 0.0f : -left0[i - d], 1.0e-6f) << i;
        ASSERT_NEAR (right[i], i < d ? 0.0f : -right0[i - d], 1.0e-6f) << i;
    }
    EXPECT_EQ (p.engine.snapshot.publishedCorrelationBefore.load(), 0.0f);
    EXPECT_FALSE (p.engine.snapshot.publishedReferencePresent.load());
}

// ---- bad input --------------------------------------------------------------------------------

struct BadInputCase
{
    float value;
    float out;
};

class BadInput : public Driver, public ::testing::WithParamInterface<BadInputCase>
{
};

// Infinity and NaN are expected to leave as 0, and 5000 as the limit of 1000. The bad samples sit
// at different positions in left, right and side-chain, so each path meets one by itself.
TEST_P (BadInput, comesOutSanitisedAndLeavesTheMetersFinite)
{
    const auto c = GetParam();
    useLayout (juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo());
    prepare();
    Signal left (4096, 0.0f), right (4096, 0.0f);
    Signal sideLeft = noise (4096, 9), sideRight = noise (4096, 10);
    left[100] = c.value;
    right[700] = c.value;
    sideLeft[200] = c.value;
    run ({ &left, &right, &sideLeft, &sideRight });
    // The default alignment is zero, so the sample at 100 leaves at 598 and the one at 700 at
    // 1198, both well inside the 4096 samples played.
    EXPECT_EQ (left[100 + latencyAt48k], c.out);
    EXPECT_EQ (right[700 + latencyAt48k], c.out);
    for (size_t i = 0; i < left.size(); ++i)
    {
        ASSERT_TRUE (std::isfinite (left[i])) << i;
        ASSERT_TRUE (std::isfinite (right[i])) << i;
    }
    // A NaN that got into a running sum would stay in it, so the meters are read at the end of the
    // run, long after the bad samples.
    for (float v : { p.engine.snapshot.publishedCorrelationBefore.load(), p.engine.snapshot.publishedCorrelationAfter.load() })
    {
        EXPECT_TRUE (std::isfinite (v));
        EXPECT_LE (std::fabs (v), 1.0f);
    }
}

INSTANTIATE_TEST_SUITE_P (Values, BadInput, ::testing::Values (
    BadInputCase { std::numeric_limits<float>::infinity(), 0.0f },
    BadInputCase { std::numeric_limits<float>::quiet_NaN(), 0.0f },
    BadInputCase { 5000.0f, 1000.0f }));

TEST_F (Driver, aBlockBeforePrepareToPlayPassesUnchanged)
{
    useLayout (juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo());
    const auto a = noise (256, 11), b = noise (256, 12);
    Signal left = a, right = b, sideLeft = a, sideRight = b;
    run ({ &left, &right, &sideLeft, &sideRight }, 256);
    EXPECT_EQ (left, a);
    EXPECT_EQ (right, b);
    EXPECT_EQ (p.engine.snapshot.publishedTrackPresent.load(), false);
}
}   // namespace
