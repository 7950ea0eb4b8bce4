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
}   // namespace

#if BRISQUEL_KERNELS_AVX
namespace
{
// sanitizeBlock's SSE loop, eight wide. AVX has no 256-bit integer compare, so the exponent bits
// are compared as a float: all of them set, they read as +infinity, and nothing else does.
__attribute__ ((target ("avx"))) int sanitizeAvx (const float* in, float* out, int count)
{
    const __m256 low = _mm256_set1_ps (-sampleLimit);
    const __m256 high = _mm256_set1_ps (sampleLimit);
    const __m256 exponent = _mm256_castsi256_ps (_mm256_set1_epi32 (0x7f800000));
    int i = 0;
    for (; i + 8 <= count; i += 8)
    {
        const __m256 x = _mm256_loadu_ps (in + i);
        const __m256 bad = _mm256_cmp_ps (_mm256_and_ps (x, exponent), exponent, _CMP_EQ_OQ);
        const __m256 clamped = _mm256_min_ps (_mm256_max_ps (x, low), high);
        _mm256_storeu_ps (out + i, _mm256_andnot_ps (bad, clamped));
    }
    return i;
}
}   // namespace
#endif

int sanitizeEightWide (const float* in, float* out, int count)
{
#if BRISQUEL_KERNELS_AVX
    if (processorHasAvx())
        return sanitizeAvx (in, out, count);
#endif
    (void) in, (void) out, (void) count;
    return 0;
}

float firTaps32Single (const float* newest, const float* h)
{
#if BRISQUEL_KERNELS_SSE
    __m128 sum = _mm_setzero_ps();
    for (int t = 0; t < taps; t += 4)
    {
        // newest[-t - 3] .. newest[-t] turned round, so that lane k holds newest[-t - k].
        const __m128 v = _mm_loadu_ps (newest - t - 3);
        sum = _mm_add_ps (sum, _mm_mul_ps (_mm_shuffle_ps (v, v, _MM_SHUFFLE (0, 1, 2, 3)), _mm_loadu_ps (h + t)));
    }
    alignas (16) float lanes[4];
    _mm_store_ps (lanes, sum);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#else
    float lanes[4] = {};
    for (int t = 0; t < taps; ++t)
        lanes[t & 3] += newest[-t] * h[t];
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#endif
}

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
}   // namespace brisquel
