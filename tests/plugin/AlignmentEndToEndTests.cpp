// End to end through BrisquelProcessor, as a host drives it: a track that is late or early
// by whole or fractional samples, inverted or not, comes out summing with the reference
// (delayed by the reported latency) without comb filtering.
#include "plugin/Parameters.h"
#include "plugin/BrisquelProcessor.h"
#include "tools/align/SignalKit.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace brisquel;   // the plug-in's own types

namespace
{
namespace signals = brisquel::signals;

enum class Path
{
    sidechain,
    rightToLeft,   // "R to L": the right channel is the track, the left one the reference
    leftToRight,
};

struct Case
{
    const char* name;
    double sampleRate;
    double lag;
    bool inverted;
    Path path;
};

void setParameter (BrisquelProcessor& p, const char* id, float value)
{
    auto* parameter = p.apvts.getParameter (id);
    ASSERT_NE (parameter, nullptr);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

struct Rendered
{
    juce::AudioBuffer<float> output;   // the main bus as the host receives it
    int latency = 0;
    float offset = 0.0f;
    int polarity = 0;
};

// Renders `seconds` of the pair through a processor set up for the path, in 480-sample blocks.
Rendered render (const Case& c, const signals::Pair& pair)
{
    BrisquelProcessor processor;
    juce::AudioProcessor::BusesLayout layout;
    const bool stereo = c.path != Path::sidechain;
    layout.inputBuses.add (stereo ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::mono());
    layout.inputBuses.add (stereo ? juce::AudioChannelSet::disabled() : juce::AudioChannelSet::mono());
    layout.outputBuses.add (stereo ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::mono());
    EXPECT_TRUE (processor.setBusesLayout (layout));
    setParameter (processor, ParameterIds::stereo, c.path == Path::rightToLeft ? 1.0f : c.path == Path::leftToRight ? 2.0f
                                                                                                                    : 0.0f);

    constexpr int block = 480;
    processor.setRateAndBufferSizeDetails (c.sampleRate, block);
    processor.prepareToPlay (c.sampleRate, block);

    Rendered r;
    r.latency = processor.getLatencySamples();
    const int length = (int) pair.track.size();
    const int trackChannel = c.path == Path::rightToLeft ? 1 : 0;
    const int referenceChannel = stereo ? 1 - trackChannel : 1;   // the side-chain follows the main channel
    r.output.setSize (stereo ? 2 : 1, length);

    juce::AudioBuffer<float> io (2, block);
    juce::MidiBuffer midi;
    for (int at = 0; at < length; at += block)
    {
        const int n = juce::jmin (block, length - at);
        io.setSize (2, n, false, false, true);
        io.copyFrom (trackChannel, 0, pair.track.data() + at, n);
        io.copyFrom (referenceChannel, 0, pair.reference.data() + at, n);
        processor.processBlock (io, midi);
        for (int ch = 0; ch < r.output.getNumChannels(); ++ch)
            r.output.copyFrom (ch, at, io, ch, 0, n);
    }
    r.offset = processor.engine.snapshot.publishedOffsetSamples.load();
    r.polarity = processor.engine.snapshot.publishedPolarity.load();
    return r;
}

class AlignmentEndToEnd : public ::testing::TestWithParam<Case>
{};

TEST_P (AlignmentEndToEnd, outputSumsWithTheReferenceAfterTheLatency)
{
    const Case c = GetParam();
    signals::PairRecipe pairRecipe;
    pairRecipe.sampleRate = c.sampleRate;
    pairRecipe.seconds = 2.5;
    pairRecipe.lagSamples = c.lag;
    pairRecipe.inverted = c.inverted;
    // Broadband like a recording: notes, drums and a pink pad, with little energy in the top
    // octave. White noise would cap the correlation below 0.99 at half-sample lags (0.985 at
    // 24.5 samples, 48 kHz): the 32-tap interpolator rolls off its top tenth of the band.
    pairRecipe.musical = true;
    pairRecipe.seed = 11;
    const auto pair = signals::makePair (pairRecipe);

    const auto r = render (c, pair);
    EXPECT_EQ (r.latency, (int) std::ceil (0.01 * c.sampleRate) + 18);   // default Range +/-10 ms
    EXPECT_NEAR (r.offset, c.lag, 0.05);
    EXPECT_EQ (r.polarity, c.inverted ? -1 : +1);

    // The last second: long after the lock and its crossfade.
    const int length = (int) pair.track.size();
    const int from = length - (int) c.sampleRate;
    const int trackChannel = c.path == Path::rightToLeft ? 1 : 0;
    const float* out = r.output.getReadPointer (trackChannel);
    const double after = signals::correlationAtLag (out, pair.reference.data(), length, r.latency, from, length);
    const double before = signals::correlationAtLag (pair.track.data(), pair.reference.data(), length, 0, from, length);
    EXPECT_GE (after, 0.99) << "before: " << before;

    if (c.path != Path::sidechain)
    {
        // The reference channel leaves unchanged, delayed by exactly the latency.
        const float* other = r.output.getReadPointer (1 - trackChannel);
        for (int i = r.latency; i < length; i += 97)
            ASSERT_EQ (other[i], pair.reference[(size_t) (i - r.latency)]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P (
    Cases, AlignmentEndToEnd,
    ::testing::Values (Case { "late24at48k", 48000.0, 24.0, false, Path::sidechain },
                       Case { "earlyFractionalAt48k", 48000.0, -57.3, false, Path::sidechain },
                       Case { "lateHalfInvertedAt48k", 48000.0, 210.5, true, Path::sidechain },
                       Case { "lateFractionalAt44k", 44100.0, 101.25, false, Path::sidechain },
                       Case { "earlyInvertedAt44k", 44100.0, -200.0, true, Path::sidechain },
                       Case { "lateFractionalInvertedAt96k", 96000.0, 333.6, true, Path::sidechain },
                       Case { "early47At96k", 96000.0, -47.0, false, Path::sidechain },
                       Case { "rightToLeftInvertedAt48k", 48000.0, 31.4, true, Path::rightToLeft },
                       Case { "leftToRightEarlyAt44k", 44100.0, -88.2, false, Path::leftToRight },
                       Case { "rightToLeftAt96k", 96000.0, 150.0, false, Path::rightToLeft },
                       Case { "leftToRightInvertedAt96k", 96000.0, -401.75, true, Path::leftToRight }),
    [] (const auto& info) { return std::string (info.param.name); });
}   // namespace
