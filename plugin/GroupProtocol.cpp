// The group protocol, run by the engine driver around the engine: membership of a group, the
// host's timeline, the Reference's publishing, each member's own history and its reading of the
// Reference's ring by timeline position.
#include "BrisquelProcessor.h"
#include "DelayRing.h"
#include "Prefetch.h"

namespace brisquel
{
namespace
{
constexpr int64_t timelineWindow = 32768;      // further apart than this the timelines are not the same
constexpr int64_t referenceLookBack = 131072;  // never read the shared ring further back than this

// The runs of the own history also stay within one pass of the Reference's longer ring.
static_assert (GroupSlot::ringSize % BrisquelProcessor::ownHistorySize == 0, "the shared ring holds whole passes of the own history");
} // namespace

BrisquelProcessor::Timeline BrisquelProcessor::readTimeline (int group)
{
    Timeline t;
    if (group < 0)
        return t;
    t.position = hostTimeline.position;
    t.playing = hostTimeline.playing;
    return t;
}

void BrisquelProcessor::joinGroup (int index, bool asReference)
{
    const int role = asReference ? 1 : 0;
    if (index == currentGroup.load() && role == currentRole.load())
        return;
    leaveGroup();
    if (index < 0)
        return;
    currentGroup.store (index);
    currentRole.store (role);
    if (role == 0 && index < GroupTable::groupCount)
        groups.slots[(size_t) index].alignCount.fetch_add (1);
    expectedPosition = INT64_MIN;
}

void BrisquelProcessor::leaveGroup()
{
    const int g = currentGroup.load();
    if (g >= 0 && g < GroupTable::groupCount)
    {
        auto& slot = groups.slots[(size_t) g];
        if (currentRole.load() == 1)
        {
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

void BrisquelProcessor::referenceStep (const float* left, const float* right, int n, const Timeline& timeline)
{
    auto& slot = groups.slots[(size_t) currentGroup.load()];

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

    if (held && timeline.playing)
    {
        for (int off = 0; off < n; off += chunkSize)
        {
            const int k = juce::jmin (chunkSize, n - off);
            for (int j = 0; j < k; ++j)
                referenceScratch[(size_t) j] = (left[off + j] + right[off + j]) * 0.5f;
            inRingRuns (timeline.position + off, k, GroupSlot::ringSize, [&] (int offset, int index, int run)
            {
                auto* published = slot.buffer.get() + index;
                for (int i = 0; i < run; ++i)
                    published[i].store (referenceScratch[(size_t) (offset + i)], std::memory_order_relaxed);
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

void BrisquelProcessor::ownHistoryStep (const float* left, const float* right, int n, const Timeline& timeline)
{
    if (! timeline.playing)
        return;
    inRingRuns (timeline.position, n, ownHistorySize, [&] (int offset, int index, int run)
    {
        float* history = ownHistory.data() + index;
        for (int i = 0; i < run; ++i)
            history[i] = (left[offset + i] + right[offset + i]) * 0.5f;
    });
    // The next block, of the same length as most are, writes on from here.
    prefetchRing (ownHistory.data(), ownHistoryMask, timeline.position + n, n);
}

void BrisquelProcessor::followStep (int n, const Timeline& timeline, const brisquel::AlignSettings& settings)
{
    const int g = currentGroup.load();
    if (g < 0)
    {
        publish (groupStatus, GroupStatus::Inactive);
        return;
    }
    if (! timeline.playing)
    {
        publish (groupStatus, GroupStatus::WaitingForPlay);
        expectedPosition = INT64_MIN;
        return;
    }

    const int64_t t = timeline.position;
    if (t != expectedPosition)
        readPosition = t;   // first block, after a stop, a jump or a loop
    expectedPosition = t + n;

    auto& slot = groups.slots[(size_t) g];
    const int64_t end = slot.writeEnd.load (std::memory_order_acquire);
    if (slot.owner.load() == 0 || end == INT64_MIN)
    {
        publish (groupStatus, GroupStatus::NoReference);
        return;
    }
    if (end < t - timelineWindow || end > t + n + timelineWindow)
    {
        publish (groupStatus, GroupStatus::WaitingForPlay);
        return;
    }
    publish (groupStatus, GroupStatus::FollowingReference);

    // Only positions that both the Reference and this instance have written are analysed.
    const int64_t limit = juce::jmin (end, t + n);
    readPosition = juce::jmax (readPosition, juce::jmax (t + n - timelineWindow, end - referenceLookBack));
    while (readPosition < limit)
    {
        // A run of the own history is one run of the shared ring too (it holds whole passes of
        // it), so the own samples go to the engine where they are and only the shared ones,
        // being atomics, are copied out.
        const int k = (int) juce::jmin<int64_t> (limit - readPosition, chunkSize);
        inRingRuns (readPosition, k, ownHistorySize, [&] (int offset, int index, int run)
        {
            const auto* published = slot.buffer.get() + ((readPosition + offset) & GroupSlot::ringMask);
            for (int i = 0; i < run; ++i)
                referenceScratch[(size_t) i] = published[i].load (std::memory_order_relaxed);
            engine.feedAnalysis (referenceScratch.data(), ownHistory.data() + index, run, settings);
        });
        readPosition += k;
    }
}
} // namespace brisquel
