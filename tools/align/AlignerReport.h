#pragma once

// What brisquel-align prints and what it writes as JSON: the long report of a single pair, and
// the table of a session with one row per track.
#include "Session.h"

#include <juce_core/juce_core.h>

namespace aligner
{
struct SessionReport
{
    juce::String referenceName;   // file path, or a description for the stereo modes
    double sampleRate = 0.0;
    AlignerOptions options;
    std::vector<TrackResult> tracks;
    bool written = true;   // the aligned tracks were written (the demo may keep none)
};

// The name a track goes by in the report: its path, or which channel of it in the stereo modes.
juce::String trackLabel (const SessionReport& report, const TrackResult& track);

juce::String formatPairReport (const SessionReport& report);     // the first track, in full
juce::String formatSessionTable (const SessionReport& report);   // every track, a row each
juce::var pairJson (const SessionReport& report);
juce::var sessionJson (const SessionReport& report);
}   // namespace aligner
