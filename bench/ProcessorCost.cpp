#include "ProcessorCost.h"
#include "BenchSupport.h"

#include "plugin/BrisquelProcessor.h"

#include <algorithm>
#include <memory>

namespace bench
{
namespace
{
constexpr double measuredSeconds = 10.0;
constexpr double warmUpSeconds = 2.0;
// At 32 samples a fresh pair measures up to a few points away from another, while the rounds of
// one pair agree within a point: the heap places each pair's arrays differently, against each
// other and against the rest of the process. So each placement gets a pair of its own, made after
// a spacer of another length, and the figure is the median of their ratios.
constexpr int placements = 5;
constexpr size_t spacerStep = 5200;   // bytes; not a multiple of the page, so offsets within it move too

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

void setPlain (brisquel::BrisquelProcessor& p, const char* id, float plainValue)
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

    brisquel::BrisquelProcessor p;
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

// The two take turns block by block (a group's member must follow its Reference block by
// block), so each block is timed alone: by the steady clock, since reading this thread's
// processor time costs about a quarter of a 32-sample block and varies by more than the
// difference measured. A preempted block lands on either side; the median of the placements
// leaves it out. What reading the clock twice costs is taken out of the per-block sums.
double clockPairCost()
{
    constexpr int pairs = 20000;
    double total = 0.0;
    for (int i = 0; i < pairs; ++i)
    {
        const double start = wallSeconds();
        total += wallSeconds() - start;
    }
    return total / pairs;
}

long long allocationsWhileTimed = 0;

template <typename Run>
double timed (const Run& run)
{
    startCounting();
    const double start = wallSeconds();
    run();
    const double seconds = wallSeconds() - start;
    stopCounting();
    allocationsWhileTimed += countedAllocations();
    return seconds;
}

// One block of each, filled outside the timing.
double timedBlock (Hosted& h, const StereoPair& s, int at, int n, bool trackFromSideChain)
{
    h.fill (s, at, n, trackFromSideChain);
    return timed ([&] { h.p.processBlock (h.buffer, h.midi); });
}

double timedBlock (BareEngine& e, const StereoPair& s, int at, int n, bool member)
{
    e.fill (s, at, n);
    return timed ([&] { e.run (s, at, n, member); });
}

// The processor's time over the engine's on the same blocks, the two taking turns block by block
// so that both meet the same machine, after a warm-up. `before (position)` runs what each block
// needs first (a group's Reference), untimed; then `processor (position)` and `engine (position)`
// run one block each, in turn first: what runs straight after another instance finds the caches
// as that one left them, and that would count against it alone.
template <typename Before, typename Processor, typename Engine>
double ratioOfTurns (double rate, int blockSize, const Before& before, const Processor& processor, const Engine& engine)
{
    static const double clockCost = clockPairCost();
    const int warmUp = (int) (warmUpSeconds * rate) / blockSize;
    const int blocks = (int) (measuredSeconds * rate) / blockSize;
    int position = 0;
    auto run = [&] (int count) {
        double times[2] = {};
        for (int b = 0; b < count; ++b)
        {
            before (position);
            if (b % 2 == 0)
            {
                times[0] += processor (position);
                times[1] += engine (position);
            }
            else
            {
                times[1] += engine (position);
                times[0] += processor (position);
            }
            position = (position + blockSize) % StereoPair::length;
        }
        return (times[0] - count * clockCost) / (times[1] - count * clockCost);
    };
    run (warmUp);
    return run (blocks);
}

// `measureOne()` makes its pair, measures it and returns the ratio, once per placement.
template <typename MeasureOne>
Ratio overPlacements (const MeasureOne& measureOne)
{
    std::vector<std::vector<char>> spacers;
    std::vector<double> ratios;
    for (int k = 0; k < placements; ++k)
    {
        spacers.emplace_back ((size_t) k * spacerStep + 1, '\0');
        ratios.push_back (measureOne());
    }
    std::sort (ratios.begin(), ratios.end());
    return { ratios[ratios.size() / 2], ratios.front(), ratios.back() };
}
}   // namespace

ProcessorCost measureProcessorCost (const StereoPair& s, double rate, int blockSize)
{
    const int n = blockSize;
    ProcessorCost result;
    allocationsWhileTimed = 0;

    // A side-chained instance, with BYPASS ALL off and on, against the engine fed the same.
    for (bool bypassAll : { false, true })
    {
        (bypassAll ? result.bypassAll : result.sideChain) = overPlacements ([&] {
            PlayHead head;
            Hosted hosted (rate, n, true, head);
            BareEngine bare (rate, n);
            brisquel::GroupTable::instance().bypassAll.store (bypassAll);
            hosted.p.prepareToPlay (rate, n);   // the crossfade starts at its end
            return ratioOfTurns (
                rate, n, [] (int) {}, [&] (int at) { return timedBlock (hosted, s, at, n, false); },
                [&] (int at) { return timedBlock (bare, s, at, n, false); });
        });
    }
    brisquel::GroupTable::instance().bypassAll.store (false);

    // A group: its Reference publishes the side-chain signal, the member aligns the track to it.
    double referenceTime = 0.0;
    int referenceBlocks = 0;
    result.member = overPlacements ([&] {
        PlayHead head;
        Hosted reference (rate, n, false, head);
        Hosted member (rate, n, false, head);
        setPlain (reference.p, "group", 1.0f);
        setPlain (reference.p, "role", 1.0f);
        setPlain (member.p, "group", 1.0f);
        for (auto* p : { &member.p, &reference.p, &member.p })   // the timer: latency votes, then the group's latency
            p->timerCallback();
        BareEngine bare (rate, n);
        const double ratio = ratioOfTurns (
            rate, n,
            [&] (int at) {
                head.position += n;
                referenceTime += timedBlock (reference, s, at, n, true);
                ++referenceBlocks;
            },
            [&] (int at) { return timedBlock (member, s, at, n, false); },
            [&] (int at) { return timedBlock (bare, s, at, n, true); });
        setPlain (member.p, "group", 0.0f);
        setPlain (reference.p, "group", 0.0f);
        return ratio;
    });
    result.referenceRealtime = referenceBlocks * (double) n / rate / referenceTime;
    result.allocations = allocationsWhileTimed;
    return result;
}

namespace
{
// One mono track a host feeds an instance, read from the pair's track at its own lag (the
// Reference reads the side-chain).
struct MonoTrack
{
    MonoTrack (double rate, int blockSize, PlayHead& head, int group, bool reference, int lag)
        : lagSamples (lag), isReference (reference)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (juce::AudioChannelSet::mono());
        layout.inputBuses.add (juce::AudioChannelSet::disabled());
        layout.outputBuses.add (juce::AudioChannelSet::mono());
        p.setBusesLayout (layout);
        setPlain (p, "group", (float) (group + 1));
        setPlain (p, "role", reference ? 1.0f : 0.0f);
        p.setPlayHead (&head);
        p.setRateAndBufferSizeDetails (rate, blockSize);
        p.prepareToPlay (rate, blockSize);
        buffer.setSize (1, blockSize);
    }

    void run (const StereoPair& s, int position, int n)
    {
        const auto& from = isReference ? s.sideChain[0] : s.track[0];
        const int at = (position + StereoPair::length - lagSamples) % StereoPair::length;
        const int first = std::min (n, StereoPair::length - at);
        std::copy_n (from.data() + at, first, buffer.getWritePointer (0));
        std::copy_n (from.data(), n - first, buffer.getWritePointer (0) + first);
        p.processBlock (buffer, midi);
    }

    brisquel::BrisquelProcessor p;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    int lagSamples;
    bool isReference;
};

// The thread's processor time of `seconds` of audio in blocks, after a warm-up.
double sessionSeconds (std::vector<std::unique_ptr<MonoTrack>>& tracks, PlayHead& head, const StereoPair& s,
                       double rate, int n, double seconds)
{
    for (auto& t : tracks)
        t->p.timerCallback();   // the votes in, then every instance's report of the group's latency
    for (auto& t : tracks)
        t->p.timerCallback();
    int position = 0;
    const auto play = [&] (int blocks) {
        for (int b = 0; b < blocks; ++b)
        {
            for (auto& t : tracks)
                t->run (s, position, n);
            head.position += n;
            position = (position + n) % StereoPair::length;
        }
    };
    play ((int) (warmUpSeconds * rate) / n);
    const int blocks = (int) (seconds * rate) / n;
    const double start = threadSeconds();
    play (blocks);
    return threadSeconds() - start;
}

std::vector<std::unique_ptr<MonoTrack>> makeSession (double rate, int n, PlayHead& head, int groups, int members)
{
    std::vector<std::unique_ptr<MonoTrack>> tracks;
    for (int g = 0; g < groups; ++g)
        for (int m = 0; m <= members; ++m)
            tracks.push_back (std::make_unique<MonoTrack> (rate, n, head, g, m == 0, m == 0 ? 0 : 11 * m + 3 * g));
    return tracks;
}
}   // namespace

SessionCost measureSessionCost (const StereoPair& s, double rate, int n, int groups, int members)
{
    SessionCost cost;
    {
        PlayHead head;
        auto tracks = makeSession (rate, n, head, groups, members);
        const double seconds = sessionSeconds (tracks, head, s, rate, n, measuredSeconds);
        cost.instances = (int) tracks.size();
        cost.coreShare = seconds / measuredSeconds;
        cost.microsecondsPerBlock = 1.0e6 * seconds / ((measuredSeconds * rate / n) * tracks.size());
        for (auto& t : tracks)
            setPlain (t->p, "group", 0.0f);
        for (auto& t : tracks)
            t->p.processBlock (t->buffer, t->midi);   // leave the groups before the instances go
    }
    {
        PlayHead head;
        auto tracks = makeSession (rate, n, head, 1, 1);
        const double seconds = sessionSeconds (tracks, head, s, rate, n, measuredSeconds);
        cost.aloneMicrosecondsPerBlock = 1.0e6 * seconds / ((measuredSeconds * rate / n) * tracks.size());
        for (auto& t : tracks)
            setPlain (t->p, "group", 0.0f);
        for (auto& t : tracks)
            t->p.processBlock (t->buffer, t->midi);
    }
    return cost;
}
}   // namespace bench
