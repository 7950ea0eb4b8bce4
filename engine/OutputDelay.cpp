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
        line.assign ((size_t) lines, 0.0f);
    measureLine.assign ((size_t) lines, 0.0f);
    lineMask = lines - 1;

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

OutputDelay::TapRead OutputDelay::prepareRead (const float* line, int writeIndex, float delay,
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
static void sumReads (const OutputDelay::TapRead* reads, float* out)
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

void OutputDelay::sumTapReads (const TapRead* reads, int count, float* out)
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

float OutputDelay::readFractional (const float* line, int writeIndex, float delay) const
{
    float scratch[SincTable::taps];
    const TapRead read = prepareRead (line, writeIndex, delay, scratch);
    float out = 0.0f;
    sumTapReads (&read, 1, &out);
    return out;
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
