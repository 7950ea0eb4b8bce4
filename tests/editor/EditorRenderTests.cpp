// The editor painted offscreen with JUCE's software renderer, no display needed. Pixels are
// checked where the layout puts a known colour; the images go to the build tree for a look.
#include "EditorTestSupport.h"

#include <cmath>

using namespace brisquel;   // the plug-in's own types

using namespace editortest;

namespace
{
const juce::Colour background { 0xff14161b };
const juce::Colour panel { 0xff1d2027 };
const juce::Colour outline { 0xff2a2e37 };
const juce::Colour text { 0xffe6e8ee };
const juce::Colour muted { 0xff8a909c };
const juce::Colour accent { 0xff35d0b0 };
const juce::Colour warning { 0xffffa53a };
const juce::Colour error { 0xffff5a5a };

// The plot of the spectral panel at the fixed size.
constexpr float plotX = 352.0f, plotTop = 78.0f, plotWidth = 496.0f, plotHeight = 290.0f;
constexpr float plotBottom = plotTop + plotHeight, plotCentreY = plotTop + plotHeight * 0.5f;

// Meter troughs: 14 high, 262 wide from x 30; the bipolar centre mark at x 161.
constexpr int troughX = 30, troughWidth = 262, troughCentre = 161;
constexpr int beforeTroughY = 267, afterTroughY = 313, confidenceTroughY = 359;   // middle rows

// Button faces as LookAndFeel_V4 draws them: saturation times 0.9 without keyboard focus.
juce::Colour face (juce::Colour c)
{
    return c.withMultipliedSaturation (0.9f);
}

::testing::AssertionResult pixelIs (const juce::Image& image, int x, int y, juce::Colour expected, int tolerance = 2)
{
    const auto got = image.getPixelAt (x, y);
    const auto near = [tolerance] (juce::uint8 a, juce::uint8 b) { return std::abs (int (a) - int (b)) <= tolerance; };
    if (near (got.getRed(), expected.getRed()) && near (got.getGreen(), expected.getGreen())
        && near (got.getBlue(), expected.getBlue()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << got.toDisplayString (false)
                                         << ", expected " << expected.toDisplayString (false);
}

// Pixels of one colour in a rectangle: proves that text or a curve of that colour is drawn there.
int countPixels (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 12)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = image.getPixelAt (x, y);
            if (std::abs (p.getRed() - colour.getRed()) <= tolerance && std::abs (p.getGreen() - colour.getGreen()) <= tolerance
                && std::abs (p.getBlue() - colour.getBlue()) <= tolerance)
                ++n;
        }
    return n;
}

bool fontsAvailable()
{
    return ! juce::Font::findAllTypefaceNames().isEmpty();
}

juce::File renderDirectory()
{
    return juce::File (BRISQUEL_EDITOR_RENDER_DIR);
}

struct EditorRender : EditorFixture
{
    juce::Image render (const char* name)
    {
        juce::Image image (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true, juce::SoftwareImageType());
        {
            juce::Graphics g (image);
            editor->paintEntireComponent (g, true);
        }
        const auto dir = renderDirectory();
        dir.createDirectory();
        auto file = dir.getChildFile (juce::String (name) + ".png");
        file.deleteFile();
        juce::FileOutputStream out (file);
        juce::PNGImageFormat().writeImageToStream (image, out);
        return image;
    }

    // The state of a side-chain instance that has found its offset: signal on both sides, in step.
    void publishTracking (float offsetSamples, int polarity)
    {
        auto& e = processor.engine;
        processor.sidechainChannels.store (2);
        e.snapshot.publishedReferencePresent.store (true);
        e.snapshot.publishedTrackPresent.store (true);
        e.snapshot.publishedOffsetSamples.store (offsetSamples);
        e.snapshot.publishedOffsetMs.store (static_cast<float> (offsetSamples * 1000.0 / 48000.0));
        e.snapshot.publishedPolarity.store (polarity);
        e.snapshot.publishedConfidence.store (0.8f);
        e.snapshot.publishedCorrelationBefore.store (-0.3f);
        e.snapshot.publishedCorrelationAfter.store (0.9f);
    }

    // 56 bands a sixth of an octave apart, band 28 exactly at 632.5 Hz, the phase rising by 0.1 rad a
    // band through zero there; coherence 1 for the low half, 0.4 above.
    void publishBandCurve()
    {
        auto& e = processor.engine;
        e.snapshot.publishedBandCount.store (56);
        for (size_t i = 0; i < 56; ++i)
        {
            const float k = static_cast<float> (static_cast<int> (i) - 28);
            e.snapshot.publishedBandCentre[i].store (632.5f * std::pow (2.0f, k / 6.0f));
            e.snapshot.publishedBandPhaseApplied[i].store (0.1f * k);
            e.snapshot.publishedBandCoherence[i].store (i < 28 ? 1.0f : 0.4f);
        }
    }

    static int xOfFrequency (float f)
    {
        return static_cast<int> (plotX + plotWidth * std::log (f / 20.0f) / std::log (1000.0f));
    }
};
}   // namespace

TEST_F (EditorRender, freshEditorDrawsCardsTroughsAndGrid)
{
    tick (*editor);
    const auto image = render ("fresh");

    EXPECT_TRUE (pixelIs (image, 4, 4, background));
    EXPECT_TRUE (pixelIs (image, 450, 398, background));   // the gap between cards and controls
    EXPECT_TRUE (pixelIs (image, 200, 136, panel));        // TIME OFFSET card, gap row
    EXPECT_TRUE (pixelIs (image, 16, 136, outline, 20));   // its outline
    EXPECT_TRUE (pixelIs (image, 311, 136, background));   // between the left cards and the panel
    EXPECT_TRUE (pixelIs (image, 200, 386, panel));        // meters card, below its rows
    EXPECT_TRUE (pixelIs (image, 330, 385, panel));        // spectral card, left of the plot

    // Empty meters: bare troughs, the bipolar ones with their centre mark reaching past the trough.
    EXPECT_TRUE (pixelIs (image, 100, beforeTroughY, outline));
    EXPECT_TRUE (pixelIs (image, 250, afterTroughY, outline));
    EXPECT_TRUE (pixelIs (image, troughCentre, beforeTroughY, muted));
    EXPECT_TRUE (pixelIs (image, troughCentre, 259, muted));
    EXPECT_TRUE (pixelIs (image, troughCentre + 3, 259, panel));
    EXPECT_TRUE (pixelIs (image, 40, confidenceTroughY, outline));
    EXPECT_TRUE (pixelIs (image, troughCentre, confidenceTroughY, outline));   // no centre mark here

    // Grid: the brighter zero line, the outline-coloured others, vertical lines at their frequencies.
    EXPECT_TRUE (pixelIs (image, 400, static_cast<int> (plotCentreY), muted));
    EXPECT_TRUE (pixelIs (image, 400, static_cast<int> (plotCentreY - plotHeight * 0.25f), outline));
    EXPECT_TRUE (pixelIs (image, 400, static_cast<int> (plotTop), outline));
    EXPECT_TRUE (pixelIs (image, xOfFrequency (1000.0f), 100, outline));
    EXPECT_TRUE (pixelIs (image, xOfFrequency (1000.0f) + 2, 100, panel));
    EXPECT_EQ (xOfFrequency (1000.0f), 632);          // ln 50 / ln 1000 = 0.566 of the width
    EXPECT_TRUE (pixelIs (image, 600, 100, panel));   // fewer than two bands: no curve, no bars

    // LIVE face, BYPASS ALL off.
    EXPECT_TRUE (pixelIs (image, 335, 484, face (juce::Colour (0xff21826e)), 3));
    EXPECT_TRUE (pixelIs (image, 575, 484, face (panel), 3));

    if (fontsAvailable())
    {
        // The square logo takes 36 pixels, the heading starts 12 further right at x 64.
        EXPECT_GT (countPixels (image, { 16, 4, 36, 36 }, background, 30), 0);
        EXPECT_LT (countPixels (image, { 16, 4, 36, 36 }, background, 30), 36 * 36);
        EXPECT_EQ (countPixels (image, { 53, 10, 10, 24 }, text, 60), 0);
        EXPECT_GT (countPixels (image, { 64, 10, 20, 24 }, text, 60), 10);
        // The version, small and muted, just after the title and far from the status line.
        EXPECT_GT (countPixels (image, { 160, 12, 50, 20 }, muted), 5);
        EXPECT_EQ (countPixels (image, { 210, 4, 300, 36 }, muted), 0);
        // "NORMAL" in accent; the "No sidechain" status line in error, flush right.
        EXPECT_GT (countPixels (image, { 30, 158, 120, 28 }, accent), 20);
        EXPECT_GT (countPixels (image, { 600, 14, 284, 16 }, error), 20);
    }
}

// The widest Range's label fits the Range box as the near ones do: the window stays 900 x 530.
TEST_F (EditorRender, theLongestRangeLabelFitsItsBox)
{
    auto& box = ui.box ("range");
    box.setSelectedItemIndex (6, juce::sendNotificationSync);
    tick (*editor);
    const auto image = render ("range-200ms");
    EXPECT_EQ (editor->getWidth(), 900);
    EXPECT_EQ (editor->getHeight(), 530);
    EXPECT_EQ (box.getText(), juce::String ("+/-200 ms"));
    if (! fontsAvailable())
        return;
    // The box draws its text in full, without the framework's squeeze or ellipsis; so does the
    // Response box, which gave the Range box room, with its longest choice.
    ui.box ("response").setSelectedItemIndex (1, juce::sendNotificationSync);
    for (auto* b : { &box, &ui.box ("response") })
    {
        auto* text = dynamic_cast<juce::Label*> (b->getChildComponent (0));
        ASSERT_NE (text, nullptr);
        const auto font = b->getLookAndFeel().getLabelFont (*text);
        const auto area = text->getBorderSize().subtractedFrom (text->getLocalBounds());
        EXPECT_LE (font.getStringWidthFloat (b->getText()), (float) area.getWidth()) << b->getText();
    }
}

TEST_F (EditorRender, trackingStateShowsOffsetInvertedPolarityAndMeterBars)
{
    publishTracking (24.0f, -1);
    publishBandCurve();   // drawn greyed: the mode is Time
    tick (*editor, 40);
    const auto image = render ("tracking");

    // Correlation before -0.3: an error bar left of the centre, 0.3 of the half trough long.
    const int beforeEnd = static_cast<int> (troughCentre - troughWidth * 0.15f);
    EXPECT_TRUE (pixelIs (image, troughCentre - 4, beforeTroughY, error));
    EXPECT_TRUE (pixelIs (image, beforeEnd + 3, beforeTroughY, error));
    EXPECT_TRUE (pixelIs (image, beforeEnd - 3, beforeTroughY, outline));
    EXPECT_TRUE (pixelIs (image, troughCentre + 4, beforeTroughY, outline));
    // Correlation after 0.9: accent from the centre to 0.9 of the right half.
    const int afterEnd = static_cast<int> (troughCentre + troughWidth * 0.45f);
    EXPECT_TRUE (pixelIs (image, troughCentre + 4, afterTroughY, accent));
    EXPECT_TRUE (pixelIs (image, afterEnd - 3, afterTroughY, accent));
    EXPECT_TRUE (pixelIs (image, afterEnd + 3, afterTroughY, outline));
    EXPECT_TRUE (pixelIs (image, troughCentre - 4, afterTroughY, outline));
    // Confidence 0.8: accent from the left end.
    const int confidenceEnd = static_cast<int> (troughX + troughWidth * 0.8f);
    EXPECT_TRUE (pixelIs (image, troughX + 4, confidenceTroughY, accent));
    EXPECT_TRUE (pixelIs (image, confidenceEnd - 3, confidenceTroughY, accent));
    EXPECT_TRUE (pixelIs (image, confidenceEnd + 3, confidenceTroughY, outline));

    // Time mode: faint bars (alpha 0x0f) and the greyed curve (muted at alpha 0x66).
    const int lowBand = xOfFrequency (632.5f * std::pow (2.0f, -18.0f / 6.0f));
    EXPECT_TRUE (pixelIs (image, lowBand, static_cast<int> (plotBottom) - 10, panel.overlaidWith (juce::Colour (0x0f35d0b0)), 1));
    const int upX = xOfFrequency (632.5f * std::pow (2.0f, 10.0f / 6.0f));
    const int upY = static_cast<int> (std::round (plotCentreY - plotHeight * 0.5f / 3.1415927f));
    EXPECT_GT (countPixels (image, { upX - 1, upY - 1, 3, 3 }, panel.overlaidWith (juce::Colour (0x668a909c)), 3), 0);
    EXPECT_EQ (countPixels (image, { 352, 78, 496, 290 }, accent, 40), 0);

    if (fontsAvailable())
    {
        EXPECT_GT (countPixels (image, { 30, 158, 160, 28 }, warning), 20);   // "Ø  INVERTED"
        EXPECT_EQ (countPixels (image, { 30, 158, 160, 28 }, accent), 0);
        EXPECT_GT (countPixels (image, { 600, 14, 284, 16 }, accent), 10);   // "Tracking"
        EXPECT_GT (countPixels (image, { 30, 72, 200, 42 }, text), 50);      // "+0.500 ms"
    }
}

TEST_F (EditorRender, spectralModeDrawsTheCurveThroughThePlotsMiddleAt632Hz)
{
    ui.box ("mode").setSelectedItemIndex (1, juce::sendNotificationSync);
    publishTracking (-12.5f, 1);
    publishBandCurve();
    tick (*editor, 40);
    const auto image = render ("spectral");

    // 632.5 Hz is the geometric middle of 20 Hz and 20 kHz; the curve crosses zero there.
    const int middleX = static_cast<int> (plotX + plotWidth * 0.5f);
    EXPECT_NEAR (plotWidth * std::log (632.5f / 20.0f) / std::log (1000.0f), plotWidth * 0.5f, 0.01f);
    EXPECT_GT (countPixels (image, { middleX - 1, static_cast<int> (plotCentreY) - 1, 3, 3 }, accent, 12), 0);
    EXPECT_FALSE (pixelIs (image, middleX, static_cast<int> (plotCentreY) - 10, accent, 40));
    EXPECT_FALSE (pixelIs (image, middleX, static_cast<int> (plotCentreY) + 10, accent, 40));
    // Ten bands higher the phase is +1 rad: up by 145/pi per radian.
    const int upX = xOfFrequency (632.5f * std::pow (2.0f, 10.0f / 6.0f));
    const int upY = static_cast<int> (std::round (plotCentreY - plotHeight * 0.5f / 3.1415927f));
    EXPECT_GT (countPixels (image, { upX - 1, upY - 1, 3, 3 }, accent, 12), 0);

    // Coherence 1: a bar a quarter of the plot high (72.5 pixels) at alpha 0x2e; 0.4 gives 29 pixels.
    const auto strongBar = panel.overlaidWith (juce::Colour (0x2e35d0b0));
    const int lowBand = xOfFrequency (632.5f * std::pow (2.0f, -18.0f / 6.0f));
    EXPECT_TRUE (pixelIs (image, lowBand, static_cast<int> (plotBottom) - 10, strongBar, 1));
    EXPECT_TRUE (pixelIs (image, lowBand, static_cast<int> (plotBottom - 72.5f) + 2, strongBar, 1));
    EXPECT_TRUE (pixelIs (image, lowBand, static_cast<int> (plotBottom - 72.5f) - 2, panel, 1));
    const int highBand = xOfFrequency (632.5f * std::pow (2.0f, 14.0f / 6.0f));
    EXPECT_TRUE (pixelIs (image, highBand, static_cast<int> (plotBottom) - 27, strongBar, 1));
    EXPECT_TRUE (pixelIs (image, highBand, static_cast<int> (plotBottom) - 31, panel, 1));

    // The slider is enabled in this mode; its track is drawn in accent.
    EXPECT_TRUE (ui.strength().isEnabled());

    if (fontsAvailable())
    {
        EXPECT_GT (countPixels (image, { 326, 46, 200, 22 }, text), 10);     // title in text colour when active
        EXPECT_GT (countPixels (image, { 30, 158, 120, 28 }, accent), 20);   // "NORMAL"
    }
}

TEST_F (EditorRender, bypassAllOnLightsTheButtonInEveryStateAndTakesTheStatusLine)
{
    publishTracking (24.0f, 1);
    ui.box ("stereo").setSelectedItemIndex (1, juce::sendNotificationSync);
    GroupTable::instance().bypassAll.store (true);
    tick (*editor, 40);
    const auto image = render ("bypass-all");

    EXPECT_TRUE (pixelIs (image, 575, 484, face (error), 3));
    EXPECT_TRUE (pixelIs (image, 200, 136, panel));
    if (fontsAvailable())
    {
        EXPECT_GT (countPixels (image, { 500, 14, 384, 16 }, error), 20);
        EXPECT_EQ (countPixels (image, { 500, 14, 384, 16 }, accent), 0);
    }
}

TEST_F (EditorRender, holdFaceShowsTheDarkenedWarning)
{
    tick (*editor);
    click (ui.hold());
    const auto image = render ("hold");
    EXPECT_TRUE (pixelIs (image, 335, 484, face (juce::Colour (0xffc47e2c)), 3));
}

TEST_F (EditorRender, groupMemberTrackingInSpectralModeForTheDocumentation)
{
    // A Group C member a little late and inverted, with a gentle residual phase per band: the
    // picture of the window shown in the README (docs/screenshot.png is a copy of this render).
    ui.box ("mode").setSelectedItemIndex (1, juce::sendNotificationSync);
    ui.box ("group").setSelectedItemIndex (3, juce::sendNotificationSync);
    ui.strength().setValue (80.0, juce::sendNotificationSync);
    publishTracking (35.09f, -1);
    processor.sidechainChannels.store (0);
    processor.currentGroup.store (2);
    processor.groupStatus.store (FollowingReference);
    auto& e = processor.engine;
    e.snapshot.publishedConfidence.store (0.86f);
    e.snapshot.publishedCorrelationBefore.store (-0.42f);
    e.snapshot.publishedCorrelationAfter.store (0.93f);
    e.snapshot.publishedBandCount.store (58);
    for (size_t i = 0; i < 58; ++i)
    {
        const float f = 25.0f * std::pow (2.0f, static_cast<float> (i) / 6.0f);
        const float octave = std::log2 (f / 25.0f);
        e.snapshot.publishedBandCentre[i].store (f);
        e.snapshot.publishedBandPhaseApplied[i].store (0.8f * 0.9f * std::sin (octave * 1.1f) * std::exp (-0.12f * octave));
        e.snapshot.publishedBandCoherence[i].store (0.95f - 0.05f * std::abs (octave - 4.5f) - 0.02f * std::sin (3.0f * octave));
    }
    tick (*editor, 40);
    const auto image = render ("screenshot");

    EXPECT_TRUE (pixelIs (image, troughX + 4, confidenceTroughY, accent));
    EXPECT_TRUE (pixelIs (image, troughCentre - 4, beforeTroughY, error));
    if (fontsAvailable())
        EXPECT_GT (countPixels (image, { 600, 14, 284, 16 }, accent), 10);   // "Group C: Tracking"

    processor.currentGroup.store (-1);   // it never joined: leaving must not touch group C's count
}
