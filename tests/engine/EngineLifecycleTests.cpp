// reset, Re-learn, the restore hand-over and a second prepare.
#include "AlignmentEngine.h"
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using brisquel::AlignmentEngine;
using brisquel::AlignSettings;
using namespace enginetest;

namespace
{
// Compares exactly, without a tolerance, so the faintest remnant of a signal counts. An empty
// vector passes as well, so the result means something only for a line that has been allocated.
bool allZero (const std::vector<float>& v)
{
    return std::all_of (v.begin(), v.end(), [] (float x) { return x == 0.0f; });
}

// An engine prepared at 48 kHz with Range 0 already applied. The suites below are aliases of it,
// so each test starts from its own new engine at offset 0 and a delay of 138 samples. The delay in
// use is baseDelay minus the offset, and the numbers expected in the tests follow from that.
struct Running : ::testing::Test
{
    // Public state is read and written directly by the tests, to set up situations and to see
    // effects that the audio output alone would not show.
    AlignmentEngine e;
    AlignSettings s = heldSettings (0);   // baseDelay 138

    void SetUp() override
    {
        // The order matters: prepare leaves no Range applied, and the first block then sets the
        // base delay from the settings.
        e.prepare (48000.0);
        startBlock (e, s);
    }

    // Feeds the same noise as track and reference. With the default seed, each call starts the
    // same noise from its beginning.
    void play (int samples, uint32_t seed = 1)
    {
        auto x = noise ((size_t) samples, seed);
        // Copied before the run, since runMono writes the engine's output over x.
        const auto ref = x;
        runMono (e, x, &ref, s, 128);
    }
};

using Reset = Running;

TEST_F (Reset, clearsTheStreamsAndKeepsWhatWasLearned)
{
    // These 3000 samples are long enough to finish the crossfade, so the learned alignment is in
    // use and the lines, rings and meters hold signal. The asserts below make sure that clearing
    // them is a real change.
    e.delay.commitAlignment (40.0f, -1);
    e.phaseCorrection.bandPhasor[3] = { 0.0f, 1.0f };
    play (3000);
    ASSERT_FALSE (e.delay.fading);
    ASSERT_GT (e.meters.beforeTrackPower, 0.0);

    // Replaces the learned alignment with offset 10 and normal polarity, but 100 samples are too
    // few for the fade to end. The reset thus has to choose between the delay in use and the new
    // one.
    e.delay.commitAlignment (10.0f, +1);   // reset in the middle of a crossfade
    play (100);
    ASSERT_TRUE (e.delay.fading);
    e.reset();

    EXPECT_TRUE (allZero (e.delay.trackLines[0]));
    EXPECT_TRUE (allZero (e.delay.measureLine));
    EXPECT_TRUE (allZero (e.delay.referenceLine));
    EXPECT_TRUE (allZero (e.estimator.estimatorReferenceRing));
    EXPECT_TRUE (allZero (e.estimator.estimatorTrackRing));
    EXPECT_EQ (e.delay.lineWriteIndex, 0);
    EXPECT_EQ (e.delay.measureWriteIndex, 0);
    EXPECT_EQ (e.delay.referenceWriteIndex, 0);
    EXPECT_EQ (e.estimator.estimatorRingIndex, 0);
    EXPECT_EQ (e.estimator.estimatorHopCounter, 0);
    EXPECT_EQ (e.estimator.estimatorState, 0);
    // A value far beyond the 120 samples this Range allows, so no real candidate can match it.
    EXPECT_EQ (e.estimator.lastCandidateOffset, 1.0e9f);
    for (double v : { e.meters.beforeCross, e.meters.beforeTrackPower, e.meters.beforeReferencePower, e.meters.afterCross,
                      e.meters.afterTrackPower, e.meters.afterReferencePower })
        EXPECT_EQ (v, 0.0);

    // The alignment jumps to what was learned last; nothing else is forgotten.
    EXPECT_FALSE (e.delay.fading);
    // The newest commit wins, not the 40 samples still being faded out: 138 - 10 = 128 for both
    // current and target delay, and gain 1 for polarity +1.
    EXPECT_EQ (e.delay.offsetSamples, 10.0f);
    EXPECT_EQ (e.delay.polarity, +1);
    EXPECT_EQ (e.delay.currentDelay, 128.0f);
    EXPECT_EQ (e.delay.targetDelay, 128.0f);
    EXPECT_EQ (e.delay.currentGain, 1.0f);
    // The Range survives too, so the next block with the same settings has no new base delay to
    // apply.
    EXPECT_EQ (e.delay.appliedRangeIndex, 0);
    EXPECT_EQ (e.delay.baseDelay, 138);
    EXPECT_EQ (e.phaseCorrection.bandPhasor[3].im, 1.0f);

    // Silence in, silence out: nothing of the old signal is left in the lines.
    std::vector<float> silence (300, 0.0f);
    // With a delay of 128 samples, the first 128 outputs are read from what the line held before
    // this run. 300 samples cover that stretch and go on into the new silence.
    runMono (e, silence, nullptr, s);
    EXPECT_TRUE (allZero (silence));
}

// Before prepare, reset must leave everything alone, above all a pending restore, which prepare
// still has to pick up.
TEST (ResetBeforePrepare, changesNothing)
{
    AlignmentEngine e;
    // None of these values is what a reset would leave behind, so a partial reset would show.
    e.delay.offsetSamples = 55.0f;
    e.delay.polarity = -1;
    e.delay.currentGain = 0.25f;
    e.meters.beforeCross = 0.5;
    e.restorePending.store (true);
    e.pendingRestore = learned (10.0, +1);
    e.reset();
    EXPECT_FALSE (e.prepared);
    EXPECT_EQ (e.delay.offsetSamples, 55.0f);
    EXPECT_EQ (e.delay.polarity, -1);
    EXPECT_EQ (e.delay.currentGain, 0.25f);
    EXPECT_EQ (e.meters.beforeCross, 0.5);
    EXPECT_TRUE (e.restorePending.load());
}

using Relearn = Running;

TEST_F (Relearn, fromASteadyAlignmentCrossfadesToZeroOffsetAndNormalPolarity)
{
    // Once the restore's fade has ended, the delay is 138 - 40 = 98 with inverted polarity. From
    // there a re-learn has both a delay and a gain to fade.
    e.setLearnedState (learned (40.0, -1, 48000.0, { 0.5f, 1.0f }));
    play (2000);
    ASSERT_FALSE (e.delay.fading);
    ASSERT_EQ (e.delay.currentDelay, 98.0f);
    // Planted by hand, so that the zeros expected below prove the clearing and not just an idle
    // estimator.
    e.snapshot.publishedConfidence.store (0.8f);
    e.estimator.smoothedTrackPower[10] = 2.0f;

    // Only raises a request; the next block carries it out and takes the flag down, hence the
    // short run after it.
    e.requestClear();
    play (10);
    EXPECT_FALSE (e.clearRequested.load());
    EXPECT_EQ (e.delay.offsetSamples, 0.0f);
    EXPECT_EQ (e.delay.polarity, +1);
    EXPECT_TRUE (e.delay.fading);
    EXPECT_EQ (e.delay.targetDelay, 138.0f);
    EXPECT_EQ (e.delay.targetGain, 1.0f);
    EXPECT_EQ (e.snapshot.publishedConfidence.load(), 0.0f);
    EXPECT_EQ (e.estimator.smoothedTrackPower[10], 0.0f);
    EXPECT_EQ (e.phaseCorrection.bandPhasor[0].re, 1.0f);
    EXPECT_EQ (e.phaseCorrection.bandPhasor[1].im, 0.0f);
    EXPECT_EQ (e.snapshot.publishedOffsetSamples.load(), 0.0f);
    EXPECT_EQ (e.snapshot.publishedPolarity.load(), +1);
}

// Offset and polarity are cleared at once, but the fade in progress is left to run: jumping to
// another target halfway would be audible as a click.
TEST_F (Relearn, duringACrossfadeLetsTheFadeFinishTowardsItsOldTarget)
{
    // Sets the fade's target to 138 - 30 = 108 with gain -1. After 100 samples, and 10 more after
    // the request, its position must read 110.
    e.delay.commitAlignment (30.0f, -1);
    play (100);
    ASSERT_TRUE (e.delay.fading);

    e.requestClear();
    play (10);
    EXPECT_EQ (e.delay.offsetSamples, 0.0f);
    EXPECT_EQ (e.delay.polarity, +1);
    EXPECT_TRUE (e.delay.fading);
    EXPECT_EQ (e.delay.fadePosition, 110);   // not restarted
    EXPECT_EQ (e.delay.targetDelay, 108.0f);
    EXPECT_EQ (e.delay.targetGain, -1.0f);

    // A whole fade length on top of the 110 samples already done is sure to reach the end.
    play (e.delay.fadeLength);
    EXPECT_FALSE (e.delay.fading);
    // The delay in use disagrees with the offset until the next commit.
    EXPECT_EQ (e.delay.currentDelay, 108.0f);
    EXPECT_EQ (e.delay.currentGain, -1.0f);
    EXPECT_EQ (e.delay.offsetSamples, 0.0f);

    // Offset 0 and polarity +1 are already stored, yet this commit starts a fade: it has to go by
    // the delay and gain in use, 108 and -1, to bring them back in line.
    e.delay.commitAlignment (0.0f, +1);
    EXPECT_TRUE (e.delay.fading);
    EXPECT_EQ (e.delay.targetDelay, 138.0f);
}

// ---- restore hand-over ------------------------------------------------------------------------

TEST (Restore, storedBeforePrepareIsAppliedByPrepareAndTakesEffectWithoutAFade)
{
    AlignmentEngine e;
    // Without a prepared engine the record can only wait, but its values are published right away,
    // so a display is correct before any audio runs.
    e.setLearnedState (learned (48.0, -1, 48000.0, { 0.5f, -1.0f, 2.0f }));
    EXPECT_TRUE (e.restorePending.load());
    EXPECT_EQ (e.snapshot.publishedOffsetSamples.load(), 48.0f);   // shown at once
    EXPECT_EQ (e.snapshot.publishedPolarity.load(), -1);
    EXPECT_EQ (e.snapshot.publishedBandPhase[1].load(), -1.0f);

    e.prepare (48000.0);
    EXPECT_FALSE (e.restorePending.load());
    EXPECT_FALSE (e.restoreLock.load());
    // Each phase is turned into a unit phasor, its cosine and sine. The negative phase of band 1
    // checks that the sign survives.
    EXPECT_FLOAT_EQ (e.phaseCorrection.bandPhasor[0].re, std::cos (0.5f));
    EXPECT_FLOAT_EQ (e.phaseCorrection.bandPhasor[0].im, std::sin (0.5f));
    EXPECT_FLOAT_EQ (e.phaseCorrection.bandPhasor[1].im, std::sin (-1.0f));
    EXPECT_FLOAT_EQ (e.phaseCorrection.bandPhasor[2].re, std::cos (2.0f));
    EXPECT_EQ (e.phaseCorrection.bandPhasor[3].re, 1.0f);   // bands beyond the list: phase 0
    EXPECT_EQ (e.phaseCorrection.bandPhasor[3].im, 0.0f);
    EXPECT_EQ (e.delay.offsetSamples, 48.0f);
    EXPECT_EQ (e.delay.polarity, -1);

    const auto s = heldSettings (2);
    auto x = noise (2000, 3);
    const auto in = x;
    runMono (e, x, nullptr, s);
    EXPECT_FALSE (e.delay.fading);
    // Range 2 has a base delay of 498, so 498 - 48 = 450. As this is the first block, there is no
    // earlier alignment to fade from.
    EXPECT_EQ (e.delay.currentDelay, 450.0f);
    EXPECT_EQ (e.delay.currentGain, -1.0f);
    // Starts at 450 because the outputs before that come from the still empty line. From there on
    // the output is the input 450 samples earlier, inverted.
    for (size_t i = 450; i < x.size(); ++i)
        ASSERT_FLOAT_EQ (x[i], -in[i - 450]);
}

TEST (Restore, anOffsetBeyondTheRangeIsClampedWhenTheRangeIsApplied)
{
    AlignmentEngine e;
    e.setLearnedState (learned (192.0, +1));
    e.prepare (48000.0);
    EXPECT_EQ (e.delay.offsetSamples, 192.0f);   // no Range yet: kept as restored
    startBlock (e, heldSettings (0));
    // Range 0 allows 120 samples either way, so 192 is cut to 120 and the delay becomes 138 - 120
    // = 18.
    EXPECT_EQ (e.delay.offsetSamples, 120.0f);
    EXPECT_EQ (e.delay.currentDelay, 18.0f);
}

using RestoreWhileRunning = Running;

TEST_F (RestoreWhileRunning, isCommittedAtTheNextBlockWithACrossfade)
{
    play (1000);
    // A negative offset lengthens the delay: 138 + 24 = 162. One sample into the fade, the current
    // delay still names the old 138.
    e.setLearnedState (learned (-24.0, -1, 48000.0, { 1.0f }));
    EXPECT_EQ (e.delay.offsetSamples, 0.0f);   // nothing changes before the block
    play (1);
    EXPECT_FALSE (e.restorePending.load());
    EXPECT_EQ (e.delay.offsetSamples, -24.0f);
    EXPECT_EQ (e.delay.polarity, -1);
    EXPECT_TRUE (e.delay.fading);
    EXPECT_EQ (e.delay.currentDelay, 138.0f);
    EXPECT_EQ (e.delay.targetDelay, 162.0f);
    EXPECT_FLOAT_EQ (e.phaseCorrection.bandPhasor[0].im, std::sin (1.0f));
}

// Unlike a re-learn, a restore does not wait for the fade in progress. Current delay stays at the
// starting point until a fade ends, so the new one runs from 138 again, now to 128 instead of 88.
TEST_F (RestoreWhileRunning, restartsARunningCrossfadeFromTheDelayInUse)
{
    e.delay.commitAlignment (50.0f, +1);
    play (200);
    ASSERT_TRUE (e.delay.fading);
    e.setLearnedState (learned (10.0, +1));
    play (1);
    EXPECT_TRUE (e.delay.fading);
    EXPECT_EQ (e.delay.fadePosition, 1);
    EXPECT_EQ (e.delay.currentDelay, 138.0f);
    EXPECT_EQ (e.delay.targetDelay, 128.0f);
}

TEST_F (RestoreWhileRunning, waitsWhileTheLockIsHeldElsewhere)
{
    // Filled in by hand, as setLearnedState would take and release the lock itself.
    e.pendingRestore = learned (12.0, +1);
    e.restorePending.store (true);
    e.restoreLock.store (true);   // the loading thread is in the middle of its copy
    // The block must return without waiting for the lock, or the audio would stall behind the
    // loading thread. The record stays pending, and reset treats it the same way.
    play (64);
    EXPECT_TRUE (e.restorePending.load());
    EXPECT_EQ (e.delay.offsetSamples, 0.0f);
    e.reset();
    EXPECT_TRUE (e.restorePending.load());
    EXPECT_EQ (e.delay.offsetSamples, 0.0f);

    e.restoreLock.store (false);
    play (64);
    EXPECT_FALSE (e.restorePending.load());
    EXPECT_EQ (e.delay.offsetSamples, 12.0f);
}

// The record's values all differ from the engine's state: offset 30 against 5, polarity +1 against
// -1, and a phase of 1 rad where the phasor is still at 0. Any field taken over by mistake would
// show.
TEST_F (RestoreWhileRunning, anInvalidRecordIsDroppedWithoutEffect)
{
    e.delay.commitAlignment (5.0f, -1);
    play (1);
    auto state = learned (30.0, +1, 48000.0, { 1.0f });
    state.valid = false;
    e.setLearnedState (state);
    EXPECT_EQ (e.snapshot.publishedOffsetSamples.load(), 5.0f);   // not published either
    play (1);
    EXPECT_FALSE (e.restorePending.load());
    EXPECT_EQ (e.delay.offsetSamples, 5.0f);
    EXPECT_EQ (e.delay.polarity, -1);
    EXPECT_EQ (e.phaseCorrection.bandPhasor[0].re, 1.0f);
}

// There is a single slot for a pending record, not a queue, so the first one is never applied.
TEST_F (RestoreWhileRunning, aNewerRecordReplacesAPendingOne)
{
    e.setLearnedState (learned (10.0, +1));
    e.setLearnedState (learned (20.0, -1));
    play (1);
    EXPECT_EQ (e.delay.offsetSamples, 20.0f);
    EXPECT_EQ (e.delay.polarity, -1);
}

// A NaN offset would spread into the delay and from there into each read position. Only the bad
// values are replaced: band 1 keeps its 0.5 rad.
TEST_F (RestoreWhileRunning, nonFiniteValuesInARecordBecomeZero)
{
    auto state = learned (0.0, +1, 48000.0, { std::nanf (""), 0.5f });
    state.offsetSeconds = std::nan ("");
    e.setLearnedState (state);
    play (1);
    EXPECT_EQ (e.delay.offsetSamples, 0.0f);
    EXPECT_EQ (e.phaseCorrection.bandPhasor[0].re, 1.0f);
    EXPECT_EQ (e.phaseCorrection.bandPhasor[0].im, 0.0f);
    EXPECT_FLOAT_EQ (e.phaseCorrection.bandPhasor[1].im, std::sin (0.5f));
    EXPECT_TRUE (std::isfinite (e.delay.currentDelay));
    EXPECT_TRUE (std::isfinite (e.delay.targetDelay));
}

TEST_F (RestoreWhileRunning, getLearnedStateReadsThePublishedValues)
{
    e.setLearnedState (learned (36.0, -1, 48000.0, { 0.25f, -0.5f }));
    play (1);
    const auto state = e.getLearnedState();
    EXPECT_TRUE (state.valid);
    // The state is saved in seconds, 36 / 48000 = 0.00075, so it doesn't depend on the sample
    // rate.
    EXPECT_DOUBLE_EQ (state.offsetSeconds, 36.0 / 48000.0);
    EXPECT_EQ (state.polarity, -1);
    // Two phases went in, but the full set of bands comes out.
    ASSERT_EQ (state.bandPhase.size(), (size_t) e.phaseCorrection.bandCount);
}

// ---- second prepare ---------------------------------------------------------------------------

TEST (SecondPrepare, forgetsTheBandPhasesButKeepsOffsetAndPolarity)
{
    AlignmentEngine e;
    e.prepare (48000.0);
    e.setLearnedState (learned (30.0, -1, 48000.0, { 0.5f, 1.5f, -2.0f }));
    const auto s = heldSettings (1);
    startBlock (e, s);
    // cos (1.5) is about 0.07; without this check the test would also pass if the phases had never
    // been applied.
    ASSERT_NE (e.phaseCorrection.bandPhasor[1].re, 1.0f);

    e.prepare (96000.0);
    EXPECT_EQ (e.delay.appliedRangeIndex, -1);
    EXPECT_EQ (e.delay.baseDelay, 0);
    EXPECT_EQ (e.delay.offsetSamples, 30.0f);   // in samples, even at the new rate
    EXPECT_EQ (e.delay.polarity, -1);
    for (const auto& p : e.phaseCorrection.bandPhasor)
    {
        ASSERT_EQ (p.re, 1.0f);
        ASSERT_EQ (p.im, 0.0f);
    }
    for (const auto& c : e.phaseCorrection.binCorrection)
    {
        ASSERT_EQ (c.re, 1.0f);
        ASSERT_EQ (c.im, 0.0f);
    }

    startBlock (e, s);   // the Range is applied again, without a fade
    // 498 - 30 = 468. The first block after a prepare takes up delay and gain directly, just as
    // after the first prepare.
    EXPECT_EQ (e.delay.appliedRangeIndex, 1);
    EXPECT_EQ (e.delay.baseDelay, 498);
    EXPECT_EQ (e.delay.currentDelay, 468.0f);
    EXPECT_FALSE (e.delay.fading);
    EXPECT_EQ (e.delay.currentGain, -1.0f);
    // The published copies must follow, or a display would go on showing phases the engine has
    // dropped.
    for (int b = 0; b < e.phaseCorrection.bandCount; ++b)
        EXPECT_EQ (e.snapshot.publishedBandPhase[(size_t) b].load(), 0.0f) << "band " << b;
}
}   // namespace

namespace
{
// A host that prepares again at the same rate (Ardour does, right after restoring a project)
// must not lose the learned band phases; the correction then applies from the next frame.
TEST (SecondPrepare, atTheSameRateKeepsTheLearnedBandPhases)
{
    using namespace enginetest;
    AlignmentEngine e;
    e.prepare (48000.0);
    e.setLearnedState (learned (30.0, -1, 48000.0, { 0.5f, 1.5f, -2.0f }));
    const auto s = heldSettings (1);
    startBlock (e, s);
    // A copy of its own, since the second prepare may write to the original.
    const auto learnedPhasors = e.phaseCorrection.bandPhasor;

    e.prepare (48000.0);
    ASSERT_EQ (e.phaseCorrection.bandPhasor.size(), learnedPhasors.size());
    for (size_t b = 0; b < learnedPhasors.size(); ++b)
    {
        // Exact equality: the phasors have to be left as they are, not recomputed.
        EXPECT_EQ (e.phaseCorrection.bandPhasor[b].re, learnedPhasors[b].re) << "band " << b;
        EXPECT_EQ (e.phaseCorrection.bandPhasor[b].im, learnedPhasors[b].im) << "band " << b;
    }
    startBlock (e, s);
    // The tolerance leaves room for rounding between an angle and its cosine and sine.
    EXPECT_NEAR (e.snapshot.publishedBandPhase[1].load(), 1.5f, 1.0e-5f);
    EXPECT_EQ (e.delay.offsetSamples, 30.0f);
    EXPECT_EQ (e.delay.polarity, -1);
}
}   // namespace
