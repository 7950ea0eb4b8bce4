#include "DryPath.h"
#include "BypassCrossfade.h"
#include "DelayRing.h"
#include "../engine/AlignmentEngine.h"
#include "../engine/SampleKernels.h"

#include <cmath>

namespace brisquel
{
namespace
{
// A position that is not negative, back into a ring of `length` samples. Most blocks leave it
// below twice the length, where a subtraction does: a 64-bit division costs more than the rest
// of the ring's step in a 32-sample block.
int wrapInRing (int64_t position, int length)
{
    if (position < length)
        return (int) position;
    return (int) (position < 2 * (int64_t) length ? position - length : position % length);
}

// The ring's step for one channel: each sanitised input sample goes in at the write position
// and the sample `latency` positions older comes out into `dry` (written first, so a latency of 0
// gives the input). Returns the write position after the block.
int dryRingStep (const float* in, float* dry, float* ring, int length, int writePos, int latency, int n)
{
    int w = writePos;
    int r = w - latency < 0 ? w - latency + length : w - latency;
    if (in != dry && n <= latency && n <= length - latency)
    {
        // No sample of the block comes out within it, and none goes in over one still to come
        // out: the whole block comes out, then goes in, each in at most two runs of the ring.
        const int firstOut = juce::jmin (n, length - r);
        std::copy_n (ring + r, firstOut, dry);
        std::copy_n (ring, n - firstOut, dry + firstOut);
        const int firstIn = juce::jmin (n, length - w);
        sanitizeBlock (in, ring + w, firstIn);
        sanitizeBlock (in + firstIn, ring, n - firstIn);
        return w + n < length ? w + n : w + n - length;
    }
    sanitizeBlock (in, dry, n);
    return delayThroughRing (dry, n, ring, length, writePos, latency);
}

// n <= length samples of the ring from `from` on into `out`, in at most two runs.
void readRing (const float* ring, int length, int from, float* out, int n)
{
    const int first = juce::jmin (n, length - from);
    std::copy_n (ring + from, first, out);
    std::copy_n (ring, n - first, out + first);
}
}   // namespace

void DryPath::prepare (int ringLength, int blockLength, bool bypassOn)
{
    if (ring.getNumChannels() != 2 || ring.getNumSamples() != ringLength)
        ring.setSize (2, ringLength);
    ring.clear();
    writePos = 0;
    if (block.getNumChannels() != 2 || block.getNumSamples() != blockLength)
        block.setSize (2, blockLength);
    block.clear();
    gain = bypassOn ? 1.0f : 0.0f;   // no ramp at preparation
}

void DryPath::clear()
{
    ring.clear();
    writePos = 0;
}

DryPath::Block DryPath::plan (int n, int latency, float target) const
{
    Block b;
    const int length = ring.getNumSamples();
    if (length < 1 || latency < 0 || latency >= length)
        return b;
    b.latency = latency;
    b.readFrom = writePos < latency ? writePos - latency + length : writePos - latency;
    b.step = Step::keepInput;
    // The dry copy is read out only while the crossfade needs it: on, or on its way off, and for
    // blocks the dry block holds.
    if (! (target == 0.0f && gain == 0.0f) && n <= block.getNumSamples())
    {
        // Fully dry and staying so, with no sample of the block going in over one still to come
        // out: the dry samples go from the ring straight into the output, the bits the crossfade
        // would copy there, without the dry block.
        const bool dryOnly = gain == 1.0f && target == 1.0f && n <= length - latency;
        b.step = dryOnly ? Step::dryOutput : Step::crossfade;
    }
    // A block that only puts its input into the ring, and fits before the ring's end, leaves the
    // writing to the engine, which does it as it sanitises its own input: the same bits, and a
    // pass over the block less.
    b.engineWrites = b.step != Step::crossfade && n <= length - writePos;
    return b;
}

float* const* DryPath::takeInput (const Block& b, const juce::AudioBuffer<float>& main, int channels, int n)
{
    const int length = ring.getNumSamples();
    if (b.step == Step::nothing)
        return nullptr;
    if (b.step == Step::crossfade)
    {
        int w = writePos;
        for (int ch = 0; ch < channels; ++ch)
            w = dryRingStep (main.getReadPointer (ch), block.getWritePointer (ch), ring.getWritePointer (ch), length,
                             writePos, b.latency, n);
        writePos = w;
        return nullptr;
    }
    if (b.engineWrites)
    {
        for (int ch = 0; ch < channels; ++ch)
            engineCopy[ch] = ring.getWritePointer (ch) + writePos;
        writePos = wrapInRing (writePos + (int64_t) n, length);
        return engineCopy;
    }
    // Too long to fit before the ring's end: only its last ring's length can matter, written here.
    const int kept = juce::jmin (n, length);
    const int start = wrapInRing (writePos + (int64_t) (n - kept), length);
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* in = main.getReadPointer (ch) + (n - kept);
        float* r = ring.getWritePointer (ch);
        const int first = juce::jmin (kept, length - start);   // up to the end of the ring, then from its start
        sanitizeBlock (in, r + start, first);
        sanitizeBlock (in + first, r, kept - first);
    }
    writePos = wrapInRing (start + (int64_t) kept, length);
    return nullptr;
}

void DryPath::finish (const Block& b, juce::AudioBuffer<float>& main, int channels, int n, float target, double rate)
{
    if (b.step == Step::dryOutput)
    {
        for (int ch = 0; ch < channels; ++ch)
            readRing (ring.getReadPointer (ch), ring.getNumSamples(), b.readFrom, main.getWritePointer (ch), n);
    }
    else if (b.step == Step::crossfade)
    {
        // 20 ms from one end to the other; the gain moves before the sample is mixed. A rate of 0
        // (or one that is not a number or not finite) switches within one sample. The step is
        // worked out again only when the rate changes (a rate that is not a number never equals
        // the last one, so it is worked out each block, to the same value).
        if (! (rate == crossfadeRate))
        {
            const double span = rate * 0.02;
            crossfadeRate = rate;
            crossfadeStep = (float) (std::isfinite (span) && span > 1.0 ? 1.0 / span : 1.0);
        }
        float* out[2] = {};
        const float* dry[2] = {};
        for (int ch = 0; ch < channels; ++ch)
        {
            out[ch] = main.getWritePointer (ch);
            dry[ch] = block.getReadPointer (ch);
        }
        gain = bypassCrossfade (out, dry, channels, n, gain, target, crossfadeStep);
    }
}

void DryPath::bypass (juce::AudioBuffer<float>& main, int channels, int n, int latency)
{
    const int length = ring.getNumSamples();
    if (length <= 0 || latency <= 0 || latency >= length)
    {
        // No delay to apply (a latency of 0): the audio passes, but nothing non-finite does.
        for (int ch = 0; ch < juce::jmin (main.getNumChannels(), 2); ++ch)
            sanitizeSamples (main.getWritePointer (ch), n);
        return;
    }
    // The latency is above 0 here, so each sample comes out before its own input goes in.
    int w = writePos;
    for (int ch = 0; ch < channels; ++ch)
    {
        float* io = main.getWritePointer (ch);
        w = dryRingStep (io, io, ring.getWritePointer (ch), length, writePos, latency, n);
    }
    writePos = w;
}
}   // namespace brisquel
