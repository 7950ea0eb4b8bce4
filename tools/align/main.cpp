// brisquel-align: aligns a track file to a reference file with the Brisquel plug-in.
#include "AlignerApp.h"

#include <juce_events/juce_events.h>

#include <iostream>
#include <unistd.h>

int main (int argc, char** argv)
{
    // The processor owns a juce::Timer, which needs a message manager to exist (never to run).
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));
    return aligner::runAligner (arguments, std::cout, std::cerr, isatty (STDERR_FILENO) != 0);
}
