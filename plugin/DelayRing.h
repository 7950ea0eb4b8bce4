#pragma once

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
    for (int i = 0; i < n; ++i)
    {
        ring[w] = samples[i];
        samples[i] = ring[r];
        if (++w == length)
            w = 0;
        if (++r == length)
            r = 0;
    }
    return w;
}
} // namespace brisquel
