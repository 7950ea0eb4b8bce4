#pragma once

#include <algorithm>

namespace brisquel
{
// BYPASS ALL's crossfade: per sample the gain moves by `step` towards `target` before the channels
// of that sample are mixed towards the dry copy. Once the gain has arrived it stays for the rest
// of the block, which is then mixed at that one gain; fully on, that is the dry copy itself, bit
// for bit (the mix would round it), so a bypassed track nulls against its dry input.
inline float bypassCrossfade (float* const* out, const float* const* dry, int channels, int n, float gain, float target, float step)
{
    int i = 0;
    for (; i < n && gain != target; ++i)
    {
        gain = target > gain ? std::min (gain + step, target) : std::max (gain - step, target);
        for (int ch = 0; ch < channels; ++ch)
            out[ch][i] = gain == 1.0f ? dry[ch][i] : out[ch][i] + (dry[ch][i] - out[ch][i]) * gain;
    }
    for (int ch = 0; ch < channels; ++ch)
    {
        float* o = out[ch];
        const float* d = dry[ch];
        if (gain == 1.0f)
            std::copy (d + i, d + n, o + i);
        else
            for (int j = i; j < n; ++j)
                o[j] = o[j] + (d[j] - o[j]) * gain;
    }
    return gain;
}
}   // namespace brisquel
