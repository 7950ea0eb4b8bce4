#pragma once

// The picture of a session's results, drawn with JUCE's graphics into an image and saved as PNG:
// a card per track with the offset over time and its commits, the confidence, the correlation
// meters and, in Time + Spectral mode, the phase applied per band, the last two drawn by the
// plug-in window's own routines in the print variant of its palette.
#include "AlignerReport.h"

#include <juce_graphics/juce_graphics.h>

namespace aligner
{
struct PlotRow
{
    juce::Rectangle<float> card, offsetPlot, confidencePlot, meters, phasePanel;
};

struct PlotLayout
{
    int width = 0, height = 0;
    std::vector<PlotRow> rows;
};

// 1200 pixels wide, 64 + 236 per track high; the phase column only when a track is in spectral mode.
PlotLayout plotLayout (int trackCount, bool phaseColumn);

// The offset axis of a track: -limit .. +limit samples from the plot's bottom to its top, in steps.
struct OffsetAxis
{
    float limit = 1.0f;
    float step = 1.0f;
};
OffsetAxis offsetAxisFor (float largestOffsetSamples);

juce::Image drawPlot (const SessionReport& report);

// Returns an error message, or empty once the PNG is written.
juce::String writePlot (const SessionReport& report, const juce::File& file);
}   // namespace aligner
