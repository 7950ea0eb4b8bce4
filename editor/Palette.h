#pragma once

#include <juce_graphics/juce_graphics.h>

// The window's eight colours. The four state colours carry meaning (good, waiting, fault,
// secondary) and are shared by every drawing routine; the four surface colours build the cards.
namespace brisquel::palette
{
inline const juce::Colour background { 0xff14161b };   // window fill
inline const juce::Colour panel { 0xff1d2027 };        // cards, box background, plain button face
inline const juce::Colour outline { 0xff2a2e37 };      // card and box outlines, troughs, grid lines
inline const juce::Colour text { 0xffe6e8ee };         // main text

inline const juce::Colour muted { 0xff8a909c };     // captions, secondary text, axis labels
inline const juce::Colour accent { 0xff35d0b0 };    // all is well, meters in range
inline const juce::Colour warning { 0xffffa53a };   // waiting or frozen, inverted polarity
inline const juce::Colour error { 0xffff5a5a };     // faults, BYPASS ALL on, low meters
}   // namespace brisquel::palette

namespace brisquel
{
// The same eight roles as one value, for the drawing routines that also draw on paper.
struct Palette
{
    juce::Colour background, panel, outline, text, muted, accent, warning, error;
};

inline const Palette windowPalette { palette::background, palette::panel, palette::outline, palette::text,
                                     palette::muted, palette::accent, palette::warning, palette::error };

// The light variant for pictures meant to be printed: the surfaces turn light, the text dark,
// and the state colours darken just enough to read on white with their hues kept.
inline const Palette printPalette { juce::Colour (0xffffffff), juce::Colour (0xfff4f5f7), juce::Colour (0xffd3d7de),
                                    juce::Colour (0xff14161b), juce::Colour (0xff5c6370), juce::Colour (0xff16967d),
                                    juce::Colour (0xffd9801f), juce::Colour (0xffd63c3c) };

// A card: the panel colour inside a thin outline, with rounded corners.
inline void drawCard (juce::Graphics& g, juce::Rectangle<float> area, const Palette& colours)
{
    g.setColour (colours.panel);
    g.fillRoundedRectangle (area, 6.0f);
    g.setColour (colours.outline);
    g.drawRoundedRectangle (area, 6.0f, 1.0f);
}
}   // namespace brisquel
