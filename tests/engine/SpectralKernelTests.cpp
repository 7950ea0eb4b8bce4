// Every kernel of engine/SpectralKernels.h beside a loop over one value at a time that does the
// same operations: identical bits at the lengths the vector paths split in different places, and
// across the wrap of the rings.
#include "SpectralKernels.h"
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using brisquel::Complex;
using namespace enginetest;

namespace
{
// Pairs consecutive noise values: value 2k becomes the real part of element k and value 2k + 1 its
// imaginary part, so count elements use 2 * count noise values. Tests that need unrelated inputs
// pass different seeds.
std::vector<Complex> values (int count, unsigned seed, float scale = 1.0f)
{
    const auto v = noise ((size_t) (2 * count), seed);
    std::vector<Complex> c ((size_t) count);
    for (int k = 0; k < count; ++k)
        c[(size_t) k] = { scale * v[(size_t) (2 * k)], scale * v[(size_t) (2 * k + 1)] };
    return c;
}

// Compares memory rather than values, which is stricter than ==: 0.0f and -0.0f differ here, while
// a NaN matches a NaN of the same bits. That suits only types without padding, such as float or a
// pair of floats. A failed ASSERT leaves this helper alone, so the calling test goes on to its
// next comparison.
template <typename T>
void expectSameBits (const std::vector<T>& kernel, const std::vector<T>& reference, const char* what)
{
    ASSERT_EQ (kernel.size(), reference.size());
    for (size_t i = 0; i < kernel.size(); ++i)
        ASSERT_EQ (std::memcmp (&kernel[i], &reference[i], sizeof (T)), 0) << what << ": element " << i;
}

// Must stay a power of two, since the rings wrap by & mask: a start of 64 + 13 = 77 gives 77 & 63
// = 13.
constexpr int ringLength = 64;
constexpr int mask = ringLength - 1;

TEST (SpectralKernels, windowAndOverlapAddGiveTheBitsOfTheSampleLoopsAcrossTheWrap)
{
    // The window is noise as well: the kernels only multiply by it, so no particular shape is
    // needed to compare bits.
    const auto a = noise (ringLength, 1), b = noise (ringLength, 2), window = noise (ringLength, 3);
    const auto spectrum = values (ringLength, 4, 40.0f);
    const float scale = 1.0f / 48.0f;
    // Counts of 1 and 3 stay below one step of four, 5 and 33 leave a single element after whole
    // steps, and 64 goes once round the ring. With first = 60, a count of 5 reads 60 to 63 and
    // then 0, so the wrap falls exactly between the step and its remainder.
    for (int count : { 1, 3, 4, 5, 16, 33, 64 })
        for (int first : { 0, 1, 7, 60, 63, 64 + 13 })
        {
            // One element more than the run, filled with 9, and plain copied before the kernel
            // runs: a write past count would change the last element of frame but not of plain.
            std::vector<Complex> frame ((size_t) count + 1, Complex { 9.0f, 9.0f }), plain = frame;
            brisquel::windowTwoRings (a.data(), b.data(), mask, first, window.data(), frame.data(), count);
            for (int i = 0; i < count; ++i)
            {
                const auto idx = (size_t) ((first + i) & mask);
                // The first ring goes to the real part and the second to the imaginary part, so
                // one complex transform can carry both channels. The window is indexed from the
                // start of the run, only the rings by the wrapped index.
                plain[(size_t) i] = { window[(size_t) i] * a[idx], window[(size_t) i] * b[idx] };
            }
            expectSameBits (frame, plain, "windowTwoRings");   // the element past the run untouched too

            // The rings start with noise so that overwriting instead of adding would show. The
            // whole ring is compared afterwards, which also covers the positions outside the run.
            std::vector<float> out0 = noise (ringLength, 5), out1 = noise (ringLength, 6);
            auto plain0 = out0, plain1 = out1;
            brisquel::overlapAdd (spectrum.data(), window.data(), scale, out0.data(), out1.data(), mask, first, count);
            for (int i = 0; i < count; ++i)
            {
                const auto idx = (size_t) ((first + i) & mask);
                // The grouping is part of the expected result: half the window first, then the
                // sample times scale, then their product. Float multiplication is not associative,
                // so (w * re) * scale could differ in the last bit.
                const float w = 0.5f * window[(size_t) i];
                plain0[idx] += w * (spectrum[(size_t) i].re * scale);
                plain1[idx] += w * (spectrum[(size_t) i].im * scale);
            }
            expectSameBits (out0, plain0, "overlapAdd, first channel");
            expectSameBits (out1, plain1, "overlapAdd, second channel");
        }
}

// A one-channel track's frames: the samples in a row for the real transform, its half spectrum
// rotated, its inverse added back.
TEST (SpectralKernels, oneChannelKernelsGiveTheBitsOfTheirLoopsAcrossTheWrap)
{
    const auto ring = noise (ringLength, 21), window = noise (ringLength, 22), samples = noise (ringLength, 23);
    const float scale = 1.0f / 48.0f;
    for (int count : { 1, 3, 4, 5, 16, 33, 64 })
        for (int first : { 0, 1, 7, 60, 63, 64 + 13 })
        {
            std::vector<float> out ((size_t) count + 1, 9.0f), plain = out;
            brisquel::windowOneRing (ring.data(), mask, first, window.data(), out.data(), count);
            for (int i = 0; i < count; ++i)
                plain[(size_t) i] = window[(size_t) i] * ring[(size_t) ((first + i) & mask)];
            expectSameBits (out, plain, "windowOneRing");   // the element past the run untouched too

            std::vector<float> sum = noise (ringLength, 24);
            auto plainSum = sum;
            brisquel::overlapAddOne (samples.data(), window.data(), scale, sum.data(), mask, first, count);
            // Grouped as in the two-channel overlapAdd, so the same rounding is expected of both
            // kernels.
            for (int i = 0; i < count; ++i)
                plainSum[(size_t) ((first + i) & mask)] += (0.5f * window[(size_t) i]) * (samples[(size_t) i] * scale);
            expectSameBits (sum, plainSum, "overlapAddOne");
        }

    const auto g = values (40, 25);
    // Starting at 2 with to = 1 gives an end before the start, and from = to an empty run; the
    // loop below then makes no pass and the kernel has to leave the bins alone as well.
    for (int from : { 1, 2 })
        for (int to : { 1, 2, 3, 8, 39 })
        {
            auto bins = values (40, 26, 30.0f), plain = bins;
            brisquel::rotateBins (bins.data(), g.data(), from, to);
            for (int k = from; k < to; ++k)
                plain[(size_t) k] = g[(size_t) k] * plain[(size_t) k];
            expectSameBits (bins, plain, "rotateBins");   // bins outside from .. to - 1 untouched
        }
}

TEST (SpectralKernels, untangleAndRotateGiveTheBitsOfTheBinLoops)
{
    // Powers of two, because the partner bin is found with & (u - 1). The smallest, 4, leaves bin
    // 1 as the only one between bins 0 and u / 2.
    for (int u : { 4, 8, 16, 64, 2048 })
    {
        const int half = u / 2;
        const auto packed = values (u, 7u + (unsigned) u, 100.0f);

        auto frame = packed;
        std::vector<Complex> second ((size_t) half + 1);
        brisquel::untangleSpectra (frame.data(), second.data(), u);
        auto plainFrame = packed;
        std::vector<Complex> plainSecond ((size_t) half + 1);
        // Working in place is possible because bin k reads its partner u - k, which lies above the
        // bins already overwritten: for u = 8, bin 3 reads bin 5. Bins 0 and u / 2 are their own
        // partners and are read before they are written.
        for (int k = 0; k <= half; ++k)
        {
            const Complex z = plainFrame[(size_t) k];
            const Complex zm = plainFrame[(size_t) ((u - k) & (u - 1))];
            const Complex sum = z + brisquel::conj (zm);
            // With real signals a and b packed as a + ib, the bin is A + iB and its conjugated
            // partner A - iB. The sum is therefore 2A and the difference 2iB. Dividing by 2i swaps
            // the parts and negates one: a difference of (2, 6) gives B = (3, -1).
            const Complex difference = z - brisquel::conj (zm);
            plainFrame[(size_t) k] = 0.5f * sum;
            plainSecond[(size_t) k] = { 0.5f * difference.im, -0.5f * difference.re };
        }
        expectSameBits (frame, plainFrame, "untangleSpectra, first");   // bins above u / 2 untouched
        expectSameBits (second, plainSecond, "untangleSpectra, second");

        // Unit rotations, like PhaseCorrection's bin corrections.
        auto g = values (half, 11u + (unsigned) u);
        for (auto& c : g)
        {
            const float length = std::sqrt (brisquel::norm (c));
            c = { c.re / length, c.im / length };
        }
        // The untangling changed frame in place, so the rotation starts again from the packed
        // spectrum.
        frame = packed;
        brisquel::rotateTwoChannels (frame.data(), g.data(), u);
        plainFrame = packed;
        // The mirrored bin takes the conjugate rotation because the spectrum of a real channel
        // satisfies A[u - k] = conj A[k], and must still do so after rotating. For u = 8 the pairs
        // are 1 and 7, 2 and 6, 3 and 5.
        for (int k = 1; k < half; ++k)
        {
            plainFrame[(size_t) k] = g[(size_t) k] * plainFrame[(size_t) k];
            plainFrame[(size_t) (u - k)] = brisquel::conj (g[(size_t) k]) * plainFrame[(size_t) (u - k)];
        }
        expectSameBits (frame, plainFrame, "rotateTwoChannels");   // bins 0 and u / 2 as they were

        // What the packed product stands for: each channel separated, rotated, packed back.
        for (int k = 1; k < half; ++k)
        {
            const Complex z = packed[(size_t) k];
            const Complex zm = packed[(size_t) (u - k)];
            const Complex a = 0.5f * (z + brisquel::conj (zm));
            const Complex d = z - brisquel::conj (zm);
            const Complex b { 0.5f * d.im, -0.5f * d.re };
            const Complex p = g[(size_t) k] * a, q = g[(size_t) k] * b;
            // Packing again: the upper value is p + iq and the mirrored one conj p + i conj q,
            // written out in parts.
            const Complex up { p.re - q.im, p.im + q.re }, down { p.re + q.im, q.re - p.im };
            // The tolerance follows the size of the two input bins, not of the result: separating
            // and repacking subtracts values that may nearly cancel, leaving a small result with
            // the rounding error of large terms.
            const float scale = 1.0e-5f * (std::abs (z.re) + std::abs (z.im) + std::abs (zm.re) + std::abs (zm.im));
            EXPECT_NEAR (frame[(size_t) k].re, up.re, scale) << "bin " << k;
            EXPECT_NEAR (frame[(size_t) k].im, up.im, scale) << "bin " << k;
            EXPECT_NEAR (frame[(size_t) (u - k)].re, down.re, scale) << "bin " << u - k;
            EXPECT_NEAR (frame[(size_t) (u - k)].im, down.im, scale) << "bin " << u - k;
        }
    }
}

TEST (SpectralKernels, correctedLaneSumsGiveTheBitsOfTheBinLoopFromAnyFirstBin)
{
    const auto x = values (300, 31, 50.0f), y = values (300, 32, 50.0f), g = values (300, 33);
    // Six starts cover every remainder modulo 4, and to = from asks for an empty range, which must
    // leave the sums as they are.
    for (int from : { 0, 1, 2, 3, 4, 5 })
        for (int to : { from, from + 1, from + 3, from + 4, from + 7, 64, 257, 300 })
        {
            if (to < from || to > 300)
                continue;
            // Starting values other than zero show that the kernel adds to the caller's sums
            // instead of replacing them.
            double pc[4] = { 0.5, -0.5, 0.25, 0.0 }, plainC[4];
            std::memcpy (plainC, pc, sizeof pc);
            brisquel::correctedLaneSums (g.data(), x.data(), y.data(), from, to, pc);
            for (int k = from; k < to; ++k)
            {
                const auto b = (size_t) k;
                // The lane comes from the absolute bin number, not from the distance to from: with
                // from = 5 the first term goes to lane 1. A range split into adjoining calls thus
                // fills the same lanes in the same order. The products are formed in float and
                // only the real part is widened before the addition.
                plainC[k & 3] += (double) ((g[b] * x[b]) * brisquel::conj (y[b])).re;
            }
            ASSERT_EQ (std::memcmp (pc, plainC, sizeof pc), 0) << "corrected terms, bins " << from << " to " << to;
        }
}

// The band sums in the kernel's own order (a band's bins in four lanes, the products of re and of
// im in sums of their own), one bin at a time.
struct BandSum
{
    Complex cross;
    float x = 0.0f, y = 0.0f;
};

BandSum bandSumInLanes (const std::vector<Complex>& x, const std::vector<Complex>& y, int from, int to)
{
    float p[4] = {}, q[4] = {}, xx[4] = {}, yy[4] = {};   // float f of lane pair (0 2) or (1 3)
    float p2[4] = {}, q2[4] = {}, xx2[4] = {}, yy2[4] = {};
    // Runs on to the end of a step of four, with zeros in place of the bins past the band: 5 bins
    // take 8 passes. An empty band takes none and returns zeros.
    for (int i = 0; from + i < to || (i & 3) != 0; ++i)
    {
        const int k = from + i;
        const Complex a = k < to ? x[(size_t) k] : Complex {}, b = k < to ? y[(size_t) k] : Complex {};
        // Bits 0 and 1 of i choose the place: i = 0 adds to p[0] and p[1], i = 1 to p[2] and p[3],
        // i = 2 to p2[0] and p2[1], i = 3 to p2[2] and p2[3].
        const int f = 2 * (i & 1);
        float* lp = (i & 2) == 0 ? p : p2;
        float* lq = (i & 2) == 0 ? q : q2;
        float* lx = (i & 2) == 0 ? xx : xx2;
        float* ly = (i & 2) == 0 ? yy : yy2;
        lp[f] += b.re * a.re, lp[f + 1] += b.im * a.im;
        lq[f] += b.re * a.im, lq[f + 1] += b.im * a.re;
        lx[f] += a.re * a.re, lx[f + 1] += a.im * a.im;
        ly[f] += b.re * b.re, ly[f + 1] += b.im * b.im;
    }
    // Lanes 0 and 2 are joined, and 1 and 3, before anything is added across. Another order could
    // round differently and break the comparison of bits.
    for (int f = 0; f < 4; ++f)
        p[f] += p2[f], q[f] += q2[f], xx[f] += xx2[f], yy[f] += yy2[f];
    // The cross term is b conj a: its real part adds both products, its imaginary part is b.im *
    // a.re - b.re * a.im, hence the odd entries of q minus the even ones.
    return { { (p[0] + p[1]) + (p[2] + p[3]), (q[1] - q[0]) + (q[3] - q[2]) },
             (xx[0] + xx[1]) + (xx[2] + xx[3]),
             (yy[0] + yy[1]) + (yy[2] + yy[3]) };
}

TEST (SpectralKernels, bandSumsGiveTheBitsOfTheirLaneOrderAndTheBandsSpectraWithinRounding)
{
    constexpr int bins = 300;
    const auto x = values (bins, 34, 50.0f), y = values (bins, 35, 50.0f);
    // Bands of every length a step of four splits differently, from any first bin, and an empty one.
    const std::vector<int32_t> first { 1, 2, 4, 7, 11, 16, 16, 22, 29, 37, 101, 300 };
    // Band b covers first[b] to first[b + 1] - 1, so the last entry only closes the last band:
    // twelve entries give eleven bands, of 1, 2, 3, 4, 5, 0, 6, 7, 8, 64 and 199 bins.
    const int bands = (int) first.size() - 1;
    std::vector<Complex> cross ((size_t) bands);
    std::vector<float> xEnergy ((size_t) bands), yEnergy ((size_t) bands);
    brisquel::bandSums (x.data(), y.data(), first.data(), bands, cross.data(), xEnergy.data(), yEnergy.data());
    for (int b = 0; b < bands; ++b)
    {
        const int from = first[(size_t) b], to = first[(size_t) b + 1];
        const BandSum lanes = bandSumInLanes (x, y, from, to);
        const auto i = (size_t) b;
        EXPECT_EQ (std::memcmp (&cross[i], &lanes.cross, sizeof (Complex)), 0) << "cross, band " << b;
        EXPECT_EQ (std::memcmp (&xEnergy[i], &lanes.x, sizeof (float)), 0) << "track energy, band " << b;
        EXPECT_EQ (std::memcmp (&yEnergy[i], &lanes.y, sizeof (float)), 0) << "reference energy, band " << b;

        // What the sums mean: y conj x and the powers, in double, bin by bin.
        double re = 0.0, im = 0.0, ex = 0.0, ey = 0.0;
        for (int k = from; k < to; ++k)
        {
            const Complex a = x[(size_t) k], c = y[(size_t) k];
            re += (double) c.re * a.re + (double) c.im * a.im;
            im += (double) c.im * a.re - (double) c.re * a.im;
            ex += (double) a.re * a.re + (double) a.im * a.im;
            ey += (double) c.re * c.re + (double) c.im * c.im;
        }
        // The cross sum can cancel to almost nothing, so its error is measured against the largest
        // size it could have, the root of the product of both energies. The added 1 keeps the
        // tolerance above zero for the empty band. The energies add only squares, so theirs can be
        // relative to the sum itself.
        const double scale = std::sqrt (ex * ey) + 1.0;
        EXPECT_NEAR (cross[i].re, re, 1.0e-6 * scale) << "band " << b;
        EXPECT_NEAR (cross[i].im, im, 1.0e-6 * scale) << "band " << b;
        EXPECT_NEAR (xEnergy[i], ex, 1.0e-6 * ex + 1.0e-30) << "band " << b;
        EXPECT_NEAR (yEnergy[i], ey, 1.0e-6 * ey + 1.0e-30) << "band " << b;
    }
}

TEST (SpectralKernels, interpolateRotationsGivesTheBitsOfTheBinLoopAndZeroWithoutABand)
{
    constexpr int bands = 6, bins = 41;
    const auto rotation = values (bands, 40);
    std::vector<int32_t> lo (bins), hi (bins);
    const auto f = noise (bins, 41);   // weights in [-0.5, 0.5): any float goes through the same operations
    for (int k = 0; k < bins; ++k)
    {
        // Seven bins share each lower band: bins 0 to 6 have bands 0 and 1, bins 7 to 13 bands 1
        // and 2. From bin 35 on, both are the last band, 5.
        lo[(size_t) k] = (k / 7) % bands;
        hi[(size_t) k] = std::min (bands - 1, lo[(size_t) k] + 1);
    }
    // Bins without a band below or above, alone and next to each other, and a band past the last.
    for (int k : { 3, 10, 11, 26 })
        lo[(size_t) k] = -1;
    hi[17] = -1;
    // Equal to the number of bands, so the first index that is out of range.
    hi[30] = bands;
    for (int from : { 0, 1 })
        for (int to : { from, from + 1, 20, bins })
        {
            // The fill of 9 tells a bin that was skipped from one set to zero: a bin without a
            // band has to be written as zero.
            std::vector<Complex> out ((size_t) bins + 1, Complex { 9.0f, 9.0f }), plain = out;
            brisquel::interpolateRotations (rotation.data(), bands, lo.data(), hi.data(), f.data(), from, to, out.data());
            for (int k = from; k < to; ++k)
            {
                const auto b = (size_t) k;
                // Both indices are checked before rotation is read, since a -1 cast to size_t
                // would index far outside the vector. One missing neighbour is enough to make the
                // bin zero, whatever its weight.
                const bool banded = lo[b] >= 0 && lo[b] < bands && hi[b] >= 0 && hi[b] < bands;
                plain[b] = banded ? (1.0f - f[b]) * rotation[(size_t) lo[b]] + f[b] * rotation[(size_t) hi[b]] : Complex {};
            }
            expectSameBits (out, plain, "interpolateRotations");   // nothing written outside from .. to
        }
}

TEST (SpectralKernels, normaliseOrIdentityMakesUnitPhasorsAndTheIdentityWhereTooShort)
{
    const float shortest = 1.0e-6f;
    // Only the lengths 8 and 31 receive the special values below; the shorter ones run on plain
    // noise.
    for (int count : { 1, 2, 3, 8, 31 })
    {
        auto c = values (count, 20u + (unsigned) count);
        // Zero, a length at the threshold, a denormal and a NaN among them.
        if (count > 3)
        {
            c[0] = { 0.0f, 0.0f };
            c[1] = { shortest, 0.0f };
            c[2] = { 1.0e-40f, -1.0e-40f };
            c[3] = { std::nanf (""), 0.5f };
        }
        auto plain = c;
        for (auto& z : plain)
        {
            const float length = std::sqrt (brisquel::norm (z));
            // The comparison is written so that NaN fails it and ends as the identity, like the
            // zero and the denormal, whose squares underflow. Testing length <= shortest for the
            // identity instead would let the NaN through to the division.
            z = length > shortest ? Complex { z.re / length, z.im / length } : Complex { 1.0f, 0.0f };
        }
        brisquel::normaliseOrIdentity (c.data(), count, shortest);
        expectSameBits (c, plain, "normaliseOrIdentity");
    }
}
}   // namespace
