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
    return (int) std::ceil ((double) rangeMilliseconds[clampIndex (rangeIndex, widestRange)] * 0.001 * sampleRate);
}

// A long Range's window spans at least this many times its largest lag: the Hann windows of the
// two frames then still overlap enough at that lag (87 %) that a clean pair's bins keep a
// coherence of about 0.75, well above what the whitening lets through (0.5 at most); at +/-20 ms
// the near Ranges' window spans 8.5 times the lag (0.83). At three times the lag it would be 0.32.
inline constexpr double windowPerLargestLag = 6.5;

// How many times the near Ranges' window a Range's window is: 1 for the near Ranges, for a long
// one the smallest power of two that spans windowPerLargestLag times its lag (2, 4 and 8 for
// +/-50, 100 and 200 ms at 44.1 to 192 kHz: 341 ms, 683 ms and 1.37 s at 48 kHz).
inline int analysisScaleFor (double sampleRate, int rangeIndex)
{
    if (rangeIndex < nearRangeCount)
        return 1;
    const double needed = windowPerLargestLag * (double) rangeSamplesFor (sampleRate, rangeIndex);
    int scale = 1;
    while ((double) analysisSizeFor (sampleRate) * (double) scale < needed)
        scale *= 2;
    return scale;
}

inline int analysisSizeFor (double sampleRate, int rangeIndex)
{
    return analysisSizeFor (sampleRate) * analysisScaleFor (sampleRate, rangeIndex);
}

// The estimator takes a step every 1/64 of the near Ranges' window whatever the Range (128 samples
// at 48 kHz, a quarter of the spectral stage's hop, beside whose frames its steps keep their
// place); a window s times as long takes its cycle in s times as many steps of the same work.
inline int estimatorStepIntervalFor (double sampleRate) { return analysisSizeFor (sampleRate) / 64; }

// The latency an aligned track carries: the base delay, plus one frame in Time + Spectral mode.
inline int latencyFor (double sampleRate, int frameSize, const AlignSettings& s)
{
    return rangeSamplesFor (sampleRate, s.rangeIndex) + delayMargin + (s.spectral ? frameSize : 0);
}

// The largest latency any setting asks for at this rate (the widest Range, Time + Spectral).
inline int largestLatencyFor (double sampleRate)
{
    return rangeSamplesFor (sampleRate, widestRange) + delayMargin + spectralFrameSizeFor (sampleRate);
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
}   // namespace brisquel
