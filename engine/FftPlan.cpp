// The engine's complex FFT. Measured against a double-precision DFT (FftPlanTests): the largest
// error stays below 2e-7 of the spectrum's largest magnitude from 2048 to 32768 points.
// Speed (forward, the least of 3000 runs on the development machine, AMD EPYC, with AVX): 4096
// points 8.1 us against FFTW_MEASURE's 6.1 us, 8192 points 18.5 against 16.0 us.
#include "FftPlan.h"
#include "EngineRules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
 #include <xmmintrin.h>
 #define BRISQUEL_FFT_SSE 1
#else
 #define BRISQUEL_FFT_SSE 0
#endif

// AVX, when the processor has it, takes every pass four butterflies at a time.
// Compiled for GCC and Clang on x86-64 only (target attributes and a run-time check); everything
// else keeps the SSE path, and processors without AVX take it too.
#if BRISQUEL_FFT_SSE && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
 #include <immintrin.h>
 #define BRISQUEL_FFT_AVX 1
 #define BRISQUEL_AVX __attribute__ ((target ("avx")))
#else
 #define BRISQUEL_FFT_AVX 0
#endif

namespace brisquel
{
namespace
{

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
// From 16 points on, the permutation works on 4 x 4 tiles; smaller plans take the plain loop.
constexpr int minVectorSize = 16;

// The columns [from, to) of a pass whose blocks of `span` points each hold h columns (the
// butterfly groups j = 0 .. h - 1), in order: column c is j = c mod h of block c / h. Calls
// block (first point of the block, j0, j1) for a partial first block, each whole block and a
// partial last one; the whole blocks loop as a whole pass does, without the bookkeeping.
template <typename Block>
inline void forColumnBlocks (int from, int to, int h, int span, const Block& block)
{
    int g = from / h * span;
    const int j0 = from % h;
    if (j0 > 0)
    {
        const int j1 = std::min (h, j0 + (to - from));
        block (g, j0, j1);
        from += j1 - j0;
        g += span;
    }
    for (const int wholeEnd = g + (to - from) / h * span; g < wholeEnd; g += span)
        block (g, 0, h);
    if ((to - from) % h > 0)
        block (g, 0, (to - from) % h);
}

// Two consecutive twiddles (re, im, re', im') of a stage table as the lanes the butterfly
// wants: (re, re, re', re') and (im, im, im', im').
inline void loadTwiddlePair (const float* w, __m128& wr, __m128& wi)
{
    const __m128 v = _mm_loadu_ps (w);
    wr = _mm_shuffle_ps (v, v, _MM_SHUFFLE (2, 2, 0, 0));
    wi = _mm_shuffle_ps (v, v, _MM_SHUFFLE (3, 3, 1, 1));
}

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

// The bit-reversal permutation fused with stages b = 2 and b = 4. Write an index as (a, m, c)
// with a its top two bits, c its bottom two and m the bits between: its reverse is
// (rev c, rev m, rev a). So the 4 x 4 tile of rows a at middle m' = rev m holds, by columns, the
// rows of the tile at middle m, and each such row is one four-point block of stage b = 4: its
// first two stages are done while it is still in registers. A pairs list holds each (m, m')
// once; both tiles are loaded before either is stored, which also covers m == m'.
struct TileRows
{
    __m128 lo[4], hi[4];   // row a: points (c = 0, 1) and (c = 2, 3)
};

inline void loadTile (const float* d, int rowStride, int m, TileRows& t)
{
    for (int a = 0; a < 4; ++a)
    {
        const float* row = d + 2 * (a * rowStride + 4 * m);
        t.lo[a] = _mm_loadu_ps (row);
        t.hi[a] = _mm_loadu_ps (row + 4);
    }
}

// Rows of the tile at m from the columns k of the source tile: destination row rev(k) holds
// source points (0, k), (2, k), (1, k), (3, k), whose stage-2 pairs are (0, 1) and (2, 3).
inline void storeRowsFrom (const TileRows& src, float* d, int rowStride, int m,
                           __m128 wr1, __m128 wi1, __m128 wr2, __m128 wi2, const Butterfly& bf)
{
    constexpr int reversed[4] = { 0, 2, 1, 3 };
    for (int k = 0; k < 4; ++k)
    {
        const __m128* rows = k < 2 ? src.lo : src.hi;
        __m128 top = (k & 1) == 0 ? _mm_movelh_ps (rows[0], rows[1]) : _mm_movehl_ps (rows[1], rows[0]);
        __m128 bottom = (k & 1) == 0 ? _mm_movelh_ps (rows[2], rows[3]) : _mm_movehl_ps (rows[3], rows[2]);
        bf (top, bottom, wr1, wi1);
        __m128 lo = _mm_movelh_ps (top, bottom);   // points 0, 1 of the block
        __m128 hi = _mm_movehl_ps (bottom, top);   // points 2, 3
        bf (lo, hi, wr2, wi2);
        float* row = d + 2 * (reversed[k] * rowStride + 4 * m);
        _mm_storeu_ps (row, lo);
        _mm_storeu_ps (row + 4, hi);
    }
}

// The tile pairs [fromPair, toPair) of the list.
void permuteAndFirstTwoStages (float* d, int n, const std::vector<int>& tilePairs, const Complex& w0,
                               const float* tw4, const Butterfly& bf, int fromPair, int toPair)
{
    const __m128 wr1 = _mm_set1_ps (w0.re);
    const __m128 wi1 = _mm_set1_ps (w0.im);
    __m128 wr2, wi2;
    loadTwiddlePair (tw4, wr2, wi2);
    const int rowStride = n / 4;
    for (size_t p = 2 * (size_t) fromPair; p < 2 * (size_t) toPair; p += 2)
    {
        const int m = tilePairs[p], mr = tilePairs[p + 1];
        TileRows a, b;
        loadTile (d, rowStride, m, a);
        loadTile (d, rowStride, mr, b);
        storeRowsFrom (b, d, rowStride, m, wr1, wi1, wr2, wi2, bf);
        if (mr != m)
            storeRowsFrom (a, d, rowStride, mr, wr1, wi1, wr2, wi2, bf);
    }
}

// Stages b and 2b in one pass: the points j, j + h, j + 2h, j + 3h of a block of 2b are closed
// under both stages, so they stay in registers between them. Columns [from, to) of the n / 4.
void doubleStage (float* d, int b, const float* tw1, const float* tw2, const Butterfly& bf, int from, int to)
{
    const int h = b / 2;
    forColumnBlocks (from, to, h, 2 * b, [&] (int g, int j0, int j1) {
        float* p0 = d + 2 * g;
        float* p1 = p0 + 2 * h;
        float* p2 = p1 + 2 * h;
        float* p3 = p2 + 2 * h;
        for (int j = j0; j < j1; j += 2)
        {
            __m128 x0 = _mm_loadu_ps (p0 + 2 * j);
            __m128 x1 = _mm_loadu_ps (p1 + 2 * j);
            __m128 x2 = _mm_loadu_ps (p2 + 2 * j);
            __m128 x3 = _mm_loadu_ps (p3 + 2 * j);
            __m128 wr, wi;
            loadTwiddlePair (tw1 + 2 * j, wr, wi);
            bf (x0, x1, wr, wi);
            bf (x2, x3, wr, wi);
            loadTwiddlePair (tw2 + 2 * j, wr, wi);
            bf (x0, x2, wr, wi);
            loadTwiddlePair (tw2 + 2 * (j + h), wr, wi);
            bf (x1, x3, wr, wi);
            _mm_storeu_ps (p0 + 2 * j, x0);
            _mm_storeu_ps (p1 + 2 * j, x1);
            _mm_storeu_ps (p2 + 2 * j, x2);
            _mm_storeu_ps (p3 + 2 * j, x3);
        }
    });
}

// Stages b, 2b and 4b in one pass: the eight points j + q h (q = 0 ... 7) of a block of 4b are
// closed under all three. Columns [from, to) of the n / 8.
void tripleStage (float* d, int b, const float* tw1, const float* tw2, const float* tw3, const Butterfly& bf, int from, int to)
{
    const int h = b / 2;
    forColumnBlocks (from, to, h, 4 * b, [&] (int g, int j0, int j1) {
        float* p = d + 2 * g;
        for (int j = j0; j < j1; j += 2)
        {
            __m128 x[8];
            for (int q = 0; q < 8; ++q)
                x[q] = _mm_loadu_ps (p + 2 * (q * h + j));
            __m128 wr, wi;
            loadTwiddlePair (tw1 + 2 * j, wr, wi);
            for (int q = 0; q < 8; q += 2)
                bf (x[q], x[q + 1], wr, wi);
            for (int q = 0; q < 2; ++q)
            {
                loadTwiddlePair (tw2 + 2 * (j + q * h), wr, wi);
                bf (x[q], x[q + 2], wr, wi);
                bf (x[q + 4], x[q + 6], wr, wi);
            }
            for (int q = 0; q < 4; ++q)
            {
                loadTwiddlePair (tw3 + 2 * (j + q * h), wr, wi);
                bf (x[q], x[q + 4], wr, wi);
            }
            for (int q = 0; q < 8; ++q)
                _mm_storeu_ps (p + 2 * (q * h + j), x[q]);
        }
    });
}

// How the stages from span 8 to n (n >= 16) are grouped into passes: three per pass, and the
// widest spans in two, one or no passes of two, as their number calls for. (Eight points far
// apart in memory fall into the same cache sets; four at the widest spans do not.)
struct StagePasses
{
    int doubles = 0, triples = 0;

    explicit StagePasses (int n)
    {
        int stages = 0;
        for (int k = 8; k <= n; k *= 2)
            ++stages;
        doubles = (3 - stages % 3) % 3;   // 0, 2 or 1 for a remainder of 0, 1 or 2
        triples = (stages - 2 * doubles) / 3;
    }

    int count() const { return 1 + doubles + triples; }   // pass 0 included
};

// Pass `pass` (1 or more) after the permutation: its first span b, whether it takes three
// stages (spans b, 2b, 4b) or two (b, 2b), and its columns (n / 8 or n / 4).
struct LaterPass
{
    int b = 8;
    bool triple = true;
    int columns = 0;

    LaterPass (int n, int pass)
    {
        const StagePasses passes (n);
        for (int p = 1; p < pass; ++p)
            b *= p <= passes.triples ? 8 : 4;
        triple = pass <= passes.triples;
        columns = triple ? n / 8 : n / 4;
    }
};
#endif

// Bound `piece` of `pieces` over `total` items, a multiple of `grain` (the last bound is total).
int pieceBound (int total, int piece, int pieces, int grain)
{
    if (piece >= pieces)
        return total;
    return (int) ((int64_t) total * piece / pieces) / grain * grain;
}

#if BRISQUEL_FFT_AVX
bool processorHasAvx()
{
    static const bool has = __builtin_cpu_supports ("avx");
    return has;
}

// Four consecutive twiddles of a stage table as (re, re, re', re', ...) and (im, im, im', im', ...).
BRISQUEL_AVX inline void loadTwiddleQuad (const float* w, __m256& wr, __m256& wi)
{
    const __m256 v = _mm256_loadu_ps (w);
    wr = _mm256_moveldup_ps (v);
    wi = _mm256_movehdup_ps (v);
}

// Butterfly's four-wide twin: the same operations on every element, so the same bits.
BRISQUEL_AVX inline void butterflyQuad (__m256& top, __m256& bottom, __m256 wr, __m256 wi, __m256 signs)
{
    const __m256 a = _mm256_mul_ps (wr, bottom);
    const __m256 swapped = _mm256_permute_ps (bottom, _MM_SHUFFLE (2, 3, 0, 1));
    const __m256 c = _mm256_xor_ps (_mm256_mul_ps (wi, swapped), signs);
    const __m256 t = _mm256_add_ps (a, c);
    bottom = _mm256_sub_ps (top, t);
    top = _mm256_add_ps (top, t);
}

// forColumnBlocks compiled for AVX, so that the AVX passes' loops inline into it.
template <typename Block>
BRISQUEL_AVX inline void forColumnBlocksAvx (int from, int to, int h, int span, const Block& block)
{
    int g = from / h * span;
    const int j0 = from % h;
    if (j0 > 0)
    {
        const int j1 = std::min (h, j0 + (to - from));
        block (g, j0, j1);
        from += j1 - j0;
        g += span;
    }
    for (const int wholeEnd = g + (to - from) / h * span; g < wholeEnd; g += span)
        block (g, 0, h);
    if ((to - from) % h > 0)
        block (g, 0, (to - from) % h);
}

// The sign lanes of Butterfly, four-wide.
BRISQUEL_AVX inline __m256 butterflySigns (bool conjugate)
{
    const float m = -0.0f;
    return conjugate ? _mm256_setr_ps (0.0f, m, 0.0f, m, 0.0f, m, 0.0f, m) : _mm256_setr_ps (m, 0.0f, m, 0.0f, m, 0.0f, m, 0.0f);
}

// doubleStage, four butterflies at a time (h >= 4).
BRISQUEL_AVX void doubleStageAvx (float* d, int b, const float* tw1, const float* tw2, bool conjugate, int from, int to)
{
    const __m256 signs = butterflySigns (conjugate);
    const int h = b / 2;
    forColumnBlocksAvx (from, to, h, 2 * b, [&] (int g, int j0, int j1) BRISQUEL_AVX {
        float* p0 = d + 2 * g;
        float* p1 = p0 + 2 * h;
        float* p2 = p1 + 2 * h;
        float* p3 = p2 + 2 * h;
        for (int j = j0; j < j1; j += 4)
        {
            __m256 x0 = _mm256_loadu_ps (p0 + 2 * j);
            __m256 x1 = _mm256_loadu_ps (p1 + 2 * j);
            __m256 x2 = _mm256_loadu_ps (p2 + 2 * j);
            __m256 x3 = _mm256_loadu_ps (p3 + 2 * j);
            __m256 wr, wi;
            loadTwiddleQuad (tw1 + 2 * j, wr, wi);
            butterflyQuad (x0, x1, wr, wi, signs);
            butterflyQuad (x2, x3, wr, wi, signs);
            loadTwiddleQuad (tw2 + 2 * j, wr, wi);
            butterflyQuad (x0, x2, wr, wi, signs);
            loadTwiddleQuad (tw2 + 2 * (j + h), wr, wi);
            butterflyQuad (x1, x3, wr, wi, signs);
            _mm256_storeu_ps (p0 + 2 * j, x0);
            _mm256_storeu_ps (p1 + 2 * j, x1);
            _mm256_storeu_ps (p2 + 2 * j, x2);
            _mm256_storeu_ps (p3 + 2 * j, x3);
        }
    });
}

// tripleStage, four butterflies at a time (h >= 4).
BRISQUEL_AVX void tripleStageAvx (float* d, int b, const float* tw1, const float* tw2, const float* tw3, bool conjugate,
                                  int from, int to)
{
    const __m256 signs = butterflySigns (conjugate);
    const int h = b / 2;
    forColumnBlocksAvx (from, to, h, 4 * b, [&] (int g, int j0, int j1) BRISQUEL_AVX {
        float* p = d + 2 * g;
        for (int j = j0; j < j1; j += 4)
        {
            __m256 x[8];
            for (int q = 0; q < 8; ++q)
                x[q] = _mm256_loadu_ps (p + 2 * (q * h + j));
            __m256 wr, wi;
            loadTwiddleQuad (tw1 + 2 * j, wr, wi);
            for (int q = 0; q < 8; q += 2)
                butterflyQuad (x[q], x[q + 1], wr, wi, signs);
            for (int q = 0; q < 2; ++q)
            {
                loadTwiddleQuad (tw2 + 2 * (j + q * h), wr, wi);
                butterflyQuad (x[q], x[q + 2], wr, wi, signs);
                butterflyQuad (x[q + 4], x[q + 6], wr, wi, signs);
            }
            for (int q = 0; q < 4; ++q)
            {
                loadTwiddleQuad (tw3 + 2 * (j + q * h), wr, wi);
                butterflyQuad (x[q], x[q + 4], wr, wi, signs);
            }
            for (int q = 0; q < 8; ++q)
                _mm256_storeu_ps (p + 2 * (q * h + j), x[q]);
        }
    });
}

// permuteAndFirstTwoStages with a tile row (four points) per AVX register. The butterflies of
// the two stages pair whole source rows, the same twiddle on every lane: destination row rev(k)
// holds column k of source rows 0, 2, 1, 3, so stage 2 pairs rows (0, 2) and (1, 3), and stage 4
// pairs rows (0, 1) with twiddle 0 and (2, 3) with twiddle 1. A transpose of the tile then
// puts the columns in place as rows.
BRISQUEL_AVX inline void storeTransposedRows (const __m256 (&src)[4], float* d, int rowStride, int m,
                                              __m256 wr1, __m256 wi1, const __m256 (&wr2)[2], const __m256 (&wi2)[2],
                                              __m256 signs)
{
    __m256 r0 = src[0], r1 = src[1], r2 = src[2], r3 = src[3];
    butterflyQuad (r0, r2, wr1, wi1, signs);
    butterflyQuad (r1, r3, wr1, wi1, signs);
    butterflyQuad (r0, r1, wr2[0], wi2[0], signs);
    butterflyQuad (r2, r3, wr2[1], wi2[1], signs);

    // Rows (r0, r2, r1, r3) as a 4 x 4 matrix of complex values (64 bits each), transposed.
    const __m256d a = _mm256_castps_pd (r0), b = _mm256_castps_pd (r2);
    const __m256d c = _mm256_castps_pd (r1), e = _mm256_castps_pd (r3);
    const __m256d abLow = _mm256_unpacklo_pd (a, b), abHigh = _mm256_unpackhi_pd (a, b);
    const __m256d ceLow = _mm256_unpacklo_pd (c, e), ceHigh = _mm256_unpackhi_pd (c, e);
    const __m256d column[4] = { _mm256_permute2f128_pd (abLow, ceLow, 0x20), _mm256_permute2f128_pd (abHigh, ceHigh, 0x20),
                                _mm256_permute2f128_pd (abLow, ceLow, 0x31), _mm256_permute2f128_pd (abHigh, ceHigh, 0x31) };
    constexpr int reversed[4] = { 0, 2, 1, 3 };
    for (int k = 0; k < 4; ++k)
        _mm256_storeu_ps (d + 2 * (reversed[k] * rowStride + 4 * m), _mm256_castpd_ps (column[k]));
}

BRISQUEL_AVX void permuteAndFirstTwoStagesAvx (float* d, int n, const std::vector<int>& tilePairs, const Complex& w0,
                                               const float* tw4, bool conjugate, int fromPair, int toPair)
{
    const __m256 signs = butterflySigns (conjugate);
    const __m256 wr1 = _mm256_set1_ps (w0.re), wi1 = _mm256_set1_ps (w0.im);
    const __m256 wr2[2] = { _mm256_set1_ps (tw4[0]), _mm256_set1_ps (tw4[2]) };
    const __m256 wi2[2] = { _mm256_set1_ps (tw4[1]), _mm256_set1_ps (tw4[3]) };
    const int rowStride = n / 4;
    for (size_t p = 2 * (size_t) fromPair; p < 2 * (size_t) toPair; p += 2)
    {
        const int m = tilePairs[p], mr = tilePairs[p + 1];
        __m256 a[4], b[4];
        for (int row = 0; row < 4; ++row)
        {
            a[row] = _mm256_loadu_ps (d + 2 * (row * rowStride + 4 * m));
            b[row] = _mm256_loadu_ps (d + 2 * (row * rowStride + 4 * mr));
        }
        storeTransposedRows (b, d, rowStride, m, wr1, wi1, wr2, wi2, signs);
        if (mr != m)
            storeTransposedRows (a, d, rowStride, mr, wr1, wi1, wr2, wi2, signs);
    }
}

#endif
}   // namespace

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
    tilePairs.clear();
#if BRISQUEL_FFT_AVX
    wideVectors = processorHasAvx();
#endif
#if BRISQUEL_FFT_SSE
    if (n >= minVectorSize)
    {
        const int middleBits = order - 4;
        for (int m = 0; m < (1 << middleBits); ++m)
        {
            int r = 0;
            for (int j = 0; j < middleBits; ++j)
                if ((m >> j) & 1)
                    r |= 1 << (middleBits - 1 - j);
            if (m <= r)
            {
                tilePairs.push_back (m);
                tilePairs.push_back (r);
            }
        }

        // Stage b = n reads the twiddles themselves (stride 1).
        stageTwiddles.assign ((size_t) (n - 4), 0.0f);
        for (int b = 4; b < n; b *= 2)
        {
            float* out = stageTwiddles.data() + (b - 4);
            const int s = n / b;
            for (int j = 0; j < b / 2; ++j)
            {
                out[2 * j] = twiddles[(size_t) (j * s)].re;
                out[2 * j + 1] = twiddles[(size_t) (j * s)].im;
            }
        }
    }
#endif
}

void FftPlan::transform (Complex* data, bool conjugate) const { transformPasses (data, conjugate, 0, 1 << 30); }

int FftPlan::passCount() const
{
#if BRISQUEL_FFT_SSE
    if (size >= minVectorSize)
        return StagePasses (size).count();
#endif
    return 1;   // the plain loop is one pass
}

int FftPlan::firstHalfPasses() const { return (passCount() + 1) / 2; }

void FftPlan::transformFirstPasses (Complex* data, bool conjugate) const
{
    transformPasses (data, conjugate, 0, firstHalfPasses());
}

void FftPlan::transformLastPasses (Complex* data, bool conjugate) const
{
    transformPasses (data, conjugate, firstHalfPasses(), 1 << 30);
}

void FftPlan::transformPasses (Complex* data, bool conjugate, int fromPass, int toPass) const
{
    const int end = std::min (toPass, passCount());
    for (int pass = std::max (0, fromPass); pass < end; ++pass)
        transformPassPieces (data, conjugate, pass, 0, 1, 1);
}

void FftPlan::transformPassPieces (Complex* data, bool conjugate, int pass, int fromPiece, int toPiece, int pieces) const
{
    const int n = size;
    if (fromPiece >= toPiece)
        return;
#if BRISQUEL_FFT_SSE
    if (n >= minVectorSize)
    {
        float* d = reinterpret_cast<float*> (data);
        auto stage = [this, n] (int b) {
            return b == n ? reinterpret_cast<const float*> (twiddles.data()) : stageTwiddles.data() + (b - 4);
        };
        if (pass == 0)
        {
            const int pairs = (int) tilePairs.size() / 2;
            const int from = pieceBound (pairs, fromPiece, pieces, 1), to = pieceBound (pairs, toPiece, pieces, 1);
 #if BRISQUEL_FFT_AVX
            if (wideVectors)
            {
                permuteAndFirstTwoStagesAvx (d, n, tilePairs, twiddles[0], stage (4), conjugate, from, to);
                return;
            }
 #endif
            const float m = -0.0f;
            const Butterfly bf { conjugate ? _mm_setr_ps (0.0f, m, 0.0f, m) : _mm_setr_ps (m, 0.0f, m, 0.0f) };
            permuteAndFirstTwoStages (d, n, tilePairs, twiddles[0], stage (4), bf, from, to);
            return;
        }
        // Columns in fours: a whole AVX step, two SSE steps (every later pass has h >= 4).
        const LaterPass p (n, pass);
        const int from = pieceBound (p.columns, fromPiece, pieces, 4), to = pieceBound (p.columns, toPiece, pieces, 4);
        const int b = p.b;
 #if BRISQUEL_FFT_AVX
        if (wideVectors)
        {
            if (p.triple)
                tripleStageAvx (d, b, stage (b), stage (2 * b), stage (4 * b), conjugate, from, to);
            else
                doubleStageAvx (d, b, stage (b), stage (2 * b), conjugate, from, to);
            return;
        }
 #endif
        const float m = -0.0f;
        const Butterfly bf { conjugate ? _mm_setr_ps (0.0f, m, 0.0f, m) : _mm_setr_ps (m, 0.0f, m, 0.0f) };
        if (p.triple)
            tripleStage (d, b, stage (b), stage (2 * b), stage (4 * b), bf, from, to);
        else
            doubleStage (d, b, stage (b), stage (2 * b), bf, from, to);
        return;
    }
#endif
    // The plain loop is one pass that does not divide: its first piece does it all.
    if (pass != 0 || fromPiece != 0)
        return;
    for (int i = 0; i < n; ++i)
    {
        const int r = bitReverse[(size_t) i];
        if (i < r)
            std::swap (data[i], data[r]);
    }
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
}   // namespace brisquel
