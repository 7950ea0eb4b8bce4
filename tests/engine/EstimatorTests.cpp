// The offset and polarity estimator, driven through AlignmentEngine::process with a
// side-chain reference, as the plug-in drives it.
#include "AlignmentEngine.h"
#include "tools/align/SignalKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using brisquel::AlignmentEngine;
using brisquel::AlignSettings;
namespace signals = brisquel::signals;

constexpr int hop48k = 4096;   // capture hop at 48 kHz (half of the 8192-point frame)
constexpr int stepInterval48k = 128;
constexpr int lastStep = brisquel::Estimator::decide;   // the cycle's steps are numbered 1 to this

// An engine fed with a reference/track pair in blocks, so a test can stop between cycles.
struct Rig
{
    AlignmentEngine engine;
    signals::Pair pair;
    std::vector<float> trackBlock;
    int position = 0;

    explicit Rig (const signals::PairRecipe& pairRecipe) : pair (signals::makePair (pairRecipe))
    {
        engine.prepare (pairRecipe.sampleRate);
    }

    void run (int samples, const AlignSettings& settings, bool silentReference = false, bool silentTrack = false)
    {
        constexpr int block = 256;
        std::vector<float> reference (block);
        trackBlock.resize (block);
        while (samples > 0)
        {
            const int n = std::min (block, samples);
            for (int i = 0; i < n; ++i)
            {
                const auto at = (size_t) ((position + i) % (int) pair.reference.size());
                reference[(size_t) i] = silentReference ? 0.0f : pair.reference[at];
                trackBlock[(size_t) i] = silentTrack ? 0.0f : pair.track[at];
            }
            float* track[1] = { trackBlock.data() };
            const float* ref[1] = { reference.data() };
            engine.process (track, 1, ref, 1, n, settings);
            position += n;
            samples -= n;
        }
    }

    // Runs until `cycles` more capture cycles have completed at 48 kHz, stopping right after
    // the sample that ran the decision, the cycle's last step (a cycle ends well before the next
    // capture point).
    void runCycles (int cycles, const AlignSettings& settings, bool silentReference = false, bool silentTrack = false)
    {
        const int firstCycleEnd = hop48k - 1 + lastStep * stepInterval48k - 1;   // index of the sample deciding
        int target = position < firstCycleEnd + 1 ? firstCycleEnd + 1 + (cycles - 1) * hop48k
                                                  : position + cycles * hop48k;
        run (target - position, settings, silentReference, silentTrack);
    }
};

signals::PairRecipe noisePair (double lag, bool inverted = false)
{
    signals::PairRecipe pairRecipe;
    pairRecipe.sampleRate = 48000.0;
    pairRecipe.seconds = 3.0;
    pairRecipe.lagSamples = lag;
    pairRecipe.inverted = inverted;
    pairRecipe.seed = 7;
    return pairRecipe;
}

AlignSettings settings10ms()
{
    AlignSettings s;
    s.rangeIndex = 2;      // +/-10 ms
    s.responseIndex = 1;   // Medium
    return s;
}
}   // namespace

TEST (Estimator, wholeLagCommitsAtTheThirdCapture)
{
    Rig rig (noisePair (24.0));
    const auto s = settings10ms();

    for (int cycle = 1; cycle <= 3; ++cycle)
    {
        rig.runCycles (1, s);
        SCOPED_TRACE (cycle);
        EXPECT_EQ (rig.engine.estimator.agreementCount, cycle - 1);
        EXPECT_NEAR (rig.engine.estimator.lastCandidateOffset, 24.0f, 0.05f);
        EXPECT_EQ (rig.engine.estimator.lastCandidatePolarity, +1);
        EXPECT_GT (rig.engine.snapshot.publishedConfidence.load(), 0.9f);
        if (cycle < 3)
            EXPECT_EQ (rig.engine.delay.offsetSamples, 0.0f);
    }
    EXPECT_NEAR (rig.engine.delay.offsetSamples, 24.0f, 0.05f);
    EXPECT_EQ (rig.engine.delay.polarity, +1);
    EXPECT_TRUE (rig.engine.delay.fading);
}

TEST (Estimator, commitLandsOnTheLastStepOfTheThirdCycle)
{
    // Third capture at sample 3 * 4096 - 1; step k runs k * 128 - 1 samples after it.
    Rig rig (noisePair (24.0));
    const auto s = settings10ms();
    const int commitSample = 3 * hop48k - 1 + lastStep * stepInterval48k - 1;

    rig.run (commitSample, s);
    EXPECT_EQ (rig.engine.delay.offsetSamples, 0.0f);
    EXPECT_EQ (rig.engine.estimator.estimatorState, lastStep);
    rig.run (1, s);
    EXPECT_NEAR (rig.engine.delay.offsetSamples, 24.0f, 0.05f);
    EXPECT_EQ (rig.engine.estimator.estimatorState, 0);
}

TEST (Estimator, invertedTrackFlipsPolarityAtTheFourthCapture)
{
    Rig rig (noisePair (24.0, true));
    const auto s = settings10ms();

    rig.runCycles (3, s);
    EXPECT_EQ (rig.engine.estimator.agreementCount, 2);
    EXPECT_EQ (rig.engine.estimator.lastCandidatePolarity, -1);
    EXPECT_EQ (rig.engine.delay.offsetSamples, 0.0f);
    EXPECT_EQ (rig.engine.delay.polarity, +1);

    rig.runCycles (1, s);
    EXPECT_EQ (rig.engine.estimator.agreementCount, 3);
    EXPECT_EQ (rig.engine.delay.polarity, -1);
    EXPECT_NEAR (rig.engine.delay.offsetSamples, 24.0f, 0.05f);
    EXPECT_GE (rig.engine.snapshot.publishedConfidence.load(), 0.3f);
}

TEST (Estimator, lagBeyondTheRangeIsNeverCommitted)
{
    // 600 samples with +/-5 ms (240 samples at 48 kHz): the true peak is outside the search.
    Rig rig (noisePair (600.0));
    auto s = settings10ms();
    s.rangeIndex = 1;

    for (int cycle = 0; cycle < 12; ++cycle)
    {
        rig.runCycles (1, s);
        EXPECT_EQ (rig.engine.estimator.agreementCount, 0);
        EXPECT_LT (rig.engine.snapshot.publishedConfidence.load(), 0.1f);
    }
    EXPECT_EQ (rig.engine.delay.offsetSamples, 0.0f);
    EXPECT_EQ (rig.engine.delay.polarity, +1);
    EXPECT_FALSE (rig.engine.delay.fading);
}

TEST (Estimator, fractionalLagIsRefinedBelowOneSample)
{
    Rig rig (noisePair (10.4));
    rig.runCycles (3, settings10ms());
    EXPECT_NEAR (rig.engine.estimator.lastCandidateOffset, 10.4f, 0.05f);
    EXPECT_NEAR (rig.engine.delay.offsetSamples, 10.4f, 0.05f);
}

TEST (Estimator, negativeFractionalLagMeansTrackEarly)
{
    Rig rig (noisePair (-57.3));
    rig.runCycles (3, settings10ms());
    EXPECT_NEAR (rig.engine.delay.offsetSamples, -57.3f, 0.05f);
}

TEST (Estimator, polarityNormalForcesPositiveCandidates)
{
    Rig rig (noisePair (24.0, true));
    auto s = settings10ms();
    s.polarityMode = 1;

    rig.runCycles (3, s);
    EXPECT_EQ (rig.engine.estimator.lastCandidatePolarity, +1);
    EXPECT_EQ (rig.engine.estimator.agreementCount, 2);
    EXPECT_NEAR (rig.engine.delay.offsetSamples, 24.0f, 0.05f);
    EXPECT_EQ (rig.engine.delay.polarity, +1);
}

TEST (Estimator, holdStartsNoCaptureButFinishesTheRunningCycle)
{
    Rig rig (noisePair (24.0));
    auto s = settings10ms();

    rig.run (hop48k, s);   // the first capture happens at the last of these samples
    ASSERT_EQ (rig.engine.estimator.estimatorState, 1);

    s.hold = true;
    rig.run (lastStep * stepInterval48k, s);
    EXPECT_EQ (rig.engine.estimator.estimatorState, 0);
    EXPECT_GT (rig.engine.snapshot.publishedConfidence.load(), 0.9f);   // the cycle under way still publishes
    EXPECT_EQ (rig.engine.estimator.lastCandidateOffset, 1.0e9f);       // ... but proposes nothing

    rig.run (10 * hop48k, s);
    EXPECT_EQ (rig.engine.estimator.estimatorState, 0);
    EXPECT_EQ (rig.engine.estimator.lastCandidateOffset, 1.0e9f);
    EXPECT_EQ (rig.engine.estimator.agreementCount, 0);
    EXPECT_EQ (rig.engine.delay.offsetSamples, 0.0f);
}

TEST (Estimator, holdFromTheStartLearnsNothing)
{
    Rig rig (noisePair (24.0));
    auto s = settings10ms();
    s.hold = true;
    rig.run (12 * hop48k, s);
    EXPECT_EQ (rig.engine.snapshot.publishedConfidence.load(), 0.0f);
    EXPECT_EQ (rig.engine.delay.offsetSamples, 0.0f);
}

class EstimatorSilence : public ::testing::TestWithParam<bool>
{};   // true: the reference is silent

TEST_P (EstimatorSilence, silentSideAbandonsEveryCycleAndKeepsTheAlignment)
{
    const bool silentReference = GetParam();
    Rig rig (noisePair (24.0));
    const auto s = settings10ms();
    rig.runCycles (3, s);
    ASSERT_NEAR (rig.engine.delay.offsetSamples, 24.0f, 0.05f);

    // Let the rings fill with silence; the frames that still hold some signal may run.
    rig.runCycles (3, s, silentReference, ! silentReference);
    const float offset = rig.engine.delay.offsetSamples;
    const int polarity = rig.engine.delay.polarity;
    const float confidence = rig.engine.snapshot.publishedConfidence.load();
    const int agreements = rig.engine.estimator.agreementCount;
    const float candidate = rig.engine.estimator.lastCandidateOffset;

    // runCycles stops right after a decision; the next capture is the toCapture-th sample from
    // there and its step 1 the (stepInterval48k - 1)-th after that.
    const int toCapture = hop48k - (lastStep * stepInterval48k - 1);
    for (int cycle = 0; cycle < 6; ++cycle)
    {
        rig.run (toCapture, s, silentReference, ! silentReference);
        EXPECT_EQ (rig.engine.estimator.estimatorState, 1);
        rig.run (stepInterval48k - 1, s, silentReference, ! silentReference);
        EXPECT_EQ (rig.engine.estimator.estimatorState, 0);   // step 1 abandoned the cycle
        rig.run (hop48k - toCapture - (stepInterval48k - 1), s, silentReference, ! silentReference);
    }
    EXPECT_EQ (rig.engine.delay.offsetSamples, offset);
    EXPECT_EQ (rig.engine.delay.polarity, polarity);
    EXPECT_EQ (rig.engine.snapshot.publishedConfidence.load(), confidence);
    EXPECT_EQ (rig.engine.estimator.agreementCount, agreements);
    EXPECT_EQ (rig.engine.estimator.lastCandidateOffset, candidate);
}

INSTANTIATE_TEST_SUITE_P (EitherSide, EstimatorSilence, ::testing::Values (true, false),
                          [] (const auto& info) { return info.param ? "silentReference" : "silentTrack"; });

TEST (Estimator, smoothingRestartsAfterNonFiniteSpectralSums)
{
    // Samples are clamped to +-1000 on the way in, so a corrupted spectrum can only come from
    // inside; poison the smoothed power and check the next cycle clears it instead of committing.
    Rig rig (noisePair (24.0));
    const auto s = settings10ms();
    rig.runCycles (1, s);
    rig.engine.estimator.smoothedReferencePower[10] = INFINITY;
    rig.runCycles (1, s);
    for (float v : rig.engine.estimator.smoothedReferencePower)
        EXPECT_EQ (v, 0.0f);
    EXPECT_EQ (rig.engine.delay.offsetSamples, 0.0f);
}
