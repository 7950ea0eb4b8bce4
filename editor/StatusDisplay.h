#pragma once

#include <juce_graphics/juce_graphics.h>

// The texts of the heading's status line and of the TIME OFFSET card, as pure functions of the
// display state, so that every wording can be checked without drawing anything.
namespace brisquel
{
struct StatusInputs
{
    bool bypassAll = false;   // the process-wide BYPASS ALL flag
    bool hold = false;        // LIVE/HOLD button is on
    int stereoMode = 0;       // 0 Off, 1 "R to L", 2 "L to R"
    int groupStatus = 0;      // a GroupStatus value
    int group = -1;           // -1 none, 0..7 groups A..H
    int alignCount = 0;       // Align members of that group
    bool sidechainConnected = false;
    int sidechainLateBy = 0;   // samples the side-chain is taken as late (0: in step)
    bool referencePresent = false;
    bool trackPresent = false;
    float confidence = 0.0f;   // smoothed detection confidence
    bool following = false;    // the alignment glides after a moving source
};

struct StatusLine
{
    juce::String text;
    juce::Colour colour;
};

// The first rule that holds decides what the line says and in which colour.
StatusLine composeStatus (const StatusInputs& in);

// "A".."H" for 0..7, empty for no group.
juce::String groupLetter (int group);

// "+1.235 ms", "-2.500 ms": a sign is always shown, zero counts as positive.
juce::String formatOffsetMs (float milliseconds);

// "24.00 samples  (track late, pulled earlier)" and its two other wordings.
juce::String formatOffsetSamples (float samples);
}   // namespace brisquel
