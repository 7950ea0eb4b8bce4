#pragma once

// The kernels of the audio path's samples. Each has a scalar form that gives the same bits,
// used where SSE2 is missing; the tests hold a plain reference of each
// (tests/engine/SampleKernelTests.cpp).
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
 #include <emmintrin.h>
 #define BRISQUEL_KERNELS_SSE 1
#else
 #define BRISQUEL_KERNELS_SSE 0
#endif

namespace brisquel
{
inline constexpr float sampleLimit = 1000.0f;   // far above full scale, but keeps every sum finite

// The 32-tap fractional read as a filter over a run of outputs: for j = 0 .. count - 1,
// out[j] = the sum over t = 0 .. 31 of newest[j - t] x taps[t], added in float from 0 in the order
// t = 0, 1, .. 31 (the newest sample first), whatever the path: several outputs go side by side
// in the lanes of a register (eight with AVX, where the processor has it, four with SSE2), each
// lane adding its own taps in that order; a run of fewer than four takes the scalar form.
// newest[j] is the newest sample of output j; taps is the table row times the gain.
// SampleKernels.cpp.
void firTaps32 (const float* newest, const float* taps, float* out, int count);

// One output of the 32-tap read, for the glide, which reads every sample at a delay of its own
// (no run of outputs shares its taps): the sum over t of newest[-t] x taps[t] in four partial
// sums, sum k taking the taps t with t mod 4 = k in increasing t, then (s0 + s1) + (s2 + s3),
// on every path. SampleKernels.cpp.
float firTaps32Single (const float* newest, const float* taps);

// The first count - count % 8 samples of sanitizeBlock, eight at a time, where the processor has
// AVX; returns how many it did (0 without AVX). SampleKernels.cpp.
int sanitizeEightWide (const float* in, float* out, int count);

// sanitizeSample over a block: 0 where the input is not finite, otherwise the input clamped to
// +-sampleLimit. `in` and `out` may be the same array. The same bits on every path.
inline void sanitizeBlock (const float* in, float* out, int count)
{
    int i = 0;
#if BRISQUEL_KERNELS_SSE
    if (count >= 16)   // a shorter block does not pay for the call
        i = sanitizeEightWide (in, out, count);
    const __m128 low = _mm_set1_ps (-sampleLimit);
    const __m128 high = _mm_set1_ps (sampleLimit);
    const __m128i exponent = _mm_set1_epi32 (0x7f800000);
    for (; i + 4 <= count; i += 4)
    {
        const __m128 x = _mm_loadu_ps (in + i);
        // All exponent bits set: an infinity or a NaN.
        const __m128i bad = _mm_cmpeq_epi32 (_mm_and_si128 (_mm_castps_si128 (x), exponent), exponent);
        const __m128 clamped = _mm_min_ps (_mm_max_ps (x, low), high);
        _mm_storeu_ps (out + i, _mm_andnot_ps (_mm_castsi128_ps (bad), clamped));
    }
#endif
    for (; i < count; ++i)
    {
        uint32_t bits;
        std::memcpy (&bits, in + i, sizeof (bits));
        const float x = in[i];
        out[i] = (bits & 0x7f800000u) == 0x7f800000u ? 0.0f : (x < -sampleLimit ? -sampleLimit : (x > sampleLimit ? sampleLimit : x));
    }
}
}   // namespace brisquel
