#include "AlignerApp.h"

#include "AlignerOptions.h"
#include "AlignerReport.h"
#include "AudioFiles.h"
#include "OfflineAligner.h"
#include "SignalKit.h"

#include "engine/AlignmentEngine.h"

#include <cmath>

namespace aligner
{
namespace
{
constexpr double progressFromSeconds = 15.0;   // shorter files finish before a bar is worth drawing
constexpr int progressWidth = 40;

// The demo pair: a late, inverted second microphone with its own noise.
constexpr double demoSampleRate = 48000.0;
constexpr double demoSeconds = 10.0;
constexpr double demoLagSamples = 137.42;
constexpr double demoSnrDb = 30.0;
constexpr float demoToleranceSamples = 0.25f;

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
        const int filled = percent * progressWidth / 100;
        err << "\r  aligning [" << std::string ((size_t) filled, '#') << std::string ((size_t) (progressWidth - filled), '-')
            << "] " << percent << "%" << std::flush;
    }

    void finish()
    {
        if (enabled && lastPercent >= 0)
            err << "\r" << std::string ((size_t) progressWidth + 24, ' ') << "\r" << std::flush;
    }

private:
    std::ostream& err;
    bool enabled;
    int lastPercent = -1;
};

int analysisFrameFor (double sampleRate)
{
    brisquel::AlignmentEngine engine;   // the engine's own sizing rule, not a copy of it
    engine.prepare (sampleRate);
    return engine.estimator.analysisSize;
}

AlignSetup setupFrom (const AlignerOptions& options, double sampleRate)
{
    AlignSetup setup;
    setup.sampleRate = sampleRate;
    setup.rangeIndex = options.rangeIndex;
    setup.spectral = options.spectral;
    setup.polarityMode = options.polarityMode;
    setup.responseIndex = options.responseIndex;
    setup.amount = options.amount;
    setup.stereo = options.stereo;
    setup.blockSize = options.blockSize;
    return setup;
}

juce::File resolve (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

int countClipped (const juce::AudioBuffer<float>& buffer)
{
    int clipped = 0;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (std::fabs (buffer.getSample (ch, i)) > 1.0f)
                ++clipped;
    return clipped;
}

// Writes the aligned track and the JSON report; returns false after printing the reason.
bool writeOutputs (const ReportContext& context, const AlignOutcome& outcome, const juce::File* output,
                   bool floatingPoint, std::ostream& err)
{
    if (output != nullptr)
    {
        if (! floatingPoint)
            if (const int clipped = countClipped (outcome.aligned); clipped > 0)
                err << "brisquel-align: warning: " << clipped << " samples of the aligned track exceed full scale "
                    << "and are clipped in the 24-bit output\n";
        if (auto error = writeWavFile (*output, outcome.aligned, context.sampleRate, floatingPoint); error.isNotEmpty())
        {
            err << "brisquel-align: " << error << "\n";
            return false;
        }
    }
    if (context.options.reportPath.isNotEmpty())
    {
        const auto file = resolve (context.options.reportPath);
        const auto json = juce::JSON::toString (reportJson (context, outcome), false, 6) + "\n";
        if (file.isDirectory() || ! file.replaceWithText (json, false, false, "\n"))
        {
            err << "brisquel-align: cannot write the report '" << file.getFullPathName() << "'\n";
            return false;
        }
    }
    return true;
}

int runDemo (const AlignerOptions& options, std::ostream& out, std::ostream& err, bool terminal)
{
    brisquel::signals::PairSpec pairSpec;
    pairSpec.sampleRate = demoSampleRate;
    pairSpec.seconds = demoSeconds;
    pairSpec.lagSamples = demoLagSamples;
    pairSpec.inverted = true;
    pairSpec.coloured = true;
    pairSpec.musical = true;
    pairSpec.snrDb = demoSnrDb;
    pairSpec.seed = 2024;

    out << "Brisquel aligner demo\n"
        << "Made a " << juce::String (demoSeconds, 1) << " s musical pair at " << juce::String (demoSampleRate, 0)
        << " Hz. The track is the reference " << juce::String (demoLagSamples, 2) << " samples late\n("
        << juce::String (demoLagSamples * 1000.0 / demoSampleRate, 3) << " ms), inverted and coloured like a second microphone; "
        << "each side has its own\nnoise " << juce::String (demoSnrDb, 0) << " dB down.\n\n";

    const auto pair = brisquel::signals::makePair (pairSpec);
    const int length = (int) pair.track.size();
    juce::AudioBuffer<float> reference (1, length), track (1, length);
    reference.copyFrom (0, 0, pair.reference.data(), length);
    track.copyFrom (0, 0, pair.track.data(), length);

    AlignOutcome outcome;
    ProgressBar bar (err, terminal && demoSeconds > progressFromSeconds);
    if (auto error = alignBuffers (track, &reference, setupFrom (options, demoSampleRate), outcome,
                                   [&bar] (double f) { bar.update (f); });
        error.isNotEmpty())
    {
        bar.finish();
        err << "brisquel-align: " << error << "\n";
        return exitInputProblem;
    }
    bar.finish();

    ReportContext context;
    context.referenceName = "demo reference (made in memory)";
    context.trackName = "demo track (made in memory)";
    context.sampleRate = demoSampleRate;
    context.lengthSamples = length;
    context.options = options;

    juce::File output;
    if (options.outputPath.isNotEmpty())
    {
        output = resolve (options.outputPath);
        context.outputName = output.getFullPathName();
        // The pair itself goes beside the aligned track, for listening to all three.
        const auto folder = output.getParentDirectory();
        const auto stem = output.getFileNameWithoutExtension();
        for (const auto& [suffix, buffer] : { std::pair<const char*, const juce::AudioBuffer<float>*> { "-reference", &reference },
                                              std::pair<const char*, const juce::AudioBuffer<float>*> { "-track", &track } })
        {
            const auto file = folder.getChildFile (stem + suffix + ".wav");
            if (auto error = writeWavFile (file, *buffer, demoSampleRate, false); error.isNotEmpty())
            {
                err << "brisquel-align: " << error << "\n";
                return exitInputProblem;
            }
        }
    }

    out << formatReport (context, outcome);
    if (! writeOutputs (context, outcome, output == juce::File() ? nullptr : &output, false, err))
        return exitInputProblem;

    const float error = outcome.offsetSamples - (float) demoLagSamples;
    const bool offsetFound = isLocked (outcome) && std::fabs (error) <= demoToleranceSamples;
    const bool polarityFound = outcome.polarity == -1;
    // The colouring and the noise keep even a perfect alignment below 1: the same pair made
    // with no lag and no inversion shows the ceiling.
    auto ideal = pairSpec;
    ideal.lagSamples = 0.0;
    ideal.inverted = false;
    const auto idealPair = brisquel::signals::makePair (ideal);
    const double ceiling = brisquel::signals::correlationAtLag (idealPair.track.data(), idealPair.reference.data(),
                                                                length, 0, 0, length);
    out << "\nTruth against what was found:\n"
        << "  offset       " << juce::String (demoLagSamples, 2) << " samples   found "
        << juce::String (outcome.offsetSamples, 2) << " samples (error " << juce::String (error, 3) << ")\n"
        << "  polarity     inverted         found " << (outcome.polarity < 0 ? "inverted" : "normal") << "\n"
        << "  correlation  " << juce::String (ceiling, 3) << " at best      found " << juce::String (outcome.correlationAfter, 3)
        << " (the colouring and the noise set the best)\n"
        << (offsetFound && polarityFound ? "Result: found the truth.\n" : "Result: MISSED the truth.\n");
    return offsetFound && polarityFound ? exitAligned : exitNotFound;
}

int runFiles (const AlignerOptions& options, std::ostream& out, std::ostream& err, bool terminal)
{
    const bool stereo = options.stereo != 0;
    const auto trackFile = resolve (options.trackPath);
    const auto referenceFile = stereo ? juce::File() : resolve (options.referencePath);

    AudioData track, reference;
    if (! stereo)
        if (auto error = readAudioFile (referenceFile, reference); error.isNotEmpty())
        {
            err << "brisquel-align: reference " << error << "\n";
            return exitInputProblem;
        }
    if (auto error = readAudioFile (trackFile, track); error.isNotEmpty())
    {
        err << "brisquel-align: track " << error << "\n";
        return exitInputProblem;
    }

    if (! stereo && reference.sampleRate != track.sampleRate)
    {
        err << "brisquel-align: the sample rates differ (reference " << juce::String (reference.sampleRate, 0)
            << " Hz, track " << juce::String (track.sampleRate, 0) << " Hz); convert one file to the other's rate first\n";
        return exitInputProblem;
    }
    const int trackChannels = track.samples.getNumChannels();
    if (trackChannels > 2)
    {
        err << "brisquel-align: the track has " << trackChannels << " channels; the plug-in aligns mono or stereo tracks\n";
        return exitInputProblem;
    }
    if (stereo && trackChannels != 2)
    {
        err << "brisquel-align: --stereo " << stereoName (options.stereo) << " needs a stereo track, and '"
            << trackFile.getFullPathName() << "' is mono\n";
        return exitInputProblem;
    }
    if (! stereo && reference.samples.getNumChannels() > 2)
    {
        err << "brisquel-align: the reference has " << reference.samples.getNumChannels()
            << " channels; the side-chain takes mono or stereo\n";
        return exitInputProblem;
    }

    const double sampleRate = track.sampleRate;
    const int frame = analysisFrameFor (sampleRate);
    const int shortest = stereo ? track.samples.getNumSamples()
                                : juce::jmin (track.samples.getNumSamples(), reference.samples.getNumSamples());
    if (shortest < frame)
    {
        err << "brisquel-align: the " << (stereo || track.samples.getNumSamples() <= reference.samples.getNumSamples() ? "track" : "reference")
            << " is shorter than one analysis frame (" << shortest << " samples; " << frame << " needed at "
            << juce::String (sampleRate, 0) << " Hz, " << juce::String ((double) frame / sampleRate, 3)
            << " s, and about twice that to lock): nothing to learn from\n";
        return exitInputProblem;
    }

    const auto output = options.outputPath.isNotEmpty()
                            ? resolve (options.outputPath)
                            : trackFile.getSiblingFile (trackFile.getFileNameWithoutExtension() + "-aligned.wav");
    if (output == trackFile || (! stereo && output == referenceFile))
    {
        err << "brisquel-align: the output '" << output.getFullPathName() << "' would overwrite an input file\n";
        return exitInputProblem;
    }

    AlignOutcome outcome;
    ProgressBar bar (err, terminal && (double) track.samples.getNumSamples() / sampleRate > progressFromSeconds);
    if (auto error = alignBuffers (track.samples, stereo ? nullptr : &reference.samples, setupFrom (options, sampleRate),
                                   outcome, [&bar] (double f) { bar.update (f); });
        error.isNotEmpty())
    {
        bar.finish();
        err << "brisquel-align: " << error << "\n";
        return exitInputProblem;
    }
    bar.finish();

    ReportContext context;
    context.referenceName = stereo ? (options.stereo == 1 ? "left channel of " : "right channel of ") + trackFile.getFullPathName()
                                   : referenceFile.getFullPathName();
    context.trackName = stereo ? (options.stereo == 1 ? "right channel of " : "left channel of ") + trackFile.getFullPathName()
                               : trackFile.getFullPathName();
    context.outputName = output.getFullPathName();
    context.sampleRate = sampleRate;
    context.lengthSamples = track.samples.getNumSamples();
    context.options = options;

    if (! writeOutputs (context, outcome, &output, track.floatingPoint, err))
        return exitInputProblem;
    out << formatReport (context, outcome);
    if (! isLocked (outcome))
    {
        err << "brisquel-align: no alignment was found; the output is the track unchanged\n";
        return exitNotFound;
    }
    return exitAligned;
}
} // namespace

int runAligner (const juce::StringArray& arguments, std::ostream& out, std::ostream& err, bool terminal)
{
    AlignerOptions options;
    if (auto error = parseOptions (arguments, options); error.isNotEmpty())
    {
        err << "brisquel-align: " << error << "\n" << "Run 'brisquel-align --help' for the options.\n";
        return exitBadCommandLine;
    }
    if (options.help)
    {
        out << usageText();
        return exitAligned;
    }
    return options.demo ? runDemo (options, out, err, terminal) : runFiles (options, out, err, terminal);
}
} // namespace aligner
