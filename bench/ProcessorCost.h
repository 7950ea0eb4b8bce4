#pragma once

// The processor around the engine (the dry ring, BYPASS ALL's crossfade, the group steps)
// against the engine alone on the same blocks, each block timed by the steady clock.
#include "EngineSignal.h"

namespace bench
{
// One column's ratio: the median over the placements in the heap it was measured at, and the
// least and the most of them.
struct Ratio
{
    double median = 0.0, least = 0.0, most = 0.0;
};

struct ProcessorCost
{
    Ratio sideChain;                  // processBlock with a stereo side-chain over engine.process
    Ratio bypassAll;                  // the same with BYPASS ALL on
    Ratio member;                     // a group's Align member over engine.process plus feedAnalysis
    double referenceRealtime = 0.0;   // the group's Reference (no engine), x realtime
    long long allocations = 0;        // while the processors ran their timed blocks
};

ProcessorCost measureProcessorCost (const StereoPair& signal, double sampleRate, int blockSize);

// A session's worth of instances as a host runs them: `groups` groups of a Reference and
// `membersPerGroup` members on mono tracks, each instance one block in turn, none of them
// alone in the caches. The thread's processor time per second of audio for all of them, and per
// instance and block; beside it one member with its Reference alone.
struct SessionCost
{
    int instances = 0;
    double coreShare = 0.0;              // of one core, for all the instances
    double microsecondsPerBlock = 0.0;   // per instance and block, the Reference's and members' mean
    double aloneMicrosecondsPerBlock = 0.0;
};

SessionCost measureSessionCost (const StereoPair& signal, double sampleRate, int blockSize, int groups, int membersPerGroup);
}   // namespace bench
