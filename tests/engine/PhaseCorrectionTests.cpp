// The spectral stage's measurement: band cross-spectra, coherence, the learned phasors, the
// spectral correlation meter and what silence does to them.
//
// Most tests feed the analysis directly with a track and a reference that are already
// time-aligned (what the measurement path hands it at the right offset), so the offset
// estimator cannot move the alignment under them.
#include "PhaseCorrectionTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{
using namespace spectraltest;
using brisquel::AlignmentEngine;
using brisquel::AlignSettings;

// ---- identity -----------------------------------------------------------------------------

struct IdentityCase
{
    // Becomes the suffix of the generated test name, so it must be unique within the suite and
    // hold nothing but letters, digits and underscores.
    const char* name;
    // The test treats 2 as stereo and any other value as one mono track.
    int channels;
    double sampleRate;
};

class SpectralIdentity : public ::testing::TestWithParam<IdentityCase>
{
};

// With nothing to correct, the stage must be a pure delay. The test checks this in three places:
// the published band values, the correction of each bin, and the output samples of process().
TEST_P (SpectralIdentity, identicalTrackAndReferenceLeaveTheCorrectionAtIdentity)
{
    const auto c = GetParam();
    const size_t n = (size_t) (3.0 * c.sampleRate);
    std::vector<std::vector<float>> input { noise (n, 3) };
    if (c.channels == 2)
        input.push_back (noise (n, 4));
    // For stereo the reference is the mean of the two channels, so a single mono signal is
    // compared with the pair.
    std::vector<float> reference (n);
    for (size_t i = 0; i < n; ++i)
        reference[i] = c.channels == 2 ? 0.5f * (input[0][i] + input[1][i]) : input[0][i];

    AlignmentEngine e;
    e.prepare (c.sampleRate);
    // runBlocks works in place, so the copy takes the processed signal and `input` stays dry for
    // the comparison at the end.
    auto output = input;
    runBlocks (e, output, &reference, spectralSettings());

    // An offset other than exactly 0 would shift the output and put a phase slope across the
    // bands, and the later checks would then say nothing about the spectral stage. That is why
    // this one stops the test.
    ASSERT_EQ (e.delay.offsetSamples, 0.0f);
    for (int b = 0; b < e.phaseCorrection.bandCount; ++b)
    {
        EXPECT_NEAR (e.snapshot.publishedBandPhase[(size_t) b].load(), 0.0f, 1.0e-5f) << "band " << b;
        if (e.phaseCorrection.bandBinCount[(size_t) b] > 0)
            EXPECT_GT (e.snapshot.publishedBandCoherence[(size_t) b].load(), 0.9999f) << "band " << b;
    }
    // A small phase error shows in the imaginary part to first order but in the real part only to
    // second: 1e-5 rad gives im = 1e-5 and re = 1 - 5e-11. The real part mainly guards the gain.
    for (size_t k = 0; k < e.phaseCorrection.binCorrection.size(); ++k)
    {
        EXPECT_NEAR (e.phaseCorrection.binCorrection[k].re, 1.0f, 1.0e-6f) << "bin " << k;
        EXPECT_NEAR (e.phaseCorrection.binCorrection[k].im, 0.0f, 1.0e-5f) << "bin " << k;
    }
    EXPECT_GT (e.snapshot.publishedCorrelationAfter.load(), 0.9999f);

    // The whole output then is the track delayed by the reported latency.
    const auto latency = (size_t) e.computeLatency (spectralSettings());
    // The comparison starts at t = latency because the unsigned index t - latency would wrap round
    // below that.
    double largest = 0.0;
    for (size_t ch = 0; ch < output.size(); ++ch)
        for (size_t t = latency; t < n; ++t)
            largest = std::max (largest, std::fabs ((double) output[ch][t] - input[ch][t - latency]));
    EXPECT_LT (largest, 2.0e-6);
}

INSTANTIATE_TEST_SUITE_P (Tracks, SpectralIdentity,
                          ::testing::Values (IdentityCase { "mono48k", 1, 48000.0 }, IdentityCase { "stereo48k", 2, 48000.0 },
                                             IdentityCase { "mono44k", 1, 44100.0 }, IdentityCase { "stereo96k", 2, 96000.0 }),
                          [] (const auto& info) { return std::string (info.param.name); });

// ---- convergence to a phase lead ---------------------------------------------------------

struct LeadCase
{
    const char* name;
    int band;
    // Radians by which the reference leads the track; a negative value means that it lags.
    double angle;
};

class SpectralLead : public ::testing::TestWithParam<LeadCase>
{
};

// The track is white noise and the reference is the same noise with one region rotated, so the
// phase the band should learn is known exactly.
TEST_P (SpectralLead, constantPhaseLeadInOneBandConvergesToThatAngle)
{
    const auto c = GetParam();
    AlignmentEngine e;
    e.prepare (rate);
    // The region reaches 2.5 sixth-octave steps to each side, so the tested band lies well inside
    // it. For band 32 at 1007.9 Hz it runs from about 755 to 1345 Hz.
    const double low = bandCentreHz (c.band - 2.5), high = bandCentreHz (c.band + 2.5);
    const auto track = noise (periodic, 5);
    const auto reference = rotateRegion (track, low, high, c.angle);
    size_t position = 0;

    feedAnalysis (e, track, reference, (size_t) (0.1 * rate), spectralSettings(), position);
    const double early = e.snapshot.publishedBandPhase[(size_t) c.band].load();
    EXPECT_LT (std::fabs (early), 0.8 * std::fabs (c.angle)) << "the phasor smoothing (0.25 s) must still be moving";

    // `position` carries on from the first call, so the looped noise and the publishing grid of
    // 256 samples continue without a jump.
    feedAnalysis (e, track, reference, (size_t) (3.0 * rate), spectralSettings(), position);
    const double learned = e.snapshot.publishedBandPhase[(size_t) c.band].load();
    std::printf ("[ figures  ] band %d (%.0f Hz), lead %+.3f rad: learned %+.4f rad, coherence %.4f\n", c.band,
                 bandCentreHz (c.band), c.angle, learned, (double) e.snapshot.publishedBandCoherence[(size_t) c.band].load());
    EXPECT_NEAR (learned, c.angle, 0.02);
    EXPECT_GT (e.snapshot.publishedBandCoherence[(size_t) c.band].load(), 0.95f);

    // Bands well clear of the rotated region keep their phase near 0.
    for (int b = 0; b < e.phaseCorrection.bandCount; ++b)
    {
        // Bands near an edge can mix rotated and untouched bins, so a factor of 1.5 on each side
        // is left unchecked. For band 32 that leaves the bands below about 503 Hz and above about
        // 2018 Hz.
        const double hz = bandCentreHz (b);
        if (e.phaseCorrection.bandBinCount[(size_t) b] > 0 && (hz < low / 1.5 || hz > high * 1.5))
            EXPECT_LT (std::fabs (e.snapshot.publishedBandPhase[(size_t) b].load()), 0.05f) << "band " << b;
    }
}

INSTANTIATE_TEST_SUITE_P (Bands, SpectralLead,
                          ::testing::Values (LeadCase { "lowBandLagging", 20, -2.0 }, LeadCase { "midBandLeading", centreBand, 1.0 },
                                             LeadCase { "highBandNearHalfTurn", 44, 2.5 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (SpectralCorrelation, correctedBandLimitedLeadRaisesTheSpectralCorrelationTowardsOne)
{
    constexpr double lead = 1.2;
    AlignmentEngine e;
    e.prepare (rate);
    // Both signals are cut to the rotated region, so no untouched band can raise the correlation.
    // An angle of 0 with keepOnlyRegion makes rotateRegion a plain band-pass.
    const double low = bandCentreHz (centreBand - 3), high = bandCentreHz (centreBand + 3);
    const auto wide = noise (periodic, 6);
    const auto track = rotateRegion (wide, low, high, 0.0, true);
    const auto reference = rotateRegion (wide, low, high, lead, true);
    size_t position = 0;

    // One hop, 512 samples, gives a reading from before the phasors have had time to follow the
    // lead.
    feedAnalysis (e, track, reference, (size_t) hop, spectralSettings(), position);
    ASSERT_TRUE (e.phaseCorrection.spectralCorrelationValid);
    const float first = e.phaseCorrection.spectralCorrelation;
    feedAnalysis (e, track, reference, (size_t) (3.0 * rate), spectralSettings(), position);
    std::printf ("[ figures  ] band-limited lead %.2f rad: spectral correlation %.4f at the first frame, %.4f after 3 s\n",
                 lead, (double) first, (double) e.phaseCorrection.spectralCorrelation);
    // Two signals of equal magnitude with a constant phase difference correlate by its cosine,
    // here cos 1.2 = 0.362. Once the lead is corrected the difference is 0 and the value tends to
    // 1.
    EXPECT_NEAR (first, std::cos (lead), 0.1);
    EXPECT_GT (e.phaseCorrection.spectralCorrelation, 0.99f);
    EXPECT_NEAR (e.snapshot.publishedBandPhase[(size_t) centreBand].load(), lead, 0.02);
}

struct CoherenceCase
{
    const char* name;
    float rotatedGain;     // the track, rotated, in the reference's region
    float unrelatedGain;   // an unrelated noise added there
};

class SpectralCoherence : public ::testing::TestWithParam<CoherenceCase>
{
};

TEST_P (SpectralCoherence, rotationIsWeightedByBandCoherence)
{
    const auto c = GetParam();
    constexpr double lead = 1.5;
    constexpr int band = 44;
    const double low = bandCentreHz (band - 4.5), high = bandCentreHz (band + 4.5);
    const auto track = noise (periodic, 15);
    const auto rotated = rotateRegion (track, low, high, lead, true);
    const auto unrelated = rotateRegion (noise (periodic, 16), low, high, 0.0, true);
    // The reference is the track outside the region; inside, the rotated track and an unrelated noise.
    const auto trackInside = rotateRegion (track, low, high, 0.0, true);
    // Subtracting trackInside clears the region and leaves the track elsewhere, so the two gains
    // alone decide what the region holds.
    std::vector<float> reference (periodic);
    for (size_t i = 0; i < reference.size(); ++i)
        reference[i] = track[i] - trackInside[i] + c.rotatedGain * rotated[i] + c.unrelatedGain * unrelated[i];

    AlignmentEngine e;
    e.prepare (rate);
    size_t position = 0;
    feedAnalysis (e, track, reference, (size_t) (4.0 * rate), spectralSettings(), position);

    // This holds because both noises have the same amplitude range and hence equal power on
    // average. For gains 1 and 1.85 it gives 1 / 2.103 = 0.476.
    const double expectedCoherence = c.rotatedGain / std::sqrt (c.rotatedGain * c.rotatedGain + c.unrelatedGain * c.unrelatedGain);
    const double coherence = e.snapshot.publishedBandCoherence[(size_t) band].load();
    // The expected weight rises from 0 at coherence 0.25 to 1 at 0.7. It uses the measured
    // coherence, so an estimation error there is not counted again in the phase check. In the
    // halfWeight case 0.476 gives about 0.50, hence a learned phase near 0.75 rad.
    const double weight = std::clamp ((coherence - 0.25) / 0.45, 0.0, 1.0);
    const double learned = e.snapshot.publishedBandPhase[(size_t) band].load();
    std::printf ("[ figures  ] %s: coherence %.3f (expected %.3f), learned %+.4f rad for a lead of %.2f\n", c.name,
                 coherence, expectedCoherence, learned, lead);
    EXPECT_NEAR (coherence, expectedCoherence, 0.05);
    EXPECT_NEAR (learned, lead * weight, 0.08);
    // The exact comparison works because clamp returns the bound 0.0 itself for any coherence of
    // 0.25 or less.
    if (weight == 0.0)
        EXPECT_LT (std::fabs (learned), 1.0e-5) << "an incoherent band is not rotated at all";
}

INSTANTIATE_TEST_SUITE_P (Mixes, SpectralCoherence,
                          ::testing::Values (CoherenceCase { "coherent", 1.0f, 0.0f },
                                             CoherenceCase { "halfWeight", 1.0f, 1.85f },
                                             CoherenceCase { "unrelated", 0.0f, 1.0f }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (SpectralEmptyBands, emptyBandsAreNeverAnalysedAndKeepTheirRestoredPhase)
{
    brisquel::LearnedState state;
    // Every band starts from 0.5 rad, a value that identical signals would pull to 0, so a band
    // that is analysed can be told from one that is left alone.
    state.bandPhase.assign (58, 0.5f);
    AlignmentEngine e;
    e.prepare (rate);
    e.setLearnedState (state);
    // feedAnalysis bypasses process(), so this block of one silent sample is the test's one pass
    // through it, made after the state is set and before any analysis.
    std::vector<std::vector<float>> one { std::vector<float> (1, 0.0f) };
    runBlocks (e, one, nullptr, spectralSettings());
    for (int b = 0; b < e.phaseCorrection.bandCount; ++b)
        if (e.phaseCorrection.bandBinCount[(size_t) b] == 0)
            e.snapshot.publishedBandCoherence[(size_t) b].store (0.7f);   // a value no analysis frame may overwrite

    const auto signal = noise (periodic, 18);
    size_t position = 0;
    feedAnalysis (e, signal, signal, (size_t) (2.0 * rate), spectralSettings(), position);

    int empty = 0;
    for (int b = 0; b < e.phaseCorrection.bandCount; ++b)
    {
        if (e.phaseCorrection.bandBinCount[(size_t) b] == 0)
        {
            ++empty;
            EXPECT_EQ (e.snapshot.publishedBandCoherence[(size_t) b].load(), 0.7f) << "band " << b;
            EXPECT_NEAR (e.snapshot.publishedBandPhase[(size_t) b].load(), 0.5f, 1.0e-6f) << "band " << b;
        }
        else
        {
            // After 2 s, eight times the 0.25 s smoothing, about 0.5 * e^-8 = 1.7e-4 rad of the
            // restored phase is left, inside the tolerance.
            EXPECT_NEAR (e.snapshot.publishedBandPhase[(size_t) b].load(), 0.0f, 1.0e-3f) << "band " << b;
        }
    }
    // Bins lie 48000 / 2048 = 23.4 Hz apart, wider than a sixth of an octave at these low
    // frequencies. Band 1 at 28.1 Hz, for instance, falls between the bins at 23.4 and 46.9 Hz.
    EXPECT_EQ (empty, 10) << "at 48 kHz bands 1-4, 6-8, 10, 12 and 14 have no bins";
}

// ---- silence ------------------------------------------------------------------------------

struct QuietCase
{
    const char* name;
    // Zero stands for digital silence and NaN for a signal made wholly of NaN samples; other
    // values are the peak of white noise.
    float trackAmplitude;
    float referenceAmplitude;
    // Whether a further second of this input must change the state of the stage.
    bool leavesTrace;
};

class SpectralQuiet : public ::testing::TestWithParam<QuietCase>
{
};

TEST_P (SpectralQuiet, silenceInEitherSignalLeavesNoTrace)
{
    const auto c = GetParam();
    // The rig has learned a lead of 1 rad, so the stage holds a state that is not at identity and
    // any decay or overwriting would show.
    LearnedRig rig (1.0);
    AlignmentEngine& e = rig.engine;
    const AlignSettings s = spectralSettings();

    // NaN is tested first because it compares unequal to 0 and would otherwise reach noise() as an
    // invalid range. The seeds differ, so two audible signals are unrelated and would disturb the
    // learned phase.
    auto scaled = [] (float amplitude, uint32_t seed) {
        if (std::isnan (amplitude))
            return std::vector<float> ((size_t) periodic, std::numeric_limits<float>::quiet_NaN());
        return amplitude == 0.0f ? std::vector<float> ((size_t) periodic, 0.0f) : noise ((size_t) periodic, seed, amplitude);
    };
    const auto track = scaled (c.trackAmplitude, 12);
    const auto reference = scaled (c.referenceAmplitude, 13);

    // One frame length flushes the learning signal out of the analysis rings.
    size_t position = 0;
    feedAnalysis (e, track, reference, (size_t) frame, s, position);
    // The snapshot is taken after the flush because frames that still hold learning noise may
    // rightly change the state.
    const BandState flushed (e);
    feedAnalysis (e, track, reference, (size_t) rate, s, position);
    // The comparison is exact, not within a tolerance. A NaN that reached the compared state would
    // fail it too, since NaN never equals itself.
    EXPECT_EQ (sameState (BandState (e), flushed), ! c.leavesTrace);
}

// The last case is the control: at ten times the level of bothBelowFloor the state must change,
// which shows that the comparison can detect a trace.
INSTANTIATE_TEST_SUITE_P (
    Levels, SpectralQuiet,
    ::testing::Values (QuietCase { "bothSilent", 0.0f, 0.0f, false }, QuietCase { "trackSilent", 0.0f, 0.5f, false },
                       QuietCase { "referenceSilent", 0.5f, 0.0f, false },
                       QuietCase { "bothBelowFloor", 3.0e-5f, 3.0e-5f, false },
                       QuietCase { "trackNotFinite", std::numeric_limits<float>::quiet_NaN(), 0.5f, false },
                       QuietCase { "bothAboveFloorIsAnalysed", 3.0e-4f, 3.0e-4f, true }),
    [] (const auto& info) { return std::string (info.param.name); });

}   // namespace
