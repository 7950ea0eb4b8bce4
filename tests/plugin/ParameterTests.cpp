// The ten host parameters, the settings snapshot and the accessors built on the raw values.
#include "ShellTestSupport.h"
#include "tests/support/TestAccess.h"

#include <cmath>
#include <limits>
#include <vector>

using namespace brisquel;   // the plug-in's own types

using namespace shelltest;

namespace
{
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// The typed parameter classes hide the host-facing calls; a host sees this base.
const juce::AudioProcessorParameter& host (const juce::AudioProcessorParameter* p) { return *p; }

struct ChoiceRow
{
    const char* id;
    const char* name;
    juce::StringArray choices;
    int defaultIndex;
    int versionHint;
};

constexpr int parameterCount = 10;

const ChoiceRow& row (int i)
{
    static const ChoiceRow rows[parameterCount] = {
        { "mode", "Mode", { "Time", "Time + Spectral" }, 0, 1 },
        { "range", "Range", { "+/-2.5 ms", "+/-5 ms", "+/-10 ms", "+/-20 ms" }, 2, 1 },
        { "hold", "Hold", {}, 0, 1 },
        { "group", "Group", { "Off", "A", "B", "C", "D", "E", "F", "G", "H" }, 0, 1 },
        { "role", "Role", { "Align", "Reference" }, 0, 1 },
        { "stereo", "Stereo", { "Off", "R to L", "L to R" }, 0, 1 },
        { "polarity", "Polarity", { "Auto", "Normal", "Invert" }, 0, 1 },
        { "response", "Response", { "Fast", "Medium", "Slow" }, 1, 1 },
        { "strength", "Spectral Amount", {}, 0, 1 },
        { "longrange", "Long Range", { "Off", "+/-50 ms", "+/-100 ms", "+/-200 ms" }, 0, 2 },   // after the nine of 1.0
    };
    return rows[i];
}
}   // namespace

TEST (Parameters, tenParametersInHostOrderWithIdsNamesAndVersionHints)
{
    BrisquelProcessor p;
    const auto& params = p.getParameters();
    ASSERT_EQ (params.size(), parameterCount);
    for (int i = 0; i < parameterCount; ++i)
    {
        SCOPED_TRACE (row (i).id);
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (params[i]);
        ASSERT_NE (withId, nullptr);
        EXPECT_EQ (withId->getParameterIndex(), i);
        EXPECT_EQ (withId->paramID, juce::String (row (i).id));
        EXPECT_EQ (withId->getName (100), juce::String (row (i).name));
        EXPECT_EQ (withId->getVersionHint(), row (i).versionHint);
        EXPECT_TRUE (withId->isAutomatable());
        EXPECT_FALSE (withId->isMetaParameter());
        EXPECT_EQ (p.apvts.getParameter (row (i).id), params[i]);
    }
}

TEST (Parameters, choiceParametersHaveTheirValueListsAndDefaults)
{
    BrisquelProcessor p;
    for (int i : { 0, 1, 3, 4, 5, 6, 7, 9 })
    {
        const auto& r = row (i);
        SCOPED_TRACE (r.id);
        auto* choice = dynamic_cast<juce::AudioParameterChoice*> (p.apvts.getParameter (r.id));
        ASSERT_NE (choice, nullptr);
        EXPECT_EQ (choice->choices, r.choices);
        EXPECT_EQ (choice->getIndex(), r.defaultIndex);
        EXPECT_FLOAT_EQ (choice->convertFrom0to1 (host (choice).getDefaultValue()), (float) r.defaultIndex);
        EXPECT_EQ (choice->getLabel(), juce::String());
        EXPECT_EQ (host (choice).getNumSteps(), r.choices.size());

        // The value text is the choice string and the raw value the index.
        for (int k = 0; k < r.choices.size(); ++k)
        {
            EXPECT_EQ (host (choice).getText (choice->convertTo0to1 ((float) k), 1024), r.choices[k]);
            choice->setValueNotifyingHost (choice->convertTo0to1 ((float) k));
            EXPECT_EQ (p.apvts.getRawParameterValue (r.id)->load(), (float) k);
        }
    }
}

TEST (Parameters, rangeChoicesAreTheProcessWideLabels)
{
    BrisquelProcessor p;
    auto* range = dynamic_cast<juce::AudioParameterChoice*> (p.apvts.getParameter ("range"));
    ASSERT_NE (range, nullptr);
    EXPECT_EQ (range->choices, rangeLabels());
    EXPECT_EQ (&rangeLabels(), &rangeLabels());
    auto* longRange = dynamic_cast<juce::AudioParameterChoice*> (p.apvts.getParameter ("longrange"));
    ASSERT_NE (longRange, nullptr);
    EXPECT_EQ (longRange->choices, longRangeLabels());
    EXPECT_EQ (rangeChoiceLabels(), juce::StringArray ({ "+/-2.5 ms", "+/-5 ms", "+/-10 ms", "+/-20 ms", "+/-50 ms", "+/-100 ms", "+/-200 ms" }));
}

// The Range in force is Long Range's when it is not Off, else Range's: every pair of the two.
TEST (ReadSettings, longRangeOverridesRangeUnlessOff)
{
    BrisquelProcessor p;
    for (int range = 0; range < 4; ++range)
        for (int longRange = 0; longRange < 4; ++longRange)
        {
            setRaw (p, "range", (float) range);
            setRaw (p, "longrange", (float) longRange);
            const int expected = longRange > 0 ? 3 + longRange : range;
            EXPECT_EQ (p.readSettings().rangeIndex, expected) << range << ", " << longRange;
            EXPECT_EQ (rangeIndexOf (range, longRange), expected);
            const auto back = rangeChoicesOf (expected);
            EXPECT_EQ (rangeIndexOf (back.range < 0 ? range : back.range, back.longRange), expected);
        }
    for (float raw : { -3.0f, 3.6f, 99.0f, notANumber, infinity })
    {
        setRaw (p, "range", 1.0f);
        setRaw (p, "longrange", raw);
        const int index = p.readSettings().rangeIndex;
        EXPECT_TRUE (index == 1 || index == 6) << raw;   // clamped to Off or +/-200 ms
    }
}

TEST (Parameters, holdIsABoolOffByDefaultWithFrameworkTexts)
{
    BrisquelProcessor p;
    auto* hold = dynamic_cast<juce::AudioParameterBool*> (p.apvts.getParameter ("hold"));
    ASSERT_NE (hold, nullptr);
    EXPECT_FALSE (hold->get());
    EXPECT_EQ (host (hold).getDefaultValue(), 0.0f);
    EXPECT_EQ (host (hold).getText (0.0f, 100), juce::String ("Off"));
    EXPECT_EQ (host (hold).getText (1.0f, 100), juce::String ("On"));
    EXPECT_EQ (p.apvts.getRawParameterValue ("hold")->load(), 0.0f);
    hold->setValueNotifyingHost (1.0f);
    EXPECT_EQ (p.apvts.getRawParameterValue ("hold")->load(), 1.0f);
}

TEST (Parameters, strengthIsAWholePercentFrom0To100DefaultingTo100)
{
    BrisquelProcessor p;
    auto* strength = dynamic_cast<juce::AudioParameterFloat*> (p.apvts.getParameter ("strength"));
    ASSERT_NE (strength, nullptr);
    const auto& range = strength->getNormalisableRange();
    EXPECT_EQ (range.start, 0.0f);
    EXPECT_EQ (range.end, 100.0f);
    EXPECT_EQ (range.interval, 1.0f);
    EXPECT_EQ (range.skew, 1.0f);
    EXPECT_FALSE (range.symmetricSkew);
    EXPECT_EQ (strength->get(), 100.0f);
    EXPECT_EQ (strength->convertFrom0to1 (host (strength).getDefaultValue()), 100.0f);
    EXPECT_EQ (strength->getLabel(), juce::String ("%"));
    EXPECT_EQ (host (strength).getText (1.0f, 100), juce::String ("100"));
    EXPECT_EQ (host (strength).getText (0.5f, 100), juce::String ("50"));
    EXPECT_EQ (host (strength).getText (0.0f, 100), juce::String ("0"));
}

TEST (Parameters, stateTreeHasTypeBrisquelAndNoUndoManager)
{
    BrisquelProcessor p;
    EXPECT_EQ (p.apvts.state.getType().toString(), juce::String ("Brisquel"));
    EXPECT_EQ (p.apvts.undoManager, nullptr);
}

TEST (ReadSettings, freshInstanceGivesTheDefaults)
{
    BrisquelProcessor p;
    const auto s = p.readSettings();
    EXPECT_FALSE (s.spectral);
    EXPECT_EQ (s.rangeIndex, 2);
    EXPECT_FALSE (s.hold);
    EXPECT_EQ (s.polarityMode, 0);
    EXPECT_EQ (s.responseIndex, 1);
    EXPECT_EQ (s.amount, 1.0f);
    EXPECT_EQ (p.groupIndex(), -1);
    EXPECT_FALSE (p.isReferenceRole());
    EXPECT_EQ (p.stereoMode(), 0);
    EXPECT_FALSE (p.isGroupReference());
    EXPECT_EQ (p.groupAlignCount(), 0);
}

// Raw values as a restore or a careless host may leave them: halves round away from zero,
// the integer is clamped, and what is not finite or does not fit an int reads as 0.
TEST (ReadSettings, indicesRoundHalvesAwayFromZeroAndClamp)
{
    struct Case
    {
        float raw;
        int range;      // top index 3
        int threeWay;   // polarity, response, stereo: top index 2
    };
    const Case cases[] = {
        { 0.0f, 0, 0 },
        { 0.49f, 0, 0 },
        { 0.5f, 1, 1 },
        { 1.49f, 1, 1 },
        { 1.5f, 2, 2 },
        { 2.5f, 3, 2 },
        { 2.4999f, 2, 2 },
        { 3.0f, 3, 2 },
        { 3.5f, 3, 2 },
        { 7.0f, 3, 2 },
        { -0.49f, 0, 0 },
        { -0.5f, 0, 0 },
        { -1.0f, 0, 0 },
        { -1.0e6f, 0, 0 },
        { 2147483520.0f, 3, 2 },
        { 2147483648.0f, 0, 0 },
        { 3.0e9f, 0, 0 },
        { -2147483648.0f, 0, 0 },
        { -3.0e9f, 0, 0 },
        { notANumber, 0, 0 },
        { infinity, 0, 0 },
        { -infinity, 0, 0 },
    };
    BrisquelProcessor p;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "raw " << c.raw);
        setRaw (p, "range", c.raw);
        setRaw (p, "polarity", c.raw);
        setRaw (p, "response", c.raw);
        setRaw (p, "stereo", c.raw);
        const auto s = p.readSettings();
        EXPECT_EQ (s.rangeIndex, c.range);
        EXPECT_EQ (s.polarityMode, c.threeWay);
        EXPECT_EQ (s.responseIndex, c.threeWay);
        EXPECT_EQ (p.stereoMode(), c.threeWay);
    }
}

// The block routine's own rounding against the maths library's, on every float near the halves
// and the integers up to where floats are all integers, and on the edges of int.
TEST (ReadSettings, nearestIntMatchesLroundfWhereverTheValueFitsAnInt)
{
    std::vector<float> values { 2147483520.0f, -2147483648.0f, -2147483520.0f, 8388607.5f, -8388607.5f,
                                16777215.0f, 0.49999997f, -0.49999997f, 1.0e-30f, -0.0f };
    for (float base = -40.0f; base <= 40.0f; base += 0.5f)
    {
        float below = base, above = base;
        for (int k = 0; k < 4; ++k)
        {
            values.push_back (below = std::nextafter (below, -1.0e9f));
            values.push_back (above = std::nextafter (above, 1.0e9f));
        }
        values.push_back (base);
    }
    for (float scale : { 1.0e3f, 1.0e5f, 4.0e6f, 8.0e6f })
        for (float x : { 0.5f, 1.5f, 2.5f })
            values.insert (values.end(), { scale + x, -(scale + x) });
    for (float v : values)
        ASSERT_EQ (nearestInt (v), (int) std::lroundf (v)) << "raw " << v;
}

TEST (ReadSettings, switchesAreSetAboveOneHalf)
{
    struct Case
    {
        float raw;
        bool on;
    };
    // clang-format off
    const Case cases[] = { { 0.0f, false }, { 0.5f, false }, { 0.5001f, true }, { 1.0f, true },
                           { -1.0f, false }, { 9.0f, true }, { notANumber, false }, { infinity, true } };
    // clang-format on
    BrisquelProcessor p;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "raw " << c.raw);
        setRaw (p, "mode", c.raw);
        setRaw (p, "hold", c.raw);
        setRaw (p, "role", c.raw);
        const auto s = p.readSettings();
        EXPECT_EQ (s.spectral, c.on);
        EXPECT_EQ (s.hold, c.on);
        EXPECT_EQ (p.isReferenceRole(), c.on);
    }
}

TEST (ReadSettings, amountIsStrengthTimesOneHundredthClampedToUnit)
{
    struct Case
    {
        float raw;
        float amount;
    };
    const Case cases[] = {
        { 100.0f, 1.0f },
        { 50.0f, 0.5f },
        { 0.0f, 0.0f },
        { 33.0f, 33.0f * 0.01f },
        { 1.0f, 0.01f },
        { 150.0f, 1.0f },
        { -5.0f, 0.0f },
        { 1.0e30f, 1.0f },
        { notANumber, 0.0f },
        { infinity, 0.0f },
        { -infinity, 0.0f },
    };
    BrisquelProcessor p;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "raw " << c.raw);
        setRaw (p, "strength", c.raw);
        EXPECT_EQ (p.readSettings().amount, c.amount);
    }
}

// Host automation stores normalised values: those of "range" keep the meaning they had in 1.0
// (k / 3 is choice k), and those of "longrange" step through Off and the three long Ranges.
TEST (ReadSettings, hostAutomationOfLongRangeMapsEveryNormalisedValueToOffOrALongRange)
{
    BrisquelProcessor p;
    auto* longRange = p.apvts.getParameter ("longrange");
    for (int k = 0; k < 4; ++k)
    {
        longRange->setValueNotifyingHost ((float) k / 3.0f);
        EXPECT_EQ (p.readSettings().rangeIndex, k == 0 ? 2 : 3 + k);
    }
    for (int step = 0; step <= 1000; ++step)
    {
        longRange->setValueNotifyingHost ((float) step / 1000.0f);
        const int index = p.readSettings().rangeIndex;
        ASSERT_TRUE (index == 2 || (index >= 4 && index <= 6)) << step;
    }
}

TEST (ReadSettings, hostAutomationOfRangeMapsEveryNormalisedValueToAnIndex)
{
    BrisquelProcessor p;
    auto* range = p.apvts.getParameter ("range");
    for (int k = 0; k < 4; ++k)
    {
        range->setValueNotifyingHost ((float) k / 3.0f);
        EXPECT_EQ (p.readSettings().rangeIndex, k);
    }
    for (int step = 0; step <= 1000; ++step)
    {
        range->setValueNotifyingHost ((float) step / 1000.0f);
        const int index = p.readSettings().rangeIndex;
        ASSERT_GE (index, 0);
        ASSERT_LE (index, 3);
    }
}

TEST (Accessors, groupIndexMapsOffToMinusOneAndLettersToSlots)
{
    struct Case
    {
        float raw;
        int group;
    };
    const Case cases[] = {
        { 0.0f, -1 },
        { 1.0f, 0 },
        { 3.0f, 2 },
        { 8.0f, 7 },
        { 0.5f, 0 },
        { 0.49f, -1 },
        { 8.5f, 7 },
        { 9.0f, 7 },
        { 100.0f, 7 },
        { -1.0f, -1 },
        { -0.5f, -1 },
        { -7.0f, -1 },
        { notANumber, -1 },
        { infinity, -1 },
        { 1.0e10f, -1 },
    };
    BrisquelProcessor p;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "raw " << c.raw);
        setRaw (p, "group", c.raw);
        EXPECT_EQ (p.groupIndex(), c.group);
    }

    setPlain (p, "group", 1.0f);
    EXPECT_EQ (p.groupIndex(), 0);
    setPlain (p, "group", 8.0f);
    EXPECT_EQ (p.groupIndex(), 7);
}

// Stereo other than Off wins over any group role.
TEST (Accessors, groupReferenceNeedsStereoOffAGroupAndTheReferenceRole)
{
    struct Case
    {
        float stereo, group, role;
        bool reference;
    };
    const Case cases[] = {
        { 0.0f, 3.0f, 1.0f, true },    // "C", Reference, Stereo Off
        { 1.0f, 3.0f, 1.0f, false },   // Stereo "R to L" takes precedence
        { 2.0f, 3.0f, 1.0f, false },   // Stereo "L to R" too
        { 0.0f, 0.0f, 1.0f, false },   // Reference without a group
        { 0.0f, 3.0f, 0.0f, false },   // Align member
        { 0.0f, 3.0f, 0.5f, false },   // role must exceed one half
        { 0.0f, 3.0f, 0.51f, true },
        { 0.49f, 1.0f, 1.0f, true },        // stereo rounds to Off
        { 0.5f, 1.0f, 1.0f, false },        // and here to "R to L"
        { -4.0f, 1.0f, 1.0f, true },        // at or below Off counts as Off
        { notANumber, 1.0f, 1.0f, true },   // not finite reads as 0
        { 0.0f, 0.5f, 1.0f, true },         // group rounds to "A"
        { 0.0f, 0.49f, 1.0f, false },       // group rounds to "Off"
        { 0.0f, 20.0f, 1.0f, true },        // beyond "H" is still a group
        { 0.0f, notANumber, 1.0f, false },
    };
    BrisquelProcessor p;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "stereo " << c.stereo << " group " << c.group << " role " << c.role);
        setRaw (p, "stereo", c.stereo);
        setRaw (p, "group", c.group);
        setRaw (p, "role", c.role);
        EXPECT_EQ (p.isGroupReference(), c.reference);
    }
}

// The audio thread derives its settings again only when a raw value changes. Each block must
// still run on the values it finds: after every change below (one parameter at a time, through
// the host's call or stored raw as a restore or a careless host may leave it), the next block's
// parameters are what the accessors derive from the values now.
namespace
{
void expectBlockParametersFollowTheRawValues (BrisquelProcessor& p)
{
    const auto& b = internals (p).blockParameters();
    const auto s = p.readSettings();
    EXPECT_EQ (b.settings.spectral, s.spectral);
    EXPECT_EQ (b.settings.rangeIndex, s.rangeIndex);
    EXPECT_EQ (b.settings.hold, s.hold);
    EXPECT_EQ (b.settings.polarityMode, s.polarityMode);
    EXPECT_EQ (b.settings.responseIndex, s.responseIndex);
    EXPECT_EQ (b.settings.amount, s.amount);
    EXPECT_EQ (b.group, p.groupIndex());
    EXPECT_EQ (b.reference, p.isReferenceRole());
    EXPECT_EQ (b.stereo, p.stereoMode());
    EXPECT_EQ (b.engineLatency, p.engine.computeLatency (s));
}
}   // namespace

TEST (BlockParameters, everyChangeLandsInTheNextBlock)
{
    struct Change
    {
        const char* id;
        float plain;
        bool raw;   // stored in the raw value instead of through the host's call
    };
    const Change changes[] = {
        { "mode", 1.0f, false },
        { "range", 0.0f, false },
        { "range", 3.4f, true },
        { "range", -0.0f, true },
        { "hold", 1.0f, false },
        { "polarity", 2.0f, false },
        { "response", 0.0f, false },
        { "strength", 37.0f, false },
        { "strength", notANumber, true },
        { "strength", infinity, true },
        { "strength", 100.0f, false },
        { "stereo", 1.0f, false },
        { "stereo", 2.0f, true },
        { "stereo", 0.0f, false },
        { "group", 2.0f, false },
        { "role", 1.0f, false },
        { "role", 0.0f, false },
        { "group", 0.0f, false },
        { "mode", 0.0f, true },
        { "hold", 0.0f, true },
    };

    BrisquelProcessor p;
    ASSERT_TRUE (configure (p, juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), 48000.0, 64));
    Stream s (p);
    p.processBlock (s.next (64), s.midi);
    expectBlockParametersFollowTheRawValues (p);
    for (const auto& c : changes)
    {
        SCOPED_TRACE (juce::String (c.id) + " = " + juce::String (c.plain) + (c.raw ? " (raw)" : ""));
        if (c.raw)
            p.apvts.getRawParameterValue (c.id)->store (c.plain);
        else
            setPlain (p, c.id, c.plain);
        p.processBlock (s.next (64), s.midi);
        expectBlockParametersFollowTheRawValues (p);
    }
}

// The engine's latency depends on its rate as well: a new rate without a parameter change
// must not leave the padding and the stereo delay at the old rate's latency.
TEST (BlockParameters, engineLatencyFollowsANewRate)
{
    BrisquelProcessor p;
    ASSERT_TRUE (configure (p, juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), 48000.0, 64));
    Stream s (p);
    p.processBlock (s.next (64), s.midi);
    const int at48 = internals (p).blockParameters().engineLatency;
    ASSERT_TRUE (configure (p, juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), 96000.0, 64));
    p.processBlock (s.next (64), s.midi);
    expectBlockParametersFollowTheRawValues (p);
    EXPECT_GT (internals (p).blockParameters().engineLatency, at48);
}
