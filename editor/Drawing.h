#pragma once

// The drawing routines that the plug-in window and brisquel-align's picture share, so that
// both show a meter or the phase correction the same way. Each draws into `area` only from
// its arguments, in the colours it is given.
#include "Palette.h"

namespace brisquel
{
// The bands one phase-correction panel shows: `count` entries in each array, in band order.
struct BandCurve
{
    const float* centreHz = nullptr;
    const float* phase = nullptr;       // radians, within -pi..pi
    const float* coherence = nullptr;   // normally 0..1
    int count = 0;
};

// The card with the correction phase per band over 20 Hz .. 20 kHz and the coherence bars;
// `active` false draws it greyed, as in Time mode.
void drawPhaseCorrectionPanel (juce::Graphics& g, juce::Rectangle<float> area, const BandCurve& bands, bool active,
                               const Palette& colours);

// A labelled bar meter with its value: -1..1 from the centre when `bipolar`, else 0..1.
void drawMeter (juce::Graphics& g, juce::Rectangle<float> area, const juce::String& label, float value, bool bipolar,
                const Palette& colours);
}   // namespace brisquel
