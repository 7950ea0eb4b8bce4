// FftPlan against a direct double-precision DFT and against the plain butterfly loop.
//
// Measured accuracy (uniform random complex input in [-1, 1], largest error relative to the
// largest magnitude of the exact spectrum, worst of three inputs): 2048 points 1.4e-7,
// 4096 1.6e-7, 8192 2.0e-7, 16384 1.9e-7, 32768 1.5e-7. The round trip inverse(forward(x))
// returns x to within 6.0e-7 absolute; real input gives X[N - k] == conj(X[k]) exactly on
// x86-64 with glibc's cos/sin (the test allows rounding, for other maths libraries).
#include "EngineRules.h"
#include "FftPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

using brisquel::Complex;
using brisquel::FftPlan;

namespace
{
using brisquel::pi;

// The generator is seeded on each call, so the same arguments give the same signal and a failure
// repeats. A real signal takes one draw per sample instead of two, so its real parts differ from
// those of a complex signal with the same seed.
std::vector<Complex> randomSignal (int n, unsigned seed, bool real = false)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<Complex> x ((size_t) n);
    for (auto& c : x)
    {
        c.re = dist (rng);
        c.im = real ? 0.0f : dist (rng);
    }
    return x;
}

// The order is the base-2 logarithm of the size: order 3 plans 8 points.
FftPlan planOfOrder (int order)
{
    FftPlan plan;
    plan.init (order);
    return plan;
}

// The transform as the plain loop states it, with its own tables: the bit-exact yardstick for
// whatever vector path FftPlan takes.
std::vector<Complex> referenceTransform (std::vector<Complex> data, int order, bool conjugate)
{
    const int n = 1 << order;
    for (int i = 0; i < n; ++i)
    {
        // Mirrors the lowest `order` bits of i: with order 3, i = 3 (011) gives r = 6 (110).
        int r = 0;
        for (int j = 0; j < order; ++j)
            if ((i >> j) & 1)
                r |= 1 << (order - 1 - j);
        // Mirroring twice gives i back, so each pair comes up twice in this loop; swapping only
        // when i < r keeps the second visit from undoing the first.
        if (i < r)
            std::swap (data[(size_t) i], data[(size_t) r]);
    }
    // For one point n / 2 is 0; the table still gets an entry, but no pass runs to read it.
    std::vector<Complex> tw ((size_t) std::max (n / 2, 1));
    for (int k = 0; k < n / 2; ++k)
    {
        // The angle stays in double and only the finished cosine and sine are rounded to float.
        // The plan's factors must round to the same floats, or the bit comparisons fail.
        const double theta = (double) k * (-6.283185307179586) / (double) n;
        tw[(size_t) k] = { (float) std::cos (theta), (float) std::sin (theta) };
    }
    // Passes grow from neighbouring pairs to the whole array, b being the group length. With n = 8
    // and b = 4, h = 2 and s = 2, so j = 1 takes tw[2], a quarter turn.
    for (int b = 2; b <= n; b *= 2)
    {
        const int h = b / 2, s = n / b;
        for (int g = 0; g < n; g += b)
            for (int j = 0; j < h; ++j)
            {
                Complex w = tw[(size_t) (j * s)];
                // Negating the imaginary part reverses the rotation, which makes this the inverse
                // transform without its 1/n factor.
                if (conjugate)
                    w.im = -w.im;
                const Complex x = data[(size_t) (g + j + h)];
                // Each product and sum here rounds on its own. Regrouping them, or fusing a
                // multiply with an add, can change the last bit and break the comparison with the
                // vector path.
                const Complex t { w.re * x.re - w.im * x.im, w.im * x.re + w.re * x.im };
                const Complex u = data[(size_t) (g + j)];
                data[(size_t) (g + j + h)] = { u.re - t.re, u.im - t.im };
                data[(size_t) (g + j)] = { u.re + t.re, u.im + t.im };
            }
    }
    return data;
}

// Largest |fft - dft| over the checked bins, relative to the largest exact magnitude.
// Above 8192 points a spread of bins is checked so the O(N^2) sum stays quick.
double relativeErrorAgainstDft (const std::vector<Complex>& input, const std::vector<Complex>& spectrum)
{
    const int n = (int) input.size();
    std::vector<std::complex<double>> root ((size_t) n);
    for (int m = 0; m < n; ++m)
        root[(size_t) m] = std::polar (1.0, -2.0 * pi * m / n);

    std::vector<int> bins;
    if (n <= 8192)
        for (int k = 0; k < n; ++k)
            bins.push_back (k);
    else
    {
        // The fixed seed picks the same bins on every run. Draws may repeat, which costs time but
        // does not alter the maximum.
        std::mt19937 rng (7);
        for (int i = 0; i < 400; ++i)
            bins.push_back ((int) (rng() % (unsigned) n));
        // These bins are checked whatever the draw gives: the constant term, the quarter point,
        // the middle with its two neighbours, and the last bin.
        for (int k : { 0, 1, n / 4, n / 2 - 1, n / 2, n / 2 + 1, n - 1 })
            bins.push_back (k);
    }

    double maxError = 0.0, maxMagnitude = 0.0;
    for (int k : bins)
    {
        std::complex<double> sum = 0.0;
        // The roots repeat with period n, so k * i is reduced modulo n to index the table. The
        // 64-bit product leaves room for larger sizes: at 65536 points it would pass four billion.
        for (int i = 0; i < n; ++i)
            sum += std::complex<double> (input[(size_t) i].re, input[(size_t) i].im)
                   * root[(size_t) (((long long) k * i) % n)];
        const std::complex<double> got (spectrum[(size_t) k].re, spectrum[(size_t) k].im);
        maxError = std::max (maxError, std::abs (got - sum));
        maxMagnitude = std::max (maxMagnitude, std::abs (sum));
    }
    // Magnitude over all bins, not only the checked ones, so the scale is the spectrum's.
    for (const auto& c : spectrum)
        maxMagnitude = std::max (maxMagnitude, std::hypot ((double) c.re, (double) c.im));
    // Needs a signal that is not all zeros, since the largest magnitude is the divisor.
    return maxError / maxMagnitude;
}

// Comparing bytes is stricter than comparing values: +0.0 and -0.0 count as different. The size
// check comes first so that memcmp stays inside both arrays.
bool bitIdentical (const std::vector<Complex>& a, const std::vector<Complex>& b)
{
    return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (Complex)) == 0;
}
}   // namespace

// The parameter is the order, not the number of points.
class FftSizes : public ::testing::TestWithParam<int>
{};

TEST_P (FftSizes, forwardMatchesDoublePrecisionDft)
{
    const int order = GetParam();
    const FftPlan plan = planOfOrder (order);
    // Each test adds the order to its own base (100 here, then 200, 300 and 400), so no two cases
    // share a seed.
    const auto input = randomSignal (1 << order, 100u + (unsigned) order);
    auto spectrum = input;
    plan.forward (spectrum.data());

    const double error = relativeErrorAgainstDft (input, spectrum);
    // Scientific notation keeps the digits of an error near 1e-7, which six fixed decimals would
    // show as zero. The recorded property reports the figure even when the test passes.
    std::ostringstream text;
    text << std::scientific << error;
    RecordProperty ("relativeError", text.str());
    // The limit is two and a half times the worst error measured, 2.0e-7 at 8192 points.
    EXPECT_LT (error, 5.0e-7) << "N = " << (1 << order);
}

TEST_P (FftSizes, inverseOfForwardReturnsInput)
{
    const int order = GetParam();
    const FftPlan plan = planOfOrder (order);
    const auto input = randomSignal (1 << order, 200u + (unsigned) order);
    auto data = input;
    plan.forward (data.data());
    plan.inverse (data.data());
    for (size_t i = 0; i < input.size(); ++i)
    {
        // ASSERT stops at the first bad sample, where EXPECT could print thousands of failures.
        ASSERT_NEAR (data[i].re, input[i].re, 2.0e-6) << "index " << i;
        ASSERT_NEAR (data[i].im, input[i].im, 2.0e-6) << "index " << i;
    }
}

TEST_P (FftSizes, inverseUnscaledReturnsNTimesInput)
{
    const int order = GetParam();
    const int n = 1 << order;
    const FftPlan plan = planOfOrder (order);
    const auto input = randomSignal (n, 300u + (unsigned) order);
    auto data = input;
    plan.forward (data.data());
    plan.inverseUnscaled (data.data());
    for (size_t i = 0; i < input.size(); ++i)
    {
        // Without the 1/n factor both the values and their rounding errors grow with n, so the
        // tolerance does too: 1.6e-5 at 8 points.
        ASSERT_NEAR (data[i].re, (float) n * input[i].re, 2.0e-6 * n) << "index " << i;
        ASSERT_NEAR (data[i].im, (float) n * input[i].im, 2.0e-6 * n) << "index " << i;
    }
}

TEST_P (FftSizes, realInputGivesConjugateSymmetricSpectrum)
{
    const int order = GetParam();
    const int n = 1 << order;
    const FftPlan plan = planOfOrder (order);
    auto data = randomSignal (n, 400u + (unsigned) order, true);
    plan.forward (data.data());
    const float scale = std::sqrt ((float) n);   // rms magnitude of the spectrum of unit noise
    // Bin 0 is its own mirror image, so its imaginary part must vanish; the loop below starts at 1
    // for that reason.
    EXPECT_NEAR (data[0].im, 0.0f, 1.0e-6f * scale);
    // At k = n / 2 the bin is compared with itself, which forces its imaginary part towards zero.
    for (int k = 1; k < n; ++k)
    {
        ASSERT_NEAR (data[(size_t) (n - k)].re, data[(size_t) k].re, 1.0e-6f * scale) << "bin " << k;
        ASSERT_NEAR (data[(size_t) (n - k)].im, -data[(size_t) k].im, 1.0e-6f * scale) << "bin " << k;
    }
}

TEST_P (FftSizes, impulseTransformsToAllOnesAndConstantToNAtBinZero)
{
    const int order = GetParam();
    const int n = 1 << order;
    const FftPlan plan = planOfOrder (order);

    std::vector<Complex> impulse ((size_t) n);
    impulse[0] = { 1.0f, 0.0f };
    plan.forward (impulse.data());
    for (int k = 0; k < n; ++k)
    {
        // Exact equality is fair here: bit reversal leaves index 0 in place, and each butterfly
        // then only adds a zero to a one or subtracts it, so nothing rounds.
        ASSERT_EQ (impulse[(size_t) k].re, 1.0f) << "bin " << k;
        ASSERT_EQ (impulse[(size_t) k].im, 0.0f) << "bin " << k;
    }

    // In each pass equal halves either double or cancel exactly, and n is a power of two that
    // float holds exactly, so these checks need no tolerance either.
    std::vector<Complex> constant ((size_t) n, Complex { 1.0f, 0.0f });
    plan.forward (constant.data());
    EXPECT_EQ (constant[0].re, (float) n);
    EXPECT_EQ (constant[0].im, 0.0f);
    for (int k = 1; k < n; ++k)
    {
        ASSERT_EQ (constant[(size_t) k].re, 0.0f) << "bin " << k;
        ASSERT_EQ (constant[(size_t) k].im, 0.0f) << "bin " << k;
    }
}

// Small sizes exercise the scalar tail and the first fused passes; 2048..32768 are the sizes
// the engine builds (spectral frames 2048..8192, analysis 8192..32768).
INSTANTIATE_TEST_SUITE_P (EngineAndSmallSizes, FftSizes,
                          ::testing::Values (1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15),
                          [] (const auto& info) { return "N" + std::to_string (1 << info.param); });

TEST (FftPlan, vectorPathEqualsPlainLoopBitForBit)
{
    for (int order = 0; order <= 15; ++order)
        for (bool wide : { true, false })   // AVX where the processor has it, and SSE alone
        {
            SCOPED_TRACE (wide ? "wide vectors where available" : "SSE only");
            FftPlan plan = planOfOrder (order);
            // The flag may only be switched off here. Forcing it on would run AVX code on a
            // processor that lacks it.
            plan.wideVectors = plan.wideVectors && wide;
            const auto input = randomSignal (1 << order, 500u + (unsigned) order);

            auto forward = input;
            plan.forward (forward.data());
            EXPECT_TRUE (bitIdentical (forward, referenceTransform (input, order, false))) << "forward, order " << order;

            auto unscaled = input;
            plan.inverseUnscaled (unscaled.data());
            // Kept in a variable because the scaled inverse and the two-halves check below are
            // measured against it as well.
            const auto expectedUnscaled = referenceTransform (input, order, true);
            EXPECT_TRUE (bitIdentical (unscaled, expectedUnscaled)) << "inverseUnscaled, order " << order;

            auto scaled = input;
            plan.inverse (scaled.data());
            auto expectedScaled = expectedUnscaled;
            // The reciprocal of a power of two is exact (1/8 = 0.125), so this scaling only shifts
            // exponents and adds no rounding of its own.
            const float scale = 1.0f / (float) (1 << order);
            for (auto& c : expectedScaled)
                c = { c.re * scale, c.im * scale };
            EXPECT_TRUE (bitIdentical (scaled, expectedScaled)) << "inverse, order " << order;

            // In two halves, as the estimator spreads a transform over two steps: the same bits.
            for (bool conjugate : { false, true })
            {
                auto halves = input;
                // Both calls take the same direction flag, and neither scales: the conjugate
                // halves must add up to inverseUnscaled, not inverse. Below order 4 the first call
                // is allowed to finish the whole transform.
                plan.transformFirstPasses (halves.data(), conjugate);
                if (order >= 4)
                    EXPECT_FALSE (bitIdentical (halves, conjugate ? expectedUnscaled : forward)) << "the first passes alone did it all";
                plan.transformLastPasses (halves.data(), conjugate);
                EXPECT_TRUE (bitIdentical (halves, conjugate ? expectedUnscaled : forward))
                    << "two halves, order " << order << (conjugate ? ", inverse" : ", forward");
            }
        }
}

TEST (FftPlan, tablesFollowTheOrder)
{
    const FftPlan plan = planOfOrder (3);
    EXPECT_EQ (plan.size, 8);
    // Index 1 (001) maps to 4 (100), index 3 (011) to 6 (110).
    EXPECT_EQ (plan.bitReverse, (std::vector<int> { 0, 4, 2, 6, 1, 5, 3, 7 }));
    // Half a turn of factors is enough for 8 points, since each butterfly gets the opposite half
    // by subtracting.
    ASSERT_EQ (plan.twiddles.size(), 4u);
    EXPECT_EQ (plan.twiddles[0].re, 1.0f);
    // Written as a rounded cosine and not as 0, because a rounded pi gives a tiny non-zero result.
    EXPECT_EQ (plan.twiddles[2].re, (float) std::cos (-pi / 2));
    EXPECT_EQ (plan.twiddles[2].im, -1.0f);
    EXPECT_EQ (plan.twiddles[1].re, (float) std::cos (-pi / 4));
    EXPECT_EQ (plan.twiddles[1].im, (float) std::sin (-pi / 4));
}

TEST (FftPlan, onePointPlanLeavesDataUnchanged)
{
    const FftPlan plan = planOfOrder (0);
    EXPECT_EQ (plan.size, 1);
    EXPECT_EQ (plan.bitReverse, std::vector<int> { 0 });
    // The table keeps one entry even though n / 2 is 0.
    EXPECT_EQ (plan.twiddles.size(), 1u);

    Complex x { 0.375f, -2.5f };
    plan.forward (&x);
    EXPECT_EQ (x.re, 0.375f);
    EXPECT_EQ (x.im, -2.5f);
    // With one point the scale is 1, so both inverses must return the value untouched, one after
    // the other.
    plan.inverseUnscaled (&x);
    plan.inverse (&x);
    EXPECT_EQ (x.re, 0.375f);
    EXPECT_EQ (x.im, -2.5f);
}

TEST (FftPlan, reinitialisingToAnotherSizeRebuildsTheTables)
{
    FftPlan plan = planOfOrder (13);
    // Going from 8192 down to 2048 points would expose entries left from the larger tables, as the
    // bit order and the factor spacing both depend on the size.
    plan.init (11);
    const auto input = randomSignal (2048, 600u);
    auto data = input;
    plan.forward (data.data());
    EXPECT_TRUE (bitIdentical (data, referenceTransform (input, 11, false)));
}
