// Helpers shared by the processor shell tests: configuring an instance as a host would,
// a deterministic test signal, and a fixture that keeps BYPASS ALL from leaking between tests.
#pragma once

#include "plugin/BrisquelProcessor.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace brisquel;   // the plug-in's own types

namespace shelltest
{
// BYPASS ALL is process-wide: every test starts and ends with it off.
class ShellTest : public ::testing::Test
{
protected:
    void SetUp() override { GroupTable::instance().bypassAll.store (false); }
    void TearDown() override { GroupTable::instance().bypassAll.store (false); }

    static void setBypassAll (bool on) { GroupTable::instance().bypassAll.store (on); }
};

// Sets a parameter the way a host does: a normalised value for the given plain value or index.
inline void setPlain (BrisquelProcessor& p, const char* id, float plainValue)
{
    auto* param = p.apvts.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (plainValue));
}

// Writes a raw value directly, as a restored state may leave it (out of range, not finite).
inline void setRaw (BrisquelProcessor& p, const char* id, float raw)
{
    p.apvts.getRawParameterValue (id)->store (raw);
}

// Applies a layout and prepares the instance, with the rate the wrapper sets before preparing.
inline bool configure (BrisquelProcessor& p, const juce::AudioChannelSet& main, const juce::AudioChannelSet& side,
                       double sampleRate, int maximumBlock)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (main);
    layout.inputBuses.add (side);
    layout.outputBuses.add (main);
    if (! p.setBusesLayout (layout))
        return false;
    p.setRateAndBufferSizeDetails (sampleRate, maximumBlock);
    p.prepareToPlay (sampleRate, maximumBlock);
    return true;
}

// A reproducible signal in [-1, 1), different per channel; silent before time 0.
inline float signal (int channel, int64_t t)
{
    if (t < 0)
        return 0.0f;
    uint64_t x = (uint64_t) t * 0x9E3779B97F4A7C15ull + (uint64_t) (channel + 1) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    return (float) ((double) (x >> 40) / (double) (1ull << 23)) - 1.0f;
}

// Feeds the test signal block by block into a host-sized buffer (all bus channels).
struct Stream
{
    explicit Stream (const BrisquelProcessor& p)
        : channels (juce::jmax (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels())),
          mainChannels (p.getMainBusNumInputChannels())
    {
    }

    // The next n samples on the main channels; the side-chain stays silent.
    juce::AudioBuffer<float>& next (int n)
    {
        buffer.setSize (channels, n, false, false, true);
        buffer.clear();
        for (int ch = 0; ch < mainChannels; ++ch)
            for (int i = 0; i < n; ++i)
                buffer.setSample (ch, i, signal (ch, position + i));
        start = position;
        position += n;
        return buffer;
    }

    int channels;
    int mainChannels;
    int64_t position = 0;
    int64_t start = 0;   // time of the first sample of the last block
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};
}   // namespace shelltest
