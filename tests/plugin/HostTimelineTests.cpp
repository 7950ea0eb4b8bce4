// The timeline the group protocol reads, block by block, from hosts that give the position with
// every block, only when the transport changes (LV2 hosts such as Ardour), or never.
#include "plugin/HostTimeline.h"

#include <gtest/gtest.h>

#include <vector>

using namespace brisquel;   // the plug-in's own types

namespace
{
// What the host says at one block: nothing, or a position and whether it plays.
struct Say
{
    bool gives;
    int64_t position;
    bool playing;
};

struct ScriptedHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! now.gives)
            return {};
        PositionInfo info;
        info.setTimeInSamples (now.position);
        info.setIsPlaying (now.playing);
        return info;
    }

    Say now {};
};

struct Step
{
    Say host;
    int64_t position;   // what the timeline then gives for the block
    bool playing;
};
}   // namespace

TEST (HostTimeline, followsTheHostAndRunsOnBetweenItsUpdates)
{
    constexpr int n = 100;
    const Say silent { false, 0, false };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        { "every block", { { { true, 5000, true }, 5000, true }, { { true, 5100, true }, 5100, true }, { { true, 7000, true }, 7000, true } } },
        { "only at the start", { { { true, 5000, true }, 5000, true }, { silent, 5100, true }, { silent, 5200, true } } },
        { "a jump, then nothing", { { { true, 5000, true }, 5000, true }, { { true, 900, true }, 900, true }, { silent, 1000, true } } },
        { "a stop holds the position", { { { true, 5000, true }, 5000, true }, { { true, 5100, false }, 5100, false }, { silent, 5100, false } } },
        { "never", { { silent, 0, false }, { silent, 0, false } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedHead head;
        HostTimeline timeline;
        for (size_t k = 0; k < c.steps.size(); ++k)
        {
            head.now = c.steps[k].host;
            timeline.advance (&head, n);
            EXPECT_EQ (timeline.position, c.steps[k].position) << "block " << k;
            EXPECT_EQ (timeline.playing, c.steps[k].playing) << "block " << k;
        }
    }
}

TEST (HostTimeline, withoutAPlayHeadCountsAsStopped)
{
    HostTimeline timeline;
    timeline.advance (nullptr, 512);
    EXPECT_FALSE (timeline.playing);
    EXPECT_FALSE (timeline.known);
}
