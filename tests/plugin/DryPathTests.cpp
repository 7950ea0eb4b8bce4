// The latency-matched dry path, the BYPASS ALL crossfade and the host bypass.
//
// Where the processed signal matters, a twin instance fed the same input with BYPASS ALL off
// supplies it: both engines start from the same state, so the subject's output must be the
// twin's output mixed with the dry copy by exactly the expected gain.
#include "ShellTestSupport.h"
#include "tests/support/TestAccess.h"
#include "plugin/BypassCrossfade.h"

#include <cmath>
#include <vector>

using namespace brisquel;   // the plug-in's own types

using namespace shelltest;
using Set = juce::AudioChannelSet;

namespace
{
// With BYPASS ALL fully on, a block's output must be its input delayed by exactly `latency`
// samples, bit for bit: whether it came out of the ring straight into the output, or through the
// dry block (a block that does not fit beside the latency in the ring).
void expectDelayedInput (const juce::AudioBuffer<float>& out, int64_t start, int n, int channels, int latency)
{
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (out.getSample (ch, i), signal (ch, start + i - latency))
                << "channel " << ch << ", sample " << (start + i);
}

void expectDryIsDelayedInput (const Stream& s, int n, int channels, int latency)
{
    expectDelayedInput (s.buffer, s.start, n, channels, latency);
}

// Runs a twin with BYPASS ALL off and the subject with it on, block by block, on one input.
struct TwinRun
{
    TwinRun (const Set& main, double rate, int maximumBlock, bool subjectStartsOn)
    {
        GroupTable::instance().bypassAll.store (false);
        configure (twin, main, Set::disabled(), rate, maximumBlock);
        GroupTable::instance().bypassAll.store (subjectStartsOn);
        configure (subject, main, Set::disabled(), rate, maximumBlock);
    }

    // Processes n samples; `on` is BYPASS ALL as the subject sees it.
    void run (int n, bool on)
    {
        auto& in = input.next (n);
        twinOut.makeCopyOf (in);
        subjectOut.makeCopyOf (in);
        GroupTable::instance().bypassAll.store (false);
        twin.processBlock (twinOut, midi);
        GroupTable::instance().bypassAll.store (on);
        subject.processBlock (subjectOut, midi);
    }

    BrisquelProcessor twin, subject;
    Stream input { subject };
    juce::AudioBuffer<float> twinOut, subjectOut;
    juce::MidiBuffer midi;
};

void expectMixedOutput (const TwinRun& r, const std::vector<float>& gains, int channels)
{
    for (int ch = 0; ch < channels; ++ch)
        for (size_t i = 0; i < gains.size(); ++i)
        {
            const float processed = r.twinOut.getSample (ch, (int) i);
            const float dry = signal (ch, r.input.start + (int64_t) i - r.subject.getLatencySamples());
            // Fully on, the dry copy itself (the mix would round it).
            const float expected = gains[i] == 1.0f ? dry : processed + (dry - processed) * gains[i];
            ASSERT_EQ (r.subjectOut.getSample (ch, (int) i), expected) << "channel " << ch << ", sample " << i;
        }
}

// The gain after each sample of a ramp from `from` towards `target`, accumulated in single precision.
std::vector<float> rampGains (float from, float target, double rate, int n)
{
    const auto step = (float) (1.0 / std::max (rate * 0.02, 1.0));
    std::vector<float> gains;
    float g = from;
    for (int i = 0; i < n; ++i)
    {
        g = target > g ? std::min (g + step, target) : std::max (g - step, target);
        gains.push_back (g);
    }
    return gains;
}
}   // namespace

class DryPathTest : public ShellTest
{
};

TEST_F (DryPathTest, dryPathDelaysByReportedLatencyOnEveryMainChannel)
{
    for (const auto& main : { Set::mono(), Set::stereo() })
    {
        SCOPED_TRACE (main.getDescription());
        setBypassAll (true);
        BrisquelProcessor p;
        ASSERT_TRUE (configure (p, main, Set::stereo(), 48000.0, 512));
        const int latency = p.getLatencySamples();
        ASSERT_EQ (latency, 498);
        Stream s (p);
        // Block sizes that straddle the latency and wrap the ring several times; 2544 is the
        // longest that fits beside the latency in the ring of 3042.
        for (int n : { 1, 37, 512, 497, 498, 499, 8192, 3000, 3042, 64, 2544, 2545, 4096, 8192 })
        {
            p.processBlock (s.next (n), s.midi);
            expectDryIsDelayedInput (s, n, main.size(), latency);
        }
        // Small blocks, whose reads and writes each cross the end of the ring inside a block.
        for (int b = 0; b < 100; ++b)
        {
            p.processBlock (s.next (37), s.midi);
            expectDryIsDelayedInput (s, 37, main.size(), latency);
        }
        // A mono main bus leaves the second dry channel untouched.
        if (main.size() == 1)
            EXPECT_EQ (internals (p).dryBlock().getMagnitude (1, 0, internals (p).dryBlock().getNumSamples()), 0.0f);
    }
}

TEST_F (DryPathTest, dryDelayFollowsTheReportedLatencyAtTheTimerTick)
{
    setBypassAll (true);
    BrisquelProcessor p;
    ASSERT_TRUE (configure (p, Set::stereo(), Set::stereo(), 44100.0, 256));
    Stream s (p);
    for (int b = 0; b < 20; ++b)
        p.processBlock (s.next (256), s.midi);
    expectDryIsDelayedInput (s, 256, 2, 459);

    // The ring holds the history, so the new delay applies from the first block after the tick.
    setPlain (p, "range", 0.0f);
    p.processBlock (s.next (256), s.midi);
    expectDryIsDelayedInput (s, 256, 2, 459);
    p.timerCallback();
    p.processBlock (s.next (256), s.midi);
    expectDryIsDelayedInput (s, 256, 2, 129);

    setPlain (p, "mode", 1.0f);
    setPlain (p, "range", 3.0f);
    p.timerCallback();
    ASSERT_EQ (p.getLatencySamples(), 2948);
    for (int b = 0; b < 20; ++b)
    {
        p.processBlock (s.next (256), s.midi);
        expectDryIsDelayedInput (s, 256, 2, 2948);
    }
}

// A group Reference reports no latency and passes its audio through unchanged.
TEST_F (DryPathTest, withZeroLatencyTheDryCopyIsTheInputAndBypassAllLeavesItUnchanged)
{
    BrisquelProcessor p;
    setPlain (p, "group", 1.0f);
    setPlain (p, "role", 1.0f);
    ASSERT_TRUE (configure (p, Set::stereo(), Set::disabled(), 48000.0, 512));
    ASSERT_EQ (p.getLatencySamples(), 0);
    Stream s (p);
    for (int b = 0; b < 8; ++b)
    {
        setBypassAll (b >= 3);
        auto& buffer = s.next (512);
        p.processBlock (buffer, s.midi);
        if (b >= 3)
            expectDryIsDelayedInput (s, 512, 2, 0);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ (buffer.getSample (ch, i), signal (ch, s.start + i)) << "block " << b;
    }
    EXPECT_EQ (internals (p).bypassGain(), 1.0f);
}

TEST_F (DryPathTest, bypassAllFullyOnOutputsTheDryCopyOnMonoAndStereo)
{
    for (const auto& main : { Set::mono(), Set::stereo() })
    {
        SCOPED_TRACE (main.getDescription());
        TwinRun r (main, 48000.0, 512, true);
        EXPECT_EQ (internals (r.subject).bypassGain(), 1.0f);
        for (int b = 0; b < 6; ++b)
        {
            r.run (512, true);
            expectMixedOutput (r, std::vector<float> (512, 1.0f), main.size());
            expectDelayedInput (r.subjectOut, r.input.start, 512, main.size(), 498);
        }
    }
}

// Already on at preparation: no ramp, the very first block is dry.
TEST_F (DryPathTest, bypassAllOnAtPrepareMakesTheFirstBlockFullyDry)
{
    TwinRun r (Set::stereo(), 48000.0, 512, true);
    ASSERT_EQ (internals (r.subject).bypassGain(), 1.0f);
    r.run (512, true);
    expectMixedOutput (r, std::vector<float> (512, 1.0f), 2);
    EXPECT_EQ (internals (r.subject).bypassGain(), 1.0f);
}

// step = 1/960 in single precision: the gain lands on exactly 1 at the 961st sample and
// on exactly 0 after the same number of samples on the way back.
TEST_F (DryPathTest, bypassAllRampReachesExactlyOneAtThe961stSampleAndReturnsToZero)
{
    BrisquelProcessor p;
    ASSERT_TRUE (configure (p, Set::stereo(), Set::stereo(), 48000.0, 512));
    Stream s (p);
    const auto step = (float) (1.0 / 960.0);

    setBypassAll (true);
    float expected = 0.0f;
    for (int i = 1; i <= 961; ++i)
    {
        p.processBlock (s.next (1), s.midi);
        expected = std::min (expected + step, 1.0f);
        ASSERT_EQ (internals (p).bypassGain(), expected) << "sample " << i;
        if (i < 961)
            ASSERT_LT (internals (p).bypassGain(), 1.0f) << "sample " << i;
    }
    EXPECT_EQ (internals (p).bypassGain(), 1.0f);

    setBypassAll (false);
    for (int i = 1; i <= 961; ++i)
    {
        p.processBlock (s.next (1), s.midi);
        expected = std::max (expected - step, 0.0f);
        ASSERT_EQ (internals (p).bypassGain(), expected) << "sample " << i;
        if (i < 961)
            ASSERT_GT (internals (p).bypassGain(), 0.0f) << "sample " << i;
    }
    EXPECT_EQ (internals (p).bypassGain(), 0.0f);
}

// The gain moves per sample before that sample is mixed, in both directions, and the
// crossfade stops once it is back at 0.
TEST_F (DryPathTest, bypassAllCrossfadesLinearlyOver20msAndThenStops)
{
    TwinRun r (Set::stereo(), 48000.0, 2048, false);
    r.run (2048, false);
    expectMixedOutput (r, std::vector<float> (2048, 0.0f), 2);

    r.run (2048, true);
    const auto up = rampGains (0.0f, 1.0f, 48000.0, 2048);
    expectMixedOutput (r, up, 2);
    EXPECT_LT (up[959], 1.0f);
    EXPECT_EQ (up[960], 1.0f);

    // Switched off part way through a block boundary: the ramp starts from 1 in the next block.
    r.run (500, false);
    const auto down = rampGains (1.0f, 0.0f, 48000.0, 500);
    expectMixedOutput (r, down, 2);
    r.run (2048, false);
    const auto rest = rampGains (down.back(), 0.0f, 48000.0, 2048);
    expectMixedOutput (r, rest, 2);
    EXPECT_EQ (rest[460], 0.0f);
    EXPECT_GT (rest[459], 0.0f);
    EXPECT_EQ (internals (r.subject).bypassGain(), 0.0f);

    // Back at 0: the subject's output is the processed signal, sample for sample.
    r.run (2048, false);
    expectMixedOutput (r, std::vector<float> (2048, 0.0f), 2);
}

// Blocks with BYPASS ALL off and no crossfade under way only write the ring; a switch to BYPASS ALL
// after any run of them finds the dry history they left. A rate of 0 switches within one sample,
// so the blocks between the probes have no crossfade.
TEST_F (DryPathTest, blocksWithoutACrossfadeKeepTheDryHistory)
{
    BrisquelProcessor p;
    p.prepareToPlay (48000.0, 512);
    ASSERT_EQ (p.getLatencySamples(), 498);
    Stream s (p);
    for (int n : { 1, 37, 497, 498, 499, 512, 3000, 8192, 64 })
    {
        SCOPED_TRACE (testing::Message() << "blocks of " << n);
        for (int b = 0; b < 3; ++b)
            p.processBlock (s.next (n), s.midi);
        ASSERT_EQ (internals (p).bypassGain(), 0.0f);
        setBypassAll (true);
        auto& probe = s.next (37);
        p.processBlock (probe, s.midi);
        expectDryIsDelayedInput (s, 37, 2, 498);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 37; ++i)
                ASSERT_EQ (probe.getSample (ch, i), signal (ch, s.start + i - 498));
        setBypassAll (false);
        p.processBlock (s.next (1), s.midi);
    }
}

// Where the processed and the dry signal differ, mixing at a gain of 1 rounds: fully on, the
// output must be the dry copy bit for bit, from the sample the ramp arrives on; on the way there
// and back, the mix.
TEST (BypassCrossfade, fullyOnIsTheDryCopyBitForBitAndTheRampMixes)
{
    constexpr int n = 4096;
    juce::Random random (7);
    std::vector<float> processed (n), dryIn (n);
    for (int i = 0; i < n; ++i)
    {
        processed[(size_t) i] = random.nextFloat() * 2.0f - 1.0f;
        dryIn[(size_t) i] = (random.nextFloat() * 2.0f - 1.0f) * 0.01f;
    }
    struct Case
    {
        float from, target, step;
    };
    const Case cases[] = { { 1.0f, 1.0f, 0.001f }, { 0.0f, 1.0f, 0.001f }, { 0.5f, 1.0f, 1.0f }, { 1.0f, 0.0f, 0.001f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.from << " towards " << c.target);
        auto out = processed;
        float* outs[1] = { out.data() };
        const float* drys[1] = { dryIn.data() };
        const float end = bypassCrossfade (outs, drys, 1, n, c.from, c.target, c.step);
        EXPECT_EQ (end, c.target);
        float g = c.from;
        for (int i = 0; i < n; ++i)
        {
            if (g != c.target)
                g = c.target > g ? std::min (g + c.step, c.target) : std::max (g - c.step, c.target);
            const float p = processed[(size_t) i], d = dryIn[(size_t) i];
            ASSERT_EQ (out[(size_t) i], g == 1.0f ? d : p + (d - p) * g) << "sample " << i << ", gain " << g;
        }
    }
}

TEST_F (DryPathTest, hostRateZeroSwitchesBypassAllWithinOneSample)
{
    BrisquelProcessor p;
    p.prepareToPlay (48000.0, 512);   // no rate details set: getSampleRate() is 0
    ASSERT_EQ (p.getSampleRate(), 0.0);
    Stream s (p);
    setBypassAll (true);
    p.processBlock (s.next (1), s.midi);
    EXPECT_EQ (internals (p).bypassGain(), 1.0f);
    setBypassAll (false);
    p.processBlock (s.next (1), s.midi);
    EXPECT_EQ (internals (p).bypassGain(), 0.0f);
}

// A block of exactly max(announced, 8192) samples gets the dry path; one sample more passes
// the processed output and leaves the ring and the gain alone.
TEST_F (DryPathTest, blockLongerThanTheDryBlockSkipsTheDryPath)
{
    for (int announced : { 512, 10000 })
    {
        SCOPED_TRACE (testing::Message() << "announced " << announced);
        const int limit = std::max (announced, 8192);
        TwinRun r (Set::stereo(), 48000.0, announced, true);
        const int ringLength = internals (r.subject).dryRing().getNumSamples();

        r.run (limit, true);
        expectMixedOutput (r, std::vector<float> ((size_t) limit, 1.0f), 2);
        expectDelayedInput (r.subjectOut, r.input.start, limit, 2, 498);
        const int writePos = internals (r.subject).dryRingWritePos();
        EXPECT_EQ (writePos, limit % ringLength);

        r.run (limit + 1, true);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < limit + 1; ++i)
                ASSERT_EQ (r.subjectOut.getSample (ch, i), r.twinOut.getSample (ch, i));
        // No dry copy for that block, but the ring keeps taking the input, so the blocks after it
        // still find their dry history.
        EXPECT_EQ (internals (r.subject).dryRingWritePos(), (writePos + limit + 1) % ringLength);
        EXPECT_EQ (internals (r.subject).bypassGain(), 1.0f);

        // And the gain does not move either while BYPASS ALL changes over such a block.
        r.run (limit + 1, false);
        EXPECT_EQ (internals (r.subject).bypassGain(), 1.0f);
    }
}

TEST_F (DryPathTest, unpreparedInstanceHasNoDryPathAndPassesTheProcessedSignal)
{
    BrisquelProcessor p;
    Stream s (p);
    setBypassAll (true);
    auto& buffer = s.next (256);
    p.processBlock (buffer, s.midi);
    EXPECT_EQ (internals (p).bypassGain(), 0.0f);
    EXPECT_EQ (internals (p).dryRingWritePos(), 0);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 256; ++i)
            ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i)));
}

class HostBypass : public ShellTest
{
};

TEST_F (HostBypass, bypassedBlocksDelayTheInputByExactlyTheLatency)
{
    for (const auto& main : { Set::mono(), Set::stereo() })
    {
        SCOPED_TRACE (main.getDescription());
        BrisquelProcessor p;
        ASSERT_TRUE (configure (p, main, Set::stereo(), 48000.0, 512));
        Stream s (p);
        for (int n : { 100, 398, 1, 512, 3042, 7 })
        {
            auto& buffer = s.next (n);
            p.processBlockBypassed (buffer, s.midi);
            for (int ch = 0; ch < main.size(); ++ch)
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ (buffer.getSample (ch, i), signal (ch, s.start + i - 498)) << "sample " << (s.start + i);
        }
    }
}

// Both block routines share the ring: switching the host bypass keeps the dry history whole.
// With BYPASS ALL off the processed blocks only write the ring, and the bypassed blocks after them
// read what they wrote; with it on they read their dry copy out of it too.
TEST_F (HostBypass, switchingBypassBackAndForthContinuesTheSameRing)
{
    for (const bool bypassAll : { false, true })
    {
        SCOPED_TRACE (bypassAll ? "BYPASS ALL on" : "BYPASS ALL off");
        setBypassAll (bypassAll);
        BrisquelProcessor p;
        ASSERT_TRUE (configure (p, Set::stereo(), Set::stereo(), 48000.0, 1024));
        Stream s (p);
        const bool bypassed[] = { false, true, false, false, true, true, false, true, false };
        const int sizes[] = { 700, 300, 1024, 13, 498, 1, 1000, 2500, 600 };
        for (int b = 0; b < 9; ++b)
        {
            SCOPED_TRACE (testing::Message() << "block " << b << (bypassed[b] ? " bypassed" : " processed"));
            auto& buffer = s.next (sizes[b]);
            if (bypassed[b])
            {
                p.processBlockBypassed (buffer, s.midi);
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < sizes[b]; ++i)
                        ASSERT_EQ (buffer.getSample (ch, i), signal (ch, s.start + i - 498));
            }
            else
            {
                p.processBlock (buffer, s.midi);
                if (bypassAll)
                    expectDryIsDelayedInput (s, sizes[b], 2, 498);
            }
        }
    }
}

TEST_F (HostBypass, bypassedBlocksLeaveTheBypassAllGainAlone)
{
    BrisquelProcessor p;
    ASSERT_TRUE (configure (p, Set::stereo(), Set::stereo(), 48000.0, 512));
    Stream s (p);
    setBypassAll (true);
    p.processBlockBypassed (s.next (512), s.midi);
    EXPECT_EQ (internals (p).bypassGain(), 0.0f);
    p.processBlock (s.next (10), s.midi);
    EXPECT_GT (internals (p).bypassGain(), 0.0f);
    const float g = internals (p).bypassGain();
    setBypassAll (false);
    p.processBlockBypassed (s.next (512), s.midi);
    EXPECT_EQ (internals (p).bypassGain(), g);
}

TEST_F (HostBypass, bypassedWithZeroLatencyPassesTheInputUnchanged)
{
    BrisquelProcessor p;
    setPlain (p, "group", 2.0f);
    setPlain (p, "role", 1.0f);
    ASSERT_TRUE (configure (p, Set::stereo(), Set::disabled(), 48000.0, 512));
    ASSERT_EQ (p.getLatencySamples(), 0);
    Stream s (p);
    auto& buffer = s.next (512);
    p.processBlockBypassed (buffer, s.midi);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), signal (ch, s.start + i));
}

TEST_F (HostBypass, resetClearsTheRingAndRestartsTheDelay)
{
    BrisquelProcessor p;
    ASSERT_TRUE (configure (p, Set::stereo(), Set::stereo(), 48000.0, 512));
    Stream s (p);
    for (int b = 0; b < 4; ++b)
        p.processBlockBypassed (s.next (512), s.midi);
    p.reset();
    EXPECT_EQ (internals (p).dryRingWritePos(), 0);
    EXPECT_EQ (internals (p).dryRing().getMagnitude (0, internals (p).dryRing().getNumSamples()), 0.0f);
    EXPECT_EQ (internals (p).expectedPosition(), INT64_MIN);

    // After the reset the delayed output starts from silence again.
    auto& buffer = s.next (512);
    p.processBlockBypassed (buffer, s.midi);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (buffer.getSample (ch, i), i < 498 ? 0.0f : signal (ch, s.start + i - 498));
}
