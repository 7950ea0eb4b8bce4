#pragma once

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
} // namespace ParameterIds

// The nine host parameters, in the host's order.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

// The Range labels, built once per process; the choice list of "range".
const juce::StringArray& rangeLabels();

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
} // namespace brisquel
