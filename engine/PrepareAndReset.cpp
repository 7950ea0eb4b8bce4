// Preparation and reset of the whole engine, Re-learn, and the audio-thread side of a restore.
// Each stage prepares and resets its own state; here is only the order in which they do.
#include "AlignmentEngine.h"

#include <cmath>
#include <thread>

namespace brisquel
{
void AlignmentEngine::prepare (double sr)
{
    const double previousRate = sampleRate;
    const bool wasPrepared = prepared;
    sampleRate = (sr > 1000.0 && std::isfinite (sr)) ? sr : 48000.0;   // also catches NaN and infinity

    phaseCorrection.prepare (sampleRate, wasPrepared && sampleRate == previousRate);
    phaseCorrection.adoptAlignment (delay.offsetSamples, delay.polarity);   // kept phasors belong to the kept alignment
    delay.prepare (sampleRate, phaseCorrection.frameSize);
    estimator.prepare (sampleRate);
    motion.prepare (sampleRate, spectralFrameSizeFor (sampleRate), estimator.estimatorStepInterval);
    meters.prepare (sampleRate);
    snapshot.publishBandLayout (phaseCorrection.bandCentres.data(), phaseCorrection.bandCount);

    sharedSampleRate.store (sampleRate);
    sharedFrameSize.store (phaseCorrection.frameSize);
    prepared = true;
    reset();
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
} // namespace brisquel
