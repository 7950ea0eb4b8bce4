#pragma once

#include "EngineRules.h"
#include "LearnedState.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace brisquel
{
// What the engine shows the other threads: written by the audio thread (and by a restore on the
// loading thread), each element by an atomic exchange of its own whenever its value changes,
// read with atomic loads anywhere.
// There is no lock around the whole: a reader can see values of two blocks side by side.
struct PublishedSnapshot
{
    std::atomic<float> publishedOffsetSamples { 0.0f };
    std::atomic<float> publishedOffsetMs { 0.0f };
    std::atomic<float> publishedConfidence { 0.0f };   // of the last completed estimator cycle
    std::atomic<float> publishedCorrelationBefore { 0.0f };
    std::atomic<float> publishedCorrelationAfter { 0.0f };
    std::atomic<int32_t> publishedPolarity { +1 };
    std::atomic<bool> publishedReferencePresent { false };
    std::atomic<bool> publishedTrackPresent { false };
    std::atomic<bool> publishedFollowing { false };   // the alignment glides after a moving source
    std::atomic<int32_t> publishedBandCount { 0 };
    std::array<std::atomic<float>, maxBands> publishedBandCentre {};
    std::array<std::atomic<float>, maxBands> publishedBandPhaseApplied {};   // times Spectral Amount
    std::array<std::atomic<float>, maxBands> publishedBandPhase {};          // what is saved
    std::array<std::atomic<float>, maxBands> publishedBandCoherence {};

    // The band layout, once per prepare.
    void publishBandLayout (const float* centres, int count);

    // The learned values as the snapshot shows them, for the saved state (any thread).
    LearnedState learnedState (double sampleRate) const;
    // A restored state shown at once, before the audio thread applies it (loading thread).
    void showLearnedState (const LearnedState& state, double sampleRate);
};
}   // namespace brisquel
