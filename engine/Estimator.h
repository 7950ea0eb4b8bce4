#pragma once

#include "AlignSettings.h"
#include "Complex.h"
#include "EngineRules.h"
#include "EstimatorKernels.h"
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
//
// A long Range's window is frameScale times the near Ranges' (EngineRules.h): then the capture
// and every step go in frameScale slices, one per step interval, each doing a frameScale-th of
// the work, so that no block carries more than at the near Ranges. The slices give the bits of
// the whole (EstimatorKernels.h, RealFftPlan's parts).
struct Estimator
{
    // estimatorState: idle, or the step of the cycle that runs next (at most half a transform's
    // work per step at the near Ranges, so that no block carries a whole one).
    enum Step : int32_t
    {
        idle = 0,
        transformReference = 1,   // each transform in two steps of half its passes
        transformReferenceRest = 2,
        transformTrack = 3,
        transformTrackRest = 4,
        smooth = 5,   // the one-pole smoothing of the spectra and the whitening guard
        whiten = 6,   // the whitened cross-spectrum, ready for the inverse transform
        whitenedCorrelation = 7,
        whitenedCorrelationRest = 8,
        peakSearch = 9,    // the peak and its rival
        peakScore = 10,    // its robust z-score (a median and a MAD)
        turnBins = 11,     // the bins' cross terms turned by the peak's lag
        weighBins = 12,    // their weights for the fit
        binPhases = 13,    // their residual phases
        decide = 14,       // the fit's slope, the gates, the agreement and the commit
        captureRest = 15   // a long window's capture after its first slice
    };

    static constexpr float noCandidate = 1.0e9f;   // lastCandidateOffset before the first candidate

    int32_t analysisSize = 0;            // N: 8192, 16384 or 32768 at the near Ranges, up to 8 times that
    int32_t analysisTransformSize = 0;   // always equal to analysisSize
    int32_t estimatorHop = 0;            // N / 2, samples between capture points
    int32_t estimatorHopCounter = 0;
    int32_t estimatorRingIndex = 0;   // next write position of both rings
    int32_t estimatorRingMask = 0;
    std::vector<float> estimatorReferenceRing;
    std::vector<float> estimatorTrackRing;
    std::vector<float> analysisWindow;   // periodic Hann
    RealFftPlan analysisFft;             // the frames are real: N points through a transform of N / 2
    // N / 2 + 1 values each: the windowed frame (its N samples as pairs), its spectrum (bins 0 .. N / 2),
    // and for frameReference then the whitened correlation (N real lags as pairs, correlationAt).
    std::vector<Complex> frameReference;
    std::vector<Complex> frameTrack;
    std::vector<Complex> smoothedCross;   // track x conjugate (reference), bins 0 .. N / 2
    std::vector<float> smoothedReferencePower;
    std::vector<float> smoothedTrackPower;
    int32_t estimatorState = idle;
    int32_t estimatorStepCounter = 0;
    int32_t estimatorStepInterval = 1;   // the near Ranges' N / 64 once prepared: the cycle's steps within the hop of N / 2
    int32_t frameScale = 1;              // N over the near Ranges' N: 1, 2, 4 or 8
    int32_t estimatorSlices = 1;         // calls per step of the cycle: frameScale
    int32_t transformSlices = 1;         // calls per transform step: frameScale, two or three times that above 50 kHz
    int32_t scoreSlices = 1;             // the score's share of work per call: frameScale, twice that above 50 kHz
                                         // (it takes as many calls as it needs)
    int32_t estimatorSlice = 0;          // the call of the step that runs next
    bool framesServeRange = true;        // false while the Range in force wants another N: no capture, no cycle
    float correlationScale = 1.0f;       // 1 / N: the whitened correlation's inverse transform is left unscaled
    float lastCandidateOffset = noCandidate;
    int32_t lastCandidatePolarity = +1;
    int32_t agreementCount = 0;
    double frameReferenceEnergy = 0.0;
    double frameTrackEnergy = 0.0;
    int32_t estimatorReceived = 0;          // samples since a reset or a silence both sides shared, up to N
    double coherentPeak = 0.0;              // the whitened peak a fully coherent pair with these spectra would reach
    double leakageFloor = 0.0;              // sqrt (Pr Pt) of a bin that holds only the window's leakage
    float whiteningLevel = 0.0f;            // the guard added to sqrt (Pr Pt) in the whitening (step 5, for step 6)
    float noiseCoherence = 0.0f;            // the coherence below which a bin is left out of the whitening (likewise)
    std::vector<float> lagMagnitudes;       // |w| over the searched lags, for their median and MAD (widest Range served)
    std::vector<int32_t> selectionCounts;   // the median's work space (selectByBits)
    std::vector<float> selectionKept;
    std::vector<float> binPhase;   // residual phase and weight of each fitted bin, 0 .. N / 4
    std::vector<float> binWeight;
    std::vector<float> turnedCross;   // the fit's work: bins 1 .. N / 4 turned by the lag, real values then imaginary
    std::vector<double> fitWeight;    // and their weights

    // What a step carries from one of its slices to the next.
    struct SliceWork
    {
        int32_t captureFirst = 0;               // the ring's index at the capture point: the frame's oldest sample
        int32_t captureReceived = 0;            // what the ring had received then
        PartialSums referenceSums, trackSums;   // the capture's energies, then the smoothing's power sums
        float j = 0.0f, oneMinusJ = 1.0f;       // the smoothing's factor, fixed at its first slice
        PartialSums coherentSums;               // the whitening's
        int32_t range = 0;                      // the peak search's, fixed at its first slice
        float peakValue[4] = {};
        int32_t peakLag[4] = {};
        BitSelection selection;    // the score's median, then its MAD
        int32_t scorePhase = 0;    // 0 the median, 1 the deviations from it, 2 their median, 3 beyond the Range
        float beyondPeak = 0.0f;   // the highest |w| beyond the Range so far (long Ranges)
        int32_t scoreCursor = 0;
        float median = 0.0f;
        double fitSum[4] = {}, fitTotal[4] = {};   // the fit's partial sums (bin k in k mod 4)
        double slopeTotal = 0.0, movedSlopeSum = 0.0;
        int32_t fitCursor = 0;      // bins the fit has summed
        bool fitMoving = false;     // summing again about the neighbouring lag
        int32_t fitMove = 0;        // whole lags the fit moved the peak by
        float fitFraction = 0.0f;   // the fraction of a sample it found
    };
    SliceWork work;

    // The peak search's findings (steps 9 and 10), for the fit and the decision (steps 11 to 14).
    int32_t searchedLags = 0;   // how many of lagMagnitudes the search filled
    int32_t decisionLag = 0;
    float decisionPeak = 0.0f;    // w at that lag
    float decisionScore = 0.0f;   // its robust z-score over the searched lags
    float decisionRival = 0.0f;   // the highest other peak more than one lag away, relative to it
    bool decisionFound = false;
    bool decisionAmbiguous = false;   // that rival reached ambiguousShare of the peak

    // Sizes everything for the window of `rangeIndex` (the near Ranges share one; each long Range
    // has its own): the estimator serves the Ranges of that window.
    void prepare (double sampleRate, int rangeIndex);
    bool servesRange (double sampleRate, int rangeIndex) const { return analysisScaleFor (sampleRate, rangeIndex) == frameScale; }
    void reset();           // empty rings, no cycle, nothing learned
    void clearLearning();   // Re-learn: the smoothed spectra, the cycle and the candidate go
    void clearSmoothedSpectra();
    void forgetCandidate();   // the next candidate has nothing to agree with
    void abandonCycle();      // a running cycle stops where it is: its frames are of another Range

    // Per analysed sample: the rings, a capture every half frame, one step while a cycle runs.
    void estimatorFeed (float reference, float track, const AlignSettings& settings, double sampleRate,
                        OutputDelay& delay, MotionTracker& tracker, PublishedSnapshot& snapshot);
    // Samples that can go in before the one that reaches a capture point or a step (0: the next one
    // does), and a run of at most that many: the rings and the counters, nothing else.
    int samplesBeforeEvent() const;
    void feedRun (const float* reference, const float* track, int count);
    void captureAnalysisFrames();   // the whole capture at once, as at a capture point of the near Ranges
    void beginCapture();
    void captureSlice (int slice);
    void endCapture();
    // The step named by estimatorState; the last one publishes the confidence and may commit.
    void estimatorStep (const AlignSettings& settings, double sampleRate, OutputDelay& delay, MotionTracker& tracker,
                        PublishedSnapshot& snapshot);

    // The whitened correlation at lag tau (negative lags wrap to the end), after step 8: the
    // unscaled inverse times 1 / N, the same bits as the scaled inverse.
    float correlationAt (int tau) const
    {
        return reinterpret_cast<const float*> (frameReference.data())[tau & estimatorRingMask] * correlationScale;
    }

    // The heavier steps, in Estimator.cpp, each one slice of its step (the whole of it when
    // estimatorSlices is 1).
    bool smoothSpectra (const AlignSettings& settings, double sampleRate, int slice);   // false: the sums were not finite
    void whitenCross (int slice);
    void findPeak (int range, int slice);
    bool scorePeak (int slice);   // true when the score is known
    bool lookBeyondTheRange();    // a long Range's last part of the score; true when done
    // The sub-sample fit in four steps: the bins turned by the lag, weighed, their phases, the slope.
    void turnBinsByLag (int lag, int sign, int slice);
    void weighBinsForFit (int slice);
    void phasesForFit (int slice);
    bool fitSlope (int slice);   // the slope's sums, true when the fraction is known
    void rivalsOf (int chosen);
    void takeFirstArrival (double median, double spread);
    bool periodicAlias (int lag, int highest, float height) const;
    bool laterOnItsSide (int lag, int chosenLag) const;
    int32_t firstArrivalGap = 0;   // samples: the latest a reflection comes after the direct sound
    float refineLag (int& lag);    // the fraction of a sample; may move the whole lag
    // The tracker learns from every decision: a lock, whether the lock still holds, and which
    // detections belong to the source it follows (those are not committed).
    void decideAndCommit (const AlignSettings& settings, OutputDelay& delay, MotionTracker& tracker,
                          PublishedSnapshot& snapshot);

    // The step's slice is done: the next of its `slices`, or the next step.
    void nextSlice (Step next, int slices);
};
}   // namespace brisquel
