/*
 * Takes the command line from parsing to an exit code. runAligner answers help, version and demo
 * requests itself and hands the rest to alignFiles. That checks the reference, gives each track a
 * row in the report, settles the output names and passes the rows that can be aligned to
 * runSession, which fills in their outcomes. The text report, JSON and plot are then made from the
 * same rows. A single track given as a pair ends the run at its first problem, while a session
 * keeps the problem in the track's row and carries on with the others.
 */
#include "AlignerApp.h"

#include "AlignerPlot.h"

#include "engine/AlignmentEngine.h"

namespace aligner
{
namespace
{
constexpr double progressFromSeconds = 15.0;   // less audio is done before a bar is worth drawing
constexpr int progressWidth = 40;

// Draws over its own line with a carriage return, and only when the whole percentage changes, so
// frequent updates don't flood the stream. It keeps a reference to the stream, which must outlive
// it.
class ProgressBar
{
public:
    ProgressBar (std::ostream& stream, bool shown) : err (stream), enabled (shown) {}

    void update (double fraction)
    {
        if (! enabled)
            return;
        const int percent = juce::jlimit (0, 100, (int) (fraction * 100.0));
        if (percent == lastPercent)
            return;
        lastPercent = percent;
        // Integer division rounds down: 37 percent gives 37 * 40 / 100 = 14 marks and 26 dashes,
        // so the bar keeps its width.
        const int filled = percent * progressWidth / 100;
        err << "\r  aligning [" << std::string ((size_t) filled, '#') << std::string ((size_t) (progressWidth - filled), '-')
            << "] " << percent << "%" << std::flush;
    }

    void finish()
    {
        // Blanks the bar so that later messages start on a clean line. The text around the 40 bar
        // characters takes at most 18, so 24 extra spaces cover it.
        if (enabled && lastPercent >= 0)
            err << "\r" << std::string ((size_t) progressWidth + 24, ' ') << "\r" << std::flush;
    }

private:
    std::ostream& err;
    bool enabled;
    // -1 means nothing drawn yet: the first update differs from it even at 0 percent, and finish()
    // then has nothing to wipe.
    int lastPercent = -1;
};

// Samples in one analysis frame at this rate, the least a reference or track must have. Each call
// prepares a temporary engine.
int analysisFrameFor (double sampleRate)
{
    brisquel::AlignmentEngine engine;   // the engine's own sizing rule, not a copy of it
    engine.prepare (sampleRate);
    return engine.estimator.analysisSize;
}

// An absolute path comes back as it is; a relative one starts at the working directory.
juce::File resolve (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

// With a frame of 8192 samples at 48000 Hz, the message gives 8192 / 48000 = 0.171 s.
juce::String tooShortReason (const char* which, juce::int64 length, double sampleRate)
{
    const int frame = analysisFrameFor (sampleRate);
    return juce::String ("the ") + which + " is shorter than one analysis frame (" + juce::String (length) + " samples; "
           + juce::String (frame) + " needed at " + juce::String (sampleRate, 0) + " Hz, "
           + juce::String ((double) frame / sampleRate, 3) + " s, and about twice that to lock): nothing to learn from";
}

// Whether a track can be aligned at all; fills its row with the reason when it cannot.
bool checkTrack (TrackResult& row, const AudioInput* reference, int stereo)
{
    AudioInput input;
    auto fail = [&row] (Verdict verdict, const juce::String& reason) {
        row.verdict = verdict;
        row.reason = reason;
        return false;
    };
    if (auto error = openAudioFile (row.input, input); error.isNotEmpty())
        return fail (Verdict::unreadable, error);
    if (input.channels > 2)
        return fail (Verdict::unsupported, "the track has " + juce::String (input.channels)
                                               + " channels; the plug-in aligns mono or stereo tracks");
    // Files with more than two channels were turned away above, so the message can call this one
    // mono.
    if (stereo != 0 && input.channels != 2)
        return fail (Verdict::unsupported, "--stereo " + stereoName (stereo) + " needs a stereo track, and '"
                                               + row.input.getFullPathName() + "' is mono");
    // The reference is null in stereo mode, where both sides come from the same file and their
    // rates can't differ.
    if (reference != nullptr && reference->sampleRate != input.sampleRate)
        return fail (Verdict::otherRate, "the sample rates differ (reference " + juce::String (reference->sampleRate, 0)
                                             + " Hz, track " + juce::String (input.sampleRate, 0)
                                             + " Hz); convert one file to the other's rate first");
    // A track of exactly one frame passes; 8000 samples against a frame of 8192 do not.
    if (input.length < analysisFrameFor (input.sampleRate))
        return fail (Verdict::tooShort, tooShortReason ("track", input.length, input.sampleRate));
    row.outcome.lengthSamples = input.length;   // for the progress bar's decision, until the run fills the rest
    row.outcome.sampleRate = input.sampleRate;
    return true;
}

// Reports and pictures, once the tracks are done; false after printing why one could not be written.
bool writeResults (const SessionReport& report, bool pair, std::ostream& err)
{
    const auto& options = report.options;
    if (options.reportPath.isNotEmpty())
    {
        const auto file = resolve (options.reportPath);
        // Numbers are written with at most 6 decimal places. A report that can't be written
        // returns before the plot is tried.
        const auto json = juce::JSON::toString (pair ? pairJson (report) : sessionJson (report), false, 6) + "\n";
        if (file.isDirectory() || ! file.replaceWithText (json, false, false, "\n"))
        {
            err << "brisquel-align: cannot write the report '" << file.getFullPathName() << "'\n";
            return false;
        }
    }
    if (options.plotPath.isNotEmpty())
        if (auto error = writePlot (report, resolve (options.plotPath)); error.isNotEmpty())
        {
            err << "brisquel-align: " << error << "\n";
            return false;
        }
    return true;
}

// Two of three aligned gives exitSomeAligned. With none aligned, one processed track is enough for
// exitNotFound; exitInputProblem means that no track got as far as being processed.
int sessionExitCode (const SessionReport& report)
{
    int aligned = 0, processed = 0;
    for (const auto& t : report.tracks)
    {
        aligned += t.verdict == Verdict::aligned ? 1 : 0;
        processed += t.processed ? 1 : 0;
    }
    if (aligned == (int) report.tracks.size())
        return exitAligned;
    if (aligned > 0)
        return exitSomeAligned;
    return processed > 0 ? exitNotFound : exitInputProblem;
}
}   // namespace

// Runs either one pair or a session, and in both cases with a separate reference file or, when
// options.stereo is set, with one channel of each track as its reference. The caller's report is
// cleared first and holds whatever was gathered, even on an early return.
int alignFiles (const AlignerOptions& options, std::ostream& out, std::ostream& err, bool terminal, SessionReport& report,
                bool writeTracks)
{
    const bool pair = options.trackPath.isNotEmpty();
    const bool stereo = options.stereo != 0;
    report = {};
    report.options = options;
    report.written = writeTracks;

    AudioInput reference;
    const auto referenceFile = stereo ? juce::File() : resolve (options.referencePath);
    if (! stereo)
    {
        if (auto error = openAudioFile (referenceFile, reference); error.isNotEmpty())
        {
            err << "brisquel-align: reference " << error << "\n";
            return exitInputProblem;
        }
        if (reference.channels > 2)
        {
            err << "brisquel-align: the reference has " << reference.channels << " channels; the side-chain takes mono or stereo\n";
            return exitInputProblem;
        }
        if (reference.length < analysisFrameFor (reference.sampleRate))
        {
            err << "brisquel-align: " << tooShortReason ("reference", reference.length, reference.sampleRate) << "\n";
            return exitInputProblem;
        }
        report.referenceName = referenceFile.getFullPathName();
        report.sampleRate = reference.sampleRate;
    }
    else
    {
        report.referenceName = juce::String (options.stereo == 1 ? "the left" : "the right") + " channel of each track";
    }

    const auto folder = options.outputFolder.isNotEmpty() ? resolve (options.outputFolder) : juce::File();
    if (folder != juce::File() && ! folder.isDirectory() && ! folder.createDirectory())
    {
        err << "brisquel-align: cannot make the folder '" << folder.getFullPathName() << "'\n";
        return exitInputProblem;
    }

    // A pair becomes a list of one request, so the code below handles both cases alike.
    const auto requests = pair ? std::vector<TrackRequest> { TrackRequest { options.trackPath } } : options.tracks;
    std::vector<TrackResult*> runnable;
    // runnable holds pointers into this vector. Without the reserve, a later emplace_back could
    // move the rows and leave those pointers dangling.
    report.tracks.reserve (requests.size());
    for (const auto& request : requests)
    {
        report.tracks.emplace_back();
        auto& row = report.tracks.back();
        row.input = resolve (request.path);
        row.settings = settingsFor (request, options.settings);
        const auto name = row.input.getFileNameWithoutExtension() + "-aligned.wav";
        // An explicit output path counts only for a pair; next comes the output folder, then the
        // input's own folder. With the folder "out", late.wav goes to out/late-aligned.wav.
        row.output = pair && options.outputPath.isNotEmpty() ? resolve (options.outputPath)
                     : folder != juce::File()                ? folder.getChildFile (name)
                                                             : row.input.getSiblingFile (name);
        if (checkTrack (row, stereo ? nullptr : &reference, options.stereo))
            runnable.push_back (&row);
        else if (pair)
        {
            err << "brisquel-align: " << (row.verdict == Verdict::unreadable ? "track " : "") << row.reason << "\n";
            return exitInputProblem;
        }
    }
    // Only now is the resolved track path known, so the general wording set above can name the
    // file.
    if (stereo && pair)
        report.referenceName = (options.stereo == 1 ? "left channel of " : "right channel of ")
                               + report.tracks.front().input.getFullPathName();

    // Runs before any audio is processed, so a clash costs no file. Names can clash because the
    // extension is dropped: take.wav and take.flac in one folder both give take-aligned.wav. Rows
    // that failed their check are compared too.
    for (const auto& row : report.tracks)
    {
        bool overwrites = row.output == referenceFile;
        for (const auto& other : report.tracks)
        {
            // The row itself is included here, which catches an output path equal to its own
            // input.
            overwrites = overwrites || row.output == other.input;
            if (&other != &row && other.output == row.output)
            {
                err << "brisquel-align: '" << row.input.getFullPathName() << "' and '" << other.input.getFullPathName()
                    << "' would both be written to '" << row.output.getFullPathName()
                    << "': give them different names or --out-dir folders\n";
                return exitBadCommandLine;
            }
        }
        if (overwrites)
        {
            err << "brisquel-align: the output '" << row.output.getFullPathName() << "' would overwrite an input file\n";
            return exitInputProblem;
        }
    }

    // Total audio over all runnable tracks: ten tracks of 2 s make 20 s, enough for the progress
    // bar. Without a reference file, the first runnable track supplies the report's sample rate.
    double seconds = 0.0;
    for (auto* row : runnable)
    {
        seconds += (double) row->outcome.lengthSamples / row->outcome.sampleRate;
        if (report.sampleRate <= 0.0)
            report.sampleRate = row->outcome.sampleRate;
    }

    SessionSetup setup;
    setup.reference = referenceFile;
    // Stereo is tested first, so a pair in stereo mode doesn't use the side-chain.
    setup.routing = stereo ? Routing::stereo : (pair ? Routing::sidechain : Routing::group);
    setup.responseIndex = options.responseIndex;
    setup.amount = options.amount;
    setup.stereo = options.stereo;
    setup.blockSize = options.blockSize;
    setup.jobs = options.jobs;
    setup.writeOutputs = writeTracks;
    ProgressBar bar (err, terminal && seconds > progressFromSeconds);
    // With nothing runnable the session is skipped without an error; the table still shows each
    // track's reason.
    const auto error = runnable.empty() ? juce::String()
                                        : runSession (setup, runnable, [&bar] (double f) { bar.update (f); });
    // Must come before any message below, or the text would land on the bar's line.
    bar.finish();
    if (error.isNotEmpty())
    {
        err << "brisquel-align: " << error << "\n";
        return exitInputProblem;
    }

    for (const auto& row : report.tracks)
        if (row.outcome.clippedSamples > 0)
            err << "brisquel-align: warning: " << row.outcome.clippedSamples << " samples of '"
                << row.output.getFullPathName() << "' exceed full scale and are clipped\n";

    if (pair)
    {
        const auto& row = report.tracks.front();
        // A pair whose output couldn't be written stops here, before any report is printed.
        if (row.verdict == Verdict::notWritten)
        {
            err << "brisquel-align: " << row.reason << "\n";
            return exitInputProblem;
        }
        out << formatPairReport (report);
        // Comes before the verdict is judged, so the report and plot exist even when no alignment
        // was found.
        if (! writeResults (report, true, err))
            return exitInputProblem;
        if (row.verdict != Verdict::aligned)
        {
            err << "brisquel-align: no alignment was found; the output is the track unchanged\n";
            return exitNotFound;
        }
        return exitAligned;
    }

    out << formatSessionTable (report);
    if (! writeResults (report, false, err))
        return exitInputProblem;
    const int code = sessionExitCode (report);
    if (code != exitAligned)
        err << "brisquel-align: not every track aligned; the table says why\n";
    return code;
}

// exitAligned also serves as plain success for help and version. Help wins when both are given,
// and either one wins over the demo.
int runAligner (const juce::StringArray& arguments, std::ostream& out, std::ostream& err, bool terminal)
{
    AlignerOptions options;
    if (auto error = parseOptions (arguments, options); error.isNotEmpty())
    {
        err << "brisquel-align: " << error << "\n"
            << "Run 'brisquel-align --help' for the options.\n";
        return exitBadCommandLine;
    }
    if (options.help)
    {
        out << usageText();
        return exitAligned;
    }
    if (options.version)
    {
        // The plug-in's own version: the aligner runs the plug-in's processor.
        out << "brisquel-align " << JucePlugin_VersionString << "\n";
        return exitAligned;
    }
    if (options.demo)
        return runDemo (options, out, err, terminal);
    SessionReport report;
    return alignFiles (options, out, err, terminal, report);
}
}   // namespace aligner
