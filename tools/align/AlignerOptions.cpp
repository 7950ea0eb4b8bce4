#include "AlignerOptions.h"

namespace aligner
{
namespace
{
constexpr int smallestBlock = 1;
constexpr int largestBlock = 65536;

int indexOf (const juce::String& value, std::initializer_list<const char*> names)
{
    int i = 0;
    for (auto* name : names)
    {
        if (value.equalsIgnoreCase (name))
            return i;
        ++i;
    }
    return -1;
}

bool isNumber (const juce::String& text)
{
    return text.isNotEmpty() && text.containsOnly ("0123456789.+-eE") && text.containsAnyOf ("0123456789");
}
} // namespace

juce::String usageText()
{
    return "Usage:\n"
           "  brisquel-align --reference ref.wav --track track.wav [--out aligned.wav]\n"
           "                 [--range 2.5|5|10|20] [--mode time|spectral] [--polarity auto|normal|invert]\n"
           "                 [--response fast|medium|slow] [--amount 0..100] [--report report.json] [--block N]\n"
           "  brisquel-align --stereo r-to-l|l-to-r --track stereo.wav [--out aligned.wav] [options]\n"
           "  brisquel-align [--demo] [--out aligned.wav] [--report report.json] [options]\n"
           "\n"
           "Aligns the track to the reference in time and polarity with the Brisquel plug-in, and writes\n"
           "the aligned track with the plug-in's latency removed, so it lines up sample for sample with\n"
           "the reference. Reads WAV, AIFF and FLAC; writes WAV (24-bit, or 32-bit float when the track\n"
           "is floating point). --stereo aligns one channel of a stereo track to the other (\"r-to-l\":\n"
           "the right channel to the left one). --range is the largest offset searched, in ms (default 10).\n"
           "Without --out the aligned track goes beside the track as <name>-aligned.wav.\n"
           "Run with no arguments, or with --demo, it makes a demo pair itself and aligns it; --out then\n"
           "also writes the pair beside the aligned track (<name>-reference.wav, <name>-track.wav).\n"
           "\n"
           "Exit status: 0 aligned, 1 an input or output problem, 2 a bad command line,\n"
           "3 processed but no alignment was found (the output is then the track unchanged).\n";
}

juce::String parseOptions (const juce::StringArray& arguments, AlignerOptions& options)
{
    options = {};
    if (arguments.isEmpty())
    {
        options.demo = true;
        return {};
    }

    for (int i = 0; i < arguments.size(); ++i)
    {
        juce::String name = arguments[i];
        juce::String value;
        bool hasInlineValue = false;
        if (name.startsWith ("--") && name.containsChar ('='))
        {
            value = name.fromFirstOccurrenceOf ("=", false, false);
            name = name.upToFirstOccurrenceOf ("=", false, false);
            hasInlineValue = true;
        }

        if (name == "--demo" || name == "--help" || name == "-h")
        {
            if (hasInlineValue)
                return name + " takes no value";
            (name == "--demo" ? options.demo : options.help) = true;
            continue;
        }

        static const juce::StringArray valued { "--reference", "--track", "--out", "--range", "--mode", "--polarity",
                                                "--response", "--amount", "--report", "--block", "--stereo" };
        if (! valued.contains (name))
            return "unknown option '" + arguments[i] + "'";
        if (! hasInlineValue)
        {
            if (i + 1 >= arguments.size())
                return name + " needs a value";
            value = arguments[++i];
        }
        if (value.isEmpty())
            return name + " needs a value";

        if (name == "--reference")
            options.referencePath = value;
        else if (name == "--track")
            options.trackPath = value;
        else if (name == "--out")
            options.outputPath = value;
        else if (name == "--report")
            options.reportPath = value;
        else if (name == "--range")
        {
            const int index = indexOf (value, { "2.5", "5", "10", "20" });
            if (index < 0)
                return "--range must be 2.5, 5, 10 or 20 (milliseconds), not '" + value + "'";
            options.rangeIndex = index;
        }
        else if (name == "--mode")
        {
            const int index = indexOf (value, { "time", "spectral" });
            if (index < 0)
                return "--mode must be time or spectral, not '" + value + "'";
            options.spectral = index == 1;
        }
        else if (name == "--polarity")
        {
            const int index = indexOf (value, { "auto", "normal", "invert" });
            if (index < 0)
                return "--polarity must be auto, normal or invert, not '" + value + "'";
            options.polarityMode = index;
        }
        else if (name == "--response")
        {
            const int index = indexOf (value, { "fast", "medium", "slow" });
            if (index < 0)
                return "--response must be fast, medium or slow, not '" + value + "'";
            options.responseIndex = index;
        }
        else if (name == "--amount")
        {
            const double amount = value.getDoubleValue();
            if (! isNumber (value) || ! (amount >= 0.0 && amount <= 100.0))
                return "--amount must be a number from 0 to 100, not '" + value + "'";
            options.amount = (float) amount;
        }
        else if (name == "--block")
        {
            const int block = value.getIntValue();
            if (! value.containsOnly ("0123456789") || block < smallestBlock || block > largestBlock)
                return "--block must be a whole number from " + juce::String (smallestBlock) + " to "
                       + juce::String (largestBlock) + ", not '" + value + "'";
            options.blockSize = block;
        }
        else if (name == "--stereo")
        {
            const int index = indexOf (value, { "r-to-l", "l-to-r" });
            if (index < 0)
                return "--stereo must be r-to-l or l-to-r, not '" + value + "'";
            options.stereo = index + 1;
        }
    }

    if (options.help)
        return {};
    if (options.demo)
    {
        if (options.referencePath.isNotEmpty() || options.trackPath.isNotEmpty() || options.stereo != 0)
            return "--demo makes its own files: leave out --reference, --track and --stereo";
        return {};
    }
    if (options.trackPath.isEmpty())
        return "--track is missing";
    if (options.stereo != 0 && options.referencePath.isNotEmpty())
        return "--stereo aligns the two channels of --track to each other: leave out --reference";
    if (options.stereo == 0 && options.referencePath.isEmpty())
        return "--reference is missing (or use --stereo r-to-l|l-to-r to align within a stereo track)";
    return {};
}

juce::String rangeLabel (int rangeIndex)
{
    static const char* labels[] = { "+/-2.5 ms", "+/-5 ms", "+/-10 ms", "+/-20 ms" };
    return labels[juce::jlimit (0, 3, rangeIndex)];
}

juce::String polarityModeName (int polarityMode)
{
    static const char* names[] = { "auto", "normal", "invert" };
    return names[juce::jlimit (0, 2, polarityMode)];
}

juce::String responseName (int responseIndex)
{
    static const char* names[] = { "fast", "medium", "slow" };
    return names[juce::jlimit (0, 2, responseIndex)];
}

juce::String stereoName (int stereo)
{
    static const char* names[] = { "off", "r-to-l", "l-to-r" };
    return names[juce::jlimit (0, 2, stereo)];
}
} // namespace aligner
