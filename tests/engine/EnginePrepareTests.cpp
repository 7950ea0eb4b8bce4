// prepare(): every size and constant derived from the sample rate, the tables, the band layout
// and the reported latency.
#include "AlignmentEngine.h"
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using brisquel::AlignmentEngine;
using brisquel::AlignSettings;

namespace
{
// Prepares an AlignmentEngine at a range of sample rates and compares its sizes, tables and
// latencies with literal numbers. A table row reaches its test through GetParam(), the test calls
// prepare() on a fresh engine, and the checks then read the delay, estimator, phase correction,
// meter and snapshot parts directly. Until the last test no block is started, so the checks see
// what prepare() alone leaves behind. The last test starts one block for each Range, because the
// base delay exists only once a Range has been applied.
struct PrepareCase
{
    // What prepare() is given. It differs from rate when the request is unusable: 0 or NaN must
    // leave the engine at 48000.
    double requested;
    double rate;
    // 200 ms rounded up to whole samples, plus 18: 1000.5 Hz gives 200.1, so 201 + 18 = 219.
    int maxDelaySpan;
    // A power of two with room for twice the span: 2 x 9618 = 19236 needs 32768 at 48 kHz.
    int lineSize;
    // 30 ms, but at least 64 samples: 1000.5 Hz would give 30 and gets 64.
    int fadeLength;
    int frameSize;
    int analysisSize;
    // Room for the span and one spectral frame, as a power of two: 9618 + 2048 = 11666 needs
    // 16384, and at 1000.5 Hz 219 + 2048 = 2267 needs 4096.
    int referenceLineSize;
    // One-pole decay for each sample, matching exp (-1 / (0.3 x rate)): a 300 ms time constant, or
    // 14400 samples at 48 kHz.
    double meterCoefficient;
    // Centres climb from 25 Hz in sixths of an octave. At 1000.5 Hz band 25 sits near 449 Hz and
    // the next, near 504 Hz, would pass Nyquist, which leaves 26.
    int bands;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PrepareCase; without it a failure prints the row as raw bytes.
void PrintTo (const PrepareCase& c, std::ostream* os) { *os << c.requested << " Hz"; }

class PrepareSizes : public ::testing::TestWithParam<PrepareCase>
{
};

TEST_P (PrepareSizes, everySizeFollowsTheSampleRate)
{
    const auto& c = GetParam();
    AlignmentEngine e;
    e.prepare (c.requested);

    EXPECT_TRUE (e.prepared);
    // Compared with the row's rate and not with the request, since a NaN request would never
    // compare equal.
    EXPECT_EQ (e.sampleRate, c.rate);
    EXPECT_EQ (e.delay.maxDelaySpan, c.maxDelaySpan);
    EXPECT_EQ (e.delay.lineSize(), c.lineSize);
    EXPECT_EQ (e.delay.fadeLength, c.fadeLength);
    EXPECT_EQ (e.phaseCorrection.frameSize, c.frameSize);
    EXPECT_EQ (e.phaseCorrection.frameHop, c.frameSize / 4);
    // The mask wraps a ring index with a bitwise and, which works only while the frame size is a
    // power of two.
    EXPECT_EQ (e.phaseCorrection.frameMask, c.frameSize - 1);
    EXPECT_EQ (e.estimator.analysisSize, c.analysisSize);
    EXPECT_EQ (e.estimator.analysisTransformSize, c.analysisSize);
    EXPECT_EQ (e.estimator.estimatorHop, c.analysisSize / 2);
    EXPECT_EQ (e.estimator.estimatorRingMask, c.analysisSize - 1);
    EXPECT_EQ (e.estimator.estimatorStepInterval, c.analysisSize / 64);
    EXPECT_EQ (e.delay.referenceLineSize(), c.referenceLineSize);
    EXPECT_NEAR (e.meters.meterCoefficient, c.meterCoefficient, 5.0e-9);
    EXPECT_EQ (e.phaseCorrection.bandCount, c.bands);
    EXPECT_EQ (e.snapshot.publishedBandCount.load(), c.bands);
    // A Range is applied when a block starts, not in prepare(), so the index is still -1 and the
    // base delay still 0.
    EXPECT_EQ (e.delay.appliedRangeIndex, -1);
    EXPECT_EQ (e.delay.baseDelay, 0);

    const auto line = (size_t) c.lineSize;   // the lines that the 32-tap reads run over hold it twice
    // With the content held twice, a read that begins near the end of the first copy runs on into
    // the second instead of wrapping.
    EXPECT_EQ (e.delay.trackLines[0].size(), 2 * line);
    EXPECT_EQ (e.delay.trackLines[1].size(), 2 * line);
    EXPECT_EQ (e.delay.measureLine.size(), 2 * line);
    EXPECT_EQ (e.delay.referenceLine.size(), (size_t) c.referenceLineSize);
    // One point more than the number of steps, so that both end values, 0 and 1, are in the table.
    EXPECT_EQ (e.delay.fadeRamp.size(), (size_t) c.fadeLength + 1);

    const auto n = (size_t) c.analysisSize;
    for (const auto* v : { &e.estimator.estimatorReferenceRing, &e.estimator.estimatorTrackRing, &e.estimator.analysisWindow })
        EXPECT_EQ (v->size(), n);
    EXPECT_EQ (e.estimator.frameReference.size(), n / 2 + 1);   // real frames: N samples as pairs, or bins 0 .. N / 2
    EXPECT_EQ (e.estimator.frameTrack.size(), n / 2 + 1);
    EXPECT_EQ (e.estimator.smoothedCross.size(), n / 2 + 1);
    EXPECT_EQ (e.estimator.smoothedReferencePower.size(), n / 2 + 1);
    EXPECT_EQ (e.estimator.smoothedTrackPower.size(), n / 2 + 1);
    EXPECT_EQ (e.estimator.analysisFft.size, c.analysisSize);

    const auto u = (size_t) c.frameSize;
    for (const auto* v : { &e.phaseCorrection.frameWindow, &e.phaseCorrection.spectralInput[0], &e.phaseCorrection.spectralInput[1], &e.phaseCorrection.spectralOutput[0],
                           &e.phaseCorrection.spectralOutput[1], &e.phaseCorrection.spectralTrackRing, &e.phaseCorrection.spectralReferenceRing })
        EXPECT_EQ (v->size(), u);
    EXPECT_EQ (e.phaseCorrection.outputFrame.size(), u);
    EXPECT_EQ (e.phaseCorrection.spectralFrame.size(), u);
    EXPECT_EQ (e.phaseCorrection.referenceSpectrum.size(), u / 2 + 1);
    EXPECT_EQ (e.phaseCorrection.binCorrection.size(), u / 2 + 1);
    // The bin maps cover DC and Nyquist too, so that one index serves the spectrum, the
    // corrections and the maps.
    EXPECT_EQ (e.phaseCorrection.binBand.size(), u / 2 + 1);
    EXPECT_EQ (e.phaseCorrection.binLowerBand.size(), u / 2 + 1);
    EXPECT_EQ (e.phaseCorrection.binUpperBand.size(), u / 2 + 1);
    EXPECT_EQ (e.phaseCorrection.binFraction.size(), u / 2 + 1);
    EXPECT_EQ (e.phaseCorrection.spectralFft.size, c.frameSize);

    const auto b = (size_t) c.bands;
    EXPECT_EQ (e.phaseCorrection.bandCentres.size(), b);
    EXPECT_EQ (e.phaseCorrection.bandBinCount.size(), b);
    EXPECT_EQ (e.phaseCorrection.bandCross.size(), b);
    EXPECT_EQ (e.phaseCorrection.frameBandCross.size(), b);
    EXPECT_EQ (e.phaseCorrection.bandPhasor.size(), b);
    EXPECT_EQ (e.phaseCorrection.bandReferenceEnergy.size(), b);
    EXPECT_EQ (e.phaseCorrection.bandTrackEnergy.size(), b);
    EXPECT_EQ (e.phaseCorrection.frameBandReferenceEnergy.size(), b);
    EXPECT_EQ (e.phaseCorrection.frameBandTrackEnergy.size(), b);
}

// 0 and 1000 fall back to 48 kHz; 1000.5 is taken as it is; 50 and 100 kHz take the smaller sizes.
// The delay lines hold the widest Range, +/-200 ms; the estimator's sizes are the near Ranges'.
INSTANTIATE_TEST_SUITE_P (Rates, PrepareSizes, ::testing::Values (
    PrepareCase { 44100.0, 44100.0, 8838, 32768, 1323, 2048, 8192, 16384, 0.99992442, 58 },
    PrepareCase { 48000.0, 48000.0, 9618, 32768, 1440, 2048, 8192, 16384, 0.99993056, 58 },
    PrepareCase { 96000.0, 96000.0, 19218, 65536, 2880, 4096, 16384, 32768, 0.99996528, 58 },
    PrepareCase { 192000.0, 192000.0, 38418, 131072, 5760, 8192, 32768, 65536, 0.99998264, 58 },
    PrepareCase { 0.0, 48000.0, 9618, 32768, 1440, 2048, 8192, 16384, 0.99993056, 58 },
    PrepareCase { 1000.0, 48000.0, 9618, 32768, 1440, 2048, 8192, 16384, 0.99993056, 58 },
    PrepareCase { 1000.5, 1000.5, 219, 512, 64, 2048, 8192, 4096, 0.99667388, 26 },
    PrepareCase { 50000.0, 50000.0, 10018, 32768, 1500, 2048, 8192, 16384, 0.99993334, 58 },
    PrepareCase { 100000.0, 100000.0, 20018, 65536, 3000, 4096, 16384, 32768, 0.99996667, 58 },
    PrepareCase { std::numeric_limits<double>::quiet_NaN(), 48000.0, 9618, 32768, 1440, 2048, 8192, 16384, 0.99993056, 58 },
    PrepareCase { std::numeric_limits<double>::infinity(), 48000.0, 9618, 32768, 1440, 2048, 8192, 16384, 0.99993056, 58 }));

// The estimator's window by Range: the near four share one, each long Range has its own, 6.5
// times its lag or more; the steps keep the near Ranges' interval, so a long window takes its
// cycle in as many more slices of the same work, and its lag search holds its Range.
struct WindowCase
{
    double rate;
    int rangeIndex;
    int analysisSize;
    // How many times larger the window is than the near Ranges' window at the same rate: 65536 /
    // 8192 = 8.
    int slices;
    int lags;   // lagMagnitudes: 2 x the widest Range of the window + 1
};

void PrintTo (const WindowCase& c, std::ostream* os) { *os << c.rate << " Hz, range " << c.rangeIndex; }

class EstimatorWindow : public ::testing::TestWithParam<WindowCase>
{
};

// The Range is passed to prepare() here because it picks the estimator's window. The widest Range
// that shares the window sets the lag count, so at 48 kHz Range 0 still gets 2 x 960 + 1 = 1921
// lags, those of Range 3.
TEST_P (EstimatorWindow, followsTheRangeAndKeepsTheStepInterval)
{
    const auto& c = GetParam();
    AlignmentEngine e;
    e.prepare (c.rate, c.rangeIndex);
    const auto& est = e.estimator;
    EXPECT_EQ (est.analysisSize, c.analysisSize);
    EXPECT_EQ (est.analysisFft.size, c.analysisSize);
    EXPECT_EQ (est.estimatorHop, c.analysisSize / 2);
    // The interval comes from the rate alone. At 48 kHz it is 8192 / 64 = 128 samples, so a hop of
    // 4096 holds 32 steps and Range 6's hop of 32768 holds 256, eight times as many for its 8
    // slices.
    EXPECT_EQ (est.estimatorStepInterval, brisquel::analysisSizeFor (c.rate) / 64);
    EXPECT_EQ (est.estimatorSlices, c.slices);
    EXPECT_EQ (est.frameScale, c.slices);
    EXPECT_EQ (est.estimatorReferenceRing.size(), (size_t) c.analysisSize);
    EXPECT_EQ (est.smoothedCross.size(), (size_t) c.analysisSize / 2 + 1);
    EXPECT_EQ (est.lagMagnitudes.size(), (size_t) c.lags);
    EXPECT_EQ (e.sharedFrameScale.load(), c.slices);
    // Range 6 at 48 kHz is 9600 samples and 6.5 x 9600 = 62400, which fits in 65536; the next
    // smaller power of two would not hold it.
    EXPECT_GE ((double) c.analysisSize, brisquel::windowPerLargestLag * brisquel::rangeSamplesFor (c.rate, c.rangeIndex))
        << "the window spans 6.5 times the Range";
    // The window must claim exactly the Ranges that share its scale: at 48 kHz a scale of 1 serves
    // Ranges 0 to 3, a scale of 2 serves Range 4 alone.
    for (int r = 0; r < brisquel::rangeCount; ++r)
        EXPECT_EQ (est.servesRange (c.rate, r), brisquel::analysisScaleFor (c.rate, r) == c.slices) << "range " << r;
}

INSTANTIATE_TEST_SUITE_P (Ranges, EstimatorWindow, ::testing::Values (
    WindowCase { 48000.0, 0, 8192, 1, 1921 },     WindowCase { 48000.0, 3, 8192, 1, 1921 },
    WindowCase { 48000.0, 4, 16384, 2, 4801 },    WindowCase { 48000.0, 5, 32768, 4, 9601 },
    WindowCase { 48000.0, 6, 65536, 8, 19201 },   WindowCase { 44100.0, 4, 16384, 2, 4411 },
    WindowCase { 44100.0, 6, 65536, 8, 17641 },   WindowCase { 96000.0, 2, 16384, 1, 3841 },
    WindowCase { 96000.0, 5, 65536, 4, 19201 },   WindowCase { 96000.0, 6, 131072, 8, 38401 },
    WindowCase { 192000.0, 6, 262144, 8, 76801 }));

// The end points are compared exactly, because a ramp that stopped just short of 1 would leave a
// small step where the fade ends.
TEST (PrepareTables, fadeRampRisesFromExactlyZeroToExactlyOneOverAtLeast64Steps)
{
    for (double rate : { 2000.0, 44100.0, 48000.0, 192000.0 })
    {
        SCOPED_TRACE (rate);
        AlignmentEngine e;
        e.prepare (rate);
        const int l = e.delay.fadeLength;
        // 2000 Hz is the row that meets the lower limit: 30 ms is 60 samples there, so 64 applies.
        EXPECT_EQ (l, rate == 2000.0 ? 64 : (int) (rate * 0.03));
        EXPECT_EQ (e.delay.fadeRamp[0], 0.0f);
        EXPECT_EQ (e.delay.fadeRamp[(size_t) l], 1.0f);
        // The tolerance covers an odd length: at 44.1 kHz 1323 / 2 is 661, half a step before the
        // true middle.
        EXPECT_NEAR (e.delay.fadeRamp[(size_t) l / 2], 0.5f, 1.0e-3f);
        for (int i = 1; i <= l; ++i)
            ASSERT_GE (e.delay.fadeRamp[(size_t) i], e.delay.fadeRamp[(size_t) i - 1]);
    }
}

// A periodic window divides its cosine by N and not by N - 1. That puts the peak exactly on N / 2
// and lets shifted copies add up to a constant.
TEST (PrepareTables, windowsArePeriodicHannAndItsSquareRoot)
{
    AlignmentEngine e;
    e.prepare (48000.0);
    const auto n = e.estimator.analysisWindow.size();
    EXPECT_EQ (e.estimator.analysisWindow[0], 0.0f);
    EXPECT_EQ (e.estimator.analysisWindow[n / 2], 1.0f);
    EXPECT_FLOAT_EQ (e.estimator.analysisWindow[n / 4], 0.5f);
    EXPECT_GT (e.estimator.analysisWindow[n - 1], 0.0f);   // periodic: the last point is not 0
    EXPECT_FLOAT_EQ (e.estimator.analysisWindow[1], e.estimator.analysisWindow[n - 1]);

    const auto u = e.phaseCorrection.frameWindow.size();
    EXPECT_EQ (e.phaseCorrection.frameWindow[0], 0.0f);
    EXPECT_EQ (e.phaseCorrection.frameWindow[u / 2], 1.0f);
    EXPECT_FLOAT_EQ (e.phaseCorrection.frameWindow[u / 4], std::sqrt (0.5f));
    // Square-root Hann at a hop of a quarter frame: analysis x synthesis windows sum to 2.
    for (size_t i = 0; i < u / 4; ++i)
    {
        // The four frames that overlap at one sample see window points a quarter frame apart.
        // Their squares are sin squared at four angles 45 degrees apart, which sum to 2 at any
        // start, so overlap-add needs one fixed gain.
        double sum = 0.0;
        for (size_t k = 0; k < 4; ++k)
        {
            const double w = e.phaseCorrection.frameWindow[i + k * u / 4];
            sum += w * w;
        }
        ASSERT_NEAR (sum, 2.0, 1.0e-6);
    }
}

// With unit corrections and phasors the spectral path applies no phase change until a measurement
// moves them.
TEST (PrepareTables, spectralCorrectionStartsAsTheIdentity)
{
    AlignmentEngine e;
    e.prepare (48000.0);
    for (const auto& v : e.phaseCorrection.binCorrection)
    {
        ASSERT_EQ (v.re, 1.0f);
        ASSERT_EQ (v.im, 0.0f);
    }
    for (const auto& v : e.phaseCorrection.bandPhasor)
    {
        ASSERT_EQ (v.re, 1.0f);
        ASSERT_EQ (v.im, 0.0f);
    }
}

// ---- band layout ------------------------------------------------------------------------------

struct EmptyBandsCase
{
    double rate;
    // Bands that no bin falls into. Bins are evenly spaced and bands are not, so the gaps lie at
    // the low end, where a bin is wider than a band.
    std::vector<int> empty;
};

class BandLayout : public ::testing::TestWithParam<EmptyBandsCase>
{
};

TEST_P (BandLayout, hasTheExpectedEmptyBandsAndConsistentMaps)
{
    AlignmentEngine e;
    e.prepare (GetParam().rate);
    ASSERT_EQ (e.phaseCorrection.bandCount, 58);

    std::vector<int> empty;
    int mapped = 0;
    for (int b = 0; b < e.phaseCorrection.bandCount; ++b)
    {
        if (e.phaseCorrection.bandBinCount[(size_t) b] == 0)
            empty.push_back (b);
        // Each mapped bin is counted in one band, so the counts must add up to bins 1 to half - 1:
        // 1023 for a frame of 2048.
        mapped += e.phaseCorrection.bandBinCount[(size_t) b];
    }
    EXPECT_EQ (empty, GetParam().empty);

    const int half = e.phaseCorrection.frameSize / 2;
    EXPECT_EQ (mapped, half - 1);   // DC and Nyquist are not mapped
    EXPECT_EQ (e.phaseCorrection.binBand[0], -1);
    EXPECT_EQ (e.phaseCorrection.binBand[(size_t) half], -1);
    EXPECT_EQ (e.phaseCorrection.binBand[1], 0);   // below 25 Hz: band 0

    // Each bin between DC and Nyquist blends two bands. Both must own bins, since an empty band
    // has no measured phase to blend from, and the fraction must stay within 0 and 1 or the blend
    // would extrapolate.
    for (int k = 1; k < half; ++k)
    {
        const int lo = e.phaseCorrection.binLowerBand[(size_t) k];
        const int hi = e.phaseCorrection.binUpperBand[(size_t) k];
        ASSERT_GE (lo, 0);
        ASSERT_GE (hi, lo);
        ASSERT_GT (e.phaseCorrection.bandBinCount[(size_t) lo], 0) << "bin " << k;
        ASSERT_GT (e.phaseCorrection.bandBinCount[(size_t) hi], 0) << "bin " << k;
        ASSERT_GE (e.phaseCorrection.binFraction[(size_t) k], 0.0f);
        ASSERT_LE (e.phaseCorrection.binFraction[(size_t) k], 1.0f);
    }
}

// At 48 kHz bins 1 to 5 lie at 23.4, 46.9, 70.3, 93.8 and 117.2 Hz and round to bands 0, 5, 9, 11
// and 13. The bands skipped between them are the first nine entries of the list.
INSTANTIATE_TEST_SUITE_P (Rates, BandLayout, ::testing::Values (
    EmptyBandsCase { 48000.0, { 1, 2, 3, 4, 6, 7, 8, 10, 12, 14 } },
    EmptyBandsCase { 44100.0, { 1, 2, 3, 4, 6, 7, 9, 10, 12, 15 } }));

TEST (BandLayoutAt48k, centresRunFrom25HzBySixthsOfAnOctaveAndArePublished)
{
    AlignmentEngine e;
    e.prepare (48000.0);
    ASSERT_EQ (e.phaseCorrection.bandCount, 58);
    EXPECT_EQ (e.phaseCorrection.bandCentres[0], 25.0f);
    EXPECT_FLOAT_EQ (e.phaseCorrection.bandCentres[6], 50.0f);
    EXPECT_FLOAT_EQ (e.phaseCorrection.bandCentres[36], 1600.0f);
    // Band 57 is 9.5 octaves up: 25 x 2^9.5 = 18101.9 Hz.
    EXPECT_NEAR (e.phaseCorrection.bandCentres[57], 18101.9f, 0.05f);
    for (int b = 0; b < e.phaseCorrection.bandCount; ++b)
        EXPECT_EQ (e.snapshot.publishedBandCentre[(size_t) b].load(), e.phaseCorrection.bandCentres[(size_t) b]);
    // Bins 730 to 1023. Bin 729, at 17085.94 Hz, falls just below the halfway point between bands
    // 56 and 57 at 17085.95 Hz.
    EXPECT_EQ (e.phaseCorrection.bandBinCount[57], 294);   // everything above the top centre
}

TEST (BandLayoutAt48k, binTwoInterpolatesBetweenBandsFiveAndNine)
{
    AlignmentEngine e;
    e.prepare (48000.0);
    // 2 x 48000 / 2048 = 46.875 Hz sits at 5.44 sixth-octaves above 25 Hz; bands 6 to 8 are empty.
    EXPECT_EQ (e.phaseCorrection.binBand[2], 5);
    EXPECT_EQ (e.phaseCorrection.binLowerBand[2], 5);
    EXPECT_EQ (e.phaseCorrection.binUpperBand[2], 9);
    // The fraction spans the gap between the two bands that own bins: (5.44 - 5) / (9 - 5) =
    // 0.110.
    EXPECT_NEAR (e.phaseCorrection.binFraction[2], 0.110f, 0.0005f);
    EXPECT_NEAR (e.phaseCorrection.binFraction[2] * 4.0f + 5.0f, 5.44f, 0.005f);
}

// Bin 1 is at 21.5 Hz, under the lowest centre. It takes band 0 unblended, as there is no band
// below it.
TEST (BandLayoutAt44k, binOneMapsToBandZero)
{
    AlignmentEngine e;
    e.prepare (44100.0);
    EXPECT_EQ (e.phaseCorrection.binBand[1], 0);
    EXPECT_EQ (e.phaseCorrection.binLowerBand[1], 0);
    EXPECT_EQ (e.phaseCorrection.binFraction[1], 0.0f);
}

// ---- latency ------------------------------------------------------------------------------------

struct LatencyCase
{
    double rate;
    bool spectral;
    // The Range rounded up to samples plus 18, and in spectral mode one frame more. At 44.1 kHz
    // Range 0 is 110.25, so 111 + 18 = 129, and 129 + 2048 = 2177.
    int byRange[brisquel::rangeCount];
};

class ReportedLatency : public ::testing::TestWithParam<LatencyCase>
{
};

// computeLatency() works from the settings passed in and the prepared rate, so the engine needs no
// block in that mode before it can answer.
TEST_P (ReportedLatency, followsRangeRateAndMode)
{
    const auto& c = GetParam();
    AlignmentEngine e;
    e.prepare (c.rate);
    for (int r = 0; r < brisquel::rangeCount; ++r)
    {
        AlignSettings s;
        s.rangeIndex = r;
        s.spectral = c.spectral;
        EXPECT_EQ (e.computeLatency (s), c.byRange[r]) << "range " << r;
    }
}

INSTANTIATE_TEST_SUITE_P (Table, ReportedLatency, ::testing::Values (
    LatencyCase { 44100.0, false, { 129, 239, 459, 900, 2223, 4428, 8838 } },
    LatencyCase { 44100.0, true, { 2177, 2287, 2507, 2948, 4271, 6476, 10886 } },
    LatencyCase { 48000.0, false, { 138, 258, 498, 978, 2418, 4818, 9618 } },
    LatencyCase { 48000.0, true, { 2186, 2306, 2546, 3026, 4466, 6866, 11666 } },
    LatencyCase { 96000.0, false, { 258, 498, 978, 1938, 4818, 9618, 19218 } },
    LatencyCase { 96000.0, true, { 4354, 4594, 5074, 6034, 8914, 13714, 23314 } }));

// Latency can be asked for before prepare(), so it needs a default rate, and an index outside the
// table must land on its nearest end.
TEST (ReportedLatencyBeforePrepare, uses48kAndClampsTheRangeIndex)
{
    AlignmentEngine e;
    AlignSettings s;
    s.rangeIndex = 0;
    EXPECT_EQ (e.computeLatency (s), 138);
    s.spectral = true;
    EXPECT_EQ (e.computeLatency (s), 2186);
    s.spectral = false;
    s.rangeIndex = 9;
    EXPECT_EQ (e.computeLatency (s), 9618);   // the widest, +/-200 ms
    s.rangeIndex = -3;
    EXPECT_EQ (e.computeLatency (s), 138);
}

// The reported latency and the delay in use must agree for each Range, otherwise the track would
// come out shifted against what was announced. One engine takes the Ranges in turn, so each start
// must also replace the previous values.
TEST (ReportedLatency, equalsTheBaseDelayOfTheAppliedRange)
{
    AlignmentEngine e;
    e.prepare (96000.0);
    for (int r = 0; r < brisquel::rangeCount; ++r)
    {
        const auto s = enginetest::heldSettings (r);
        enginetest::startBlock (e, s);
        EXPECT_EQ (e.delay.baseDelay, e.computeLatency (s));
        EXPECT_EQ (e.delay.rangeSamples, e.delay.baseDelay - 18);
    }
}
}   // namespace
