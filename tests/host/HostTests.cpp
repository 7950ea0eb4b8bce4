// What a VST3 host sees of the built bundle: identity, buses, parameters, latency, audio.
#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

namespace
{
std::unique_ptr<juce::AudioPluginInstance> loadBrisquel (double sampleRate = 48000.0, int blockSize = 512)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, BRISQUEL_VST3_PATH);
    if (found.isEmpty())
        return nullptr;
    juce::String error;
    return format.createInstanceFromDescription (*found[0], sampleRate, blockSize, error);
}
} // namespace

TEST (HostedBundle, describesItselfAsBrisquelByDunmoor)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, BRISQUEL_VST3_PATH);
    ASSERT_EQ (found.size(), 1);
    EXPECT_EQ (found[0]->name, juce::String ("Brisquel"));
    EXPECT_EQ (found[0]->manufacturerName, juce::String ("Dunmoor"));
    EXPECT_EQ (found[0]->version, juce::String ("1.0.0"));
}

TEST (HostedBundle, reportsLatencyAt48k)
{
    auto plugin = loadBrisquel();
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (48000.0, 512);
    EXPECT_EQ (plugin->getLatencySamples(), 498);
}

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
