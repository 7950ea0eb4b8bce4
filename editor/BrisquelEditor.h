#pragma once

#include "StatusDisplay.h"
#include "../engine/EngineRules.h"
#include "../plugin/Parameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace brisquel
{
class BrisquelProcessor;

// The plug-in window: the controls bound to the parameters, and a drawn status area that a
// 33 ms timer refreshes from the processor's published values. It polls; nothing in the
// processor knows the editor exists.
class BrisquelEditor : public juce::AudioProcessorEditor,
                       private juce::Timer
{
public:
    explicit BrisquelEditor (BrisquelProcessor& p);
    ~BrisquelEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // One refresh tick. Public so that tests can step the display without a message loop.
    void timerCallback() override;

    // One-pole step of a shown value towards its target, by the fraction k.
    static void smoothToward (float& v, float target, float k);

private:
    using ComboBoxAttachment = juce::AudioProcessorValueTreeState::ComboBoxAttachment;
    using SliderAttachment = juce::AudioProcessorValueTreeState::SliderAttachment;
    using ButtonAttachment = juce::AudioProcessorValueTreeState::ButtonAttachment;

    static void makeCaption (juce::Label& label, const juce::String& text);
    static void placeColumn (juce::Rectangle<int>& row, juce::Component& control, juce::Label* caption, int width);

    friend struct EditorTestAccess;   // the tests' one way in (tests/support/TestAccess.h)

    // Declaration order matters: members go in reverse, so each attachment detaches from its
    // control while the control still exists.
    BrisquelProcessor& processorRef;

    juce::ComboBox modeBox, rangeBox, polarityBox, responseBox, groupBox, roleBox, stereoBox;
    juce::ComboBox sidechainTimingBox;   // not a host parameter: bound to the processor by hand
    juce::Slider strengthSlider;
    juce::TextButton holdButton, relearnButton, bypassAllButton;
    juce::Label modeLabel, rangeLabel, polarityLabel, responseLabel, strengthLabel, groupLabel, roleLabel, stereoLabel,
        sidechainTimingLabel;

    std::unique_ptr<ComboBoxAttachment> modeAttachment, polarityAttachment, responseAttachment, groupAttachment,
        roleAttachment, stereoAttachment;
    // The Range box's two parameters, "range" and "longrange": one item per Range, seven.
    std::unique_ptr<juce::ParameterAttachment> nearRangeAttachment, longRangeAttachment;
    void showRange();                          // the box's item from the two
    RangeChoices shownRangeChoices { 2, 0 };   // what the two attachments last handed over
    std::unique_ptr<SliderAttachment> strengthAttachment;
    std::unique_ptr<ButtonAttachment> holdAttachment;

    // Display state: written only by the timer, read only by the drawing code.
    static constexpr int maxShownBands = brisquel::maxBands;
    float shownOffsetMs = 0.0f;
    float shownOffsetSamples = 0.0f;
    float shownConfidence = 0.0f;
    float shownCorrelationBefore = 0.0f;
    float shownCorrelationAfter = 0.0f;
    int shownPolarity = +1;
    brisquel::StatusInputs shownStatus;   // what the status line depends on, but BYPASS ALL, HOLD and confidence
    float shownBandPhase[maxShownBands] = {};
    float shownBandFrequency[maxShownBands] = {};
    float shownBandCoherence[maxShownBands] = {};
    int shownBandCount = 0;

    juce::Image logo;

    juce::Rectangle<int> offsetCard, metersCard, spectralCard, controlsArea;

    // Without a tooltip window of its own a plug-in's tooltips never show: hosts do not provide one.
    juce::TooltipWindow tooltipWindow { this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BrisquelEditor)
};
}   // namespace brisquel
