// The real-input transform. With Z the transform of the N / 2 pairs z[m] = x[2m] + i x[2m + 1],
// the spectra of the even and the odd samples are E[k] = (Z[k] + conj Z[N/2 - k]) / 2 and
// O[k] = (Z[k] - conj Z[N/2 - k]) / 2i, and X[k] = E[k] + W^k O[k] with W = e^(-2 pi i / N);
// since E and O are spectra of real sequences, X[N/2 - k] = conj (E[k] - W^k O[k]). Bins k and
// N/2 - k are worked out together, so the split runs in place, two pairs at a time with SSE2
// (the same operations as the single pair, so the same bits).
#include "RealFftPlan.h"
#include "EngineRules.h"

#include <cmath>

#if defined(__SSE2__) || defined(_M_X64)
 #include <emmintrin.h>
 #define BRISQUEL_REAL_FFT_SSE 1
#else
 #define BRISQUEL_REAL_FFT_SSE 0
#endif

namespace brisquel
{
namespace
{
// X[k] and X[N/2 - k] from a = Z[k] and b = Z[N/2 - k], with w = W^k.
void splitPair (Complex& a, Complex& b, Complex w)
{
    const Complex even = 0.5f * (a + conj (b));
    const Complex odd = 0.5f * (a - conj (b));
    const Complex rotated = w * Complex { odd.im, -odd.re };   // W^k O[k], O[k] = odd / i
    a = even + rotated;
    b = conj (even - rotated);
}

// The reverse: 2 Z[k] and 2 Z[N/2 - k] (twice, as the unscaled inverse wants) from a = X[k]
// and b = X[N/2 - k]: 2 E[k] = X[k] + conj X[N/2 - k], 2 O[k] = W^-k (X[k] - conj X[N/2 - k]).
void joinPair (Complex& a, Complex& b, Complex w)
{
    const Complex even = a + conj (b);
    const Complex odd = conj (w) * (a - conj (b));
    const Complex iOdd { -odd.im, odd.re };
    a = even + iOdd;
    b = conj (even - iOdd);
}

#if BRISQUEL_REAL_FFT_SSE
// Lanes (re, im, re', im'): the pair of complex values in the other order, and conjugates.
inline __m128 swapPairs (__m128 v) { return _mm_shuffle_ps (v, v, _MM_SHUFFLE (1, 0, 3, 2)); }
inline __m128 swapReIm (__m128 v) { return _mm_shuffle_ps (v, v, _MM_SHUFFLE (2, 3, 0, 1)); }
inline __m128 conjugates (__m128 v) { return _mm_xor_ps (v, _mm_setr_ps (0.0f, -0.0f, 0.0f, -0.0f)); }

// w * x for two complex values, as Complex's operator* forms it.
inline __m128 products (__m128 w, __m128 x)
{
    const __m128 wr = _mm_shuffle_ps (w, w, _MM_SHUFFLE (2, 2, 0, 0));
    const __m128 wi = _mm_shuffle_ps (w, w, _MM_SHUFFLE (3, 3, 1, 1));
    const __m128 a = _mm_mul_ps (wr, x);                       // (wr xr, wr xi)
    const __m128 c = _mm_mul_ps (wi, swapReIm (x));           // (wi xi, wi xr)
    return _mm_add_ps (a, _mm_xor_ps (c, _mm_setr_ps (-0.0f, 0.0f, -0.0f, 0.0f)));
}

// The pairs (k, k + 1) and their mirrors (h - k, h - k - 1), for k from 1 while the four are
// distinct; returns the first k left for the single-pair loop.
template <bool join>
int pairsTwoAtATime (float* d, const float* w, int h)
{
    const __m128 half = _mm_set1_ps (0.5f);
    int k = 1;
    for (; 2 * k + 2 < h; k += 2)
    {
        float* low = d + 2 * k;
        float* high = d + 2 * (h - k - 1);
        const __m128 a = _mm_loadu_ps (low);
        const __m128 b = swapPairs (_mm_loadu_ps (high));       // Z[h - k], Z[h - k - 1]
        const __m128 twiddle = _mm_loadu_ps (w + 2 * k);
        __m128 outLow, outHigh;
        if (! join)
        {
            const __m128 even = _mm_mul_ps (half, _mm_add_ps (a, conjugates (b)));
            const __m128 odd = _mm_mul_ps (half, _mm_sub_ps (a, conjugates (b)));
            const __m128 rotated = products (twiddle, conjugates (swapReIm (odd)));   // (odd.im, -odd.re)
            outLow = _mm_add_ps (even, rotated);
            outHigh = conjugates (_mm_sub_ps (even, rotated));
        }
        else
        {
            const __m128 even = _mm_add_ps (a, conjugates (b));
            const __m128 odd = products (conjugates (twiddle), _mm_sub_ps (a, conjugates (b)));
            const __m128 iOdd = _mm_xor_ps (swapReIm (odd), _mm_setr_ps (-0.0f, 0.0f, -0.0f, 0.0f));
            outLow = _mm_add_ps (even, iOdd);
            outHigh = conjugates (_mm_sub_ps (even, iOdd));
        }
        _mm_storeu_ps (low, outLow);
        _mm_storeu_ps (high, swapPairs (outHigh));
    }
    return k;
}
#endif

template <bool join>
void allPairs (Complex* data, const Complex* w, int h)
{
    int k = 1;
#if BRISQUEL_REAL_FFT_SSE
    k = pairsTwoAtATime<join> (reinterpret_cast<float*> (data), reinterpret_cast<const float*> (w), h);
#endif
    for (; k <= h / 2; ++k)
    {
        Complex& a = data[k];
        Complex mirror = data[h - k];   // k == h - k at the middle: one bin, worked out once
        if (join)
            joinPair (a, mirror, w[k]);
        else
            splitPair (a, mirror, w[k]);
        if (k != h - k)
            data[h - k] = mirror;
    }
}
} // namespace

void RealFftPlan::init (int order)
{
    size = 1 << order;
    half.init (order - 1);
    split.assign ((size_t) (size / 4 + 1), Complex {});
    for (int k = 0; k <= size / 4; ++k)
    {
        const double theta = (double) k * (-twoPi) / (double) size;
        split[(size_t) k] = { (float) std::cos (theta), (float) std::sin (theta) };
    }
}

void RealFftPlan::forward (Complex* data) const
{
    forwardFirstPasses (data);
    forwardLastPasses (data);
}

void RealFftPlan::forwardFirstPasses (Complex* data) const { half.transformFirstPasses (data, false); }

void RealFftPlan::forwardLastPasses (Complex* data) const
{
    half.transformLastPasses (data, false);
    const int h = size / 2;
    const Complex z0 = data[0];
    data[0] = { z0.re + z0.im, 0.0f };
    data[h] = { z0.re - z0.im, 0.0f };
    allPairs<false> (data, split.data(), h);
}

void RealFftPlan::inverseUnscaled (Complex* data) const
{
    inverseFirstPasses (data);
    half.transformPasses (data, true, inverseSplit(), half.passCount());
}

void RealFftPlan::inverse (Complex* data) const
{
    inverseFirstPasses (data);
    inverseLastPasses (data);
}

void RealFftPlan::inverseFirstPasses (Complex* data) const
{
    const int h = size / 2;
    const float x0 = data[0].re, xh = data[h].re;
    data[0] = { x0 + xh, x0 - xh };
    allPairs<true> (data, split.data(), h);
    half.transformPasses (data, true, 0, inverseSplit());
}

void RealFftPlan::inverseLastPasses (Complex* data) const
{
    half.transformPasses (data, true, inverseSplit(), half.passCount());
    const float scale = 1.0f / (float) size;
    float* d = reinterpret_cast<float*> (data);
    for (int i = 0; i < size; ++i)
        d[i] *= scale;
}
} // namespace brisquel
