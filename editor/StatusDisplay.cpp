// The drawn part of the window above the controls: heading with the status line, the TIME OFFSET
// card and the meters card. The spectral panel has its own file.
#include "StatusDisplay.h"
#include "BrisquelEditor.h"
#include "Drawing.h"
#include "../plugin/GroupTable.h"

#include <cmath>

namespace brisquel
{
namespace
{
// The confidence above which a learned offset is trusted enough to call it tracking.
constexpr float trackingConfidence = 0.25f;
// Below this many samples the offset is reported as being in time.
constexpr float inTimeSamples = 0.05f;

// Only mode 1 gets the first wording and any other value the second, so the caller must rule out 0
// (off) beforehand.
juce::String stereoWording (int stereoMode)
{
    return stereoMode == 1 ? "Stereo: right channel aligned to left"
                           : "Stereo: left channel aligned to right";
}
}   // namespace

juce::String groupLetter (int group)
{
    // Group 2 gives "C". Only negative values are caught; the caller keeps the upper end within
    // 0..7.
    return group >= 0 ? juce::String::charToString (static_cast<juce::juce_wchar> ('A' + group)) : juce::String();
}

// The order of the returns is the priority, and later rules rely on what earlier ones have ruled
// out, so moving one can make another's wording wrong.
StatusLine composeStatus (const StatusInputs& in)
{
    using namespace palette;
    const auto x = groupLetter (in.group);

    if (in.bypassAll)
        return { "BYPASS ALL is on (every Brisquel is bypassed)", error };

    // In stereo operation the group status does not apply at all.
    if (in.stereoMode > 0)
    {
        // A missing track outranks HOLD here, as it does in the side-chain and group rules further
        // down.
        if (! in.trackPresent)
            return { stereoWording (in.stereoMode) + " (waiting for signal)", warning };
        if (in.hold)
            return { stereoWording (in.stereoMode) + " (HOLD)", warning };
        return { stereoWording (in.stereoMode), accent };
    }

    // Each named status returns at once. Any other value leaves the switch and is judged by the
    // signal rules below.
    switch (in.groupStatus)
    {
        // An instance that serves as the reference never reaches the hold, signal or confidence
        // rules, so its line shows only how many tracks follow it.
        case ReferencePublishing:
        {
            const auto n = in.alignCount;
            return { "Group " + x + " REFERENCE: " + juce::String (n)
                         + (n == 1 ? " track aligns to this" : " tracks align to this"),
                     accent };
        }
        case ReferenceTaken: return { "Group " + x + " already has a reference", error };
        case NoReference: return { "Group " + x + ": no Reference instance yet", error };
        case WaitingForPlay: return { "Group " + x + ": press play", warning };
        default: break;
    }

    // From here on, having no group implies a connected side-chain.
    if (in.group < 0 && ! in.sidechainConnected)
        return { "No sidechain: route the reference track to the side-chain input, or use a group", error };
    // With this return taken for groups, a reference still missing further down can only be the
    // side-chain's.
    if (! in.referencePresent && in.group >= 0)
        return { "Group " + x + ": waiting for reference signal", warning };

    // A host that delivers the side-chain late by the latency is said so on every side-chain line.
    const auto late = in.group < 0 && in.sidechainLateBy > 0
                          ? " (sidechain " + juce::String (in.sidechainLateBy) + " samples late, compensated)"
                          : juce::String();
    if (! in.referencePresent)
        return { "Sidechain connected, waiting for signal" + late, warning };
    if (! in.trackPresent)
        return { "Waiting for signal on this track" + late, warning };
    // Tested after both signal checks: with HOLD on and no audio, the line says what is being
    // waited for.
    if (in.hold)
        return { "HOLD: alignment frozen" + late, warning };

    const juce::String prefix = in.group >= 0 ? "Group " + x + ": " : juce::String();
    // Following is reported whatever the confidence is.
    if (in.following)
        return { prefix + "Following a moving source" + late, accent };
    // The comparison is strict, so a confidence of exactly 0.25 still reads "Listening...".
    return { prefix + (in.confidence > trackingConfidence ? "Tracking" : "Listening...") + late, accent };
}

juce::String formatOffsetMs (float milliseconds)
{
    // Adding zero turns -0 into +0, which would otherwise print as "+-0.000".
    const auto v = static_cast<double> (milliseconds) + 0.0;
    // Only the plus is added by hand, since a negative number prints its own minus: 1.2346 gives
    // "+1.235 ms".
    return (v >= 0.0 ? "+" : "") + juce::String (v, 3) + " ms";
}

juce::String formatOffsetSamples (float samples)
{
    const auto v = static_cast<double> (samples) + 0.0;
    // The wording is chosen from the unrounded value and the limit is exclusive: 0.04 is in time,
    // 0.06 is late, and -3.5 gives "-3.50 samples  (track early, delayed)".
    const char* wording = std::abs (samples) < inTimeSamples ? "(in time)"
                                                             : (samples > 0.0f ? "(track late, pulled earlier)" : "(track early, delayed)");
    return juce::String (v, 2) + " samples  " + wording;
}

// Works from the top down: heading strip, TIME OFFSET card, meters card, spectral panel. Most
// values come from the shown... members, while the bypass flag, the HOLD button and the mode box
// are read at the moment of painting.
void BrisquelEditor::paint (juce::Graphics& g)
{
    using namespace brisquel::palette;

    g.fillAll (background);

    auto strip = juce::Rectangle<int> (16, 0, juce::jmax (0, getWidth() - 32),
                                       juce::jmax (0, juce::jmin (44, getHeight())));
    if (logo.isValid())
    {
        const float aspect = static_cast<float> (logo.getWidth()) / static_cast<float> (juce::jmax (1, logo.getHeight()));
        // The logo fills the strip height less 8 px, up to 160 wide: at 36 px high, an aspect of 3
        // gives 108. A strip lower than 8 px makes this negative, which the next line raises to 0.
        int w = static_cast<int> (juce::jmin (160.0f, aspect * static_cast<float> (strip.getHeight() - 8)));
        w = juce::jmax (0, juce::jmin (w, strip.getWidth()));
        g.setOpacity (1.0f);
        // Centred placement keeps the picture's proportions when the width was capped; it then
        // fits inside the rectangle instead of being stretched.
        g.drawImage (logo,
                     juce::Rectangle<float> (16.0f, 4.0f, static_cast<float> (w),
                                             static_cast<float> (juce::jmax (0, strip.getHeight() - 8))),
                     juce::RectanglePlacement::centred);
        // Cutting the logo and a 12 px gap off the strip moves the title right; without a valid
        // logo the title starts at the margin.
        strip.removeFromLeft (w);
        strip.removeFromLeft (12);
    }

    const auto heading = strip.toFloat();
    const juce::Font titleFont (20.0f, juce::Font::bold);
    g.setColour (text);
    g.setFont (titleFont);
    g.drawText ("BRISQUEL", heading, juce::Justification::centredLeft, true);
    // The version, small on the title's baseline, for bug reports.
    const float titleBaseline = heading.getCentreY() + (titleFont.getAscent() - titleFont.getDescent()) * 0.5f;
    g.setColour (muted);
    g.setFont (juce::Font (11.0f, juce::Font::plain));
    // The x position rests on the title's width in titleFont, so the title must be drawn in that
    // same font. This call takes a baseline, not a box to centre in.
    g.drawSingleLineText (JucePlugin_VersionString, juce::roundToInt (heading.getX() + titleFont.getStringWidthFloat ("BRISQUEL") + 6.0f),
                          juce::roundToInt (titleBaseline));

    // A copy, so that the live values filled in below leave the stored status untouched.
    auto in = shownStatus;
    in.bypassAll = GroupTable::instance().bypassAll.load();
    in.hold = holdButton.getToggleState();
    in.confidence = shownConfidence;
    const auto status = brisquel::composeStatus (in);
    g.setColour (status.colour);
    g.setFont (juce::Font (12.0f, juce::Font::plain));
    g.drawText (status.text, heading, juce::Justification::centredRight, true);

    // TIME OFFSET card
    const auto offset = offsetCard.toFloat();
    brisquel::drawCard (g, offset, brisquel::windowPalette);

    auto inner = offset.reduced (14.0f, 10.0f);
    // Each call cuts its height off the top of inner, so the order of the calls is the layout. The
    // rows and the gap take 16 + 42 + 16 + 12 + 16 = 102 px before the polarity value.
    auto row = [&inner, &g] (float height, const juce::String& s, juce::Colour colour, float fontHeight, int style) {
        const auto r = inner.removeFromTop (height);
        g.setColour (colour);
        g.setFont (juce::Font (fontHeight, style));
        g.drawText (s, r, juce::Justification::centredLeft, true);
    };
    row (16.0f, "TIME OFFSET", muted, 12.0f, juce::Font::bold);
    row (42.0f, brisquel::formatOffsetMs (shownOffsetMs), text, 34.0f, juce::Font::bold);
    row (16.0f, brisquel::formatOffsetSamples (shownOffsetSamples), muted, 12.0f, juce::Font::plain);
    inner.removeFromTop (12.0f);
    row (16.0f, "POLARITY", muted, 12.0f, juce::Font::bold);
    // Zero counts as normal; only a negative polarity shows as inverted.
    const bool normal = shownPolarity >= 0;
    row (juce::jmin (inner.getHeight(), 28.0f),
         normal ? juce::String ("NORMAL") : juce::String (juce::CharPointer_UTF8 ("\xc3\x98  INVERTED")),
         normal ? accent : warning, 22.0f, juce::Font::bold);

    // Meters card
    const auto meters = metersCard.toFloat();
    brisquel::drawCard (g, meters, brisquel::windowPalette);

    auto meterArea = meters.reduced (14.0f, 8.0f);
    using brisquel::windowPalette;
    brisquel::drawMeter (g, meterArea.removeFromTop (46.0f), "Correlation before", shownCorrelationBefore, true, windowPalette);
    brisquel::drawMeter (g, meterArea.removeFromTop (46.0f), "Correlation after", shownCorrelationAfter, true, windowPalette);
    // The last meter takes at most what is left, so a low card shortens it first.
    brisquel::drawMeter (g, meterArea.removeFromTop (juce::jmin (meterArea.getHeight(), 46.0f)), "Detection confidence",
                         shownConfidence, false, windowPalette);

    // BandCurve is filled by position: these four must stay in the order of its fields.
    const brisquel::BandCurve bands { shownBandFrequency, shownBandPhase, shownBandCoherence, shownBandCount };
    // Item 1 of the mode box makes the panel active; with any other choice it is still drawn,
    // dimmed.
    brisquel::drawPhaseCorrectionPanel (g, spectralCard.toFloat(), bands, modeBox.getSelectedItemIndex() == 1, windowPalette);
}

// The area comes by value, so cutting rows off it here does not disturb the caller's layout.
void drawMeter (juce::Graphics& g, juce::Rectangle<float> area, const juce::String& label, float value,
                bool bipolar, const Palette& colours)
{
    const auto outline = colours.outline, text = colours.text, muted = colours.muted, accent = colours.accent,
               warning = colours.warning, error = colours.error;

    g.setColour (muted);
    g.setFont (juce::Font (12.0f, juce::Font::plain));
    g.drawText (label, area.removeFromTop (16.0f), juce::Justification::centredLeft, true);

    const auto trough = area.removeFromTop (14.0f);
    g.setColour (outline);
    g.fillRoundedRectangle (trough, 3.0f);

    const float lower = bipolar ? -1.0f : 0.0f;
    // Bar, colour and number all use this clamped value: 1.3 shows as 1.00, and -0.2 on a
    // one-sided meter as 0.00. Adding zero turns -0 into +0, which would otherwise print with a
    // minus.
    const float v = (value < lower ? lower : juce::jmin (1.0f, value)) + 0.0f;

    // The limits belong to the better colour: a correlation of exactly 0.5 is already accent, and
    // 0 is warning, not error.
    juce::Colour bar;
    if (bipolar)
        bar = v < 0.0f ? error : (v < 0.5f ? warning : accent);
    else
        bar = v < 0.3f ? error : (v < 0.6f ? warning : accent);
    g.setColour (bar);

    if (bipolar)
    {
        const float c = trough.getX() + trough.getWidth() * 0.5f;
        // A negative value puts this end left of the centre, hence the jmin and abs below. In a
        // trough 200 wide, -0.5 gives an end at 50 and a bar from 50 to 100.
        const float e = c + trough.getWidth() * v * 0.5f;
        g.fillRoundedRectangle (juce::jmin (c, e), trough.getY(), std::abs (e - c), trough.getHeight(), 3.0f);
        // The centre mark comes after the bar so that it stays visible over it, and it sticks out
        // 2 px above and below.
        g.setColour (muted);
        g.fillRect (juce::Rectangle<float> (static_cast<float> (static_cast<int> (c)), trough.getY() - 2.0f,
                                            1.0f, trough.getHeight() + 4.0f));
    }
    else
    {
        g.fillRoundedRectangle (trough.getX(), trough.getY(), juce::jmax (0.0f, trough.getWidth() * v),
                                trough.getHeight(), 3.0f);
    }

    g.setColour (text);
    g.setFont (juce::Font (11.0f, juce::Font::plain));
    g.drawText (juce::String (static_cast<double> (v), 2),
                juce::Rectangle<float> (area.getX(), trough.getBottom(), area.getWidth(), juce::jmin (area.getHeight(), 14.0f)),
                juce::Justification::centredRight, true);
}
}   // namespace brisquel
