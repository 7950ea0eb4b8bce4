#pragma once

#include "AlignSettings.h"
#include "CorrelationMeters.h"
#include "EngineRules.h"
#include "Estimator.h"
#include "LearnedState.h"
#include "MotionFrames.h"
#include "OutputDelay.h"
#include "PhaseCorrection.h"
#include "PublishedSnapshot.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace brisquel
{
// 0 when x is not finite, otherwise x clamped to +-1000: one bad sample cannot poison the state.
float sanitizeSample (float x);
void sanitizeSamples (float* samples, int count);   // sanitizeSample on each, in place

// The signal processing of one plug-in instance, a plain record of its stages. Every buffer is
// sized in prepare(); nothing on the audio path allocates, locks or waits.
//
// One block: process() serves the requests of other threads, applies a new Range or mode, then
// for every sample runs the analysis (meters, estimator, measurement path, spectral analysis)
// and the track's output step (delay and crossfade, then the spectral filter), and publishes.
class AlignmentEngine
{
public:
    AlignmentEngine() = default;
    AlignmentEngine (const AlignmentEngine&) = delete;
    AlignmentEngine& operator= (const AlignmentEngine&) = delete;

    // ---- the stages ---------------------------------------------------------------------------
    PublishedSnapshot snapshot;        // the only engine data the editor and the timer read
    OutputDelay delay;                 // OutputDelay.h: the track's delay, crossfade, measurement path
    Estimator estimator;               // Estimator.h: offset and polarity
    MotionFrames motion;               // MotionFrames.h: the short frames and the tracker of a moving source
    PhaseCorrection phaseCorrection;   // PhaseCorrection.h: the spectral stage of Time + Spectral
    CorrelationMeters meters;          // CorrelationMeters.h: "before" and "after"

    // ---- lifecycle (host preparation thread), PrepareAndReset.cpp -----------------------------
    // Every stage for the rate, the estimator for the window of `rangeIndex` (the Range the
    // parameters hold): a block whose Range needs another window waits for provideRange's.
    void prepare (double sampleRate, int rangeIndex = AlignSettings {}.rangeIndex);
    void reset();

    // ---- message or host thread, never the audio thread (PrepareAndReset.cpp) ------------------
    // When the estimator in place (or on offer) is not the one for the window of `rangeIndex`,
    // builds that one and offers it to the audio thread, which takes it at the start of a block
    // whose Range wants it; frees the estimator an earlier exchange gave back. The processor's
    // timer calls it, so a long Range's memory is held only while such a Range is in use.
    void provideRange (int rangeIndex);

    // ---- audio thread, AlignmentEngine.cpp ----------------------------------------------------
    // `inputCopy`, where given, receives each track channel's input as the engine sanitises it
    // (numSamples per channel, prepared or not): a caller that keeps the dry input gets it
    // without another pass over the block.
    void process (float* const* trackChannels, int trackCount,
                  const float* const* referenceChannels, int referenceCount,
                  int numSamples, const AlignSettings& settings, float* const* inputCopy = nullptr);
    // Pairs into the analysis, reference first: analyse takes any number (at most chunkLength),
    // as runs between the estimator's events (analysisRun) and each event's sample alone
    // (analysisStep).
    static constexpr int chunkLength = 64;   // samples the block routine sanitises and mixes at a time
    void analyse (const float* reference, const float* track, int count, const AlignSettings& settings);
    void analysisRun (const float* reference, const float* track, int count, const AlignSettings& settings);
    void analysisStep (float reference, float track, const AlignSettings& settings);
    void feedAnalysis (const float* reference, const float* own, int count, const AlignSettings& settings);
    void publishStatus (const AlignSettings& settings);
    // The estimator's last cycles agree with the alignment in force (after its commit, or without
    // one when the pair was aligned already): what the spectral stage waits for before it corrects.
    bool estimatorConfirmsAlignment() const;
    void spectralFollowsAlignment (const AlignSettings& settings);   // once per run or lone sample

    // At a block start (PrepareAndReset.cpp).
    void clearLearning();
    void applyPendingRestore (const LearnedState& state);
    void servePendingRestore();    // applies a waiting restore if its lock is free right now
    void takeOfferedEstimator();   // puts an offered estimator in place if the Range in force wants it

    // ---- any thread ---------------------------------------------------------------------------
    int computeLatency (const AlignSettings& settings) const;
    LearnedState getLearnedState() const;
    void setLearnedState (const LearnedState& state);   // message / host thread
    void requestClear() { clearRequested.exchange (true); }

    // ---- configuration ------------------------------------------------------------------------
    double sampleRate = 48000.0;
    bool prepared = false;             // until prepare, every block, feed and reset is ignored
    bool spectralMode = false;         // Time + Spectral in force
    int32_t activeTrackChannels = 0;   // track channels of the previous block

    // ---- hand-over between threads ------------------------------------------------------------
    std::atomic<bool> clearRequested { false };   // editor -> audio: Re-learn
    std::atomic<bool> restorePending { false };   // a restored state waits in pendingRestore
    LearnedState pendingRestore { false, 0.0, +1, {} };
    std::atomic<bool> restoreLock { false };   // spin flag guarding pendingRestore

    // Copies of sampleRate and frameSize for computeLatency and the learned-state calls, which
    // run on other threads than prepare(): written at the end of prepare, read anywhere.
    std::atomic<double> sharedSampleRate { 48000.0 };
    std::atomic<int32_t> sharedFrameSize { 0 };

    // The estimator for another window, from provideRange to the audio thread and back. The
    // audio thread takes an offer by compare-and-swap (offered to taking), exchanges the two
    // estimators (their buffers move, nothing is allocated) and gives the old one back; the
    // other side frees it and builds offers only while it holds the state.
    enum Offer : int32_t
    {
        noOffer = 0,
        offered = 1,    // offeredEstimator is ready for the audio thread
        taking = 2,     // the audio thread is exchanging it
        givenBack = 3   // offeredEstimator holds the old estimator, to free
    };
    Estimator offeredEstimator;
    std::atomic<int32_t> offerState { noOffer };
    std::atomic<int32_t> offeredScale { 0 };       // the offer's frameScale, for provideRange
    std::atomic<int32_t> sharedFrameScale { 1 };   // the estimator in place's, likewise
    std::mutex provisionLock;                      // prepare against provideRange; never the audio thread
};
}   // namespace brisquel
