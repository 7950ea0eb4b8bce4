#pragma once

// Runs the real plug-in processor over whole buffers, the way a host would render a track:
// buses set up for the files, parameters set by id, a play head, the reported latency.
#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <vector>

namespace aligner
{
struct AlignSetup
{
    double sampleRate = 48000.0;
    int rangeIndex = 2;
    bool spectral = false;
    int polarityMode = 0;
    int responseIndex = 1;
    float amount = 100.0f;
    int stereo = 0;            // 0: side-chain reference; 1 "R to L", 2 "L to R": within the track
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
    juce::AudioBuffer<float> aligned;   // the track's channels, latency removed, as long as the track
    int latencySamples = 0;
    int analysisFrameSamples = 0;
    float offsetSamples = 0.0f;
    float offsetMs = 0.0f;
    int polarity = +1;
    float confidence = 0.0f;
    double correlationBefore = 0.0;     // track against reference as they came in, whole file
    double correlationAfter = 0.0;      // aligned track against reference, from the first commit on
    double firstCommitSeconds = -1.0;   // -1: nothing was ever committed
    bool confirmed = false;             // the last detections agreed with the alignment in force
    std::vector<AlignmentPoint> commits;
    std::vector<AlignmentPoint> timeline;   // every half second of input
};

using ProgressCallback = std::function<void (double fraction)>;

// Found means: a new alignment was committed, or the detections confirmed the one in force
// (a track already in time needs no commit).
inline bool isLocked (const AlignOutcome& outcome) { return outcome.firstCommitSeconds >= 0.0 || outcome.confirmed; }

// Aligns `track` (1 or 2 channels) to `reference` (1 or 2 channels; ignored in the stereo modes,
// where the track must have 2). Returns an error message, or empty on success.
juce::String alignBuffers (const juce::AudioBuffer<float>& track, const juce::AudioBuffer<float>* reference,
                           const AlignSetup& setup, AlignOutcome& outcome, const ProgressCallback& progress = {});

// "track late, pulled earlier", "track early, delayed" or "in time", as the plug-in's window says it.
const char* directionWording (float offsetSamples);
} // namespace aligner
