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

AlignmentEngine::TapRead AlignmentEngine::prepareRead (const float* line, int writeIndex, float delay,
                                                      float* scratch) const
{
    const int whole = (int) delay;
    const int phase = roundHalfAway ((delay - (float) whole) * (float) SincTable::phases);
    int row = phase;
    int d = whole;
    if (phase >= SincTable::phases)
    {
        row = 0;
        d = whole + 1;
    }
    const int start = (writeIndex - d + SincTable::centreTap) & lineMask;
    TapRead read { line + start, sincTable->rows[row] };
    if (start < SincTable::taps - 1)
    {
        // The 32 samples wrap around the line: lay them out straight, newest last.
        for (int t = 0; t < SincTable::taps; ++t)
            scratch[SincTable::taps - 1 - t] = line[(start - t) & lineMask];
        read.newest = scratch + SincTable::taps - 1;
    }
    return read;
}

// K reads side by side: each keeps its own sum in the order t = 0 .. 31, so the results are the
// same bits as one read at a time, but the K addition chains overlap instead of queueing.
template <int K>
static void sumReads (const AlignmentEngine::TapRead* reads, float* out)
{
    float acc[K] = {};
    for (int t = 0; t < SincTable::taps; ++t)
    {
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k)
            acc[k] += reads[k].newest[-t] * reads[k].taps[t];
    }
    for (int k = 0; k < K; ++k)
        out[k] = acc[k];
}

void AlignmentEngine::sumTapReads (const TapRead* reads, int count, float* out)
{
    switch (count)
    {
        case 1: sumReads<1> (reads, out); break;
        case 2: sumReads<2> (reads, out); break;
        case 3: sumReads<3> (reads, out); break;
        case 4: sumReads<4> (reads, out); break;
        case 5: sumReads<5> (reads, out); break;
        default: break;
    }
}

float AlignmentEngine::readFractional (const float* line, int writeIndex, float delay) const
{
    float scratch[SincTable::taps];
    const TapRead read = prepareRead (line, writeIndex, delay, scratch);
    float out = 0.0f;
    sumTapReads (&read, 1, &out);
    return out;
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
    rangeSamples = rangeSamplesFor (sampleRate, index);
    baseDelay = rangeSamples + delayMargin;
    fading = false;
    lastCandidateOffset = 1.0e9f;
    agreementCount = 0;
    offsetSamples = clampToRange (offsetSamples);
    currentDelay = targetDelay = (float) baseDelay - offsetSamples;
    currentGain = targetGain = (float) polarity;
}

void AlignmentEngine::applyPolarityOverride (const AlignSettings& s)
{
    if ((s.polarityMode != PolarityMode::normal && s.polarityMode != PolarityMode::invert) || fading)
        return;
    const int desired = s.polarityMode == PolarityMode::normal ? +1 : -1;
    if (desired != polarity)
        commitAlignment (offsetSamples, desired);
}
} // namespace brisquel
