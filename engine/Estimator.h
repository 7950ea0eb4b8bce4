#pragma once

#include "AlignSettings.h"
#include "Complex.h"
#include "MotionTracker.h"
#include "RealFftPlan.h"

#include <cstdint>
#include <vector>

namespace brisquel
{
struct OutputDelay;
struct PublishedSnapshot;

// The offset and polarity estimator: rings of the last N mono samples of each side (N =
// analysisSize), a windowed capture every half frame, and a fourteen-step cycle that smooths the
// spectra, searches the whitened correlation inside the Range, rates its peak against the spread
// of the correlation, refines the lag below a sample and commits an alignment to the delay when
// successive cycles agree.
struct Estimator
{
    // estimatorState: idle, or the step of the cycle that runs next (at most half a transform's
    // work per step, so that no block carries a whole one).
    enum Step : int32_t
    {
        idle = 0,
        transformReference = 1,        // each transform in two steps of half its passes
        transformReferenceRest = 2,
        transformTrack = 3,
        transformTrackRest = 4,
        smooth = 5,       // the one-pole smoothing of the spectra and the whitening guard
        whiten = 6,       // the whitened cross-spectrum, ready for the inverse transform
        whitenedCorrelation = 7,
        whitenedCorrelationRest = 8,
        peakSearch = 9,   // the peak and its rival
        peakScore = 10,   // its robust z-score (a median and a MAD)
        turnBins = 11,    // the bins' cross terms turned by the peak's lag
        weighBins = 12,   // their weights for the fit
        binPhases = 13,   // their residual phases
        decide = 14       // the fit's slope, the gates, the agreement and the commit
    };

    static constexpr float noCandidate = 1.0e9f;   // lastCandidateOffset before the first candidate

    int32_t analysisSize = 0;            // N: 8192, 16384 or 32768
    int32_t analysisTransformSize = 0;   // always equal to analysisSize
    int32_t estimatorHop = 0;            // N / 2, samples between capture points
    int32_t estimatorHopCounter = 0;
    int32_t estimatorRingIndex = 0;      // next write position of both rings
    int32_t estimatorRingMask = 0;
    std::vector<float> estimatorReferenceRing;
    std::vector<float> estimatorTrackRing;
    std::vector<float> analysisWindow;   // periodic Hann
    RealFftPlan analysisFft;             // the frames are real: N points through a transform of N / 2
    // N / 2 + 1 values each: the windowed frame (its N samples as pairs), its spectrum (bins 0 .. N / 2),
    // and for frameReference then the whitened correlation (N real lags as pairs, correlationAt).
    std::vector<Complex> frameReference;
    std::vector<Complex> frameTrack;
    std::vector<Complex> smoothedCross;    // track x conjugate (reference), bins 0 .. N / 2
    std::vector<float> smoothedReferencePower;
    std::vector<float> smoothedTrackPower;
    int32_t estimatorState = idle;
    int32_t estimatorStepCounter = 0;
    int32_t estimatorStepInterval = 1;   // N / 64 once prepared: the cycle's steps within the hop of N / 2
    float lastCandidateOffset = noCandidate;
    int32_t lastCandidatePolarity = +1;
    int32_t agreementCount = 0;
    double frameReferenceEnergy = 0.0;
    double frameTrackEnergy = 0.0;
    int32_t estimatorReceived = 0;       // samples since a reset or a silence both sides shared, up to N
    double coherentPeak = 0.0;           // the whitened peak a fully coherent pair with these spectra would reach
    double leakageFloor = 0.0;           // sqrt (Pr Pt) of a bin that holds only the window's leakage
    float whiteningLevel = 0.0f;         // the guard added to sqrt (Pr Pt) in the whitening (step 5, for step 6)
    float noiseCoherence = 0.0f;         // the coherence below which a bin is left out of the whitening (likewise)
    std::vector<float> lagMagnitudes;    // |w| over the searched lags, for their median and MAD (widest Range)
    std::vector<int32_t> selectionCounts;   // the median's work space (selectByBits)
    std::vector<float> selectionKept;
    std::vector<float> binPhase;         // residual phase and weight of each fitted bin, 0 .. N / 4
    std::vector<float> binWeight;
    std::vector<float> turnedCross;      // the fit's work: bins 1 .. N / 4 turned by the lag, real values then imaginary
    std::vector<double> fitWeight;       // and their weights

    // The peak search's findings (steps 9 and 10), for the fit and the decision (steps 11 to 14).
    int32_t searchedLags = 0;            // how many of lagMagnitudes the search filled
    int32_t decisionLag = 0;
    float decisionPeak = 0.0f;           // w at that lag
    float decisionScore = 0.0f;          // its robust z-score over the searched lags
    float decisionRival = 0.0f;          // the highest other peak more than one lag away, relative to it
    bool decisionFound = false;
    bool decisionAmbiguous = false;      // that rival reached ambiguousShare of the peak

    void prepare (double sampleRate);
    void reset();           // empty rings, no cycle, nothing learned
    void clearLearning();   // Re-learn: the smoothed spectra, the cycle and the candidate go
    void clearSmoothedSpectra();
    void forgetCandidate();   // the next candidate has nothing to agree with

    // Per analysed sample: the rings, a capture every half frame, one step while a cycle runs.
    void estimatorFeed (float reference, float track, const AlignSettings& settings, double sampleRate,
                        OutputDelay& delay, MotionTracker& tracker, PublishedSnapshot& snapshot);
    // Samples that can go in before the one that reaches a capture point or a step (0: the next one
    // does), and a run of at most that many: the rings and the counters, nothing else.
    int samplesBeforeEvent() const;
    void feedRun (const float* reference, const float* track, int count);
    void captureAnalysisFrames();
    // The step named by estimatorState; the last one publishes the confidence and may commit.
    void estimatorStep (const AlignSettings& settings, double sampleRate, OutputDelay& delay, MotionTracker& tracker,
                        PublishedSnapshot& snapshot);

    // The whitened correlation at lag tau (negative lags wrap to the end), after step 7.
    float correlationAt (int tau) const
    {
        return reinterpret_cast<const float*> (frameReference.data())[tau & estimatorRingMask];
    }

    // The heavier steps, in Estimator.cpp.
    bool smoothSpectra (const AlignSettings& settings, double sampleRate);   // false: the sums were not finite
    void whitenCross();
    void findPeak (int range);
    void scorePeak();
    // The sub-sample fit in four steps: the bins turned by the lag, weighed, their phases, the slope.
    void turnBinsByLag (int lag, int sign);
    void weighBinsForFit();
    void phasesForFit();
    float refineLag (int& lag);   // the fraction of a sample; may move the whole lag
    // The tracker learns from every decision: a lock, whether the lock still holds, and which
    // detections belong to the source it follows (those are not committed).
    void decideAndCommit (const AlignSettings& settings, OutputDelay& delay, MotionTracker& tracker,
                          PublishedSnapshot& snapshot);
};
} // namespace brisquel
