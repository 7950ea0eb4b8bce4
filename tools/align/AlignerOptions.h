#pragma once

// Command line of brisquel-align. Every value is checked here, so the rest of the program
// only ever sees settings the plug-in accepts.
#include <juce_core/juce_core.h>

namespace aligner
{
struct AlignerOptions
{
    juce::String referencePath;
    juce::String trackPath;
    juce::String outputPath;      // empty: <track>-aligned.wav next to the track
    juce::String reportPath;      // empty: no JSON file
    int rangeIndex = 2;           // "range": +/-2.5, 5, 10, 20 ms
    bool spectral = false;        // "mode": Time or Time + Spectral
    int polarityMode = 0;         // "polarity": Auto, Normal, Invert
    int responseIndex = 1;        // "response": Fast, Medium, Slow
    float amount = 100.0f;        // "strength", percent
    int stereo = 0;               // "stereo": Off, R to L, L to R
    int blockSize = 512;
    bool demo = false;
    bool help = false;
};

// Fills `options` from the arguments (program name excluded). Returns an error message, or
// an empty string when the command line is valid. No arguments at all means --demo.
juce::String parseOptions (const juce::StringArray& arguments, AlignerOptions& options);

juce::String usageText();

// The labels the report uses for the settings, matching the plug-in's choice texts.
juce::String rangeLabel (int rangeIndex);
juce::String polarityModeName (int polarityMode);
juce::String responseName (int responseIndex);
juce::String stereoName (int stereo);
} // namespace aligner
