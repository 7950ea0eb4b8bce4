// The track delay: its lines and crossfade ramp, the windowed-sinc fractional read, committing an
// alignment with a crossfade, Range changes and the Normal/Invert override.
#include "OutputDelay.h"
#include "EngineRules.h"
#include "SincTable.h"

#include <algorithm>
#include <cmath>

namespace brisquel
{
namespace
{
constexpr float delayTolerance = 0.0001f;   // closer than this, a new delay is the one in use
constexpr double fadeSeconds = 0.03;
constexpr int shortestFade = 64;

// lroundf's halves-away-from-zero rounding, inline: the read runs several times per sample.
// Exact for |x| < 2^23, where x - trunc(x) is representable; the table phase is below 1025.
inline int roundHalfAway (float x)
{
    const int whole = (int) x;
    const float rest = x - (float) whole;
    if (rest >= 0.5f)
        return whole + 1;
    if (rest <= -0.5f)
        return whole - 1;
    return whole;
}
} // namespace

void OutputDelay::prepare (double sampleRate, int frameSize)
{
    sincTable = &SincTable::instance();

    maxDelaySpan = rangeSamplesFor (sampleRate, 3) + delayMargin;   // the widest Range
    const int lines = nextPowerOfTwo (2 * maxDelaySpan + 48);
    for (auto& line : trackLines)
        line.assign (2 * (size_t) lines, 0.0f);   // mirrored
    measureLine.assign (2 * (size_t) lines, 0.0f);
    lineMask = lines - 1;
    currentRead = targetRead = measureRead = ResolvedRead {};

    fadeLength = std::max (shortestFade, (int) (sampleRate * fadeSeconds));
    fadeRamp.resize ((size_t) fadeLength + 1);
    for (int i = 0; i <= fadeLength; ++i)
        fadeRamp[(size_t) i] = (float) (0.5 - 0.5 * std::cos (pi * i / fadeLength));

    const int referenceSize = nextPowerOfTwo (maxDelaySpan + frameSize + 16);
    referenceLine.assign ((size_t) referenceSize, 0.0f);
    referenceMask = referenceSize - 1;

    appliedRangeIndex = -1;
    baseDelay = 0;
}

void OutputDelay::reset()
{
    for (auto& line : trackLines)
        std::fill (line.begin(), line.end(), 0.0f);
    std::fill (measureLine.begin(), measureLine.end(), 0.0f);
    std::fill (referenceLine.begin(), referenceLine.end(), 0.0f);
    lineWriteIndex = measureWriteIndex = referenceWriteIndex = 0;
}

void OutputDelay::snapToAlignment()
{
    fading = false;
    if (baseDelay > 0)
    {
        offsetSamples = clampToRange (offsetSamples);
        currentDelay = targetDelay = (float) baseDelay - offsetSamples;
    }
    currentGain = targetGain = (float) polarity;
}

void OutputDelay::resolveAgain (ResolvedRead& read, float delay, float gain) const
{
    const int whole = (int) delay;
    const int phase = roundHalfAway ((delay - (float) whole) * (float) SincTable::phases);
    int row = phase;
    int d = whole;
    if (phase >= SincTable::phases)
    {
        row = 0;   // the fraction rounds up to a whole sample: row 1024 is never read
        d = whole + 1;
    }
    read.delay = delay;
    read.gain = gain;
    read.back = d - SincTable::centreTap;
    const float* taps = sincTable->rows[row];
    for (int j = 0; j < SincTable::taps; ++j)
        read.weights[j] = gain * taps[SincTable::taps - 1 - j];
}

float OutputDelay::readFractional (const float* line, int writeIndex, float delay) const
{
    ResolvedRead read;
    resolveAgain (read, delay, 1.0f);
    alignas (16) float samples[SincTable::taps];
    const int newestTap = writeIndex - read.back;
    for (int j = 0; j < SincTable::taps; ++j)
        samples[j] = line[(newestTap - (SincTable::taps - 1) + j) & lineMask];
    return dotTaps32 (samples, read.weights);
}

float OutputDelay::clampToRange (float offset) const
{
    const float r = (float) (rangeSamples > 0 ? rangeSamples : 0);
    return offset < -r ? -r : (offset > r ? r : offset);
}

void OutputDelay::commitAlignment (float offset, int sign)
{
    if (std::isnan (offset))
        offset = 0.0f;   // a NaN would pass the clamp and poison every later read
    polarity = sign;
    offsetSamples = clampToRange (offset);
    const float newDelay = (float) baseDelay - offsetSamples;
    const float newGain = (float) sign;
    if (std::fabs (newDelay - currentDelay) < delayTolerance && std::fabs (newGain - currentGain) < 0.5f)
        return;
    targetDelay = newDelay;
    targetGain = newGain;
    fadePosition = 0;
    fading = true;
}

void OutputDelay::applyRange (int index, double sampleRate)
{
    index = clampIndex (index, 3);
    appliedRangeIndex = index;
    rangeSamples = rangeSamplesFor (sampleRate, index);
    baseDelay = rangeSamples + delayMargin;
    snapToAlignment();
}

void OutputDelay::applyPolarityOverride (const AlignSettings& s)
{
    if ((s.polarityMode != PolarityMode::normal && s.polarityMode != PolarityMode::invert) || fading)
        return;
    const int desired = s.polarityMode == PolarityMode::normal ? +1 : -1;
    if (desired != polarity)
        commitAlignment (offsetSamples, desired);
}

void OutputDelay::clearLearning()
{
    if (baseDelay > 0 && ! fading)
    {
        commitAlignment (0.0f, +1);
    }
    else
    {
        offsetSamples = 0.0f;   // a running crossfade completes towards its old target
        polarity = +1;
    }
}

void OutputDelay::applyRestoredAlignment (float offset, int sign)
{
    if (baseDelay > 0)
    {
        fading = false;
        commitAlignment (offset, sign);
    }
    else
    {
        offsetSamples = offset;   // applyRange clamps it when the first block arrives
        polarity = sign;
    }
}
} // namespace brisquel
