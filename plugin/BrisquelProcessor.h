#pragma once

#include "../engine/AlignmentEngine.h"
#include "DelayRing.h"
#include "DryPath.h"
#include "GroupTable.h"
#include "HostTimeline.h"
#include "OwnHistory.h"
#include "Parameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace brisquel
{
// Ardour and Mixbus read a track that carries latency ahead by that latency, but play a side-chain
// send from its source as it is: the side-chain reaches the plug-in late by the plug-in's latency.
// True for their programs and command-line tools, by the program's path.
bool isArdourOrMixbusProgram (const juce::String& programPath);

// The object the host talks to: buses, parameters, latency, the latency-matched dry path
// and the BYPASS ALL crossfade around the alignment engine.
class BrisquelProcessor : public juce::AudioProcessor,
                          private juce::Timer
{
public:
    BrisquelProcessor();
    ~BrisquelProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    void reset() override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // Parameter snapshot and accessors: atomic loads only, callable on any thread.
    brisquel::AlignSettings readSettings() const;
    int groupIndex() const;
    bool isReferenceRole() const;
    int stereoMode() const;
    bool isGroupReference() const;
    int groupAlignCount() const;

    // The latency this instance reports for the current parameters: its own, or in a group the
    // largest any Align member of the group needs (groupLatency), so that all report the same.
    int currentLatency() const;
    int groupLatency (int group) const;

    // The group's latency class when the state was saved (Mode * rangeCount + Range, -1 none).
    // A restored instance reports at least its latency, from its restore on: a host reads the
    // latencies once the session has loaded (Ardour does not read them again, not even for an
    // export), and by then the members of the group may not all have been restored. It holds
    // until the group's votes change after the transport has played, that is until the group is
    // edited: a latency that changed by itself during an export would move the track.
    std::atomic<int> restoredGroupClass { -1 };
    std::atomic<int32_t> restoredAtVoteChanges { -1 };   // the group's voteChanges when it first played, -1 not yet
    int widestGroupClass (int group) const;              // of the votes and the restored class: what a save keeps

    // Group membership and the per-block group steps (audio thread).
    void joinGroup (int index, bool asReference);
    void leaveGroup();

    // The per-block driver: chooses the reference and runs the engine on the main bus in place.
    // `main` is processBlock's view of the main bus in `buffer`. `dryCopy`, where given, takes
    // each main channel's sanitised input (a block of it) before the bus changes.
    void runEngineBlock (juce::AudioBuffer<float>& buffer, juce::AudioBuffer<float>& main, float* const* dryCopy);

    // Processor timer: keeps the reported latency in step with the parameters.
    void timerCallback() override;

    juce::AudioProcessorValueTreeState apvts;
    brisquel::AlignmentEngine engine;

    // How the host feeds the side-chain against the main input. Hosts that read a track ahead by
    // its plug-ins' latency but not the side-chain's source deliver the side-chain late by the
    // latency. Not a host parameter (projects and automation know ten); saved with the state.
    enum SidechainTiming
    {
        hostDefault = 0,   // what this host is known to do (hostFeedsSidechainLate)
        inStep = 1,
        lateByLatency = 2
    };
    std::atomic<int> sidechainTiming { hostDefault };
    bool sidechainArrivesLate() const;
    const bool hostFeedsSidechainLate;   // decided once, from the host's identity

    // Status for the editor: written by the audio thread, read by the editor.
    std::atomic<int> currentGroup { -1 };
    std::atomic<int> currentRole { 0 };
    std::atomic<int> groupStatus { 0 };
    std::atomic<int> sidechainChannels { 0 };
    std::atomic<int> sidechainLateBy { 0 };   // samples the side-chain was taken as late in the last block

    const int64_t instanceId;

private:
    friend struct ProcessorTestAccess;   // the tests' one way in (tests/support/TestAccess.h)

    // The raw handles, one per parameter, indexed by RawParameter.
    enum RawParameter
    {
        rawMode,
        rawRange,
        rawHold,
        rawPolarity,
        rawResponse,
        rawStrength,
        rawGroup,
        rawRole,
        rawStereo,
        rawLongRange,
        rawParameterCount
    };
    using RawValues = std::array<float, rawParameterCount>;
    std::array<std::atomic<float>*, rawParameterCount> rawParameters {};
    RawValues loadRawValues() const;

    // What a block needs from the parameters, derived from their raw values.
    struct BlockParameters
    {
        RawValues raw {};
        brisquel::AlignSettings settings;
        int group = -1;           // groupIndex()
        bool reference = false;   // isReferenceRole()
        int stereo = 0;           // stereoMode()
        int engineLatency = 0;    // engine.computeLatency (settings)
    };
    static brisquel::AlignSettings settingsOf (const RawValues& raw);
    BlockParameters deriveBlockParameters (const RawValues& raw) const;

    // The audio thread's copy, derived again only in a block whose raw values differ from the
    // last block's, bit for bit: a change lands in the block that first sees it, as before.
    // The engine's latency also depends on its rate, so prepareToPlay derives it again too.
    const BlockParameters& parametersForBlock();
    BlockParameters blockParameters;

    // Audio-thread state, a record per step of the block: the dry path (DryPath.h); the group's
    // latency padding of a Reference or a narrow member and the stereo path's reference channel
    // (DelayRing.h); a member's or a late side-chain's own input (OwnHistory.h); the timeline.
    DryPath dry;
    DelayLine latencyPad;
    DelayLine stereoReferenceDelay;
    OwnHistory history;
    HostTimeline hostTimeline;

    // One block's path, chosen from the parameters and the bus: each path runs the engine (or
    // not) with the reference it has, and keeps the block in time with the others of its kind.
    enum class Path
    {
        stereo,           // the other channel of the track
        groupReference,   // publishes the track for the group, runs no engine
        groupMember,      // the group's Reference, read back by timeline position
        sidechain         // the side-chain input, in step or late, or no reference at all
    };
    Path pathFor (const BlockParameters& parameters, int channels) const;
    BlockTimeline readTimeline (int group) const;
    void runStereoPath (juce::AudioBuffer<float>& main, int numSamples, const BlockParameters& parameters);
    void runReferencePath (juce::AudioBuffer<float>& main, int channels, int numSamples, const BlockTimeline& timeline,
                           float* const* dryCopy);
    void runMemberPath (juce::AudioBuffer<float>& main, int channels, int numSamples, const BlockTimeline& timeline,
                        const BlockParameters& parameters, float* const* dryCopy);
    void runSidechainPath (juce::AudioBuffer<float>& buffer, juce::AudioBuffer<float>& main, int channels,
                           int numSamples, const BlockParameters& parameters, float* const* dryCopy);
    void referenceStep (const float* left, const float* right, int numSamples, const BlockTimeline& timeline);

    // Where the engine's reference comes from: the other stereo channel (the Stereo choice, 1 or
    // 2), the side-chain (or none), or a group's Reference. A change forgets what was learned.
    enum LearnedReference
    {
        unknownReference = -1,   // no block has run: the first one takes what it finds
        sidechainReference = 0,
        firstGroupReference = 3   // + the group's index
    };
    void learnFrom (int reference);
    int learnedFrom = unknownReference;
    void keepRestoredGroupLatency (int group);

    // Status for the editor, stored only when it changes: a plain atomic store is a full fence
    // on x86, a cost per block for a value that hardly ever changes.
    static void publish (std::atomic<int>& status, int value)
    {
        if (status.load (std::memory_order_relaxed) != value)
            status.store (value);
    }

    GroupTable& groups;

    // The latency class this instance counts in its group's latencyVotes, moved as soon as its
    // settings are known: by a restore, by the first block that sees a change, by the timer when
    // no block runs, and away by the destructor. Any thread: the exchange hands each move to
    // exactly one caller, so the counts stay right when two threads move it at once.
    void castGroupVote (bool leaving = false);
    std::atomic<int> groupVote { -1 };   // group * latencyClassCount + class, -1 none

    // Reports a latency to the host and keeps the copy that the audio thread reads.
    void reportLatency (int latency);
    std::atomic<int> audioLatency { 0 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BrisquelProcessor)
};
}   // namespace brisquel
