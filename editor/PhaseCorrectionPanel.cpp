// The right-hand panel: the phase correction per band over a logarithmic 20 Hz .. 20 kHz axis,
// with faint coherence bars standing on its bottom edge. brisquel-align's picture draws its
// phase panels with it too.
#include "Drawing.h"
#include "../engine/EngineRules.h"

#include <algorithm>
#include <cmath>

namespace
{
// Draws one card in layers: header texts, a grid, the coherence bars and last the phase curve, so
// that the curve stays on top. Everything is worked out afresh from the arguments, and nothing is
// kept between calls. Two local mappings turn Hz into x and radians into y; grid, bars and curve
// share the frequency mapping, which keeps them lined up. The grid appears even without usable
// bands, and an inactive stage dims the data instead of hiding it.
constexpr float lowestHz = 20.0f;
constexpr float decadesSpan = 1000.0f;   // 20 Hz .. 20 kHz

constexpr float gridFrequencies[] = { 50.0f, 100.0f, 200.0f, 500.0f, 1000.0f, 2000.0f, 5000.0f, 10000.0f };
constexpr int gridDegrees[] = { -180, -90, 0, 90, 180 };

// Keeps coordinates finite for a band that was never given a frequency; real centres are >= 25 Hz.
constexpr float smallestDrawableHz = 1.0e-3f;

juce::String degreesLabel (int degrees)
{
    // The degree sign is two UTF-8 bytes, so it goes through CharPointer_UTF8; JUCE's plain char
    // constructor expects ASCII.
    return juce::String (degrees) + juce::String (juce::CharPointer_UTF8 ("\xc2\xb0"));
}

juce::String frequencyLabel (float hz)
{
    // The cast drops fractions, so 1500 Hz would read "1k"; the grid holds only whole kilohertz
    // from 1000 up.
    return hz >= 1000.0f ? juce::String (static_cast<int> (hz / 1000.0f)) + "k" : juce::String (static_cast<int> (hz));
}
}   // namespace

namespace brisquel
{
void drawPhaseCorrectionPanel (juce::Graphics& g, juce::Rectangle<float> area, const BandCurve& bands, bool active,
                               const Palette& colours)
{
    const auto panel = colours.panel, outline = colours.outline, text = colours.text, muted = colours.muted,
               accent = colours.accent;

    const float x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();

    drawCard (g, area, colours);

    const float headerHeight = std::min (22.0f, h);
    const juce::Rectangle<float> header (x + 10.0f, y, std::max (0.0f, w - 20.0f), headerHeight);
    const auto titleColour = active ? text : muted;
    g.setColour (titleColour);
    g.setFont (juce::Font (12.0f, juce::Font::bold));
    g.drawText ("SPECTRAL PHASE CORRECTION", header, juce::Justification::centredLeft, true);
    g.setFont (juce::Font (11.0f, juce::Font::plain));
    g.drawText (active ? "per band, after time alignment" : "off (select Time + Spectral)", header,
                juce::Justification::centredRight, true);

    const float plotX = x + 36.0f;
    const float plotTop = y + headerHeight + 10.0f;
    const float plotWidth = std::max (0.0f, w - 72.0f);
    // The plot ends 24 px above the card's bottom, which leaves room for the frequency labels. A
    // card 200 high has a 22 px header and a plot of 200 - 22 - 20 - 14 = 144. A tiny card gives
    // 0, never a negative height.
    const float plotHeight = std::max (0.0f, std::max (0.0f, h - headerHeight - 20.0f) - 14.0f);
    const float plotBottom = plotTop + plotHeight;
    const float plotRight = plotX + plotWidth;
    const float centreY = plotTop + plotHeight * 0.5f;

    const float logSpan = std::log (decadesSpan);
    // The position is the logarithm of f / 20 as a share of log 1000: 200 Hz lands at one third of
    // the width, 2000 Hz at two thirds. The floor matters because the logarithm of 0 is infinite.
    auto frequencyToX = [=] (float f) { return plotX + plotWidth * std::log (std::max (f, smallestDrawableHz) / lowestHz) / logSpan; };
    // Phase is in radians and y grows downwards, hence the minus: +pi is the plot's top edge, -pi
    // its bottom.
    auto phaseToY = [=] (float phase) { return centreY - (plotHeight * 0.5f) * phase / brisquel::piSingle; };

    g.setFont (juce::Font (10.0f, juce::Font::plain));

    for (const float f : gridFrequencies)
    {
        const float gx = frequencyToX (f);
        g.setColour (outline);
        if (plotBottom > plotTop)
            g.fillRect (juce::Rectangle<float> (static_cast<float> (static_cast<int> (gx)), plotTop, 1.0f, plotHeight));
        g.setColour (muted);
        g.drawText (frequencyLabel (f), juce::Rectangle<float> (gx - 20.0f, plotBottom + 2.0f, 40.0f, 12.0f),
                    juce::Justification::centred, true);
    }

    for (const int d : gridDegrees)
    {
        const float degrees = static_cast<float> (d);
        // The same mapping as phaseToY after converting to radians: +90 degrees lies a quarter of
        // the plot height above the centre.
        const float gy = centreY - (degrees * brisquel::piSingle / 180.0f) * (plotHeight * 0.5f) / brisquel::piSingle;
        // The zero line is drawn brighter than the others.
        g.setColour (d == 0 ? muted : outline);
        if (plotRight > plotX)
            g.fillRect (juce::Rectangle<float> (plotX, static_cast<float> (static_cast<int> (gy)), plotWidth, 1.0f));
        g.setColour (muted);
        g.drawText (degreesLabel (d), juce::Rectangle<float> (plotX - 36.0f, gy - 6.0f, 32.0f, 12.0f),
                    juce::Justification::centredRight, true);
    }

    // One missing array counts as no bands at all, since the loops below index all three together.
    const int bandCount = bands.centreHz != nullptr && bands.phase != nullptr && bands.coherence != nullptr ? bands.count : 0;
    // A line needs two points; with fewer bands the panel stays an empty grid, without bars.
    if (bandCount < 2)
        return;

    g.setColour (accent.withAlpha (active ? 0.18f : 0.06f));
    for (int i = 0; i < bandCount; ++i)
    {
        const float bx = frequencyToX (bands.centreHz[i]);
        const float coherence = bands.coherence[i];
        const float c = coherence < 0.0f ? 0.0f : std::min (1.0f, coherence);
        // Full coherence reaches a quarter of the plot height, so the bars stay low: 0.8 in a 144
        // px plot gives 28.8 px.
        const float bh = c * plotHeight * 0.25f;
        g.fillRect (juce::Rectangle<float> (bx - 2.0f, plotBottom - bh, 4.0f, bh));
    }

    // Points are joined in array order with their phases as given, so the bands must come sorted
    // by frequency.
    juce::Path curve;
    curve.startNewSubPath (frequencyToX (bands.centreHz[0]), phaseToY (bands.phase[0]));
    for (int i = 1; i < bandCount; ++i)
        curve.lineTo (frequencyToX (bands.centreHz[i]), phaseToY (bands.phase[i]));
    g.setColour (active ? accent : muted.withAlpha (0.4f));
    g.strokePath (curve, juce::PathStrokeType (2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}
}   // namespace brisquel
