// The plug-in's window as a host opens it, in each format: through the bundle's IPlugView (VST3)
// or its X11 UI (LV2), embedded into a host window on an X display, and what it tells the host.
// Skipped when there is no display; CTest runs it under xvfb-run.
#include <juce_audio_processors/juce_audio_processors.h>
#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
using namespace hosttest;

// Xlib is included at the end of the file: its macros (None, Bool, Status...) clash with JUCE.
bool prepareXlibLikeAJuceApplication();
bool displayAvailable();
struct WindowSize
{
    unsigned long window;
    int width, height;
    bool mapped;
    int parentWidth, parentHeight;
};
std::vector<WindowSize> descendantWindows (void* nativeHandle);

// Before anything else talks to X: a JUCE application does this itself, a console host must.
const bool xlibPrepared = prepareXlibLikeAJuceApplication();

void pumpMessagesFor (int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (milliseconds);
    while (juce::Time::getMillisecondCounter() < end)
    {
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }
        juce::Thread::sleep (5);
    }
}

}   // namespace

HOST_TEST_SUITE (HostedEditor);

TEST_P (HostedEditor, opensAt900By530AndKeepsThatSizeWhenTheHostAsksForAnother)
{
    ASSERT_TRUE (xlibPrepared);
    if (! displayAvailable())
        GTEST_SKIP() << "no X display (CTest runs this test under xvfb-run)";

    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->hasEditor());
    plugin->prepareToPlay (48000.0, 512);

    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getWidth(), 900);
    EXPECT_EQ (editor->getHeight(), 530);

    editor->addToDesktop (0);
    editor->setVisible (true);
    pumpMessagesFor (500);
    ASSERT_NE (editor->getPeer(), nullptr);
    EXPECT_EQ (editor->getWidth(), 900);
    EXPECT_EQ (editor->getHeight(), 530);

    // XEmbed reparents the plug-in's own window into the host's socket window; both must be
    // mapped at the fixed size.
    auto hasPluginWindow = [&editor] {
        for (const auto& w : descendantWindows (editor->getPeer()->getNativeHandle()))
            if (w.mapped && w.width == 900 && w.height == 530 && w.parentWidth == 900 && w.parentHeight == 530)
                return true;
        return false;
    };
    auto windows = [&editor] {
        std::string text;
        for (const auto& w : descendantWindows (editor->getPeer()->getNativeHandle()))
            text += "\n  window " + std::to_string (w.window) + ": " + std::to_string (w.width) + " x "
                    + std::to_string (w.height) + (w.mapped ? ", mapped" : "") + ", in " + std::to_string (w.parentWidth)
                    + " x " + std::to_string (w.parentHeight);
        return text;
    };
    // Under load the windows take a while to settle.
    EXPECT_TRUE (pumpMessagesUntil (hasPluginWindow, 5000)) << windows();

    // Not resizable: the VST3 view refuses the host's size, so the embedded window keeps
    // 900 x 530 and no window follows the host. JUCE's LV2 host resizes the plug-in's window
    // itself (XEmbed) once it has taken it in; there the editor inside keeps its size
    // (tests/editor), which no window shows.
    if (GetParam() == Format::vst3)
    {
        editor->setSize (1000, 650);
        pumpMessagesFor (300);
        EXPECT_TRUE (pumpMessagesUntil (hasPluginWindow, 5000)) << windows();
        for (const auto& w : descendantWindows (editor->getPeer()->getNativeHandle()))
            EXPECT_FALSE (w.width == 1000 && w.height == 650) << "window " << w.window << " followed the host";
    }

    editor->removeFromDesktop();
    editor.reset();
    pumpMessagesFor (100);
    plugin->releaseResources();
}

// A setting the plug-in changes itself, here a restore of its own document with Range +/-20 ms,
// reaches the host's view of the parameter while the window is open: the VST3 plug-in tells its
// host directly; the LV2 one's window writes the parameter's control port through the host's UI
// port write, since LV2 lets only the host set a control port.
TEST_P (HostedEditor, withTheWindowOpenARangeTheRestoreSetsReachesTheHostsView)
{
    ASSERT_TRUE (xlibPrepared);
    if (! displayAvailable())
        GTEST_SKIP() << "no X display (CTest runs this test under xvfb-run)";

    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (48000.0, 512);
    auto* range = parameterNamed (*plugin, "Range");
    ASSERT_NE (range, nullptr);
    juce::AudioBuffer<float> buffer (bufferChannels (*plugin), 512);
    juce::MidiBuffer midi;
    const auto play = [&] {
        buffer.clear();
        plugin->processBlock (buffer, midi);
    };
    play();
    ASSERT_FLOAT_EQ (range->getValue(), 2.0f / 3.0f);   // the default, +/-10 ms

    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    editor->addToDesktop (0);
    editor->setVisible (true);
    pumpMessagesFor (300);

    juce::MemoryBlock state;
    plugin->getStateInformation (state);
    auto document = pluginDocument (state);
    ASSERT_NE (document, nullptr);
    for (auto* param : document->getChildWithTagNameIterator ("PARAM"))
        if (param->getStringAttribute ("id") == "range")
            param->setAttribute ("value", 3.0);
    const auto restored = withPluginDocument (state, *document);
    ASSERT_GT (restored.getSize(), 0u);
    plugin->setStateInformation (restored.getData(), (int) restored.getSize());

    EXPECT_TRUE (pumpMessagesUntil ([&] { play(); return range->getValue() == 1.0f; }, 5000))
        << "the host's Range is " << range->getCurrentValueAsText();
    EXPECT_TRUE (pumpMessagesUntil ([&] { play(); return plugin->getLatencySamples() == 978; }, 3000))
        << "latency " << plugin->getLatencySamples();

    editor->removeFromDesktop();
    editor.reset();
    pumpMessagesFor (100);
    plugin->releaseResources();
}

#include <X11/Xlib.h>

namespace
{
// JUCE's own handlers (installed by JUCEApplication) only note the error; Xlib's default one
// exits the process, which kills the host at the first harmless BadAtom from a plug-in.
int ignoreXError (Display*, XErrorEvent*)
{
    return 0;
}

int ignoreXIOError (Display*)
{
    return 0;
}

bool prepareXlibLikeAJuceApplication()
{
    if (XInitThreads() == 0)
        return false;
    XSetErrorHandler (ignoreXError);
    XSetIOErrorHandler (ignoreXIOError);
    return true;
}

bool displayAvailable()
{
    const char* name = std::getenv ("DISPLAY");
    if (name == nullptr || *name == 0)
        return false;
    Display* display = XOpenDisplay (name);
    if (display == nullptr)
        return false;
    XCloseDisplay (display);
    return true;
}

void collect (Display* display, Window window, int width, int height, std::vector<WindowSize>& out)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree (display, window, &root, &parent, &children, &count) == 0)
        return;
    for (unsigned int i = 0; i < count; ++i)
    {
        XWindowAttributes attributes {};
        if (XGetWindowAttributes (display, children[i], &attributes) == 0)
            continue;
        out.push_back ({ children[i], attributes.width, attributes.height, attributes.map_state == IsViewable,
                         width, height });
        collect (display, children[i], attributes.width, attributes.height, out);
    }
    if (children != nullptr)
        XFree (children);
}

std::vector<WindowSize> descendantWindows (void* nativeHandle)
{
    std::vector<WindowSize> out;
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return out;
    collect (display, static_cast<Window> (reinterpret_cast<uintptr_t> (nativeHandle)), 0, 0, out);
    XCloseDisplay (display);
    return out;
}
}   // namespace
