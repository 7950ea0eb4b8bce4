#pragma once

// brisquel-align as a function, so the tests run exactly what the command line runs.
#include <juce_core/juce_core.h>

#include <ostream>

namespace aligner
{
enum ExitCode
{
    exitAligned = 0,
    exitInputProblem = 1,
    exitBadCommandLine = 2,
    exitNotFound = 3,   // processed, but no alignment was found or confirmed
};

// `arguments` excludes the program name. Results go to `out`, messages and progress to `err`;
// the progress bar is drawn only when `terminal` is true.
int runAligner (const juce::StringArray& arguments, std::ostream& out, std::ostream& err, bool terminal);
} // namespace aligner
