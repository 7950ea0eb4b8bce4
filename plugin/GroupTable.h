#pragma once

#include "../engine/AlignSettings.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace brisquel
{
// One group A..H: the Reference that holds it publishes its mono input here, indexed by
// timeline position; Align members read it back at equal positions.
struct GroupSlot
{
    static constexpr int ringSize = 1 << 18;   // 262144 samples: several seconds of history at any rate
    static constexpr int ringMask = ringSize - 1;

    GroupSlot()
    {
        for (int i = 0; i < ringSize; ++i)
            buffer[(size_t) i].store (0.0f, std::memory_order_relaxed);
    }

    std::atomic<int64_t> owner { 0 };              // instanceId of the holder, 0 none; changed by CAS only
    std::atomic<int64_t> writeEnd { INT64_MIN };   // one past the last published position (release store)
    std::atomic<double> sampleRate { 0.0 };        // rate of the publishing Reference; recorded, never compared
    std::atomic<int32_t> alignCount { 0 };

    // What latency each Align member needs, as a count of members per latency class (Mode and
    // Range). Every instance of the group reports the largest: a host that shifts what it feeds
    // or reports by a track's latency then shifts all of them alike. Counted by each member from
    // any thread as soon as its settings are known (BrisquelProcessor::castGroupVote).
    static constexpr int latencyClassCount = 2 * rangeCount;
    std::array<std::atomic<int32_t>, latencyClassCount> latencyVotes {};
    std::atomic<int32_t> voteChanges { 0 };   // counts every vote that moves into or out of the group

    // The samples are ordered by writeEnd (release after writing, acquire before reading). They are
    // atomics only because the Reference may rewrite positions that a member on another thread is
    // reading in that moment (after a loop jump, or when the member's thread stalls while the
    // Reference runs on): the member then reads stale samples instead of racing. Relaxed loads and
    // stores compile to plain moves.
    std::unique_ptr<std::atomic<float>[]> buffer { new std::atomic<float>[ ringSize ] };
};

enum GroupStatus
{
    Inactive = 0,
    ReferencePublishing = 1,
    ReferenceTaken = 2,
    FollowingReference = 3,
    NoReference = 4,
    WaitingForPlay = 5
};

// The one table per process that every instance meets in. Created on first use.
struct GroupTable
{
    static constexpr int groupCount = 8;

    std::array<GroupSlot, groupCount> slots;
    std::atomic<bool> bypassAll { false };   // written by editors on the message thread

    static GroupTable& instance()
    {
        static GroupTable table;
        return table;
    }
};
}   // namespace brisquel
