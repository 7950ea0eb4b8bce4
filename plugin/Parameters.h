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

// Nearest integer with halves away from zero; 0 for values that are not finite or do not fit an int.
int nearestInt (float raw);
} // namespace brisquel
