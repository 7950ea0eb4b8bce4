#pragma once

#include "../engine/AlignSettings.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace brisquel
{
namespace ParameterIds
{
inline constexpr const char* mode = "mode";
inline constexpr const char* range = "range";
inline constexpr const char* hold = "hold";
inline constexpr const char* group = "group";
inline constexpr const char* role = "role";
inline constexpr const char* stereo = "stereo";
inline constexpr const char* polarity = "polarity";
inline constexpr const char* response = "response";
inline constexpr const char* strength = "strength";
inline constexpr const char* longRange = "longrange";
}   // namespace ParameterIds

// The ten host parameters, in the host's order: the nine of 1.0 and "longrange" after them, so
// that no parameter moves.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

// The Range is two parameters. "range" keeps the four near choices it had, so that every value a
// host stored or automated for it (the VST3 ones normalised, i / 3) keeps its meaning; "longrange"
// ("Off" or one of the three long Ranges) overrides it when it is not Off. A project without
// "longrange" (1.0) restores it as Off: its Range is the near one it names.
const juce::StringArray& rangeLabels();         // "range": "+/-2.5 ms" .. "+/-20 ms", built once per process
const juce::StringArray& longRangeLabels();     // "longrange": "Off", "+/-50 ms" .. "+/-200 ms"
const juce::StringArray& rangeChoiceLabels();   // every Range, near then long, as the window lists them

// The Range in force (0 .. rangeCount - 1, AlignSettings) from the two choices' indices, and back.
inline int rangeIndexOf (int range, int longRange)
{
    return longRange > 0 ? brisquel::nearRangeCount - 1 + longRange : range;
}
struct RangeChoices
{
    int range = -1;   // -1: leave "range" as it is
    int longRange = 0;
};
inline RangeChoices rangeChoicesOf (int rangeIndex)
{
    if (rangeIndex < brisquel::nearRangeCount)
        return { rangeIndex, 0 };
    return { -1, rangeIndex - (brisquel::nearRangeCount - 1) };
}

// Nearest integer with halves away from zero; 0 for values that are not finite or do not fit an
// int. Every block reads its parameters through it, so it stays inline and off the maths library.
inline int nearestInt (float raw)
{
    // [-2^31, 2^31) is exactly the floats that round into an int; the comparisons are false for
    // NaN. Inside it the cast truncates, and raw minus that integer is exact (for |raw| >= 2^23
    // every float is an integer and it is 0).
    if (! (raw >= -2147483648.0f && raw < 2147483648.0f))
        return 0;
    const int whole = (int) raw;
    const float rest = raw - (float) whole;
    return whole + (rest >= 0.5f ? 1 : 0) - (rest <= -0.5f ? 1 : 0);
}
}   // namespace brisquel
