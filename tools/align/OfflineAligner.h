#pragma once

// Runs the real plug-in processor over files, the way a host renders a track: buses set up for
// the files, parameters set by id, a play head, the reported latency. One TrackRun is one track
// through its own instance, a block at a time, so that a session can run many side by side.
#include "AlignerOptions.h"
#include "AudioFiles.h"

#include "plugin/BrisquelProcessor.h"

#include <vector>

namespace aligner
{
// Where an instance's reference comes from.
enum class Routing
{
    sidechain,   // the reference file on the side-chain input
    group,       // a member of a group whose Reference instance plays the reference file
    stereo,      // the other channel of the track itself
};

struct AlignSetup
{
    double sampleRate = 48000.0;
    TrackSettings track;
    int responseIndex = 1;
    float amount = 100.0f;
    int stereo = 0;   // 1 "R to L", 2 "L to R": within the track
    int group = -1;   // 0..7 in the group routing
    int blockSize = 512;
};

// The alignment in force at one moment of the input.
struct AlignmentPoint
{
    double seconds = 0.0;
    float offsetSamples = 0.0f;
    int polarity = +1;
    float confidence = 0.0f;
};

struct AlignOutcome
{
    juce::int64 lengthSamples = 0;
    double sampleRate = 0.0;
    int latencySamples = 0;
    int analysisFrameSamples = 0;
    float offsetSamples = 0.0f, offsetMs = 0.0f;   // the alignment in force at the end
    int polarity = +1;
    float confidence = 0.0f;
    double correlationBefore = 0.0;     // track against reference as they came in, whole file
    double correlationAfter = 0.0;      // aligned track against reference, from the first commit on
    double firstCommitSeconds = -1.0;   // -1: nothing was ever committed
    bool confirmed = false;             // the last detections agreed with the alignment in force
    int clippedSamples = 0;             // beyond full scale in an integer output
    std::vector<AlignmentPoint> commits;
    std::vector<AlignmentPoint> timeline;   // every half second of input
    // The alignment in force while it followed a moving source, every trajectoryStepSeconds.
    std::vector<AlignmentPoint> trajectory;
    double followingSeconds = 0.0;   // of input during which a moving source was followed
    // The phase correction per band at the end, as the plug-in's window shows it.
    std::vector<float> bandCentreHz, bandPhase, bandCoherence;
};

// Found means: a new alignment was committed, or the detections confirmed the one in force
// (a track already in time needs no commit).
inline bool isLocked (const AlignOutcome& outcome) { return outcome.firstCommitSeconds >= 0.0 || outcome.confirmed; }

// "track late, pulled earlier", "track early, delayed" or "in time", as the plug-in's window says it.
const char* directionWording (float offsetSamples);

// A BrisquelProcessor with its own transport, fed whole blocks at timeline positions.
class HostedProcessor : private juce::AudioPlayHead
{
public:
    juce::String setUp (int mainChannels, int sideChannels, const AlignSetup& setup, bool asReference);

    // One block of silence with the transport stopped: the instance joins its group, nothing is analysed.
    void renderStoppedSilence();

    // Processes `io` (main channels, then side-chain channels) as the block at `position`.
    void render (juce::int64 position, int count);

    brisquel::BrisquelProcessor processor;
    juce::AudioBuffer<float> io;
    int blockSize = 0;

private:
    juce::Optional<PositionInfo> getPosition() const override;

    juce::MidiBuffer midi;
    double sampleRate = 48000.0;
    juce::int64 position = 0;
    bool playing = false;
};

// The latencies the instances report once their settings are in place and their group has formed.
// A member's latency may depend on the others in its group and settles through the processor's
// timer, so the instances play stopped silence (joining the group) and the timer ticks until no
// reported latency moves. Run before any audio.
void settleLatencies (const std::vector<HostedProcessor*>& instances, bool formGroup);

// One track through its own instance, a block at a time.
class TrackRun
{
public:
    // `reference` feeds the side-chain in that routing and the correlations in every routing but
    // stereo (where it is null). Without `output` nothing is written.
    juce::String setUp (AudioInput track, std::unique_ptr<AudioInput> reference, const AlignSetup& setup,
                        const juce::File* output, Routing routing);

    // After settleLatencies: takes the latency the instance reports, to remove it from the output.
    void start();

    juce::int64 position() const { return next; }
    juce::int64 total() const { return length + latency; }   // the last sample leaves after the latency
    bool done() const { return next >= total() || error.isNotEmpty(); }
    int nextBlockLength() const { return (int) juce::jmin<juce::int64> (host.blockSize, total() - next); }

    void renderBlock();

    // Closes the output and fills the outcome; returns the first error (writing, usually).
    juce::String finish (AlignOutcome& outcome);

    HostedProcessor host;

private:
    void noteAlignment (juce::int64 blockEnd, int n);
    void emitOutput (int n);

    AudioInput track;
    std::unique_ptr<AudioInput> reference;
    AudioOutput output;
    bool writing = false;
    Routing routing = Routing::sidechain;
    int stereo = 0;
    int trackChannels = 0, referenceChannels = 0;
    juce::int64 length = 0, next = 0;
    int latency = 0;
    juce::String error;

    juce::AudioBuffer<float> trackBlock, referenceBlock;
    std::vector<float> referenceHistory;   // reference mono by position, for the correlation after
    int historyMask = 0;

    struct Correlation
    {
        double ab = 0.0, aa = 0.0, bb = 0.0;
        void add (double a, double b)
        {
            ab += a * b;
            aa += a * a;
            bb += b * b;
        }
        double value() const;
    };
    Correlation before, afterAll, afterSettled;
    juce::int64 settledFrom = -1;
    juce::int64 firstCommitSample = -1;
    float lastOffset = 0.0f;
    int lastPolarity = +1;
    double nextTimelinePoint = 0.0;
    double nextTrajectoryPoint = 0.0;
    juce::int64 followingSamples = 0;
    std::vector<AlignmentPoint> commits, timeline, trajectory;
};
}   // namespace aligner
