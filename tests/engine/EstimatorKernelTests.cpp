// The estimator's kernels (engine/EstimatorKernels.h) against plain scalar loops over one bin
// or one sample at a time, the sums in double in increasing order. The per-bin values must be
// the same bits; the sums, which the kernels split into four partial sums, agree within rounding.
#include "EstimatorKernels.h"
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using brisquel::Complex;
using namespace enginetest;

namespace
{
// The same seed gives the same bins, so a failure repeats; the tests give each input its own seed
// so that no two spectra are alike. Real and imaginary parts come from neighbouring noise values,
// 2k and 2k + 1, each in [-scale / 2, scale / 2): a scale of 4 gives parts from -2 up to 2.
std::vector<Complex> spectrum (int bins, unsigned seed, float scale)
{
    const auto v = noise ((size_t) (2 * bins), seed);
    std::vector<Complex> c ((size_t) bins);
    for (int k = 0; k < bins; ++k)
        c[(size_t) k] = { scale * v[(size_t) (2 * k)], scale * v[(size_t) (2 * k + 1)] };
    return c;
}

// Squares of [-0.5, 0.5) plus 0.001 lie between 0.001 and 0.251. No bin is zero by chance, so a
// silent bin appears only where a test sets one.
std::vector<float> powers (int bins, unsigned seed)
{
    auto v = noise ((size_t) bins, seed);
    for (auto& x : v)
        x = x * x + 1.0e-3f;
    return v;
}

// memcmp is stricter than == on floats: it tells -0 from +0. The sizes are compared first, so it
// never reads past the shorter vector.
bool sameBits (const std::vector<Complex>& a, const std::vector<Complex>& b)
{
    return a.size() == b.size() && std::memcmp (a.data(), b.data(), a.size() * sizeof (Complex)) == 0;
}

// In the half spectrum of a real signal the bins strictly between 0 and `half` also stand for
// their mirror images, so their power counts twice; the two end bins have no mirror. For half = 4
// the weights are 1, 2, 2, 2, 1, which add up to 8, the full frame. For half = 1 both bins are
// ends and weigh 1.
double weightOf (int k, int half) { return (k == 0 || k == half) ? 1.0 : 2.0; }

TEST (WindowRing, givesTheWindowedRingOldestFirstAndItsEnergyAcrossTheEndOfTheRing)
{
    const int n = 256;
    const auto ring = noise ((size_t) n, 1);
    const auto window = noise ((size_t) n, 2);
    // The starts lie on and off multiples of four, and the counts 255, 7 and 1 leave 3, 3 and 1
    // samples after groups of four. Start 253 with count 7 reads 253, 254, 255, 0, 1, 2, 3, so the
    // ring's end falls inside a group.
    for (int first : { 0, 1, 3, 4, 100, 253, 255 })
        for (int count : { n, n - 1, 7, 1 })
        {
            std::vector<float> out ((size_t) count), expected ((size_t) count);
            double energy = 0.0;
            for (int i = 0; i < count; ++i)
            {
                // The window is indexed from the oldest sample, only the ring index wraps. The
                // mask stands in for a modulo because n is a power of two.
                expected[(size_t) i] = window[(size_t) i] * ring[(size_t) ((first + i) & (n - 1))];
                // The square is taken of the product already rounded to float, the value that is
                // stored, and not of an exact product.
                energy += (double) expected[(size_t) i] * (double) expected[(size_t) i];
            }
            const double got = brisquel::windowRing (ring.data(), n - 1, first, window.data(), out.data(), count);
            EXPECT_EQ (out, expected) << "first " << first << " count " << count;
            // The tolerance is relative because a different order of addition changes the last
            // bits of a double sum.
            EXPECT_NEAR (got, energy, 1.0e-13 * energy) << "first " << first << " count " << count;
        }
}

// Bins 0 .. half for an odd number of bins (a frame of 2^k points), and a few small ones for the tails.
class SpectrumSizes : public ::testing::TestWithParam<int>
{};

TEST_P (SpectrumSizes, onePoleSpectraGivesTheSmoothingStepOfEveryBinAndTheWeightedPowerSums)
{
    const int half = GetParam();
    const int bins = half + 1;
    const auto r = spectrum (bins, 3, 4.0f), x = spectrum (bins, 4, 2.0f);
    auto cross = spectrum (bins, 5, 1.0f);
    auto rp = powers (bins, 6), tp = powers (bins, 7);
    // The kernel updates the cross spectrum and both powers in place, so the scalar loop needs
    // copies taken before the call.
    auto expectedCross = cross;
    auto expectedRp = rp, expectedTp = tp;
    const float j = 0.931358f, oneMinusJ = 1.0f - j;
    double sumReference = 0.0, sumTrack = 0.0;
    for (int k = 0; k < bins; ++k)
    {
        const auto b = (size_t) k;
        // The order of the operations matters: float multiplication is not associative, and
        // scaling x before multiplying by conj (r) decides the last bits that sameBits compares.
        expectedCross[b] = (oneMinusJ * x[b]) * conj (r[b]) + j * expectedCross[b];
        expectedRp[b] = oneMinusJ * norm (r[b]) + j * expectedRp[b];
        expectedTp[b] = oneMinusJ * norm (x[b]) + j * expectedTp[b];
        // The sums take the powers after this smoothing step, not the new frame's power alone.
        sumReference += weightOf (k, half) * (double) expectedRp[b];
        sumTrack += weightOf (k, half) * (double) expectedTp[b];
    }
    const auto sums = brisquel::onePoleSpectra (r.data(), x.data(), cross.data(), rp.data(), tp.data(), half, j, oneMinusJ);
    EXPECT_TRUE (sameBits (cross, expectedCross));
    EXPECT_EQ (rp, expectedRp);
    EXPECT_EQ (tp, expectedTp);
    EXPECT_NEAR (sums.reference, sumReference, 1.0e-13 * sumReference);
    EXPECT_NEAR (sums.track, sumTrack, 1.0e-13 * sumTrack);
}

TEST_P (SpectrumSizes, whitenSpectrumDividesTheCoherentBinsByTheirMagnitudePlusTheGuardAndSumsEveryShare)
{
    const int half = GetParam();
    const int bins = half + 1;
    const auto cross = spectrum (bins, 8, 3.0f);
    auto rp = powers (bins, 9), tp = powers (bins, 10);
    // With a product of 0 this bin divides by the guard alone and adds nothing to the coherent
    // sum. It also passes every floor, since |cross|^2 >= noiseCoherence * 0 holds for any finite
    // floor.
    rp[1 % bins] = 0.0f;   // a silent bin: the guard alone
    const float guard = 1.0e-4f;
    // No floor, one that leaves out about half the bins (the median of |cross|^2 / (Pr Pt)), one
    // that leaves out all but the silent bin.
    std::vector<float> ratios;
    for (size_t b = 0; b < (size_t) bins; ++b)
        if (rp[b] * tp[b] > 0.0f)
            ratios.push_back ((cross[b].re * cross[b].re + cross[b].im * cross[b].im) / (rp[b] * tp[b]));
    // Only the element at the middle rank is needed, so a partial sort will do. For an even count
    // it is the upper of the two middle values: half = 4 has 5 bins, one of them silent, which
    // leaves 4 ratios and takes rank 2.
    std::nth_element (ratios.begin(), ratios.begin() + (long) ratios.size() / 2, ratios.end());
    const float median = ratios.empty() ? 1.0f : ratios[ratios.size() / 2];
    for (const float noiseCoherence : { 0.0f, median, 1.0e30f })
    {
        SCOPED_TRACE (noiseCoherence);
        // Fresh vectors for each floor: a bin left out keeps its initial value in `expected`, and
        // nothing carries over from the previous floor.
        std::vector<Complex> out ((size_t) bins), expected ((size_t) bins);
        double coherent = 0.0;
        for (int k = 0; k < bins; ++k)
        {
            const auto b = (size_t) k;
            const float product = rp[b] * tp[b];
            const float magnitude = std::sqrt (product);
            const float denominator = magnitude + guard;
            if (cross[b].re * cross[b].re + cross[b].im * cross[b].im >= noiseCoherence * product)
                expected[b] = { cross[b].re / denominator, cross[b].im / denominator };
            // This stands outside the floor's condition: bins that are left out still add their
            // share. A product of 1e-6 gives a magnitude of 0.001 and a share of 0.001 / 0.0011,
            // about 0.91, before the weight.
            coherent += weightOf (k, half) * (double) (magnitude / denominator);
        }
        const double got = brisquel::whitenSpectrum (cross.data(), rp.data(), tp.data(), out.data(), half, guard, noiseCoherence);
        EXPECT_TRUE (sameBits (out, expected));
        EXPECT_NEAR (got, coherent, 1.0e-13 * coherent);
    }
}

// The values are `half`, so the bin counts are 2 to 8, which cover every remainder after groups of
// four, and 4097 and 8193, which leave one bin over.
INSTANTIATE_TEST_SUITE_P (FramesAndTails, SpectrumSizes, ::testing::Values (1, 2, 3, 4, 5, 6, 7, 4096, 8192));

TEST (PhasesOf, agreesWithAtan2WithinThreeTenMillionthsOverEveryOctantAndAtTheEdgesInBothForms)
{
    std::vector<float> y, x;
    std::mt19937 rng (11);
    // Angles up to 4 in size pass beyond pi, so points fall on both sides of the cut: 3.9 comes
    // back as about -2.383. The magnitudes run from 2^-30 to 2^30, since the phase must not depend
    // on the level.
    std::uniform_real_distribution<double> angle (-4.0, 4.0), scale (-30.0, 30.0);
    for (int i = 0; i < 20000; ++i)
    {
        const double a = angle (rng), m = std::pow (2.0, scale (rng));
        y.push_back ((float) (m * std::sin (a)));
        x.push_back ((float) (m * std::cos (a)));
    }
    // Axes, diagonals, the reduction point, tiny angles, signed zeros.
    const float t = 0.414213562373095f;
    // Multiplying by -1 turns 0 into -0, which atan2 tells apart: (+0, -1) gives +pi and (-0, -1)
    // gives -pi.
    for (float sy : { 1.0f, -1.0f })
        for (float sx : { 1.0f, -1.0f })
            // clang-format off
            for (const auto& [py, px] : { std::pair { 1.0f, 0.0f }, { 0.0f, 1.0f }, { 1.0f, 1.0f }, { t, 1.0f }, { 1.0f, t },
                                          { std::nextafter (t, 1.0f), 1.0f }, { 1.0e-30f, 1.0f }, { 1.0f, 1.0e-30f }, { 0.0f, 0.0f } })
            // clang-format on
            {
                y.push_back (sy * py);
                x.push_back (sx * px);
            }
    std::vector<float> got (y.size());
    brisquel::phasesOf (y.data(), x.data(), got.data(), (int) y.size());
    for (size_t i = 0; i < y.size(); ++i)
    {
        const double expected = std::atan2 ((double) y[i], (double) x[i]);
        // Near pi neighbouring floats are about 2.4e-7 apart, so the bound leaves little beyond
        // the rounding of the result itself.
        ASSERT_LE (std::fabs ((double) got[i] - expected), 3.0e-7) << "atan2 (" << y[i] << ", " << x[i] << ")";
        // The bound alone would let +0 pass for -0.
        ASSERT_EQ (std::signbit (got[i]), std::signbit (expected)) << "atan2 (" << y[i] << ", " << x[i] << ")";
        // One value alone takes the scalar form: the same bits as the vector form.
        float single = 0.0f;
        brisquel::phasesOf (&y[i], &x[i], &single, 1);
        ASSERT_EQ (single, got[i]) << "atan2 (" << y[i] << ", " << x[i] << ")";
    }
}
TEST (SelectByBits, givesTheValueNthElementPutsAtTheRankForSpreadsTiesZerosAndOneValue)
{
    std::mt19937 rng (12);
    // This scratch is shared by all the selections below and never cleared here, so each selection
    // must cope with the counts the last one left.
    std::vector<int> counts (256);
    std::vector<std::vector<float>> sets;
    for (int n : { 1, 2, 3, 959, 1919, 3839 })
    {
        std::vector<float> v ((size_t) n);
        std::uniform_real_distribution<float> spread (0.0f, 1.0f);
        for (auto& x : v)
            x = spread (rng) * spread (rng) * spread (rng);   // many small values, as |w| has
        sets.push_back (v);
    }
    sets.push_back (std::vector<float> (101, 0.25f));                                            // all equal
    // Rank 7 / 2 = 3 lands on the denormal, after the three zeros; flushing it to zero would give
    // a wrong value.
    sets.push_back ({ 0.0f, 0.0f, 1.0e-40f, 3.0f, 0.0f, 2.0f, 1.0e30f });                        // zeros, a denormal
    // Ranks 0, 2 and 3 pick the float just below 1, 1 itself and the float just above, so the very
    // last bit must decide.
    sets.push_back ({ 1.0f, std::nextafter (1.0f, 2.0f), 1.0f, std::nextafter (1.0f, 0.0f) });   // neighbours in the last bit
    for (const auto& v : sets)
        for (int rank : { 0, (int) v.size() / 2, (int) v.size() - 1 })
        {
            // nth_element reorders its input, so it works on a copy. Only the element at `rank` is
            // then sure to be in its sorted place.
            auto sorted = v;
            std::nth_element (sorted.begin(), sorted.begin() + rank, sorted.end());
            std::vector<float> kept (v.size());
            const auto before = v;
            EXPECT_EQ (brisquel::selectByBits (v.data(), (int) v.size(), rank, counts.data(), kept.data()), sorted[(size_t) rank])
                << v.size() << " values, rank " << rank;
            EXPECT_EQ (v, before) << "the values stay as they were";
        }
}

// A long Range's frame is worked in pieces, one per step: the range forms, taken over pieces that
// cover the whole (each from a multiple of four, of `run` for the turn), give its bits, the
// sums included.
TEST (RangeForms, piecesThatCoverTheWholeGiveItsBitsAndItsSums)
{
    const int half = 4096, bins = half + 1, n = 2 * half;
    const auto ring = noise ((size_t) n, 21), window = noise ((size_t) n, 22);
    const auto r = spectrum (bins, 23, 4.0f), x = spectrum (bins, 24, 2.0f);
    const auto rp0 = powers (bins, 25), tp0 = powers (bins, 26);
    const float j = 0.75f, oneMinusJ = 1.0f - j;
    for (const std::vector<int>& cuts : { std::vector<int> { 0 }, { 0, 512, 1024, 3072 }, { 0, 4, 8, 4092 } })
    {
        SCOPED_TRACE (cuts.size());
        // Each piece is [a, b) and the last one ends at `total`. For 4097 bins the cuts 0, 512,
        // 1024, 3072 give a last piece of 1025 bins, so the odd bin at the end belongs to it.
        auto piecesOf = [&] (int total, auto&& run) {
            for (size_t c = 0; c < cuts.size(); ++c)
                run (cuts[c], c + 1 < cuts.size() ? cuts[c + 1] : total);
        };

        std::vector<float> whole ((size_t) n), pieces ((size_t) n);
        // From index 300 the ring wraps at output position 7892, since 300 + 7892 = 8192. The
        // pieces keep the same start and pass positions in the output, not in the ring.
        const double energy = brisquel::windowRing (ring.data(), n - 1, 300, window.data(), whole.data(), n);
        brisquel::PartialSums sums;
        piecesOf (n, [&] (int a, int b) { brisquel::windowRingRange (ring.data(), n - 1, 300, window.data(), pieces.data(), a, b, sums); });
        EXPECT_EQ (pieces, whole);
        // One PartialSums runs through all the pieces and is totalled only after the last.
        // Totalling each piece by itself would change the order of addition, and this comparison
        // has no tolerance.
        EXPECT_EQ (sums.total(), energy);

        // Both forms must start from the same smoothed state, as each overwrites its own copy.
        auto crossWhole = spectrum (bins, 27, 1.0f), crossPieces = crossWhole;
        auto rpWhole = rp0, tpWhole = tp0, rpPieces = rp0, tpPieces = tp0;
        const auto power = brisquel::onePoleSpectra (r.data(), x.data(), crossWhole.data(), rpWhole.data(), tpWhole.data(), half, j, oneMinusJ);
        brisquel::PartialSums reference, track;
        piecesOf (bins, [&] (int a, int b) {
            // `half` goes in beside the piece's bounds because the weight follows the bin's place
            // in the whole spectrum: bin 512 opens a piece but still counts twice.
            brisquel::onePoleSpectraRange (r.data(), x.data(), crossPieces.data(), rpPieces.data(), tpPieces.data(), a, b, half, j,
                                           oneMinusJ, reference, track);
        });
        EXPECT_TRUE (sameBits (crossPieces, crossWhole));
        EXPECT_EQ (rpPieces, rpWhole);
        EXPECT_EQ (tpPieces, tpWhole);
        EXPECT_EQ (reference.total(), power.reference);
        EXPECT_EQ (track.total(), power.track);

        std::vector<Complex> outWhole ((size_t) bins), outPieces ((size_t) bins);
        // Both forms read the whole form's spectra, so a mismatch here comes from the whitening
        // and not from the smoothing before it.
        const double coherent = brisquel::whitenSpectrum (crossWhole.data(), rpWhole.data(), tpWhole.data(), outWhole.data(), half, 1.0e-4f, 0.3f);
        brisquel::PartialSums coherentSums;
        piecesOf (bins, [&] (int a, int b) {
            brisquel::whitenSpectrumRange (crossWhole.data(), rpWhole.data(), tpWhole.data(), outPieces.data(), a, b, half, 1.0e-4f,
                                           0.3f, coherentSums);
        });
        EXPECT_TRUE (sameBits (outPieces, outWhole));
        EXPECT_EQ (coherentSums.total(), coherent);

        // The turn restarts its phasor every 512 terms: pieces from multiples of 512.
        if (cuts.size() == 3)
            continue;
        const int terms = half;
        std::vector<float> reWhole ((size_t) terms), imWhole ((size_t) terms), rePieces ((size_t) terms), imPieces ((size_t) terms);
        brisquel::turnByLag (crossWhole.data(), terms, 0.0123, 0.5, 512, reWhole.data(), imWhole.data());
        piecesOf (terms, [&] (int a, int b) {
            brisquel::turnByLagRange (crossWhole.data(), a, b, 0.0123, 0.5, 512, rePieces.data(), imPieces.data());
        });
        EXPECT_EQ (rePieces, reWhole);
        EXPECT_EQ (imPieces, imWhole);
    }
}

TEST (SelectByBits, inPiecesOfAnyBudgetGivesTheValueOfTheWhole)
{
    std::mt19937 rng (31);
    std::uniform_real_distribution<float> spread (0.0f, 1.0f);
    // 200 ms at 48 kHz is 9600 samples, and 2 * 9600 - 1 = 19199.
    std::vector<float> v (19199);   // |w| over the lags of +/-200 ms at 48 kHz
    for (auto& x : v)
        x = spread (rng) * spread (rng) * spread (rng);
    std::vector<int> counts (256);
    std::vector<float> kept (v.size());
    for (int rank : { 0, (int) v.size() / 2, (int) v.size() - 1 })
    {
        const float whole = brisquel::selectByBits (v.data(), (int) v.size(), rank, counts.data(), kept.data());
        for (int budget : { 1, 1000, 4800, 1 << 20 })
        {
            brisquel::BitSelection selection;
            brisquel::startSelection (selection, v.data(), (int) v.size(), rank, counts.data());
            // Starts at 1 because the call that returns true ends the loop without running its
            // body: false, false, true counts 1 + 2 = 3 calls. The limit, 191990 calls, turns a
            // selection that never finishes into a failure instead of a hang.
            int calls = 1;
            while (! brisquel::continueSelection (selection, budget, counts.data(), kept.data()))
                ASSERT_LT (++calls, 10 * (int) v.size()) << "it ends";
            // The value is read only after continueSelection has returned true.
            EXPECT_EQ (selection.value, whole) << "rank " << rank << ", budget " << budget;
            // A budget of 1048576 is over 54 times the number of values, and the whole selection
            // must then finish in a single call.
            if (budget >= 1 << 20)
                EXPECT_EQ (calls, 1);
        }
    }
}
}   // namespace
