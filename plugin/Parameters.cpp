/*
 * Builds the host parameter layout and the label lists behind the two Range choices. Each list is
 * a function-local static, made on the first call and shared by reference afterwards. The layout
 * takes the near and the long list as they are, and the joined list is derived from both, so a
 * label is edited in one place. A choice's value is its index, so reordering labels changes what
 * saved values mean.
 */
#include "Parameters.h"

#include <cmath>

namespace brisquel
{
const juce::StringArray& rangeLabels()
{
    static const juce::StringArray labels { "+/-2.5 ms", "+/-5 ms", "+/-10 ms", "+/-20 ms" };
    return labels;
}

const juce::StringArray& longRangeLabels()
{
    static const juce::StringArray labels { "Off", "+/-50 ms", "+/-100 ms", "+/-200 ms" };
    return labels;
}

const juce::StringArray& rangeChoiceLabels()
{
    // Works on a copy of the near labels and starts at 1 to skip "Off". The first long label thus
    // lands at index 4, right after the four near ones, which is the index rangeIndexOf gives for
    // a long choice of 1.
    static const juce::StringArray labels = [] {
        auto all = rangeLabels();
        for (int i = 1; i < longRangeLabels().size(); ++i)
            all.add (longRangeLabels()[i]);
        return all;
    }();
    return labels;
}

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    using Choice = juce::AudioParameterChoice;
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    layout.add (std::make_unique<Choice> (juce::ParameterID { ParameterIds::mode, 1 }, "Mode",
                                          juce::StringArray { "Time", "Time + Spectral" }, 0));
    // Index 2 makes "+/-10 ms" the default.
    layout.add (std::make_unique<Choice> (juce::ParameterID { ParameterIds::range, 1 }, "Range",
                                          rangeLabels(), 2));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ParameterIds::hold, 1 }, "Hold", false));
    layout.add (std::make_unique<Choice> (juce::ParameterID { ParameterIds::group, 1 }, "Group",
                                          juce::StringArray { "Off", "A", "B", "C", "D", "E", "F", "G", "H" }, 0));
    layout.add (std::make_unique<Choice> (juce::ParameterID { ParameterIds::role, 1 }, "Role",
                                          juce::StringArray { "Align", "Reference" }, 0));
    layout.add (std::make_unique<Choice> (juce::ParameterID { ParameterIds::stereo, 1 }, "Stereo",
                                          juce::StringArray { "Off", "R to L", "L to R" }, 0));
    layout.add (std::make_unique<Choice> (juce::ParameterID { ParameterIds::polarity, 1 }, "Polarity",
                                          juce::StringArray { "Auto", "Normal", "Invert" }, 0));
    layout.add (std::make_unique<Choice> (juce::ParameterID { ParameterIds::response, 1 }, "Response",
                                          juce::StringArray { "Fast", "Medium", "Slow" }, 1));
    // Whole percents on a linear scale, since the step and the skew are both 1; the default is the
    // full amount.
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ParameterIds::strength, 1 }, "Spectral Amount",
                                                             juce::NormalisableRange<float> (0.0f, 100.0f, 1.0f, 1.0f, false), 100.0f,
                                                             juce::AudioParameterFloatAttributes().withLabel ("%")));
    // The version hint is 2 because this parameter was added after the others; JUCE uses the hint
    // to keep Audio Unit parameter order stable. The default, Off, leaves "range" in force.
    layout.add (std::make_unique<Choice> (juce::ParameterID { ParameterIds::longRange, 2 }, "Long Range",
                                          longRangeLabels(), 0));
    return layout;
}
}   // namespace brisquel
