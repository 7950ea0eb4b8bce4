#pragma once

#include "AlignSettings.h"
#include "Complex.h"
#include "FftPlan.h"
#include "MotionTracker.h"
#include "RealFftPlan.h"

#include <array>
#include <cstdint>
#include <vector>

namespace brisquel
{
struct OutputDelay;

// Short frames of the measured pair for a source that moves: the measurement path's corrected
// track against the delayed reference, so the pair is already re-timed by the alignment in
// force, glide and all, and a frame measures only what is left over (a frame of the spectral
// stage's length, every quarter of one). Each frame on its own: the phase-transform correlation,
// searched near the tracker's prediction while following and over the whole Range otherwise,
// and its peak is the tracker's detection (MotionTracker.h), which moves the glide of the
// output. (A memory of several frames, turned on by the motion the tracker expects, only
// followed its own prediction through a sway's turn: the frames are left to the tracker.)
//
// The frames rest unless the tracker wants them. A frame's work is six pieces, one per slot;
// the slots come twice every estimator step interval, a quarter of one off the estimator's
// grid on either side, so that no 32 samples carry two heavy pieces of the engine's work
// (docs/ARCHITECTURE.md).
struct MotionFrames
{
    enum Piece : int32_t
    {
        none = 0,
        transform = 1,   // the frame windowed, both signals in one complex transform: its first passes
        transformRest = 2,
        whiten = 3,      // split, the cross-spectrum made unit
        correlate = 4,   // back to lags, in two halves
        correlateRest = 5,
        decide = 6   // the peak, the tracker, the glide or a moving lock
    };

    int32_t frameSize = 0;   // M: the spectral stage's frame length
    int32_t frameMask = 0;
    int32_t frameHop = 0;       // M / 4, eight slots
    int32_t gridInterval = 2;   // the estimator's step interval
    int32_t slotInterval = 1;   // half of it
    int32_t slotsPerFrame = 8;
    int32_t slotCounter = 0;    // samples since the last slot
    int32_t slotsToFrame = 0;   // slots before the next frame point
    int32_t nextPiece = none;
    int64_t frameCount = 0;             // frame points since the last reset
    int64_t capturedFrame = 0;          // the frame point the pieces work on
    int64_t steadyFrom = 0;             // the first frame point whose frame holds no change of the alignment
    std::vector<float> trackRing;       // corrected track, the last M samples
    std::vector<float> referenceRing;   // delayed reference
    int32_t ringIndex = 0;
    bool filling = false;         // the rings take the pairs (only while the tracker wants frames)
    std::vector<float> window;    // periodic Hann
    FftPlan fft;                  // M points
    RealFftPlan correlationFft;   // M real lags
    std::vector<Complex> frame;   // M values: the pair, then their spectrum
    std::vector<Complex> lags;    // the whitened cross-spectrum, then the correlation (M reals as pairs)
    double frameEnergy[2] = {};   // track and reference of the captured frame
    double whitenedPower = 0.0;   // the sum over the lags of the correlation squared
    // The measurement path's alignment at the last eight frame points (a frame's centre lies two
    // before its own), and OutputDelay::alignmentChanges at each.
    std::array<float, 8> appliedAt {};
    std::array<int32_t, 8> changesAt {};
    MotionTracker tracker;

    // For traces and tests: the last frame's best peak, wherever it lay, and its score.
    float lastDetection = 0.0f;
    float lastScore = 0.0f;
    int64_t decisions = 0;          // frames decided since the last reset
    int64_t piecesRun = 0;          // pieces run since the last reset (bench_engine tells its blocks by them)
    int64_t samplesIn = 0;          // pairs taken since the last reset
    int64_t capturedAtSample = 0;   // the pair the captured frame ends with

    void prepare (double sampleRate, int frameLength, int estimatorStepInterval);
    void reset();           // empty rings, nothing tracked
    void clearLearning();   // Re-learn, a restore, a new Range: nothing tracked

    // The measurement path's pairs of a run (any number) into the rings, and the pieces whose
    // slots they reach.
    void run (const float* corrected, const float* delayed, int count, const AlignSettings& settings, OutputDelay& delay);

    void framePoint (const OutputDelay& delay, bool hold);
    void runPiece (const AlignSettings& settings, OutputDelay& delay);
    bool whitenFrame();   // false: nothing to decide on (silence)
    void decideFromFrame (const AlignSettings& settings, OutputDelay& delay);
    void coast (OutputDelay& delay);   // a frame without a detection: the tracker's motion goes on unseen
    // Where the tracker puts the source when the next decision is due, for the glide.
    double offsetAtNextDecision() const;
    int64_t centreOfCapture() const { return capturedFrame - frameSize / 2 / frameHop; }

    float correlationAt (int tau) const
    {
        return reinterpret_cast<const float*> (lags.data())[tau & frameMask];
    }
};
}   // namespace brisquel
