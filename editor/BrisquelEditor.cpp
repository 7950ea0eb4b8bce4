// Construction, layout and the refresh timer of the plug-in window. The drawing lives in
// StatusDisplay.cpp and PhaseCorrectionPanel.cpp.
#include "BrisquelEditor.h"
#include "Palette.h"
#include "../plugin/GroupTable.h"
#include "../plugin/Parameters.h"
#include "../plugin/BrisquelProcessor.h"

#include <BrisquelResources.h>

#include <cmath>

namespace brisquel
{
namespace
{
constexpr int refreshIntervalMs = 33;    // about 30 frames a second
constexpr float meterSmoothing = 0.3f;   // per tick: a time constant of about 92 ms at 33 ms

// A reading that is not finite would stick in the smoothed meters for good; show it as 0.
float finiteOrZero (float v)
{
    return std::isfinite (v) ? v : 0.0f;
}

// A choice parameter's own labels, so the window cannot offer a list the host does not have.
juce::StringArray choicesOf (juce::AudioProcessorValueTreeState& state, const char* id)
{
    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (state.getParameter (id)))
        return choice->choices;
    return {};
}
}   // namespace

BrisquelEditor::BrisquelEditor (BrisquelProcessor& p)
    : juce::AudioProcessorEditor (p), processorRef (p)
{
    using namespace brisquel::palette;

    // Item index = choice index: the attachments map them one to one.
    auto& state = processorRef.apvts;
    const struct
    {
        juce::ComboBox& box;
        const char* id;
        std::unique_ptr<ComboBoxAttachment>& attachment;
    } choiceControls[] = {
        { modeBox, ParameterIds::mode, modeAttachment },
        { polarityBox, ParameterIds::polarity, polarityAttachment },
        { responseBox, ParameterIds::response, responseAttachment },
        { groupBox, ParameterIds::group, groupAttachment },
        { roleBox, ParameterIds::role, roleAttachment },
        { stereoBox, ParameterIds::stereo, stereoAttachment },
    };
    for (const auto& control : choiceControls)
    {
        control.box.setColour (juce::ComboBox::backgroundColourId, panel);
        control.box.setColour (juce::ComboBox::outlineColourId, outline);
        control.box.setColour (juce::ComboBox::textColourId, text);
        control.box.setColour (juce::ComboBox::arrowColourId, accent);
        addAndMakeVisible (control.box);
        control.box.addItemList (choicesOf (state, control.id), 1);
        control.attachment = std::make_unique<ComboBoxAttachment> (state, control.id, control.box);
    }

    // The Range box lists every Range and sets the two parameters that hold it (Parameters.h):
    // a near Range is "range" with Long Range Off, a long one is Long Range's.
    rangeBox.setColour (juce::ComboBox::backgroundColourId, panel);
    rangeBox.setColour (juce::ComboBox::outlineColourId, outline);
    rangeBox.setColour (juce::ComboBox::textColourId, text);
    rangeBox.setColour (juce::ComboBox::arrowColourId, accent);
    addAndMakeVisible (rangeBox);
    rangeBox.addItemList (rangeChoiceLabels(), 1);
    // Each attachment hands over its own parameter's new value (the processor's raw copy may
    // follow only after it); the box shows the pair.
    auto rangeParameter = [&state] (const char* id) -> juce::RangedAudioParameter& { return *state.getParameter (id); };
    nearRangeAttachment = std::make_unique<juce::ParameterAttachment> (rangeParameter (ParameterIds::range), [this] (float v) {
        shownRangeChoices.range = juce::jlimit (0, nearRangeCount - 1, nearestInt (v));
        showRange();
    });
    longRangeAttachment = std::make_unique<juce::ParameterAttachment> (rangeParameter (ParameterIds::longRange), [this] (float v) {
        shownRangeChoices.longRange = juce::jlimit (0, widestRange - nearRangeCount + 1, nearestInt (v));
        showRange();
    });
    nearRangeAttachment->sendInitialUpdate();
    longRangeAttachment->sendInitialUpdate();
    rangeBox.onChange = [this] {
        const auto choices = rangeChoicesOf (rangeBox.getSelectedItemIndex());
        if (choices.range >= 0)
            nearRangeAttachment->setValueAsCompleteGesture ((float) choices.range);
        longRangeAttachment->setValueAsCompleteGesture ((float) choices.longRange);
    };

    stereoBox.setTooltip ("Inside one stereo track: R to L aligns the right channel to the left one "
                          "(left is the reference), L to R the opposite.");
    groupBox.setTooltip ("Off: use the side-chain input. A-H: align to the Reference instance of the same "
                         "group, no routing needed.");
    roleBox.setTooltip ("Reference: this track is the target for its group. Align: this track is aligned "
                        "to the group reference.");

    // Not a host parameter, so bound by hand. Item id = SidechainTiming + 1; the first item names
    // what this host is known to do.
    sidechainTimingBox.setColour (juce::ComboBox::backgroundColourId, panel);
    sidechainTimingBox.setColour (juce::ComboBox::outlineColourId, outline);
    sidechainTimingBox.setColour (juce::ComboBox::textColourId, text);
    sidechainTimingBox.setColour (juce::ComboBox::arrowColourId, accent);
    addAndMakeVisible (sidechainTimingBox);
    sidechainTimingBox.addItem (processorRef.hostFeedsSidechainLate ? "Host default (late)" : "Host default (in step)", 1);
    sidechainTimingBox.addItem ("In step", 2);
    sidechainTimingBox.addItem ("Late by latency", 3);
    sidechainTimingBox.setSelectedId (processorRef.sidechainTiming.load() + 1, juce::dontSendNotification);
    sidechainTimingBox.setTooltip ("How the host feeds the side-chain. Some hosts (Ardour, Mixbus) read the track "
                                   "ahead by Brisquel's latency but not the side-chain, which then arrives late by "
                                   "the latency; Brisquel compensates. Saved with the project.");
    sidechainTimingBox.onChange = [this] {
        processorRef.sidechainTiming.store (juce::jlimit (0, 2, sidechainTimingBox.getSelectedId() - 1));
        // Not a parameter: tell the host the project has changed, so that it is saved.
        processorRef.updateHostDisplay (juce::AudioProcessor::ChangeDetails().withNonParameterStateChanged (true));
    };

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
    bypassAllButton.onClick = [] {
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
    makeCaption (sidechainTimingLabel, "SIDECHAIN TIMING");
    for (auto* label : { &modeLabel, &rangeLabel, &polarityLabel, &responseLabel, &strengthLabel, &groupLabel,
                         &roleLabel, &stereoLabel, &sidechainTimingLabel })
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
    placeColumn (row, rangeBox, &rangeLabel, 120);   // "+/-200 ms" in full
    placeColumn (row, polarityBox, &polarityLabel, 100);
    placeColumn (row, responseBox, &responseLabel, row.getWidth());

    controls.removeFromTop (8);
    row = controls.removeFromTop (52);
    placeColumn (row, strengthSlider, &strengthLabel, 300);
    placeColumn (row, holdButton, nullptr, 110);
    placeColumn (row, relearnButton, nullptr, 110);
    placeColumn (row, bypassAllButton, nullptr, 130);
    placeColumn (row, sidechainTimingBox, &sidechainTimingLabel, row.getWidth());
}

void BrisquelEditor::smoothToward (float& v, float target, float k)
{
    v = (target - v) * k + v;
}

void BrisquelEditor::showRange()
{
    rangeBox.setSelectedItemIndex (rangeIndexOf (shownRangeChoices.range, shownRangeChoices.longRange), juce::dontSendNotification);
}

void BrisquelEditor::timerCallback()
{
    const auto& snapshot = processorRef.engine.snapshot;

    shownOffsetMs = finiteOrZero (snapshot.publishedOffsetMs.load());
    shownOffsetSamples = finiteOrZero (snapshot.publishedOffsetSamples.load());
    shownPolarity = snapshot.publishedPolarity.load();

    smoothToward (shownConfidence, finiteOrZero (snapshot.publishedConfidence.load()), meterSmoothing);
    smoothToward (shownCorrelationBefore, finiteOrZero (snapshot.publishedCorrelationBefore.load()), meterSmoothing);
    smoothToward (shownCorrelationAfter, finiteOrZero (snapshot.publishedCorrelationAfter.load()), meterSmoothing);

    shownStatus.sidechainConnected = processorRef.sidechainChannels.load() > 0;
    shownStatus.sidechainLateBy = processorRef.sidechainLateBy.load();
    shownStatus.referencePresent = snapshot.publishedReferencePresent.load();
    shownStatus.trackPresent = snapshot.publishedTrackPresent.load();
    shownStatus.following = snapshot.publishedFollowing.load();
    // A restored project may have changed the choice.
    const int timingId = processorRef.sidechainTiming.load() + 1;
    if (sidechainTimingBox.getSelectedId() != timingId)
        sidechainTimingBox.setSelectedId (timingId, juce::dontSendNotification);

    shownBandCount = juce::jlimit (0, maxShownBands, static_cast<int> (snapshot.publishedBandCount.load()));
    for (int i = 0; i < shownBandCount; ++i)
    {
        const auto band = static_cast<size_t> (i);
        shownBandPhase[i] = finiteOrZero (snapshot.publishedBandPhaseApplied[band].load());
        shownBandFrequency[i] = finiteOrZero (snapshot.publishedBandCentre[band].load());
        smoothToward (shownBandCoherence[i], finiteOrZero (snapshot.publishedBandCoherence[band].load()), meterSmoothing);
    }

    shownStatus.groupStatus = processorRef.groupStatus.load();
    shownStatus.group = processorRef.currentGroup.load();
    shownStatus.alignCount = processorRef.groupAlignCount();

    shownStatus.stereoMode = stereoBox.getSelectedItemIndex();

    groupBox.setEnabled (shownStatus.stereoMode == 0);
    roleBox.setEnabled (shownStatus.stereoMode == 0 && groupBox.getSelectedItemIndex() > 0);
    sidechainTimingBox.setEnabled (shownStatus.stereoMode == 0 && groupBox.getSelectedItemIndex() <= 0);

    bypassAllButton.setToggleState (GroupTable::instance().bypassAll.load(), juce::dontSendNotification);

    const juce::String holdText = holdButton.getToggleState() ? "HOLD" : "LIVE";
    if (holdButton.getButtonText() != holdText)
        holdButton.setButtonText (holdText);

    strengthSlider.setEnabled (modeBox.getSelectedItemIndex() == 1);

    repaint();
}
}   // namespace brisquel
