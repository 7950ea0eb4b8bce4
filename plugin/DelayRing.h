#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

// A plain delay through a ring of `length` samples: each sample goes in, the one `delay` samples
// older comes out (the write comes first, so a delay of 0 passes the input). delay < length.
// Returns the write position after the block. Used by the dry path, the stereo path's reference
// channel and a group's latency padding.
namespace brisquel
{
inline int delayThroughRing (float* samples, int n, float* ring, int length, int writePos, int delay)
{
    int w = writePos;
    int r = w - delay < 0 ? w - delay + length : w - delay;
    // In runs that end where either position reaches the end of the ring, so that no sample
    // pays for the wrap. Within a run a read may meet a write of the same run (a delay shorter
    // than the run); the loop keeps the order of the two, sample by sample.
    for (int i = 0; i < n;)
    {
        const int run = std::min ({ n - i, length - w, length - r });
        float* in = ring + w;
        const float* out = ring + r;
        float* s = samples + i;
        for (int j = 0; j < run; ++j)
        {
            in[j] = s[j];
            s[j] = out[j];
        }
        i += run;
        w = w + run == length ? 0 : w + run;
        r = r + run == length ? 0 : r + run;
    }
    return w;
}

// A plain delay of every channel through a ring of its own, its history kept from block to block:
// the group's latency padding and the stereo path's reference channel.
struct DelayLine
{
    void prepare (int channels, int length)
    {
        rings.resize ((size_t) channels);
        for (auto& r : rings)
            r.assign ((size_t) length, 0.0f);
        writePos = 0;
        lastDelay = 0;
    }

    void clear()
    {
        for (auto& r : rings)
            std::fill (r.begin(), r.end(), 0.0f);
    }

    int length() const { return rings.empty() ? 0 : (int) rings.front().size(); }

    // The first `channels` channels, in place, by delay samples (clamped below the ring's length).
    // A line that passed its blocks without delay kept nothing of them: it starts again from
    // silence, rather than from whatever it held when it was last used.
    void run (float* const* samples, int channels, int n, int delay)
    {
        const int l = length();
        const bool idle = lastDelay <= 0;
        lastDelay = delay;
        if (delay <= 0 || l == 0)
            return;
        if (idle)
            clear();
        delay = std::min (delay, l - 1);
        int w = writePos;
        for (int ch = 0; ch < channels; ++ch)
            w = delayThroughRing (samples[ch], n, rings[(size_t) ch].data(), l, writePos, delay);
        writePos = w;
    }

    std::vector<std::vector<float>> rings;
    int writePos = 0;
    int lastDelay = 0;
};

// Calls step (offset, index, run) for the runs of the positions from .. from + count - 1 that
// stay within one pass of a ring of ringSize samples (a power of two), index being where the run
// starts in the ring: no sample of a run pays for the wrap. `from` may be negative.
template <typename Step>
void inRingRuns (int64_t from, int count, int ringSize, Step&& step)
{
    for (int offset = 0; offset < count;)
    {
        const int index = (int) ((from + offset) & (ringSize - 1));
        const int run = std::min (count - offset, ringSize - index);
        step (offset, index, run);
        offset += run;
    }
}
}   // namespace brisquel
