// Host automation that is not a number. The framework's float and bool parameters take a NaN
// normalised value as it comes, so the raw value becomes NaN: the settings read it as 0, and
// the saved project must not carry it either.
#include "RobustnessSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace brisquel;   // the plug-in's own types

namespace
{
using namespace robust;

// One bad automation value for one parameter; the id also begins the generated test name.
struct HostValueCase
{
    const char* id;
    float normalised;
};

class NonFiniteHostValue : public ::testing::TestWithParam<HostValueCase>
{
};

TEST_P (NonFiniteHostValue, isSavedAsAFiniteValueInRangeAndRestoresCleanly)
{
    const auto c = GetParam();
    BrisquelProcessor p;
    ASSERT_TRUE (configure (p, Set::stereo(), Set::stereo(), 512));
    // Goes in on the host's normalised scale, after configure, so the bad value reaches an
    // instance that is already prepared.
    p.apvts.getParameter (c.id)->setValueNotifyingHost (c.normalised);

    // The block still runs on sane settings.
    juce::AudioBuffer<float> buffer (4, 512);
    juce::MidiBuffer midi;
    // Silence on all four channels (stereo track plus stereo side-chain) leaves the parameter as
    // the only bad input.
    buffer.clear();
    p.processBlock (buffer, midi);
    const auto s = p.readSettings();
    // A NaN amount fails both comparisons, so this rejects it without a separate isnan check.
    EXPECT_TRUE (s.amount >= 0.0f && s.amount <= 1.0f);

    juce::MemoryBlock state;
    p.getStateInformation (state);
    auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
    ASSERT_NE (xml, nullptr);
    int params = 0;
    for (auto* child : xml->getChildWithTagNameIterator ("PARAM"))
    {
        const auto id = child->getStringAttribute ("id");
        const auto text = child->getStringAttribute ("value");
        const double value = text.getDoubleValue();
        const auto range = p.apvts.getParameterRange (id);
        // The text is checked as well as the number: getDoubleValue returns 0 for text it can't
        // parse, and that 0 would pass isfinite.
        EXPECT_TRUE (text.containsOnly ("0123456789.-e") && std::isfinite (value)) << id << " saved as \"" << text << "\"";
        EXPECT_TRUE (value >= range.start && value <= range.end) << id << " saved as " << text;
        ++params;
    }
    // Without this count the loop would pass on a state with no PARAM children. Ten matches the
    // ids listed below, so a new saved parameter has to be added in both places.
    EXPECT_EQ (params, 10);

    BrisquelProcessor restored;
    restored.setStateInformation (state.getData(), (int) state.getSize());
    // Asks only that the raw values are finite after the round trip, not that they equal the saved
    // ones.
    for (const char* id : { "mode", "range", "hold", "group", "role", "stereo", "polarity", "response", "strength", "longrange" })
        EXPECT_TRUE (std::isfinite (restored.apvts.getRawParameterValue (id)->load())) << id;
}

INSTANTIATE_TEST_SUITE_P (Values, NonFiniteHostValue,
                          ::testing::Values (HostValueCase { "strength", std::numeric_limits<float>::quiet_NaN() },
                                             HostValueCase { "hold", std::numeric_limits<float>::quiet_NaN() },
                                             HostValueCase { "strength", std::numeric_limits<float>::infinity() },
                                             HostValueCase { "range", std::numeric_limits<float>::quiet_NaN() },
                                             HostValueCase { "longrange", std::numeric_limits<float>::quiet_NaN() },
                                             HostValueCase { "mode", -std::numeric_limits<float>::infinity() }),
                          [] (const testing::TestParamInfo<HostValueCase>& info)
                          {
                              const float v = info.param.normalised;
                              // NaN has to be tested first: NaN > 0 is false, so it would
                              // otherwise be labelled MinusInfinity. The first case becomes
                              // strengthNaN, the last modeMinusInfinity; gtest needs these names
                              // unique.
                              return std::string (info.param.id) + (std::isnan (v) ? "NaN" : (v > 0 ? "PlusInfinity" : "MinusInfinity"));
                          });
}   // namespace
