// A side-chain alignment through the bundle, in each format, as a host drives it: the track
// arrives late against the reference on the side-chain, by a whole or a fractional number of
// samples, and after the lock the output is the reference delayed by the reported latency.
#include <juce_audio_processors/juce_audio_processors.h>
#include "HostSignals.h"
#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace hosttest;

HOST_TEST_SUITE (HostedSidechain);

// An integer delay is found exactly, so the output matches the delayed reference to the last
// bit the fractional delay leaves; a fractional one to within the estimator's precision.
TEST_P (HostedSidechain, lateTrackLocksOntoTheReferenceAndLeavesAlignedByTheLatency)
{
    struct Case
    {
        double late;         // samples the track is late
        double residualDb;   // the most the output may differ from the delayed reference
    };
    for (const auto& c : { Case { 30.0, -40.0 }, Case { 30.4, -30.0 } })
    {
        SCOPED_TRACE (testing::Message() << "late by " << c.late << " samples");
        constexpr double rate = 48000.0;
        constexpr int block = 512;
        constexpr int blocks = 282;   // 3 s
        auto plugin = loadBundle (GetParam(), rate, block);
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (applyLayout (*plugin, juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono()));
        plugin->prepareToPlay (rate, block);
        const int latency = hostLatency (*plugin);
        ASSERT_EQ (latency, 498);

        const int total = blocks * block;
        const Tones tones (120, rate, 40.0, 12000.0, 5);
        const auto reference = tones.render (total, 0.0);
        const auto track = tones.render (total, c.late);
        std::vector<float> out ((size_t) total);

        // The main bus's channels carry the track, the side-chain's the reference.
        const int mainChannels = plugin->getMainBusNumInputChannels();
        const int sideChannels = plugin->getChannelCountOfBus (true, 1);
        ASSERT_GT (sideChannels, 0);
        juce::AudioBuffer<float> buffer (bufferChannels (*plugin), block);
        juce::MidiBuffer midi;
        for (int start = 0; start < total; start += block)
        {
            buffer.clear();
            for (int ch = 0; ch < mainChannels; ++ch)
                buffer.copyFrom (ch, 0, track.data() + start, block);
            for (int ch = mainChannels; ch < mainChannels + sideChannels; ++ch)
                buffer.copyFrom (ch, 0, reference.data() + start, block);
            plugin->processBlock (buffer, midi);
            std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + block, out.data() + start);
        }

        auto learned = learnedOf (*plugin);
        ASSERT_NE (learned, nullptr);
        EXPECT_NEAR (learned->getDoubleAttribute ("offsetSeconds") * rate, c.late, 0.05);
        EXPECT_EQ (learned->getIntAttribute ("polarity"), 1);

        // The last second: the track, pulled earlier by its lateness and delayed by the latency.
        double error = 0.0, power = 0.0;
        for (int i = total - (int) rate; i < total; ++i)
        {
            const double expected = reference[(size_t) (i - latency)];
            error += (out[(size_t) i] - expected) * (out[(size_t) i] - expected);
            power += expected * expected;
        }
        EXPECT_LT (10.0 * std::log10 (error / power), c.residualDb) << "residual against the delayed reference";
        plugin->releaseResources();
    }
}
