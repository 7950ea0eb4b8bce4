#pragma once

// The processor around the engine (the dry ring, BYPASS ALL's crossfade, the group steps)
// against the engine alone on the same blocks, each block timed by the steady clock.
#include "EngineSignal.h"

namespace bench
{
struct ProcessorCost
{
    double sideChain = 0.0;      // processBlock with a stereo side-chain over engine.process
    double bypassAll = 0.0;      // the same with BYPASS ALL on
    double member = 0.0;         // a group's Align member over engine.process plus feedAnalysis
    double referenceRealtime = 0.0;   // the group's Reference (no engine), x realtime
    long long allocations = 0;   // while the processors ran their timed blocks
};

ProcessorCost measureProcessorCost (const StereoPair& signal, double sampleRate, int blockSize);
} // namespace bench
