/*
 * Draws a finished SessionReport as one picture and saves it as PNG: a header with a legend, then
 * a card per track. The geometry is worked out first, without drawing, so the drawing functions
 * only fill rectangles they are handed. Within a card, the offset plot and the confidence strip
 * share one time axis, and meters and an optional phase panel stand to their right. Painting runs
 * from back to front, since later strokes cover earlier ones. The report is only read, and tracks
 * that were not processed get a card with their reason in place of the plots.
 */
#include "AlignerPlot.h"

#include "editor/Drawing.h"

#include <cmath>

namespace aligner
{
namespace
{
const brisquel::Palette& colours = brisquel::printPalette;

// Sizes are in pixels. The width, the header height and the row pitch are also quoted in the usage
// text, so they have to change together.
constexpr int plotWidth = 1200;
constexpr float margin = 16.0f;
constexpr float headerHeight = 64.0f;
constexpr float cardHeight = 224.0f;
constexpr float rowPitch = 236.0f;   // a card and the gap below it
constexpr float cardPadding = 12.0f;
constexpr float titleHeight = 36.0f;   // the card's title line and the space under it
constexpr float meterColumnWidth = 230.0f;
constexpr float phaseColumnWidth = 380.0f;
constexpr float columnGap = 16.0f;
constexpr float leftAxisWidth = 56.0f;    // sample labels
constexpr float rightAxisWidth = 52.0f;   // millisecond labels
constexpr float offsetPlotHeight = 104.0f;
constexpr float confidenceGap = 8.0f;
constexpr float confidencePlotHeight = 32.0f;
constexpr float commitRadius = 4.0f;
constexpr int mostTimeTicks = 10;

// 1, 2 or 5 times a power of ten, at least `x`.
float niceAtLeast (float x)
{
    // Finds the power of ten at or below `x`: for 37 that is 10, and the loop then tries 10 and 20
    // and returns 50. The lower bound of 1.0e-6 keeps log10 away from zero and negative input.
    const float decade = std::pow (10.0f, std::floor (std::log10 (juce::jmax (x, 1.0e-6f))));
    for (const float m : { 1.0f, 2.0f, 5.0f, 10.0f })
        if (m * decade >= x * 0.9999f)
            return m * decade;
    return 10.0f * decade;
}

// Adds only the plus, since a negative number brings its own minus. Zero gets no sign.
juce::String signedText (double v, int decimals)
{
    return (v > 0.0 ? "+" : "") + juce::String (v, decimals);
}

juce::Colour polarityColour (int polarity)
{
    return polarity < 0 ? colours.warning : colours.accent;
}

juce::Colour verdictColour (Verdict v)
{
    return v == Verdict::aligned ? colours.accent : (v == Verdict::nothingFound ? colours.warning : colours.error);
}

void drawFrame (juce::Graphics& g, juce::Rectangle<float> area)
{
    g.setColour (colours.background);
    g.fillRect (area);
    g.setColour (colours.outline);
    g.drawRect (area, 1.0f);
}

// The time axis under the confidence strip, with vertical grid lines through both plots.
void drawTimeAxis (juce::Graphics& g, const PlotRow& row, double seconds)
{
    const auto& plot = row.offsetPlot;
    // Dividing by the wanted number of ticks and rounding up bounds the count: 10 s gives a step
    // of 1 s, and 95 s gives 10 s, not 9.5.
    const float step = niceAtLeast ((float) seconds / (float) mostTimeTicks);
    g.setFont (juce::Font (10.0f));
    // The step is added up in float, so the sum may land just past the end; the extra millisecond
    // keeps the last tick.
    for (float t = 0.0f; t <= (float) seconds + 1.0e-3f; t += step)
    {
        const float x = plot.getX() + plot.getWidth() * (float) (t / seconds);
        g.setColour (colours.outline);
        g.fillRect (juce::Rectangle<float> (std::floor (x), plot.getY(), 1.0f, plot.getHeight()));
        g.fillRect (juce::Rectangle<float> (std::floor (x), row.confidencePlot.getY(), 1.0f, row.confidencePlot.getHeight()));
        g.setColour (colours.muted);
        g.drawText (juce::String (t, step < 1.0f ? 1 : 0) + " s",
                    juce::Rectangle<float> (x - 24.0f, row.confidencePlot.getBottom() + 3.0f, 48.0f, 12.0f),
                    juce::Justification::centred, false);
    }
}

// Needs a processed track, because the times are divided by a length taken from the outcome;
// drawTrackCard returns before this call otherwise.
void drawOffsetPlot (juce::Graphics& g, const PlotRow& row, const AlignOutcome& r)
{
    const auto& plot = row.offsetPlot;
    const double seconds = (double) r.lengthSamples / r.sampleRate;
    // Both the commits and the glide between them count, so a source that drifted beyond its last
    // commit still fits on the axis.
    float largest = 0.0f;
    for (const auto& p : r.commits)
        largest = juce::jmax (largest, std::fabs (p.offsetSamples));
    for (const auto& p : r.trajectory)
        largest = juce::jmax (largest, std::fabs (p.offsetSamples));
    const auto axis = offsetAxisFor (largest);
    // Times are clamped to the track, so a point stamped slightly past the end stays inside the
    // frame.
    const auto xOf = [&] (double t) { return plot.getX() + plot.getWidth() * (float) juce::jlimit (0.0, 1.0, t / seconds); };
    // Zero lies in the middle and positive offsets go up. With a limit of 200 and a plot 104
    // pixels high, 100 samples are drawn 26 pixels above the centre.
    const auto yOf = [&] (float v) { return plot.getCentreY() - plot.getHeight() * 0.5f * v / axis.limit; };

    drawFrame (g, plot);
    drawFrame (g, row.confidencePlot);
    // Frames and grids come before the curves, because the frames are filled and would paint over
    // anything drawn earlier.
    drawTimeAxis (g, row, seconds);

    g.setFont (juce::Font (10.0f));
    const int decimals = axis.step >= 1.0f ? 0 : 1;
    for (float v = -axis.limit; v <= axis.limit + axis.step * 0.01f; v += axis.step)
    {
        const float y = yOf (v);
        // The zero line is picked out with a tolerance, since adding steps up from the negative
        // limit may not arrive at exactly 0.
        g.setColour (std::fabs (v) < axis.step * 0.01f ? colours.muted : colours.outline);
        g.fillRect (juce::Rectangle<float> (plot.getX(), std::floor (y), plot.getWidth(), 1.0f));
        g.setColour (colours.muted);
        g.drawText (signedText (v, decimals), juce::Rectangle<float> (plot.getX() - leftAxisWidth, y - 6.0f, leftAxisWidth - 4.0f, 12.0f),
                    juce::Justification::centredRight, false);
        // The right-hand labels are the same grid lines in milliseconds: 100 samples at 48 kHz
        // read +2.08.
        g.drawText (signedText (v * 1000.0 / r.sampleRate, 2),
                    juce::Rectangle<float> (plot.getRight() + 4.0f, y - 6.0f, rightAxisWidth - 4.0f, 12.0f),
                    juce::Justification::centredLeft, false);
    }
    g.drawText ("samples", juce::Rectangle<float> (plot.getX() - leftAxisWidth, plot.getY() - 16.0f, leftAxisWidth - 4.0f, 12.0f),
                juce::Justification::centredRight, false);
    g.drawText ("ms", juce::Rectangle<float> (plot.getRight() + 4.0f, plot.getY() - 16.0f, rightAxisWidth, 12.0f),
                juce::Justification::centredLeft, false);

    // The alignment in force: flat between commits, in the colour of its polarity, and along the
    // trajectory while it glided after a moving source.
    float offset = 0.0f;
    int polarity = +1;
    // Together with `offset` and `polarity` this is the state the line is drawn from. It starts at
    // 0 samples and normal polarity, which is what the stretch before the first commit shows.
    double from = 0.0;
    size_t glided = 0;   // trajectory points drawn so far
    // Draws from the current state up to `to`: first through the trajectory points due by then,
    // moving the state along, then flat for the rest. `glided` lives outside, so no point is drawn
    // twice. Commits and trajectory have to be in order of time.
    const auto segment = [&] (double to) {
        g.setColour (polarityColour (polarity));
        for (; glided < r.trajectory.size() && r.trajectory[glided].seconds <= to; ++glided)
        {
            const auto& p = r.trajectory[glided];
            g.drawLine (xOf (from), yOf (offset), xOf (p.seconds), yOf (p.offsetSamples), 2.5f);
            from = p.seconds;
            offset = p.offsetSamples;
        }
        g.drawLine (xOf (from), yOf (offset), xOf (to), yOf (offset), 2.5f);
    };
    // The stretch before a commit must be drawn before the state changes, or it would get the new
    // offset and colour. The thin upright line then marks the jump from the old offset to the new
    // one.
    for (const auto& c : r.commits)
    {
        segment (c.seconds);
        g.setColour (colours.muted);
        g.drawLine (xOf (c.seconds), yOf (offset), xOf (c.seconds), yOf (c.offsetSamples), 1.0f);
        offset = c.offsetSamples;
        polarity = c.polarity;
        from = c.seconds;
    }
    // Carries the last state to the end of the track. With no commits and no trajectory, this
    // alone draws a flat line at zero.
    segment (seconds);
    // A second pass, so that no later stretch of the line runs over a dot.
    for (const auto& c : r.commits)
    {
        const auto dot = juce::Rectangle<float> (commitRadius * 2.0f, commitRadius * 2.0f).withCentre ({ xOf (c.seconds), yOf (c.offsetSamples) });
        g.setColour (polarityColour (c.polarity));
        g.fillEllipse (dot);
        g.setColour (colours.text);
        g.drawEllipse (dot, 1.0f);
    }

    // Confidence over time, 0 at the strip's bottom and 1 at its top.
    const auto& strip = row.confidencePlot;
    // A single point makes no line, so the strip then stays empty.
    if (r.timeline.size() >= 2)
    {
        juce::Path line, fill;
        for (size_t i = 0; i < r.timeline.size(); ++i)
        {
            const auto& p = r.timeline[i];
            const juce::Point<float> at { xOf (p.seconds), strip.getBottom() - strip.getHeight() * juce::jlimit (0.0f, 1.0f, p.confidence) };
            // The two paths start differently: the line at the first value, the fill on the bottom
            // edge below it. The fill then rises to that value and is brought back down after the
            // loop, which closes the area under the curve.
            if (i == 0)
            {
                line.startNewSubPath (at);
                fill.startNewSubPath (at.withY (strip.getBottom()));
            }
            else
            {
                line.lineTo (at);
            }
            fill.lineTo (at);
        }
        fill.lineTo (xOf (r.timeline.back().seconds), strip.getBottom());
        fill.closeSubPath();
        g.setColour (colours.accent.withAlpha (0.18f));
        g.fillPath (fill);
        g.setColour (colours.accent);
        g.strokePath (line, juce::PathStrokeType (1.5f));
    }
    g.setColour (colours.muted);
    g.drawText ("confidence", juce::Rectangle<float> (strip.getX() - leftAxisWidth - 8.0f, strip.getY(), leftAxisWidth + 4.0f, strip.getHeight()),
                juce::Justification::centredRight, false);
    g.drawText ("1", juce::Rectangle<float> (strip.getRight() + 4.0f, strip.getY() - 4.0f, 20.0f, 10.0f), juce::Justification::centredLeft, false);
    g.drawText ("0", juce::Rectangle<float> (strip.getRight() + 4.0f, strip.getBottom() - 6.0f, 20.0f, 10.0f), juce::Justification::centredLeft, false);
}

// Picks the sentence for the title line. The reason comes first, because a processed track whose
// file could not be written must show that and not its offset. Offset and polarity are worded only
// after the case of nothing found is out of the way.
juce::String findingsText (const TrackResult& t)
{
    const auto& r = t.outcome;
    if (! t.processed || t.verdict == Verdict::notWritten)
        return t.reason;
    if (t.verdict == Verdict::nothingFound)
        return "no lag within " + rangeLabel (t.settings.rangeIndex) + " was confirmed";
    juce::String text = signedText (r.offsetSamples, 2) + " samples (" + signedText (r.offsetMs, 3) + " ms), "
                        + directionWording (r.offsetSamples) + ", " + (r.polarity < 0 ? "inverted" : "normal polarity");
    // A negative time stands for no commit at all, which here reads as a track that was already in
    // time.
    text << (r.firstCommitSeconds >= 0.0 ? "; first commit " + juce::String (r.firstCommitSeconds, 3) + " s"
                                         : juce::String ("; already in time"));
    return text;
}

// The title line is filled from the left by cutting each text's width off `title`, so the order of
// these calls is the order on the picture. Texts that do not fit are shortened with an ellipsis.
void drawTrackCard (juce::Graphics& g, const PlotRow& row, const TrackResult& t, int number, bool phaseColumn)
{
    brisquel::drawCard (g, row.card, colours);

    auto title = juce::Rectangle<float> (row.card.getX() + cardPadding, row.card.getY() + 8.0f,
                                         row.card.getWidth() - 2.0f * cardPadding, 18.0f);
    const juce::Font nameFont (15.0f, juce::Font::bold);
    const auto name = juce::String (number) + "  " + t.input.getFileName();
    g.setFont (nameFont);
    g.setColour (colours.text);
    g.drawText (name, title, juce::Justification::centredLeft, true);
    title.removeFromLeft (nameFont.getStringWidthFloat (name) + 14.0f);

    const juce::Font verdictFont (13.0f, juce::Font::bold);
    const juce::String verdict (verdictWord (t.verdict));
    g.setFont (verdictFont);
    g.setColour (verdictColour (t.verdict));
    g.drawText (verdict, title, juce::Justification::centredLeft, true);
    title.removeFromLeft (verdictFont.getStringWidthFloat (verdict) + 10.0f);

    g.setFont (juce::Font (13.0f));
    g.setColour (colours.muted);
    const auto settings = rangeLabel (t.settings.rangeIndex) + ", " + (t.settings.spectral ? "time + spectral" : "time")
                          + ", polarity " + polarityModeName (t.settings.polarityMode);
    g.drawText (settings, title, juce::Justification::centredRight, true);
    g.setColour (colours.text);
    // The settings stand at the right end of the same rectangle, so their width and a gap are
    // taken off first to keep the two texts from overlapping.
    g.drawText (findingsText (t), title.withTrimmedRight (juce::Font (13.0f).getStringWidthFloat (settings) + 16.0f),
                juce::Justification::centredLeft, true);

    if (! t.processed)
    {
        g.setColour (colours.muted);
        g.setFont (juce::Font (14.0f));
        g.drawText ("not processed", row.card.withTrimmedTop (titleHeight), juce::Justification::centred, false);
        return;
    }

    const auto& r = t.outcome;
    drawOffsetPlot (g, row, r);

    auto meters = row.meters;
    brisquel::drawMeter (g, meters.removeFromTop (46.0f), "Correlation before", (float) r.correlationBefore, true, colours);
    brisquel::drawMeter (g, meters.removeFromTop (46.0f), "Correlation after", (float) r.correlationAfter, true, colours);
    brisquel::drawMeter (g, meters.removeFromTop (46.0f), "Detection confidence", r.confidence, false, colours);

    // Decided for the whole picture, not for this card: a track in time mode gets the panel too
    // when another track is spectral, and its own mode is passed along.
    if (phaseColumn)
    {
        // Borrows the outcome's arrays without copying them. The count comes from bandCentreHz, so
        // the phase and coherence arrays must be at least as long.
        const brisquel::BandCurve bands { r.bandCentreHz.data(), r.bandPhase.data(), r.bandCoherence.data(),
                                          (int) r.bandCentreHz.size() };
        brisquel::drawPhaseCorrectionPanel (g, row.phasePanel, bands, t.settings.spectral, colours);
    }
}

void drawHeader (juce::Graphics& g, const SessionReport& report, int width)
{
    int aligned = 0;
    for (const auto& t : report.tracks)
        aligned += t.verdict == Verdict::aligned ? 1 : 0;
    const auto n = (int) report.tracks.size();
    const auto area = juce::Rectangle<float> (margin, 10.0f, (float) width - 2.0f * margin, 24.0f);
    g.setColour (colours.text);
    g.setFont (juce::Font (19.0f, juce::Font::bold));
    const bool stereo = report.options.stereo != 0;
    // With --stereo the reference name is shown as it stands; otherwise it is a path, of which
    // only the file name is shown.
    g.drawText ("Brisquel: " + juce::String (n) + (n == 1 ? " track" : " tracks") + " aligned to "
                    + (stereo ? report.referenceName : juce::File (report.referenceName).getFileName()),
                area, juce::Justification::centredLeft, true);
    g.setColour (colours.muted);
    g.setFont (juce::Font (13.0f));
    g.drawText (juce::String (aligned) + " of " + juce::String (n) + " aligned; " + juce::String (report.sampleRate, 0)
                    + " Hz, response " + responseName (report.options.responseIndex) + ", latency removed",
                area.translated (0.0f, 22.0f), juce::Justification::centredLeft, true);

    // Legend, right-aligned in the subtitle's line.
    auto legend = area.translated (0.0f, 22.0f);
    // Each call cuts its entry off the right end of `legend`, so the entries appear in reverse
    // order of the calls, with "confidence" outermost. The 30 pixels beyond the text hold the
    // mark, which is 18 wide.
    const auto key = [&] (const juce::String& label, juce::Colour colour, bool dot) {
        const float w = juce::Font (13.0f).getStringWidthFloat (label);
        auto item = legend.removeFromRight (w + 30.0f);
        legend.removeFromRight (14.0f);
        g.setColour (colours.muted);
        g.drawText (label, item.removeFromRight (w), juce::Justification::centredLeft, false);
        g.setColour (colour);
        const auto mark = item.withSizeKeepingCentre (18.0f, dot ? 8.0f : 3.0f);
        if (dot)
        {
            const auto circle = mark.withSizeKeepingCentre (commitRadius * 2.0f, commitRadius * 2.0f);
            g.fillEllipse (circle);
            g.setColour (colours.text);
            g.drawEllipse (circle, 1.0f);
        }
        else
        {
            g.fillRect (mark);
        }
    };
    key ("confidence", colours.accent.withAlpha (0.5f), false);
    key ("commit", colours.accent, true);
    key ("offset, inverted", colours.warning, false);
    key ("offset in force, normal", colours.accent, false);
}
}   // namespace

// Pure geometry with no drawing. Three tracks give a height of 64 + 3 * 236 = 772, and a count of
// zero or less leaves the header alone.
PlotLayout plotLayout (int trackCount, bool phaseColumn)
{
    PlotLayout layout;
    layout.width = plotWidth;
    layout.height = (int) (headerHeight + rowPitch * (float) juce::jmax (0, trackCount));
    for (int i = 0; i < trackCount; ++i)
    {
        PlotRow row;
        row.card = { margin, headerHeight + rowPitch * (float) i, (float) plotWidth - 2.0f * margin, cardHeight };
        auto content = row.card.reduced (cardPadding);
        // The content already starts one padding below the card's edge, so that part is taken off
        // the title height. The plots' area begins 44 pixels below the top of the card.
        content.removeFromTop (titleHeight - cardPadding + 8.0f);
        // Columns are cut from the right, and the offset plot gets what remains: 790 pixels wide
        // without the phase column and 394 with it.
        if (phaseColumn)
        {
            row.phasePanel = content.removeFromRight (phaseColumnWidth);
            content.removeFromRight (columnGap);
        }
        row.meters = content.removeFromRight (meterColumnWidth).withTrimmedTop (4.0f);
        content.removeFromRight (columnGap);
        auto plots = content.withTrimmedLeft (leftAxisWidth).withTrimmedRight (rightAxisWidth);
        plots.removeFromTop (12.0f);   // the axis titles
        // Axis titles, plot, gap and strip use 156 of the 168 pixels available. The rest, with the
        // card's padding, takes the time labels under the strip.
        row.offsetPlot = plots.removeFromTop (offsetPlotHeight);
        plots.removeFromTop (confidenceGap);
        row.confidencePlot = plots.removeFromTop (confidencePlotHeight);
        layout.rows.push_back (row);
    }
    return layout;
}

// The limit is a whole number of steps with at least a tenth of headroom. For 137.42 samples the
// step is 100 and the limit 200; for 41.7 both are 50; for 0 the smallest limit applies and gives
// a step of 1 and a limit of 3.
OffsetAxis offsetAxisFor (float largestOffsetSamples)
{
    constexpr float smallestLimit = 2.0f;   // an empty or tiny offset still gets a readable axis
    const float largest = juce::jmax (smallestLimit, std::fabs (largestOffsetSamples));
    OffsetAxis axis;
    axis.step = niceAtLeast (largest * 0.5f);
    axis.limit = axis.step * std::ceil (largest * 1.1f / axis.step);
    return axis;
}

juce::Image drawPlot (const SessionReport& report)
{
    // One spectral track gives every card the phase column, so that the plots and meters line up
    // from card to card.
    bool phaseColumn = false;
    for (const auto& t : report.tracks)
        phaseColumn = phaseColumn || t.settings.spectral;
    const auto layout = plotLayout ((int) report.tracks.size(), phaseColumn);

    // The software type keeps the pixels in ordinary memory and draws with JUCE's own renderer, so
    // the picture needs no window or native graphics context.
    juce::Image image (juce::Image::ARGB, layout.width, layout.height, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (colours.background);
    drawHeader (g, report, layout.width);
    for (size_t i = 0; i < report.tracks.size(); ++i)
        drawTrackCard (g, layout.rows[i], report.tracks[i], (int) i + 1, phaseColumn);
    return image;
}

juce::String writePlot (const SessionReport& report, const juce::File& file)
{
    const auto image = drawPlot (report);
    // The PNG is encoded in memory first, so a failed encoding leaves an existing file untouched.
    // The directory test has to come before the replacement, which expects a file's path.
    juce::MemoryOutputStream png;
    if (! juce::PNGImageFormat().writeImageToStream (image, png) || file.isDirectory()
        || ! file.replaceWithData (png.getData(), png.getDataSize()))
        return "cannot write the picture '" + file.getFullPathName() + "'";
    return {};
}
}   // namespace aligner
