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
        setChoice (*reference, "Role", 1, 2);   // "Reference"
        for (auto* plugin : { reference.get(), member.get() })
        {
            letHostCatchUp (*plugin);
            plugin->prepareToPlay (rate, block);
        }
    }

    // Plays `seconds` of the tones through both, the member's copy `late` samples late, and
    // returns the member's learned offset in samples; the first channel of what each puts out
    // goes into the outputs given.
    double play (double seconds, double late, std::vector<float>* referenceOut = nullptr, std::vector<float>* memberOut = nullptr)
    {
        return play (Tones (120, rate, 40.0, 12000.0, 11), seconds, late, referenceOut, memberOut);
    }

    template <typename Signal>
    double play (const Signal& signal, double seconds, double late, std::vector<float>* referenceOut = nullptr,
                 std::vector<float>* memberOut = nullptr)
    {
        const int total = (int) (seconds * rate) / block * block;
        original = signal.render (total, 0.0);
        const auto delayed = signal.render (total, late);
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
                if (auto* out = plugin == reference.get() ? referenceOut : memberOut)
                    out->insert (out->end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
            }
        auto learned = learnedOf (*member);
        return learned != nullptr ? learned->getDoubleAttribute ("offsetSeconds") * rate : -1.0;
    }

    // Silent blocks between timer ticks until both report `latency` (the member counts its need
    // at a tick, the Reference reports it at its next; an LV2 host reads each report after a block).
    bool settleAt (int latency)
    {
        juce::AudioBuffer<float> silence (bufferChannels (*member), block);
        juce::MidiBuffer none;
        for (int tick = 0; tick < 30; ++tick)
        {
            pumpMessagesUntil ([] { return false; }, 100);
            for (auto* plugin : { reference.get(), member.get() })
            {
                silence.clear();
                plugin->processBlock (silence, none);
            }
            if (reference->getLatencySamples() == latency && member->getLatencySamples() == latency)
                return true;
        }
        return false;
    }

    // Once the member is locked its output is the Reference's: the residual over the last half
    // second against the Reference's energy, and how far the Reference is from a plain delay.
    static double residualShare (const std::vector<float>& referenceOut, const std::vector<float>& memberOut)
    {
        double residual = 0.0, energy = 0.0;
        for (size_t i = referenceOut.size() - 24000; i < referenceOut.size(); ++i)
        {
            residual += std::pow (memberOut[i] - referenceOut[i], 2.0);
            energy += std::pow (referenceOut[i], 2.0);
        }
        return residual / energy;
    }
    double referenceError (const std::vector<float>& referenceOut, int latency) const
    {
        double error = 0.0;
        for (size_t i = (size_t) latency; i < referenceOut.size(); ++i)
            error = std::max (error, (double) std::abs (referenceOut[i] - original[i - (size_t) latency]));
        return error;
    }

    static constexpr double rate = 48000.0;
    static constexpr int block = 512;
    PlayHead head;
    HostedPlugin reference, member;
    std::vector<float> original;   // what the Reference was last played
};
}   // namespace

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
    ASSERT_TRUE (group.settleAt (978)) << "Reference " << group.reference->getLatencySamples() << ", member "
                                       << group.member->getLatencySamples();

    std::vector<float> referenceOut, memberOut;
    group.play (3.0, 30, &referenceOut, &memberOut);
    EXPECT_LT (group.referenceError (referenceOut, 978), 1.0e-6);
    EXPECT_LT (Group::residualShare (referenceOut, memberOut), 1.0e-3) << "the member's residual against the Reference's output";
}

// A member at +/-100 ms learns an offset beyond the near Ranges, 64.6 ms, with the estimator's
// longer window that its timer provides; the group's latency follows it to 4818 samples, and
// the member leaves in time with the Reference's delayed output. (Pulses: a sum of steady tones
// delayed this far reads as a phase per tone, at any Range.)
TEST_P (HostedGroup, aMemberAtALongRangeLearnsAFarOffsetAndTheGroupsLatencyFollows)
{
    Group group (GetParam());
    ASSERT_NE (group.reference, nullptr);
    ASSERT_NE (group.member, nullptr);
    setChoice (*group.member, "Long Range", 2, 4);   // "+/-100 ms"
    ASSERT_TRUE (group.settleAt (4818)) << "Reference " << group.reference->getLatencySamples() << ", member "
                                        << group.member->getLatencySamples();

    std::vector<float> referenceOut, memberOut;
    const Pulses pulses (4 * 48000, 12.0, 17);
    EXPECT_NEAR (group.play (pulses, 4.0, 3100.4, &referenceOut, &memberOut), 3100.4, 0.25);
    EXPECT_LT (group.referenceError (referenceOut, 4818), 1.0e-6);
    EXPECT_LT (Group::residualShare (referenceOut, memberOut), 1.0e-3) << "the member's residual against the Reference's output";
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
