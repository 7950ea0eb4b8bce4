// The status line's decision table and the TIME OFFSET card's number formats.
#include "editor/StatusDisplay.h"

#include <gtest/gtest.h>

using brisquel::StatusInputs;

namespace
{
// The same ARGB values as in the editor's render tests, but compared exactly here, so even a
// slight change of shade in the status line fails the table.
const juce::Colour accent { 0xff35d0b0 };
const juce::Colour warning { 0xffffa53a };
const juce::Colour error { 0xffff5a5a };

// A tracking side-chain instance: every input that could raise a message is fine.
StatusInputs healthy()
{
    // Fields not set here keep their defaults, and those must mean no bypass, no stereo mode, no
    // group and no HOLD: the confidence 0.3 row changes nothing else and expects a bare
    // "Tracking".
    StatusInputs in;
    in.sidechainConnected = true;
    in.referencePresent = true;
    in.trackPresent = true;
    in.confidence = 0.8f;
    return in;
}

// One row of the table below: a set of inputs and the line expected from them. The text pointers
// refer to string literals, so a row owns no text.
struct StatusCase
{
    // Printed when the row fails; all rows run inside one test, so this is what tells them apart.
    const char* rule;
    StatusInputs inputs;
    const char* text;
    juce::Colour colour;
};

// Returns a base state with a few fields changed. The default argument is built anew for each call
// and taken by value, so one row's changes can't leak into another. Passing StatusInputs {} starts
// from an instance without a side-chain instead.
template <typename Change>
StatusInputs with (Change change, StatusInputs in = healthy())
{
    change (in);
    return in;
}
}   // namespace

// Rows that satisfy several rules at once pin the order of the rules. Bypass beats stereo, and
// stereo beats the group status. A missing side-chain beats a silent reference, a silent reference
// beats a silent track, and a silent track beats HOLD. HOLD in turn beats following, and following
// beats "Tracking". Moving a rule in composeStatus therefore breaks a row even if each message
// stays the same.
TEST (StatusLine, firstMatchingRuleDecidesTextAndColour)
{
    // Group status 3 is a member following its reference: it tracks with sidechainConnected false.
    // Status 5 wins over HOLD, and status 1 is shown even while referencePresent is false.
    // Confidence 0.25 still listens and 0.3 tracks, so 0.25 itself belongs to listening. A late
    // side-chain only appends its sample count to the message and leaves the colour alone; a group
    // member gets no such suffix.
    const StatusCase cases[] = {
        { "bypass beats everything, even stereo and faults",
          with ([] (auto& s) { s.bypassAll = true; s.stereoMode = 1; s.groupStatus = 2; s.group = 0; }),
          "BYPASS ALL is on (every Brisquel is bypassed)", error },
        { "bypass on a fresh instance", with ([] (auto& s) { s.bypassAll = true; }, StatusInputs {}),
          "BYPASS ALL is on (every Brisquel is bypassed)", error },
        { "stereo R to L, track silent", with ([] (auto& s) { s.stereoMode = 1; s.trackPresent = false; s.hold = true; }),
          "Stereo: right channel aligned to left (waiting for signal)", warning },
        { "stereo L to R on hold", with ([] (auto& s) { s.stereoMode = 2; s.hold = true; }),
          "Stereo: left channel aligned to right (HOLD)", warning },
        { "stereo ignores the group status and the side-chain",
          with ([] (auto& s) { s.stereoMode = 1; s.groupStatus = 4; s.group = 2; s.sidechainConnected = false; }),
          "Stereo: right channel aligned to left", accent },
        { "stereo L to R tracking", with ([] (auto& s) { s.stereoMode = 2; s.confidence = 0.0f; }),
          "Stereo: left channel aligned to right", accent },
        { "reference with two members", with ([] (auto& s) { s.groupStatus = 1; s.group = 2; s.alignCount = 2; }),
          "Group C REFERENCE: 2 tracks align to this", accent },
        { "reference with one member: singular",
          with ([] (auto& s) { s.groupStatus = 1; s.group = 2; s.alignCount = 1; s.referencePresent = false; }),
          "Group C REFERENCE: 1 track aligns to this", accent },
        { "reference with no member", with ([] (auto& s) { s.groupStatus = 1; s.group = 7; s.alignCount = 0; }),
          "Group H REFERENCE: 0 tracks align to this", accent },
        { "second reference", with ([] (auto& s) { s.groupStatus = 2; s.group = 0; }),
          "Group A already has a reference", error },
        { "member without a reference", with ([] (auto& s) { s.groupStatus = 4; s.group = 1; }),
          "Group B: no Reference instance yet", error },
        { "member with the transport stopped", with ([] (auto& s) { s.groupStatus = 5; s.group = 3; s.hold = true; }),
          "Group D: press play", warning },
        { "no group and no side-chain", with ([] (auto& s) { s.sidechainConnected = false; s.referencePresent = false; }),
          "No sidechain: route the reference track to the side-chain input, or use a group", error },
        { "fresh instance", StatusInputs {},
          "No sidechain: route the reference track to the side-chain input, or use a group", error },
        { "group member, reference silent",
          with ([] (auto& s) { s.groupStatus = 3; s.group = 4; s.sidechainConnected = false; s.referencePresent = false; }),
          "Group E: waiting for reference signal", warning },
        { "side-chain silent", with ([] (auto& s) { s.referencePresent = false; s.trackPresent = false; }),
          "Sidechain connected, waiting for signal", warning },
        { "track silent", with ([] (auto& s) { s.trackPresent = false; s.hold = true; }),
          "Waiting for signal on this track", warning },
        { "hold", with ([] (auto& s) { s.hold = true; }), "HOLD: alignment frozen", warning },
        { "group member on hold", with ([] (auto& s) { s.groupStatus = 3; s.group = 2; s.hold = true; }),
          "HOLD: alignment frozen", warning },
        { "confidence 0.2 listens", with ([] (auto& s) { s.confidence = 0.2f; }), "Listening...", accent },
        { "confidence 0.25 still listens", with ([] (auto& s) { s.confidence = 0.25f; }), "Listening...", accent },
        { "confidence 0.3 tracks", with ([] (auto& s) { s.confidence = 0.3f; }), "Tracking", accent },
        { "a moving source is followed", with ([] (auto& s) { s.following = true; }), "Following a moving source", accent },
        { "a group member follows", with ([] (auto& s) { s.groupStatus = 3; s.group = 2; s.following = true; }),
          "Group C: Following a moving source", accent },
        { "HOLD stops the following", with ([] (auto& s) { s.following = true; s.hold = true; }), "HOLD: alignment frozen", warning },
        { "group member tracking", with ([] (auto& s) { s.groupStatus = 3; s.group = 2; s.sidechainConnected = false; }),
          "Group C: Tracking", accent },
        { "group member listening", with ([] (auto& s) { s.groupStatus = 3; s.group = 6; s.confidence = 0.1f; }),
          "Group G: Listening...", accent },
        { "late side-chain, tracking", with ([] (auto& s) { s.sidechainLateBy = 498; }),
          "Tracking (sidechain 498 samples late, compensated)", accent },
        { "late side-chain, silent", with ([] (auto& s) { s.sidechainLateBy = 978; s.referencePresent = false; }),
          "Sidechain connected, waiting for signal (sidechain 978 samples late, compensated)", warning },
        { "late side-chain on hold", with ([] (auto& s) { s.sidechainLateBy = 498; s.hold = true; }),
          "HOLD: alignment frozen (sidechain 498 samples late, compensated)", warning },
        { "a group member never says it", with ([] (auto& s) { s.groupStatus = 3; s.group = 2; s.sidechainLateBy = 498; }),
          "Group C: Tracking", accent },
    };

    for (const auto& c : cases)
    {
        const auto line = brisquel::composeStatus (c.inputs);
        // EXPECT rather than ASSERT, so one wrong row doesn't hide the results of the rows after
        // it.
        EXPECT_EQ (line.text, juce::String (c.text)) << c.rule;
        // Colours are equal only if their alpha matches too, which is why the failure message
        // prints it.
        EXPECT_EQ (line.colour, c.colour) << c.rule << ": " << line.colour.toDisplayString (true);
    }
}

TEST (StatusLine, groupLetterIsEmptyWithoutAGroup)
{
    // -1 is the index of an instance in no group; 0 to 7 count up from A, so 7 gives H.
    EXPECT_EQ (brisquel::groupLetter (-1), juce::String());
    EXPECT_EQ (brisquel::groupLetter (0), juce::String ("A"));
    EXPECT_EQ (brisquel::groupLetter (7), juce::String ("H"));
}

TEST (OffsetReadout, millisecondsCarryAlwaysASignAndThreeDecimals)
{
    // Negative zero must not show a minus. 1.2345f is stored slightly above 1.2345, so it rounds
    // up to 1.235, while 0.0004 rounds down to zero and keeps the plus sign.
    const std::pair<float, const char*> cases[] = {
        { 0.0f, "+0.000 ms" },
        { -0.0f, "+0.000 ms" },
        { 1.2345f, "+1.235 ms" },
        { -2.5f, "-2.500 ms" },
        { -1.0f, "-1.000 ms" },
        { 10.0f, "+10.000 ms" },
        { 0.0004f, "+0.000 ms" },
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ (brisquel::formatOffsetMs (value), juce::String (text)) << value;
}

// A positive offset means the track is late, which matches the engine, where a positive offset
// shortens the delay. Unlike the milliseconds, positive values carry no plus sign here.
TEST (OffsetReadout, samplesCarryTwoDecimalsAndTheDirection)
{
    // Offsets smaller than 0.05 samples in either direction count as in time, though the number
    // keeps its own sign, as -0.04 shows. 0.05 itself already gets a direction, so the limit is
    // exclusive on both sides.
    const std::pair<float, const char*> cases[] = {
        { 0.0f, "0.00 samples  (in time)" },
        { 24.0f, "24.00 samples  (track late, pulled earlier)" },
        { -12.5f, "-12.50 samples  (track early, delayed)" },
        { -48.0f, "-48.00 samples  (track early, delayed)" },
        { 0.04f, "0.04 samples  (in time)" },
        { -0.04f, "-0.04 samples  (in time)" },
        { 0.05f, "0.05 samples  (track late, pulled earlier)" },
        { -0.05f, "-0.05 samples  (track early, delayed)" },
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ (brisquel::formatOffsetSamples (value), juce::String (text)) << value;
}
