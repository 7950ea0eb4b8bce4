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
constexpr int fadeRunLength = 64;   // samples of the target reading held at once during a crossfade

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
}   // namespace

void OutputDelay::prepare (double sampleRate, int frameSize)
{
    sincTable = &SincTable::instance();

    maxDelaySpan = rangeSamplesFor (sampleRate, widestRange) + delayMargin;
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
    ++alignmentChanges;
    fading = false;
    stopGlide();
    glideMoved = false;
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
    const float* tableRow = sincTable->rows[row];
    for (int t = 0; t < SincTable::taps; ++t)
        read.taps[t] = gain * tableRow[t];
}

float OutputDelay::readFractional (const float* line, int writeIndex, float delay) const
{
    ResolvedRead read;
    resolveAgain (read, delay, 1.0f);
    float samples[SincTable::taps];   // oldest first, the newest last
    const int newestTap = writeIndex - read.back;
    for (int j = 0; j < SincTable::taps; ++j)
        samples[j] = line[(newestTap - (SincTable::taps - 1) + j) & lineMask];
    float out = 0.0f;
    firTaps32 (samples + SincTable::taps - 1, read.taps, &out, 1);
    return out;
}

void OutputDelay::lineRun (float* line, int index, const float* in, int count, const ResolvedRead* const* reads,
                           float* const* outs, int readCount) const
{
    const int size = lineSize();
    int farthest = 0;
    for (int r = 0; r < readCount; ++r)
        farthest = std::max (farthest, reads[r]->back);
    // The oldest tap of a piece's first read is farthest + 31 samples back; the piece must not
    // have written over it.
    const int longest = std::max (1, size - farthest - SincTable::taps);
    for (int done = 0; done < count;)
    {
        const int n = std::min ({ count - done, longest, size - index });
        std::copy_n (in + done, n, line + index);
        std::copy_n (in + done, n, line + index + size);
        for (int r = 0; r < readCount; ++r)
        {
            // The newest taps in the second copy, where the 31 older ones before each are whole;
            // a piece that would run past its end goes on from the first copy.
            int newest = ((index - reads[r]->back) & lineMask) + size;
            for (int j = 0; j < n;)
            {
                const int m = std::min (n - j, 2 * size - newest);
                firTaps32 (line + newest, reads[r]->taps, outs[r] + done + j, m);
                j += m;
                newest -= size - m;
            }
        }
        done += n;
        index = (index + n) & lineMask;
    }
}

void OutputDelay::trackOutputRun (const float* const* in, float* const* out, int channels, int count)
{
    if (gliding && ! fading)
    {
        glideRun (in, out, channels, count);
        return;
    }
    if (! fading)
    {
        const ResolvedRead* read[1] = { &resolve (currentRead, currentDelay, currentGain) };
        for (int c = 0; c < channels; ++c)
            lineRun (trackLines[(size_t) c].data(), lineWriteIndex, in[c], count, read, &out[c], 1);
    }
    else
    {
        const ResolvedRead* reads[2] = { &resolve (currentRead, currentDelay, currentGain),
                                         &resolve (targetRead, targetDelay, targetGain) };
        const float* ramp = fadeRamp.data() + fadePosition;
        for (int c = 0; c < channels; ++c)
        {
            float to[fadeRunLength];
            for (int done = 0; done < count; done += fadeRunLength)
            {
                const int n = std::min (fadeRunLength, count - done);
                float* outs[2] = { out[c] + done, to };
                lineRun (trackLines[(size_t) c].data(), (lineWriteIndex + done) & lineMask, in[c] + done, n, reads, outs, 2);
                for (int j = 0; j < n; ++j)
                {
                    const float a = outs[0][j];
                    outs[0][j] = a + ramp[done + j] * (to[j] - a);
                }
            }
        }
        fadePosition += count;
        if (fadePosition > fadeLength)
        {
            currentDelay = targetDelay;
            currentGain = targetGain;
            fading = false;
        }
    }
    lineWriteIndex = (lineWriteIndex + count) & lineMask;
}

void OutputDelay::glideRun (const float* const* in, float* const* out, int channels, int count)
{
    const int size = lineSize();
    // The whole run into the lines first, both copies: no read reaches a sample newer than its own
    // (every delay is at least delayMargin), and the run is far shorter than the line.
    for (int c = 0; c < channels; ++c)
    {
        float* line = trackLines[(size_t) c].data();
        for (int done = 0; done < count;)
        {
            const int at = (lineWriteIndex + done) & lineMask;
            const int n = std::min (count - done, size - at);
            std::copy_n (in[c] + done, n, line + at);
            std::copy_n (in[c] + done, n, line + at + size);
            done += n;
        }
    }
    // Each sample at its own delay: the table row of its fraction straight from the table, the
    // polarity applied to the sum (a sign, so the same bits as a row times it).
    for (int j = 0; j < count; ++j)
    {
        const float delay = currentDelay + glideRate * (float) j;
        const int whole = (int) delay;
        const int phase = roundHalfAway ((delay - (float) whole) * (float) SincTable::phases);
        const int row = phase >= SincTable::phases ? 0 : phase;   // a fraction that rounds up reads the next whole sample
        const int back = (phase >= SincTable::phases ? whole + 1 : whole) - SincTable::centreTap;
        const int newest = ((lineWriteIndex + j - back) & lineMask) + size;
        for (int c = 0; c < channels; ++c)
            out[c][j] = currentGain * firTaps32Single (trackLines[(size_t) c].data() + newest, sincTable->rows[row]);
    }
    currentDelay += glideRate * (float) count;
    targetDelay = currentDelay;
    offsetSamples = clampToRange ((float) baseDelay - currentDelay);
    currentDelay = (float) baseDelay - offsetSamples;   // a glide never leaves the Range
    glideMoved = true;
    glideLeft -= count;
    if (glideLeft <= 0)
        stopGlide();
    lineWriteIndex = (lineWriteIndex + count) & lineMask;
}

void OutputDelay::glideTowards (float offset, int samples, int overrun)
{
    if (fading || baseDelay <= 0 || samples <= 0 || std::isnan (offset))
        return;
    const float goal = (float) baseDelay - clampToRange (offset);
    const float rate = (goal - currentDelay) / (float) samples;
    glideRate = std::clamp (rate, -fastestGlide, fastestGlide);
    glideLeft = samples + std::max (0, overrun);
    gliding = true;
}

float OutputDelay::appliedOffset() const
{
    const float delayInUse = fading && 2 * fadePosition > fadeLength ? targetDelay : currentDelay;
    return (float) baseDelay - delayInUse;
}

void OutputDelay::measureRun (const float* track, float* corrected, int count)
{
    const ResolvedRead* read[1] = { &resolve (measureRead, measurementDelay(), (float) polarity) };
    lineRun (measureLine.data(), measureWriteIndex, track, count, read, &corrected, 1);
    measureWriteIndex = (measureWriteIndex + count) & lineMask;
}

void OutputDelay::delayedReferenceRun (const float* reference, float* delayed, int count)
{
    // All written first: a read may reach a sample of this run (baseDelay is at least 18, and the
    // line far longer than a run).
    const int size = referenceLineSize();
    float* line = referenceLine.data();
    for (int done = 0; done < count;)
    {
        const int at = (referenceWriteIndex + done) & referenceMask;
        const int n = std::min (count - done, size - at);
        std::copy_n (reference + done, n, line + at);
        done += n;
    }
    for (int done = 0; done < count;)
    {
        const int at = (referenceWriteIndex + done - baseDelay) & referenceMask;
        const int n = std::min (count - done, size - at);
        std::copy_n (line + at, n, delayed + done);
        done += n;
    }
    referenceWriteIndex = (referenceWriteIndex + count) & referenceMask;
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
    ++alignmentChanges;
    stopGlide();   // a commit moves from wherever a glide has got to
    glideMoved = false;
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
    index = clampIndex (index, widestRange);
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
        glideMoved = false;
        ++alignmentChanges;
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
        stopGlide();
        glideMoved = false;
        ++alignmentChanges;
    }
}
}   // namespace brisquel
