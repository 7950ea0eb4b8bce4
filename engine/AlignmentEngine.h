#pragma once

#include "AlignSettings.h"
#include "Complex.h"
#include "EngineRules.h"
#include "FftPlan.h"
#include "LearnedState.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace brisquel
{
struct SincTable;

// 0 when x is not finite, otherwise x clamped to +-1000: one bad sample cannot poison the state.
float sanitizeSample (float x);
void sanitizeSamples (float* samples, int count);   // sanitizeSample on each, in place

// Correlation coefficient of two smoothed power sums; 0 while either side is (nearly) silent.
float correlation (double cross, double powerA, double powerB);

// The signal processing of one plug-in instance. A plain record: every buffer is sized in
// prepare(), nothing on the audio path allocates, locks or waits.
class AlignmentEngine
{
public:
    AlignmentEngine() = default;
    AlignmentEngine (const AlignmentEngine&) = delete;
    AlignmentEngine& operator= (const AlignmentEngine&) = delete;

    // ---- lifecycle (host preparation thread) ------------------------------------------------
    void prepare (double sampleRate);
    void reset();
    void buildBandLayout();   // part of prepare: 1/6-octave bands and the per-bin maps

    // ---- audio thread -----------------------------------------------------------------------
    void process (float* const* trackChannels, int trackCount,
                  const float* const* referenceChannels, int referenceCount,
                  int numSamples, const AlignSettings& settings);
    void analysisStep (float reference, float track, const AlignSettings& settings);
    void analysisBegin (float reference, float track, const AlignSettings& settings);
    void analysisEnd (float reference, float measuredTrack, const AlignSettings& settings);
    void feedAnalysis (const float* reference, const float* own, int count, const AlignSettings& settings);
    void publishStatus (const AlignSettings& settings);

    void clearLearning();
    void clearSmoothedSpectra();
    void applyPendingRestore (const LearnedState& state);
    void servePendingRestore();   // applies a waiting restore if its lock is free right now

    float readFractional (const float* line, int writeIndex, float delay) const;

    // A fractional read split in two: where its 32 samples are and which table row weighs them,
    // then the weighted sums of up to maxReads reads at once.
    struct TapRead
    {
        const float* newest;   // sample t is newest[-t]
        const float* taps;     // table row
    };
    static constexpr int maxReads = 5;   // two channels, twice while fading, plus the measurement
    TapRead prepareRead (const float* line, int writeIndex, float delay, float* scratch) const;
    static void sumTapReads (const TapRead* reads, int count, float* out);
    void commitAlignment (float offset, int sign);
    float clampToRange (float offset) const;   // to +-rangeSamples
    void applyRange (int index);
    void applyPolarityOverride (const AlignSettings& settings);

    // estimator
    void estimatorFeed (float reference, float track, const AlignSettings& settings);
    void captureAnalysisFrames();
    void estimatorStep (const AlignSettings& settings);

    // spectral stage
    void clearSpectralStreams();
    void spectralAnalysisFeed (float correctedTrack, float delayedReference, const AlignSettings& settings);
    void analyseSpectralFrame (const AlignSettings& settings);
    void buildBinCorrection (float amount);
    void spectralOutputFeed (float* samples, int channelCount, const AlignSettings& settings);
    void processOutputFrame (int channelCount, const AlignSettings& settings);
    void publishBands (float amount);

    // ---- any thread ---------------------------------------------------------------------------
    int computeLatency (const AlignSettings& settings) const;
    LearnedState getLearnedState() const;
    void setLearnedState (const LearnedState& state);  // message / host thread
    void requestClear() { clearRequested.exchange (true); }

    // ---- published snapshot: written by the audio thread (and setLearnedState), read anywhere --
    std::atomic<float> publishedOffsetSamples { 0.0f };
    std::atomic<float> publishedOffsetMs { 0.0f };
    std::atomic<float> publishedConfidence { 0.0f };
    std::atomic<float> publishedCorrelationBefore { 0.0f };
    std::atomic<float> publishedCorrelationAfter { 0.0f };
    std::atomic<int32_t> publishedPolarity { +1 };
    std::atomic<bool> publishedReferencePresent { false };
    std::atomic<bool> publishedTrackPresent { false };
    std::atomic<int32_t> publishedBandCount { 0 };
    std::array<std::atomic<float>, maxBands> publishedBandCentre {};
    std::array<std::atomic<float>, maxBands> publishedBandPhaseApplied {};
    std::array<std::atomic<float>, maxBands> publishedBandPhase {};
    std::array<std::atomic<float>, maxBands> publishedBandCoherence {};

    // ---- configuration and output alignment ----------------------------------------------------
    double sampleRate = 48000.0;
    const SincTable* sincTable = nullptr;   // the process-wide table, set by prepare
    bool prepared = false;
    int32_t maxDelaySpan = 0;
    int32_t baseDelay = 0;            // rangeSamples + delayMargin; 0 until a Range is applied
    int32_t appliedRangeIndex = -1;
    bool spectralMode = false;
    int32_t rangeSamples = 0;
    std::array<std::vector<float>, 2> trackLines;
    int32_t lineMask = 0;
    int32_t lineWriteIndex = 0;
    int32_t activeTrackChannels = 0;  // track channels of the previous block
    float currentDelay = 0.0f;
    float targetDelay = 0.0f;
    float currentGain = 1.0f;
    float targetGain = 1.0f;
    int32_t fadePosition = 0;
    int32_t fadeLength = 1;
    bool fading = false;
    float offsetSamples = 0.0f;       // positive: the track is late
    int32_t polarity = +1;
    std::vector<float> fadeRamp;
    std::vector<float> referenceLine;
    int32_t referenceMask = 0;
    int32_t referenceWriteIndex = 0;

    // ---- estimator ------------------------------------------------------------------------------
    int32_t analysisSize = 0;
    int32_t analysisTransformSize = 0;
    int32_t estimatorHop = 0;
    int32_t estimatorHopCounter = 0;
    int32_t estimatorRingIndex = 0;
    int32_t estimatorRingMask = 0;
    std::vector<float> estimatorReferenceRing;
    std::vector<float> estimatorTrackRing;
    std::vector<float> analysisWindow;
    FftPlan analysisFft;
    std::vector<Complex> frameReference;
    std::vector<Complex> frameTrack;
    std::vector<Complex> smoothedCross;
    std::vector<float> smoothedReferencePower;
    std::vector<float> smoothedTrackPower;
    int32_t estimatorState = 0;       // 0 idle, 1..6 the next step to run
    int32_t estimatorStepCounter = 0;
    int32_t estimatorStepInterval = 1;
    float lastCandidateOffset = 1.0e9f;  // 1.0e9: no candidate yet
    int32_t lastCandidatePolarity = +1;
    int32_t agreementCount = 0;
    double frameReferenceEnergy = 0.0;
    double frameTrackEnergy = 0.0;
    double meanReferencePower = 0.0;
    double meanTrackPower = 0.0;

    // ---- spectral stage and measurement path ----------------------------------------------------
    int32_t frameSize = 0;
    int32_t frameHop = 0;
    int32_t frameMask = 0;
    int32_t spectralRingIndex = 0;
    int32_t spectralHopCounter = 0;
    FftPlan spectralFft;
    std::vector<float> frameWindow;
    std::array<std::vector<float>, 2> spectralInput;
    std::array<std::vector<float>, 2> spectralOutput;
    std::vector<Complex> outputFrame;
    std::vector<Complex> binCorrection;
    int32_t bandCount = 0;
    std::vector<int32_t> binBand;
    std::vector<int32_t> binLowerBand;
    std::vector<int32_t> binUpperBand;
    std::vector<float> binFraction;
    std::vector<float> bandCentres;
    std::vector<Complex> bandCross;
    std::vector<Complex> bandPhasor;
    std::vector<float> bandReferenceEnergy;
    std::vector<float> bandTrackEnergy;
    std::vector<int32_t> bandBinCount;
    std::vector<Complex> frameBandCross;
    std::vector<float> frameBandReferenceEnergy;
    std::vector<float> frameBandTrackEnergy;
    std::vector<float> measureLine;
    int32_t measureWriteIndex = 0;
    std::vector<float> spectralTrackRing;
    std::vector<float> spectralReferenceRing;
    std::vector<Complex> spectralFrame;
    std::vector<Complex> referenceSpectrum;
    int32_t spectralAnalysisIndex = 0;
    int32_t spectralAnalysisCounter = 0;
    float spectralCorrelation = 0.0f;
    std::array<Complex, maxBands> anglePhasor {};   // the phasor bandAngle was computed from
    std::array<float, maxBands> bandAngle {};
    std::array<bool, maxBands> angleKnown {};
    bool spectralCorrelationValid = false;

    // ---- correlation meters (one-pole sums, 0.3 s) ----------------------------------------------
    double beforeCross = 0.0;
    double beforeTrackPower = 0.0;
    double beforeReferencePower = 0.0;
    double afterCross = 0.0;
    double afterTrackPower = 0.0;
    double afterReferencePower = 0.0;
    double meterCoefficient = 0.999;

    // ---- hand-over between threads ----------------------------------------------------------------
    std::atomic<bool> clearRequested { false };   // editor -> audio: Re-learn
    std::atomic<bool> restorePending { false };   // a restored state waits in pendingRestore
    LearnedState pendingRestore { false, 0.0, +1, {} };
    std::atomic<bool> restoreLock { false };      // spin flag guarding pendingRestore

    // Copies of sampleRate and frameSize for computeLatency and the learned-state calls, which
    // run on other threads than prepare(): written at the end of prepare, read anywhere.
    std::atomic<double> sharedSampleRate { 48000.0 };
    std::atomic<int32_t> sharedFrameSize { 0 };

    // Derived sizes, exposed for tests and tools.
    int lineSize() const { return lineMask + 1; }
    int referenceLineSize() const { return referenceMask + 1; }
};
} // namespace brisquel
