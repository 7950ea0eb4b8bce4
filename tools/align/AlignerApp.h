#pragma once

// brisquel-align as a function, so the tests run exactly what the command line runs.
#include "AlignerReport.h"

#include <juce_core/juce_core.h>

#include <ostream>

namespace aligner
{
enum ExitCode
{
    exitAligned = 0,        // every track aligned
    exitInputProblem = 1,   // an input or output problem stopped the run, or no track could be read
    exitBadCommandLine = 2,
    exitNotFound = 3,      // processed, but no track found or confirmed an alignment
    exitSomeAligned = 4,   // a session in which some tracks aligned and some did not
};

// `arguments` excludes the program name. Results go to `out`, messages and progress to `err`;
// the progress bar is drawn only when `terminal` is true.
int runAligner (const juce::StringArray& arguments, std::ostream& out, std::ostream& err, bool terminal);

// The file forms (a pair, a session, the stereo modes) of parsed options; `report` keeps the results.
// Without `writeTracks` nothing but the report and the picture is written.
int alignFiles (const AlignerOptions& options, std::ostream& out, std::ostream& err, bool terminal, SessionReport& report,
                bool writeTracks = true);

// --demo: makes a session with a known truth, aligns it through alignFiles and compares.
int runDemo (const AlignerOptions& options, std::ostream& out, std::ostream& err, bool terminal);
}   // namespace aligner
