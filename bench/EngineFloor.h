#pragma once

// The floor of this design, the yardstick the engine's cost is given against: per stereo sample
// frame three 32-tap dot products over a ring (the two track channels and the measurement read),
// and per estimator hop (analysisSize / 2 samples) four analysisSize-point complex transforms by
// FFTW (single precision, FFTW_MEASURE). Nothing else: no analysis, no meters, no crossfade.
#include <vector>

namespace bench
{
class EngineFloor
{
public:
    // The estimator's transforms at the size of the Range's window.
    EngineFloor (double sampleRate, int rangeIndex);
    ~EngineFloor();
    EngineFloor (const EngineFloor&) = delete;
    EngineFloor& operator= (const EngineFloor&) = delete;

    // One block of a stereo track, in place (the reference is not read: the floor only reads).
    void process (float* const* track, int numSamples);

private:
    static constexpr int ringSize = 4096;   // holds the longest delay of every Range at 96 kHz
    static constexpr int taps = 32;
    static constexpr int delay = 500;   // a fixed fractional delay: the cost does not depend on it

    // Each ring holds its samples twice, at i and i + ringSize, so that 32 taps are always contiguous.
    std::vector<float> rings[3];
    int writeIndex = 0;
    const float* row = nullptr;   // one row of the engine's own interpolation table
    int transformSize = 0;
    int hop = 0;
    int hopCounter = 0;
    void* plans[4] = {};
    float* buffers[4] = {};   // input and output of two forward and two inverse plans
};
}   // namespace bench
