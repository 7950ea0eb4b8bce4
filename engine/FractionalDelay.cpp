// The track delay: the windowed-sinc fractional read, committing an alignment with a
// crossfade, Range changes and the Normal/Invert override.
#include "AlignmentEngine.h"
#include "SincTable.h"

#include <cmath>

namespace brisquel
{
namespace
{
constexpr float delayTolerance = 0.0001f;   // closer than this, a new delay is the one in use
} // namespace

float AlignmentEngine::readFractional (const float* line, int writeIndex, float delay) const
{
    const int whole = (int) delay;
    const int phase = (int) std::lroundf ((delay - (float) whole) * (float) SincTable::phases);
    int row = phase;
    int d = whole;
    if (phase >= SincTable::phases)
    {
        row = 0;
        d = whole + 1;
    }
    const float* taps = SincTable::instance().rows[row];
    const int start = (writeIndex - d + SincTable::centreTap) & lineMask;
    float sum = 0.0f;
    if (start >= SincTable::taps - 1)
    {
        // The 32 taps do not wrap: read them straight, in the same order.
        const float* newest = line + start;
        for (int t = 0; t < SincTable::taps; ++t)
            sum += newest[-t] * taps[t];
        return sum;
    }
    for (int t = 0; t < SincTable::taps; ++t)
        sum += line[(start - t) & lineMask] * taps[t];
    return sum;
}

float AlignmentEngine::clampToRange (float offset) const
{
    const float r = (float) (rangeSamples > 0 ? rangeSamples : 0);
    return offset < -r ? -r : (offset > r ? r : offset);
}

void AlignmentEngine::commitAlignment (float offset, int sign)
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

void AlignmentEngine::applyRange (int index)
{
    index = clampIndex (index, 3);
    appliedRangeIndex = index;
    rangeSamples = (int) std::ceil ((double) rangeMilliseconds[index] * 0.001 * sampleRate);
    baseDelay = rangeSamples + 18;
    fading = false;
    lastCandidateOffset = 1.0e9f;
    agreementCount = 0;
    offsetSamples = clampToRange (offsetSamples);
    currentDelay = targetDelay = (float) baseDelay - offsetSamples;
    currentGain = targetGain = (float) polarity;
}

void AlignmentEngine::applyPolarityOverride (const AlignSettings& s)
{
    if ((s.polarityMode != 1 && s.polarityMode != 2) || fading)
        return;
    const int desired = s.polarityMode == 1 ? +1 : -1;
    if (desired != polarity)
        commitAlignment (offsetSamples, desired);
}
} // namespace brisquel
