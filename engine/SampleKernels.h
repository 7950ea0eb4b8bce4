#pragma once

// The per-sample kernels of the audio path, inline because they run several times per sample.
// Each has a scalar form that gives the same bits, used where SSE2 is missing; the tests hold a
// plain reference of each (tests/engine/SampleKernelTests.cpp).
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

// Sum of the 32 products samples[j] * weights[j], in eight lanes: lane l adds the products
// j = l, l + 8, l + 16, l + 24 in that order; then lane l and l + 4 are added, then lanes
// (0 + 2) and (1 + 3), then those two. `weights` is 16-byte aligned.
inline float dotTaps32 (const float* samples, const float* weights)
{
#if BRISQUEL_KERNELS_SSE
    __m128 low = _mm_mul_ps (_mm_loadu_ps (samples), _mm_load_ps (weights));
    __m128 high = _mm_mul_ps (_mm_loadu_ps (samples + 4), _mm_load_ps (weights + 4));
    for (int j = 8; j < 32; j += 8)
    {
        low = _mm_add_ps (low, _mm_mul_ps (_mm_loadu_ps (samples + j), _mm_load_ps (weights + j)));
        high = _mm_add_ps (high, _mm_mul_ps (_mm_loadu_ps (samples + j + 4), _mm_load_ps (weights + j + 4)));
    }
    __m128 v = _mm_add_ps (low, high);
    v = _mm_add_ps (v, _mm_movehl_ps (v, v));
    v = _mm_add_ss (v, _mm_shuffle_ps (v, v, 1));
    return _mm_cvtss_f32 (v);
#else
    float lane[8];
    for (int l = 0; l < 8; ++l)
        lane[l] = samples[l] * weights[l];
    for (int j = 8; j < 32; ++j)
        lane[j & 7] += samples[j] * weights[j];
    for (int l = 0; l < 4; ++l)
        lane[l] += lane[l + 4];
    return (lane[0] + lane[2]) + (lane[1] + lane[3]);
#endif
}

// sanitizeSample over a block: 0 where the input is not finite, otherwise the input clamped to
// +-sampleLimit. `in` and `out` may be the same array.
inline void sanitizeBlock (const float* in, float* out, int count)
{
    int i = 0;
#if BRISQUEL_KERNELS_SSE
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
} // namespace brisquel
