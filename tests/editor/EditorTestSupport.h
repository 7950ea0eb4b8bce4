// Shared helpers for the editor tests: reach into the editor's controls and display state,
// run pending messages (button clicks are delivered asynchronously) and step the timer.
#pragma once

#include "editor/BrisquelEditor.h"
#include "plugin/GroupTable.h"
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

namespace juce
{
// JUCE's Linux message loop step (juce_linux_Messaging.cpp); the tests run without a dispatch loop.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

struct BrisquelEditorTestAccess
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

namespace editortest
{
inline void pumpMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
}

inline void tick (BrisquelEditor& editor, int count = 1)
{
    for (int i = 0; i < count; ++i)
        editor.timerCallback();
}

// A click as the framework delivers it: posted, run by the message loop. The pressed-face flash
// that follows only ends after an on-screen paint, so it is ended here as the host's paint would.
inline void click (juce::Button& button)
{
    button.triggerClick();
    pumpMessages();
    button.setState (juce::Button::buttonNormal);
}

inline float rawParameter (BrisquelProcessor& p, const char* id)
{
    return p.apvts.getRawParameterValue (id)->load();
}

// One processor with its editor. BYPASS ALL is process-wide, so every test leaves it off.
struct EditorFixture : ::testing::Test
{
    BrisquelProcessor processor;
    std::unique_ptr<BrisquelEditor> editor { static_cast<BrisquelEditor*> (processor.createEditor()) };
    BrisquelEditorTestAccess ui { *editor };

    void SetUp() override { GroupTable::instance().bypassAll.store (false); }
    void TearDown() override { GroupTable::instance().bypassAll.store (false); }
};
} // namespace editortest
