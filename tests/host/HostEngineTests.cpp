// The engine as a host drives it, in each format: the reported latency against what comes out.
#include <juce_audio_processors/juce_audio_processors.h>
#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
using namespace hosttest;

// The lag at which `output` repeats `input` sample for sample, or -1.
int exactLag (const std::vector<float>& input, const std::vector<float>& output, int maxLag)
{
    for (int lag = 0; lag <= maxLag; ++lag)
    {
        bool same = true;
        for (size_t i = (size_t) maxLag; i < output.size() && same; ++i)
            same = output[i] == input[i - (size_t) lag];
        if (same)
            return lag;
    }
    return -1;
}
// The normalised correlation of `output` with `input` at the lag where it is strongest, taken
// over the samples from `from` on.
double strongestCorrelation (const std::vector<float>& input, const std::vector<float>& output, int maxLag, int from)
{
    double best = 0.0;
    for (int lag = 0; lag <= maxLag; ++lag)
    {
        double cross = 0.0, powerIn = 0.0, powerOut = 0.0;
        for (size_t i = (size_t) from; i < output.size(); ++i)
        {
            const double a = input[i - (size_t) lag], b = output[i];
            cross += a * b;
            powerIn += a * a;
            powerOut += b * b;
        }
        const double c = powerIn > 0.0 && powerOut > 0.0 ? cross / std::sqrt (powerIn * powerOut) : 0.0;
        if (std::fabs (c) > std::fabs (best))
            best = c;
    }
    return best;
}
}   // namespace

HOST_TEST_SUITE (HostedEngine);

TEST_P (HostedEngine, stereoRightToLeftDelaysTheLeftChannelByTheReportedLatency)
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;
    auto plugin = loadBundle (GetParam(), rate, block);
    ASSERT_NE (plugin, nullptr);

    auto* stereo = parameterNamed (*plugin, "Stereo");
    auto* polarity = parameterNamed (*plugin, "Polarity");
    ASSERT_NE (stereo, nullptr);
    ASSERT_NE (polarity, nullptr);
    stereo->setValueNotifyingHost (0.5f);   // "R to L", the middle of three choices
    // "Invert" flips only the track channel in a stereo mode: a left channel that comes out
    // upright shows that the stereo path, not the plain one, ran.
    polarity->setValueNotifyingHost (1.0f);
    letHostCatchUp (*plugin);
    plugin->prepareToPlay (rate, block);

    const int total = 48000;
    std::mt19937 rng (21);
    std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
    std::vector<float> left ((size_t) total), right ((size_t) total, 0.0f);
    for (auto& v : left)
        v = dist (rng);
    for (int i = 7; i < total; ++i)
        right[(size_t) i] = left[(size_t) i - 7];   // the right channel is the left one, 7 samples late

    const int channels = juce::jmax (plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels());
    ASSERT_GE (channels, 2);
    std::vector<float> outLeft ((size_t) total), outRight ((size_t) total);
    juce::AudioBuffer<float> buffer (channels, block);
    juce::MidiBuffer midi;
    for (int start = 0; start < total; start += block)
    {
        const int n = juce::jmin (block, total - start);
        buffer.setSize (channels, n, false, false, true);
        buffer.clear();
        buffer.copyFrom (0, 0, left.data() + start, n);
        buffer.copyFrom (1, 0, right.data() + start, n);
        plugin->processBlock (buffer, midi);
        std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + n, outLeft.data() + start);
        std::copy (buffer.getReadPointer (1), buffer.getReadPointer (1) + n, outRight.data() + start);
    }

    const int latency = plugin->getLatencySamples();
    EXPECT_EQ (latency, 498);
    EXPECT_EQ (exactLag (left, outLeft, 4000), latency);
    // The right channel is the processed track: it comes out inverted.
    EXPECT_LT (strongestCorrelation (right, outRight, 1000, total / 2), -0.9);
    plugin->releaseResources();
}
