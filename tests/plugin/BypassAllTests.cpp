// BYPASS ALL across instances: one process-wide flag, every instance crossfading on its own to
// its input delayed by its own reported latency.
#include "GroupTestSupport.h"
#include "tests/support/TestAccess.h"

#include <cmath>

using namespace brisquel;   // the plug-in's own types

using namespace grouptest;

namespace
{
constexpr int fadeSamples = 960;   // 20 ms at 48 kHz

// Instances with different latencies and paths; each is processed with a position-coded input.
struct Setup
{
    const char* name;
    int group;   // -1 none
    bool reference;
    float mode;     // 0 Time, 1 Time + Spectral
    float stereo;   // 0 Off, 1 "R to L"
    int latency;
};

const Setup setups[] = {
    { "side-chain, Time", -1, false, 0.0f, 0.0f, 498 },
    { "side-chain, Time + Spectral", -1, false, 1.0f, 0.0f, 2546 },
    { "group Reference", 2, true, 0.0f, 0.0f, 0 },
    { "group member", 2, false, 0.0f, 0.0f, 498 },
    { "stereo R to L", -1, false, 0.0f, 1.0f, 498 },
};

float inputAt (int channel, int64_t i) { return (float) std::sin (0.01 * (double) i + channel) * 0.5f; }

struct Instance
{
    std::unique_ptr<BrisquelProcessor> p;
    Setup setup;
    int64_t position = origin;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;

    // Processes one block and returns the largest deviation of the main channels from the input
    // delayed by the latency, over the samples from `from` on.
    float play (int n, int from = 0)
    {
        buffer.setSize (juce::jmax (p->getTotalNumInputChannels(), p->getTotalNumOutputChannels()), n, false, false, true);
        buffer.clear();
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                buffer.setSample (ch, i, inputAt (ch, position + i - origin));
        p->processBlock (buffer, midi);
        float worst = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = from; i < n; ++i)
            {
                const int64_t k = position + i - origin - setup.latency;
                const float dry = k < 0 ? 0.0f : inputAt (ch, k);
                worst = std::max (worst, std::fabs (buffer.getSample (ch, i) - dry));
            }
        position += n;
        return worst;
    }
};

Instance makeConfigured (const Setup& s, FakePlayHead& head)
{
    Instance in;
    in.setup = s;
    in.p = makeInstance (s.group, s.reference, &head);
    setPlain (*in.p, "mode", s.mode);
    setPlain (*in.p, "stereo", s.stereo);
    setPlain (*in.p, "polarity", 2.0f);   // forced inversion: the processed signal is not the dry one
    in.p->timerCallback();
    in.p->prepareToPlay (rate, maxBlock);
    EXPECT_EQ (in.p->getLatencySamples(), s.latency) << s.name;
    return in;
}
}   // namespace

TEST_F (GroupTest, bypassAllFadesEveryInstanceToItsLatencyMatchedDryInputOver20msAndBack)
{
    FakePlayHead head;
    std::vector<Instance> instances;
    for (const auto& s : setups)
        instances.push_back (makeConfigured (s, head));

    auto playAll = [&] (int n, int from) {
        std::vector<float> worst;
        for (auto& in : instances)
        {
            head.position.store (in.position);
            worst.push_back (in.play (n, from));
        }
        return worst;
    };

    playAll (512, 0);
    for (int i = 0; i < 40; ++i)   // past the latencies and the polarity crossfade
        playAll (512, 0);
    const auto processed = playAll (512, 0);
    for (size_t k = 0; k < instances.size(); ++k)
        if (instances[k].setup.latency > 0)
            EXPECT_GT (processed[k], 0.1f) << instances[k].setup.name << ": inverted, far from dry";

    GroupTable::instance().bypassAll.store (true);   // as one editor's button does
    playAll (fadeSamples + 1, 0);                    // single-precision steps of 1/960 arrive at 1 on the 961st
    for (auto& in : instances)
        EXPECT_EQ (internals (*in.p).bypassGain(), 1.0f) << in.setup.name << ": fully dry after 20 ms";
    // Fully dry, the output comes straight out of the dry ring when the block fits beside the
    // latency in it, and through the dry block otherwise: one sample, a short block, and blocks
    // longer than some latencies (2048 does not fit beside Time + Spectral's).
    for (const int n : { 512, 1, 32, 2048, 700 })
    {
        const auto dry = playAll (n, 0);
        for (size_t k = 0; k < instances.size(); ++k)
            EXPECT_LT (dry[k], 1.0e-6f) << instances[k].setup.name << ", blocks of " << n;
    }

    GroupTable::instance().bypassAll.store (false);
    playAll (fadeSamples + 1, 0);
    for (size_t k = 0; k < instances.size(); ++k)
        EXPECT_EQ (internals (*instances[k].p).bypassGain(), 0.0f) << instances[k].setup.name << ": fully processed after 20 ms";
    const auto after = playAll (512, 0);
    for (size_t k = 0; k < instances.size(); ++k)
        if (instances[k].setup.latency > 0)
            EXPECT_GT (after[k], 0.1f) << instances[k].setup.name << ": processed again";
}

TEST_F (GroupTest, bypassAllCrossfadeIsALinearRampOverExactly960Samples)
{
    FakePlayHead head;
    auto in = makeConfigured (setups[0], head);
    for (int i = 0; i < 40; ++i)
        in.play (512);

    // One sample at a time: the gain climbs by 1/960 per sample and sits at 1 from the 961st on.
    GroupTable::instance().bypassAll.store (true);
    float previous = internals (*in.p).bypassGain();
    for (int i = 1; i <= fadeSamples + 1; ++i)
    {
        in.play (1);
        const float gain = internals (*in.p).bypassGain();
        ASSERT_GT (gain, previous) << "sample " << i;
        ASSERT_NEAR (gain, std::min (1.0f, (float) i / (float) fadeSamples), 1.0e-4f) << "sample " << i;
        previous = gain;
        if (gain == 1.0f)
        {
            EXPECT_GE (i, fadeSamples) << "not before 20 ms";
            break;
        }
    }
    EXPECT_EQ (internals (*in.p).bypassGain(), 1.0f);
}

TEST_F (GroupTest, instancePreparedWhileBypassAllIsOnStartsFullyDry)
{
    FakePlayHead head;
    GroupTable::instance().bypassAll.store (true);
    for (const auto& s : setups)
    {
        auto in = makeConfigured (s, head);
        EXPECT_EQ (internals (*in.p).bypassGain(), 1.0f) << s.name;
        head.position.store (in.position);
        EXPECT_LT (in.play (512), 1.0e-6f) << s.name << ": the first block is dry, with no ramp";
    }
}
