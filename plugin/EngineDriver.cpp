// The per-block driver: where the reference comes from (stereo channel, group slot or side-chain),
// the engine around it, and the delays that keep a group or a stereo pair in time. The group
// protocol's own steps are in GroupProtocol.cpp and OwnHistory.cpp.
#include "BrisquelProcessor.h"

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
}   // namespace

BrisquelProcessor::Path BrisquelProcessor::pathFor (const BlockParameters& parameters, int channels) const
{
    // The stereo modes need two channels; on a mono bus the side-chain takes over.
    if (parameters.stereo != 0 && channels == 2)
        return Path::stereo;
    if (parameters.group < 0)
        return Path::sidechain;
    return parameters.reference ? Path::groupReference : Path::groupMember;
}

// Called by processBlock only, which has already switched denormals off.
void BrisquelProcessor::runEngineBlock (juce::AudioBuffer<float>& buffer, juce::AudioBuffer<float>& main,
                                        float* const* dryCopy)
{
    const int n = buffer.getNumSamples();
    hostTimeline.advance (getPlayHead(), n);
    const int totalIn = getTotalNumInputChannels();
    const int totalOut = getTotalNumOutputChannels();
    if (! buffer.hasBeenCleared())
        for (int ch = totalIn; ch < totalOut && ch < buffer.getNumChannels(); ++ch)
            buffer.clear (ch, 0, n);

    const int m = juce::jmin (main.getNumChannels(), 2);
    if (m == 0 || n == 0 || ! history.prepared())
    {
        copyDryInput (main, dryCopy, n);
        return;
    }

    const auto& parameters = parametersForBlock();
    keepRestoredGroupLatency (parameters.group);
    const auto path = pathFor (parameters, m);
    if (path == Path::stereo)
    {
        copyDryInput (main, dryCopy, n);
        learnFrom (parameters.stereo);
        runStereoPath (main, n, parameters);
        return;
    }

    // The role is read once: a Reference step run under an Align membership would claim the slot
    // and never release it.
    const int g = parameters.group;
    joinGroup (g, path == Path::groupReference);
    const auto timeline = readTimeline (g);
    switch (path)
    {
        case Path::groupReference:
            runReferencePath (main, m, n, timeline, dryCopy);
            break;
        case Path::groupMember:
            learnFrom (firstGroupReference + g);
            runMemberPath (main, m, n, timeline, parameters, dryCopy);
            break;
        case Path::sidechain:
        case Path::stereo:   // taken above
            learnFrom (sidechainReference);
            runSidechainPath (buffer, main, m, n, parameters, dryCopy);
            break;
    }
}

void BrisquelProcessor::keepRestoredGroupLatency (int group)
{
    if (restoredGroupClass.load (std::memory_order_relaxed) < 0 || ! hostTimeline.playing || group < 0)
        return;
    const int32_t changes = groups.slots[(size_t) group].voteChanges.load (std::memory_order_relaxed) & 0x7fffffff;
    const int32_t seen = restoredAtVoteChanges.load (std::memory_order_relaxed);
    if (seen < 0)
        restoredAtVoteChanges.store (changes, std::memory_order_relaxed);
    else if (seen != changes)
        restoredGroupClass.store (-1, std::memory_order_relaxed);   // the group was edited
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
    float* reference[1] = { main.getWritePointer (1 - trackChannel) };
    brisquel::sanitizeSamples (reference[0], n);   // it leaves delayed, and as clean as the track
    const float* referenceIn[1] = { reference[0] };
    engine.process (track, 1, referenceIn, 1, n, parameters.settings);

    // The reference channel leaves unchanged but delayed like the track, so the pair stays in time.
    stereoReferenceDelay.run (reference, 1, n, parameters.engineLatency);
}

void BrisquelProcessor::runReferencePath (juce::AudioBuffer<float>& main, int m, int n, const BlockTimeline& timeline,
                                          float* const* dryCopy)
{
    copyDryInput (main, dryCopy, n);
    // The audio passes through, sanitised like every input, and is published clean.
    for (int ch = 0; ch < m; ++ch)
        brisquel::sanitizeSamples (main.getWritePointer (ch), n);
    const float* left = main.getReadPointer (0);
    referenceStep (left, main.getReadPointer (m > 1 ? 1 : 0), n, timeline);
    // Every instance of a group reports the group's latency; the Reference's engine delays
    // nothing, so all of it is a plain delay here.
    latencyPad.run (main.getArrayOfWritePointers(), m, n, audioLatency.load());
}

void BrisquelProcessor::runMemberPath (juce::AudioBuffer<float>& main, int m, int n, const BlockTimeline& timeline,
                                       const BlockParameters& parameters, float* const* dryCopy)
{
    publish (sidechainChannels, 0);
    publish (sidechainLateBy, 0);
    history.record (main.getReadPointer (0), main.getReadPointer (m > 1 ? 1 : 0), n, timeline);
    float* track[2] = { main.getWritePointer (0), m > 1 ? main.getWritePointer (1) : nullptr };
    engine.process (track, m, nullptr, 0, n, parameters.settings, dryCopy);
    publish (groupStatus, history.follow (groups.slots[(size_t) parameters.group], engine, n, timeline, parameters.settings));
    // What the member's engine does not delay itself, up to the group's latency.
    latencyPad.run (main.getArrayOfWritePointers(), m, n, audioLatency.load() - parameters.engineLatency);
}

void BrisquelProcessor::runSidechainPath (juce::AudioBuffer<float>& buffer, juce::AudioBuffer<float>& main, int m,
                                          int n, const BlockParameters& parameters, float* const* dryCopy)
{
    // The side-chain bus's channels, as getBusBuffer would give them: they follow the main bus's.
    int k = 0;
    const float* reference[2] = {};
    if (getBusCount (true) > 1 && getChannelCountOfBus (true, 1) > 0)
    {
        k = juce::jmin (getChannelCountOfBus (true, 1), 2);
        const auto* side = buffer.getArrayOfReadPointers() + main.getNumChannels();
        reference[0] = side[0];
        reference[1] = k > 1 ? side[1] : nullptr;
    }
    publish (sidechainChannels, k);

    // A late side-chain is paired with the track's input from the latency before, ahead of the
    // engine's block, which then runs without a reference.
    const int latency = audioLatency.load();
    const bool late = k > 0 && sidechainArrivesLate();
    publish (sidechainLateBy, late ? latency : 0);
    if (late)
        history.pairLateSidechain (main.getReadPointer (0), main.getReadPointer (m > 1 ? 1 : 0), reference, k, n,
                                   latency, engine, parameters.settings);
    const int inStepReferences = late ? 0 : k;
    float* track[2] = { main.getWritePointer (0), m > 1 ? main.getWritePointer (1) : nullptr };
    engine.process (track, m, inStepReferences > 0 ? reference : nullptr, inStepReferences, n, parameters.settings,
                    dryCopy);
    publish (groupStatus, GroupStatus::Inactive);
}
}   // namespace brisquel
