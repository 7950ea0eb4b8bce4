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
    Ratio sideChain;             // processBlock with a stereo side-chain over engine.process
    Ratio bypassAll;             // the same with BYPASS ALL on
    Ratio member;                // a group's Align member over engine.process plus feedAnalysis
    double referenceRealtime = 0.0;   // the group's Reference (no engine), x realtime
    long long allocations = 0;   // while the processors ran their timed blocks
};

ProcessorCost measureProcessorCost (const StereoPair& signal, double sampleRate, int blockSize);
} // namespace bench
