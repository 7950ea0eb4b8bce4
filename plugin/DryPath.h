#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace brisquel
{
// The latency-matched dry copy of the input and BYPASS ALL's crossfade to it. Every usable block's
// input goes into the ring (sanitised); the copy the reported latency back comes out of it only
// while the crossfade needs it. Audio thread only, but prepare.
struct DryPath
{
    // What one block does with the ring, decided before the engine runs.
    enum class Step
    {
        nothing,     // no ring yet, or a latency it cannot hold
        keepInput,   // the input goes in, nothing comes out
        crossfade,   // the input goes in and the dry copy comes out, for the crossfade to mix
        dryOutput    // fully dry and staying so: the input goes in, the output is read from the ring
    };
    struct Block
    {
        Step step = Step::nothing;
        int latency = 0;
        int readFrom = 0;            // where the dry copy of the block's first sample lies
        bool engineWrites = false;   // the engine copies its sanitised input into the ring itself
    };

    void prepare (int ringLength, int blockLength, bool bypassOn);
    void clear();   // a reset: the history goes, the crossfade stays where it is

    Block plan (int numSamples, int latency, float target) const;
    // The input into the ring before the engine runs in place over it. Returns where the engine
    // writes the sanitised input itself (one pointer per channel), or nullptr.
    float* const* takeInput (const Block& block, const juce::AudioBuffer<float>& main, int channels, int numSamples);
    // After the engine: the dry output, or the crossfade towards the dry copy.
    void finish (const Block& block, juce::AudioBuffer<float>& main, int channels, int numSamples, float target,
                 double sampleRate);
    // The host's bypass: the output is the input delayed by the latency, through the same ring.
    void bypass (juce::AudioBuffer<float>& main, int channels, int numSamples, int latency);

    int channels() const { return ring.getNumChannels(); }

    juce::AudioBuffer<float> ring;
    int writePos = 0;
    juce::AudioBuffer<float> block;   // the dry copy of a crossfading block
    float gain = 0.0f;                // 0 fully processed, 1 fully dry
    double crossfadeRate = 0.0;       // the rate crossfadeStep was worked out for
    float crossfadeStep = 1.0f;
    float* engineCopy[2] {};
};
}   // namespace brisquel
