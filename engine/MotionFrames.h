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
// track against the delayed reference (so the pair is already re-timed by the alignment in
// force, glide and all, and what a frame measures is what is left over), a frame of the
// spectral stage's length every quarter of it. The cross-spectrum is remembered for a few
// frames, turned on by the motion the tracker expects from one frame to the next, so that it
// does not smear; its phase-transform correlation is searched near the tracker's prediction (over
// the whole Range before a lock), and the peak is the tracker's detection (MotionTracker.h),
// which moves the glide of the output while following.
//
// The frames rest unless the tracker wants them. A frame's work is four pieces, one per slot;
// the slots come every estimator step interval, a quarter of one after the estimator's grid, so
// that no sample carries two heavy pieces of the engine's work (docs/ARCHITECTURE.md).
struct MotionFrames
{
    enum Piece : int32_t
    {
        none = 0,
        transform = 1,   // the frame windowed, both signals in one complex transform
        spectra = 2,     // split, the cross-spectrum into the turned memory, whitened
        correlate = 3,   // back to lags
        decide = 4       // the peak, the tracker, the glide or a moving lock
    };

    int32_t frameSize = 0;       // M: the spectral stage's frame length
    int32_t frameMask = 0;
    int32_t frameHop = 0;        // M / 4, four slots
    int32_t slotInterval = 1;    // the estimator's step interval
    int32_t slotCounter = 0;     // samples since the last slot
    int32_t slotsToFrame = 0;    // slots before the next frame point
    int32_t nextPiece = none;
    int64_t frameCount = 0;      // frame points since the last reset
    int64_t capturedFrame = 0;   // the frame the pieces work on
    int64_t steadyFrom = 0;      // the first frame whose span holds no commit
    bool memoryValid = false;
    int32_t slotsPerFrame = 4;
    std::vector<float> trackRing;       // corrected track, last M samples
    std::vector<float> referenceRing;   // delayed reference
    int32_t ringIndex = 0;
    std::vector<float> window;          // periodic Hann
    FftPlan fft;                        // M points
    RealFftPlan correlationFft;         // M real lags
    std::vector<Complex> frame;         // M values: the pair, then their spectrum
    std::vector<Complex> cross;         // the remembered cross-spectrum, track x conjugate (reference), bins 0 .. M / 2
    std::vector<float> trackPower, referencePower;
    std::vector<Complex> lags;          // the whitened cross-spectrum, then the correlation (M reals as pairs)
    double frameEnergy[2] = {};         // track and reference of the captured frame
    double whitenedPower = 0.0;         // sum over the lags of the correlation squared
    // The measurement path's alignment at the last eight frame points: a frame's centre lies two before its own.
    std::array<float, 8> appliedAt {};
    std::array<int32_t, 8> polarityAt {};
    std::array<int32_t, 8> changesAt {};   // OutputDelay::alignmentChanges at each of them
    int64_t memoryFrame = 0;            // the frame last taken into the memory
    MotionTracker tracker;

    // The last detection, for traces and tests.
    float lastDetection = 0.0f;
    float lastScore = 0.0f;
    int64_t decisions = 0;          // frames decided since the last reset
    int64_t samplesIn = 0;          // pairs taken since the last reset
    int64_t capturedAtSample = 0;   // the pair the captured frame ends with

    void prepare (double sampleRate, int frameLength, int estimatorStepInterval);
    void reset();           // empty rings, nothing remembered, nothing tracked
    void clearLearning();   // Re-learn: nothing tracked
    void forgetMemory();

    // The measurement path's pairs of a run (any number) into the rings, and the pieces whose
    // slots they reach.
    void run (const float* corrected, const float* delayed, int count, const AlignSettings& settings, OutputDelay& delay);

    void framePoint (const OutputDelay& delay, bool hold);
    void runPiece (const AlignSettings& settings, OutputDelay& delay);
    void transformFrame();
    bool turnIntoMemory (const AlignSettings& settings);
    void decideFromFrame (const AlignSettings& settings, OutputDelay& delay);
    // Where the tracker puts the source when the next decision is due, for the glide.
    double offsetAtNextDecision() const;

    float correlationAt (int tau) const
    {
        return reinterpret_cast<const float*> (lags.data())[tau & frameMask];
    }
};
} // namespace brisquel
