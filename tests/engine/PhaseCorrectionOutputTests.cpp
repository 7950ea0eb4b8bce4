// The spectral stage's output: the overlap-add rotation of one or two track channels through
// the block routine, Spectral Amount, HOLD, Re-learn, mode switches and restored phases.
#include "PhaseCorrectionTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{
using namespace spectraltest;
using brisquel::AlignmentEngine;
using brisquel::AlignSettings;

// ---- Amount 0 -------------------------------------------------------------------------------

TEST (SpectralAmount, zeroAmountGivesTimeOutputDelayedByOneFrameWhileLearningGoesOn)
{
    // The reference is the two channels' mean put through an all-pass, so the spectral engine has
    // a real phase difference to learn while its output has to stay unrotated.
    const size_t n = (size_t) (4.0 * rate);
    const auto left = noise (n, 1);
    const auto right = noise (n, 2);
    std::vector<float> mono (n);
    for (size_t i = 0; i < n; ++i)
        mono[i] = 0.5f * (left[i] + right[i]);
    const auto reference = allPass (mono, 1000.0, 0.7);

    // Both engines get the same blocks and the same settings apart from the mode. Any difference
    // in the audio therefore comes from the spectral path, and its latency must be longer by
    // exactly one frame.
    AlignmentEngine timeEngine, spectralEngine;
    timeEngine.prepare (rate);
    spectralEngine.prepare (rate);
    AlignSettings timeSettings = spectralSettings (0.0f);
    timeSettings.spectral = false;
    const AlignSettings zero = spectralSettings (0.0f);
    EXPECT_EQ (spectralEngine.computeLatency (zero) - timeEngine.computeLatency (timeSettings), frame);

    // runBlocks works in place: each buffer starts as the input and is overwritten block by block,
    // so both engines need their own copy.
    std::vector<std::vector<float>> timeOut { left, right }, spectralOut { left, right };
    std::vector<float> phaseEarly;
    for (size_t start = 0; start < n; start += block)
    {
        // The run is cut into single blocks so that the applied phases can be checked after each
        // of them, not just at the end. The settings are the same throughout.
        runBlocks (timeEngine, timeOut, &reference, timeSettings, start, block);
        runBlocks (spectralEngine, spectralOut, &reference, zero, start, block);
        for (int b = 0; b < spectralEngine.phaseCorrection.bandCount; ++b)
            ASSERT_EQ (spectralEngine.snapshot.publishedBandPhaseApplied[(size_t) b].load(), 0.0f) << "band " << b;
        // Taken once, at the first block that ends at or after 0.5 s; from then on phaseEarly is
        // no longer empty. It is the early state that the phases at the end of the 4 s are
        // compared with.
        if (start + block >= (size_t) rate / 2 && phaseEarly.empty())
            for (int b = 0; b < spectralEngine.phaseCorrection.bandCount; ++b)
                phaseEarly.push_back (spectralEngine.snapshot.publishedBandPhase[(size_t) b].load());
    }

    double largest = 0.0;
    for (size_t c = 0; c < 2; ++c)
        for (size_t t = 0; t < n; ++t)
        {
            // The first frame of spectral output has no Time counterpart yet and must be silent.
            // After it, sample t has to match Time's sample t - frame. The small tolerance leaves
            // room for rounding, since the samples have gone through more arithmetic.
            const double expected = t >= (size_t) frame ? timeOut[c][t - (size_t) frame] : 0.0;
            largest = std::max (largest, std::fabs ((double) spectralOut[c][t] - expected));
        }
    std::printf ("[ figures  ] Amount 0: largest |spectral - time delayed by %d| = %.3g (signal peak 0.5)\n", frame, largest);
    EXPECT_LT (largest, 2.0e-6);

    // Amount 0 must give exactly 1 + 0i in every bin of the table, not merely a small angle, so
    // these comparisons have no tolerance.
    for (size_t k = 0; k < spectralEngine.phaseCorrection.binCorrection.size(); ++k)
    {
        ASSERT_EQ (spectralEngine.phaseCorrection.binCorrection[k].re, 1.0f) << "bin " << k;
        ASSERT_EQ (spectralEngine.phaseCorrection.binCorrection[k].im, 0.0f) << "bin " << k;
    }
    // Both maxima look at the learned phases, not the applied ones. The first shows that learning
    // went on after 0.5 s, the second that there was something to apply, without which the
    // identity above would prove little.
    double moved = 0.0, largestPhase = 0.0;
    for (int b = 0; b < spectralEngine.phaseCorrection.bandCount; ++b)
    {
        const double phase = spectralEngine.snapshot.publishedBandPhase[(size_t) b].load();
        moved = std::max (moved, std::fabs (phase - phaseEarly[(size_t) b]));
        largestPhase = std::max (largestPhase, std::fabs (phase));
    }
    EXPECT_GT (largestPhase, 1.0) << "the all-pass turns some bands by more than a radian";
    EXPECT_GT (moved, 0.05) << "learned phases must keep moving at Amount 0";
}

TEST (SpectralInterpolation, correctionFollowsTheBandPhasesSmoothlyAcrossBins)
{
    // Band phases rising by 0.05 rad per band: the per-bin rotation must follow the bin's
    // fractional band position, skipping the empty bands, and hold the top band's value above it.
    brisquel::LearnedState state;
    // The phases run from 0 to 57 * 0.05 = 2.85 rad, below pi, so angleOf reads them back without
    // a wrap and the errors below can be taken as plain differences.
    for (int b = 0; b < 58; ++b)
        state.bandPhase.push_back (0.05f * (float) b);
    AlignmentEngine e;
    e.prepare (rate);
    e.setLearnedState (state);
    // One hop of audio is enough for an output frame, which is where the per-bin rotation is
    // brought up to date. Without a reference nothing is learned that could alter the restored
    // phases.
    std::vector<std::vector<float>> track { noise ((size_t) hop, 17) };
    runBlocks (e, track, nullptr, spectralSettings (0.8f));

    // The bins at 0 Hz and at half the sample rate are real in the spectrum of a real signal. A
    // rotation would give them an imaginary part that a real output cannot carry, so they stay at
    // 1 + 0i.
    EXPECT_EQ (e.phaseCorrection.binCorrection[0].re, 1.0f);
    EXPECT_EQ (e.phaseCorrection.binCorrection[0].im, 0.0f);
    EXPECT_EQ (e.phaseCorrection.binCorrection[(size_t) frame / 2].re, 1.0f);
    EXPECT_EQ (e.phaseCorrection.binCorrection[(size_t) frame / 2].im, 0.0f);
    double largest = 0.0;
    for (int k = 1; k < frame / 2; ++k)
    {
        // Bands lie six to the octave from 25 Hz. A bin at 1 kHz sits at 6 * log2 (40) = 31.93, so
        // at Amount 0.8 its angle should be 0.8 * 0.05 * 31.93 = 1.28 rad. Position 57 is reached
        // near 18.1 kHz; above that the clamp holds 0.8 * 2.85 = 2.28 rad, and below 25 Hz it
        // holds 0.
        const double position = std::clamp (6.0 * std::log2 (binHz (k) / 25.0), 0.0, 57.0);
        largest = std::max (largest, std::fabs (angleOf (e.phaseCorrection.binCorrection[(size_t) k]) - 0.8 * 0.05 * position));
        // The correction may turn a bin but not change its level. Interpolating between two
        // phasors without bringing the result back to unit length would fail here.
        ASSERT_NEAR (std::hypot (e.phaseCorrection.binCorrection[(size_t) k].re, e.phaseCorrection.binCorrection[(size_t) k].im), 1.0, 1.0e-6) << "bin " << k;
    }
    EXPECT_LT (largest, 1.0e-3);
}

// ---- all-pass correction ------------------------------------------------------------------

TEST (SpectralAllPass, allPassCopyIsCorrectedSoTheSumGainsLevelInTheAffectedBands)
{
    // Long enough for learning to finish well before the measurement: at 48 kHz the last 2^17
    // samples cover 2.7 s, which leaves more than 5 s ahead of them.
    const size_t n = (size_t) (8.0 * rate);
    const auto reference = noise (n, 7);
    const auto track = allPass (reference, 1000.0, 0.7);

    AlignmentEngine timeEngine, spectralEngine;
    timeEngine.prepare (rate);
    spectralEngine.prepare (rate);
    AlignSettings timeSettings = spectralSettings();
    timeSettings.spectral = false;
    std::vector<std::vector<float>> timeOut { track }, spectralOut { track };
    runBlocks (timeEngine, timeOut, &reference, timeSettings);
    runBlocks (spectralEngine, spectralOut, &reference, spectralSettings());
    // With equal offsets the two sums differ by the spectral rotation alone. If the engines had
    // locked at different delays, the gains below would mix both effects.
    ASSERT_EQ (timeEngine.delay.offsetSamples, spectralEngine.delay.offsetSamples);

    // Level of (aligned track + reference at the same latency) per octave, over the last 2^17 samples.
    constexpr size_t span = 1 << 17;
    const size_t from = n - span;
    // Adds the reference, read `latency` samples earlier, to the output, transforms the sum under
    // a Hann window and totals the power within half an octave either side of each centre. The
    // levels carry no absolute scale; only differences between two calls mean anything.
    auto octaveLevels = [&] (const std::vector<float>& out, int latency) {
        Spectrum s (span);
        for (size_t i = 0; i < span; ++i)
        {
            const double w = 0.5 - 0.5 * std::cos (2.0 * pi * (double) i / (double) span);
            s[i] = w * ((double) out[from + i] + (double) reference[from + i - (size_t) latency]);
        }
        transform (s, false);
        std::vector<double> level;
        // Doubling from 62.5 gives nine centres up to 16 kHz. The top octave ends near 22.6 kHz,
        // still below half the sample rate.
        for (double centre = 62.5; centre < 20000.0; centre *= 2.0)
        {
            double energy = 0.0;
            for (size_t k = 1; k < span / 2; ++k)
            {
                const double hz = (double) k * rate / (double) span;
                if (hz >= centre / std::sqrt (2.0) && hz < centre * std::sqrt (2.0))
                    energy += std::norm (s[k]);
            }
            level.push_back (10.0 * std::log10 (energy));
        }
        return level;
    };
    // The host delays the reference by the reported latency; the learned offset is inside it.
    const auto before = octaveLevels (timeOut[0], timeLatency);
    // Each output is summed at its own mode's latency. Using one latency for both would leave one
    // of the sums a whole frame out of step.
    const auto after = octaveLevels (spectralOut[0], spectralLatency);

    std::string table;
    double centre = 62.5;
    for (size_t b = 0; b < before.size(); ++b, centre *= 2.0)
    {
        const double gain = after[b] - before[b];
        char cell[48];
        std::snprintf (cell, sizeof cell, " %g Hz %+.2f dB;", centre, gain);
        table += cell;
        EXPECT_GT (gain, -0.3) << centre << " Hz: the correction must not cost level anywhere";
        // Comparing doubles for equality is sound here: 62.5 doubled four times is exactly 1000,
        // with no rounding on the way.
        if (centre == 1000.0)
            EXPECT_GT (gain, 8.0) << "around the all-pass centre the sum was cancelling";
        // An octave away the phases are only partly apart. Two equal signals 90 degrees apart sum
        // to 3 dB less than in phase, so there is less to win back than at the centre, and the
        // bound is lower.
        if (centre == 500.0 || centre == 2000.0)
            EXPECT_GT (gain, 1.5) << centre << " Hz";
    }
    std::printf ("[ figures  ] all-pass 1 kHz Q 0.7, sum level gain Time+Spectral over Time per octave:%s offset %.2f\n",
                 table.c_str(), (double) spectralEngine.delay.offsetSamples);
}

// ---- the output path ----------------------------------------------------------------------

struct ChannelCase
{
    const char* name;
    int channels;
    // Read only when there are two channels.
    bool secondSilent;
};

class SpectralChannels : public ::testing::TestWithParam<ChannelCase>
{
};

TEST_P (SpectralChannels, learnedRotationReachesEveryTrackChannelAndChannelsStayApart)
{
    const auto c = GetParam();
    // The rig's engine already holds this phase, in radians, in the band of centreBin. No
    // reference is passed below, so the phase is applied as learned and not updated.
    constexpr double lead = 1.0;
    LearnedRig rig (lead);
    const size_t n = (size_t) (1.0 * rate);
    // A sine on a bin centre completes a whole number of cycles per frame, so the measurement over
    // 8 frames ends on a full cycle and the phase reading is not biased by a partial one.
    std::vector<std::vector<float>> input { sine (n, binHz (centreBin)) };
    if (c.channels == 2)
        input.push_back (c.secondSilent ? std::vector<float> (n, 0.0f) : sine (n, binHz (centreBin), 2.0, 0.3));
    auto output = input;
    runBlocks (rig.engine, output, nullptr, spectralSettings());

    // Measuring starts half way through, when the latency has passed and the overlapping frames
    // have filled up. The lead is subtracted before wrapping, so readings that differ by a full
    // turn count as equal.
    const size_t from = n / 2, count = 8 * frame;
    EXPECT_NEAR (wrapped (phaseShift (output[0], input[0], spectralLatency, from, count, binHz (centreBin)) - lead), 0.0, 0.01);
    if (c.channels == 2 && ! c.secondSilent)
        EXPECT_NEAR (wrapped (phaseShift (output[1], input[1], spectralLatency, from, count, binHz (centreBin)) - lead), 0.0, 0.01);
    // Two channels share one complex transform, so a rotation that does not treat a bin and its
    // mirror bin as a conjugate pair would spill the left channel into the right. A silent right
    // channel shows this directly, over the whole output including the start.
    if (c.channels == 2 && c.secondSilent)
    {
        float leak = 0.0f;
        for (float v : output[1])
            leak = std::max (leak, std::fabs (v));
        EXPECT_LT (leak, 1.0e-6f) << "channel 1 must not leak into channel 2";
    }
}

INSTANTIATE_TEST_SUITE_P (Tracks, SpectralChannels,
                          ::testing::Values (ChannelCase { "mono", 1, false }, ChannelCase { "stereo", 2, false },
                                             ChannelCase { "stereoWithSilentRight", 2, true }),
                          [] (const auto& info) { return std::string (info.param.name); });

// A one-channel track takes a real transform of half the work, a stereo one the complex
// transform of both channels: the same learned rotation must give the same audio either way.
TEST (SpectralOutput, oneChannelTrackSoundsLikeEitherChannelOfAStereoTrackThatCarriesItTwice)
{
    // Two rigs built with the same lead start from the same learned state, so the channel count is
    // the only difference between the runs.
    LearnedRig monoRig (1.0), stereoRig (1.0);
    const size_t n = (size_t) (1.0 * rate);
    const auto track = noise (n, 31);
    std::vector<std::vector<float>> mono { track }, stereo { track, track };
    runBlocks (monoRig.engine, mono, nullptr, spectralSettings());
    runBlocks (stereoRig.engine, stereo, nullptr, spectralSettings());

    // The bound scales with the output's peak, and the check on that peak keeps two silent outputs
    // from passing as equal.
    double largest = 0.0, level = 0.0;
    for (size_t t = 0; t < n; ++t)
    {
        level = std::max (level, std::fabs ((double) mono[0][t]));
        for (size_t ch = 0; ch < 2; ++ch)
            largest = std::max (largest, std::fabs ((double) mono[0][t] - stereo[ch][t]));
    }
    EXPECT_GT (level, 0.1);
    EXPECT_LT (largest, 1.0e-5 * level);
    // And the rotation did reach it: the output is not the delayed track.
    double moved = 0.0;
    // Starts at the latency so that the index into the track cannot go below zero.
    for (size_t t = (size_t) spectralLatency; t < n; ++t)
        moved = std::max (moved, std::fabs ((double) mono[0][t] - track[t - (size_t) spectralLatency]));
    EXPECT_GT (moved, 0.01);
}

// Runs one second each of spectral, Time and spectral again through the same engine and buffer. It
// checks both what is kept over the switches (the phasors) and what must not be (the old audio in
// the overlap-add).
TEST (SpectralMode, switchingModeOffAndOnKeepsTheLearnedPhases)
{
    constexpr double lead = 1.0;
    LearnedRig rig (lead);
    AlignmentEngine& e = rig.engine;
    const auto learned = e.phaseCorrection.bandPhasor;
    const size_t second = (size_t) rate;
    const auto input = sine (3 * second, binHz (centreBin));
    std::vector<std::vector<float>> output { input };
    AlignSettings timeSettings = spectralSettings();
    timeSettings.spectral = false;
    const double hz = binHz (centreBin);

    // The last two arguments are the start and the length of the stretch to process, so each call
    // continues where the one before it stopped.
    runBlocks (e, output, nullptr, spectralSettings(), 0, second);
    EXPECT_NEAR (wrapped (phaseShift (output[0], input, spectralLatency, second / 2, 8 * frame, hz) - lead), 0.0, 0.01);

    runBlocks (e, output, nullptr, timeSettings, second, second);
    EXPECT_TRUE (samePhasors (e.phaseCorrection.bandPhasor, learned));
    EXPECT_NEAR (e.snapshot.publishedBandPhase[(size_t) centreBand].load(), lead, 0.02);
    double largest = 0.0;
    // The first samples after the switch read input from before it. They can only match if the
    // aligned delay was kept fed while the spectral mode was on.
    for (size_t t = second; t < 2 * second; ++t)
        largest = std::max (largest, std::fabs ((double) output[0][t] - input[t - (size_t) timeLatency]));
    EXPECT_LT (largest, 1.0e-6) << "back in Time mode the output is the aligned track from the first sample on";

    runBlocks (e, output, nullptr, spectralSettings(), 2 * second, second);
    EXPECT_TRUE (samePhasors (e.phaseCorrection.bandPhasor, learned));
    // Nothing of the audio before the switch comes back: until the first frame's own output the
    // samples are silent but for what the frames' turn spills around their ends (the input is a
    // sine of amplitude 0.5; its old audio would come back at that level).
    for (size_t t = 2 * second; t < 2 * second + (size_t) hop; ++t)
        ASSERT_LT (std::fabs (output[0][t]), 1.0e-3f) << "the overlap-add restarts from silence at " << t;
    // Once the frames overlap fully again, the lead is back without any new learning, as no
    // reference was given in any of the three stretches.
    EXPECT_NEAR (wrapped (phaseShift (output[0], input, spectralLatency, 2 * second + second / 2, 8 * frame, hz) - lead), 0.0, 0.01);
}

// The estimator's events (a capture point or a step, every half hop on one grid) and the spectral
// stage's two frames and the analysis frame's finish each fall in a sample of their own: after a reset, after switching the
// mode on at any sample, at 48 and 96 kHz. A block then carries at most one transform's worth.
TEST (SpectralMode, noSampleCarriesTwoOfTheEstimatorsEventsAndTheSpectralFrames)
{
    for (double fs : { 48000.0, 96000.0 })
        for (int switchAt : { 0, 1, 137, 5000 })
        {
            AlignmentEngine e;
            e.prepare (fs);
            AlignSettings timeSettings = spectralSettings();
            timeSettings.spectral = false;
            const auto track = noise (3 * (size_t) fs, 3), reference = noise (3 * (size_t) fs, 4);
            int frames = 0, finishes = 0;
            for (size_t t = 0; t < track.size(); ++t)
            {
                // Blocks of one sample let the counters be read after every sample; a longer block
                // would hide which sample did the work.
                float x = track[t];
                float* channels[1] = { &x };
                const float* references[1] = { &reference[t] };
                // The finish of an analysis frame has no counter of its own here. It shows as
                // correlationPending going from set to clear within one call, hence the reading
                // before process.
                const bool pendingBefore = e.phaseCorrection.correlationPending;
                e.process (channels, 1, references, 1, 1, (int) t < switchAt ? timeSettings : spectralSettings());
                // Samples before the switch run in Time mode and are not judged. With switchAt 0
                // the spectral mode is on from the first sample.
                if ((int) t < switchAt)
                    continue;
                // A counter at 0, or at a multiple of its step interval, after the call means that
                // the event fell on this sample.
                const bool estimatorEvent = e.estimator.estimatorHopCounter % e.estimator.estimatorStepInterval == 0;
                const bool outputFrame = e.phaseCorrection.spectralHopCounter == 0;
                const bool analysisFrame = e.phaseCorrection.spectralAnalysisCounter == 0;
                const bool analysisFinish = pendingBefore && ! e.phaseCorrection.correlationPending;
                frames += outputFrame ? 1 : 0;
                finishes += analysisFinish ? 1 : 0;
                ASSERT_LE ((estimatorEvent ? 1 : 0) + (outputFrame ? 1 : 0) + (analysisFrame ? 1 : 0) + (analysisFinish ? 1 : 0), 1)
                    << fs << " Hz, mode on at " << switchAt << ", sample " << t;
            }
            // At least 2.9 s of the 3 s run in spectral mode, even with the switch at sample 5000,
            // so frames for 2 s less two is a loose lower bound. It is there so that the test
            // cannot pass with the stage idle. The engine's own frameHop is used because the loop
            // also runs at 96 kHz.
            EXPECT_GT (frames, 2 * (int) fs / e.phaseCorrection.frameHop - 2);   // the frames did run
            EXPECT_GT (finishes, 0);                                             // ... and measured
        }
}

struct HoldCase
{
    const char* name;
    float amount;
};

class SpectralHold : public ::testing::TestWithParam<HoldCase>
{
};

// HOLD must stop learning but not the output: the phases stay as they were while Amount still
// scales what is applied and the correlation meter still runs.
TEST_P (SpectralHold, holdFreezesPhasorsAndCoherenceWhileAmountStillActs)
{
    const auto c = GetParam();
    constexpr double lead = 1.0;
    LearnedRig rig (lead);
    AlignmentEngine& e = rig.engine;
    // Taken before any audio is processed, to be compared exactly with the state after 1.5 s in
    // HOLD.
    const BandState learned (e);

    // Identical track and reference would pull every phasor back to 0 without HOLD.
    const size_t n = (size_t) (1.5 * rate);
    const auto input = sine (n, binHz (centreBin));
    std::vector<std::vector<float>> output { input };
    runBlocks (e, output, &input, spectralSettings (c.amount, true));

    const BandState held (e);
    EXPECT_TRUE (samePhasors (held.phasor, learned.phasor));
    EXPECT_TRUE (samePhasors (held.cross, learned.cross));
    EXPECT_EQ (held.coherence, learned.coherence);
    // With a learned phase of 1 rad the centre band applies 1, 0.5 or 0 rad for the three amounts,
    // while the learned value itself stays at 1.
    for (int b = 0; b < e.phaseCorrection.bandCount; ++b)
        EXPECT_FLOAT_EQ (e.snapshot.publishedBandPhaseApplied[(size_t) b].load(), learned.published[(size_t) b] * c.amount);

    const double applied = lead * c.amount;
    EXPECT_NEAR (wrapped (phaseShift (output[0], input, spectralLatency, n / 2, 16 * frame, binHz (centreBin)) - applied), 0.0, 0.01);
    EXPECT_TRUE (e.phaseCorrection.spectralCorrelationValid) << "the correlation meter keeps working in HOLD";
    // Track and reference are the same sine, so after the rotation they correlate at the cosine of
    // the applied angle: 0.54 at full Amount, 0.88 at half and 1 at none.
    EXPECT_NEAR (e.snapshot.publishedCorrelationAfter.load(), std::cos (applied), 0.01);
}

INSTANTIATE_TEST_SUITE_P (Amounts, SpectralHold,
                          ::testing::Values (HoldCase { "full", 1.0f }, HoldCase { "half", 0.5f }, HoldCase { "none", 0.0f }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (SpectralRelearn, relearnMakesTheCorrectionIdentityAtTheNextOutputFrameEvenInHold)
{
    LearnedRig rig (1.0);
    AlignmentEngine& e = rig.engine;
    // This first hop loads the learned rotation into the bins. Without the check that it is there,
    // finding the identity after the clear would prove nothing.
    std::vector<std::vector<float>> warm { noise ((size_t) hop, 8) };
    runBlocks (e, warm, nullptr, spectralSettings (1.0f, true));
    ASSERT_NEAR (angleOf (e.phaseCorrection.binCorrection[(size_t) centreBin]), 1.0, 0.02);

    e.requestClear();
    std::vector<std::vector<float>> next { noise ((size_t) hop, 9) };   // exactly one output frame
    float* t[1] = { next[0].data() };
    // One direct call covers the whole hop, so the clear has to take effect within the very next
    // block. No reference is passed, so nothing can be learned anew in it.
    e.process (t, 1, nullptr, 0, hop, spectralSettings (1.0f, true));
    for (size_t k = 0; k < e.phaseCorrection.binCorrection.size(); ++k)
    {
        ASSERT_EQ (e.phaseCorrection.binCorrection[k].re, 1.0f) << "bin " << k;
        ASSERT_EQ (e.phaseCorrection.binCorrection[k].im, 0.0f) << "bin " << k;
    }
    // The learned state must be gone as well, not just the rotation in use; otherwise a later
    // frame could bring the old phases back.
    for (int b = 0; b < e.phaseCorrection.bandCount; ++b)
    {
        EXPECT_EQ (e.snapshot.publishedBandPhase[(size_t) b].load(), 0.0f) << "band " << b;
        EXPECT_EQ (e.phaseCorrection.bandTrackEnergy[(size_t) b], 0.0f) << "band " << b;
    }
}

// ---- restored band phases -----------------------------------------------------------------

struct RestoreCase
{
    const char* name;
    bool beforePrepare;
    // How many phases the saved list holds, which may be fewer or more than the engine's 58 bands.
    int values;
};

class SpectralRestore : public ::testing::TestWithParam<RestoreCase>
{
};

TEST_P (SpectralRestore, restoredBandPhasesReachThePhasorsAndTheCorrection)
{
    const auto c = GetParam();
    brisquel::LearnedState state;
    // The values start at -2.9 and reach 1.66 at index 57 and 2.62 at index 69. All lie within
    // +-pi, so they come back from the phasors without a wrap.
    for (int i = 0; i < c.values; ++i)
        state.bandPhase.push_back (-2.9f + 0.08f * (float) i);

    AlignmentEngine e;
    // A saved state may arrive on either side of prepare, and both orders must end in the same
    // phasors. In the first, the list has to outlast the set-up that prepare does.
    if (c.beforePrepare)
    {
        e.setLearnedState (state);
        e.prepare (rate);
    }
    else
    {
        e.prepare (rate);
        e.setLearnedState (state);
    }
    std::vector<std::vector<float>> track { noise ((size_t) (4 * hop), 14) };
    runBlocks (e, track, nullptr, spectralSettings());

    ASSERT_EQ (e.phaseCorrection.bandCount, 58);
    for (int b = 0; b < e.phaseCorrection.bandCount; ++b)
    {
        const auto phasor = e.phaseCorrection.bandPhasor[(size_t) b];
        // Bands past the end of a short list get phase 0, which is the phasor 1 + 0i. With 10
        // values, band 9 expects -2.18 and band 10 expects 0. Values beyond the last band are
        // ignored.
        const double expected = b < c.values ? (double) state.bandPhase[(size_t) b] : 0.0;
        EXPECT_NEAR (phasor.re, std::cos (expected), 1.0e-6) << "band " << b;
        EXPECT_NEAR (phasor.im, std::sin (expected), 1.0e-6) << "band " << b;
        EXPECT_NEAR (e.snapshot.publishedBandPhase[(size_t) b].load(), expected, 1.0e-5) << "band " << b;
    }
    // Bins above the top centre take the top band's rotation.
    const double top = c.values >= 58 ? (double) state.bandPhase[57] : 0.0;
    EXPECT_NEAR (wrapped (angleOf (e.phaseCorrection.binCorrection[(size_t) (frame / 2 - 1)]) - top), 0.0, 1.0e-5);
    // What is saved has one phase per band whatever the length of the restored list, so 10 or 70
    // values both come back as 58.
    const auto saved = e.getLearnedState();
    ASSERT_EQ (saved.bandPhase.size(), 58u);
    EXPECT_NEAR (saved.bandPhase[0], state.bandPhase.empty() ? 0.0f : state.bandPhase[0], 1.0e-5f);
}

INSTANTIATE_TEST_SUITE_P (
    Restores, SpectralRestore,
    ::testing::Values (RestoreCase { "afterPrepare", false, 58 }, RestoreCase { "beforePrepare", true, 58 },
                       RestoreCase { "shortListAfterPrepare", false, 10 }, RestoreCase { "longListBeforePrepare", true, 70 }),
    [] (const auto& info) { return std::string (info.param.name); });
}   // namespace
