#include "OwnHistory.h"
#include "DelayRing.h"
#include "Prefetch.h"

#include <algorithm>

namespace brisquel
{
namespace
{
constexpr int64_t timelineWindow = 32768;       // further apart than this the timelines are not the same
constexpr int64_t referenceLookBack = 131072;   // never read the shared ring further back than this

// The runs of the own history also stay within one pass of the Reference's longer ring.
static_assert (GroupSlot::ringSize % OwnHistory::size == 0, "the shared ring holds whole passes of the own history");
}   // namespace

void OwnHistory::prepare()
{
    samples.assign ((size_t) size, 0.0f);
    referenceScratch.assign ((size_t) chunkSize, 0.0f);
    ownScratch.assign ((size_t) chunkSize, 0.0f);
    writePos = 0;
    expectedPosition = INT64_MIN;
}

void OwnHistory::record (const float* left, const float* right, int n, const BlockTimeline& timeline)
{
    if (! timeline.playing)
        return;
    inRingRuns (timeline.position, n, size, [&] (int offset, int index, int run) {
        float* history = samples.data() + index;
        for (int i = 0; i < run; ++i)
            history[i] = (left[offset + i] + right[offset + i]) * 0.5f;
    });
    // The next block, of the same length as most are, writes on from here.
    prefetchRing (samples.data(), mask, timeline.position + n, n);
}

GroupStatus OwnHistory::follow (GroupSlot& slot, AlignmentEngine& engine, int n, const BlockTimeline& timeline,
                                const AlignSettings& settings)
{
    if (! timeline.playing)
    {
        restart();
        return GroupStatus::WaitingForPlay;
    }

    const int64_t t = timeline.position;
    if (t != expectedPosition)
        readPosition = t;   // first block, after a stop, a jump or a loop
    expectedPosition = t + n;

    const int64_t end = slot.writeEnd.load (std::memory_order_acquire);
    if (slot.owner.load() == 0 || end == INT64_MIN)
        return GroupStatus::NoReference;
    if (end < t - timelineWindow || end > t + n + timelineWindow)
        return GroupStatus::WaitingForPlay;

    // Only positions that both the Reference and this instance have written are analysed.
    const int64_t limit = std::min (end, t + n);
    readPosition = std::max (readPosition, std::max (t + n - timelineWindow, end - referenceLookBack));
    while (readPosition < limit)
    {
        // A run of the own history is one run of the shared ring too (it holds whole passes of
        // it), so the own samples go to the engine where they are and only the shared ones,
        // being atomics, are copied out.
        const int k = (int) std::min<int64_t> (limit - readPosition, chunkSize);
        inRingRuns (readPosition, k, size, [&] (int offset, int index, int run) {
            const auto* published = slot.buffer.get() + ((readPosition + offset) & GroupSlot::ringMask);
            for (int i = 0; i < run; ++i)
                referenceScratch[(size_t) i] = published[i].load (std::memory_order_relaxed);
            engine.feedAnalysis (referenceScratch.data(), samples.data() + index, run, settings);
        });
        readPosition += k;
    }
    return GroupStatus::FollowingReference;
}

void OwnHistory::pairLateSidechain (const float* left, const float* right, const float* const* side, int k, int n,
                                    int latency, AlignmentEngine& engine, const AlignSettings& settings)
{
    // The track's unprocessed input goes into the history first; each side-chain sample is then
    // paired with the input `latency` samples older. The feed runs before the engine's own
    // block, so a commit takes effect in this block as it does with an in-step side-chain.
    const float* s0 = side[0];
    const float* s1 = side[k > 1 ? 1 : 0];   // read only with two channels
    const float sideWeight = 0.5f;           // the mean of two side-chain channels
    const int delay = std::clamp (latency, 0, (int) samples.size() - chunkSize);
    for (int off = 0; off < n; off += chunkSize)
    {
        const int count = std::min (chunkSize, n - off);
        inRingRuns (writePos, count, size, [&] (int offset, int index, int run) {
            float* history = samples.data() + index;
            for (int j = 0; j < run; ++j)
                history[j] = (left[off + offset + j] + right[off + offset + j]) * 0.5f;
        });
        if (k > 1)
            for (int j = 0; j < count; ++j)
                referenceScratch[(size_t) j] = (s0[off + j] + s1[off + j]) * sideWeight;
        else
            std::copy_n (s0 + off, count, referenceScratch.data());
        inRingRuns (writePos - delay, count, size, [&] (int offset, int index, int run) {
            std::copy_n (samples.data() + index, run, ownScratch.data() + offset);
        });
        writePos = (writePos + count) & mask;
        engine.feedAnalysis (referenceScratch.data(), ownScratch.data(), count, settings);
    }
}
}   // namespace brisquel
