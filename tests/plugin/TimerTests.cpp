// The processor timer: the reported latency follows the parameters within one tick, and a tick
// with nothing changed tells the host nothing.
#include "GroupTestSupport.h"

using namespace brisquel;   // the plug-in's own types

using namespace grouptest;

namespace
{
// Counts what the host would hear about.
struct HostListener : juce::AudioProcessorListener
{
    // Pure virtual in JUCE, so it must be defined; a parameter's own change arrives here and stays
    // out of `changes`.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        ++changes;
        // `latencyChanges` counts a subset of `changes`, so equal totals mean that no notification
        // came without the latency flag.
        if (details.latencyChanged)
            ++latencyChanges;
    }

    int changes = 0;
    int latencyChanges = 0;
};

struct TimerCase
{
    const char* name;
    double sampleRate;
    float mode, range, group, role, stereo;   // plain values / choice indices
    // Latency in samples: with the default parameters after prepareToPlay, then one tick after the
    // five settings above.
    int before, after;
};
}   // namespace

class LatencyTick : public GroupTest, public ::testing::WithParamInterface<TimerCase>
{
};

TEST_P (LatencyTick, oneTickReportsTheNewLatencyOnce)
{
    const auto c = GetParam();
    BrisquelProcessor p;
    p.prepareToPlay (c.sampleRate, 512);
    ASSERT_EQ (p.getLatencySamples(), c.before);
    HostListener host;
    // Added after prepareToPlay, so nothing the preparation notifies is counted. From here on the
    // body uses EXPECT only: a failed ASSERT would return before removeListener, and `host`,
    // declared after `p`, is destroyed first.
    p.addListener (&host);

    setPlain (p, "mode", c.mode);
    setPlain (p, "range", c.range);
    setPlain (p, "group", c.group);
    setPlain (p, "role", c.role);
    setPlain (p, "stereo", c.stereo);
    EXPECT_EQ (p.getLatencySamples(), c.before) << "the audio thread never reports latency itself";
    p.timerCallback();
    EXPECT_EQ (p.getLatencySamples(), c.after);
    EXPECT_EQ (host.latencyChanges, c.before != c.after ? 1 : 0);

    for (int i = 0; i < 10; ++i)
        p.timerCallback();
    EXPECT_EQ (host.latencyChanges, c.before != c.after ? 1 : 0) << "unchanged settings notify nothing";
    EXPECT_EQ (host.changes, host.latencyChanges);
    p.removeListener (&host);
}

INSTANTIATE_TEST_SUITE_P (Settings, LatencyTick, ::testing::Values (
    TimerCase { "Time + Spectral at 48 kHz", 48000.0, 1, 2, 0, 0, 0, 498, 2546 },
    TimerCase { "Range 20 ms at 44.1 kHz", 44100.0, 0, 3, 0, 0, 0, 459, 900 },
    TimerCase { "group Reference", 48000.0, 0, 2, 1, 1, 0, 498, 0 },
    TimerCase { "group Reference in Time + Spectral", 48000.0, 1, 2, 8, 1, 0, 498, 0 },
    TimerCase { "stereo overrides the Reference role", 48000.0, 0, 2, 1, 1, 1, 498, 498 },
    TimerCase { "Role Reference without a group", 48000.0, 0, 2, 0, 1, 0, 498, 498 },
    TimerCase { "unchanged", 96000.0, 0, 2, 0, 0, 0, 978, 978 }),
    [] (const auto& info)
    {
        // GoogleTest wants unique alphanumeric names: "Range 20 ms at 44.1 kHz" becomes
        // Range20msat441kHz. Two names that differ only in spaces or punctuation would collide.
        auto name = juce::String (info.param.name).retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
        return name.toStdString();
    });

TEST_F (GroupTest, referenceSwitchedToStereoGetsTheEngineLatencyBack)
{
    BrisquelProcessor p;
    p.prepareToPlay (48000.0, 512);
    setPlain (p, "group", 1);
    setPlain (p, "role", 1);
    p.timerCallback();
    // Without this check the final 498 would also pass if the role had never taken effect.
    ASSERT_EQ (p.getLatencySamples(), 0);
    setPlain (p, "stereo", 1);
    p.timerCallback();
    EXPECT_EQ (p.getLatencySamples(), 498);
}

TEST_F (GroupTest, latencyFollowsAutomationOfRangeWithoutAnEditor)
{
    BrisquelProcessor p;
    p.prepareToPlay (48000.0, 512);
    const int expected[] = { 138, 258, 498, 978 };
    // Starting from the default index 2, every step changes the latency (498 to 978, 498, 258,
    // 138), so a tick that missed one would fail.
    for (int r = 3; r >= 0; --r)
    {
        // A host automates with normalised values.
        p.apvts.getParameter ("range")->setValueNotifyingHost ((float) r / 3.0f);
        p.timerCallback();
        EXPECT_EQ (p.getLatencySamples(), expected[r]) << "range index " << r;
    }
}
