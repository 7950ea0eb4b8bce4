// Projects saved by 1.0.0 keep loading: state blocks that the 1.0.0 processor wrote (tests/fixtures/state,
// made by writeFixturesFromThisBuild below and never rewritten) restore into a fresh instance with
// the parameters and the learned offset, polarity and band phases that the saving instance held.
#include "plugin/Parameters.h"
#include "plugin/BrisquelProcessor.h"
#include "tools/align/SignalKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace brisquel;   // the plug-in's own types

namespace
{
namespace signals = brisquel::signals;

const char* const parameterIds[] = { "mode", "range", "hold", "group", "role", "stereo", "polarity", "response", "strength" };
const std::string fixtureDir = BRISQUEL_FIXTURES_DIR "/state";
const char* const fixtureNames[] = { "default", "every-parameter-changed", "learned-offset-inverted", "learned-band-phases" };
constexpr double rate = 48000.0;
constexpr int block = 512;

// What a saving instance held: the parameters' raw values and its learned state.
struct Held
{
    std::vector<float> parameters;
    brisquel::LearnedState learned;
};

Held heldBy (BrisquelProcessor& p)
{
    Held h;
    for (const auto* id : parameterIds)
        h.parameters.push_back (p.apvts.getRawParameterValue (id)->load());
    h.learned = p.engine.getLearnedState();
    return h;
}

// The .expected file beside each block: one "name value..." line per entry, full precision.
std::string format (const Held& h)
{
    std::ostringstream out;
    out.precision (17);
    for (size_t i = 0; i < h.parameters.size(); ++i)
        out << parameterIds[i] << ' ' << h.parameters[i] << '\n';
    out << "offsetSeconds " << h.learned.offsetSeconds << '\n';
    out << "polarity " << h.learned.polarity << '\n';
    out << "bandPhase " << h.learned.bandPhase.size();
    for (float v : h.learned.bandPhase)
        out << ' ' << v;
    out << '\n';
    return out.str();
}

Held parse (const std::string& text)
{
    Held h;
    std::istringstream in (text);
    std::string name;
    for (size_t i = 0; i < std::size (parameterIds); ++i)
    {
        float v = 0.0f;
        in >> name >> v;
        EXPECT_EQ (name, parameterIds[i]);
        h.parameters.push_back (v);
    }
    size_t bands = 0;
    in >> name >> h.learned.offsetSeconds >> name >> h.learned.polarity >> name >> bands;
    h.learned.bandPhase.resize (bands);
    for (auto& v : h.learned.bandPhase)
        in >> v;
    EXPECT_FALSE (in.fail());
    return h;
}

std::string readFile (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

void playSilence (BrisquelProcessor& p, int blocks)
{
    juce::AudioBuffer<float> buffer (juce::jmax (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels()), block);
    juce::MidiBuffer midi;
    for (int i = 0; i < blocks; ++i)
    {
        buffer.clear();
        p.processBlock (buffer, midi);
    }
}

void setPlain (BrisquelProcessor& p, const char* id, float value)
{
    auto* parameter = p.apvts.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

// A mono track with a mono side-chain, learning from a known pair the way a host would play it.
void learnFrom (BrisquelProcessor& p, const signals::PairRecipe& pairRecipe, bool allPass = false)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.outputBuses.add (juce::AudioChannelSet::mono());
    ASSERT_TRUE (p.setBusesLayout (layout));
    p.setRateAndBufferSizeDetails (rate, block);
    p.prepareToPlay (rate, block);

    auto pair = signals::makePair (pairRecipe);
    if (allPass)
    {
        // A first-order all-pass (turning point near 2.4 kHz): a phase difference that changes
        // from band to band, which no delay removes.
        constexpr float a = -0.73f;
        float previousIn = 0.0f, previousOut = 0.0f;
        for (auto& x : pair.track)
        {
            const float y = a * x + previousIn - a * previousOut;
            previousIn = x;
            previousOut = y;
            x = y;
        }
    }
    juce::AudioBuffer<float> io (2, block);
    juce::MidiBuffer midi;
    for (size_t at = 0; at + block <= pair.track.size(); at += block)
    {
        io.copyFrom (0, 0, pair.track.data() + at, block);
        io.copyFrom (1, 0, pair.reference.data() + at, block);
        p.processBlock (io, midi);
    }
}

// The saving instance of each fixture, as a host leaves it before it saves the project.
void makeInstance (BrisquelProcessor& p, const std::string& name)
{
    signals::PairRecipe pairRecipe;
    pairRecipe.sampleRate = rate;
    pairRecipe.seconds = 3.0;
    pairRecipe.musical = true;
    if (name == "default")
    {
        p.prepareToPlay (rate, block);
        playSilence (p, 4);
    }
    else if (name == "every-parameter-changed")
    {
        const float values[] = { 1, 0, 1, 3, 1, 2, 2, 2, 37 };   // every one off its default
        for (size_t i = 0; i < std::size (parameterIds); ++i)
            setPlain (p, parameterIds[i], values[i]);
        p.prepareToPlay (rate, block);
        playSilence (p, 4);
    }
    else if (name == "learned-offset-inverted")
    {
        pairRecipe.lagSamples = 137.42;
        pairRecipe.inverted = true;
        pairRecipe.seed = 5;
        learnFrom (p, pairRecipe);
    }
    else if (name == "learned-band-phases")
    {
        setPlain (p, ParameterIds::mode, 1);
        setPlain (p, ParameterIds::strength, 80);
        pairRecipe.seconds = 6.0;
        pairRecipe.lagSamples = -41.7;
        pairRecipe.seed = 6;
        learnFrom (p, pairRecipe, true);
    }
}
}   // namespace

TEST (SavedStateFixtures, restoreIntoAFreshInstanceWithTheParametersAndLearnedStateTheyWereSavedWith)
{
    for (const auto* name : fixtureNames)
    {
        SCOPED_TRACE (name);
        const auto saved = readFile (fixtureDir + "/" + name + ".state");
        const auto expectedText = readFile (fixtureDir + "/" + name + ".expected");
        ASSERT_FALSE (saved.empty());
        ASSERT_FALSE (expectedText.empty());
        const auto expected = parse (expectedText);

        BrisquelProcessor p;
        p.setStateInformation (saved.data(), (int) saved.size());
        p.prepareToPlay (rate, block);
        playSilence (p, 1);   // the audio thread takes the restored state at its next block

        const auto restored = heldBy (p);
        for (size_t i = 0; i < std::size (parameterIds); ++i)
            EXPECT_EQ (restored.parameters[i], expected.parameters[i]) << parameterIds[i];
        EXPECT_EQ (restored.learned.offsetSeconds, expected.learned.offsetSeconds);
        EXPECT_EQ (restored.learned.polarity, expected.learned.polarity);
        ASSERT_EQ (restored.learned.bandPhase.size(), expected.learned.bandPhase.size());
        for (size_t b = 0; b < expected.learned.bandPhase.size(); ++b)
            EXPECT_NEAR (restored.learned.bandPhase[b], expected.learned.bandPhase[b], 1.0e-5f) << "band " << b;   // saved with 5 decimals
    }
}

// 1.0.0 knew no Long Range: its projects reopen at the near Range they name even in an instance
// that was at a long one (the framework would keep what a document does not name).
TEST (SavedStateFixtures, restoreTheirNearRangeAndOffsetIntoAnInstanceAtALongRange)
{
    for (const auto* name : fixtureNames)
    {
        SCOPED_TRACE (name);
        const auto saved = readFile (fixtureDir + "/" + name + ".state");
        const auto expected = parse (readFile (fixtureDir + "/" + name + ".expected"));

        BrisquelProcessor p;
        setPlain (p, ParameterIds::longRange, 3);   // +/-200 ms
        p.prepareToPlay (rate, block);
        playSilence (p, 1);
        p.setStateInformation (saved.data(), (int) saved.size());
        playSilence (p, 1);

        EXPECT_EQ (p.apvts.getRawParameterValue (ParameterIds::longRange)->load(), 0.0f);
        EXPECT_EQ (p.readSettings().rangeIndex, (int) expected.parameters[1]);   // "range"
        EXPECT_EQ (p.engine.delay.appliedRangeIndex, (int) expected.parameters[1]);
        EXPECT_EQ (p.engine.getLearnedState().offsetSeconds, expected.learned.offsetSeconds);
        EXPECT_EQ (p.engine.getLearnedState().polarity, expected.learned.polarity);
    }
}

TEST (SavedStateFixtures, holdWhatTheyWereMadeToHold)
{
    // Guards the fixtures themselves: each one carries the state its name promises.
    const auto changed = parse (readFile (fixtureDir + "/every-parameter-changed.expected"));
    const auto fresh = parse (readFile (fixtureDir + "/default.expected"));
    for (size_t i = 0; i < std::size (parameterIds); ++i)
        EXPECT_NE (changed.parameters[i], fresh.parameters[i]) << parameterIds[i];

    const auto inverted = parse (readFile (fixtureDir + "/learned-offset-inverted.expected"));
    EXPECT_NEAR (inverted.learned.offsetSeconds * rate, 137.42, 0.05);
    EXPECT_EQ (inverted.learned.polarity, -1);

    const auto bands = parse (readFile (fixtureDir + "/learned-band-phases.expected"));
    EXPECT_EQ (bands.parameters[0], 1.0f);                   // Time + Spectral
    EXPECT_LT (bands.learned.offsetSeconds * rate, -30.0);   // -41.7 plus the all-pass group delay
    int turned = 0;
    for (float v : bands.learned.bandPhase)
        turned += std::fabs (v) > 0.05f ? 1 : 0;
    EXPECT_GE (turned, 10);
}

// Run once, with the 1.0.0 build, to make the fixtures:
//   plugin_tests --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_writeFixturesFromThisBuild'
// Never again: their point is that they come from that release.
TEST (SavedStateFixtures, DISABLED_writeFixturesFromThisBuild)
{
    for (const auto* name : fixtureNames)
    {
        BrisquelProcessor p;
        makeInstance (p, name);
        juce::MemoryBlock saved;
        p.getStateInformation (saved);
        std::ofstream (fixtureDir + "/" + name + ".state", std::ios::binary)
            .write (static_cast<const char*> (saved.getData()), (std::streamsize) saved.getSize());
        std::ofstream (fixtureDir + "/" + name + ".expected") << format (heldBy (p));
    }
}
