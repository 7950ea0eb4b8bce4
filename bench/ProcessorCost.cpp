#include "ProcessorCost.h"
#include "BenchSupport.h"

#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <memory>

namespace bench
{
namespace
{
constexpr double measuredSeconds = 10.0;
constexpr double warmUpSeconds = 2.0;
constexpr int rounds = 3;   // the least of three runs of each, taken in turn

struct PlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setTimeInSamples (position);
        info.setIsPlaying (true);
        return info;
    }
    int64_t position = 0;
};

void setPlain (BrisquelProcessor& p, const char* id, float plainValue)
{
    auto* param = p.apvts.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (plainValue));
}

// One processor as a host drives it: stereo main bus, stereo side-chain (enabled or not).
struct Hosted
{
    Hosted (double rate, int blockSize, bool sideChain, PlayHead& head)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::stereo());
        layout.inputBuses.add (sideChain ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::disabled());
        layout.outputBuses.add (juce::AudioChannelSet::stereo());
        p.setBusesLayout (layout);
        p.setPlayHead (&head);
        p.setRateAndBufferSizeDetails (rate, blockSize);
        p.prepareToPlay (rate, blockSize);
        buffer.setSize (4, blockSize);
    }

    void fill (const StereoPair& s, int position, int n, bool trackFromSideChain)
    {
        for (int c = 0; c < 2; ++c)
        {
            const auto& main = trackFromSideChain ? s.sideChain[c] : s.track[c];
            std::copy_n (main.data() + position, n, buffer.getWritePointer (c));
            std::copy_n (s.sideChain[c].data() + position, n, buffer.getWritePointer (2 + c));
        }
    }

    BrisquelProcessor p;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

// The engine alone, fed as the processor feeds it: the side-chain in step, or for a group member
// no reference in the block and the pairs afterwards.
struct BareEngine
{
    BareEngine (double rate, int blockSize)
    {
        engine.prepare (rate);
        for (auto& w : work)
            w.assign ((size_t) blockSize, 0.0f);
        referenceMono.assign ((size_t) blockSize, 0.0f);
        ownMono.assign ((size_t) blockSize, 0.0f);
    }

    void fill (const StereoPair& s, int position, int n)
    {
        for (int c = 0; c < 2; ++c)
            std::copy_n (s.track[c].data() + position, n, work[c].data());
        for (int i = 0; i < n; ++i)
        {
            const auto at = (size_t) (position + i);
            referenceMono[(size_t) i] = (s.sideChain[0][at] + s.sideChain[1][at]) * 0.5f;
            ownMono[(size_t) i] = (s.track[0][at] + s.track[1][at]) * 0.5f;
        }
    }

    void run (const StereoPair& s, int position, int n, bool member)
    {
        float* track[2] = { work[0].data(), work[1].data() };
        const brisquel::AlignSettings settings;
        if (member)
        {
            engine.process (track, 2, nullptr, 0, n, settings);
            engine.feedAnalysis (referenceMono.data(), ownMono.data(), n, settings);
        }
        else
        {
            const float* reference[2] = { s.sideChain[0].data() + position, s.sideChain[1].data() + position };
            engine.process (track, 2, reference, 2, n, settings);
        }
    }

    brisquel::AlignmentEngine engine;
    std::vector<float> work[2];
    std::vector<float> referenceMono, ownMono;
};

// What reading the clock twice costs, so that it can be taken out of per-block sums.
double clockPairCost()
{
    constexpr int pairs = 20000;
    double total = 0.0;
    for (int i = 0; i < pairs; ++i)
    {
        const double start = threadSeconds();
        total += threadSeconds() - start;
    }
    return total / pairs;
}

// Thread time of `blocks` blocks from `position` on, without the clock's own cost: `fill`
// prepares a block (untimed), `run` processes it.
template <typename Fill, typename Run>
double timeBlocks (int blocks, int blockSize, int& position, const Fill& fill, const Run& run)
{
    static const double clockCost = clockPairCost();
    double total = 0.0;
    for (int b = 0; b < blocks; ++b)
    {
        fill (position);
        const double start = threadSeconds();
        run (position);
        total += threadSeconds() - start;
        position = (position + blockSize) % StereoPair::length;
    }
    return total - blocks * clockCost;
}
} // namespace

ProcessorCost measureProcessorCost (const StereoPair& s, double rate, int blockSize)
{
    const int n = blockSize;
    const int warmUp = (int) (warmUpSeconds * rate) / n;
    const int blocks = (int) (measuredSeconds * rate) / n;
    ProcessorCost result;

    // A side-chained instance, with BYPASS ALL off and on, against the engine fed the same.
    {
        PlayHead head;
        Hosted hosted (rate, n, true, head);
        BareEngine bare (rate, n);
        int processorAt = 0, engineAt = 0;
        auto fillHosted = [&] (int at) { hosted.fill (s, at, n, false); };
        auto runHosted = [&] (int) { hosted.p.processBlock (hosted.buffer, hosted.midi); };
        auto fillBare = [&] (int at) { bare.fill (s, at, n); };
        auto runBare = [&] (int at) { bare.run (s, at, n, false); };
        timeBlocks (warmUp, n, processorAt, fillHosted, runHosted);
        timeBlocks (warmUp, n, engineAt, fillBare, runBare);
        double processor = 1.0e9, bypassed = 1.0e9, engine = 1.0e9;
        for (int r = 0; r < rounds; ++r)
        {
            GroupTable::instance().bypassAll.store (false);
            startCounting();
            processor = std::min (processor, timeBlocks (blocks, n, processorAt, fillHosted, runHosted));
            GroupTable::instance().bypassAll.store (true);
            bypassed = std::min (bypassed, timeBlocks (blocks, n, processorAt, fillHosted, runHosted));
            stopCounting();
            result.allocations += countedAllocations();
            engine = std::min (engine, timeBlocks (blocks, n, engineAt, fillBare, runBare));
        }
        GroupTable::instance().bypassAll.store (false);
        result.sideChain = processor / engine;
        result.bypassAll = bypassed / engine;
    }

    // A group: its Reference publishes the side-chain signal, the member aligns the track to it.
    {
        PlayHead head;
        Hosted reference (rate, n, false, head);
        Hosted member (rate, n, false, head);
        setPlain (reference.p, "group", 1.0f);
        setPlain (reference.p, "role", 1.0f);
        setPlain (member.p, "group", 1.0f);
        BareEngine bare (rate, n);
        int groupAt = 0, engineAt = 0;
        double referenceTime = 0.0;
        auto fillGroup = [&] (int at)
        {
            head.position += n;
            reference.fill (s, at, n, true);
            member.fill (s, at, n, false);
            const double start = threadSeconds();
            reference.p.processBlock (reference.buffer, reference.midi);
            referenceTime += threadSeconds() - start;
        };
        auto runMember = [&] (int) { member.p.processBlock (member.buffer, member.midi); };
        auto fillBare = [&] (int at) { bare.fill (s, at, n); };
        auto runBare = [&] (int at) { bare.run (s, at, n, true); };
        timeBlocks (warmUp, n, groupAt, fillGroup, runMember);
        timeBlocks (warmUp, n, engineAt, fillBare, runBare);
        double processor = 1.0e9, engine = 1.0e9, referenceBest = 1.0e9;
        for (int r = 0; r < rounds; ++r)
        {
            referenceTime = 0.0;
            startCounting();
            processor = std::min (processor, timeBlocks (blocks, n, groupAt, fillGroup, runMember));
            stopCounting();
            result.allocations += countedAllocations();
            referenceBest = std::min (referenceBest, referenceTime);
            engine = std::min (engine, timeBlocks (blocks, n, engineAt, fillBare, runBare));
        }
        result.member = processor / engine;
        result.referenceRealtime = blocks * (double) n / rate / referenceBest;
        setPlain (member.p, "group", 0.0f);
        setPlain (reference.p, "group", 0.0f);
    }
    return result;
}
} // namespace bench
