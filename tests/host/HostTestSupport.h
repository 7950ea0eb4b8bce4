#pragma once

// What every host-level test does with the bundle: load it, find a parameter, run the host's
// message loop, and find our own document inside the host's saved state.
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace juce
{
// One step of JUCE's message loop (juce_events). These console hosts have no dispatch loop of
// their own, and modal loops are off in this build.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace hosttest
{
inline std::unique_ptr<juce::AudioPluginInstance> loadBundle (double sampleRate = 48000.0, int blockSize = 512)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, BRISQUEL_VST3_PATH);
    if (found.size() != 1)
        return nullptr;
    juce::String error;
    return format.createInstanceFromDescription (*found[0], sampleRate, blockSize, error);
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

// The host keeps our block inside its own document: "VST3PluginState" with the component state
// in base64 ("IComponent"), where the wrapper appends its private data after our block.
inline std::unique_ptr<juce::XmlElement> pluginDocument (const juce::MemoryBlock& hostState)
{
    auto host = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    if (host == nullptr)
        return nullptr;
    auto* component = host->getChildByName ("IComponent");
    if (component == nullptr)
        return nullptr;
    juce::MemoryBlock ours;
    if (! ours.fromBase64Encoding (component->getAllSubText()))
        return nullptr;
    return juce::AudioProcessor::getXmlFromBinary (ours.getData(), (int) ours.getSize());
}
} // namespace hosttest
