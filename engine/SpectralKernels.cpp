#include "SpectralKernels.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__) || defined(_M_X64)
 #include <emmintrin.h>
 #define BRISQUEL_SPECTRAL_SSE 1
#else
 #define BRISQUEL_SPECTRAL_SSE 0
#endif

namespace brisquel
{
namespace
{
#if BRISQUEL_SPECTRAL_SSE
inline __m128 load2 (const Complex* c)
{
    return _mm_loadu_ps (reinterpret_cast<const float*> (c));
}
inline void store2 (Complex* c, __m128 v) { _mm_storeu_ps (reinterpret_cast<float*> (c), v); }
inline __m128 swapPairs (__m128 v) { return _mm_shuffle_ps (v, v, _MM_SHUFFLE (1, 0, 3, 2)); }
inline __m128 conjugates (__m128 v) { return _mm_xor_ps (v, _mm_setr_ps (0.0f, -0.0f, 0.0f, -0.0f)); }
inline __m128 swapReIm (__m128 v) { return _mm_shuffle_ps (v, v, _MM_SHUFFLE (2, 3, 0, 1)); }

// g * a for two complex values, as Complex's operator* forms it: (gr ar - gi ai, gi ar + gr ai).
inline __m128 products (__m128 g, __m128 a)
{
    const __m128 ar = _mm_shuffle_ps (a, a, _MM_SHUFFLE (2, 2, 0, 0));
    const __m128 ai = _mm_shuffle_ps (a, a, _MM_SHUFFLE (3, 3, 1, 1));
    const __m128 x = _mm_mul_ps (g, ar);              // (gr ar, gi ar)
    const __m128 y = _mm_mul_ps (swapReIm (g), ai);   // (gi ai, gr ai)
    return _mm_add_ps (x, _mm_xor_ps (y, _mm_setr_ps (-0.0f, 0.0f, -0.0f, 0.0f)));
}
#endif

Complex normalisedOne (Complex z, float shortest)
{
    const float length = std::sqrt (norm (z));
    if (! (length > shortest))
        return { 1.0f, 0.0f };
    return { z.re / length, z.im / length };
}

// Calls run (from, to, shift) for the frame positions i = from .. to - 1 that lie in one pass of
// a ring of mask + 1 samples starting at `first`: up to the ring's end, then from its start.
// Position i is ring index i + shift.
template <typename Run>
void inRingPasses (int mask, int first, int count, const Run& run)
{
    const int start = first & mask;
    const int toEnd = count < mask + 1 - start ? count : mask + 1 - start;
    run (0, toEnd, start);
    run (toEnd, count, -toEnd);
}
}   // namespace

void windowTwoRings (const float* a, const float* b, int mask, int first, const float* window, Complex* frame, int count)
{
    inRingPasses (mask, first, count, [&] (int from, int to, int shift) {
        const float* ra = a + shift;
        const float* rb = b + shift;
        int i = from;
#if BRISQUEL_SPECTRAL_SSE
        for (; i + 4 <= to; i += 4)
        {
            const __m128 w = _mm_loadu_ps (window + i);
            const __m128 x = _mm_mul_ps (w, _mm_loadu_ps (ra + i));
            const __m128 y = _mm_mul_ps (w, _mm_loadu_ps (rb + i));
            float* f = reinterpret_cast<float*> (frame + i);
            _mm_storeu_ps (f, _mm_unpacklo_ps (x, y));
            _mm_storeu_ps (f + 4, _mm_unpackhi_ps (x, y));
        }
#endif
        for (; i < to; ++i)
            frame[i] = { window[i] * ra[i], window[i] * rb[i] };
    });
}

void untangleSpectra (Complex* frame, Complex* second, int u)
{
    const int half = u / 2;
    // Bins 0 and u / 2 mirror themselves; the others pair k with u - k, read before written.
    auto one = [&] (int k) {
        const Complex z = frame[k];
        const Complex zm = frame[(u - k) & (u - 1)];
        const Complex sum = z + conj (zm);
        const Complex difference = z - conj (zm);
        frame[k] = 0.5f * sum;
        second[k] = { 0.5f * difference.im, -0.5f * difference.re };   // times -i/2
    };
    one (0);
    int k = 1;
#if BRISQUEL_SPECTRAL_SSE
    // Bins k, k + 1 with their mirrors u - k, u - k - 1, which lie above u / 2 and are only read.
    const __m128 halfLanes = _mm_set1_ps (0.5f);
    for (; k + 2 <= half; k += 2)
    {
        const __m128 z = load2 (frame + k);
        const __m128 zm = swapPairs (load2 (frame + u - k - 1));   // Z[u - k], Z[u - k - 1]
        const __m128 sum = _mm_add_ps (z, conjugates (zm));
        const __m128 difference = _mm_sub_ps (z, conjugates (zm));
        store2 (frame + k, _mm_mul_ps (halfLanes, sum));
        // (0.5 d.im, -0.5 d.re): the halves of d with re and im swapped, the second negated.
        const __m128 turned = _mm_mul_ps (_mm_setr_ps (0.5f, -0.5f, 0.5f, -0.5f), swapReIm (difference));
        store2 (second + k, turned);
    }
#endif
    for (; k <= half; ++k)
        one (k);
}

void rotateTwoChannels (Complex* frame, const Complex* g, int u)
{
    const int half = u / 2;
    int k = 1;
#if BRISQUEL_SPECTRAL_SSE
    // Bins k, k + 1 and u - k - 1, u - k (whose rotations are conj g[k + 1], conj g[k]); the two
    // pairs meet at u / 2, done singly.
    for (; k + 2 <= half - 1 && k + 1 < u - k - 1; k += 2)
    {
        const __m128 gg = load2 (g + k);
        store2 (frame + k, products (gg, load2 (frame + k)));
        store2 (frame + u - k - 1, products (conjugates (swapPairs (gg)), load2 (frame + u - k - 1)));
    }
#endif
    for (; k < half; ++k)
    {
        frame[k] = g[k] * frame[k];
        frame[u - k] = conj (g[k]) * frame[u - k];
    }
}

void windowOneRing (const float* ring, int mask, int first, const float* window, float* out, int count)
{
    inRingPasses (mask, first, count, [&] (int from, int to, int shift) {
        const float* r = ring + shift;
        int i = from;
#if BRISQUEL_SPECTRAL_SSE
        for (; i + 4 <= to; i += 4)
            _mm_storeu_ps (out + i, _mm_mul_ps (_mm_loadu_ps (window + i), _mm_loadu_ps (r + i)));
#endif
        for (; i < to; ++i)
            out[i] = window[i] * r[i];
    });
}

void rotateBins (Complex* bins, const Complex* g, int from, int to)
{
    int k = from;
#if BRISQUEL_SPECTRAL_SSE
    for (; k + 2 <= to; k += 2)
        store2 (bins + k, products (load2 (g + k), load2 (bins + k)));
#endif
    for (; k < to; ++k)
        bins[k] = g[k] * bins[k];
}

void overlapAddOne (const float* samples, const float* window, float scale, float* out, int mask, int first, int count)
{
    inRingPasses (mask, first, count, [&] (int from, int to, int shift) {
        float* o = out + shift;
        int i = from;
#if BRISQUEL_SPECTRAL_SSE
        const __m128 halfLanes = _mm_set1_ps (0.5f), s = _mm_set1_ps (scale);
        for (; i + 4 <= to; i += 4)
        {
            const __m128 w = _mm_mul_ps (halfLanes, _mm_loadu_ps (window + i));
            _mm_storeu_ps (o + i, _mm_add_ps (_mm_loadu_ps (o + i), _mm_mul_ps (w, _mm_mul_ps (_mm_loadu_ps (samples + i), s))));
        }
#endif
        for (; i < to; ++i)
            o[i] += (0.5f * window[i]) * (samples[i] * scale);
    });
}

void overlapAdd (const Complex* frame, const float* window, float scale, float* out0, float* out1, int mask, int first,
                 int count)
{
    inRingPasses (mask, first, count, [&] (int from, int to, int shift) {
        float* o0 = out0 + shift;
        float* o1 = out1 + shift;
        int i = from;
#if BRISQUEL_SPECTRAL_SSE
        const __m128 halfLanes = _mm_set1_ps (0.5f), s = _mm_set1_ps (scale);
        for (; i + 4 <= to; i += 4)
        {
            const __m128 w = _mm_mul_ps (halfLanes, _mm_loadu_ps (window + i));
            const __m128 p0 = load2 (frame + i), p1 = load2 (frame + i + 2);
            const __m128 re = _mm_shuffle_ps (p0, p1, _MM_SHUFFLE (2, 0, 2, 0));
            const __m128 im = _mm_shuffle_ps (p0, p1, _MM_SHUFFLE (3, 1, 3, 1));
            _mm_storeu_ps (o0 + i, _mm_add_ps (_mm_loadu_ps (o0 + i), _mm_mul_ps (w, _mm_mul_ps (re, s))));
            _mm_storeu_ps (o1 + i, _mm_add_ps (_mm_loadu_ps (o1 + i), _mm_mul_ps (w, _mm_mul_ps (im, s))));
        }
#endif
        for (; i < to; ++i)
        {
            const float w = 0.5f * window[i];
            o0[i] += w * (frame[i].re * scale);
            o1[i] += w * (frame[i].im * scale);
        }
    });
}

namespace
{
// Single bins up to the next multiple of 4 (or the end), so that the vector loop starts on lane 0.
template <typename Term>
int leadingBins (int from, int to, double* lanes, const Term& term)
{
    int k = from;
    for (; k < to && (k & 3) != 0; ++k)
        lanes[k & 3] += (double) term (k);
    return k;
}
}   // namespace

void bandSums (const Complex* x, const Complex* y, const int32_t* first, int bands, Complex* cross, float* xEnergy,
               float* yEnergy)
{
    for (int band = 0; band < bands; ++band)
    {
        const int from = first[band], to = first[band + 1];
#if BRISQUEL_SPECTRAL_SSE
        // Two bins per register, two registers a step: lanes 0 1 in the first, 2 3 in the second.
        __m128 p[2] = {}, q[2] = {}, xx[2] = {}, yy[2] = {};
        auto add = [&] (int s, __m128 xv, __m128 yv) {
            p[s] = _mm_add_ps (p[s], _mm_mul_ps (yv, xv));
            q[s] = _mm_add_ps (q[s], _mm_mul_ps (yv, swapReIm (xv)));
            xx[s] = _mm_add_ps (xx[s], _mm_mul_ps (xv, xv));
            yy[s] = _mm_add_ps (yy[s], _mm_mul_ps (yv, yv));
        };
        int k = from;
        for (; k + 4 <= to; k += 4)
        {
            add (0, load2 (x + k), load2 (y + k));
            add (1, load2 (x + k + 2), load2 (y + k + 2));
        }
        if (k < to)
        {
            Complex tx[4] = {}, ty[4] = {};
            std::copy (x + k, x + to, tx);
            std::copy (y + k, y + to, ty);
            add (0, load2 (tx), load2 (ty));
            add (1, load2 (tx + 2), load2 (ty + 2));
        }
        float pv[4], qv[4], xv[4], yv[4];
        _mm_storeu_ps (pv, _mm_add_ps (p[0], p[1]));
        _mm_storeu_ps (qv, _mm_add_ps (q[0], q[1]));
        _mm_storeu_ps (xv, _mm_add_ps (xx[0], xx[1]));
        _mm_storeu_ps (yv, _mm_add_ps (yy[0], yy[1]));
#else
        float pv[4] = {}, qv[4] = {}, xv[4] = {}, yv[4] = {};
        float lanes[2][4][4] = {};   // [register][p q xx yy][float]
        const int padded = from + ((to - from + 3) & ~3);
        for (int k = from; k < padded; ++k)
        {
            const Complex a = k < to ? x[k] : Complex {}, b = k < to ? y[k] : Complex {};
            const int i = k - from, s = (i >> 1) & 1, f = 2 * (i & 1);
            lanes[s][0][f] += b.re * a.re;
            lanes[s][0][f + 1] += b.im * a.im;
            lanes[s][1][f] += b.re * a.im;
            lanes[s][1][f + 1] += b.im * a.re;
            lanes[s][2][f] += a.re * a.re;
            lanes[s][2][f + 1] += a.im * a.im;
            lanes[s][3][f] += b.re * b.re;
            lanes[s][3][f + 1] += b.im * b.im;
        }
        for (int f = 0; f < 4; ++f)
        {
            pv[f] = lanes[0][0][f] + lanes[1][0][f];
            qv[f] = lanes[0][1][f] + lanes[1][1][f];
            xv[f] = lanes[0][2][f] + lanes[1][2][f];
            yv[f] = lanes[0][3][f] + lanes[1][3][f];
        }
#endif
        cross[band] = { (pv[0] + pv[1]) + (pv[2] + pv[3]), (qv[1] - qv[0]) + (qv[3] - qv[2]) };
        xEnergy[band] = (xv[0] + xv[1]) + (xv[2] + xv[3]);
        yEnergy[band] = (yv[0] + yv[1]) + (yv[2] + yv[3]);
    }
}

void correctedLaneSums (const Complex* g, const Complex* x, const Complex* y, int from, int to, double* lanes)
{
    auto term = [&] (int k) { return ((g[k] * x[k]) * conj (y[k])).re; };
    int k = leadingBins (from, to, lanes, term);
#if BRISQUEL_SPECTRAL_SSE
    // Four bins a step. Re ((g x) conj y) is p.re y.re + p.im y.im with p = g x, whose re and im
    // are g.re x.re - g.im x.im and g.im x.re + g.re x.im: the order of Complex's operator*.
    __m128d p01 = _mm_loadu_pd (lanes), p23 = _mm_loadu_pd (lanes + 2);
    auto split = [] (const Complex* c, __m128& re, __m128& im) {
        const __m128 a = _mm_loadu_ps (reinterpret_cast<const float*> (c));
        const __m128 b = _mm_loadu_ps (reinterpret_cast<const float*> (c + 2));
        re = _mm_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0));
        im = _mm_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1));
    };
    for (; k + 4 <= to; k += 4)
    {
        __m128 gr, gi, xr, xi, yr, yi;
        split (g + k, gr, gi);
        split (x + k, xr, xi);
        split (y + k, yr, yi);
        const __m128 pr = _mm_sub_ps (_mm_mul_ps (gr, xr), _mm_mul_ps (gi, xi));
        const __m128 pi = _mm_add_ps (_mm_mul_ps (gi, xr), _mm_mul_ps (gr, xi));
        // conj y = (yr, -yi): Re (p conj y) is pr yr - pi (-yi), as Complex's operator* forms it.
        const __m128 t = _mm_sub_ps (_mm_mul_ps (pr, yr), _mm_mul_ps (pi, _mm_xor_ps (yi, _mm_set1_ps (-0.0f))));
        p01 = _mm_add_pd (p01, _mm_cvtps_pd (t));
        p23 = _mm_add_pd (p23, _mm_cvtps_pd (_mm_movehl_ps (t, t)));
    }
    _mm_storeu_pd (lanes, p01);
    _mm_storeu_pd (lanes + 2, p23);
#endif
    for (; k < to; ++k)
        lanes[k & 3] += (double) term (k);
}

void interpolateRotations (const Complex* rotation, int bands, const int32_t* lo, const int32_t* hi, const float* f,
                           int from, int to, Complex* out)
{
    auto valid = [bands] (int32_t band) { return band >= 0 && band < bands; };
    auto one = [&] (int k) {
        out[k] = valid (lo[k]) && valid (hi[k]) ? (1.0f - f[k]) * rotation[lo[k]] + f[k] * rotation[hi[k]] : Complex {};
    };
    int k = from;
#if BRISQUEL_SPECTRAL_SSE
    // Two bins per register, the rotations gathered one value at a time; each bin gets the
    // products and the sum that `one` forms, in the same order.
    const __m128 ones = _mm_set1_ps (1.0f);
    auto pair = [] (const Complex& a, const Complex& b) {
        const __m128 low = _mm_loadl_pi (_mm_setzero_ps(), reinterpret_cast<const __m64*> (&a));
        return _mm_loadh_pi (low, reinterpret_cast<const __m64*> (&b));
    };
    for (; k + 2 <= to; k += 2)
    {
        if (! (valid (lo[k]) && valid (hi[k]) && valid (lo[k + 1]) && valid (hi[k + 1])))
        {
            one (k);
            one (k + 1);
            continue;
        }
        const __m128 weight = _mm_setr_ps (f[k], f[k], f[k + 1], f[k + 1]);
        const __m128 below = pair (rotation[lo[k]], rotation[lo[k + 1]]);
        const __m128 above = pair (rotation[hi[k]], rotation[hi[k + 1]]);
        const __m128 sum = _mm_add_ps (_mm_mul_ps (_mm_sub_ps (ones, weight), below), _mm_mul_ps (weight, above));
        _mm_storeu_ps (reinterpret_cast<float*> (out + k), sum);
    }
#endif
    for (; k < to; ++k)
        one (k);
}

void normaliseOrIdentity (Complex* c, int count, float shortest)
{
    int k = 0;
#if BRISQUEL_SPECTRAL_SSE
    const __m128 identity = _mm_setr_ps (1.0f, 0.0f, 1.0f, 0.0f);
    for (; k + 2 <= count; k += 2)
    {
        const __m128 z = load2 (c + k);
        const __m128 squares = _mm_mul_ps (z, z);
        const __m128 n = _mm_add_ps (squares, swapReIm (squares));   // |z|^2 in both lanes of each value
        const __m128 length = _mm_sqrt_ps (n);
        const __m128 usable = _mm_cmpgt_ps (length, _mm_set1_ps (shortest));
        const __m128 divided = _mm_div_ps (z, _mm_or_ps (_mm_and_ps (usable, length), _mm_andnot_ps (usable, _mm_set1_ps (1.0f))));
        store2 (c + k, _mm_or_ps (_mm_and_ps (usable, divided), _mm_andnot_ps (usable, identity)));
    }
#endif
    for (; k < count; ++k)
        c[k] = normalisedOne (c[k], shortest);
}
}   // namespace brisquel
