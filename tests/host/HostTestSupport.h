#pragma once

// What every host-level test does with the bundle: load it in one of the plug-in formats, find a
// parameter, run the host's message loop, and find our own document inside the host's saved state.
// Each test runs once per format that JUCE's hosting here is built with (the VST3 bundle, and
// on Linux the LV2 bundle too).
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace juce
{
// One step of JUCE's message loop (juce_events). These console hosts have no dispatch loop of
// their own, and modal loops are off in this build.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}   // namespace juce

namespace hosttest
{
enum class Format
{
    vst3,
    lv2
};

inline std::vector<Format> formats()
{
#if JUCE_PLUGINHOST_LV2
    return { Format::vst3, Format::lv2 };
#else
    return { Format::vst3 };
#endif
}

inline std::string formatName (const testing::TestParamInfo<Format>& info)
{
    return info.param == Format::vst3 ? "VST3" : "LV2";
}

// How JUCE's hosting of each format differs where the tests can see it.
struct HostTraits
{
    // LV2 ports are fixed: the stereo input, output and side-chain are the only layout.
    bool onlyTheStereoLayout;
    // The LV2 host makes a new instance on every prepare, restoring the state into it; the VST3
    // host skips a prepare that repeats the active rate and block size.
    bool everyPrepareRestarts;
    // The VST3 host's reset deactivates and activates the plug-in, which prepares it again; the
    // LV2 host's reset does nothing.
    bool resetRestarts;
    // LV2 reports its latency through an output port, which the host reads after each block,
    // and takes the host's parameter changes through its control ports, which carry them to the
    // plug-in with each block.
    bool latencyKnownAfterABlock;
    // The host's view of a parameter follows a value the plug-in's own restore sets (VST3). JUCE's
    // LV2 host shows what it holds in the parameter's control port, which only the host writes.
    bool hostSeesARestoredParameter;
};

inline HostTraits traitsOf (Format format)
{
    if (format == Format::vst3)
        return { false, false, true, false, true };
    return { true, true, false, true, false };
}

// The formats' objects, one each for the process. The LV2 one reads LV2's usual folders once,
// where ~/.lv2 holds only the tested bundle (see useTestedLv2Bundle).
inline juce::AudioPluginFormat& pluginFormat (Format format)
{
    static juce::VST3PluginFormat vst3;
#if JUCE_PLUGINHOST_LV2
    static juce::LV2PluginFormat lv2;
    if (format == Format::lv2)
        return lv2;
#endif
    juce::ignoreUnused (format);
    return vst3;
}

// The bundle under test: the built one, or the copy a package put elsewhere, named in the
// environment variable (scripts/package-test.sh sets BRISQUEL_TEST_VST3 and BRISQUEL_TEST_LV2 to
// the unpacked or installed bundles).
inline juce::String testedBundle (const char* variable, const char* built)
{
    const char* given = std::getenv (variable);
    return given != nullptr && *given != 0 ? juce::String (given) : juce::String (built);
}

#if JUCE_PLUGINHOST_LV2
// JUCE's LV2 hosting reads ~/.lv2, where an installed Brisquel.lv2 under the same URI would
// answer in place of the tested one; reading a second folder later leaks inside lilv. So the test
// program gets a home of its own whose ~/.lv2 holds a link to the tested bundle (a bundle given
// from elsewhere gets another home, so that a run on the built one keeps its link). Called first
// in main.
inline bool useTestedLv2Bundle()
{
    const juce::File bundle (testedBundle ("BRISQUEL_TEST_LV2", BRISQUEL_LV2_PATH));
    const auto home = juce::String (BRISQUEL_HOST_TEST_HOME) + (bundle == juce::File (BRISQUEL_LV2_PATH) ? "" : "-given");
    setenv ("HOME", home.toRawUTF8(), 1);
    const auto link = juce::File (home).getChildFile (".lv2/Brisquel.lv2");
    const auto linked = [&] { return link.isSymbolicLink() && link.getLinkedTarget() == bundle; };
    // Test programs run side by side: a link in place stays, so that none sees it missing. A
    // link to another bundle goes, even one whose target is gone (which JUCE's own overwrite
    // keeps, as it looks for the target).
    if (! linked() && link.getParentDirectory().createDirectory())
    {
        if (link.isSymbolicLink())
            link.deleteFile();
        bundle.createSymbolicLink (link, false);
    }
    return linked();
}
#endif

inline juce::String bundleIdentifier (Format format)
{
#if JUCE_PLUGINHOST_LV2
    if (format == Format::lv2)
        return BRISQUEL_LV2_URI;
#endif
    juce::ignoreUnused (format);
    return testedBundle ("BRISQUEL_TEST_VST3", BRISQUEL_VST3_PATH);
}

inline std::unique_ptr<juce::PluginDescription> describeBundle (Format format)
{
    juce::OwnedArray<juce::PluginDescription> found;
    pluginFormat (format).findAllTypesForFile (found, bundleIdentifier (format));
    if (found.size() != 1)
        return nullptr;
    return std::make_unique<juce::PluginDescription> (*found[0]);
}

// JUCE 7.0.5's VST3 hosting keeps a pointer to the instance in the component handler the plug-in
// holds on to, and serves a restart the plug-in asked for from its own message thread later, on
// this program's message loop: a restart still on its way when the instance goes (the new latency
// of a restore just before a test ends) reached a deleted instance while a later test served the
// loop. Every instance the tests load goes through this deleter, which serves the loop first.
struct UnloadAfterPendingMessages
{
    void operator() (juce::AudioPluginInstance* plugin) const;
};
using HostedPlugin = std::unique_ptr<juce::AudioPluginInstance, UnloadAfterPendingMessages>;

inline HostedPlugin loadBundle (Format format, double sampleRate = 48000.0, int blockSize = 512)
{
    auto description = describeBundle (format);
    if (description == nullptr)
        return nullptr;
    juce::String error;
    return HostedPlugin (pluginFormat (format).createInstanceFromDescription (*description, sampleRate, blockSize, error).release());
}

inline Format formatOf (const juce::AudioPluginInstance& plugin)
{
    return plugin.getPluginDescription().pluginFormatName == "LV2" ? Format::lv2 : Format::vst3;
}

inline juce::AudioProcessor::BusesLayout layoutOf (const juce::AudioChannelSet& main, const juce::AudioChannelSet& side)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (main);
    layout.inputBuses.add (side);
    layout.outputBuses.add (main);
    return layout;
}

// The layout a test asks for, or the stereo one where the format has no other.
inline bool applyLayout (juce::AudioPluginInstance& plugin, const juce::AudioChannelSet& main, const juce::AudioChannelSet& side)
{
    if (traitsOf (formatOf (plugin)).onlyTheStereoLayout)
        return plugin.setBusesLayout (layoutOf (juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo()));
    return plugin.setBusesLayout (layoutOf (main, side));
}

inline int bufferChannels (const juce::AudioPluginInstance& plugin)
{
    return juce::jmax (plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());
}

// An LV2 host learns what the plug-in reports (its latency port) from a block, so one empty block
// runs first, as LV2 hosts do to ask. The block also carries the host's parameter changes into
// the control ports: JUCE's LV2 host makes a new instance on every prepare from the state it
// saves, with each port's value of the last block, so a change made since would be lost.
inline void letHostCatchUp (juce::AudioPluginInstance& plugin)
{
    if (traitsOf (formatOf (plugin)).latencyKnownAfterABlock)
    {
        juce::AudioBuffer<float> empty (bufferChannels (plugin), 0);
        juce::MidiBuffer midi;
        plugin.processBlock (empty, midi);
    }
}

// The latency as the host knows it.
inline int hostLatency (juce::AudioPluginInstance& plugin)
{
    letHostCatchUp (plugin);
    return plugin.getLatencySamples();
}

inline juce::AudioProcessorParameter* parameterNamed (juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* parameter : plugin.getParameters())
        if (parameter->getName (100) == name)
            return parameter;
    return nullptr;
}

// Runs the host's message loop until the condition holds or the time is up. The plug-in
// announces a new latency through the component handler, served on this loop, and the
// processor timer ticks there too.
template <typename Condition>
bool pumpMessagesUntil (Condition condition, int milliseconds = 3000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    }
    return true;
}

inline void UnloadAfterPendingMessages::operator() (juce::AudioPluginInstance* plugin) const
{
    pumpMessagesUntil ([] { return false; }, 50);
    delete plugin;
}

// Where the host keeps our block (the state the plug-in writes, base64-encoded) inside its own
// document: the VST3 host writes XML, "VST3PluginState" with the component state in
// "IComponent", where the wrapper appends its private data after our block; the LV2 host writes
// the plug-in's state in Turtle, our block being the string under the plug-in's "StateString" key.
struct HostDocument
{
    juce::String text;       // the host's whole state as text
    juce::Range<int> ours;   // where our base64 block sits in it
};

inline HostDocument hostDocumentOf (const juce::MemoryBlock& hostState)
{
    if (auto host = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize()))
    {
        auto* component = host->getChildByName ("IComponent");
        if (component == nullptr)
            return {};
        const auto text = host->toString();
        const auto block = component->getAllSubText();
        const int at = text.indexOf (block);
        return { text, at < 0 ? juce::Range<int>() : juce::Range<int> (at, at + block.length()) };
    }
    const auto text = hostState.toString();
    const auto key = juce::String (":StateString>");
    const int keyAt = text.indexOf (key);
    const int start = keyAt < 0 ? -1 : text.indexOfChar (keyAt, '"');
    const int end = start < 0 ? -1 : text.indexOfChar (start + 1, '"');
    if (end < 0)
        return {};
    return { text, juce::Range<int> (start + 1, end) };
}

inline std::unique_ptr<juce::XmlElement> pluginDocument (const juce::MemoryBlock& hostState)
{
    const auto host = hostDocumentOf (hostState);
    juce::MemoryBlock ours;
    if (host.ours.isEmpty() || ! ours.fromBase64Encoding (host.text.substring (host.ours.getStart(), host.ours.getEnd())))
        return nullptr;
    return juce::AudioProcessor::getXmlFromBinary (ours.getData(), (int) ours.getSize());
}

// The host's state with our base64 block replaced by `block`, as the host would have saved it.
inline juce::MemoryBlock withPluginBlock (const juce::MemoryBlock& hostState, const juce::String& block)
{
    const auto host = hostDocumentOf (hostState);
    if (host.ours.isEmpty())
        return {};
    const auto text = host.text.replaceSection (host.ours.getStart(), host.ours.getLength(), block);
    if (auto xml = juce::parseXML (text))
    {
        juce::MemoryBlock result;
        juce::AudioProcessor::copyXmlToBinary (*xml, result);
        return result;
    }
    return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

inline juce::MemoryBlock withPluginDocument (const juce::MemoryBlock& hostState, const juce::XmlElement& document)
{
    juce::MemoryBlock ours;
    juce::AudioProcessor::copyXmlToBinary (document, ours);
    return withPluginBlock (hostState, ours.toBase64Encoding());
}

inline std::unique_ptr<juce::XmlElement> learnedOf (juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock state;
    plugin.getStateInformation (state);
    auto document = pluginDocument (state);
    if (document == nullptr || document->getChildByName ("Learned") == nullptr)
        return nullptr;
    return std::make_unique<juce::XmlElement> (*document->getChildByName ("Learned"));
}
}   // namespace hosttest

// A test suite run once per format: TEST_P (Suite, behaviour) then names Suite.behaviour/VST3
// and Suite.behaviour/LV2.
#define HOST_TEST_SUITE(Suite)                                   \
 class Suite : public ::testing::TestWithParam<hosttest::Format> \
 {                                                               \
 };                                                              \
 INSTANTIATE_TEST_SUITE_P (, Suite, ::testing::ValuesIn (hosttest::formats()), hosttest::formatName)
