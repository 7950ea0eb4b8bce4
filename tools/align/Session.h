#pragma once

// A session: every track aligned to one reference, each through its own processor, run side by
// side. In the group routing the tracks are Align members of one group whose Reference instance
// plays the reference once, paced so that no member falls out of the group's reach.
#include "OfflineAligner.h"

#include <functional>

namespace aligner
{
enum class Verdict
{
    aligned,
    nothingFound,
    tooShort,
    unreadable,
    otherRate,
    unsupported,   // not mono or stereo, or mono where --stereo needs two channels
    notWritten,
};

const char* verdictWord (Verdict verdict);

// One row of the session: what was asked, and what came of it.
struct TrackResult
{
    juce::File input;
    juce::File output;   // where the aligned track goes (or went)
    TrackSettings settings;
    Verdict verdict = Verdict::unreadable;
    juce::String reason;   // why a track was not processed or not written
    bool processed = false;
    AlignOutcome outcome;
};

struct SessionSetup
{
    juce::File reference;   // unused in the stereo routing
    Routing routing = Routing::group;
    int responseIndex = 1;
    float amount = 100.0f;
    int stereo = 0;
    int blockSize = 512;
    int jobs = 0;   // 0: one per core
    bool writeOutputs = true;
};

using ProgressCallback = std::function<void (double fraction)>;

// Runs the tracks (already checked: readable, at the session's rate, long enough) and fills their
// rows; `progress` is called on the calling thread. Returns an error that stopped the whole run.
juce::String runSession (const SessionSetup& setup, const std::vector<TrackResult*>& tracks,
                         const ProgressCallback& progress);
}   // namespace aligner
