#pragma once

#include "AlignSettings.h"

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
struct OutputDelay
{
    const SincTable* sincTable = nullptr;   // the process-wide table, set by prepare
    int32_t maxDelaySpan = 0;               // base delay of the widest Range
    int32_t baseDelay = 0;                  // rangeSamples + delayMargin; 0 until a Range is applied
    int32_t appliedRangeIndex = -1;         // -1 until the first block after prepare
    int32_t rangeSamples = 0;               // the largest absolute offset the Range allows
    std::array<std::vector<float>, 2> trackLines;
    int32_t lineMask = 0;                   // also the mask of measureLine
    int32_t lineWriteIndex = 0;
    float currentDelay = 0.0f, targetDelay = 0.0f;   // in use, and where the crossfade moves to
    float currentGain = 1.0f, targetGain = 1.0f;     // the polarity as a gain, likewise
    int32_t fadePosition = 0, fadeLength = 1;
    bool fading = false;
    float offsetSamples = 0.0f;             // the learned offset; positive: the track is late
    int32_t polarity = +1;
    std::vector<float> fadeRamp;
    std::vector<float> referenceLine;
    int32_t referenceMask = 0;
    int32_t referenceWriteIndex = 0;
    std::vector<float> measureLine;
    int32_t measureWriteIndex = 0;

    // Sizes every line for the widest Range at this rate; the Range is applied at the next block.
    void prepare (double sampleRate, int frameSize);
    // Silence in every line. The alignment stays; snapToAlignment puts the delay in use onto it.
    void reset();
    void snapToAlignment();   // no crossfade: after a reset or a new Range

    void commitAlignment (float offset, int sign);   // crossfades to the new alignment
    float clampToRange (float offset) const;         // to +-rangeSamples
    void applyRange (int index, double sampleRate);
    void applyPolarityOverride (const AlignSettings& settings);
    void clearLearning();                              // back to zero offset and normal polarity
    void applyRestoredAlignment (float offset, int sign);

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
    float readFractional (const float* line, int writeIndex, float delay) const;

    // ---- the measurement path, once per analysed sample ----
    void writeMeasured (float track) { measureLine[(size_t) measureWriteIndex] = track; }
    float measurementDelay() const { return (float) baseDelay - offsetSamples; }

    // The measured track read back at measurementDelay(), times the polarity; the line moves on.
    float correctedMeasurement (float measured)
    {
        measureWriteIndex = (measureWriteIndex + 1) & lineMask;
        return (float) polarity * measured;
    }

    // The reference baseDelay samples ago: what the corrected track lines up with.
    float delayedReference (float reference)
    {
        referenceLine[(size_t) referenceWriteIndex] = reference;
        const float delayed = referenceLine[(size_t) ((referenceWriteIndex - baseDelay) & referenceMask)];
        referenceWriteIndex = (referenceWriteIndex + 1) & referenceMask;
        return delayed;
    }

    int lineSize() const { return lineMask + 1; }
    int referenceLineSize() const { return referenceMask + 1; }
};
} // namespace brisquel
