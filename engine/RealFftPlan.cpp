// The real-input transform. With Z the transform of the N / 2 pairs z[m] = x[2m] + i x[2m + 1],
// the spectra of the even and the odd samples are E[k] = (Z[k] + conj Z[N/2 - k]) / 2 and
// O[k] = (Z[k] - conj Z[N/2 - k]) / 2i, and X[k] = E[k] + W^k O[k] with W = e^(-2 pi i / N);
// since E and O are spectra of real sequences, X[N/2 - k] = conj (E[k] - W^k O[k]). Bins k and
// N/2 - k are worked out together, so the split runs in place, two pairs at a time with SSE2
// (the same operations as the single pair, so the same bits).
#include "RealFftPlan.h"
#include "EngineRules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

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
    const __m128 a = _mm_mul_ps (wr, x);              // (wr xr, wr xi)
    const __m128 c = _mm_mul_ps (wi, swapReIm (x));   // (wi xi, wi xr)
    return _mm_add_ps (a, _mm_xor_ps (c, _mm_setr_ps (-0.0f, 0.0f, -0.0f, 0.0f)));
}

// The pairs (k, k + 1) and their mirrors (h - k, h - k - 1), for k from `from` while the four
// are distinct and k + 1 is below `to`; returns the first k left for the single-pair loop.
template <bool join>
int pairsTwoAtATime (float* d, const float* w, int h, int from, int to)
{
    const __m128 half = _mm_set1_ps (0.5f);
    int k = from;
    for (; 2 * k + 2 < h && k + 1 < to; k += 2)
    {
        float* low = d + 2 * k;
        float* high = d + 2 * (h - k - 1);
        const __m128 a = _mm_loadu_ps (low);
        const __m128 b = swapPairs (_mm_loadu_ps (high));   // Z[h - k], Z[h - k - 1]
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

// Bins k = from .. to - 1 with their mirrors (1 <= from, to <= h / 2 + 1); each pair is worked
// out alone, so any cut of 1 .. h / 2 into ranges gives the same bits as one range.
template <bool join>
void pairRange (Complex* data, const Complex* w, int h, int from, int to)
{
    int k = from;
#if BRISQUEL_REAL_FFT_SSE
    k = pairsTwoAtATime<join> (reinterpret_cast<float*> (data), reinterpret_cast<const float*> (w), h, from, to);
#endif
    for (; k < to; ++k)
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

// Piece `piece` of `pieces` of the pair pass (bins 1 .. h / 2): its first bin, or the end.
int pairBound (int h, int piece, int pieces)
{
    return 1 + (int) ((int64_t) (h / 2) * piece / pieces);
}

// The forward's split, or the inverse's join, pieces [fromPiece, toPiece) of `pieces`; the first
// piece also takes bins 0 and N / 2, which pair with nothing.
template <bool join>
void pairPieces (Complex* data, const Complex* w, int h, int fromPiece, int toPiece, int pieces)
{
    if (fromPiece == 0)
    {
        if (join)
        {
            const float x0 = data[0].re, xh = data[h].re;
            data[0] = { x0 + xh, x0 - xh };
        }
        else
        {
            const Complex z0 = data[0];
            data[0] = { z0.re + z0.im, 0.0f };
            data[h] = { z0.re - z0.im, 0.0f };
        }
    }
    pairRange<join> (data, w, h, pairBound (h, fromPiece, pieces), pairBound (h, toPiece, pieces));
}

// Part `part` of `parts` of a transform whose work is `units` passes over the data: every unit
// cut into `parts` pieces, the part takes `units` of them in order, so each part does the work
// of units / parts passes. run (unit, fromPiece, toPiece) does pieces of one unit.
template <typename Run>
void runPart (int units, int part, int parts, const Run& run)
{
    const int first = part * units, end = first + units;
    for (int q = first; q < end;)
    {
        const int unit = q / parts, from = q - unit * parts;
        const int to = std::min (parts, from + (end - q));
        run (unit, from, to);
        q += to - from;
    }
}
}   // namespace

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
    pairPieces<false> (data, split.data(), size / 2, 0, 1, 1);
}

void RealFftPlan::forwardPart (Complex* data, int part, int parts) const
{
    const int passes = half.passCount();
    runPart (passes + 1, part, parts, [&] (int unit, int from, int to) {
        if (unit < passes)
            half.transformPassPieces (data, false, unit, from, to, parts);
        else
            pairPieces<false> (data, split.data(), size / 2, from, to, parts);
    });
}

void RealFftPlan::inverseUnscaledPart (Complex* data, int part, int parts) const
{
    runPart (half.passCount() + 1, part, parts, [&] (int unit, int from, int to) {
        if (unit == 0)
            pairPieces<true> (data, split.data(), size / 2, from, to, parts);
        else
            half.transformPassPieces (data, true, unit - 1, from, to, parts);
    });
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
    pairPieces<true> (data, split.data(), size / 2, 0, 1, 1);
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
}   // namespace brisquel
