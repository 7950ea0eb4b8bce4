#pragma once

#include "AlignSettings.h"
#include "SampleKernels.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brisquel
{
struct SincTable;

// The track's delay: per-channel lines read at a fractional delay through the 32-tap windowed
// sinc, the alignment in force (base delay minus the learned offset, times the polarity), and
// the raised-cosine crossfade whenever it changes. Beside it the measurement path: the mono track
// through a line of its own, read at the committed alignment without the crossfade, and the
// reference delayed by the base delay, for the "after" meter and the spectral analysis.
//
// A source that moves is followed by a glide instead: the delay moves by a constant rate per
// sample towards where the estimator's tracker says the source will be one hop later, so the
// track is re-timed smoothly, as the moving source itself re-timed it at the microphone.
struct OutputDelay
{
    // The fastest glide, in samples of delay per sample (a pitch change of 17 cents): the path
    // difference between two microphones changes at most twice as fast as the source moves, and
    // 0.01 x 343 m/s is a source walking briskly (1.7 m/s) straight from one microphone to the
    // other. Swaying singers and pacing speakers stay below half of it.
    static constexpr float fastestGlide = 0.01f;

    const SincTable* sincTable = nullptr;   // the process-wide table, set by prepare
    int32_t maxDelaySpan = 0;               // base delay of the widest Range
    int32_t baseDelay = 0;                  // rangeSamples + delayMargin; 0 until a Range is applied
    int32_t appliedRangeIndex = -1;         // -1 until the first block after prepare
    int32_t rangeSamples = 0;               // the largest absolute offset the Range allows
    // The track lines and measureLine hold every sample twice, at i and i + lineSize(), so that
    // the 32 taps of a read always lie side by side (lineSize() is the delay line's own length).
    std::array<std::vector<float>, 2> trackLines;
    int32_t lineMask = 0;   // also the mask of measureLine
    int32_t lineWriteIndex = 0;
    float currentDelay = 0.0f, targetDelay = 0.0f;   // in use, and where the crossfade moves to
    float currentGain = 1.0f, targetGain = 1.0f;     // the polarity as a gain, likewise
    int32_t fadePosition = 0, fadeLength = 1;
    bool fading = false;
    bool gliding = false;     // the delay in use moves by glideRate per sample
    float glideRate = 0.0f;   // samples of delay per sample, within +-fastestGlide
    int32_t glideLeft = 0;    // samples until the glide stops where it has got to
    // offsetSamples was last moved by a glide, not set by a commit, a Range or a restore.
    bool glideMoved = false;
    // Counts every change of the alignment in force that is not a glide's (a commit, a snap, a
    // Range, a restore, a Re-learn): what a frame across one measures is neither alignment.
    int32_t alignmentChanges = 0;
    float offsetSamples = 0.0f;   // the alignment in force; positive: the track is late
    int32_t polarity = +1;
    std::vector<float> fadeRamp;
    std::vector<float> referenceLine;
    int32_t referenceMask = 0;
    int32_t referenceWriteIndex = 0;
    std::vector<float> measureLine;
    int32_t measureWriteIndex = 0;

    // Sizes every line for the widest Range at this rate, so that a new Range, which comes on the
    // audio thread, always fits; the Range is applied at the next block.
    void prepare (double sampleRate, int frameSize);
    // Silence in every line. The alignment stays; snapToAlignment puts the delay in use onto it.
    void reset();
    void snapToAlignment();   // no crossfade: after a reset or a new Range

    void commitAlignment (float offset, int sign);   // crossfades to the new alignment
    // Glides from the delay in use towards `offset` (clamped to the Range) over `samples`, at
    // most fastestGlide per sample, on at that rate for `overrun` more (the next call is due by
    // then), then holds; not while a crossfade runs.
    void glideTowards (float offset, int samples, int overrun = 0);
    void stopGlide()
    {
        gliding = false;
        glideLeft = 0;
    }
    int samplesLeftInGlide() const { return gliding ? glideLeft : 1 << 30; }
    // The offset the track leaves with: the reading the crossfade is nearer to, or the glide's.
    float appliedOffset() const;
    float clampToRange (float offset) const;   // to +-rangeSamples
    void applyRange (int index, double sampleRate);
    void applyPolarityOverride (const AlignSettings& settings);
    void clearLearning();   // back to zero offset and normal polarity
    void applyRestoredAlignment (float offset, int sign);

    // A fractional read worked out once for as long as its delay and gain stay: how far back its
    // newest tap is and the table row times the gain (firTaps32's taps, the newest first).
    // Resolved again only when the delay or the gain it is asked for differs from the one it holds.
    struct ResolvedRead
    {
        float delay = -1.0f;   // what it was resolved for; -1: nothing yet
        float gain = 0.0f;
        int32_t back = 0;   // the newest tap is this many samples before the write
        alignas (16) float taps[32] = {};
    };
    ResolvedRead currentRead, targetRead, measureRead;

    const ResolvedRead& resolve (ResolvedRead& read, float delay, float gain) const
    {
        if (read.delay != delay || read.gain != gain)
            resolveAgain (read, delay, gain);
        return read;
    }
    void resolveAgain (ResolvedRead& read, float delay, float gain) const;

    // A run of samples through a line that holds every sample twice: in[0 .. count - 1] written
    // from `index` on, and each read of `reads` taken at every one of them (reads[r] into
    // outs[r]), as one filter per read. Pieces short enough that no read reaches a sample the
    // run has overwritten.
    void lineRun (float* line, int index, const float* in, int count, const ResolvedRead* const* reads,
                  float* const* outs, int readCount) const;

    // The track output step of a run: the sanitised input of each channel into its line, out the
    // reading at the delay in use, crossfaded while a change runs. A run does not go past the end
    // of a crossfade (samplesLeftInFade); the lines move on.
    void trackOutputRun (const float* const* in, float* const* out, int channels, int count);
    // The same while gliding: every sample read at its own delay (not over the end of the glide).
    void glideRun (const float* const* in, float* const* out, int channels, int count);
    int samplesLeftInFade() const { return fading ? fadeLength + 1 - fadePosition : 1 << 30; }

    // The value of `line` (lineSize() entries, not mirrored) `delay` samples before writeIndex.
    float readFractional (const float* line, int writeIndex, float delay) const;

    // ---- the measurement path ----
    float measurementDelay() const { return (float) baseDelay - offsetSamples; }

    // The track into the measurement line, read back at the committed alignment times the
    // polarity (no crossfade); the line moves on.
    void measureRun (const float* track, float* corrected, int count);

    // The reference baseDelay samples ago: what the corrected track lines up with.
    void delayedReferenceRun (const float* reference, float* delayed, int count);

    int lineSize() const { return lineMask + 1; }
    int referenceLineSize() const { return referenceMask + 1; }
};

}   // namespace brisquel
