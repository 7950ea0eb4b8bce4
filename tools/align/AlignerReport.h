#pragma once

// What brisquel-align prints and what it writes as JSON.
#include "AlignerOptions.h"
#include "OfflineAligner.h"

#include <juce_core/juce_core.h>

namespace aligner
{
struct ReportContext
{
    juce::String referenceName;   // file path, or a description for the stereo and demo modes
    juce::String trackName;
    juce::String outputName;      // empty: nothing written
    double sampleRate = 0.0;
    int lengthSamples = 0;
    AlignerOptions options;
};

juce::String formatReport (const ReportContext& context, const AlignOutcome& outcome);
juce::var reportJson (const ReportContext& context, const AlignOutcome& outcome);
} // namespace aligner
