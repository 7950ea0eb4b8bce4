#pragma once

// The one way the tests reach the plug-in's private state: each class names its test-access
// record a friend, and only the tests define it. Nothing outside the tests uses these.
#include "editor/BrisquelEditor.h"
#include "plugin/BrisquelProcessor.h"
#include "tests/support/TestAccess.h"

namespace brisquel
{
// The processor's audio-thread state: the dry path, the group protocol's positions and rings.
struct ProcessorTestAccess
{
    BrisquelProcessor& p;

    juce::AudioBuffer<float>& dryRing() const { return p.dry.ring; }
    int& dryRingWritePos() const { return p.dry.writePos; }
    juce::AudioBuffer<float>& dryBlock() const { return p.dry.block; }
    float& bypassGain() const { return p.dry.gain; }
    int64_t& readPosition() const { return p.history.readPosition; }
    int64_t& expectedPosition() const { return p.history.expectedPosition; }
    std::vector<float>& ownHistory() const { return p.history.samples; }
    std::vector<float>& referenceScratch() const { return p.history.referenceScratch; }
    std::vector<float>& ownScratch() const { return p.history.ownScratch; }
    std::vector<float>& stereoDelayRing() const { return p.stereoReferenceDelay.rings.front(); }
    const BrisquelProcessor::BlockParameters& blockParameters() const { return p.blockParameters; }
};

inline ProcessorTestAccess internals (BrisquelProcessor& p) { return { p }; }
// For checks that only read; the tests never write through it.
inline ProcessorTestAccess internals (const BrisquelProcessor& p) { return { const_cast<BrisquelProcessor&> (p) }; }

// The editor's controls, captions, cards and display state.
struct EditorTestAccess
{
    BrisquelEditor& e;

    juce::ComboBox& box (const char* id) const
    {
        const juce::String name (id);
        if (name == "mode") return e.modeBox;
        if (name == "range") return e.rangeBox;
        if (name == "polarity") return e.polarityBox;
        if (name == "response") return e.responseBox;
        if (name == "group") return e.groupBox;
        if (name == "role") return e.roleBox;
        if (name == "sidechainTiming") return e.sidechainTimingBox;
        return e.stereoBox;
    }
    juce::Slider& strength() const { return e.strengthSlider; }
    juce::TextButton& hold() const { return e.holdButton; }
    juce::TextButton& relearn() const { return e.relearnButton; }
    juce::TextButton& bypassAll() const { return e.bypassAllButton; }
    juce::Label& caption (const char* id) const
    {
        const juce::String name (id);
        if (name == "mode") return e.modeLabel;
        if (name == "range") return e.rangeLabel;
        if (name == "polarity") return e.polarityLabel;
        if (name == "response") return e.responseLabel;
        if (name == "strength") return e.strengthLabel;
        if (name == "group") return e.groupLabel;
        if (name == "role") return e.roleLabel;
        if (name == "sidechainTiming") return e.sidechainTimingLabel;
        return e.stereoLabel;
    }
    juce::Rectangle<int> offsetCard() const { return e.offsetCard; }
    juce::Rectangle<int> metersCard() const { return e.metersCard; }
    juce::Rectangle<int> spectralCard() const { return e.spectralCard; }
    juce::Rectangle<int> controlsArea() const { return e.controlsArea; }
    float shownConfidence() const { return e.shownConfidence; }
    const juce::Image& logo() const { return e.logo; }
    juce::TooltipWindow& tooltipWindow() const { return e.tooltipWindow; }
};
}   // namespace brisquel
