// The soak's audio threads: four workers, each running its two instances through every host
// cycle in varying order, with the material of their timeline, and watching every output sample.
#include "Soak.h"

#include <algorithm>
#include <cmath>

namespace soak
{
namespace
{
// Uniform white noise with an RMS of 0.25, a pure function of position and seed, so that a
// loop jump replays exactly what was played there before.
float noiseAt (int64_t t, uint32_t seed)
{
    // Positions may be negative, as when a late track starts at 0; the conversion to unsigned
    // wraps in a defined way, so they hash like any other.
    uint64_t x = (uint64_t) t * 0x9E3779B97F4A7C15ull + (uint64_t) (seed + 1) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    // The top 53 bits fit a double exactly, giving a value from 0 up to but not including 1.
    const double unit = (double) (x >> 11) / (double) (1ull << 53);
    // Uniform noise within +-a has an RMS of a over the square root of 3, so 0.433 gives 0.25.
    return (float) ((unit * 2.0 - 1.0) * 0.4330127018922193);
}
}   // namespace

// Call only when the previous cycle has been waited for, because remaining is reset here. Both
// values change under the mutex, so no worker sees a new generation with an old count.
void Soak::startWorkers()
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        remaining = threadCount;
        ++generation;
    }
    start.notify_all();
}

void Soak::waitForWorkers()
{
    std::unique_lock<std::mutex> lock (mutex);
    // The condition also holds if the workers finished before this call, so an early notification
    // is not lost.
    finished.wait (lock, [this] { return remaining == 0; });
}

void Soak::stopWorkers()
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        quit = true;
        // Workers look at quit only after the generation has changed, so it must advance here as
        // well.
        ++generation;
    }
    start.notify_all();
    for (auto& w : workers)
        w.join();
}

void Soak::workerLoop (int w)
{
    uint64_t seen = 0;
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock (mutex);
            // Comparing with the last generation seen ignores spurious wake-ups and runs each
            // cycle once per worker.
            start.wait (lock, [&] { return generation != seen; });
            seen = generation;
            if (quit)
                return;
        }
        // A host runs a thread's instances in varying order.
        std::array<int, 2> mine {};
        // Eight instances on four threads make two each, worker 1 taking 1 and 5; mine has room
        // for no more than that.
        int count = 0;
        for (int i = 0; i < instanceCount; ++i)
            if (threadOf (i) == w)
                mine[(size_t) count++] = i;
        if ((seen & 1) != 0)
            std::swap (mine[0], mine[1]);
        for (int k = 0; k < count; ++k)
            processCycle (mine[(size_t) k]);
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (--remaining == 0)
                finished.notify_one();
        }
    }
}

void Soak::processCycle (int i)
{
    auto& in = instances[(size_t) i];
    in.ranEngine = ! in.bypassed && cycle.n > 0;
    if (in.split == 0)
        processBlock (in, 0, cycle.n);
    else
    {
        // A cycle of 512 split at 200 becomes blocks of 200 and 312, the second starting at offset
        // 200.
        processBlock (in, 0, in.split);
        processBlock (in, in.split, cycle.n - in.split);
    }
}

void Soak::processBlock (Instance& in, int offset, int n)
{
    const auto& s = *in.setup;
    const int tl = s.timeline;
    const bool playing = cycle.playing[(size_t) tl];
    // A stopped transport does not move, so both sub-blocks then report the same position.
    const int64_t t = cycle.start[(size_t) tl] + (playing ? offset : 0);
    const uint32_t seed = timelines[(size_t) tl].seed;
    auto& p = *in.processor;
    const int mainChannels = p.getMainBusNumInputChannels();
    const int channels = std::max (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels());
    // The last argument keeps the allocated memory when a block is shorter. Old contents are not
    // cleared.
    in.buffer.setSize (channels, n, false, false, true);

    // A stopped transport plays nothing back; the tracks are silent.
    for (int i = 0; i < n; ++i)
    {
        const int64_t at = t + i;
        const float reference = playing ? noiseAt (at, seed) : 0.0f;
        // With lag 23 the track plays at position 100 what the reference played at 77.
        const float track = playing ? (float) s.polarity * noiseAt (at - s.lag, seed) : 0.0f;
        switch (s.kind)
        {
            case Kind::groupReference:
                for (int ch = 0; ch < mainChannels; ++ch)
                    in.buffer.setSample (ch, i, ch == 0 ? reference : reference * 0.9f);
                break;
            case Kind::groupMember:
                for (int ch = 0; ch < mainChannels; ++ch)
                    in.buffer.setSample (ch, i, ch == 0 ? track : track * 0.8f);
                break;
            case Kind::sidechain:
                for (int ch = 0; ch < mainChannels; ++ch)
                    in.buffer.setSample (ch, i, track);
                // The channels after the main bus carry the side-chain, which gets the reference.
                for (int ch = mainChannels; ch < channels; ++ch)
                    in.buffer.setSample (ch, i, reference);
                break;
            case Kind::stereoMode:
                in.buffer.setSample (0, i, reference);
                in.buffer.setSample (1, i, track);
                break;
        }
    }

    // Set before the processor runs, so the play head describes this very sub-block.
    in.head.position = t;
    in.head.playing = playing;
    if (in.bypassed)
    {
        p.processBlockBypassed (in.buffer, in.midi);
        ++in.bypassedBlocks;
    }
    else
        p.processBlock (in.buffer, in.midi);

    for (int ch = 0; ch < mainChannels; ++ch)
        for (int i = 0; i < n; ++i)
        {
            const float y = in.buffer.getSample (ch, i);
            // Tested first because a NaN fails every comparison and would slip past the limit
            // check.
            if (! std::isfinite (y))
                fault (in, ++in.nonFinite, "non-finite output", t + i);
            else
            {
                if (std::fabs (y) > outputLimit)
                    fault (in, ++in.beyondLimit, "output beyond +-100", t + i);
                in.largest = std::max (in.largest, std::fabs (y));
            }
        }
    const int status = p.groupStatus.load();
    // Clamped to the six counters; an invalid status lands in the first or last and is reported
    // below.
    ++in.statusBlocks[(size_t) juce::jlimit (0, 5, status)];
    if (status < 0 || status > 5)
        fault (in, 1, "group status out of range", t);
    ++in.blocks;
    in.samples += n;
}

void Soak::fault (Instance& in, int64_t count, const char* what, int64_t position)
{
    // The running count lets only the first fault of a kind through, so a lasting fault does not
    // build a string per sample. The earliest fault of any kind is kept.
    if (count == 1 && in.firstFault.empty())
        in.firstFault = std::string (what) + " at timeline position " + std::to_string (position);
}
}   // namespace soak
