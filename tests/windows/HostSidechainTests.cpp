// A side-chain alignment through the bundle, as a host drives it: the track arrives late
// against the reference on the side-chain, and after the lock the output is the reference
// delayed by exactly the reported latency. Plain JUCE hosting; nothing here is Windows-only.
#include <juce_audio_processors/juce_audio_processors.h>
#include "../host/HostTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
using namespace hosttest;

// The Learned element of what the instance saves. The host keeps our block in base64 inside its
// own document ("VST3PluginState", child "IComponent").
std::unique_ptr<juce::XmlElement> learnedOf (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock hostState, ours;
    plugin.getStateInformation (hostState);
    auto host = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    if (host == nullptr || host->getChildByName ("IComponent") == nullptr
        || ! ours.fromBase64Encoding (host->getChildByName ("IComponent")->getAllSubText()))
        return nullptr;
    auto document = juce::AudioProcessor::getXmlFromBinary (ours.getData(), (int) ours.getSize());
    if (document == nullptr || document->getChildByName ("Learned") == nullptr)
        return nullptr;
    return std::make_unique<juce::XmlElement> (*document->getChildByName ("Learned"));
}
} // namespace

TEST (HostedSidechain, lateTrackLocksOntoTheReferenceAndLeavesAlignedByTheLatency)
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    constexpr int late = 30;                 // the track is 30 samples (0.625 ms) late
    constexpr int blocks = 282;              // 3 s
    auto plugin = loadBundle (rate, block);
    ASSERT_NE (plugin, nullptr);

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.outputBuses.add (juce::AudioChannelSet::mono());
    ASSERT_TRUE (plugin->setBusesLayout (layout));
    plugin->prepareToPlay (rate, block);
    const int latency = plugin->getLatencySamples();
    ASSERT_EQ (latency, 498);

    const int total = blocks * block;
    std::mt19937 rng (5);
    std::normal_distribution<float> noise (0.0f, 0.2f);
    std::vector<float> reference ((size_t) total), track ((size_t) total, 0.0f), out ((size_t) total);
    for (auto& v : reference)
        v = noise (rng);
    for (int i = late; i < total; ++i)
        track[(size_t) i] = reference[(size_t) (i - late)];

    juce::AudioBuffer<float> buffer (2, block);   // channel 0: main bus, channel 1: side-chain
    juce::MidiBuffer midi;
    for (int start = 0; start < total; start += block)
    {
        buffer.copyFrom (0, 0, track.data() + start, block);
        buffer.copyFrom (1, 0, reference.data() + start, block);
        plugin->processBlock (buffer, midi);
        std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + block, out.data() + start);
    }

    auto learned = learnedOf (*plugin);
    ASSERT_NE (learned, nullptr);
    EXPECT_NEAR (learned->getDoubleAttribute ("offsetSeconds") * rate, (double) late, 0.05);
    EXPECT_EQ (learned->getIntAttribute ("polarity"), 1);

    // The last second: the track, pulled 30 samples earlier and delayed by the latency.
    double error = 0.0, power = 0.0;
    for (int i = total - (int) rate; i < total; ++i)
    {
        const double expected = reference[(size_t) (i - latency)];
        error += (out[(size_t) i] - expected) * (out[(size_t) i] - expected);
        power += expected * expected;
    }
    EXPECT_LT (10.0 * std::log10 (error / power), -40.0) << "residual against the delayed reference";
    plugin->releaseResources();
}
