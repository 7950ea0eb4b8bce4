/*
 * Turns the argument list into a filled AlignerOptions or a single error message, and turns stored
 * setting indexes back into text for the report. Values chosen by name go through one lookup in
 * small tables, where a name's position is the number that gets stored. Track names from the
 * command line and from session files share one parser, so both accept the same options after a
 * colon. Individual values are checked while the arguments are read; whether the options fit
 * together is checked once at the end, when the order they came in no longer matters. An empty
 * string means success throughout, and parsing stops at the first error.
 */
#include "AlignerOptions.h"
#include "plugin/Parameters.h"

namespace aligner
{
namespace
{
constexpr int smallestBlock = 1;
constexpr int largestBlock = 65536;
constexpr int mostJobs = 256;   // far beyond any machine's cores; a typo, not a wish

// A setting chosen by name. Unused value slots stay null.
struct Choice
{
    const char* name;
    // Sized for the longest list, the ranges. Shorter lists leave null slots at the end, which
    // pickChoice skips and the name functions below avoid by clamping.
    const char* values[brisquel::rangeCount];
    const char* unit;
};

// Positions matter in these lists: "10" sits at index 2, which is the default rangeIndex, and
// rangeLabel looks up the plug-in's own label with the same index. Inserting or reordering a name
// changes what gets stored.
constexpr Choice rangeChoice { "range", { "2.5", "5", "10", "20", "50", "100", "200" }, " (milliseconds)" };
constexpr Choice modeChoice { "mode", { "time", "spectral" }, "" };
constexpr Choice polarityChoice { "polarity", { "auto", "normal", "invert" }, "" };
constexpr Choice responseChoice { "response", { "fast", "medium", "slow" }, "" };
constexpr Choice stereoChoice { "stereo", { "r-to-l", "l-to-r" }, "" };

// The settings a track may give itself, and where each goes.
constexpr std::pair<const Choice*, int TrackRequest::*> perTrackChoices[] = {
    { &rangeChoice, &TrackRequest::rangeIndex },
    { &modeChoice, &TrackRequest::spectral },
    { &polarityChoice, &TrackRequest::polarityMode },
};

// Sets `index` to the value's position among the choice's names; `context` leads the error.
juce::String pickChoice (const Choice& choice, const juce::String& value, const juce::String& context, int& index)
{
    juce::StringArray names;
    for (auto* v : choice.values)
        if (v != nullptr)
            names.add (v);
    // The comparison ignores case but is otherwise on the text, so "SLOW" is accepted while "10.0"
    // does not match "10". A value that is not found leaves `index` at -1.
    index = names.indexOf (value, true);
    if (index >= 0)
        return {};
    // Joins all names but the last with commas, then adds the last after "or", as in "auto, normal
    // or invert".
    const auto listed = names.joinIntoString (", ", 0, names.size() - 1) + " or " + names[names.size() - 1];
    return context + choice.name + " must be " + listed + choice.unit + ", not '" + value + "'";
}

// getDoubleValue reads as far as it can and ignores the rest, so "50%" would pass as 50 without
// this look at the characters. Asking for a digit as well turns away a lone "-" or "e".
bool isNumber (const juce::String& text)
{
    return text.isNotEmpty() && text.containsOnly ("0123456789.+-eE") && text.containsAnyOf ("0123456789");
}

// The digits-only test is needed because getIntValue would read "12abc" as 12. It also refuses
// signs. `target` keeps its earlier value when an error is returned.
juce::String parseWhole (const juce::String& name, const juce::String& value, int lowest, int highest, int& target)
{
    const int number = value.getIntValue();
    if (! value.containsOnly ("0123456789") || number < lowest || number > highest)
        return name + " must be a whole number from " + juce::String (lowest) + " to " + juce::String (highest)
               + ", not '" + value + "'";
    target = number;
    return {};
}

// One track a line, as on the command line; blank lines and lines starting with # are skipped.
// Relative paths are taken from the session file's folder.
juce::String readSessionFile (const juce::String& path, std::vector<TrackRequest>& tracks)
{
    // A relative session path starts at the working directory, unlike the track paths inside the
    // file, which start at the file's own folder.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
    if (! file.existsAsFile())
        return "--session: no such file '" + file.getFullPathName() + "'";
    juce::StringArray lines;
    lines.addLines (file.loadFileAsString());
    // The vector may already hold tracks from plain arguments or an earlier --session. Comparing
    // sizes tells whether this particular file added any.
    const auto before = tracks.size();
    // Skipped lines still advance `i`, so the line number in an error is the one an editor shows.
    for (int i = 0; i < lines.size(); ++i)
    {
        const auto line = lines[i].trim();
        if (line.isEmpty() || line.startsWithChar ('#'))
            continue;
        TrackRequest request;
        if (auto error = parseTrackRequest (line, request); error.isNotEmpty())
            return "session file '" + file.getFullPathName() + "', line " + juce::String (i + 1) + ": " + error;
        // Done after parsing, when the options are already cut off the path. getChildFile returns
        // an absolute path as it is, so such entries are not moved under the session file's
        // folder.
        request.path = file.getParentDirectory().getChildFile (request.path).getFullPathName();
        tracks.push_back (request);
    }
    if (tracks.size() == before)
        return "session file '" + file.getFullPathName() + "' names no tracks";
    return {};
}

// Checks how the options combine, which cannot be judged until they have all been read. The order
// matters: the demo form is settled first, and the later tests may then assume a run on the user's
// files.
juce::String checkForm (const AlignerOptions& options)
{
    // Tracks from --session are in the same list as plain arguments, so the rules below treat both
    // alike.
    const bool session = ! options.tracks.empty();
    if (options.demo)
    {
        if (options.referencePath.isNotEmpty() || options.trackPath.isNotEmpty() || session || options.stereo != 0)
            return "--demo makes its own files: leave out --reference, --track, --stereo and the track files";
        if (options.outputPath.isNotEmpty())
            return "--demo aligns a session: give --out-dir DIR to keep its files, not --out";
        return {};
    }
    // This test and the next leave exactly one way of naming tracks: either the list or --track.
    if (session && options.trackPath.isNotEmpty())
        return "name one track with --track, or several after the options, not both";
    if (! session && options.trackPath.isEmpty())
        return "no track given: name the tracks after the options (or one with --track)";
    if (session && options.outputPath.isNotEmpty())
        return "--out names the output of --track; a session writes <name>-aligned.wav, into --out-dir DIR if given";
    // Together with the next test, this demands one source to align to: a reference file or the
    // other channel of the same track, but not both and not neither.
    if (options.stereo != 0 && options.referencePath.isNotEmpty())
        return "--stereo aligns the two channels of each track to each other: leave out --reference";
    if (options.stereo == 0 && options.referencePath.isEmpty())
        return "--reference is missing (or use --stereo r-to-l|l-to-r to align within a stereo track)";
    return {};
}
}   // namespace

// The text repeats values held elsewhere: the defaults in AlignerOptions, the choice lists above,
// the exit codes and the picture's size from AlignerPlot.cpp. A change to one of those needs a
// change here.
juce::String usageText()
{
    return "Usage:\n"
           "  brisquel-align --reference ref.wav track.wav [track2.wav ...] [--out-dir DIR] [options]\n"
           "  brisquel-align --reference ref.wav --session tracks.txt [--out-dir DIR] [options]\n"
           "  brisquel-align --reference ref.wav --track track.wav [--out aligned.wav] [options]\n"
           "  brisquel-align --stereo r-to-l|l-to-r stereo.wav [more.wav ...] [options]\n"
           "  brisquel-align [--demo] [--out-dir DIR] [options]\n"
           "  brisquel-align --version               the version of Brisquel it runs\n"
           "\n"
           "Options (for every track):\n"
           "  --range 2.5|5|10|20|50|100|200   largest offset searched, in ms (default 10; 50 to 200\n"
           "                          for far microphones: a longer window, slower to lock)\n"
           "  --mode time|spectral    time and polarity, or also the phase per band (default time)\n"
           "  --polarity auto|normal|invert   (default auto)\n"
           "  --response fast|medium|slow     (default medium)\n"
           "  --amount 0..100         spectral amount in percent (default 100)\n"
           "  --block N               block size the plug-in is run with (default 512)\n"
           "  --jobs N                tracks processed at once (default: one per core)\n"
           "  --report report.json    the results as JSON, with the offset over time\n"
           "  --plot picture.png      a picture of the results (see below)\n"
           "\n"
           "Aligns each track to the reference in time and polarity with the Brisquel plug-in, and writes\n"
           "it with the plug-in's latency removed, so it lines up sample for sample with the reference:\n"
           "<name>-aligned.wav beside the track, or in --out-dir DIR, as long as the track and with its\n"
           "channels and bit depth (32-bit input is written as 32-bit float). Reads WAV, AIFF and FLAC.\n"
           "The tracks of a session run side by side, each through its own plug-in instance, all of them\n"
           "Align members of one group whose Reference instance plays the reference.\n"
           "\n"
           "A track may set its own range, mode and polarity after a colon:\n"
           "  kick.wav:range=20,polarity=invert   bass-amp.wav:mode=spectral\n"
           "--session FILE reads tracks from a text file, one a line in the same form; blank lines and\n"
           "lines starting with # are skipped, and relative paths start at the file's folder.\n"
           "\n"
           "A table on the terminal gives one row per track: offset in samples and ms with its direction,\n"
           "polarity, confidence, correlation before and after, first commit, and the result: aligned,\n"
           "nothing found, too short, unreadable, other rate, unsupported (channels) or not written. A\n"
           "track that cannot be aligned gets its row and the reason; the others still go through.\n"
           "--plot draws, per track, the offset over time with its commits, the confidence, the\n"
           "correlation meters and, in spectral mode, the phase applied per band, as the plug-in's\n"
           "window shows it. The picture is 1200 pixels wide and 64 + 236 per track high.\n"
           "\n"
           "--stereo aligns one channel of each stereo track to the other (\"r-to-l\": the right channel\n"
           "to the left one). Run with no arguments, or with --demo, it makes a session itself (a\n"
           "reference and three microphones with known offsets) and aligns it; --out-dir DIR keeps the\n"
           "files it made and aligned.\n"
           "\n"
           "Exit status: 0 every track aligned, 1 an input or output problem stopped the run (or no track\n"
           "could be read), 2 a bad command line, 3 no track aligned (processed, but no alignment found;\n"
           "the output is then the track unchanged), 4 some tracks aligned and some not.\n";
}

// Splits an entry at its last colon if what follows looks like options.
// "kick.wav:range=20,polarity=invert" gives the path "kick.wav", rangeIndex 3 and polarityMode 2,
// while `spectral` stays -1 and so follows the setting for all tracks.
juce::String parseTrackRequest (const juce::String& text, TrackRequest& request)
{
    request = {};
    request.path = text;
    if (text.isEmpty())
        return "an empty track name";
    // "C:\take.wav" or "a:b.wav" stay paths: options need an "=" and no folder separator after the colon.
    const int colon = text.lastIndexOfChar (':');
    // Without a colon the index is -1 and the tail is the whole text. The test for a negative
    // index therefore has to stay, or "a=b.wav" would be read as options.
    const auto tail = text.substring (colon + 1);
    if (colon < 0 || ! tail.containsChar ('=') || tail.containsAnyOf ("/\\"))
        return {};

    request.path = text.substring (0, colon);
    if (request.path.isEmpty())
        return "'" + text + "' names no track before its options";
    const auto context = "track '" + request.path + "': ";
    for (const auto& item : juce::StringArray::fromTokens (tail, ",", ""))
    {
        // Spaces around the key and the value are dropped. Keys must be in lower case, although
        // pickChoice takes values in either case. If a key is repeated, the last value stands.
        const auto key = item.upToFirstOccurrenceOf ("=", false, false).trim();
        const auto value = item.fromFirstOccurrenceOf ("=", false, false).trim();
        bool known = false;
        for (const auto& [choice, field] : perTrackChoices)
            if (key == choice->name)
            {
                // Writes straight into the request's field. On a bad value the field ends at -1,
                // but the error is returned at once.
                if (auto error = pickChoice (*choice, value, context, request.*field); error.isNotEmpty())
                    return error;
                known = true;
            }
        if (! known)
            return context + "unknown option '" + item.trim() + "' (a track may set range, mode and polarity)";
    }
    return {};
}

// Tests for >= 0 and not for non-zero, because 0 is a real choice: with --mode spectral for all,
// "kick.wav:mode=time" stores 0 and so still runs in time mode.
TrackSettings settingsFor (const TrackRequest& request, const TrackSettings& defaults)
{
    TrackSettings s = defaults;
    if (request.rangeIndex >= 0)
        s.rangeIndex = request.rangeIndex;
    if (request.spectral >= 0)
        s.spectral = request.spectral == 1;
    if (request.polarityMode >= 0)
        s.polarityMode = request.polarityMode;
    return s;
}

juce::String parseOptions (const juce::StringArray& arguments, AlignerOptions& options)
{
    // Starts from the defaults, so nothing from an earlier call survives in the caller's object.
    options = {};
    if (arguments.isEmpty())
    {
        options.demo = true;
        return {};
    }

    for (int i = 0; i < arguments.size(); ++i)
    {
        juce::String name = arguments[i];
        // Whatever does not begin with a dash is a track. An option's separate value never reaches
        // this test, because it is consumed together with its option further down.
        if (! name.startsWithChar ('-'))
        {
            TrackRequest request;
            if (auto error = parseTrackRequest (name, request); error.isNotEmpty())
                return error;
            options.tracks.push_back (request);
            continue;
        }

        juce::String value;
        bool hasInlineValue = false;
        // Splits at the first "=", so the value may contain further ones, as in
        // --track=kick.wav:range=20.
        if (name.startsWith ("--") && name.containsChar ('='))
        {
            value = name.fromFirstOccurrenceOf ("=", false, false);
            name = name.upToFirstOccurrenceOf ("=", false, false);
            hasInlineValue = true;
        }

        if (name == "--demo" || name == "--help" || name == "-h" || name == "--version")
        {
            if (hasInlineValue)
                return name + " takes no value";
            if (name == "--demo")
                options.demo = true;
            else if (name == "--version")
                options.version = true;
            else
                options.help = true;
            continue;
        }

        // An option that takes a value needs an entry here as well as a branch below. With the
        // entry alone it would be accepted and its value dropped without a message.
        static const juce::StringArray valued { "--reference", "--track", "--out", "--out-dir", "--session", "--range",
                                                "--mode", "--polarity", "--response", "--amount", "--report", "--plot",
                                                "--block", "--jobs", "--stereo" };
        if (! valued.contains (name))
            return "unknown option '" + arguments[i] + "'";
        if (! hasInlineValue)
        {
            if (i + 1 >= arguments.size())
                return name + " needs a value";
            // Takes the next argument whatever it looks like. "--amount -5" therefore reaches the
            // range check and gets its message, and is not mistaken for an unknown option.
            value = arguments[++i];
        }
        if (value.isEmpty())
            return name + " needs a value";

        // The branches for named choices do the lookup inside their condition. When it fails, the
        // condition is false, no later branch matches the name, and the error is returned below
        // the chain with the setting untouched.
        int index = -1;
        juce::String error;
        if (name == "--reference")
            options.referencePath = value;
        else if (name == "--track")
            options.trackPath = value;
        else if (name == "--out")
            options.outputPath = value;
        else if (name == "--out-dir")
            options.outputFolder = value;
        else if (name == "--report")
            options.reportPath = value;
        else if (name == "--plot")
            options.plotPath = value;
        else if (name == "--session")
            error = readSessionFile (value, options.tracks);
        else if (name == "--range" && (error = pickChoice (rangeChoice, value, "--", index)).isEmpty())
            options.settings.rangeIndex = index;
        else if (name == "--mode" && (error = pickChoice (modeChoice, value, "--", index)).isEmpty())
            options.settings.spectral = index == 1;
        else if (name == "--polarity" && (error = pickChoice (polarityChoice, value, "--", index)).isEmpty())
            options.settings.polarityMode = index;
        else if (name == "--response" && (error = pickChoice (responseChoice, value, "--", index)).isEmpty())
            options.responseIndex = index;
        else if (name == "--stereo" && (error = pickChoice (stereoChoice, value, "--", index)).isEmpty())
            options.stereo = index + 1;
        else if (name == "--block")
            error = parseWhole (name, value, smallestBlock, largestBlock, options.blockSize);
        else if (name == "--jobs")
            error = parseWhole (name, value, 1, mostJobs, options.jobs);
        else if (name == "--amount")
        {
            // The range test is written as a negated "inside", so a value that compares false with
            // everything, such as NaN, would be refused too.
            const double amount = value.getDoubleValue();
            if (! isNumber (value) || ! (amount >= 0.0 && amount <= 100.0))
                return "--amount must be a number from 0 to 100, not '" + value + "'";
            options.amount = (float) amount;
        }
        if (error.isNotEmpty())
            return error;
    }

    // Help and version need no tracks or reference, so the check of the form is skipped for them.
    // Errors in single arguments have been returned by now, even with --help present.
    return options.help || options.version ? juce::String() : checkForm (options);
}

// Uses the plug-in's own label, which carries the wording for the report, and not the bare number
// typed on the command line. Clamping keeps an index outside the list from reading past it.
juce::String rangeLabel (int rangeIndex)
{
    return brisquel::rangeChoiceLabels()[juce::jlimit (0, brisquel::widestRange, rangeIndex)];
}

// The limit of 2 is the last named slot; the slots after it are null and must not become a string.
// responseName relies on the same limit.
juce::String polarityModeName (int polarityMode)
{
    return polarityChoice.values[juce::jlimit (0, 2, polarityMode)];
}

juce::String responseName (int responseIndex)
{
    return responseChoice.values[juce::jlimit (0, 2, responseIndex)];
}

// The stored value is one higher than the position in stereoChoice because 0 means off: "r-to-l"
// is position 0 and is stored as 1.
juce::String stereoName (int stereo)
{
    return stereo == 0 ? "off" : stereoChoice.values[juce::jlimit (1, 2, stereo) - 1];
}
}   // namespace aligner
