#pragma once

// Command line of brisquel-align. Every value is checked here, so the rest of the program
// only ever sees settings the plug-in accepts.
#include <juce_core/juce_core.h>

#include <vector>

namespace aligner
{
// The settings that may differ from track to track in a session.
struct TrackSettings
{
    int rangeIndex = 2;      // "range": +/-2.5, 5, 10, 20, 50, 100, 200 ms (brisquel::rangeMilliseconds)
    bool spectral = false;   // "mode": Time or Time + Spectral
    int polarityMode = 0;    // "polarity": Auto, Normal, Invert
};

// One track of a session as it was named; -1 leaves a setting to the option given for all.
struct TrackRequest
{
    juce::String path;
    int rangeIndex = -1;
    int spectral = -1;
    int polarityMode = -1;
};

struct AlignerOptions
{
    juce::String referencePath;
    juce::String trackPath;             // the single-pair form (--track)
    juce::String outputPath;            // the single-pair form; empty: <track>-aligned.wav
    juce::String outputFolder;          // --out-dir; empty: beside each track
    juce::String reportPath;            // empty: no JSON file
    juce::String plotPath;              // empty: no picture
    std::vector<TrackRequest> tracks;   // a session: the plain arguments and the --session files' lines
    TrackSettings settings;             // --range, --mode, --polarity: every track without its own
    int responseIndex = 1;              // "response": Fast, Medium, Slow
    float amount = 100.0f;              // "strength", percent
    int stereo = 0;                     // "stereo": Off, R to L, L to R
    int blockSize = 512;
    int jobs = 0;   // tracks processed at once; 0: one per core
    bool demo = false;
    bool help = false;
    bool version = false;
};

// Fills `options` from the arguments (program name excluded). Returns an error message, or
// an empty string when the command line is valid. No arguments at all means --demo.
juce::String parseOptions (const juce::StringArray& arguments, AlignerOptions& options);

// One session entry, "track.wav" or "track.wav:range=20,polarity=invert". Returns an error or empty.
juce::String parseTrackRequest (const juce::String& text, TrackRequest& request);

// The settings a track runs with: its own where it gave them, else the ones for all.
TrackSettings settingsFor (const TrackRequest& request, const TrackSettings& defaults);

juce::String usageText();

// The labels the report uses for the settings, matching the plug-in's choice texts.
juce::String rangeLabel (int rangeIndex);
juce::String polarityModeName (int polarityMode);
juce::String responseName (int responseIndex);
juce::String stereoName (int stereo);
}   // namespace aligner
