/*
 * Turns frames of samples and spectra into windowed samples, smoothed and whitened bins, phases,
 * fit weights and ranked values. The whole-frame functions of the first three kernels pass the
 * full range to their range forms, which add into PartialSums that a caller can carry from one
 * range to the next. Where there is a vector loop, a scalar loop goes on at the index it reached,
 * so a change to the arithmetic or its grouping in one must be made in the other. The selection
 * keeps its progress in BitSelection between calls and must be started before it is continued.
 */
#include "EstimatorKernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
 #include <emmintrin.h>
 // Defined as 1 or 0, never left undefined, because the code tests it with #if.
 #define BRISQUEL_ESTIMATOR_SSE 1
#else
 #define BRISQUEL_ESTIMATOR_SSE 0
#endif

namespace brisquel
{
namespace
{
// The vector loops load the partial sums, add four terms at a time and store them back, so that
// every partial adds its terms in increasing k whichever path runs.
using Partials = PartialSums;

#if BRISQUEL_ESTIMATOR_SSE
// Partials as two registers: (p0, p1) and (p2, p3), for terms of k .. k + 3 with k a multiple of 4.
struct VectorPartials
{
    // The caller's sums by reference. While this object lives the running values are in the
    // registers, so nothing may read or add to the sums themselves until the destructor has stored
    // them.
    Partials& sums;
    // Initialised from sums, which must stay declared above them: members are initialised in order
    // of declaration.
    __m128d low = _mm_loadu_pd (sums.p), high = _mm_loadu_pd (sums.p + 2);
    void addFour (__m128d termsLow, __m128d termsHigh)
    {
        low = _mm_add_pd (low, termsLow);
        high = _mm_add_pd (high, termsHigh);
    }
    // The store happens at the end of the scope. That is why the loops give this object its own
    // braces: the scalar tail after them adds to the same sums.
    ~VectorPartials()
    {
        _mm_storeu_pd (sums.p, low);
        _mm_storeu_pd (sums.p + 2, high);
    }
};
#endif

// With half = 4 the weights of bins 0 .. 4 are 1, 2, 2, 2, 1, together 8, the length of the full
// spectrum.
float binWeight (int k, int half)
{
    return (k == 0 || k == half) ? 1.0f : 2.0f;
}

// The per-bin work of onePoleSpectra and whitenSpectrum, shared by the scalar form and the tails.
void smoothBin (const Complex* r, const Complex* x, Complex* cross, float* rp, float* tp, int k, float j, float oneMinusJ)
{
    // oneMinusJ scales x before the complex product. The vector loop groups it the same way, and
    // another grouping could round differently.
    cross[k] = (oneMinusJ * x[k]) * conj (r[k]) + j * cross[k];
    rp[k] = oneMinusJ * norm (r[k]) + j * rp[k];
    tp[k] = oneMinusJ * norm (x[k]) + j * tp[k];
}

float whitenBin (const Complex* cross, const float* rp, const float* tp, Complex* out, int k, float guard, float noiseCoherence)
{
    const float product = rp[k] * tp[k];
    const float magnitude = std::sqrt (product);
    const float denominator = magnitude + guard;
    const bool kept = norm (cross[k]) >= noiseCoherence * product;
    out[k] = kept ? Complex { cross[k].re / denominator, cross[k].im / denominator } : Complex {};
    return magnitude / denominator;
}

#if BRISQUEL_ESTIMATOR_SSE
// Four complex values from two registers of interleaved pairs, as real values and imaginary values.
inline void deinterleave (__m128 a, __m128 b, __m128& re, __m128& im)
{
    // From a = (re0, im0, re1, im1) and b = (re2, im2, re3, im3), lanes 0 and 2 of each give re0
    // .. re3, and lanes 1 and 3 give im0 .. im3.
    re = _mm_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0));
    im = _mm_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1));
}

// Each mask lane must be all ones or all zeros, as the comparisons give. The value not chosen is
// dropped bit by bit, so it may even be a NaN.
inline __m128d select (__m128d mask, __m128d ifTrue, __m128d ifFalse)
{
    return _mm_or_pd (_mm_and_pd (mask, ifTrue), _mm_andnot_pd (mask, ifFalse));
}

// Undoes deinterleave, writing eight floats: the low halves give bins 0 and 1, the high halves
// bins 2 and 3.
inline void storeInterleaved (float* out, __m128 re, __m128 im)
{
    _mm_storeu_ps (out, _mm_unpacklo_ps (re, im));
    _mm_storeu_ps (out + 4, _mm_unpackhi_ps (re, im));
}

// Four float terms, times their weights, into the partial sums in double.
inline void addWeighted (VectorPartials& sums, __m128 terms, __m128 weights)
{
    // _mm_cvtps_pd widens only the lower two floats, so movehl brings the upper two down for the
    // second half. Widening comes before the multiplication, as in the scalar form.
    const __m128d low = _mm_mul_pd (_mm_cvtps_pd (terms), _mm_cvtps_pd (weights));
    const __m128d high = _mm_mul_pd (_mm_cvtps_pd (_mm_movehl_ps (terms, terms)), _mm_cvtps_pd (_mm_movehl_ps (weights, weights)));
    sums.addFour (low, high);
}

// The bin weights of a group of four from bin k.
inline __m128 weightsFrom (int k, int half)
{
    return _mm_setr_ps (binWeight (k, half), binWeight (k + 1, half), binWeight (k + 2, half), binWeight (k + 3, half));
}
#endif

// Frame indices i0 .. i1 - 1 from src[i - i0]: singly up to a multiple of four, then in fours.
void windowRun (const float* src, const float* window, float* out, int i0, int i1, Partials& sums)
{
    // A run may start anywhere, since the ring can wrap at any frame index, but a register lane
    // matches partial k mod 4 only from a multiple of four. A run from 6 does 6 and 7 singly and
    // goes into fours at 8.
    int i = i0;
    auto single = [&] {
        // The window and the output go by frame index, while src already points at the sample of
        // frame index i0.
        const float v = window[i] * src[i - i0];
        out[i] = v;
        // The product is rounded to float first, as it is stored, and then squared in double,
        // where the square of a float is exact.
        sums.add (i, (double) v * (double) v);
        ++i;
    };
#if BRISQUEL_ESTIMATOR_SSE
    while (i < i1 && (i & 3) != 0)
        single();
    {
        VectorPartials vector { sums };
        for (; i + 4 <= i1; i += 4)
        {
            const __m128 v = _mm_mul_ps (_mm_loadu_ps (window + i), _mm_loadu_ps (src + (i - i0)));
            _mm_storeu_ps (out + i, v);
            const __m128d low = _mm_cvtps_pd (v), high = _mm_cvtps_pd (_mm_movehl_ps (v, v));
            vector.addFour (_mm_mul_pd (low, low), _mm_mul_pd (high, high));
        }
    }
#endif
    while (i < i1)
        single();
}

}   // namespace

double windowRing (const float* ring, int mask, int first, const float* window, float* out, int count)
{
    PartialSums sums;
    windowRingRange (ring, mask, first, window, out, 0, count, sums);
    return sums.total();
}

void windowRingRange (const float* ring, int mask, int first, const float* window, float* out, int from, int to,
                      PartialSums& sums)
{
    // Up to the end of the ring, then from its start.
    const int start = first & mask;
    // The mask must be a power of two less 1. With mask 7 and first 13, start is 5 and toEnd 3:
    // frame indices 0 .. 2 come from ring 5 .. 7, and index 3 from ring 0. The second run does not
    // wrap again, so the frame must not be longer than the ring.
    const int toEnd = mask + 1 - start;   // frame index of the sample at the ring's index 0
    if (from < toEnd)
        windowRun (ring + start + from, window, out, from, std::min (to, toEnd), sums);
    // A range may lie wholly after the wrap. In the same example a range from 4 skips the first
    // run and starts at ring index 1, which is (13 + 4) & 7.
    const int rest = std::max (from, toEnd);
    if (rest < to)
        windowRun (ring + (rest - toEnd), window, out, rest, to, sums);
}

PowerSums onePoleSpectra (const Complex* r, const Complex* x, Complex* cross, float* referencePower,
                          float* trackPower, int half, float j, float oneMinusJ)
{
    PartialSums reference, track;
    // The end is exclusive, so half + 1 takes in bin half.
    onePoleSpectraRange (r, x, cross, referencePower, trackPower, 0, half + 1, half, j, oneMinusJ, reference, track);
    return { reference.total(), track.total() };
}

// The cross terms and powers are updated in place. Each bin must therefore be covered once per
// frame: a repeated range would smooth its bins twice.
void onePoleSpectraRange (const Complex* r, const Complex* x, Complex* cross, float* referencePower, float* trackPower,
                          int from, int to, int half, float j, float oneMinusJ, PartialSums& reference, PartialSums& track)
{
    int k = from;
#if BRISQUEL_ESTIMATOR_SSE
    {
        VectorPartials referenceSums { reference }, trackSums { track };
        const __m128 jj = _mm_set1_ps (j), omj = _mm_set1_ps (oneMinusJ);
        // Only the sign bit is set, so an exclusive or with it flips the sign of a lane.
        const __m128 negate = _mm_set1_ps (-0.0f);
        for (; k + 4 <= to; k += 4)
        {
            __m128 rre, rim, xre, xim, cre, cim;
            // This relies on Complex being two adjacent floats, re then im, so that four bins are
            // eight floats in a row.
            const float* rf = reinterpret_cast<const float*> (r + k);
            const float* xf = reinterpret_cast<const float*> (x + k);
            float* cf = reinterpret_cast<float*> (cross + k);
            deinterleave (_mm_loadu_ps (rf), _mm_loadu_ps (rf + 4), rre, rim);
            deinterleave (_mm_loadu_ps (xf), _mm_loadu_ps (xf + 4), xre, xim);
            deinterleave (_mm_loadu_ps (cf), _mm_loadu_ps (cf + 4), cre, cim);
            // (oneMinusJ x) conj (r), as Complex's operator* forms it, plus j cross.
            const __m128 are = _mm_mul_ps (omj, xre), aim = _mm_mul_ps (omj, xim);
            // The imaginary part of conj (r). For x = 1 + 2i, r = 3 + 4i and oneMinusJ = 1, pre is
            // 1 x 3 - 2 x (-4) = 11 and pim is 2 x 3 + 1 x (-4) = 2.
            const __m128 nrim = _mm_xor_ps (rim, negate);
            const __m128 pre = _mm_sub_ps (_mm_mul_ps (are, rre), _mm_mul_ps (aim, nrim));
            const __m128 pim = _mm_add_ps (_mm_mul_ps (aim, rre), _mm_mul_ps (are, nrim));
            storeInterleaved (cf, _mm_add_ps (pre, _mm_mul_ps (jj, cre)), _mm_add_ps (pim, _mm_mul_ps (jj, cim)));
            const __m128 rn = _mm_add_ps (_mm_mul_ps (rre, rre), _mm_mul_ps (rim, rim));
            const __m128 xn = _mm_add_ps (_mm_mul_ps (xre, xre), _mm_mul_ps (xim, xim));
            const __m128 rpNew = _mm_add_ps (_mm_mul_ps (omj, rn), _mm_mul_ps (jj, _mm_loadu_ps (referencePower + k)));
            const __m128 tpNew = _mm_add_ps (_mm_mul_ps (omj, xn), _mm_mul_ps (jj, _mm_loadu_ps (trackPower + k)));
            _mm_storeu_ps (referencePower + k, rpNew);
            _mm_storeu_ps (trackPower + k, tpNew);
            const __m128 weights = weightsFrom (k, half);
            // The sums take the newly smoothed powers, not this frame's raw squares.
            addWeighted (referenceSums, rpNew, weights);
            addWeighted (trackSums, tpNew, weights);
        }
    }
#endif
    // Takes the bins left over from the fours. When half is a multiple of four, a whole spectrum
    // leaves just bin half.
    for (; k < to; ++k)
    {
        smoothBin (r, x, cross, referencePower, trackPower, k, j, oneMinusJ);
        reference.add (k, (double) binWeight (k, half) * (double) referencePower[k]);
        track.add (k, (double) binWeight (k, half) * (double) trackPower[k]);
    }
}

double whitenSpectrum (const Complex* cross, const float* referencePower, const float* trackPower, Complex* out,
                       int half, float guard, float noiseCoherence)
{
    PartialSums coherent;
    whitenSpectrumRange (cross, referencePower, trackPower, out, 0, half + 1, half, guard, noiseCoherence, coherent);
    return coherent.total();
}

void whitenSpectrumRange (const Complex* cross, const float* referencePower, const float* trackPower, Complex* out,
                          int from, int to, int half, float guard, float noiseCoherence, PartialSums& coherent)
{
    int k = from;
#if BRISQUEL_ESTIMATOR_SSE
    {
        VectorPartials sums { coherent };
        const __m128 g = _mm_set1_ps (guard);
        const __m128 floor = _mm_set1_ps (noiseCoherence);
        for (; k + 4 <= to; k += 4)
        {
            const float* cf = reinterpret_cast<const float*> (cross + k);
            __m128 cre, cim;
            deinterleave (_mm_loadu_ps (cf), _mm_loadu_ps (cf + 4), cre, cim);
            const __m128 product = _mm_mul_ps (_mm_loadu_ps (referencePower + k), _mm_loadu_ps (trackPower + k));
            const __m128 magnitude = _mm_sqrt_ps (product);
            const __m128 denominator = _mm_add_ps (magnitude, g);
            // Squared magnitudes are compared, which needs no root of |cross|. Each lane becomes
            // all ones or all zeros, so the masking below leaves the quotient or +0.
            const __m128 kept = _mm_cmpge_ps (_mm_add_ps (_mm_mul_ps (cre, cre), _mm_mul_ps (cim, cim)), _mm_mul_ps (floor, product));
            storeInterleaved (reinterpret_cast<float*> (out + k), _mm_and_ps (kept, _mm_div_ps (cre, denominator)),
                              _mm_and_ps (kept, _mm_div_ps (cim, denominator)));
            // Not masked by kept: bins zeroed in out still add their share, as in whitenBin.
            addWeighted (sums, _mm_div_ps (magnitude, denominator), weightsFrom (k, half));
        }
    }
#endif
    for (; k < to; ++k)
        coherent.add (k, (double) binWeight (k, half)
                             * (double) whitenBin (cross, referencePower, trackPower, out, k, guard, noiseCoherence));
}

namespace
{
// atan (u) for |u| <= tan (pi / 8): u + u z (((a z + b) z + c) z + d), z = u^2 (Cephes' atanf).
constexpr float atanCoefficients[4] = { 8.05374449538e-2f, -1.38776856032e-1f, 1.99777106478e-1f, -3.33329491539e-1f };
constexpr float tanEighthPi = 0.414213562373095f;
constexpr float quarterPiSingle = 0.785398163397448f;
constexpr float halfPiSingle = 1.570796326794897f;
constexpr float piSingleValue = 3.141592653589793f;

// The smaller magnitude over the larger keeps t within 0 .. 1, and the octant is undone
// afterwards. For y = 2, x = 1: t = 0.5, u = -1/3, r = -0.3217 + 0.7854 = 0.4636, and a = 1.5708 -
// 0.4636 = 1.1071.
float phaseOf (float y, float x)
{
    const float ax = std::fabs (x), ay = std::fabs (y);
    const bool steep = ay > ax;
    const float num = steep ? ax : ay, den = steep ? ay : ax;
    float a = 0.0f;
    // When both inputs are 0 there is no quotient, and a stays 0 for the sign steps below.
    if (den > 0.0f)
    {
        const float t = num / den;   // 0 .. 1
        const bool reduced = t > tanEighthPi;
        // (t - 1) / (t + 1) is the tangent of atan (t) - pi / 4. It runs from -tan (pi / 8) at the
        // threshold to 0 at t = 1, so u stays within the polynomial's range.
        const float u = reduced ? (t - 1.0f) / (t + 1.0f) : t;
        const float z = u * u;
        const float p = ((atanCoefficients[0] * z + atanCoefficients[1]) * z + atanCoefficients[2]) * z + atanCoefficients[3];
        float r = (p * z) * u + u;
        if (reduced)
            r = r + quarterPiSingle;
        a = steep ? halfPiSingle - r : r;
    }
    // The sign bit is tested rather than x < 0, so that -0 counts as negative: y = 0 with x = -0
    // gives pi, as atan2 does.
    if (std::signbit (x))
        a = piSingleValue - a;
    return std::signbit (y) ? -a : a;
}

#if BRISQUEL_ESTIMATOR_SSE
inline __m128 selectFloat (__m128 mask, __m128 ifTrue, __m128 ifFalse)
{
    return _mm_or_ps (_mm_and_ps (mask, ifTrue), _mm_andnot_ps (mask, ifFalse));
}

// phaseOf for four values at once: both branches computed, each lane's own chosen by masks.
__m128 phaseOfFour (__m128 y, __m128 x)
{
    const __m128 signMask = _mm_set1_ps (-0.0f);
    const __m128 one = _mm_set1_ps (1.0f);
    const __m128 ax = _mm_andnot_ps (signMask, x), ay = _mm_andnot_ps (signMask, y);
    const __m128 steep = _mm_cmpgt_ps (ay, ax);
    const __m128 num = selectFloat (steep, ax, ay), den = selectFloat (steep, ay, ax);
    const __m128 nonzero = _mm_cmpgt_ps (den, _mm_setzero_ps());
    const __m128 t = _mm_div_ps (num, selectFloat (nonzero, den, one));   // no lane divides 0 by 0
    const __m128 reduced = _mm_cmpgt_ps (t, _mm_set1_ps (tanEighthPi));
    const __m128 u = selectFloat (reduced, _mm_div_ps (_mm_sub_ps (t, one), _mm_add_ps (t, one)), t);
    const __m128 z = _mm_mul_ps (u, u);
    __m128 p = _mm_add_ps (_mm_mul_ps (_mm_set1_ps (atanCoefficients[0]), z), _mm_set1_ps (atanCoefficients[1]));
    p = _mm_add_ps (_mm_mul_ps (p, z), _mm_set1_ps (atanCoefficients[2]));
    p = _mm_add_ps (_mm_mul_ps (p, z), _mm_set1_ps (atanCoefficients[3]));
    __m128 r = _mm_add_ps (_mm_mul_ps (_mm_mul_ps (p, z), u), u);
    r = selectFloat (reduced, _mm_add_ps (r, _mm_set1_ps (quarterPiSingle)), r);
    // The mask clears the lanes where both inputs are 0, matching the scalar a = 0.
    __m128 a = _mm_and_ps (nonzero, selectFloat (steep, _mm_sub_ps (_mm_set1_ps (halfPiSingle), r), r));
    // The arithmetic shift copies the sign bit across the lane, giving a full mask for negative x,
    // -0 included. A comparison with zero would miss -0.
    const __m128 xNegative = _mm_castsi128_ps (_mm_srai_epi32 (_mm_castps_si128 (x), 31));
    a = selectFloat (xNegative, _mm_sub_ps (_mm_set1_ps (piSingleValue), a), a);
    return _mm_xor_ps (a, _mm_and_ps (signMask, y));
}
#endif
}   // namespace

float largestMagnitude (const float* values, int count)
{
    int i = 0;
    float largest = 0.0f;
#if BRISQUEL_ESTIMATOR_SSE
    const __m128 signs = _mm_set1_ps (-0.0f);
    __m128 lanes = _mm_setzero_ps();
    for (; i + 4 <= count; i += 4)
        lanes = _mm_max_ps (lanes, _mm_andnot_ps (signs, _mm_loadu_ps (values + i)));
    float four[4];
    _mm_storeu_ps (four, lanes);
    // The four lanes hold the maxima of interleaved quarters of the values. They are folded into
    // one before the tail goes on from it.
    largest = std::max (std::max (four[0], four[1]), std::max (four[2], four[3]));
#endif
    for (; i < count; ++i)
        largest = std::max (largest, std::fabs (values[i]));
    return largest;
}

void phasesOf (const float* y, const float* x, float* phase, int count)
{
    int i = 0;
#if BRISQUEL_ESTIMATOR_SSE
    for (; i + 4 <= count; i += 4)
        _mm_storeu_ps (phase + i, phaseOfFour (_mm_loadu_ps (y + i), _mm_loadu_ps (x + i)));
#endif
    for (; i < count; ++i)
        phase[i] = phaseOf (y[i], x[i]);
}

namespace
{
// Bins j and j + 1 of a lane pair: c times the phasor (re, im), in double.
inline void turnOne (Complex c, double tr, double ti, float& re, float& im)
{
    // The products and their difference are formed in double and rounded to float once.
    re = (float) ((double) c.re * tr - (double) c.im * ti);
    im = (float) ((double) c.re * ti + (double) c.im * tr);
}

double fitWeightOf (Complex c, float rp, float tp, const FitWeighting& f)
{
    const double product = (double) rp * (double) tp;
    const double cc = (double) c.re * (double) c.re + (double) c.im * (double) c.im;
    // Written as negated comparisons so that a NaN also gives weight 0. A lowestProduct of 0 or
    // more keeps m above 0 in what follows.
    if (! (product > f.lowestProduct) || ! (cc >= f.lowestCoherence * product))
        return 0.0;
    const double m = std::sqrt (product);
    const bool capped = cc > f.highestCoherence * product;
    // The coherence factor at the cap; unless rivalled, highestCoherence must be below 1. With
    // product 4, leakage 0 and a cap of 0.9, share is 9. Then |c|^2 = 2 gives 2 x 2 / ((4 - 2) x
    // 2) = 1, while |c|^2 = 3.9 exceeds 3.6 and gives 9 x 2 / 2 = 9.
    const double share = f.rivalled ? f.highestCoherence : f.highestCoherence / (1.0 - f.highestCoherence);
    const double numerator = (capped ? share : cc) * m;
    const double denominator = capped ? (m + f.leakage) : (f.rivalled ? product : product - cc) * (m + f.leakage);
    return numerator / denominator;
}
}   // namespace

void turnByLag (const Complex* c, int count, double step, double turn, int run, float* re, float* im)
{
    turnByLagRange (c, 0, count, step, turn, run, re, im);
}

void turnByLagRange (const Complex* c, int from, int to, double step, double turn, int run, float* re, float* im)
{
    // The step of two bins, since each of the two lanes moves on to every second term.
    const double s2r = std::cos (2.0 * step), s2i = std::sin (2.0 * step);
    double tr[2] = {}, ti[2] = {};
    int j = from;
    // An end index like `to`, not a number of terms.
    const int count = to;
#if BRISQUEL_ESTIMATOR_SSE
    __m128d vr = _mm_setzero_pd(), vi = _mm_setzero_pd();
    for (; j + 2 <= count; j += 2)
    {
        // The vector loop sees only the first index of each pair, so `from` and run must both be
        // even for a restart to be noticed. Restarting keeps the rounding errors of the recurrence
        // from building up over a long spectrum.
        if (j % run == 0 || j == from)
        {
            for (int l = 0; l < 2; ++l)
            {
                // c[j] belongs to bin j + 1, hence the added 1: lane 1 at j = 4 gets the angle 6
                // step + turn.
                tr[l] = std::cos ((double) (j + l + 1) * step + turn);
                ti[l] = std::sin ((double) (j + l + 1) * step + turn);
            }
            vr = _mm_loadu_pd (tr);
            vi = _mm_loadu_pd (ti);
        }
        else
        {
            // The new real part waits in nr because the imaginary part still needs the old one.
            const __m128d nr = _mm_sub_pd (_mm_mul_pd (vr, _mm_set1_pd (s2r)), _mm_mul_pd (vi, _mm_set1_pd (s2i)));
            vi = _mm_add_pd (_mm_mul_pd (vr, _mm_set1_pd (s2i)), _mm_mul_pd (vi, _mm_set1_pd (s2r)));
            vr = nr;
        }
        const __m128 pair = _mm_loadu_ps (reinterpret_cast<const float*> (c + j));   // re, im, re', im'
        // Moves both real parts into the lower two lanes, the ones that _mm_cvtps_pd widens; the
        // next line does so for the imaginary parts.
        const __m128d cre = _mm_cvtps_pd (_mm_shuffle_ps (pair, pair, _MM_SHUFFLE (3, 1, 2, 0)));
        const __m128d cim = _mm_cvtps_pd (_mm_shuffle_ps (pair, pair, _MM_SHUFFLE (2, 0, 3, 1)));
        const __m128 turnedRe = _mm_cvtpd_ps (_mm_sub_pd (_mm_mul_pd (cre, vr), _mm_mul_pd (cim, vi)));
        const __m128 turnedIm = _mm_cvtpd_ps (_mm_add_pd (_mm_mul_pd (cre, vi), _mm_mul_pd (cim, vr)));
        // Stores two floats only, so nothing past the pair is written.
        _mm_storel_pi (reinterpret_cast<__m64*> (re + j), turnedRe);
        _mm_storel_pi (reinterpret_cast<__m64*> (im + j), turnedIm);
    }
    _mm_storeu_pd (tr, vr);   // where the scalar tail goes on
    _mm_storeu_pd (ti, vi);
#endif
    for (; j < count; ++j)
    {
        // The lane goes by the parity of j, which matches the vector lanes when `from` is even.
        // After pairs up to j = 3, term 4 turns lane 0 on from term 2.
        const int l = j & 1;
        // The first two terms of a run or range are computed directly, one for each lane. This
        // also covers a range too short for the vector loop, whose stored phasors are still zero.
        if (j % run < 2 || j - from < 2)
        {
            tr[l] = std::cos ((double) (j + 1) * step + turn);
            ti[l] = std::sin ((double) (j + 1) * step + turn);
        }
        else
        {
            const double nr = tr[l] * s2r - ti[l] * s2i;
            ti[l] = tr[l] * s2i + ti[l] * s2r;
            tr[l] = nr;
        }
        turnOne (c[j], tr[l], ti[l], re[j], im[j]);
    }
}

void fitWeights (const Complex* c, const float* referencePower, const float* trackPower, int count,
                 const FitWeighting& weighting, double* weight)
{
    int j = 0;
#if BRISQUEL_ESTIMATOR_SSE
    const FitWeighting& f = weighting;
    // The same for all bins, so it is worked out once; fitWeightOf forms it in the same way for
    // the tail.
    const double share = f.rivalled ? f.highestCoherence : f.highestCoherence / (1.0 - f.highestCoherence);
    for (; j + 2 <= count; j += 2)
    {
        const __m128 pair = _mm_loadu_ps (reinterpret_cast<const float*> (c + j));
        const __m128d cre = _mm_cvtps_pd (_mm_shuffle_ps (pair, pair, _MM_SHUFFLE (3, 1, 2, 0)));
        const __m128d cim = _mm_cvtps_pd (_mm_shuffle_ps (pair, pair, _MM_SHUFFLE (2, 0, 3, 1)));
        // Loads just two floats, so that the last pair does not read past the end of the powers.
        const __m128d rp = _mm_cvtps_pd (_mm_castsi128_ps (_mm_loadl_epi64 (reinterpret_cast<const __m128i*> (referencePower + j))));
        const __m128d tp = _mm_cvtps_pd (_mm_castsi128_ps (_mm_loadl_epi64 (reinterpret_cast<const __m128i*> (trackPower + j))));
        const __m128d product = _mm_mul_pd (rp, tp);
        const __m128d cc = _mm_add_pd (_mm_mul_pd (cre, cre), _mm_mul_pd (cim, cim));
        // Ordered comparisons are false for a NaN, so such a lane gets weight 0, as in
        // fitWeightOf.
        const __m128d valid = _mm_and_pd (_mm_cmpgt_pd (product, _mm_set1_pd (f.lowestProduct)),
                                          _mm_cmpge_pd (cc, _mm_mul_pd (_mm_set1_pd (f.lowestCoherence), product)));
        const __m128d m = _mm_sqrt_pd (product);
        const __m128d capped = _mm_cmpgt_pd (cc, _mm_mul_pd (_mm_set1_pd (f.highestCoherence), product));
        const __m128d numerator = _mm_mul_pd (select (capped, _mm_set1_pd (share), cc), m);
        const __m128d mPlus = _mm_add_pd (m, _mm_set1_pd (f.leakage));
        const __m128d rest = f.rivalled ? product : _mm_sub_pd (product, cc);
        const __m128d denominator = select (capped, mPlus, _mm_mul_pd (rest, mPlus));
        // Invalid lanes divide by 1, so that no lane sees 0 / 0.
        const __m128d w = _mm_div_pd (numerator, select (valid, denominator, _mm_set1_pd (1.0)));
        _mm_storeu_pd (weight + j, _mm_and_pd (valid, w));
    }
#endif
    for (; j < count; ++j)
        weight[j] = fitWeightOf (c[j], referencePower[j], trackPower[j], weighting);
}

float selectByBits (const float* values, int count, int rank, int* counts, float* kept)
{
    BitSelection selection;
    startSelection (selection, values, count, rank, counts);
    // The budget is shared by all passes, four that count and three that copy. The largest int
    // therefore finishes in one call for counts up to about 306 million.
    continueSelection (selection, std::numeric_limits<int>::max(), counts, kept);
    return selection.value;
}

// The rank must lie in 0 .. count - 1, or the search for its group would run past the 256 counts.
// Only the pointer to values is kept, so they must stay in place and unchanged until the first
// copying pass has ended.
void startSelection (BitSelection& s, const float* values, int count, int rank, int* counts)
{
    s = BitSelection {};
    s.source = values;
    s.count = count;
    s.rank = rank;
    std::memset (counts, 0, 256 * sizeof (int));
}

bool continueSelection (BitSelection& s, int budget, int* counts, float* kept)
{
    // Four passes over the bits from the top, eight at a time (the sign is 0). Each counts the
    // values by their next eight bits and finds the group that holds the rank; only that group's
    // values go on, copied into `kept` (the first byte, the top of the exponent, keeps most of |w|;
    // from the second on few are left).
    // The copies are branch-free: every value is written, and the end moves on where it belongs.
    while (! s.done && budget > 0)
    {
        // Compared by subtraction, because position + budget could overflow when the budget is the
        // largest int.
        const int end = s.count - s.position <= budget ? s.count : s.position + budget;
        budget -= end - s.position;
        if (s.counting)
        {
            for (int i = s.position; i < end; ++i)
            {
                uint32_t bits;
                std::memcpy (&bits, s.source + i, sizeof (bits));
                // For 1.0f, with bits 0x3F800000, the first pass counts group 63 and the second
                // group 128.
                ++counts[(bits >> s.shift) & 255u];
            }
            s.position = end;
            // Budget used up in mid-pass: the position and the partial counts stay for the next
            // call.
            if (end < s.count)
                break;
            uint32_t group = 0;
            // The rank becomes relative to its group. With counts 3, 5 and rank 4, group 0 is
            // passed, leaving rank 1 in group 1. The loop ends because the counts add up to more
            // than the rank.
            while (s.rank >= counts[group])
                s.rank -= counts[group++];
            s.group = group;
            s.prefix |= group << s.shift;
            if (s.shift == 0)
            {
                // After the fourth pass the prefix holds all 32 bits, so the value is rebuilt from
                // them without looking for it among the values.
                std::memcpy (&s.value, &s.prefix, sizeof (s.value));
                s.done = true;
                break;
            }
            // The next pass goes over the same source again, this time to copy the group just
            // found.
            s.counting = false;
            s.position = 0;
            s.kept = 0;
            continue;
        }
        int m = s.kept;
        for (int i = s.position; i < end; ++i)
        {
            uint32_t bits;
            std::memcpy (&bits, s.source + i, sizeof (bits));
            // From the second copying pass on, source is `kept` itself. As m never exceeds i, the
            // write only reaches a place already read.
            kept[m] = s.source[i];
            m += ((bits >> s.shift) & 255u) == s.group ? 1 : 0;
        }
        s.kept = m;
        s.position = end;
        if (end < s.count)
            break;
        // The survivors become the next pass's input, with the rank already counted within them.
        s.source = kept;
        s.count = m;
        s.shift -= 8;
        s.counting = true;
        s.position = 0;
        // The counting pass only increments, so the old group counts must be cleared first.
        std::memset (counts, 0, 256 * sizeof (int));
    }
    return s.done;
}
}   // namespace brisquel
