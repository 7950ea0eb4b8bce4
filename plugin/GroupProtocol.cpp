// The group protocol, run by the engine driver around the engine: membership of a group, the
// host's timeline and the Reference's publishing. A member's own history and its reading of the
// Reference's ring by timeline position are in OwnHistory.cpp.
#include "BrisquelProcessor.h"
#include "DelayRing.h"
#include "Prefetch.h"

namespace brisquel
{
// A negative group gives the default, position 0 and not playing, with which record and
// referenceStep write no samples.
BlockTimeline BrisquelProcessor::readTimeline (int group) const
{
    BlockTimeline t;
    if (group < 0)
        return t;
    t.position = hostTimeline.position;
    t.playing = hostTimeline.playing;
    return t;
}

void BrisquelProcessor::joinGroup (int index, bool asReference)
{
    const int role = asReference ? 1 : 0;
    // Repeating the current membership must change nothing: going on would give up a held slot and
    // restart the history.
    if (index == currentGroup.load() && role == currentRole.load())
        return;
    // Runs while group and role are still the old ones, since they decide whether a claim or a
    // count is given back.
    leaveGroup();
    if (index < 0)
        return;
    currentGroup.store (index);
    currentRole.store (role);
    if (role == 0 && index < GroupTable::groupCount)
        groups.slots[(size_t) index].alignCount.fetch_add (1);
    // Forgets the expected position, so follow starts at the next block's position instead of
    // reading on from the old one.
    history.restart();
}

void BrisquelProcessor::leaveGroup()
{
    const int g = currentGroup.load();
    if (g >= 0 && g < GroupTable::groupCount)
    {
        auto& slot = groups.slots[(size_t) g];
        if (currentRole.load() == 1)
        {
            // A failed exchange overwrites expected, hence the local copy. Only the holder's id
            // matches, so a Reference that was refused the slot leaves the other's claim standing.
            int64_t expected = instanceId;
            if (slot.owner.compare_exchange_strong (expected, 0))
                slot.writeEnd.store (INT64_MIN);
        }
        else
        {
            slot.alignCount.fetch_sub (1);
        }
    }
    currentGroup.store (-1);
    currentRole.store (0);
}

void BrisquelProcessor::referenceStep (const float* left, const float* right, int n, const BlockTimeline& timeline)
{
    auto& slot = groups.slots[(size_t) currentGroup.load()];

    // Tried again on each call, so a refused Reference takes the slot over once its holder has
    // left.
    bool held = slot.owner.load() == instanceId;
    if (! held)
    {
        int64_t expected = 0;
        if (slot.owner.compare_exchange_strong (expected, instanceId))
        {
            slot.writeEnd.store (INT64_MIN);
            held = true;
        }
    }
    publish (groupStatus, held ? GroupStatus::ReferencePublishing : GroupStatus::ReferenceTaken);

    // While stopped the Reference keeps its claim but publishes nothing.
    if (held && timeline.playing)
    {
        auto& scratch = history.referenceScratch;
        for (int off = 0; off < n; off += OwnHistory::chunkSize)
        {
            const int k = juce::jmin (OwnHistory::chunkSize, n - off);
            for (int j = 0; j < k; ++j)
                scratch[(size_t) j] = (left[off + j] + right[off + j]) * 0.5f;
            // Split where the ring wraps: 8 samples from position 262140 fill indices 262140 to
            // 262143, then 0 to 3.
            inRingRuns (timeline.position + off, k, GroupSlot::ringSize, [&] (int offset, int index, int run) {
                auto* published = slot.buffer.get() + index;
                for (int i = 0; i < run; ++i)
                    published[i].store (scratch[(size_t) (offset + i)], std::memory_order_relaxed);
            });
            const double rate = getSampleRate();
            if (! (slot.sampleRate.load (std::memory_order_relaxed) == rate))
                slot.sampleRate.store (rate);
            // Release after the samples: a reader that sees this end sees the samples below it.
            slot.writeEnd.store (timeline.position + off + k, std::memory_order_release);
        }
        prefetchRing (slot.buffer.get(), GroupSlot::ringMask, timeline.position + n, n);
    }
    publish (sidechainChannels, 0);
}

}   // namespace brisquel
