// --demo: a session with a known truth, made in memory, written as files and aligned exactly as
// the command line would align them.
#include "AlignerApp.h"
#include "SignalKit.h"

#include <cmath>
#include <iterator>

namespace aligner
{
namespace
{
namespace signals = brisquel::signals;

// The length and noise figures feed both the recipes and the printed text. The rate also goes into
// the file headers and the milliseconds of lagText, so one change here keeps them in step.
constexpr double demoSampleRate = 48000.0;
constexpr double demoSeconds = 10.0;
constexpr double demoSnrDb = 30.0;
constexpr int demoBits = 24;

// A made track together with what the final comparison holds it to: the recipe carries the true
// lag and polarity, and the outcome at the same index is judged against them.
struct DemoTrack
{
    const char* file;
    const char* options;   // as the track is named on the command line
    const char* what;
    signals::TrackRecipe trackRecipe;
    float toleranceSamples;   // an all-pass has no single delay: its found offset is a compromise
};

// The all-pass track gets 1.5 samples of tolerance against 0.25 for the other two. At 48 kHz,
// 612.8 samples are 12.77 ms, past the default 10 ms, so room.wav has to ask for 20 ms itself.
const DemoTrack demoTracks[] = {
    { "close-mic.wav", "", "inverted, coloured", { 137.42, true, true, 0.0, demoSnrDb }, 0.25f },
    { "amp.wav", "mode=spectral", "coloured, its phase turned around 1 kHz (an all-pass)", { -41.7, false, true, 1000.0, demoSnrDb }, 1.5f },
    { "room.wav", "range=20", "coloured, noise 20 dB down, beyond the default range", { 612.8, false, true, 0.0, 20.0 }, 0.25f },
};

// Returns the first error met, or an empty string. finish() runs only after a successful write,
// and its own error is passed on too.
juce::String writeDemoFile (const juce::File& file, const std::vector<float>& samples)
{
    juce::AudioBuffer<float> block (1, (int) samples.size());
    block.copyFrom (0, 0, samples.data(), (int) samples.size());
    AudioOutput output;
    auto error = output.open (file, demoSampleRate, 1, demoBits, false);
    if (error.isEmpty())
        error = output.write (block, 0, block.getNumSamples());
    return error.isEmpty() ? output.finish() : error;
}

juce::String lagText (double lag)
{
    return juce::String (std::fabs (lag), 2) + " samples " + (lag >= 0.0 ? "late" : "early") + " ("
           + juce::String (std::fabs (lag) * 1000.0 / demoSampleRate, 3) + " ms)";
}
}   // namespace

int runDemo (const AlignerOptions& given, std::ostream& out, std::ostream& err, bool terminal)
{
    // --out-dir doubles as the switch for keeping the files. Otherwise a random UUID in the
    // folder's name keeps two demos running at once apart.
    const bool keep = given.outputFolder.isNotEmpty();
    const auto folder = keep ? juce::File::getCurrentWorkingDirectory().getChildFile (given.outputFolder)
                             : juce::File::getSpecialLocation (juce::File::tempDirectory)
                                   .getChildFile ("brisquel-demo-" + juce::Uuid().toString());
    if (! folder.isDirectory() && ! folder.createDirectory())
    {
        err << "brisquel-align: cannot make the folder '" << folder.getFullPathName() << "'\n";
        return exitInputProblem;
    }

    signals::SessionRecipe sessionRecipe;
    sessionRecipe.sampleRate = demoSampleRate;
    sessionRecipe.seconds = demoSeconds;
    sessionRecipe.musical = true;
    sessionRecipe.referenceSnrDb = demoSnrDb;
    sessionRecipe.seed = 2024;
    for (const auto& d : demoTracks)
        sessionRecipe.tracks.push_back (d.trackRecipe);
    const auto made = signals::makeSession (sessionRecipe);

    // The copy lets options such as --response or --jobs act on the demo as well. checkForm
    // refuses --demo together with tracks, so the list is empty here and the requests added below
    // get the same indexes as demoTracks.
    AlignerOptions options = given;
    options.demo = false;
    options.outputFolder = {};   // the aligned tracks go beside the made ones
    options.referencePath = folder.getChildFile ("reference.wav").getFullPathName();
    auto error = writeDemoFile (options.referencePath, made.reference);
    juce::String command = "brisquel-align --reference reference.wav";
    out << "Brisquel aligner demo\n"
        << "Made a " << juce::String (demoSeconds, 1) << " s musical session at " << juce::String (demoSampleRate, 0)
        << " Hz: a reference and three microphones of the same\nperformance, each with its own noise "
        << juce::String (demoSnrDb, 0) << " dB down unless said otherwise:\n";
    for (size_t i = 0; i < std::size (demoTracks) && error.isEmpty(); ++i)
    {
        const auto& d = demoTracks[i];
        const auto file = folder.getChildFile (d.file);
        error = writeDemoFile (file, made.tracks[i]);
        const juce::String named = juce::String (d.file) + (*d.options != 0 ? ":" + juce::String (d.options) : juce::String());
        TrackRequest request;
        parseTrackRequest (named, request);
        // The bare name serves the printed command. The request itself needs the full path, since
        // the working directory is usually not the demo's folder.
        request.path = file.getFullPathName();
        options.tracks.push_back (request);
        command << " " << named;
        out << "  " << juce::String (d.file).paddedRight (' ', 15) << lagText (d.trackRecipe.lagSamples) << ", " << d.what << "\n";
    }
    if (error.isNotEmpty())
    {
        err << "brisquel-align: " << error << "\n";
        return exitInputProblem;
    }
    out << "Aligning them as, in " << folder.getFullPathName() << (keep ? ":" : " (removed afterwards; --out-dir DIR keeps the files):")
        << "\n  " << command << "\n\n";

    SessionReport report;
    // Passing `keep` as writeTracks avoids writing aligned files that would be deleted at once.
    // The folder may go right after the call because the comparison reads nothing but `report`.
    const int code = alignFiles (options, out, err, terminal, report, keep);
    if (! keep)
        folder.deleteRecursively();
    // These codes mean there are no results to compare. The codes for nothing found and for some
    // aligned go on, so the table can show which track missed.
    if (code == exitInputProblem || code == exitBadCommandLine)
        return code;

    out << "\nTruth against what was found:\n";
    bool all = true;
    for (size_t i = 0; i < std::size (demoTracks); ++i)
    {
        const auto& d = demoTracks[i];
        const auto& r = report.tracks[i].outcome;
        const float miss = r.offsetSamples - (float) d.trackRecipe.lagSamples;
        // A track passes on three counts together: verdict, distance and polarity. For
        // close-mic.wav, an offset of 137.50 misses by 0.08, within 0.25, but still fails unless
        // the polarity is negative.
        const bool found = report.tracks[i].verdict == Verdict::aligned && std::fabs (miss) <= d.toleranceSamples
                           && (r.polarity < 0) == d.trackRecipe.inverted;
        all = all && found;
        out << "  " << juce::String (d.file).paddedRight (' ', 15) << juce::String (d.trackRecipe.lagSamples, 2).paddedLeft (' ', 8)
            << " samples, " << (d.trackRecipe.inverted ? "inverted" : "normal  ") << "   found "
            << juce::String (r.offsetSamples, 2).paddedLeft (' ', 8) << ", " << (r.polarity < 0 ? "inverted" : "normal  ")
            << " (error " << juce::String (miss, 3) << ", within " << juce::String (d.toleranceSamples, 2) << ")"
            << (found ? "" : "  MISSED") << "\n";
    }
    out << (all ? "Result: found the truth.\n" : "Result: MISSED the truth.\n");
    // The exit code comes from the comparison, so a run in which alignFiles reported success still
    // ends with exitNotFound if an offset is outside its tolerance.
    return all ? exitAligned : exitNotFound;
}
}   // namespace aligner
