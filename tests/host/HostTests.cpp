// What a host sees of the built bundle in each format: identity, buses, layouts, parameters,
// programs, latency and audio. Loaded through JUCE's own VST3 and LV2 hosting, so wrapper and
// bundle faults show.
#include <juce_audio_processors/juce_audio_processors.h>
#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <iterator>

// The SDK's interfaces, for what JUCE's instance wrapper does not expose (the program list).
#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace
{
using namespace hosttest;
using Set = juce::AudioChannelSet;

juce::AudioProcessor::BusesLayout mainAndSideLayout (const Set& in, const Set& out, const Set& side)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (in);
    layout.inputBuses.add (side);
    layout.outputBuses.add (out);
    return layout;
}

// The ten parameters as the host lists them, in the plug-in's order; the wrapper's own bypass is
// left out. The LV2 host lists the parameters by their URIs, so they are put in order by name.
juce::Array<juce::AudioProcessorParameter*> brisquelParameters (juce::AudioPluginInstance& plugin)
{
    static const char* const order[] = { "Mode", "Range", "Hold", "Group", "Role", "Stereo", "Polarity", "Response",
                                         "Spectral Amount", "Long Range" };
    juce::Array<juce::AudioProcessorParameter*> result;
    for (auto* param : plugin.getParameters())
        if (param != plugin.getBypassParameter())
            result.add (param);
    if (formatOf (plugin) == Format::lv2 && result.size() == (int) std::size (order))
    {
        result.clearQuick();
        for (const char* name : order)
            result.add (parameterNamed (plugin, name));
    }
    return result;
}

void prepare (juce::AudioPluginInstance& plugin, double sampleRate, int blockSize)
{
    plugin.setRateAndBufferSizeDetails (sampleRate, blockSize);
    plugin.prepareToPlay (sampleRate, blockSize);
}

struct ComponentFinder : juce::ExtensionsVisitor
{
    void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
    Steinberg::Vst::IComponent* component = nullptr;
};
}   // namespace

HOST_TEST_SUITE (HostedBundle);

TEST_P (HostedBundle, describesItselfAsBrisquelByDunmoor)
{
    struct Identity
    {
        const char* version;
        const char* category;
    };
    // JUCE's LV2 host reads no version; the category is the LV2 class, Utility Plugin.
    const auto expected = GetParam() == Format::vst3 ? Identity { BRISQUEL_VERSION, "Fx|Tools" } : Identity { "", "Utility Plugin" };
    auto d = describeBundle (GetParam());
    ASSERT_NE (d, nullptr);
    EXPECT_EQ (d->name, juce::String ("Brisquel"));
    EXPECT_EQ (d->manufacturerName, juce::String ("Dunmoor"));
    EXPECT_EQ (d->version, juce::String (expected.version));
    EXPECT_EQ (d->pluginFormatName, juce::String (GetParam() == Format::vst3 ? "VST3" : "LV2"));
    EXPECT_EQ (d->category, juce::String (expected.category));
    EXPECT_FALSE (d->isInstrument);
    EXPECT_EQ (d->numInputChannels, 4);   // main stereo plus side-chain stereo
    EXPECT_EQ (d->numOutputChannels, 2);
}

TEST_P (HostedBundle, instanceHasTheNameAndNoMidi)
{
    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (plugin->getName(), juce::String ("Brisquel"));
    EXPECT_FALSE (plugin->acceptsMidi());
    EXPECT_FALSE (plugin->producesMidi());
    EXPECT_TRUE (plugin->hasEditor());
    EXPECT_EQ (plugin->getTailLengthSeconds(), 0.0);
}

TEST_P (HostedBundle, showsInputOutputAndSidechainBusesInStereo)
{
    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    ASSERT_EQ (plugin->getBusCount (true), 2);
    ASSERT_EQ (plugin->getBusCount (false), 1);
    EXPECT_EQ (plugin->getBus (true, 0)->getName(), juce::String ("Input"));
    EXPECT_EQ (plugin->getBus (false, 0)->getName(), juce::String ("Output"));
    EXPECT_EQ (plugin->getBus (true, 1)->getName(), juce::String ("Sidechain"));
    for (auto* bus : { plugin->getBus (true, 0), plugin->getBus (false, 0), plugin->getBus (true, 1) })
        EXPECT_EQ (bus->getCurrentLayout(), Set::stereo()) << bus->getName();
}

// LV2 ports are fixed, so there the stereo layout with the stereo side-chain is the only one.
TEST_P (HostedBundle, acceptsEqualMonoOrStereoMainBusesAndRefusesOthers)
{
    struct Case
    {
        Set in, out, side;
        bool accepted;
    };
    const Case cases[] = {
        { Set::mono(), Set::mono(), Set::disabled(), true },
        { Set::mono(), Set::mono(), Set::mono(), true },
        { Set::mono(), Set::mono(), Set::stereo(), true },
        { Set::stereo(), Set::stereo(), Set::disabled(), true },
        { Set::stereo(), Set::stereo(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), Set::disabled(), false },
        { Set::mono(), Set::stereo(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), Set::stereo(), false },
        { Set::createLCR(), Set::createLCR(), Set::stereo(), false },
        { Set::stereo(), Set::stereo(), Set::createLCR(), false },
    };
    const bool onlyStereo = traitsOf (GetParam()).onlyTheStereoLayout;
    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.in.getDescription() << " -> " << c.out.getDescription()
                                         << ", side-chain " << c.side.getDescription());
        const auto layout = mainAndSideLayout (c.in, c.out, c.side);
        const bool accepted = c.accepted && (! onlyStereo || (c.in == Set::stereo() && c.side == Set::stereo()));
        EXPECT_EQ (plugin->checkBusesLayoutSupported (layout), accepted);
        if (accepted)
        {
            // The host can apply it, and the plug-in then reports exactly that layout.
            ASSERT_TRUE (plugin->setBusesLayout (layout));
            EXPECT_EQ (plugin->getBusesLayout(), layout);
            EXPECT_EQ (plugin->getMainBusNumInputChannels(), c.in.size());
        }
    }
}

// JUCE's LV2 host shows no unit label (the Turtle gives "Spectral Amount" in percent; see
// tests/lv2/check_bundle.py).
TEST_P (HostedBundle, listsTheTenParametersWithTheirNamesAndValueTexts)
{
    struct Row
    {
        const char* name;
        juce::StringArray texts;   // the text at each step, from normalised 0 to 1
        int defaultStep;
    };
    const Row rows[] = {
        { "Mode", { "Time", "Time + Spectral" }, 0 },
        { "Range", { "+/-2.5 ms", "+/-5 ms", "+/-10 ms", "+/-20 ms" }, 2 },
        { "Hold", { "Off", "On" }, 0 },
        { "Group", { "Off", "A", "B", "C", "D", "E", "F", "G", "H" }, 0 },
        { "Role", { "Align", "Reference" }, 0 },
        { "Stereo", { "Off", "R to L", "L to R" }, 0 },
        { "Polarity", { "Auto", "Normal", "Invert" }, 0 },
        { "Response", { "Fast", "Medium", "Slow" }, 1 },
        { "Spectral Amount", {}, 0 },   // below
        { "Long Range", { "Off", "+/-50 ms", "+/-100 ms", "+/-200 ms" }, 0 },
    };
    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    const auto params = brisquelParameters (*plugin);
    ASSERT_EQ (params.size(), 10);
    ASSERT_FALSE (params.contains (nullptr));

    for (int i : { 0, 1, 2, 3, 4, 5, 6, 7, 9 })
    {
        const auto& r = rows[i];
        SCOPED_TRACE (r.name);
        auto* param = params[i];
        EXPECT_EQ (param->getName (100), juce::String (r.name));
        EXPECT_EQ (param->getLabel(), juce::String());
        const int steps = r.texts.size();
        EXPECT_EQ (param->getNumSteps(), steps);
        for (int k = 0; k < steps; ++k)
            EXPECT_EQ (param->getText ((float) k / (float) (steps - 1), 1024), r.texts[k]) << "step " << k;
        EXPECT_FLOAT_EQ (param->getDefaultValue(), (float) r.defaultStep / (float) (steps - 1));
        EXPECT_TRUE (param->isAutomatable());
    }

    auto* strength = params[8];
    EXPECT_EQ (strength->getName (100), juce::String ("Spectral Amount"));
    EXPECT_EQ (strength->getLabel(), juce::String (GetParam() == Format::vst3 ? "%" : ""));
    // Continuous to the host in both formats; the plug-in takes whole percents.
    EXPECT_EQ (strength->getNumSteps(), juce::AudioProcessor::getDefaultNumParameterSteps());
    EXPECT_EQ (strength->getDefaultValue(), 1.0f);
    EXPECT_EQ (strength->getText (1.0f, 1024), juce::String ("100"));
    EXPECT_EQ (strength->getText (0.5f, 1024), juce::String ("50"));
    EXPECT_EQ (strength->getText (0.0f, 1024), juce::String ("0"));
    EXPECT_EQ (strength->getValue(), 1.0f);
}

// A choice the host makes by its text reaches the plug-in as that choice: the value the host
// sends for a scale point is the one the plug-in reads (JUCE 7.0.5 wrote scale points that
// disagreed with the parameter's range).
TEST_P (HostedBundle, aChoiceSetByItsTextIsTheChoiceThePluginApplies)
{
    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    prepare (*plugin, 48000.0, 512);
    auto* range = parameterNamed (*plugin, "Range");
    ASSERT_NE (range, nullptr);
    range->setValueNotifyingHost (range->getValueForText ("+/-5 ms"));
    EXPECT_EQ (range->getCurrentValueAsText(), juce::String ("+/-5 ms"));

    // The latency the plug-in reports is that of +/-5 ms: ceil (0.005 * 48000) + 18.
    juce::AudioBuffer<float> buffer (bufferChannels (*plugin), 512);
    juce::MidiBuffer midi;
    EXPECT_TRUE (pumpMessagesUntil ([&] {
        buffer.clear();
        plugin->processBlock (buffer, midi);
        return plugin->getLatencySamples() == 258;
    })) << "latency "
        << plugin->getLatencySamples();
    plugin->releaseResources();
}

// VST3: the one program is published as a program list of one entry named "Default". It has no
// program-change parameter (the client adds one only for several programs), so JUCE's own
// instance wrapper, which looks for that parameter, lists no programs. LV2: it is one preset,
// "Default", which JUCE's host lists as a program.
TEST_P (HostedBundle, publishesOneProgramNamedDefault)
{
    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (brisquelParameters (*plugin).size(), 10);
    if (GetParam() == Format::lv2)
    {
        ASSERT_EQ (plugin->getNumPrograms(), 1);
        EXPECT_EQ (plugin->getProgramName (0), juce::String ("Default"));
        return;
    }

    ComponentFinder finder;
    plugin->getExtensions (finder);
    ASSERT_NE (finder.component, nullptr);

    Steinberg::Vst::IUnitInfo* units = nullptr;
    ASSERT_EQ (finder.component->queryInterface (Steinberg::Vst::IUnitInfo::iid, (void**) &units), Steinberg::kResultOk);
    ASSERT_NE (units, nullptr);
    ASSERT_EQ (units->getProgramListCount(), 1);
    Steinberg::Vst::ProgramListInfo list {};
    ASSERT_EQ (units->getProgramListInfo (0, list), Steinberg::kResultOk);
    EXPECT_EQ (list.programCount, 1);
    Steinberg::Vst::String128 name {};
    ASSERT_EQ (units->getProgramName (list.id, 0, name), Steinberg::kResultOk);
    EXPECT_EQ (juce::String (juce::CharPointer_UTF16 ((const juce::CharPointer_UTF16::CharType*) name)),
               juce::String ("Default"));
    units->release();
    EXPECT_EQ (plugin->getNumPrograms(), 0);
}

TEST_P (HostedBundle, reportsLatencyForTheRateItIsPreparedAt)
{
    struct Case
    {
        double rate;
        int latency;
    };
    for (const auto& c : { Case { 48000.0, 498 }, Case { 44100.0, 459 } })
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz");
        auto plugin = loadBundle (GetParam(), c.rate, 512);
        ASSERT_NE (plugin, nullptr);
        prepare (*plugin, c.rate, 512);
        // The instance computes it when activated, after the host's first query, and announces it.
        EXPECT_TRUE (pumpMessagesUntil ([&] { return hostLatency (*plugin) == c.latency; }));
        EXPECT_EQ (plugin->getLatencySamples(), c.latency);
        plugin->releaseResources();
    }
}

// The new latency reaches the host without an editor open: through the component handler
// (VST3) or the latency port (LV2).
TEST_P (HostedBundle, latencyFollowsARangeChangeWithinATimerTick)
{
    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    prepare (*plugin, 48000.0, 512);
    ASSERT_EQ (hostLatency (*plugin), 498);

    auto* range = brisquelParameters (*plugin)[1];
    range->setValueNotifyingHost (1.0f);   // "+/-20 ms"
    EXPECT_EQ (range->getCurrentValueAsText(), juce::String ("+/-20 ms"));

    // A host keeps processing while it waits; the parameter change travels with the blocks.
    juce::AudioBuffer<float> buffer (4, 512);
    juce::MidiBuffer midi;
    const auto started = juce::Time::getMillisecondCounter();
    EXPECT_TRUE (pumpMessagesUntil ([&] {
        buffer.clear();
        plugin->processBlock (buffer, midi);
        return plugin->getLatencySamples() == 978;
    }));
    EXPECT_EQ (plugin->getLatencySamples(), 978);
    // One 100 ms tick plus the two message hops; generous for a loaded machine.
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 1500u);
    plugin->releaseResources();
}

// The host's own bypass keeps the track in time: the input comes out delayed by the latency.
// Polarity is forced to Invert, so only the bypassed path can return the impulse unchanged.
TEST_P (HostedBundle, hostBypassDelaysTheInputByTheReportedLatency)
{
    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (applyLayout (*plugin, Set::stereo(), Set::disabled()));
    prepare (*plugin, 48000.0, 256);
    ASSERT_EQ (hostLatency (*plugin), 498);
    brisquelParameters (*plugin)[6]->setValueNotifyingHost (1.0f);   // "Invert"
    auto* bypass = plugin->getBypassParameter();
    ASSERT_NE (bypass, nullptr);

    // The impulse response of 12 blocks, with the impulse at sample 10 of the third block.
    auto respond = [&] {
        juce::AudioBuffer<float> buffer (bufferChannels (*plugin), 256);
        juce::MidiBuffer midi;
        std::vector<float> response;
        for (int block = 0; block < 12; ++block)
        {
            buffer.clear();
            if (block == 2)
                buffer.setSample (0, 10, 1.0f);
            plugin->processBlock (buffer, midi);
            response.insert (response.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + 256);
        }
        return response;
    };
    std::vector<float> delayedImpulse (12 * 256, 0.0f);
    delayedImpulse[2 * 256 + 10 + 498] = 1.0f;

    const auto processed = respond();
    EXPECT_NE (processed, delayedImpulse);

    // A fresh stream, bypassed: the VST3 host restarts the plug-in on reset, the LV2 host only on
    // a prepare (which makes a new instance).
    if (traitsOf (GetParam()).resetRestarts)
        plugin->reset();
    else
        prepare (*plugin, 48000.0, 256);
    bypass->setValueNotifyingHost (1.0f);
    const auto bypassed = respond();
    EXPECT_EQ (bypassed, delayedImpulse);
    plugin->releaseResources();
}

TEST_P (HostedBundle, processingLeavesTheAudioFiniteInEveryAcceptedMainLayout)
{
    for (const auto& main : { Set::mono(), Set::stereo() })
    {
        SCOPED_TRACE (main.getDescription());
        auto plugin = loadBundle (GetParam());
        ASSERT_NE (plugin, nullptr);
        ASSERT_TRUE (applyLayout (*plugin, main, Set::stereo()));
        prepare (*plugin, 48000.0, 512);

        const int channels = bufferChannels (*plugin);
        juce::AudioBuffer<float> buffer (channels, 512);
        juce::MidiBuffer midi;
        juce::Random random (7);
        double energy = 0.0;
        for (int block = 0; block < 40; ++block)
        {
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < 512; ++i)
                    buffer.setSample (ch, i, std::sin ((float) (block * 512 + i) * 0.05f) * 0.5f + (random.nextFloat() - 0.5f) * 0.1f);
            plugin->processBlock (buffer, midi);
            for (int ch = 0; ch < plugin->getTotalNumOutputChannels(); ++ch)
                for (int i = 0; i < 512; ++i)
                {
                    const float v = buffer.getSample (ch, i);
                    ASSERT_TRUE (std::isfinite (v)) << "block " << block << ", channel " << ch;
                    energy += (double) v * v;
                }
        }
        // The signal comes out (after the latency), not silence.
        EXPECT_GT (energy, 1.0);
        plugin->releaseResources();
    }
}

int main (int argc, char** argv)
{
#if JUCE_PLUGINHOST_LV2
    if (! hosttest::useTestedLv2Bundle())
    {
        std::fprintf (stderr, "brisquel_host_tests: cannot link the LV2 bundle under test into the tests' home\n");
        return 1;
    }
#endif
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
