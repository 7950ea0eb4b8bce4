// Construction, layout and the refresh timer of the plug-in window. The drawing lives in
// StatusDisplay.cpp and PhaseCorrectionPanel.cpp.
#include "BrisquelEditor.h"
#include "Palette.h"
#include "../plugin/GroupTable.h"
#include "../plugin/Parameters.h"
#include "../plugin/PluginProcessor.h"

#include <BrisquelResources.h>

#include <cmath>

namespace
{
constexpr int refreshIntervalMs = 33;        // about 30 frames a second
constexpr float meterSmoothing = 0.3f;       // per tick: a time constant of about 92 ms at 33 ms

// A reading that is not finite would stick in the smoothed meters for good; show it as 0.
float finiteOrZero (float v)
{
    return std::isfinite (v) ? v : 0.0f;
}
} // namespace

BrisquelEditor::BrisquelEditor (BrisquelProcessor& p)
    : juce::AudioProcessorEditor (p), processorRef (p)
{
    using namespace brisquel::palette;

    for (auto* box : { &modeBox, &rangeBox, &polarityBox, &responseBox, &groupBox, &roleBox, &stereoBox })
    {
        box->setColour (juce::ComboBox::backgroundColourId, panel);
        box->setColour (juce::ComboBox::outlineColourId, outline);
        box->setColour (juce::ComboBox::textColourId, text);
        box->setColour (juce::ComboBox::arrowColourId, accent);
        addAndMakeVisible (*box);
    }

    // Item index = choice index: the attachments map them one to one.
    modeBox.addItemList ({ "Time", "Time + Spectral" }, 1);
    rangeBox.addItemList ({ "+/-2.5 ms", "+/-5 ms", "+/-10 ms", "+/-20 ms" }, 1);
    polarityBox.addItemList ({ "Auto", "Normal", "Invert" }, 1);
    responseBox.addItemList ({ "Fast", "Medium", "Slow" }, 1);
    groupBox.addItemList ({ "Off", "A", "B", "C", "D", "E", "F", "G", "H" }, 1);
    roleBox.addItemList ({ "Align", "Reference" }, 1);
    stereoBox.addItemList ({ "Off", "R to L", "L to R" }, 1);

    stereoBox.setTooltip ("Inside one stereo track: R to L aligns the right channel to the left one "
                          "(left is the reference), L to R the opposite.");
    groupBox.setTooltip ("Off: use the side-chain input. A-H: align to the Reference instance of the same "
                         "group, no routing needed.");
    roleBox.setTooltip ("Reference: this track is the target for its group. Align: this track is aligned "
                        "to the group reference.");

    auto& state = processorRef.apvts;
    modeAttachment = std::make_unique<ComboBoxAttachment> (state, ParameterIds::mode, modeBox);
    rangeAttachment = std::make_unique<ComboBoxAttachment> (state, ParameterIds::range, rangeBox);
    polarityAttachment = std::make_unique<ComboBoxAttachment> (state, ParameterIds::polarity, polarityBox);
    responseAttachment = std::make_unique<ComboBoxAttachment> (state, ParameterIds::response, responseBox);
    groupAttachment = std::make_unique<ComboBoxAttachment> (state, ParameterIds::group, groupBox);
    roleAttachment = std::make_unique<ComboBoxAttachment> (state, ParameterIds::role, roleBox);
    stereoAttachment = std::make_unique<ComboBoxAttachment> (state, ParameterIds::stereo, stereoBox);

    strengthSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    strengthSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 52, 20);
    strengthSlider.setColour (juce::Slider::trackColourId, accent);
    strengthSlider.setColour (juce::Slider::backgroundColourId, outline);
    strengthSlider.setColour (juce::Slider::thumbColourId, text);
    strengthSlider.setColour (juce::Slider::textBoxTextColourId, text);
    strengthSlider.setColour (juce::Slider::textBoxOutlineColourId, outline);
    strengthSlider.setTextValueSuffix (" %");
    addAndMakeVisible (strengthSlider);
    strengthAttachment = std::make_unique<SliderAttachment> (state, ParameterIds::strength, strengthSlider);

    // No text yet: the first tick writes LIVE or HOLD from the toggle state.
    holdButton.setClickingTogglesState (true);
    holdButton.setColour (juce::TextButton::buttonColourId, accent.darker (0.6f));
    holdButton.setColour (juce::TextButton::buttonOnColourId, warning.darker (0.3f));
    holdButton.setColour (juce::TextButton::textColourOffId, text);
    holdButton.setColour (juce::TextButton::textColourOnId, juce::Colour (0xff000000));
    holdButton.setTooltip ("LIVE: follows the alignment continuously. HOLD: freezes the current alignment "
                           "(saved with the project).");
    addAndMakeVisible (holdButton);
    holdAttachment = std::make_unique<ButtonAttachment> (state, ParameterIds::hold, holdButton);

    relearnButton.setButtonText ("Re-learn");
    relearnButton.setColour (juce::TextButton::buttonColourId, panel);
    relearnButton.setColour (juce::TextButton::textColourOffId, text);
    relearnButton.setTooltip ("Forget the learned alignment and start analysing again.");
    relearnButton.onClick = [&engine = processorRef.engine] { engine.requestClear(); };
    addAndMakeVisible (relearnButton);

    // The face only mirrors the process-wide flag (on the next tick), so every open editor
    // shows the same state whichever of them was clicked.
    bypassAllButton.setButtonText ("BYPASS ALL");
    bypassAllButton.setClickingTogglesState (false);
    bypassAllButton.setColour (juce::TextButton::buttonColourId, panel);
    bypassAllButton.setColour (juce::TextButton::buttonOnColourId, error);
    bypassAllButton.setColour (juce::TextButton::textColourOffId, text);
    bypassAllButton.setColour (juce::TextButton::textColourOnId, juce::Colour (0xffffffff));
    bypassAllButton.setTooltip ("Bypass every Brisquel in the project at once (stays in time), for A/B comparison.");
    bypassAllButton.onClick = []
    {
        // Written only on the message thread, so a load and a store cannot lose a click.
        auto& flag = GroupTable::instance().bypassAll;
        flag.store (! flag.load());
    };
    addAndMakeVisible (bypassAllButton);

    makeCaption (modeLabel, "MODE");
    makeCaption (rangeLabel, "RANGE");
    makeCaption (polarityLabel, "POLARITY");
    makeCaption (responseLabel, "RESPONSE");
    makeCaption (strengthLabel, "SPECTRAL AMOUNT");
    makeCaption (groupLabel, "GROUP");
    makeCaption (roleLabel, "ROLE");
    makeCaption (stereoLabel, "STEREO");
    for (auto* label : { &modeLabel, &rangeLabel, &polarityLabel, &responseLabel, &strengthLabel, &groupLabel,
                         &roleLabel, &stereoLabel })
        addAndMakeVisible (*label);

    // The image cache shares one decoded copy between all editors of the process.
    logo = juce::ImageCache::getFromMemory (BrisquelResources::logo_png, BrisquelResources::logo_pngSize);

    setResizable (false, false);
    // A host that forces another size on the window (JUCE's LV2 client hands it on to the
    // editor) leaves the layout at 900 x 530.
    setResizeLimits (900, 530, 900, 530);
    setSize (900, 530);
    startTimer (refreshIntervalMs);
}

BrisquelEditor::~BrisquelEditor()
{
    // No tick may run while the members go.
    stopTimer();
}

void BrisquelEditor::makeCaption (juce::Label& label, const juce::String& text)
{
    label.setText (text, juce::dontSendNotification);
    label.setJustificationType (juce::Justification::centred);
    label.setColour (juce::Label::textColourId, brisquel::palette::muted);
    label.setFont (juce::Font (12.0f, juce::Font::plain));
}

void BrisquelEditor::placeColumn (juce::Rectangle<int>& row, juce::Component& control, juce::Label* caption, int width)
{
    auto column = row.removeFromLeft (juce::jmin (width, row.getWidth()));
    row.removeFromLeft (10);
    // The caption band is skipped without a caption too, so buttons line up with the boxes.
    const auto captionBand = column.removeFromTop (juce::jmin (18, column.getHeight()));
    if (caption != nullptr)
        caption->setBounds (captionBand);
    control.setBounds (column.removeFromTop (juce::jmin (28, column.getHeight())));
}

void BrisquelEditor::resized()
{
    auto area = getLocalBounds().reduced (16);
    area.removeFromTop (30);   // heading band, drawn by paint

    controlsArea = area.removeFromBottom (112);
    area.removeFromBottom (10);
    const auto middle = area;

    auto leftStrip = juce::Rectangle<int> (middle.getX(), middle.getY(), juce::jmin (290, middle.getWidth()),
                                           middle.getHeight());
    offsetCard = leftStrip.removeFromTop (180);
    leftStrip.removeFromTop (10);
    metersCard = leftStrip;

    const int spectralX = middle.getX() + leftStrip.getWidth() + 10;
    spectralCard = juce::Rectangle<int> (spectralX, middle.getY(), juce::jmax (0, middle.getRight() - spectralX),
                                         middle.getHeight());

    auto controls = controlsArea;
    auto row = controls.removeFromTop (52);
    placeColumn (row, stereoBox, &stereoLabel, 100);
    placeColumn (row, groupBox, &groupLabel, 80);
    placeColumn (row, roleBox, &roleLabel, 110);
    placeColumn (row, modeBox, &modeLabel, 150);
    placeColumn (row, rangeBox, &rangeLabel, 110);
    placeColumn (row, polarityBox, &polarityLabel, 100);
    placeColumn (row, responseBox, &responseLabel, row.getWidth());

    controls.removeFromTop (8);
    row = controls.removeFromTop (52);
    placeColumn (row, strengthSlider, &strengthLabel, 300);
    placeColumn (row, holdButton, nullptr, 110);
    placeColumn (row, relearnButton, nullptr, 110);
    placeColumn (row, bypassAllButton, nullptr, 130);
}

void BrisquelEditor::smoothToward (float& v, float target, float k)
{
    v = (target - v) * k + v;
}

void BrisquelEditor::timerCallback()
{
    auto& engine = processorRef.engine;

    shownOffsetMs = finiteOrZero (engine.publishedOffsetMs.load());
    shownOffsetSamples = finiteOrZero (engine.publishedOffsetSamples.load());
    shownPolarity = engine.publishedPolarity.load();

    smoothToward (shownConfidence, finiteOrZero (engine.publishedConfidence.load()), meterSmoothing);
    smoothToward (shownCorrelationBefore, finiteOrZero (engine.publishedCorrelationBefore.load()), meterSmoothing);
    smoothToward (shownCorrelationAfter, finiteOrZero (engine.publishedCorrelationAfter.load()), meterSmoothing);

    sidechainConnected = processorRef.sidechainChannels.load() > 0;
    referencePresent = engine.publishedReferencePresent.load();
    trackPresent = engine.publishedTrackPresent.load();

    shownBandCount = juce::jlimit (0, maxShownBands, static_cast<int> (engine.publishedBandCount.load()));
    for (int i = 0; i < shownBandCount; ++i)
    {
        const auto band = static_cast<size_t> (i);
        shownBandPhase[i] = finiteOrZero (engine.publishedBandPhaseApplied[band].load());
        shownBandFrequency[i] = finiteOrZero (engine.publishedBandCentre[band].load());
        smoothToward (shownBandCoherence[i], finiteOrZero (engine.publishedBandCoherence[band].load()), meterSmoothing);
    }

    shownGroupStatus = processorRef.groupStatus.load();
    shownGroup = processorRef.currentGroup.load();
    shownAlignCount = processorRef.groupAlignCount();

    shownStereoMode = stereoBox.getSelectedItemIndex();

    groupBox.setEnabled (shownStereoMode == 0);
    roleBox.setEnabled (shownStereoMode == 0 && groupBox.getSelectedItemIndex() > 0);

    bypassAllButton.setToggleState (GroupTable::instance().bypassAll.load(), juce::dontSendNotification);

    const juce::String holdText = holdButton.getToggleState() ? "HOLD" : "LIVE";
    if (holdButton.getButtonText() != holdText)
        holdButton.setButtonText (holdText);

    strengthSlider.setEnabled (modeBox.getSelectedItemIndex() == 1);

    repaint();
}
