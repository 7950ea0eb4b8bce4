// Shared helpers for the editor tests: reach into the editor's controls and display state,
// run pending messages (button clicks are delivered asynchronously) and step the timer.
#pragma once

#include "editor/BrisquelEditor.h"
#include "plugin/GroupTable.h"
#include "plugin/BrisquelProcessor.h"
#include "tests/support/TestAccess.h"

#include <gtest/gtest.h>

using namespace brisquel;   // the plug-in's own types

namespace juce
{
// JUCE's Linux message loop step (juce_linux_Messaging.cpp); the tests run without a dispatch loop.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}   // namespace juce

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
    EditorTestAccess ui { *editor };

    void SetUp() override { GroupTable::instance().bypassAll.store (false); }
    void TearDown() override { GroupTable::instance().bypassAll.store (false); }
};
}   // namespace editortest
