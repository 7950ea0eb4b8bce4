// A group in each format, as a host drives it: two instances of the bundle in one process, one
// the Reference of group A, the other an Align member whose track is the reference a fractional
// number of samples late. No routing: the member reads the reference through the module's group
// table, matched by the host's timeline position. Instances of the VST3 and of the LV2 module
// are two modules and two tables; each test keeps to one.
#include <juce_audio_processors/juce_audio_processors.h>
#include "HostSignals.h"
#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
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
        {
            letHostCatchUp (*plugin);
            plugin->prepareToPlay (rate, block);
        }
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
    HostedPlugin reference, member;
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

// Every instance of a group reports the latency of its widest member, and the Reference delays its
// own audio by it: a member of +/-20 ms 30 samples late leaves in time with the Reference's output.
TEST_P (HostedGroup, referenceAndAWiderMemberReportOneLatencyAndLeaveInTime)
{
    Group group (GetParam());
    ASSERT_NE (group.reference, nullptr);
    ASSERT_NE (group.member, nullptr);
    setChoice (*group.member, "Range", 3, 4);   // "+/-20 ms"
    // The member counts its need at a timer tick, the Reference reports it at its next; an LV2
    // host reads each report after a block, so blocks of silence run meanwhile.
    juce::AudioBuffer<float> silence (bufferChannels (*group.member), Group::block);
    juce::MidiBuffer none;
    bool settled = false;
    for (int tick = 0; tick < 30 && ! settled; ++tick)
    {
        pumpMessagesUntil ([] { return false; }, 100);
        for (auto* plugin : { group.reference.get(), group.member.get() })
        {
            silence.clear();
            plugin->processBlock (silence, none);
        }
        settled = group.reference->getLatencySamples() == 978 && group.member->getLatencySamples() == 978;
    }
    ASSERT_TRUE (settled) << "Reference " << group.reference->getLatencySamples() << ", member "
                          << group.member->getLatencySamples();

    constexpr int late = 30;
    const int total = 3 * 48000 / Group::block * Group::block;
    const Tones tones (120, Group::rate, 40.0, 12000.0, 11);
    const auto original = tones.render (total, 0.0);
    const auto delayed = tones.render (total, late);
    juce::AudioBuffer<float> buffer (bufferChannels (*group.member), Group::block);
    juce::MidiBuffer midi;
    std::vector<float> referenceOut, memberOut;
    for (int start = 0; start < total; start += Group::block, group.head.position += Group::block)
        for (auto* plugin : { group.reference.get(), group.member.get() })
        {
            const auto& source = plugin == group.reference.get() ? original : delayed;
            buffer.clear();
            for (int ch = 0; ch < plugin->getMainBusNumInputChannels(); ++ch)
                buffer.copyFrom (ch, 0, source.data() + start, Group::block);
            plugin->processBlock (buffer, midi);
            auto& out = plugin == group.reference.get() ? referenceOut : memberOut;
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + Group::block);
        }

    // The Reference is a plain delay; once locked, the member's output is the Reference's.
    double referenceError = 0.0, residual = 0.0, energy = 0.0;
    for (size_t i = 978; i < referenceOut.size(); ++i)
        referenceError = std::max (referenceError, (double) std::abs (referenceOut[i] - original[i - 978]));
    for (size_t i = referenceOut.size() - 24000; i < referenceOut.size(); ++i)
    {
        residual += std::pow (memberOut[i] - referenceOut[i], 2.0);
        energy += std::pow (referenceOut[i], 2.0);
    }
    EXPECT_LT (referenceError, 1.0e-6);
    EXPECT_LT (residual, 1.0e-3 * energy) << "the member's residual against the Reference's output";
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
