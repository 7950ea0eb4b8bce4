// A group in each format, as a host drives it: two instances of the bundle in one process, one
// the Reference of group A, the other an Align member whose track is the reference a fractional
// number of samples late. No routing: the member reads the reference through the module's group
// table, matched by the host's timeline position. Instances of the VST3 and of the LV2 module
// are two modules and two tables; each test keeps to one.
#include <juce_audio_processors/juce_audio_processors.h>
#include "HostSignals.h"
#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace
{
using namespace hosttest;

struct PlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (position > lastGiven)
            return {};
        PositionInfo info;
        info.setTimeInSamples (position);
        info.setIsPlaying (true);
        return info;
    }

    int64_t position = 0;
    int64_t lastGiven = INT64_MAX;   // positions after this one are not given
};

void setChoice (juce::AudioPluginInstance& plugin, const char* name, int index, int steps)
{
    auto* parameter = parameterNamed (plugin, name);
    ASSERT_NE (parameter, nullptr) << name;
    parameter->setValueNotifyingHost ((float) index / (float) (steps - 1));
}

struct Group
{
    explicit Group (Format format)
        : reference (loadBundle (format, rate, block)), member (loadBundle (format, rate, block))
    {
        for (auto* plugin : { reference.get(), member.get() })
        {
            if (plugin == nullptr)
                return;
            setChoice (*plugin, "Group", 1, 9);   // "A"
            plugin->setPlayHead (&head);
        }
        setChoice (*reference, "Role", 1, 2);     // "Reference"
        for (auto* plugin : { reference.get(), member.get() })
            plugin->prepareToPlay (rate, block);
    }

    // Plays `seconds` of the tones through both, the member's copy `late` samples late, and
    // returns the member's learned offset in samples.
    double play (double seconds, double late)
    {
        const int total = (int) (seconds * rate) / block * block;
        const Tones tones (120, rate, 40.0, 12000.0, 11);
        const auto original = tones.render (total, 0.0);
        const auto delayed = tones.render (total, late);
        juce::AudioBuffer<float> buffer (bufferChannels (*member), block);
        juce::MidiBuffer midi;
        for (int start = 0; start < total; start += block, head.position += block)
            for (auto* plugin : { reference.get(), member.get() })
            {
                const auto& source = plugin == reference.get() ? original : delayed;
                buffer.clear();
                for (int ch = 0; ch < plugin->getMainBusNumInputChannels(); ++ch)
                    buffer.copyFrom (ch, 0, source.data() + start, block);
                plugin->processBlock (buffer, midi);
            }
        auto learned = learnedOf (*member);
        return learned != nullptr ? learned->getDoubleAttribute ("offsetSeconds") * rate : -1.0;
    }

    static constexpr double rate = 48000.0;
    static constexpr int block = 512;
    PlayHead head;
    std::unique_ptr<juce::AudioPluginInstance> reference, member;
};
} // namespace

HOST_TEST_SUITE (HostedGroup);

TEST_P (HostedGroup, memberLocksOntoTheReferenceOfItsGroupWithoutRouting)
{
    Group group (GetParam());
    ASSERT_NE (group.reference, nullptr);
    ASSERT_NE (group.member, nullptr);
    EXPECT_NEAR (group.play (3.0, 23.7), 23.7, 0.05);
}

#if JUCE_PLUGINHOST_LV2
// An LV2 host sends the position when the transport starts, stops or jumps (Ardour does so), not
// with every block; between two such updates the timeline runs on by itself.
TEST (HostedLv2Group, memberLocksWhenTheHostSendsThePositionOnlyAtTheStart)
{
    Group group (Format::lv2);
    ASSERT_NE (group.reference, nullptr);
    ASSERT_NE (group.member, nullptr);
    group.head.lastGiven = 0;
    EXPECT_NEAR (group.play (3.0, 23.7), 23.7, 0.05);
}
#endif
