// Preparation and reset of the whole engine, Re-learn, and the audio-thread side of a restore.
// Each stage prepares and resets its own state; here is only the order in which they do.
#include "AlignmentEngine.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

namespace brisquel
{
void AlignmentEngine::prepare (double sr, int rangeIndex)
{
    const std::lock_guard<std::mutex> provision (provisionLock);
    offeredEstimator = Estimator {};   // an offer for the old rate goes; no block runs meanwhile
    offerState.store (noOffer);

    const double previousRate = sampleRate;
    const bool wasPrepared = prepared;
    sampleRate = (sr > 1000.0 && std::isfinite (sr)) ? sr : 48000.0;   // also catches NaN and infinity

    phaseCorrection.prepare (sampleRate, wasPrepared && sampleRate == previousRate);
    phaseCorrection.adoptAlignment (delay.offsetSamples, delay.polarity);   // kept phasors belong to the kept alignment
    delay.prepare (sampleRate, phaseCorrection.frameSize);
    estimator.prepare (sampleRate, rangeIndex);
    sharedFrameScale.store (estimator.frameScale);
    motion.prepare (sampleRate, spectralFrameSizeFor (sampleRate), estimator.estimatorStepInterval);
    meters.prepare (sampleRate);
    snapshot.publishBandLayout (phaseCorrection.bandCentres.data(), phaseCorrection.bandCount);

    sharedSampleRate.store (sampleRate);
    sharedFrameSize.store (phaseCorrection.frameSize);
    prepared = true;
    reset();
}

void AlignmentEngine::provideRange (int rangeIndex)
{
    const std::lock_guard<std::mutex> provision (provisionLock);
    if (! prepared)
        return;   // prepare sizes for the Range it is given
    if (offerState.load (std::memory_order_acquire) == givenBack)
    {
        offeredEstimator = Estimator {};
        offerState.store (noOffer);
    }
    const double rate = sharedSampleRate.load();
    const int wanted = analysisScaleFor (rate, rangeIndex);
    const int32_t state = offerState.load (std::memory_order_acquire);
    if (state == taking)
        return;   // being exchanged this very moment: the next call sees how it went
    if (state == offered)
    {
        if (offeredScale.load() == wanted)
            return;
        int32_t expected = offered;
        if (! offerState.compare_exchange_strong (expected, noOffer))
            return;                        // taken meanwhile
        offeredEstimator = Estimator {};   // withdrawn: another Range is wanted now
    }
    if (sharedFrameScale.load() == wanted)
        return;

    Estimator fresh;
    fresh.prepare (rate, rangeIndex);
    fresh.reset();
    offeredEstimator = std::move (fresh);
    offeredScale.store (wanted);
    offerState.store (offered, std::memory_order_release);
}

void AlignmentEngine::takeOfferedEstimator()
{
    if (offerState.load (std::memory_order_acquire) != offered)
        return;
    int32_t expected = offered;
    if (! offerState.compare_exchange_strong (expected, taking, std::memory_order_acquire))
        return;
    if (! offeredEstimator.servesRange (sampleRate, delay.appliedRangeIndex))
    {
        offerState.store (offered, std::memory_order_release);   // another Range's: provideRange replaces it
        return;
    }
    // The capture points stay on the grid the spectral stage's frames were placed beside.
    const int phase = estimator.estimatorHopCounter % std::max (1, estimator.estimatorStepInterval);
    const int polarity = estimator.lastCandidatePolarity;
    std::swap (estimator, offeredEstimator);   // the buffers move: nothing is allocated or freed here
    estimator.estimatorHopCounter = phase;
    estimator.lastCandidatePolarity = polarity;
    sharedFrameScale.store (estimator.frameScale);
    offerState.store (givenBack, std::memory_order_release);
}

void AlignmentEngine::reset()
{
    if (! prepared)
        return;

    delay.reset();
    estimator.reset();
    motion.reset();
    phaseCorrection.reset();
    meters.reset();
    servePendingRestore();
    delay.snapToAlignment();   // also onto a restored alignment: a reset jumps, it does not fade
}

void AlignmentEngine::clearLearning()
{
    estimator.clearLearning();
    motion.clearLearning();
    phaseCorrection.clearLearning();
    snapshot.publishedConfidence.exchange (0.0f);
    delay.clearLearning();
    phaseCorrection.adoptAlignment (delay.offsetSamples, delay.polarity);
}

void AlignmentEngine::applyPendingRestore (const LearnedState& s)
{
    if (! s.valid)
        return;

    phaseCorrection.restoreBandPhases (s.bandPhase);
    auto offset = (float) (sampleRate * s.offsetSeconds);
    if (std::isnan (offset))
        offset = 0.0f;
    delay.applyRestoredAlignment (offset, s.polarity < 0 ? -1 : +1);
    phaseCorrection.adoptAlignment (delay.offsetSamples, delay.polarity);   // the saved phases are of the saved alignment
    // Whatever was being followed belongs to the state before: the restored alignment holds
    // until the estimator finds the source away from it.
    estimator.forgetCandidate();
    motion.clearLearning();
}

void AlignmentEngine::servePendingRestore()
{
    // Only tried, never waited for: when the loading thread holds the lock, the next block serves it.
    if (restorePending.load() && ! restoreLock.exchange (true))
    {
        applyPendingRestore (pendingRestore);
        restorePending.exchange (false);
        restoreLock.exchange (false);
    }
}

LearnedState AlignmentEngine::getLearnedState() const
{
    return snapshot.learnedState (sharedSampleRate.load());
}

void AlignmentEngine::setLearnedState (const LearnedState& state)
{
    // The audio side only ever tries this flag, so waiting here never blocks audio.
    while (restoreLock.exchange (true))
        std::this_thread::yield();
    pendingRestore = state;
    restorePending.exchange (true);
    restoreLock.exchange (false);

    snapshot.showLearnedState (state, sharedSampleRate.load());
}
}   // namespace brisquel
