#pragma once

#include "GroupTable.h"
#include "../engine/AlignmentEngine.h"

#include <cstdint>
#include <vector>

namespace brisquel
{
// The host's timeline at a block's first sample, as the group protocol uses it.
struct BlockTimeline
{
    int64_t position = 0;
    bool playing = false;
};

// An instance's own unprocessed input, kept to be paired with a reference that arrives apart
// from it: a group member's by timeline position, read back beside the Reference's ring; a late
// side-chain's by arrival, paired with the side-chain the latency later. Audio thread only.
struct OwnHistory
{
    static constexpr int size = 1 << 16;   // more than the timeline window a member reads back
    static constexpr int mask = size - 1;
    static constexpr int chunkSize = 4096;   // pairs per copy out of the rings; the scratch size

    void prepare();
    bool prepared() const { return ! samples.empty(); }
    void restart() { expectedPosition = INT64_MIN; }   // a membership change, a stop, a reset

    // A group member: the block's input by its timeline position (before the engine runs).
    void record (const float* left, const float* right, int numSamples, const BlockTimeline& timeline);
    // A group member after the engine's block: the positions both it and the Reference have
    // written, paired into the engine's analysis. Returns the member's status (playing only).
    GroupStatus follow (GroupSlot& slot, AlignmentEngine& engine, int numSamples, const BlockTimeline& timeline,
                        const AlignSettings& settings);
    // A side-chain that arrives `latency` samples late: each of its samples paired with the
    // track's input from that long before, ahead of the engine's own block.
    void pairLateSidechain (const float* left, const float* right, const float* const* side, int sideChannels,
                            int numSamples, int latency, AlignmentEngine& engine, const AlignSettings& settings);

    std::vector<float> samples;
    std::vector<float> referenceScratch, ownScratch;
    int64_t readPosition = 0;               // the member's next position to analyse
    int64_t expectedPosition = INT64_MIN;   // where the next block should start, INT64_MIN none
    int writePos = 0;                       // behind a late side-chain
};
}   // namespace brisquel
