// The long Ranges (+/-50, 100 and 200 ms): the estimator locks at the truth with its longer
// window, a Range too small never locks, the sliced cycle finds what the whole cycle finds, and
// the window of a long Range comes to the audio thread from provideRange.
#include "AlignmentEngine.h"
#include "EngineTestSupport.h"
#include "tools/align/SignalKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
using brisquel::AlignmentEngine;
using brisquel::AlignSettings;
namespace signals = brisquel::signals;

constexpr int near10ms = 2, range50ms = 4, range100ms = 5, range200ms = 6;

AlignSettings rangeSettings (int rangeIndex)
{
    AlignSettings s;
    s.rangeIndex = rangeIndex;
    return s;
}

signals::Pair noisePair (double rate, double lag, double seconds, uint32_t seed = 3)
{
    signals::PairRecipe recipe;
    recipe.sampleRate = rate;
    recipe.seconds = seconds;
    recipe.lagSamples = lag;
    recipe.seed = seed;
    return signals::makePair (recipe);
}

struct Lock
{
    double firstCommit = -1.0;   // seconds of audio
    float offset = 0.0f;
};

// The pair through an engine prepared for the Range, in 256-sample blocks.
Lock runPair (AlignmentEngine& e, const signals::Pair& pair, double rate, const AlignSettings& s)
{
    std::vector<float> track = pair.track;
    Lock lock;
    constexpr int block = 256;
    for (size_t at = 0; at + block <= track.size(); at += block)
    {
        float* t[1] = { track.data() + at };
        const float* r[1] = { pair.reference.data() + at };
        e.process (t, 1, r, 1, block, s);
        if (lock.firstCommit < 0.0 && e.delay.offsetSamples != 0.0f)
            lock.firstCommit = (double) (at + block) / rate;
    }
    lock.offset = e.delay.offsetSamples;
    return lock;
}

struct LongLockCase
{
    double rate;
    int rangeIndex;
    double lag;          // samples, near the edge of the Range
    double latestLock;   // seconds of clean signal
};

void PrintTo (const LongLockCase& c, std::ostream* os) { *os << c.rate << " Hz, range " << c.rangeIndex << ", lag " << c.lag; }

class LongRangeLock : public ::testing::TestWithParam<LongLockCase>
{
};

TEST_P (LongRangeLock, locksAtTheTruthNearTheEdgeOfTheRange)
{
    const auto& c = GetParam();
    AlignmentEngine e;
    e.prepare (c.rate, c.rangeIndex);
    const auto lock = runPair (e, noisePair (c.rate, c.lag, c.latestLock + 0.5), c.rate, rangeSettings (c.rangeIndex));
    EXPECT_GT (lock.firstCommit, 0.0) << "it locks";
    EXPECT_LE (lock.firstCommit, c.latestLock);
    EXPECT_NEAR (lock.offset, c.lag, 0.05);
    RecordProperty ("firstCommitSeconds", std::to_string (lock.firstCommit));
}

// The third capture of each window decides: capture hops of 0.17, 0.34 and 0.68 s at 48 kHz,
// the first on a frame half filled, plus the cycle.
INSTANTIATE_TEST_SUITE_P (Ranges, LongRangeLock, ::testing::Values (
    LongLockCase { 48000.0, range50ms, 2300.7, 1.2 },
    LongLockCase { 48000.0, range100ms, -4700.25, 1.8 },
    LongLockCase { 48000.0, range200ms, 9100.4, 2.5 },
    LongLockCase { 96000.0, range200ms, -18300.5, 3.0 },
    LongLockCase { 44100.0, range200ms, 8361.6, 3.0 }));

// Beyond the Range the true peak is outside the search (or outside the window): nothing inside
// stands out enough to commit, however long it listens.
TEST (LongRange, aRangeTooSmallForTheOffsetNeverLocks)
{
    const double rate = 48000.0;
    const struct
    {
        int rangeIndex;
        double lag;
    } cases[] = { { range50ms, 3100.8 }, { 3, 3100.8 }, { range100ms, 7200.3 }, { range200ms, 10100.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rangeIndex);
        AlignmentEngine e;
        e.prepare (rate, c.rangeIndex);
        const auto lock = runPair (e, noisePair (rate, c.lag, 6.0), rate, rangeSettings (c.rangeIndex));
        EXPECT_LT (lock.firstCommit, 0.0) << "committed " << lock.offset;
    }
}

// A far microphone in a hall hears reflections nearly as loud as the direct sound, and louder
// where the direct path is shadowed: here one 1.1 times as loud, 40 samples after the direct
// sound, whose peak in the whitened correlation stands higher than the direct sound's. A long
// Range takes the first arrival, with the far microphone as the track (a positive offset) or as
// the reference (a negative one).
TEST (LongRange, aLouderReflectionLocksAtTheDirectSoundBeforeIt)
{
    const double rate = 48000.0;
    const int length = (int) (3.0 * rate), margin = 12000;
    const auto source = signals::whiteNoise (length + 2 * margin, 11);
    for (const double lag : { 3100.25, -3100.25 })
    {
        SCOPED_TRACE (lag);
        // The far microphone: the direct sound `distance` late, the reflection 40 samples later.
        const double distance = std::fabs (lag);
        const auto direct = signals::delayedRead (source, margin, length, distance);
        const auto reflection = signals::delayedRead (source, margin, length, distance + 40.0);
        const auto close = signals::delayedRead (source, margin, length, 0.0);
        signals::Pair pair;
        for (int i = 0; i < length; ++i)
        {
            const auto far = (float) (0.15 * (direct[(size_t) i] + 1.1 * reflection[(size_t) i]));
            const auto near = (float) (0.3 * close[(size_t) i]);
            pair.track.push_back (lag > 0.0 ? far : near);
            pair.reference.push_back (lag > 0.0 ? near : far);
        }
        AlignmentEngine e;
        e.prepare (rate, range100ms);
        const auto lock = runPair (e, pair, rate, rangeSettings (range100ms));
        EXPECT_GT (lock.firstCommit, 0.0) << "it locks";
        EXPECT_NEAR (lock.offset, lag, 0.25);
    }
}

// The short frames that follow a moving source search about 21 ms around the alignment they are
// re-timed by. Before a lock a periodic source shows them a clear alias there (the nylon guitar of
// bench_accuracy's distant cases did, 37 samples off zero, while the truth lay at 1200): that
// contradicts a commit within their reach, never one beyond it, which they cannot have seen.
TEST (LongRange, theShortFramesContradictOnlyOffsetsWithinTheirReach)
{
    AlignmentEngine e;
    e.prepare (48000.0, range50ms);
    auto& tracker = e.motion.tracker;
    EXPECT_EQ (tracker.reach, e.motion.frameSize / 2 - 2);
    tracker.noteClearDetection (37.0, tracker.currentFrame, 0.0);
    EXPECT_TRUE (tracker.contradicts (500.0));
    EXPECT_FALSE (tracker.contradicts (37.5));                             // where they saw it
    EXPECT_FALSE (tracker.contradicts ((double) tracker.reach + 200.0));   // beyond their reach
    EXPECT_FALSE (tracker.contradicts (-1200.0));
}

// The estimator's findings of every cycle: what the decision saw.
struct Finding
{
    int lag;
    float peak, score, candidate;

    bool operator== (const Finding& o) const { return std::memcmp (this, &o, sizeof (Finding)) == 0; }
};

std::vector<Finding> findingsOf (AlignmentEngine& e, const signals::Pair& pair, const AlignSettings& s)
{
    std::vector<float> track = pair.track;
    std::vector<Finding> found;
    constexpr int block = 32;
    for (size_t at = 0; at + block <= track.size(); at += block)
    {
        const bool running = e.estimator.estimatorState != brisquel::Estimator::idle;
        float* t[1] = { track.data() + at };
        const float* r[1] = { pair.reference.data() + at };
        e.process (t, 1, r, 1, block, s);
        if (running && e.estimator.estimatorState == brisquel::Estimator::idle)
            found.push_back ({ e.estimator.decisionLag, e.estimator.decisionPeak, e.estimator.decisionScore,
                               e.estimator.lastCandidateOffset });
    }
    return found;
}

// A +/-200 ms window's cycle in 8 slices per step against the same window in one: each slice does
// its share of the whole's work, so every cycle finds the same bits.
TEST (LongRange, theSlicedCycleFindsTheBitsOfTheWholeCycle)
{
    const double rate = 48000.0;
    const auto pair = noisePair (rate, -6400.3, 4.0, 11);
    const auto s = rangeSettings (range200ms);
    AlignmentEngine sliced, whole;
    sliced.prepare (rate, range200ms);
    whole.prepare (rate, range200ms);
    ASSERT_EQ (sliced.estimator.estimatorSlices, 8);
    whole.estimator.estimatorSlices = 1;
    const auto a = findingsOf (sliced, pair, s), b = findingsOf (whole, pair, s);
    ASSERT_GE (a.size(), 4u);
    ASSERT_EQ (a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_TRUE (a[i] == b[i]) << "cycle " << i << ": " << a[i].candidate << " against " << b[i].candidate;
    EXPECT_NEAR (a.back().candidate, -6400.3f, 0.05f);
}

// However many slices a long window's steps take, the cycle ends before the next capture point
// (a capture that found the cycle still running would pass without one).
TEST (LongRange, everyWindowsCycleEndsWithinItsCaptureHop)
{
    for (double rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
        for (int rangeIndex : { near10ms, range50ms, range100ms, range200ms })
        {
            SCOPED_TRACE (rate);
            SCOPED_TRACE (rangeIndex);
            AlignmentEngine e;
            e.prepare (rate, rangeIndex);
            const auto s = rangeSettings (rangeIndex);
            auto pair = noisePair (rate, 1000.5, (double) e.estimator.analysisSize / rate + 0.1);
            enginetest::runMono (e, pair.track, &pair.reference, s, 4096);
            auto& est = e.estimator;
            est.abandonCycle();
            est.beginCapture();
            est.captureSlice (0);
            est.estimatorState = est.estimatorSlices > 1 ? brisquel::Estimator::captureRest : brisquel::Estimator::transformReference;
            est.estimatorSlice = est.estimatorSlices > 1 ? 1 : 0;
            if (est.estimatorSlices == 1)
                est.endCapture();
            int steps = 0;
            while (est.estimatorState != brisquel::Estimator::idle && steps < 10000)
            {
                est.estimatorStep (s, e.sampleRate, e.delay, e.motion.tracker, e.snapshot);
                ++steps;
            }
            EXPECT_TRUE (est.decisionFound);
            EXPECT_LT (steps * est.estimatorStepInterval, est.estimatorHop) << steps << " steps";
        }
}

// ---- the window of a long Range, from provideRange to the audio thread --------------------------

TEST (EstimatorHandOver, aLongRangeWaitsForItsWindowThenTakesItAtABlockAndGivesTheOldOneBack)
{
    const double rate = 48000.0;
    AlignmentEngine e;
    e.prepare (rate, near10ms);
    const auto s200 = rangeSettings (range200ms);
    enginetest::startBlock (e, s200);
    EXPECT_EQ (e.delay.baseDelay, 9618) << "the delay follows the Range at once";
    EXPECT_FALSE (e.estimator.framesServeRange);
    EXPECT_EQ (e.estimator.frameScale, 1);

    // Without its window the estimator captures nothing.
    const auto pair = noisePair (rate, 9100.4, 3.5);
    std::vector<float> track (pair.track.begin(), pair.track.begin() + 24000);
    std::vector<float> reference (pair.reference.begin(), pair.reference.begin() + 24000);
    enginetest::runMono (e, track, &reference, s200);
    EXPECT_EQ (e.estimator.estimatorState, brisquel::Estimator::idle);

    e.provideRange (range200ms);
    EXPECT_EQ (e.offerState.load(), AlignmentEngine::offered);
    EXPECT_EQ (e.estimator.frameScale, 1) << "taken only by a block";
    const int phase = e.estimator.estimatorHopCounter % e.estimator.estimatorStepInterval;
    enginetest::startBlock (e, s200);
    EXPECT_EQ (e.offerState.load(), AlignmentEngine::givenBack);
    EXPECT_EQ (e.estimator.frameScale, 8);
    EXPECT_TRUE (e.estimator.framesServeRange);
    EXPECT_EQ (e.sharedFrameScale.load(), 8);
    EXPECT_EQ (e.estimator.estimatorHopCounter, phase)
        << "the capture points keep their place on the step grid";
    EXPECT_EQ (e.offeredEstimator.analysisSize, 8192) << "the old one, given back";

    e.provideRange (range200ms);
    EXPECT_EQ (e.offerState.load(), AlignmentEngine::noOffer);
    EXPECT_TRUE (e.offeredEstimator.estimatorReferenceRing.empty()) << "freed by provideRange";

    // From here the long window learns the 190 ms offset like one prepared for it.
    e.reset();
    const auto lock = runPair (e, pair, rate, s200);
    EXPECT_GT (lock.firstCommit, 0.0);
    EXPECT_NEAR (lock.offset, 9100.4f, 0.05f);

    // Back to a near Range: it waits for the near window again, which frees the long one.
    const auto s10 = rangeSettings (near10ms);
    enginetest::startBlock (e, s10);
    EXPECT_FALSE (e.estimator.framesServeRange);
    e.provideRange (near10ms);
    enginetest::startBlock (e, s10);
    EXPECT_EQ (e.estimator.frameScale, 1);
    e.provideRange (near10ms);
    EXPECT_TRUE (e.offeredEstimator.estimatorReferenceRing.empty());
}

TEST (EstimatorHandOver, anOfferForAnotherRangeIsReplacedAndOneAlreadyInPlaceIsNotBuilt)
{
    const double rate = 96000.0;
    AlignmentEngine e;
    e.prepare (rate, range100ms);
    EXPECT_EQ (e.estimator.frameScale, 4);
    e.provideRange (range100ms);
    EXPECT_EQ (e.offerState.load(), AlignmentEngine::noOffer) << "the window in place serves it";

    e.provideRange (range50ms);
    EXPECT_EQ (e.offeredScale.load(), 2);
    e.provideRange (range200ms);   // changed its mind before a block took the first
    EXPECT_EQ (e.offerState.load(), AlignmentEngine::offered);
    EXPECT_EQ (e.offeredScale.load(), 8);
    EXPECT_EQ (e.offeredEstimator.analysisSize, 131072);

    // A block at +/-50 ms does not take a +/-200 ms window.
    enginetest::startBlock (e, rangeSettings (range50ms));
    EXPECT_EQ (e.offerState.load(), AlignmentEngine::offered);
    EXPECT_EQ (e.estimator.frameScale, 4);
    EXPECT_FALSE (e.estimator.framesServeRange);

    // prepare drops any offer and sizes for the Range it is given.
    e.prepare (rate, range50ms);
    EXPECT_EQ (e.offerState.load(), AlignmentEngine::noOffer);
    EXPECT_EQ (e.estimator.frameScale, 2);
}

TEST (EstimatorHandOver, aRangeChangeInTheMiddleOfACycleAbandonsItsFrames)
{
    const double rate = 48000.0;
    AlignmentEngine e;
    e.prepare (rate, near10ms);
    const auto pair = noisePair (rate, 40.0, 1.0);
    std::vector<float> track (pair.track.begin(), pair.track.begin() + 4096 + 600);
    std::vector<float> reference (pair.reference.begin(), pair.reference.begin() + 4096 + 600);
    enginetest::runMono (e, track, &reference, rangeSettings (near10ms), 32);
    ASSERT_NE (e.estimator.estimatorState, brisquel::Estimator::idle) << "a cycle runs";
    enginetest::startBlock (e, rangeSettings (range200ms));
    EXPECT_EQ (e.estimator.estimatorState, brisquel::Estimator::idle);   // its lag search could not hold the new Range
}
}   // namespace
