#include "AlignerReport.h"

#include <cmath>

namespace aligner
{
namespace
{
juce::String signedFixed (double value, int decimals)
{
    return (value >= 0.0 ? "+" : "") + juce::String (value, decimals);
}

double rounded (double value, int decimals)
{
    const double scale = std::pow (10.0, decimals);
    return std::round (value * scale) / scale;
}

const char* polarityWord (int polarity) { return polarity < 0 ? "inverted" : "normal"; }

juce::var pointJson (const AlignmentPoint& p, double sampleRate)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("seconds", rounded (p.seconds, 4));
    o->setProperty ("offsetSamples", rounded (p.offsetSamples, 4));
    o->setProperty ("offsetMs", rounded ((double) p.offsetSamples * 1000.0 / sampleRate, 5));
    o->setProperty ("polarity", polarityWord (p.polarity));
    o->setProperty ("confidence", rounded (p.confidence, 4));
    return juce::var (o);
}
} // namespace

juce::String formatReport (const ReportContext& c, const AlignOutcome& r)
{
    juce::String text;
    text << "Reference:   " << c.referenceName << "\n"
         << "Track:       " << c.trackName << "\n"
         << "Audio:       " << juce::String ((double) c.lengthSamples / c.sampleRate, 2) << " s at "
         << juce::String (c.sampleRate, 0) << " Hz; range " << rangeLabel (c.options.rangeIndex) << ", mode "
         << (c.options.spectral ? "time + spectral" : "time") << ", polarity " << polarityModeName (c.options.polarityMode)
         << ", response " << responseName (c.options.responseIndex) << "\n";

    if (isLocked (r))
    {
        text << "Offset:      " << signedFixed (r.offsetSamples, 2) << " samples (" << signedFixed (r.offsetMs, 3)
             << " ms), " << directionWording (r.offsetSamples) << "\n"
             << "Polarity:    " << polarityWord (r.polarity) << "\n";
    }
    else
    {
        text << "Offset:      not found: no lag within " << rangeLabel (c.options.rangeIndex)
             << " was confirmed (unrelated signals, too short, or a lag beyond the range: try --range 20)\n";
    }
    text << "Confidence:  " << juce::String (r.confidence, 2) << "\n"
         << "Correlation: before " << signedFixed (r.correlationBefore, 3) << ", after " << signedFixed (r.correlationAfter, 3)
         << (r.firstCommitSeconds >= 0.0 ? " (from the first commit on)" : "") << "\n";
    if (r.firstCommitSeconds >= 0.0)
        text << "First commit: " << juce::String (r.firstCommitSeconds, 3) << " s into the audio; "
             << juce::String ((int) r.commits.size()) << (r.commits.size() == 1 ? " commit" : " commits") << " in all\n";
    else if (r.confirmed)
        text << "First commit: none needed, the track was already aligned\n";
    text << "Latency:     " << juce::String (r.latencySamples) << " samples, removed from the output\n";
    if (c.outputName.isNotEmpty())
        text << "Wrote:       " << c.outputName << "\n";
    return text;
}

juce::var reportJson (const ReportContext& c, const AlignOutcome& r)
{
    auto* settings = new juce::DynamicObject();
    settings->setProperty ("range", rangeLabel (c.options.rangeIndex));
    settings->setProperty ("mode", c.options.spectral ? "spectral" : "time");
    settings->setProperty ("polarity", polarityModeName (c.options.polarityMode));
    settings->setProperty ("response", responseName (c.options.responseIndex));
    settings->setProperty ("amount", c.options.amount);
    settings->setProperty ("stereo", stereoName (c.options.stereo));
    settings->setProperty ("block", c.options.blockSize);

    auto* offset = new juce::DynamicObject();
    offset->setProperty ("samples", rounded (r.offsetSamples, 4));
    offset->setProperty ("milliseconds", rounded (r.offsetMs, 5));
    offset->setProperty ("direction", directionWording (r.offsetSamples));

    juce::Array<juce::var> timeline, commits;
    for (const auto& p : r.timeline)
        timeline.add (pointJson (p, c.sampleRate));
    for (const auto& p : r.commits)
        commits.add (pointJson (p, c.sampleRate));

    auto* o = new juce::DynamicObject();
    o->setProperty ("reference", c.referenceName);
    o->setProperty ("track", c.trackName);
    o->setProperty ("output", c.outputName.isEmpty() ? juce::var() : juce::var (c.outputName));
    o->setProperty ("sampleRate", c.sampleRate);
    o->setProperty ("lengthSamples", c.lengthSamples);
    o->setProperty ("settings", juce::var (settings));
    o->setProperty ("latencySamples", r.latencySamples);
    o->setProperty ("found", isLocked (r));
    o->setProperty ("offset", juce::var (offset));
    o->setProperty ("polarity", polarityWord (r.polarity));
    o->setProperty ("confidence", rounded (r.confidence, 4));
    o->setProperty ("correlationBefore", rounded (r.correlationBefore, 5));
    o->setProperty ("correlationAfter", rounded (r.correlationAfter, 5));
    o->setProperty ("firstCommitSeconds", r.firstCommitSeconds >= 0.0 ? juce::var (rounded (r.firstCommitSeconds, 4)) : juce::var());
    o->setProperty ("commits", commits);
    o->setProperty ("offsetOverTime", timeline);
    return juce::var (o);
}
} // namespace aligner
