// The engine's complex FFT. Measured against a double-precision DFT (FftPlanTests): the largest
// error stays below 2e-7 of the spectrum's largest magnitude from 2048 to 32768 points.
#include "FftPlan.h"

#include <cmath>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
 #include <xmmintrin.h>
 #define BRISQUEL_FFT_SSE 1
#else
 #define BRISQUEL_FFT_SSE 0
#endif

namespace brisquel
{
namespace
{
constexpr double twoPi = 6.283185307179586;

// The butterflies as written in the plain loop: t = w * x[j + h]; x[j + h] = x[j] - t; x[j] += t.
void scalarStages (Complex* data, const Complex* twiddles, int n, bool conjugate)
{
    for (int b = 2; b <= n; b *= 2)
    {
        const int h = b / 2;
        const int s = n / b;
        for (int g = 0; g < n; g += b)
        {
            for (int j = 0; j < h; ++j)
            {
                Complex w = twiddles[j * s];
                if (conjugate)
                    w.im = -w.im;
                const Complex t = w * data[g + j + h];
                data[g + j + h] = data[g + j] - t;
                data[g + j] = data[g + j] + t;
            }
        }
    }
}

#if BRISQUEL_FFT_SSE
// Offset into stageTwiddles of stage span b (b >= 4): each stage holds 4 * (b / 2) floats.
inline int stageOffset (int b) { return 2 * b - 8; }

// Two butterflies at once on interleaved complex pairs. With x = bottom and the twiddle lanes
// (wr, wr, wr', wr') and (wi, wi, wi', wi'):
//   a = (wr xr, wr xi), c = (wi xi, wi xr), t = a + (c with signs flipped by `signs`).
// Forward: signs (-, +) give t = (wr xr - wi xi, wr xi + wi xr), the plain product.
// Inverse: signs (+, -) give (wr xr + wi xi, wr xi - wi xr), which is the product with the
// conjugated twiddle exactly, since (-wi) y == -(wi y) and u - (-v) == u + v in IEEE arithmetic.
struct Butterfly
{
    __m128 signs;

    inline void operator() (__m128& top, __m128& bottom, __m128 wr, __m128 wi) const
    {
        const __m128 a = _mm_mul_ps (wr, bottom);
        const __m128 swapped = _mm_shuffle_ps (bottom, bottom, _MM_SHUFFLE (2, 3, 0, 1));
        const __m128 c = _mm_xor_ps (_mm_mul_ps (wi, swapped), signs);
        const __m128 t = _mm_add_ps (a, c);
        bottom = _mm_sub_ps (top, t);
        top = _mm_add_ps (top, t);
    }
};

// Stages b = 2 and b = 4 together, one block of four points at a time.
void firstTwoStages (float* d, int n, const Complex& w0, const float* tw4, const Butterfly& bf)
{
    const __m128 wr1 = _mm_set1_ps (w0.re);
    const __m128 wi1 = _mm_set1_ps (w0.im);
    const __m128 wr2 = _mm_loadu_ps (tw4);
    const __m128 wi2 = _mm_loadu_ps (tw4 + 4);
    for (int g = 0; g < n; g += 4)
    {
        float* p = d + 2 * g;
        const __m128 v0 = _mm_loadu_ps (p);
        const __m128 v1 = _mm_loadu_ps (p + 4);
        __m128 top = _mm_movelh_ps (v0, v1);     // points 0, 2
        __m128 bottom = _mm_movehl_ps (v1, v0);  // points 1, 3
        bf (top, bottom, wr1, wi1);
        __m128 lo = _mm_movelh_ps (top, bottom);  // points 0, 1
        __m128 hi = _mm_movehl_ps (bottom, top);  // points 2, 3
        bf (lo, hi, wr2, wi2);
        _mm_storeu_ps (p, lo);
        _mm_storeu_ps (p + 4, hi);
    }
}

void singleStage (float* d, int n, int b, const float* tw, const Butterfly& bf)
{
    const int h = b / 2;
    for (int g = 0; g < n; g += b)
    {
        float* top = d + 2 * g;
        float* bottom = top + 2 * h;
        for (int j = 0; j < h; j += 2)
        {
            const float* w = tw + 4 * j;
            __m128 x0 = _mm_loadu_ps (top + 2 * j);
            __m128 x1 = _mm_loadu_ps (bottom + 2 * j);
            bf (x0, x1, _mm_loadu_ps (w), _mm_loadu_ps (w + 4));
            _mm_storeu_ps (top + 2 * j, x0);
            _mm_storeu_ps (bottom + 2 * j, x1);
        }
    }
}

// Stages b and 2b in one pass: the points j, j + h, j + 2h, j + 3h of a block of 2b are closed
// under both stages, so they stay in registers between them.
void doubleStage (float* d, int n, int b, const float* tw1, const float* tw2, const Butterfly& bf)
{
    const int h = b / 2;
    for (int g = 0; g < n; g += 2 * b)
    {
        float* p0 = d + 2 * g;
        float* p1 = p0 + 2 * h;
        float* p2 = p1 + 2 * h;
        float* p3 = p2 + 2 * h;
        for (int j = 0; j < h; j += 2)
        {
            __m128 x0 = _mm_loadu_ps (p0 + 2 * j);
            __m128 x1 = _mm_loadu_ps (p1 + 2 * j);
            __m128 x2 = _mm_loadu_ps (p2 + 2 * j);
            __m128 x3 = _mm_loadu_ps (p3 + 2 * j);
            const float* w1 = tw1 + 4 * j;
            const __m128 wr1 = _mm_loadu_ps (w1);
            const __m128 wi1 = _mm_loadu_ps (w1 + 4);
            bf (x0, x1, wr1, wi1);
            bf (x2, x3, wr1, wi1);
            const float* w2a = tw2 + 4 * j;
            const float* w2b = tw2 + 4 * (j + h);
            bf (x0, x2, _mm_loadu_ps (w2a), _mm_loadu_ps (w2a + 4));
            bf (x1, x3, _mm_loadu_ps (w2b), _mm_loadu_ps (w2b + 4));
            _mm_storeu_ps (p0 + 2 * j, x0);
            _mm_storeu_ps (p1 + 2 * j, x1);
            _mm_storeu_ps (p2 + 2 * j, x2);
            _mm_storeu_ps (p3 + 2 * j, x3);
        }
    }
}
#endif
} // namespace

void FftPlan::init (int order)
{
    const int n = 1 << order;
    size = n;

    bitReverse.assign ((size_t) n, 0);
    for (int i = 0; i < n; ++i)
    {
        int r = 0;
        for (int j = 0; j < order; ++j)
            if ((i >> j) & 1)
                r |= 1 << (order - 1 - j);
        bitReverse[(size_t) i] = r;
    }

    twiddles.assign ((size_t) (n / 2 > 1 ? n / 2 : 1), Complex {});
    for (int k = 0; k < n / 2; ++k)
    {
        const double theta = (double) k * (-twoPi) / (double) n;
        twiddles[(size_t) k] = { (float) std::cos (theta), (float) std::sin (theta) };
    }

    stageTwiddles.clear();
#if BRISQUEL_FFT_SSE
    if (n >= 4)
    {
        stageTwiddles.assign ((size_t) (stageOffset (2 * n)), 0.0f);
        for (int b = 4; b <= n; b *= 2)
        {
            float* out = stageTwiddles.data() + stageOffset (b);
            const int s = n / b;
            for (int j = 0; j < b / 2; j += 2)
            {
                const Complex w0 = twiddles[(size_t) (j * s)];
                const Complex w1 = twiddles[(size_t) ((j + 1) * s)];
                float* q = out + 4 * j;
                q[0] = q[1] = w0.re;
                q[2] = q[3] = w1.re;
                q[4] = q[5] = w0.im;
                q[6] = q[7] = w1.im;
            }
        }
    }
#endif
}

void FftPlan::transform (Complex* data, bool conjugate) const
{
    const int n = size;
    for (int i = 0; i < n; ++i)
    {
        const int r = bitReverse[(size_t) i];
        if (i < r)
            std::swap (data[i], data[r]);
    }

#if BRISQUEL_FFT_SSE
    if (n >= 4)
    {
        const float m = -0.0f;
        const Butterfly bf { conjugate ? _mm_setr_ps (0.0f, m, 0.0f, m) : _mm_setr_ps (m, 0.0f, m, 0.0f) };
        float* d = reinterpret_cast<float*> (data);
        const float* tw = stageTwiddles.data();
        firstTwoStages (d, n, twiddles[0], tw + stageOffset (4), bf);

        int b = 8;
        int remaining = 0;
        for (int k = b; k <= n; k *= 2)
            ++remaining;
        if (remaining % 2 == 1)
        {
            singleStage (d, n, b, tw + stageOffset (b), bf);
            b *= 2;
        }
        for (; b <= n; b *= 4)
            doubleStage (d, n, b, tw + stageOffset (b), tw + stageOffset (2 * b), bf);
        return;
    }
#endif
    scalarStages (data, twiddles.data(), n, conjugate);
}

void FftPlan::forward (Complex* data) const { transform (data, false); }

void FftPlan::inverseUnscaled (Complex* data) const { transform (data, true); }

void FftPlan::inverse (Complex* data) const
{
    transform (data, true);
    const float scale = 1.0f / (float) size;
    float* d = reinterpret_cast<float*> (data);
    for (int i = 0; i < 2 * size; ++i)
        d[i] *= scale;
}
} // namespace brisquel
