// The spectral stage's kernels (engine/SpectralKernels.h) against scalar references written the
// way the stage stated them before they became kernels: one sample or one bin at a time. Every
// kernel keeps the operations of its loop, so the results must be the same bits, at every
// length the vector paths split differently and across the rings' wrap.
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
std::vector<Complex> values (int count, unsigned seed, float scale = 1.0f)
{
    const auto v = noise ((size_t) (2 * count), seed);
    std::vector<Complex> c ((size_t) count);
    for (int k = 0; k < count; ++k)
        c[(size_t) k] = { scale * v[(size_t) (2 * k)], scale * v[(size_t) (2 * k + 1)] };
    return c;
}

template <typename T>
void expectSameBits (const std::vector<T>& kernel, const std::vector<T>& reference, const char* what)
{
    ASSERT_EQ (kernel.size(), reference.size());
    for (size_t i = 0; i < kernel.size(); ++i)
        ASSERT_EQ (std::memcmp (&kernel[i], &reference[i], sizeof (T)), 0) << what << ": element " << i;
}

constexpr int ringLength = 64;
constexpr int mask = ringLength - 1;

TEST (SpectralKernels, windowAndOverlapAddGiveTheBitsOfTheSampleLoopsAcrossTheWrapWithOneOrTwoChannels)
{
    const auto a = noise (ringLength, 1), b = noise (ringLength, 2), window = noise (ringLength, 3);
    const auto spectrum = values (ringLength, 4, 40.0f);
    const float scale = 1.0f / 48.0f;
    for (int count : { 1, 3, 4, 5, 16, 33, 64 })
        for (int first : { 0, 1, 7, 60, 63, 64 + 13 })
            for (bool twoChannels : { true, false })
            {
                const float* second = twoChannels ? b.data() : nullptr;
                std::vector<Complex> frame ((size_t) count + 1, Complex { 9.0f, 9.0f }), plain = frame;
                brisquel::windowTwoRings (a.data(), second, mask, first, window.data(), frame.data(), count);
                for (int i = 0; i < count; ++i)
                {
                    const auto idx = (size_t) ((first + i) & mask);
                    plain[(size_t) i] = { window[(size_t) i] * a[idx], twoChannels ? window[(size_t) i] * b[idx] : 0.0f };
                }
                expectSameBits (frame, plain, "windowTwoRings");   // the element past the run untouched too

                std::vector<float> out0 = noise (ringLength, 5), out1 = noise (ringLength, 6);
                auto plain0 = out0, plain1 = out1;
                brisquel::overlapAdd (spectrum.data(), window.data(), scale, out0.data(), twoChannels ? out1.data() : nullptr,
                                      mask, first, count);
                for (int i = 0; i < count; ++i)
                {
                    const auto idx = (size_t) ((first + i) & mask);
                    const float w = 0.5f * window[(size_t) i];
                    plain0[idx] += w * (spectrum[(size_t) i].re * scale);
                    if (twoChannels)
                        plain1[idx] += w * (spectrum[(size_t) i].im * scale);
                }
                expectSameBits (out0, plain0, "overlapAdd, first channel");
                expectSameBits (out1, plain1, "overlapAdd, second channel");
            }
}

TEST (SpectralKernels, untangleAndRotateGiveTheBitsOfTheBinLoops)
{
    for (int u : { 4, 8, 16, 64, 2048 })
    {
        const int half = u / 2;
        const auto packed = values (u, 7u + (unsigned) u, 100.0f);

        auto frame = packed;
        std::vector<Complex> second ((size_t) half + 1);
        brisquel::untangleSpectra (frame.data(), second.data(), u);
        auto plainFrame = packed;
        std::vector<Complex> plainSecond ((size_t) half + 1);
        for (int k = 0; k <= half; ++k)
        {
            const Complex z = plainFrame[(size_t) k];
            const Complex zm = plainFrame[(size_t) ((u - k) & (u - 1))];
            const Complex sum = z + brisquel::conj (zm);
            const Complex difference = z - brisquel::conj (zm);
            plainFrame[(size_t) k] = 0.5f * sum;
            plainSecond[(size_t) k] = { 0.5f * difference.im, -0.5f * difference.re };
        }
        expectSameBits (frame, plainFrame, "untangleSpectra, first");   // bins above u / 2 untouched
        expectSameBits (second, plainSecond, "untangleSpectra, second");

        // Unit rotations, as the stage passes them.
        auto g = values (half, 11u + (unsigned) u);
        for (auto& c : g)
        {
            const float length = std::sqrt (brisquel::norm (c));
            c = { c.re / length, c.im / length };
        }
        frame = packed;
        brisquel::rotateTwoChannels (frame.data(), g.data(), u);
        plainFrame = packed;
        for (int k = 1; k < half; ++k)
        {
            const Complex z = plainFrame[(size_t) k];
            const Complex zm = plainFrame[(size_t) (u - k)];
            const Complex sum = z + brisquel::conj (zm);
            const Complex difference = z - brisquel::conj (zm);
            const Complex a = 0.5f * sum;
            const Complex b { 0.5f * difference.im, -0.5f * difference.re };
            const Complex pr = g[(size_t) k] * a;
            const Complex q = g[(size_t) k] * b;
            plainFrame[(size_t) k] = { pr.re - q.im, pr.im + q.re };
            plainFrame[(size_t) (u - k)] = { pr.re + q.im, q.re - pr.im };
        }
        expectSameBits (frame, plainFrame, "rotateTwoChannels");   // bins 0 and u / 2 as they were
    }
}

TEST (SpectralKernels, partialSumsGiveTheBitsOfTheBinLoopsFromAnyFirstBin)
{
    const auto x = values (300, 31, 50.0f), y = values (300, 32, 50.0f), g = values (300, 33);
    for (int from : { 0, 1, 2, 3, 4, 5 })
        for (int to : { from, from + 1, from + 3, from + 4, from + 7, 64, 257, 300 })
        {
            if (to < from || to > 300)
                continue;
            double px[4] = { 1.0, 2.0, 3.0, 4.0 }, py[4] = { 5.0, 6.0, 7.0, 8.0 }, pc[4] = { 0.5, -0.5, 0.25, 0.0 };
            double plainX[4], plainY[4], plainC[4];
            std::memcpy (plainX, px, sizeof px);
            std::memcpy (plainY, py, sizeof py);
            std::memcpy (plainC, pc, sizeof pc);
            brisquel::powerLaneSums (x.data(), y.data(), from, to, px, py);
            brisquel::correctedLaneSums (g.data(), x.data(), y.data(), from, to, pc);
            for (int k = from; k < to; ++k)
            {
                const auto b = (size_t) k;
                plainX[k & 3] += (double) brisquel::norm (x[b]);
                plainY[k & 3] += (double) brisquel::norm (y[b]);
                plainC[k & 3] += (double) ((g[b] * x[b]) * brisquel::conj (y[b])).re;
            }
            ASSERT_EQ (std::memcmp (px, plainX, sizeof px), 0) << "track powers, bins " << from << " to " << to;
            ASSERT_EQ (std::memcmp (py, plainY, sizeof py), 0) << "reference powers, bins " << from << " to " << to;
            ASSERT_EQ (std::memcmp (pc, plainC, sizeof pc), 0) << "corrected terms, bins " << from << " to " << to;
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
        lo[(size_t) k] = (k / 7) % bands;
        hi[(size_t) k] = std::min (bands - 1, lo[(size_t) k] + 1);
    }
    // Bins without a band below or above, alone and next to each other, and a band past the last.
    for (int k : { 3, 10, 11, 26 })
        lo[(size_t) k] = -1;
    hi[17] = -1;
    hi[30] = bands;
    for (int from : { 0, 1 })
        for (int to : { from, from + 1, 20, bins })
        {
            std::vector<Complex> out ((size_t) bins + 1, Complex { 9.0f, 9.0f }), plain = out;
            brisquel::interpolateRotations (rotation.data(), bands, lo.data(), hi.data(), f.data(), from, to, out.data());
            for (int k = from; k < to; ++k)
            {
                const auto b = (size_t) k;
                const bool banded = lo[b] >= 0 && lo[b] < bands && hi[b] >= 0 && hi[b] < bands;
                plain[b] = banded ? (1.0f - f[b]) * rotation[(size_t) lo[b]] + f[b] * rotation[(size_t) hi[b]] : Complex {};
            }
            expectSameBits (out, plain, "interpolateRotations");   // nothing written outside from .. to
        }
}

TEST (SpectralKernels, normaliseOrIdentityMakesUnitPhasorsAndTheIdentityWhereTooShort)
{
    const float shortest = 1.0e-6f;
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
            z = length > shortest ? Complex { z.re / length, z.im / length } : Complex { 1.0f, 0.0f };
        }
        brisquel::normaliseOrIdentity (c.data(), count, shortest);
        expectSameBits (c, plain, "normaliseOrIdentity");
    }
}
} // namespace
