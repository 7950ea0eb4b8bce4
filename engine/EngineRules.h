#pragma once

// The rules the engine, the processor and the tools share: one home each, so that the latency the
// host is told, the sizes the engine prepares and the rings around it cannot drift apart.
#include "AlignSettings.h"

#include <cmath>

namespace brisquel
{
inline constexpr double pi = 3.141592653589793;
inline constexpr double twoPi = 2.0 * pi;
inline constexpr float piSingle = (float) pi;   // the saved band phases and the panel's scale

inline constexpr int maxBands = 64;   // 1/6-octave bands from 25 Hz: 58 are used at 44.1 kHz and above

// Delay beyond the Range's offset: the 32-tap read reaches 15 samples newer than its delay, so the
// smallest delay in use (base delay minus the whole Range) never reads ahead of the write.
inline constexpr int delayMargin = 18;

// Transform sizes by rate, so that the frames span about the same time at every rate: the
// spectral stage's frame (2048 at 48 kHz, 42.7 ms) and the estimator's window, four of them long.
inline int spectralFrameSizeFor (double sampleRate)
{
    return sampleRate <= 50000.0 ? 2048 : (sampleRate <= 100000.0 ? 4096 : 8192);
}

inline int analysisSizeFor (double sampleRate) { return 4 * spectralFrameSizeFor (sampleRate); }

// The largest offset a Range allows, in whole samples: ceil (range in ms x 0.001 x rate), in double.
inline int rangeSamplesFor (double sampleRate, int rangeIndex)
{
    return (int) std::ceil ((double) rangeMilliseconds[clampIndex (rangeIndex, 3)] * 0.001 * sampleRate);
}

// The latency an aligned track carries: the base delay, plus one frame in Time + Spectral mode.
inline int latencyFor (double sampleRate, int frameSize, const AlignSettings& s)
{
    return rangeSamplesFor (sampleRate, s.rangeIndex) + delayMargin + (s.spectral ? frameSize : 0);
}

// The largest latency any setting asks for at this rate (Range +/-20 ms, Time + Spectral).
inline int largestLatencyFor (double sampleRate)
{
    return rangeSamplesFor (sampleRate, 3) + delayMargin + spectralFrameSizeFor (sampleRate);
}

// Rings and transforms are powers of two long, so that every index wraps with its mask (size - 1).
inline int nextPowerOfTwo (int n)
{
    int p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

inline int log2Of (int powerOfTwo)
{
    int order = 0;
    while ((1 << order) < powerOfTwo)
        ++order;
    return order;
}
} // namespace brisquel
