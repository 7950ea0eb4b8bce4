// The saved state through the real bundle, in each format: what one hosted instance saves, a new
// hosted instance restores, with the same parameters and the same learned offset. Both formats
// carry the same document, the one the plug-in writes.
#include <juce_audio_processors/juce_audio_processors.h>
#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace
{
using namespace hosttest;

HostedPlugin loadPrepared (Format format)
{
    auto plugin = loadBundle (format, 48000.0, 512);
    if (plugin != nullptr)
    {
        plugin->setRateAndBufferSizeDetails (48000.0, 512);
        plugin->prepareToPlay (48000.0, 512);
    }
    return plugin;
}

// Runs blocks so that parameter and state changes made from the host side have audio calls to
// travel with. The buffer is cleared on each pass because processBlock() writes its output into
// the same channels it reads.
void playSilence (juce::AudioPluginInstance& plugin, int blocks)
{
    juce::AudioBuffer<float> buffer (bufferChannels (plugin), 512);
    juce::MidiBuffer midi;
    for (int i = 0; i < blocks; ++i)
    {
        buffer.clear();
        plugin.processBlock (buffer, midi);
    }
}

std::map<juce::String, juce::String> parameterValues (const juce::XmlElement& document)
{
    std::map<juce::String, juce::String> values;
    for (auto* param : document.getChildWithTagNameIterator ("PARAM"))
        values[param->getStringAttribute ("id")] = param->getStringAttribute ("value");
    return values;
}
}   // namespace

HOST_TEST_SUITE (HostedState);

TEST_P (HostedState, stateSavedByOneInstanceRestoresInANewInstance)
{
    auto first = loadPrepared (GetParam());
    ASSERT_NE (first, nullptr);

    // A project as a session leaves it: a learned alignment, frozen with HOLD, and some settings.
    juce::MemoryBlock initial;
    first->getStateInformation (initial);
    auto document = pluginDocument (initial);
    ASSERT_NE (document, nullptr);
    ASSERT_TRUE (document->hasTagName ("Brisquel"));
    for (auto* param : document->getChildWithTagNameIterator ("PARAM"))
    {
        const auto id = param->getStringAttribute ("id");
        if (id == "mode") param->setAttribute ("value", 1.0);
        if (id == "range") param->setAttribute ("value", 3.0);
        if (id == "hold") param->setAttribute ("value", 1.0);
        if (id == "polarity") param->setAttribute ("value", 2.0);
    }
    auto* learned = document->getChildByName ("Learned");
    ASSERT_NE (learned, nullptr);
    learned->setAttribute ("offsetSeconds", 0.0042);
    learned->setAttribute ("polarity", -1);
    learned->setAttribute ("bandPhase", "0.50000,-0.75000,3.00000");
    const auto crafted = withPluginDocument (initial, *document);
    ASSERT_GT (crafted.getSize(), 0u);
    first->setStateInformation (crafted.getData(), (int) crafted.getSize());

    // And two settings changed through the host's parameters while it plays.
    auto* amount = parameterNamed (*first, "Spectral Amount");
    auto* response = parameterNamed (*first, "Response");
    ASSERT_NE (amount, nullptr);
    ASSERT_NE (response, nullptr);
    amount->setValueNotifyingHost (0.55f);
    response->setValueNotifyingHost (1.0f);
    playSilence (*first, 8);

    juce::MemoryBlock saved;
    first->getStateInformation (saved);
    auto savedDocument = pluginDocument (saved);
    ASSERT_NE (savedDocument, nullptr);
    const auto savedValues = parameterValues (*savedDocument);
    ASSERT_EQ (savedValues.size(), 10u);
    EXPECT_EQ (savedValues.at ("mode").getFloatValue(), 1.0f);
    EXPECT_EQ (savedValues.at ("range").getFloatValue(), 3.0f);
    EXPECT_EQ (savedValues.at ("hold").getFloatValue(), 1.0f);
    EXPECT_EQ (savedValues.at ("strength").getFloatValue(), 55.0f);
    EXPECT_EQ (savedValues.at ("response").getFloatValue(), 2.0f);
    auto* savedLearned = savedDocument->getChildByName ("Learned");
    ASSERT_NE (savedLearned, nullptr);
    EXPECT_NEAR (savedLearned->getDoubleAttribute ("offsetSeconds"), 0.0042, 1.0e-9);
    EXPECT_EQ (savedLearned->getIntAttribute ("polarity"), -1);
    EXPECT_TRUE (savedLearned->getStringAttribute ("bandPhase").startsWith ("0.50000,-0.75000,3.00000,"));

    // A new instance, as when the project is reopened.
    first.reset();
    auto second = loadPrepared (GetParam());
    ASSERT_NE (second, nullptr);
    second->setStateInformation (saved.getData(), (int) saved.getSize());
    playSilence (*second, 4);

    juce::MemoryBlock again;
    second->getStateInformation (again);
    auto restored = pluginDocument (again);
    ASSERT_NE (restored, nullptr);
    EXPECT_EQ (parameterValues (*restored), savedValues);
    auto* restoredLearned = restored->getChildByName ("Learned");
    ASSERT_NE (restoredLearned, nullptr);
    EXPECT_NEAR (restoredLearned->getDoubleAttribute ("offsetSeconds"), 0.0042, 1.0e-9);
    EXPECT_EQ (restoredLearned->getIntAttribute ("polarity"), -1);
    EXPECT_EQ (restoredLearned->getStringAttribute ("bandPhase"), savedLearned->getStringAttribute ("bandPhase"));

    // The host's view of the parameters follows the restore, and so does the latency. Range came
    // from the plug-in's own document, which JUCE's LV2 host does not read: there it shows the
    // port's value it saved, the default, while the plug-in keeps +/-20 ms (checked above).
    EXPECT_NEAR (parameterNamed (*second, "Spectral Amount")->getValue(), 0.55f, 1.0e-6f);
    EXPECT_NEAR (parameterNamed (*second, "Response")->getValue(), 1.0f, 1.0e-6f);
    EXPECT_FLOAT_EQ (parameterNamed (*second, "Range")->getValue(),
                     traitsOf (GetParam()).hostSeesARestoredParameter ? 1.0f : 2.0f / 3.0f);
}

// What reaches the plug-in's state reader through each host's state, when our block in it is
// not ours: nothing changes, and the instance plays on.
TEST_P (HostedState, aBrokenBlockInsideTheHostsStateChangesNothing)
{
    auto plugin = loadPrepared (GetParam());
    ASSERT_NE (plugin, nullptr);
    // Moved off its default, "+/-10 ms", so that a fall back to defaults would show as a change.
    parameterNamed (*plugin, "Range")->setValueNotifyingHost (1.0f);   // "+/-20 ms"
    playSilence (*plugin, 2);
    juce::MemoryBlock saved;
    plugin->getStateInformation (saved);
    const auto before = pluginDocument (saved);
    ASSERT_NE (before, nullptr);

    juce::MemoryBlock valid, noise (64), foreign;
    juce::AudioProcessor::copyXmlToBinary (*before, valid);
    // A fixed seed gives the same noise on every run.
    juce::Random random (3);
    for (size_t i = 0; i < noise.getSize(); ++i)
        noise[i] = (char) random.nextInt (256);
    // Well-formed XML in JUCE's binary form, but with another root tag than the plug-in's, so only
    // a check of the tag can tell it apart.
    juce::AudioProcessor::copyXmlToBinary (juce::XmlElement ("VST3PluginState"), foreign);
    const juce::String blocks[] = {
        "",
        "!!!! not base64 @@@@",
        noise.toBase64Encoding(),
        juce::MemoryBlock (valid.getData(), valid.getSize() / 2).toBase64Encoding(),
        foreign.toBase64Encoding(),
    };
    for (const auto& block : blocks)
    {
        SCOPED_TRACE (block.substring (0, 24));
        // Built from the same saved state each time, but loaded into the same instance: a change
        // let in by one block would also show in the cases after it.
        const auto broken = withPluginBlock (saved, block);
        ASSERT_GT (broken.getSize(), 0u);
        plugin->setStateInformation (broken.getData(), (int) broken.getSize());
        // Blocks run before the state is read again, so a change that takes effect only during
        // processing is caught too.
        playSilence (*plugin, 2);

        juce::MemoryBlock now;
        plugin->getStateInformation (now);
        auto after = pluginDocument (now);
        ASSERT_NE (after, nullptr);
        EXPECT_EQ (parameterValues (*after), parameterValues (*before));
        EXPECT_EQ (after->getChildByName ("Learned")->toString(), before->getChildByName ("Learned")->toString());
        // The host's own view of the parameter is checked as well as the saved document.
        EXPECT_EQ (parameterNamed (*plugin, "Range")->getCurrentValueAsText(), juce::String ("+/-20 ms"));
    }
}
