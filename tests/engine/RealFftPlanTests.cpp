// RealFftPlan against a direct double-precision DFT of the real signal, its inverse against the
// input, and both against the complex transform of N points, which they stand in for.
//
// Measured (uniform random input in [-1, 1], error relative to the largest exact magnitude):
// forward at most 2.2e-7 from 4 to 32768 points (the test allows 5e-7).
#include "EngineRules.h"
#include "FftPlan.h"
#include "RealFftPlan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

using brisquel::Complex;

namespace
{
std::vector<float> realNoise (int n, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    std::vector<float> x ((size_t) n);
    for (auto& v : x)
        v = dist (rng);
    return x;
}

// The samples in the pair layout the plan takes, with room for bin N / 2.
std::vector<Complex> packed (const std::vector<float>& x)
{
    std::vector<Complex> data (x.size() / 2 + 1);
    for (size_t m = 0; m < x.size() / 2; ++m)
        data[m] = { x[2 * m], x[2 * m + 1] };
    return data;
}

brisquel::RealFftPlan planOfOrder (int order)
{
    brisquel::RealFftPlan plan;
    plan.init (order);
    return plan;
}

class RealFftSizes : public ::testing::TestWithParam<int>
{
protected:
    const int order = GetParam();
    const int n = 1 << order;
    const brisquel::RealFftPlan plan = planOfOrder (order);
};

TEST_P (RealFftSizes, forwardGivesTheLowerHalfOfTheDftOfTheRealSignal)
{
    const auto x = realNoise (n, 10u + (unsigned) order);
    auto data = packed (x);
    plan.forward (data.data());

    // Every bin up to 4096 points, a spread of them above, so the O(N^2) sum stays quick.
    std::vector<int> bins { 1, n / 4, n / 2 - 1, n / 2 };
    for (int k = 0; k <= n / 2; k += n <= 4096 ? 1 : 37)
        bins.push_back (k);
    double maxError = 0.0, maxMagnitude = 0.0;
    for (int k : bins)
    {
        std::complex<double> sum = 0.0;
        for (int i = 0; i < n; ++i)
            sum += (double) x[(size_t) i] * std::polar (1.0, -2.0 * brisquel::pi * (double) (((long long) k * i) % n) / n);
        maxError = std::max (maxError, std::abs (std::complex<double> (data[(size_t) k].re, data[(size_t) k].im) - sum));
        maxMagnitude = std::max (maxMagnitude, std::abs (sum));
    }
    std::ostringstream text;
    text << std::scientific << maxError / maxMagnitude;
    RecordProperty ("relativeError", text.str());
    EXPECT_EQ (data[0].im, 0.0f);
    EXPECT_EQ (data[(size_t) (n / 2)].im, 0.0f);
    EXPECT_LT (maxError / maxMagnitude, 5.0e-7) << "N = " << n;

    // The complex transform of N points on the same signal agrees within rounding.
    brisquel::FftPlan full;
    full.init (order);
    std::vector<Complex> z ((size_t) n);
    for (int i = 0; i < n; ++i)
        z[(size_t) i] = { x[(size_t) i], 0.0f };
    full.forward (z.data());
    const float tolerance = 1.0e-6f * (float) maxMagnitude;
    for (int k = 0; k <= n / 2; ++k)
    {
        ASSERT_NEAR (data[(size_t) k].re, z[(size_t) k].re, tolerance) << "bin " << k;
        ASSERT_NEAR (data[(size_t) k].im, z[(size_t) k].im, tolerance) << "bin " << k;
    }
}

TEST_P (RealFftSizes, transformsInTwoHalvesGiveTheBitsOfTheWhole)
{
    const auto x = packed (realNoise (n, 900u + (unsigned) order));
    auto whole = x, halves = x;
    plan.forward (whole.data());
    plan.forwardFirstPasses (halves.data());
    plan.forwardLastPasses (halves.data());
    ASSERT_EQ (std::memcmp (whole.data(), halves.data(), whole.size() * sizeof (Complex)), 0) << "forward";

    auto wholeInverse = whole, halvesInverse = whole;
    plan.inverse (wholeInverse.data());
    plan.inverseFirstPasses (halvesInverse.data());
    plan.inverseLastPasses (halvesInverse.data());
    // The value past the samples (bin N / 2's slot) is scratch after an inverse; the samples count.
    ASSERT_EQ (std::memcmp (wholeInverse.data(), halvesInverse.data(), (size_t) (n / 2) * sizeof (Complex)), 0) << "inverse";
}

TEST_P (RealFftSizes, inverseReturnsTheSignalAndUnscaledReturnsNTimesIt)
{
    const auto x = realNoise (n, 20u + (unsigned) order);

    auto scaled = packed (x);
    plan.forward (scaled.data());
    auto unscaled = scaled;
    // Bins 0 and N / 2 are real: what their imaginary values hold does not matter.
    scaled[0].im = 5.0f;
    scaled[(size_t) (n / 2)].im = -3.0f;
    plan.inverse (scaled.data());
    plan.inverseUnscaled (unscaled.data());
    for (int i = 0; i < n; ++i)
    {
        const Complex pair = scaled[(size_t) (i / 2)];
        ASSERT_NEAR (i % 2 == 0 ? pair.re : pair.im, x[(size_t) i], 2.0e-6) << "sample " << i;
        const Complex big = unscaled[(size_t) (i / 2)];
        ASSERT_NEAR (i % 2 == 0 ? big.re : big.im, (float) n * x[(size_t) i], 2.0e-6 * n) << "sample " << i;
    }
}

TEST_P (RealFftSizes, inverseOfAHermitianSpectrumMatchesTheComplexInverse)
{
    // A spectrum such as the estimator builds: any values in bins 1 .. N/2 - 1, real ends.
    const auto values = realNoise (n + 2, 30u + (unsigned) order);
    std::vector<Complex> half ((size_t) (n / 2 + 1));
    for (int k = 0; k <= n / 2; ++k)
        half[(size_t) k] = { values[(size_t) (2 * k)], (k == 0 || k == n / 2) ? 0.0f : values[(size_t) (2 * k + 1)] };
    std::vector<Complex> full ((size_t) n);
    for (int k = 0; k < n; ++k)
        full[(size_t) k] = k <= n / 2 ? half[(size_t) k] : conj (half[(size_t) (n - k)]);

    brisquel::FftPlan complexPlan;
    complexPlan.init (order);
    complexPlan.inverse (full.data());
    plan.inverse (half.data());
    for (int i = 0; i < n; ++i)
    {
        const Complex pair = half[(size_t) (i / 2)];
        ASSERT_NEAR (i % 2 == 0 ? pair.re : pair.im, full[(size_t) i].re, 2.0e-7) << "sample " << i;
    }
}

// 4 points is the smallest (a complex half of 2); 8192 .. 32768 are the estimator's frames,
// 2048 .. 8192 the spectral stage's.
INSTANTIATE_TEST_SUITE_P (EngineAndSmallSizes, RealFftSizes, ::testing::Values (2, 3, 4, 5, 11, 12, 13, 14, 15),
                          [] (const auto& info) { return "N" + std::to_string (1 << info.param); });

// The estimator spreads a long Range's transforms over many steps: every cut into parts, on
// either vector path, must give the bits of the whole, and with two parts the halves' work.
TEST (RealFftPlan, transformsInPartsGiveTheBitsOfTheWhole)
{
    for (int order : { 2, 5, 13, 16, 17 })   // 65536 and 131072: the +/-200 ms frames at 48 and 96 kHz
        for (bool wide : { true, false })
        {
            auto plan = planOfOrder (order);
            plan.half.wideVectors = plan.half.wideVectors && wide;
            const int n = 1 << order;
            const auto x = packed (realNoise (n, 1200u + (unsigned) order));
            auto forward = x;
            plan.forward (forward.data());
            auto inverse = forward;
            plan.inverseUnscaled (inverse.data());
            for (int parts : { 1, 2, 3, 7, 16, 40 })
            {
                auto f = x;
                for (int p = 0; p < parts; ++p)
                    plan.forwardPart (f.data(), p, parts);
                ASSERT_EQ (std::memcmp (f.data(), forward.data(), forward.size() * sizeof (Complex)), 0)
                    << "forward, N = " << n << ", " << parts << " parts";
                auto i = forward;
                for (int p = 0; p < parts; ++p)
                    plan.inverseUnscaledPart (i.data(), p, parts);
                ASSERT_EQ (std::memcmp (i.data(), inverse.data(), (size_t) (n / 2) * sizeof (Complex)), 0)
                    << "inverse, N = " << n << ", " << parts << " parts";
            }

            // With the near Ranges' frames, two parts are the two halves: after the first, the
            // data is what the first half leaves.
            if (order > 15)
                continue;
            auto part = x, halfway = x;
            plan.forwardPart (part.data(), 0, 2);
            plan.forwardFirstPasses (halfway.data());
            EXPECT_EQ (std::memcmp (part.data(), halfway.data(), part.size() * sizeof (Complex)), 0) << "N = " << n;
        }
}
}   // namespace
