// The group protocol, run by the engine driver around the engine: membership of a group, the
// host's timeline, the Reference's publishing, each member's own history and its reading of the
// Reference's ring by timeline position.
#include "BrisquelProcessor.h"

namespace brisquel
{
namespace
{
constexpr int64_t timelineWindow = 32768;      // further apart than this the timelines are not the same
constexpr int64_t referenceLookBack = 131072;  // never read the shared ring further back than this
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
            for (int j = 0; j < k; ++j)
                slot.buffer[(size_t) ((timeline.position + off + j) & GroupSlot::ringMask)]
                    .store (referenceScratch[(size_t) j], std::memory_order_relaxed);
            slot.sampleRate.store (getSampleRate());
            // Release after the samples: a reader that sees this end sees the samples below it.
            slot.writeEnd.store (timeline.position + off + k, std::memory_order_release);
        }
    }
    publish (sidechainChannels, 0);
}

void BrisquelProcessor::ownHistoryStep (const float* left, const float* right, int n, const Timeline& timeline)
{
    if (! timeline.playing)
        return;
    // In runs that stop at the end of the ring, so that no sample pays for the wrap.
    for (int j = 0; j < n;)
    {
        const int start = (int) ((timeline.position + j) & ownHistoryMask);
        const int run = juce::jmin (n - j, ownHistorySize - start);
        float* history = ownHistory.data() + start;
        for (int i = 0; i < run; ++i)
            history[i] = (left[j + i] + right[j + i]) * 0.5f;
        j += run;
    }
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
        const int k = (int) juce::jmin<int64_t> (limit - readPosition, chunkSize);
        // In runs that stop where either ring ends, so that no sample pays for the wrap.
        for (int j = 0; j < k;)
        {
            const int inSlot = (int) ((readPosition + j) & GroupSlot::ringMask);
            const int inOwn = (int) ((readPosition + j) & ownHistoryMask);
            const int run = juce::jmin (k - j, GroupSlot::ringSize - inSlot, ownHistorySize - inOwn);
            const auto* published = slot.buffer.get() + inSlot;
            for (int i = 0; i < run; ++i)
                referenceScratch[(size_t) (j + i)] = published[i].load (std::memory_order_relaxed);
            std::copy_n (ownHistory.data() + inOwn, run, ownScratch.data() + j);
            j += run;
        }
        engine.feedAnalysis (referenceScratch.data(), ownScratch.data(), k, settings);
        readPosition += k;
    }
}
} // namespace brisquel
