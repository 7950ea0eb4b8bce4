/*
 * Turns the outcome of an alignment run into what the user reads: plain text for the console or a
 * tree of JSON values. The single-pair forms look at the first track alone and need at least one
 * to be there, while the session forms walk the tracks in order and accept an empty list. Both
 * JSON forms build on one per-track object, and the small formatters above them fix the wording
 * and the decimals, so the outputs agree with each other. The report is only read, and a track
 * that was not processed gets dashes in the table and a shortened object in the JSON.
 */
#include "AlignerReport.h"

#include <cmath>

namespace aligner
{
namespace
{
// The minus sign of a negative value comes from the number itself, so only zero and above get a
// sign added: 1.5 with two decimals gives "+1.50", and zero gives "+0.00".
juce::String signedFixed (double value, int decimals)
{
    return (value >= 0.0 ? "+" : "") + juce::String (value, decimals);
}

// Keeps the result a number, so the JSON holds 1.2346 and not a string: 1.23456 with 4 decimals is
// scaled to 12345.6, rounded to 12346 and divided back.
double rounded (double value, int decimals)
{
    const double scale = std::pow (10.0, decimals);
    return std::round (value * scale) / scale;
}

// Only a negative value counts as inverted; zero reads as normal.
const char* polarityWord (int polarity) { return polarity < 0 ? "inverted" : "normal"; }

juce::String settingsText (const TrackSettings& s)
{
    return rangeLabel (s.rangeIndex) + ", " + (s.spectral ? "time + spectral" : "time") + ", polarity "
           + polarityModeName (s.polarityMode);
}

// Milliseconds are derived here from the point's samples, so the rate must not be zero: 48 samples
// at 48000 Hz give 1 ms.
juce::var pointJson (const AlignmentPoint& p, double sampleRate)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("seconds", rounded (p.seconds, 4));
    o->setProperty ("offsetSamples", rounded (p.offsetSamples, 4));
    o->setProperty ("offsetMs", rounded ((double) p.offsetSamples * 1000.0 / sampleRate, 5));
    o->setProperty ("polarity", polarityWord (p.polarity));
    o->setProperty ("confidence", rounded (p.confidence, 4));
    // The var takes a counted reference to the object and frees it with the last one, so nothing
    // here deletes it.
    return juce::var (o);
}

juce::var settingsJson (const TrackSettings& s)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("range", rangeLabel (s.rangeIndex));
    o->setProperty ("mode", s.spectral ? "spectral" : "time");
    o->setProperty ("polarity", polarityModeName (s.polarityMode));
    return juce::var (o);
}

// The options every track shares, with the per-track ones as given for all.
juce::var sharedSettingsJson (const AlignerOptions& options)
{
    auto settings = settingsJson (options.settings);
    // This pointer refers to the object that settings already holds, so the properties added
    // through it are part of the returned value.
    auto* o = settings.getDynamicObject();
    o->setProperty ("response", responseName (options.responseIndex));
    o->setProperty ("amount", options.amount);
    o->setProperty ("stereo", stereoName (options.stereo));
    o->setProperty ("block", options.blockSize);
    return settings;
}

// Returns a bare object that nobody owns yet: the caller has to wrap it in a juce::var, which then
// manages its lifetime. This lets pairJson add its own properties first.
juce::DynamicObject* trackJson (const SessionReport& report, const TrackResult& t)
{
    const auto& r = t.outcome;
    auto* o = new juce::DynamicObject();
    o->setProperty ("track", trackLabel (report, t));
    // The path is given only when the run wrote files and this track was among them; otherwise
    // "output" is present but null, so a reader can rely on the key.
    const bool wrote = report.written && t.processed && t.verdict != Verdict::notWritten;
    o->setProperty ("output", wrote ? juce::var (t.output.getFullPathName()) : juce::var());
    o->setProperty ("result", verdictWord (t.verdict));
    o->setProperty ("reason", t.reason.isEmpty() ? juce::var() : juce::var (t.reason));
    o->setProperty ("settings", settingsJson (t.settings));
    // Unprocessed tracks end here with the identifying keys only. Everything below reads the
    // outcome, and its points are divided by the outcome's sample rate.
    o->setProperty ("found", t.processed && isLocked (r));
    if (! t.processed)
        return o;

    auto* offset = new juce::DynamicObject();
    offset->setProperty ("samples", rounded (r.offsetSamples, 4));
    offset->setProperty ("milliseconds", rounded (r.offsetMs, 5));
    offset->setProperty ("direction", directionWording (r.offsetSamples));

    juce::Array<juce::var> timeline, commits, bands, trajectory;
    for (const auto& p : r.timeline)
        timeline.add (pointJson (p, r.sampleRate));
    for (const auto& p : r.trajectory)
        trajectory.add (pointJson (p, r.sampleRate));
    for (const auto& p : r.commits)
        commits.add (pointJson (p, r.sampleRate));
    // The three band arrays run in parallel and the centre frequencies set the count, so the phase
    // and coherence arrays must be at least as long.
    if (t.settings.spectral)
        for (size_t b = 0; b < r.bandCentreHz.size(); ++b)
        {
            auto* band = new juce::DynamicObject();
            band->setProperty ("hz", rounded (r.bandCentreHz[b], 1));
            // Phases are held in radians: pi / 2 comes out as 90 degrees.
            band->setProperty ("degrees", rounded (r.bandPhase[b] * 180.0 / juce::MathConstants<double>::pi, 2));
            band->setProperty ("coherence", rounded (r.bandCoherence[b], 4));
            bands.add (juce::var (band));
        }

    o->setProperty ("lengthSamples", r.lengthSamples);
    o->setProperty ("latencySamples", r.latencySamples);
    o->setProperty ("offset", juce::var (offset));
    o->setProperty ("polarity", polarityWord (r.polarity));
    o->setProperty ("confidence", rounded (r.confidence, 4));
    o->setProperty ("correlationBefore", rounded (r.correlationBefore, 5));
    o->setProperty ("correlationAfter", rounded (r.correlationAfter, 5));
    // A negative time stands for no commit at all and becomes null, because 0 is a valid time for
    // a commit at the very start.
    o->setProperty ("firstCommitSeconds", r.firstCommitSeconds >= 0.0 ? juce::var (rounded (r.firstCommitSeconds, 4)) : juce::var());
    o->setProperty ("commits", commits);
    o->setProperty ("offsetOverTime", timeline);
    // While a moving source was followed: the alignment every 50 ms, and for how long.
    o->setProperty ("followingSeconds", rounded (r.followingSeconds, 3));
    o->setProperty ("trajectory", trajectory);
    // Outside spectral mode the key is left out altogether, not written as an empty list.
    if (t.settings.spectral)
        o->setProperty ("phasePerBand", bands);
    return o;
}

// Left-aligned columns padded to their widest cell; the numeric ones right-aligned.
juce::String layOutTable (const std::vector<juce::StringArray>& rows, const std::vector<bool>& rightAligned)
{
    // Two passes: the first finds the widest cell of each column, the second pads to it. The
    // alignment flags set the number of columns, so no row may have more cells than there are
    // flags.
    std::vector<int> widths (rightAligned.size(), 0);
    for (const auto& row : rows)
        for (int c = 0; c < row.size(); ++c)
            widths[(size_t) c] = juce::jmax (widths[(size_t) c], row[c].length());
    juce::String text;
    for (const auto& row : rows)
    {
        juce::String line;
        for (int c = 0; c < row.size(); ++c)
        {
            // With a column width of 5, the cell "ms" gets 3 spaces, placed before it when
            // right-aligned and after it otherwise.
            const auto pad = juce::String::repeatedString (" ", widths[(size_t) c] - row[c].length());
            line << (c > 0 ? "  " : "") << (rightAligned[(size_t) c] ? pad + row[c] : row[c] + pad);
        }
        // Trimming drops the padding that a left-aligned last column would leave at the end of the
        // line.
        text << line.trimEnd() << "\n";
    }
    return text;
}
}   // namespace

juce::String trackLabel (const SessionReport& report, const TrackResult& track)
{
    const auto path = track.input.getFullPathName();
    const int stereo = report.options.stereo;
    // Mode 0 means separate files; 1 names the right channel as the track, and any other value the
    // left.
    return stereo == 0 ? path : (stereo == 1 ? "right channel of " : "left channel of ") + path;
}

juce::String formatPairReport (const SessionReport& report)
{
    // Takes the first track without checking that there is one, and divides by its outcome's
    // sample rate below: 96000 samples at 48000 Hz print as 2.00 s.
    const auto& t = report.tracks.front();
    const auto& r = t.outcome;
    juce::String text;
    text << "Reference:   " << report.referenceName << "\n"
         << "Track:       " << trackLabel (report, t) << "\n"
         << "Audio:       " << juce::String ((double) r.lengthSamples / r.sampleRate, 2) << " s at "
         << juce::String (r.sampleRate, 0) << " Hz; range " << rangeLabel (t.settings.rangeIndex) << ", mode "
         << (t.settings.spectral ? "time + spectral" : "time") << ", polarity " << polarityModeName (t.settings.polarityMode)
         << ", response " << responseName (report.options.responseIndex) << "\n";

    if (isLocked (r))
    {
        text << "Offset:      " << signedFixed (r.offsetSamples, 2) << " samples (" << signedFixed (r.offsetMs, 3)
             << " ms), " << directionWording (r.offsetSamples) << "\n"
             << "Polarity:    " << polarityWord (r.polarity) << "\n";
    }
    else
    {
        // Without a lock no offset or polarity is printed, but the confidence and correlation
        // lines still follow.
        text << "Offset:      not found: no lag within " << rangeLabel (t.settings.rangeIndex)
             << " was confirmed (unrelated signals, too short, or a lag beyond the range: try --range 20)\n";
    }
    text << "Confidence:  " << juce::String (r.confidence, 2) << "\n"
         << "Correlation: before " << signedFixed (r.correlationBefore, 3) << ", after " << signedFixed (r.correlationAfter, 3)
         << (r.firstCommitSeconds >= 0.0 ? " (from the first commit on)" : "") << "\n";
    // Three cases: a commit was made and its time is shown; none was made but the alignment was
    // confirmed, so none was needed; or neither holds and the line is left out.
    if (r.firstCommitSeconds >= 0.0)
        text << "First commit: " << juce::String (r.firstCommitSeconds, 3) << " s into the audio; "
             << juce::String ((int) r.commits.size()) << (r.commits.size() == 1 ? " commit" : " commits") << " in all\n";
    else if (r.confirmed)
        text << "First commit: none needed, the track was already aligned\n";
    if (! r.trajectory.empty())
    {
        // Both extremes start from the first point, not from zero, so a trajectory running from -5
        // to -2 samples is reported as just that.
        float lowest = r.trajectory.front().offsetSamples, highest = lowest;
        for (const auto& p : r.trajectory)
        {
            lowest = juce::jmin (lowest, p.offsetSamples);
            highest = juce::jmax (highest, p.offsetSamples);
        }
        text << "Following:   a moving source for " << juce::String (r.followingSeconds, 2) << " s, the offset gliding between "
             << signedFixed (lowest, 2) << " and " << signedFixed (highest, 2) << " samples (the trajectory in the report and picture)\n";
    }
    text << "Latency:     " << juce::String (r.latencySamples) << " samples, removed from the output\n";
    if (report.written && t.verdict != Verdict::notWritten)
        text << "Wrote:       " << t.output.getFullPathName() << "\n";
    return text;
}

juce::String formatSessionTable (const SessionReport& report)
{
    const auto& o = report.options;
    juce::String text;
    text << "Reference: " << report.referenceName << " (" << juce::String (report.sampleRate, 0) << " Hz); for every track: "
         << settingsText (o.settings) << ", response " << responseName (o.responseIndex) << "\n\n";

    std::vector<juce::StringArray> rows;
    // The header, the rows below and the alignment flags passed to layOutTable each have 11
    // entries in the same order; a new column has to be added to all three.
    rows.push_back ({ "Track", "Result", "Offset samples", "ms", "Direction", "Polarity", "Confidence",
                      "Corr. before", "after", "First commit", "Settings" });
    juce::StringArray reasons;
    int aligned = 0;
    for (const auto& t : report.tracks)
    {
        const auto& r = t.outcome;
        const auto name = t.input.getFileName();
        // Offset, ms, direction and polarity mean something only after a lock, while confidence
        // and correlation need only a processed track. Each cell falls back to a dash under its
        // own condition.
        const bool found = t.processed && isLocked (r);
        aligned += t.verdict == Verdict::aligned ? 1 : 0;
        const juce::String none ("-");
        rows.push_back ({ name, verdictWord (t.verdict),
                          found ? signedFixed (r.offsetSamples, 2) : none,
                          found ? signedFixed (r.offsetMs, 3) : none,
                          found ? juce::String (directionWording (r.offsetSamples)) : none,
                          found ? juce::String (polarityWord (r.polarity)) : none,
                          t.processed ? juce::String (r.confidence, 2) : none,
                          t.processed ? signedFixed (r.correlationBefore, 3) : none,
                          t.processed ? signedFixed (r.correlationAfter, 3) : none,
                          r.firstCommitSeconds >= 0.0 ? juce::String (r.firstCommitSeconds, 3) + " s"
                                                      : (found ? juce::String ("none needed") : none),
                          settingsText (t.settings) });
        // A reason stored with the track takes precedence over the general hint, so a track adds
        // at most one line below the table.
        if (t.reason.isNotEmpty())
            reasons.add (name + ": " + t.reason);
        else if (t.verdict == Verdict::nothingFound)
        {
            // The next wider Range is the one to try; past the widest, only unrelated remains.
            const int wider = t.settings.rangeIndex + 1;
            // The range index is checked before the table is read, and the 0 is never printed, as
            // the hint then takes its other wording. Whole values lose their decimals: 20.0 prints
            // as "20", 2.5 as "2.5".
            const float ms = wider < brisquel::rangeCount ? brisquel::rangeMilliseconds[wider] : 0.0f;
            const auto hint = wider < brisquel::rangeCount
                                  ? "unrelated, or a lag beyond the range: try range="
                                        + (ms == std::floor (ms) ? juce::String ((int) ms) : juce::String (ms, 1))
                                  : juce::String ("unrelated, or a lag beyond the widest range");
            reasons.add (name + ": no lag within " + rangeLabel (t.settings.rangeIndex) + " was confirmed (" + hint + ")");
        }
    }
    text << layOutTable (rows, { false, false, true, true, false, false, true, true, true, true, false });
    if (! reasons.isEmpty())
        text << "\n"
             << reasons.joinIntoString ("\n") << "\n";

    // Only the aligned verdict counts towards the first number; the total includes tracks that
    // failed or were not processed.
    text << "\n"
         << aligned << " of " << (int) report.tracks.size() << " tracks aligned";
    // With an output folder set, the parent of the first track's output path is shown as the
    // folder for all of them.
    if (report.written && aligned > 0)
        text << "; written as <name>-aligned.wav "
             << (o.outputFolder.isNotEmpty() ? "into " + report.tracks.front().output.getParentDirectory().getFullPathName()
                                             : juce::String ("beside each track"))
             << ", latency removed";
    text << "\n";
    return text;
}

juce::var pairJson (const SessionReport& report)
{
    // The object stays unwrapped until the return, so the session-wide properties join the track's
    // own at the top level.
    auto* o = trackJson (report, report.tracks.front());
    o->setProperty ("reference", report.referenceName);
    o->setProperty ("sampleRate", report.sampleRate);
    o->setProperty ("lengthSamples", report.tracks.front().outcome.lengthSamples);
    // Setting an existing name replaces its value: the track's own settings give way to the shared
    // ones, which add response, amount, stereo and block.
    o->setProperty ("settings", sharedSettingsJson (report.options));
    return juce::var (o);
}

juce::var sessionJson (const SessionReport& report)
{
    juce::Array<juce::var> tracks;
    int aligned = 0;
    for (const auto& t : report.tracks)
    {
        // Each object is wrapped as soon as it is made, so the array owns it. Here the tracks keep
        // their own settings beside the shared ones at the top level.
        tracks.add (juce::var (trackJson (report, t)));
        aligned += t.verdict == Verdict::aligned ? 1 : 0;
    }
    auto* o = new juce::DynamicObject();
    o->setProperty ("reference", report.referenceName);
    o->setProperty ("sampleRate", report.sampleRate);
    o->setProperty ("settings", sharedSettingsJson (report.options));
    o->setProperty ("aligned", aligned);
    o->setProperty ("tracks", tracks);
    return juce::var (o);
}
}   // namespace aligner
