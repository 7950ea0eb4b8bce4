// brisquel-align on sessions: many tracks against one reference, each through its own instance as
// an Align member of one group, with a row, a file and a picture per track.
#include "AlignerTestSupport.h"
#include "AlignerPlot.h"

#include "editor/Palette.h"

using namespace alignertest;

namespace
{
constexpr double rate = 48000.0;
constexpr double seconds = 2.5;   // locks in about 0.4 s; long enough to show the lock in the picture

class AlignerSession : public AlignerFiles
{
protected:
    // The reference and tracks of one musical performance, the reference written as ref.wav.
    signals::Session writeSession (std::vector<signals::TrackRecipe> tracks)
    {
        signals::SessionRecipe sessionRecipe;
        sessionRecipe.seconds = seconds;
        sessionRecipe.musical = true;
        sessionRecipe.seed = 9;
        sessionRecipe.tracks = std::move (tracks);
        auto made = signals::makeSession (sessionRecipe);
        writeFile (path ("ref.wav"), toBuffer (made.reference, 1), rate, Format::wav24);
        return made;
    }

    void writeUnrelated (const char* name, uint32_t seed)
    {
        signals::PairRecipe other;
        other.seconds = seconds;
        other.seed = seed;
        writeFile (path (name), toBuffer (signals::makePair (other).reference, 1), rate, Format::wav24);
    }

    juce::String full (const char* name) const { return path (name).getFullPathName(); }
};

// The table row of a track: the line that starts with its file name.
std::string rowOf (const std::string& table, const std::string& name)
{
    std::istringstream lines (table);
    for (std::string line; std::getline (lines, line);)
        if (line.rfind (name + " ", 0) == 0)
            return line;
    return {};
}

bool contains (const std::string& text, const char* part) { return text.find (part) != std::string::npos; }

// Pixels within `radius` of `centre` close to `colour`: proves a curve of that colour runs there.
int pixelsNear (const juce::Image& image, juce::Point<float> centre, int radius, juce::Colour colour)
{
    constexpr int tolerance = 40;
    int n = 0;
    for (int y = (int) centre.y - radius; y <= (int) centre.y + radius; ++y)
        for (int x = (int) centre.x - radius; x <= (int) centre.x + radius; ++x)
        {
            const auto p = image.getPixelAt (x, y);
            n += std::abs (p.getRed() - colour.getRed()) <= tolerance && std::abs (p.getGreen() - colour.getGreen()) <= tolerance
                         && std::abs (p.getBlue() - colour.getBlue()) <= tolerance
                     ? 1
                     : 0;
        }
    return n;
}

// Where a track's offset curve lies at `t` seconds in its row, on the axis its commits set.
juce::Point<float> offsetPoint (const aligner::PlotRow& row, const juce::var& track, double t, float offset)
{
    float largest = 0.0f;
    for (const auto& c : *track["commits"].getArray())
        largest = std::max (largest, std::fabs ((float) (double) c["offsetSamples"]));
    const auto axis = aligner::offsetAxisFor (largest);
    const auto& plot = row.offsetPlot;
    return { plot.getX() + plot.getWidth() * (float) (t / seconds),
             plot.getCentreY() - plot.getHeight() * 0.5f * offset / axis.limit };
}
}   // namespace

TEST_F (AlignerSession, lateEarlyInvertedAndUnrelatedTracksGetTheirRowsFilesAndPicture)
{
    const auto made = writeSession ({ { 61.3 }, { -23.8, true } });
    writeFile (path ("late.wav"), toBuffer (made.tracks[0], 2), rate, Format::wav16);
    writeFile (path ("early.wav"), toBuffer (made.tracks[1], 1), rate, Format::wavFloat);
    writeUnrelated ("unrelated.wav", 77);

    const auto r = runAligner ({ "--reference", full ("ref.wav"), full ("late.wav"), full ("early.wav"), full ("unrelated.wav"),
                                 "--out-dir", full ("out"), "--report", full ("report.json"), "--plot", full ("plot.png") });
    EXPECT_EQ (r.exitCode, 4) << r.out << r.err;   // some aligned, some not

    const auto late = rowOf (r.out, "late.wav"), early = rowOf (r.out, "early.wav"), unrelated = rowOf (r.out, "unrelated.wav");
    for (const char* part : { "aligned", "+61.3", "track late, pulled earlier", "normal" })
        EXPECT_TRUE (contains (late, part)) << part << "\n"
                                            << r.out;
    for (const char* part : { "aligned", "-23.8", "track early, delayed", "inverted" })
        EXPECT_TRUE (contains (early, part)) << part << "\n"
                                             << r.out;
    EXPECT_TRUE (contains (unrelated, "nothing found")) << r.out;
    EXPECT_TRUE (contains (r.out, "2 of 3 tracks aligned")) << r.out;

    const auto report = juce::JSON::parse (path ("report.json"));
    const auto& tracks = report["tracks"];
    ASSERT_EQ (tracks.size(), 3);
    EXPECT_NEAR ((double) tracks[0]["offset"]["samples"], 61.3, 0.05);
    EXPECT_EQ (tracks[0]["polarity"].toString(), "normal");
    EXPECT_NEAR ((double) tracks[1]["offset"]["samples"], -23.8, 0.05);
    EXPECT_EQ (tracks[1]["polarity"].toString(), "inverted");
    EXPECT_EQ (tracks[1]["offset"]["direction"].toString(), "track early, delayed");
    EXPECT_EQ (tracks[2]["result"].toString(), "nothing found");
    EXPECT_FALSE ((bool) tracks[2]["found"]);
    EXPECT_EQ ((int) report["aligned"], 2);
    for (int i = 0; i < 3; ++i)
        EXPECT_GE (tracks[i]["offsetOverTime"].size(), 5) << i;

    // Same length, channels and sample format as each input, latency removed.
    const int n = (int) made.reference.size();
    double fileRate = 0.0;
    bool floatingPoint = true;
    int bits = 0;
    const auto lateOut = readFile (path ("out/late-aligned.wav"), &fileRate, &floatingPoint, &bits);
    ASSERT_EQ (lateOut.getNumChannels(), 2);
    ASSERT_EQ (lateOut.getNumSamples(), n);
    EXPECT_EQ (bits, 16);
    EXPECT_FALSE (floatingPoint);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_GE (correlation (lateOut.getReadPointer (ch), made.reference.data(), n - 48000, n), 0.99) << ch;
    const auto earlyOut = readFile (path ("out/early-aligned.wav"), nullptr, &floatingPoint);
    ASSERT_EQ (earlyOut.getNumSamples(), n);
    EXPECT_TRUE (floatingPoint);
    EXPECT_GE (correlation (earlyOut.getReadPointer (0), made.reference.data(), n - 48000, n), 0.99);   // inversion undone
    EXPECT_TRUE (path ("out/unrelated-aligned.wav").existsAsFile());                                    // the track unchanged

    // The picture: the size its layout asks for; each offset curve where its row's axis puts it, in its polarity's colour.
    const auto image = juce::ImageFileFormat::loadFrom (path ("plot.png"));
    const auto layout = aligner::plotLayout (3, false);
    ASSERT_EQ (image.getWidth(), 1200);
    ASSERT_EQ (image.getHeight(), 64 + 236 * 3);
    EXPECT_EQ (image.getHeight(), layout.height);
    const auto& colours = brisquel::printPalette;
    const double t = 2.0;   // well after the lock
    EXPECT_GT (pixelsNear (image, offsetPoint (layout.rows[0], tracks[0], t, 61.3f), 1, colours.accent), 0);
    EXPECT_EQ (pixelsNear (image, offsetPoint (layout.rows[0], tracks[0], t, 0.0f), 2, colours.accent), 0);
    EXPECT_GT (pixelsNear (image, offsetPoint (layout.rows[1], tracks[1], t, -23.8f), 1, colours.warning), 0);
    EXPECT_EQ (pixelsNear (image, offsetPoint (layout.rows[1], tracks[1], t, -23.8f), 1, colours.accent), 0);
    EXPECT_GT (pixelsNear (image, offsetPoint (layout.rows[2], tracks[2], t, 0.0f), 1, colours.accent), 0);
    // The confidence strip of the locked track is filled well above its bottom edge by then.
    const auto& strip = layout.rows[0].confidencePlot;
    const float confidence = (float) (double) tracks[0]["offsetOverTime"][4]["confidence"];   // at 2.0 s
    EXPECT_GT (confidence, 0.3f);
    // clang-format off
    EXPECT_GT (pixelsNear (image, { offsetPoint (layout.rows[0], tracks[0], t, 0.0f).x,
                                    strip.getBottom() - strip.getHeight() * confidence }, 1, colours.accent), 0);
    // clang-format on
}

TEST_F (AlignerSession, unreadableOtherRateAndShortTracksGetTheirRowsAndTheOthersStillAlign)
{
    const auto made = writeSession ({ { 30.0 } });
    writeFile (path ("good.wav"), toBuffer (made.tracks[0], 1), rate, Format::wav24);
    writeFile (path ("rate.wav"), toBuffer (made.tracks[0], 1), 44100.0, Format::wav24);
    writeFile (path ("short.wav"), toBuffer ({ made.tracks[0].begin(), made.tracks[0].begin() + 8000 }, 1), rate, Format::wav24);
    path ("garbage.wav").replaceWithText ("not audio, just text in a file named .wav");

    const auto r = runAligner ({ "--reference", full ("ref.wav"), full ("rate.wav"), full ("garbage.wav"), full ("good.wav"),
                                 full ("missing.wav"), full ("short.wav"), "--report", full ("report.json") });
    EXPECT_EQ (r.exitCode, 4) << r.out << r.err;
    EXPECT_TRUE (contains (rowOf (r.out, "good.wav"), "aligned")) << r.out;
    EXPECT_TRUE (contains (rowOf (r.out, "rate.wav"), "other rate")) << r.out;
    EXPECT_TRUE (contains (rowOf (r.out, "garbage.wav"), "unreadable")) << r.out;
    EXPECT_TRUE (contains (rowOf (r.out, "missing.wav"), "unreadable")) << r.out;
    EXPECT_TRUE (contains (rowOf (r.out, "short.wav"), "too short")) << r.out;
    for (const char* reason : { "rate.wav: the sample rates differ (reference 48000 Hz, track 44100 Hz)",
                                "not a readable WAV, AIFF or FLAC file", "missing.wav': no such file",
                                "short.wav: the track is shorter than one analysis frame (8000 samples; 8192 needed" })
        EXPECT_TRUE (contains (r.out, reason)) << reason << "\n"
                                               << r.out;

    EXPECT_TRUE (path ("good-aligned.wav").existsAsFile());
    for (const char* name : { "rate-aligned.wav", "garbage-aligned.wav", "missing-aligned.wav", "short-aligned.wav" })
        EXPECT_FALSE (path (name).exists()) << name;

    const auto report = juce::JSON::parse (path ("report.json"));
    EXPECT_EQ (report["tracks"][0]["result"].toString(), "other rate");
    EXPECT_TRUE (report["tracks"][0]["reason"].toString().contains ("sample rates differ"));
    EXPECT_FALSE (report["tracks"][0].hasProperty ("offset"));
    EXPECT_TRUE (report["tracks"][0]["output"].isVoid());
    EXPECT_NEAR ((double) report["tracks"][2]["offset"]["samples"], 30.0, 0.05);

    // Nothing that could be read: the run itself failed.
    const auto none = runAligner ({ "--reference", full ("ref.wav"), full ("garbage.wav"), full ("rate.wav") });
    EXPECT_EQ (none.exitCode, 1) << none.out << none.err;
    // Read, but nothing found in any of them.
    writeUnrelated ("unrelated.wav", 78);
    EXPECT_EQ (runAligner ({ "--reference", full ("ref.wav"), full ("unrelated.wav") }).exitCode, 3);
}

TEST_F (AlignerSession, perTrackOptionsApplyToThatTrackOnly)
{
    // 700 samples is 14.6 ms: beyond the +/-5 ms given for all, within a track's own +/-20 ms. The
    // all-pass leaves a phase difference around 1 kHz that only the spectral mode takes away.
    const auto made = writeSession ({ { 700.0 }, { 40.0 }, { 40.0, false, false, 1000.0 } });
    writeFile (path ("far.wav"), toBuffer (made.tracks[0], 1), rate, Format::wav24);
    writeFile (path ("far-too.wav"), toBuffer (made.tracks[0], 1), rate, Format::wav24);
    writeFile (path ("spectral.wav"), toBuffer (made.tracks[2], 1), rate, Format::wav24);
    writeFile (path ("forced.wav"), toBuffer (made.tracks[1], 1), rate, Format::wav24);
    path ("session.txt").replaceWithText ("# from a file: a relative path starts at its folder\n\nspectral.wav:mode=spectral\n");

    const auto r = runAligner ({ "--reference", full ("ref.wav"), "--range", "5", full ("far.wav") + ":range=20", full ("far-too.wav"),
                                 "--session", full ("session.txt"), full ("forced.wav") + ":polarity=invert",
                                 "--report", full ("report.json"), "--plot", full ("plot.png") });
    EXPECT_EQ (r.exitCode, 4) << r.out << r.err;
    const auto report = juce::JSON::parse (path ("report.json"));
    const auto& tracks = report["tracks"];
    ASSERT_EQ (tracks.size(), 4);

    struct Expected
    {
        const char* range;
        const char* mode;
        const char* polarityMode;
        const char* result;
        const char* polarity;
    };
    const Expected expected[] = {
        { "+/-20 ms", "time", "auto", "aligned", "normal" },       // far.wav:range=20
        { "+/-5 ms", "time", "auto", "nothing found", nullptr },   // far-too.wav, as given for all
        { "+/-5 ms", "spectral", "auto", "aligned", "normal" },    // the session file's line
        { "+/-5 ms", "time", "invert", "aligned", "inverted" },    // forced.wav:polarity=invert
    };
    for (int i = 0; i < 4; ++i)
    {
        const auto& t = tracks[i];
        const auto& e = expected[i];
        EXPECT_EQ (t["settings"]["range"].toString(), e.range) << i;
        EXPECT_EQ (t["settings"]["mode"].toString(), e.mode) << i;
        EXPECT_EQ (t["settings"]["polarity"].toString(), e.polarityMode) << i;
        EXPECT_EQ (t["result"].toString(), e.result) << i << "\n"
                                                     << r.out;
        if (e.polarity != nullptr)
            EXPECT_EQ (t["polarity"].toString(), e.polarity) << i;
        EXPECT_EQ (t.hasProperty ("phasePerBand"), i == 2) << i;
    }
    EXPECT_NEAR ((double) tracks[0]["offset"]["samples"], 700.0, 0.05);
    // One group, one latency: the largest a member needs (the spectral one's), and exactly that is
    // taken out of every track, the time-mode ones too.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ ((int) tracks[i]["latencySamples"], (int) tracks[0]["latencySamples"]) << i;
    EXPECT_GT ((int) tracks[0]["latencySamples"], 2048);
    const auto farOut = readFile (path ("far-aligned.wav"));
    const int n = farOut.getNumSamples();
    ASSERT_EQ (n, (int) made.reference.size());
    // Its last 700 samples have no track left to pull earlier: they are silence.
    EXPECT_GE (correlation (farOut.getReadPointer (0), made.reference.data(), n - 48700, n - 700), 0.99);
    EXPECT_NEAR ((double) tracks[2]["offset"]["samples"], 40.0, 1.5);   // an all-pass has no single delay
    EXPECT_TRUE (tracks[2]["track"].toString().endsWith ("spectral.wav"));
    double largestPhase = 0.0;   // the processor of this track alone ran the spectral stage
    for (const auto& band : *tracks[2]["phasePerBand"].getArray())
        largestPhase = std::max (largestPhase, std::fabs ((double) band["degrees"]));
    EXPECT_GT (largestPhase, 45.0);

    // Only the spectral track's phase panel is drawn active: its curve in the accent colour.
    const auto image = juce::ImageFileFormat::loadFrom (path ("plot.png"));
    const auto layout = aligner::plotLayout (4, true);
    ASSERT_EQ (image.getHeight(), layout.height);
    const auto panelAccent = [&] (int row) {
        const auto area = layout.rows[(size_t) row].phasePanel.toNearestInt();
        return pixelsNear (image, area.getCentre().toFloat(), area.getHeight() / 2 - 24, brisquel::printPalette.accent);
    };
    EXPECT_GT (panelAccent (2), 20);
    EXPECT_EQ (panelAccent (0), 0);
}

TEST_F (AlignerSession, membersAnalyseExactlyWhatTheSideChainAnalyses)
{
    // Small blocks let the Reference run far ahead of the members; whatever the pacing, every member
    // must be fed every position once, so it learns exactly what the side-chain instance learns.
    writePair (47.25, rate, seconds, 1, 1);
    for (const char* copy : { "copy1.wav", "copy2.wav" })
        ASSERT_TRUE (path ("track.wav").copyFileTo (path (copy)));

    auto pairArguments = filesArguments();
    pairArguments.addArray ({ "--block", "64", "--report", full ("pair.json") });
    ASSERT_EQ (runAligner (pairArguments).exitCode, 0);
    const auto r = runAligner ({ "--reference", full ("ref.wav"), full ("track.wav"), full ("copy1.wav"), full ("copy2.wav"),
                                 "--block", "64", "--jobs", "3", "--out-dir", full ("out"), "--report", full ("session.json") });
    ASSERT_EQ (r.exitCode, 0) << r.out << r.err;

    const auto pair = juce::JSON::parse (path ("pair.json"));
    const auto session = juce::JSON::parse (path ("session.json"));
    for (int i = 0; i < 3; ++i)
    {
        const auto& t = session["tracks"][i];
        EXPECT_EQ ((double) t["offset"]["samples"], (double) pair["offset"]["samples"]) << i;
        EXPECT_EQ (t["commits"].size(), pair["commits"].size()) << i;
        // A member feeds its analysis after its block's output, so a commit shows up to a block later.
        EXPECT_NEAR ((double) t["firstCommitSeconds"], (double) pair["firstCommitSeconds"], 64.0 / rate) << i;
    }
}
