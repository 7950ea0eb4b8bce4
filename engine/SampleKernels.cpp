// The fractional read's filter. Each output's sum runs over its taps in order, so the outputs,
// not the taps, share a register: per tap, one load of the samples, one multiply by the tap and
// one add for four or eight outputs at once.
#include "SampleKernels.h"

#if BRISQUEL_KERNELS_SSE && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
 #include <immintrin.h>
 #define BRISQUEL_KERNELS_AVX 1
#else
 #define BRISQUEL_KERNELS_AVX 0
#endif

namespace brisquel
{
namespace
{
constexpr int taps = 32;

float firOne (const float* newest, const float* h)
{
    float sum = 0.0f;
    for (int t = 0; t < taps; ++t)
        sum += newest[-t] * h[t];
    return sum;
}

#if BRISQUEL_KERNELS_SSE
// Outputs j .. j + 7 in two registers, then j .. j + 3 in one; returns the first not done.
int firFourWide (const float* newest, const float* h, float* out, int j, int count)
{
    for (; j + 8 <= count; j += 8)
    {
        __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();
        for (int t = 0; t < taps; ++t)
        {
            const __m128 tap = _mm_set1_ps (h[t]);
            a = _mm_add_ps (a, _mm_mul_ps (_mm_loadu_ps (newest + j - t), tap));
            b = _mm_add_ps (b, _mm_mul_ps (_mm_loadu_ps (newest + j + 4 - t), tap));
        }
        _mm_storeu_ps (out + j, a);
        _mm_storeu_ps (out + j + 4, b);
    }
    for (; j + 4 <= count; j += 4)
    {
        __m128 a = _mm_setzero_ps();
        for (int t = 0; t < taps; ++t)
            a = _mm_add_ps (a, _mm_mul_ps (_mm_loadu_ps (newest + j - t), _mm_set1_ps (h[t])));
        _mm_storeu_ps (out + j, a);
    }
    return j;
}
#endif

#if BRISQUEL_KERNELS_AVX
bool processorHasAvx()
{
    static const bool has = __builtin_cpu_supports ("avx");
    return has;
}

// Outputs j .. j + 15 in two AVX registers, then j .. j + 7 in one; returns the first not done.
__attribute__ ((target ("avx"))) int firEightWide (const float* newest, const float* h, float* out, int j, int count)
{
    for (; j + 16 <= count; j += 16)
    {
        __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
        for (int t = 0; t < taps; ++t)
        {
            const __m256 tap = _mm256_broadcast_ss (h + t);
            a = _mm256_add_ps (a, _mm256_mul_ps (_mm256_loadu_ps (newest + j - t), tap));
            b = _mm256_add_ps (b, _mm256_mul_ps (_mm256_loadu_ps (newest + j + 8 - t), tap));
        }
        _mm256_storeu_ps (out + j, a);
        _mm256_storeu_ps (out + j + 8, b);
    }
    for (; j + 8 <= count; j += 8)
    {
        __m256 a = _mm256_setzero_ps();
        for (int t = 0; t < taps; ++t)
            a = _mm256_add_ps (a, _mm256_mul_ps (_mm256_loadu_ps (newest + j - t), _mm256_broadcast_ss (h + t)));
        _mm256_storeu_ps (out + j, a);
    }
    return j;
}
#endif
} // namespace

void firTaps32 (const float* newest, const float* taps, float* out, int count)
{
    int j = 0;
#if BRISQUEL_KERNELS_AVX
    if (count >= 8 && processorHasAvx())
        j = firEightWide (newest, taps, out, j, count);
#endif
#if BRISQUEL_KERNELS_SSE
    j = firFourWide (newest, taps, out, j, count);
#endif
    for (; j < count; ++j)
        out[j] = firOne (newest + j, taps);
}
} // namespace brisquel
