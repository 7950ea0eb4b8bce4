// The per-block driver: where the reference comes from (stereo channel, group slot or side-chain),
// the engine around it, and the delays that keep a group or a stereo pair in time. The group
// protocol's own steps are in GroupProtocol.cpp.
#include "BrisquelProcessor.h"
#include "DelayRing.h"

namespace brisquel
{
namespace
{
// The dry copy where the engine does not run over the main bus to write it itself.
void copyDryInput (const juce::AudioBuffer<float>& main, float* const* dryCopy, int n)
{
    if (dryCopy != nullptr)
        for (int ch = 0; ch < juce::jmin (main.getNumChannels(), 2); ++ch)
            brisquel::sanitizeBlock (main.getReadPointer (ch), dryCopy[ch], n);
}
} // namespace

// Called by processBlock only, which has already switched denormals off.
void BrisquelProcessor::runEngineBlock (juce::AudioBuffer<float>& buffer, juce::AudioBuffer<float>& main,
                                        float* const* dryCopy)
{
    const int n = buffer.getNumSamples();
    hostTimeline.advance (getPlayHead(), n);
    // Once the transport plays, the group's latency is its members' own again: the host has read
    // the latencies of the restored session by then.
    if (hostTimeline.playing && restoredGroupClass.load (std::memory_order_relaxed) >= 0)
        restoredGroupClass.store (-1, std::memory_order_relaxed);
    const int totalIn = getTotalNumInputChannels();
    const int totalOut = getTotalNumOutputChannels();
    if (! buffer.hasBeenCleared())
        for (int ch = totalIn; ch < totalOut && ch < buffer.getNumChannels(); ++ch)
            buffer.clear (ch, 0, n);

    const int channels = main.getNumChannels();
    if (channels == 0 || n == 0 || ownHistory.empty())
    {
        copyDryInput (main, dryCopy, n);
        return;
    }

    const auto& parameters = parametersForBlock();
    const auto& settings = parameters.settings;
    const int m = juce::jmin (channels, 2);
    if (parameters.stereo != 0 && m == 2 && ! stereoDelayRing.empty())
    {
        copyDryInput (main, dryCopy, n);
        learnFrom (parameters.stereo);
        runStereoPath (main, n, parameters);
        return;
    }

    // Step T. The role is read once: a Reference step run under an Align membership would
    // claim the slot and never release it.
    const int g = parameters.group;
    const bool asReference = g >= 0 && parameters.reference;
    joinGroup (g, asReference);
    const auto timeline = readTimeline (g);
    if (! asReference)
        learnFrom (g >= 0 ? firstGroupReference + g : sidechainReference);

    const float* left = main.getReadPointer (0);
    const float* right = main.getReadPointer (m > 1 ? 1 : 0);

    // Every instance of a group reports the group's latency; what the engine does not delay by
    // itself is made up by a plain delay, so the group's outputs stay in time with each other.
    const int latency = audioLatency.load();

    if (asReference)
    {
        copyDryInput (main, dryCopy, n);
        // The audio passes through, sanitised like every input, and is published clean.
        for (int ch = 0; ch < m; ++ch)
            brisquel::sanitizeSamples (main.getWritePointer (ch), n);
        referenceStep (left, right, n, timeline);
        padToGroupLatency (main, m, n, latency);
        return;
    }

    // The side-chain bus's channels, as getBusBuffer would give them: they follow the main bus's.
    int k = 0;
    const float* reference[2] = {};
    if (g < 0 && getBusCount (true) > 1 && getChannelCountOfBus (true, 1) > 0)
    {
        k = juce::jmin (getChannelCountOfBus (true, 1), 2);
        const auto* side = buffer.getArrayOfReadPointers() + channels;
        reference[0] = side[0];
        reference[1] = k > 1 ? side[1] : nullptr;
    }
    publish (sidechainChannels, k);

    // A late side-chain is paired with the track's input from `latency` samples before, after
    // the engine has run the block without a reference.
    const bool late = k > 0 && sidechainArrivesLate();
    publish (sidechainLateBy, late ? latency : 0);
    const int inStepReferences = late ? 0 : k;

    if (g >= 0)
        ownHistoryStep (left, right, n, timeline);

    float* track[2] = { main.getWritePointer (0), m > 1 ? main.getWritePointer (1) : nullptr };
    if (late)
        lateSidechainStep (left, right, reference, k, n, latency, settings);
    engine.process (track, m, inStepReferences > 0 ? reference : nullptr, inStepReferences, n, settings, dryCopy);

    followStep (n, timeline, settings);
    if (g >= 0)
        padToGroupLatency (main, m, n, latency - parameters.engineLatency);
}

void BrisquelProcessor::learnFrom (int reference)
{
    // A learned alignment belongs to the reference it was learned from: another one (the other
    // channel, the side-chain, a group) starts from no offset, crossfaded there like a Re-learn.
    if (reference != learnedFrom && learnedFrom != unknownReference)
        engine.clearLearning();
    learnedFrom = reference;
}

void BrisquelProcessor::runStereoPath (juce::AudioBuffer<float>& main, int n, const BlockParameters& parameters)
{
    if (currentGroup.load() != -1 || currentRole.load() != 0)
        leaveGroup();
    publish (groupStatus, GroupStatus::Inactive);
    publish (sidechainChannels, 0);

    // "R to L" aligns the right channel to the left one; "L to R" the opposite.
    const int trackChannel = parameters.stereo == 1 ? 1 : 0;
    float* track[1] = { main.getWritePointer (trackChannel) };
    float* reference = main.getWritePointer (1 - trackChannel);
    brisquel::sanitizeSamples (reference, n);   // it leaves delayed, and as clean as the track
    const float* referenceIn[1] = { reference };
    engine.process (track, 1, referenceIn, 1, n, parameters.settings);

    // The reference channel leaves unchanged but delayed like the track, so the pair stays in time.
    const int length = (int) stereoDelayRing.size();
    const int delay = juce::jlimit (0, length - 1, parameters.engineLatency);
    stereoDelayWritePos = delayThroughRing (reference, n, stereoDelayRing.data(), length, stereoDelayWritePos, delay);
}

void BrisquelProcessor::padToGroupLatency (juce::AudioBuffer<float>& main, int channels, int n, int delay)
{
    const int length = paddingRing.getNumSamples();
    if (delay <= 0 || length == 0)
        return;
    delay = juce::jmin (delay, length - 1);
    int w = paddingWritePos;
    for (int ch = 0; ch < channels; ++ch)
        w = delayThroughRing (main.getWritePointer (ch), n, paddingRing.getWritePointer (ch), length, paddingWritePos, delay);
    paddingWritePos = w;
}

void BrisquelProcessor::lateSidechainStep (const float* left, const float* right, const float* const* side,
                                           int k, int n, int latency, const brisquel::AlignSettings& settings)
{
    // The track's unprocessed input goes into the own history first; each side-chain sample is
    // then paired with the input `latency` samples older. The feed runs before the engine's own
    // block, so a commit takes effect in this block as it does with an in-step side-chain.
    const float* s0 = side[0];
    const float* s1 = side[k > 1 ? 1 : 0];   // read only with two channels
    const float sideWeight = 0.5f;   // the mean of two side-chain channels
    const int delay = juce::jlimit (0, (int) ownHistory.size() - chunkSize, latency);
    for (int off = 0; off < n; off += chunkSize)
    {
        const int count = juce::jmin (chunkSize, n - off);
        inRingRuns (ownHistoryWritePos, count, ownHistorySize, [&] (int offset, int index, int run)
        {
            float* history = ownHistory.data() + index;
            for (int j = 0; j < run; ++j)
                history[j] = (left[off + offset + j] + right[off + offset + j]) * 0.5f;
        });
        if (k > 1)
            for (int j = 0; j < count; ++j)
                referenceScratch[(size_t) j] = (s0[off + j] + s1[off + j]) * sideWeight;
        else
            std::copy_n (s0 + off, count, referenceScratch.data());
        inRingRuns (ownHistoryWritePos - delay, count, ownHistorySize, [&] (int offset, int index, int run)
        {
            std::copy_n (ownHistory.data() + index, run, ownScratch.data() + offset);
        });
        ownHistoryWritePos = (ownHistoryWritePos + count) & ownHistoryMask;
        engine.feedAnalysis (referenceScratch.data(), ownScratch.data(), count, settings);
    }
}
} // namespace brisquel
