// brisquel-align on real files: what it accepts, what it refuses, and what it writes.
#include "AlignerTestSupport.h"

using namespace alignertest;

// A negative lag means the track runs ahead of the reference, so lining it up means delaying it.
// The pair is inverted too, so the run has to correct polarity as well as time. The same answer is
// checked in three places: the printed text, the rendered file and the JSON report.
TEST_F (AlignerFiles, alignsSoTheOutputLinesUpSampleForSampleWithTheReference)
{
    const auto pair = writePair (-73.6, 48000.0, 3.0, 1, 1);
    auto arguments = filesArguments();
    arguments.addArray ({ "--report", path ("report.json").getFullPathName() });
    const auto r = runAligner (arguments);
    ASSERT_EQ (r.exitCode, 0) << r.err;
    EXPECT_NE (r.out.find ("-73.6"), std::string::npos) << r.out;
    EXPECT_NE (r.out.find ("track early, delayed"), std::string::npos) << r.out;
    EXPECT_NE (r.out.find ("inverted"), std::string::npos) << r.out;

    const auto aligned = readFile (path ("out.wav"));
    // The render must be exactly as long as the track. The plug-in's latency, 498 samples in the
    // report below, may therefore not show up as extra samples, and the correlation below would
    // expose it as a shift.
    ASSERT_EQ (aligned.getNumSamples(), (int) pair.track.size());
    ASSERT_EQ (aligned.getNumChannels(), 1);
    const int n = aligned.getNumSamples();
    // Only the last second is compared, samples 96000 to 144000 of the 3 s, because the audio
    // before the first commit may not be aligned yet. The correlation is taken at lag 0 and keeps
    // its sign: a track with the right delay but still inverted would come out near -1 and fail.
    EXPECT_GE (correlation (aligned.getReadPointer (0), pair.reference.data(), n - 48000, n), 0.99);

    const auto report = juce::JSON::parse (path ("report.json"));
    ASSERT_TRUE (report.isObject());
    EXPECT_NEAR ((double) report["offset"]["samples"], -73.6, 0.05);
    // 48 samples make a millisecond at 48 kHz, so -73.6 samples are about -1.533 ms.
    EXPECT_NEAR ((double) report["offset"]["milliseconds"], -73.6 / 48.0, 0.002);
    EXPECT_EQ (report["offset"]["direction"].toString(), "track early, delayed");
    EXPECT_EQ (report["polarity"].toString(), "inverted");
    EXPECT_TRUE ((bool) report["found"]);
    // The default Range of 10 ms is 480 samples at 48 kHz, and 18 more make 498.
    EXPECT_EQ ((int) report["latencySamples"], 498);
    // One analysis frame of 8192 samples lasts about 0.17 s at 48 kHz, so the lower limit rules
    // out a commit made on a single frame; the upper limit catches a lock that has become slower.
    EXPECT_GT ((double) report["firstCommitSeconds"], 0.3);
    EXPECT_LT ((double) report["firstCommitSeconds"], 0.45);
    EXPECT_GE ((double) report["correlationAfter"], 0.99);
    EXPECT_GT ((double) report["confidence"], 0.5);
    ASSERT_TRUE (report["offsetOverTime"].isArray());
    EXPECT_EQ (report["offsetOverTime"].size(), 7);   // every half second of 3 s, both ends included
    // The first entry is for time 0, before anything is committed, so the offset is exactly zero
    // there. The last one, at 3.0 s, has to show the final value.
    EXPECT_EQ ((double) report["offsetOverTime"][0]["offsetSamples"], 0.0);
    EXPECT_NEAR ((double) report["offsetOverTime"][6]["offsetSamples"], -73.6, 0.05);
}

struct ChannelMix
{
    // Ends up in the test's name through the generator lambda below, so it has to be unique and
    // made of letters and digits only.
    const char* name;
    int referenceChannels;
    int trackChannels;
};

// AlignerFiles already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class AlignerChannelMix : public AlignerFiles, public ::testing::WithParamInterface<ChannelMix>
{};

TEST_P (AlignerChannelMix, monoAndStereoFilesMix)
{
    const auto mix = GetParam();
    // Here the lag is positive, so the track is late and has to be advanced, by 41.3 samples or
    // about 0.94 ms at 44.1 kHz.
    const auto pair = writePair (41.3, 44100.0, 2.5, mix.referenceChannels, mix.trackChannels);
    const auto r = runAligner (filesArguments());
    ASSERT_EQ (r.exitCode, 0) << r.err;

    const auto aligned = readFile (path ("out.wav"));
    ASSERT_EQ (aligned.getNumChannels(), mix.trackChannels);
    const int n = aligned.getNumSamples();
    // The second channel was written at 0.8 times the level of the first, so one limit of 0.99 for
    // both relies on a correlation that does not depend on level.
    for (int ch = 0; ch < mix.trackChannels; ++ch)   // every track channel gets the same delay
        EXPECT_GE (correlation (aligned.getReadPointer (ch), pair.reference.data(), n - 44100, n), 0.99) << ch;
}

INSTANTIATE_TEST_SUITE_P (Layouts, AlignerChannelMix,
                          ::testing::Values (ChannelMix { "monoTrackStereoReference", 2, 1 },
                                             ChannelMix { "stereoTrackMonoReference", 1, 2 },
                                             ChannelMix { "stereoBoth", 2, 2 }),
                          [] (const auto& info) { return std::string (info.param.name); });

// The AIFF and FLAC runs check only that the files are accepted and aligned. The sample format of
// the output is checked in the last run, whose inputs are float WAV files.
TEST_F (AlignerFiles, readsAiffAndFlacAndKeepsFloatOutputFloat)
{
    writePair (12.0, 48000.0, 2.0, 1, 1, Format::aiff, "ref.aiff", "track.aiff");
    auto r = runAligner ({ "--reference", path ("ref.aiff").getFullPathName(), "--track",
                           path ("track.aiff").getFullPathName(), "--out", path ("a.wav").getFullPathName() });
    EXPECT_EQ (r.exitCode, 0) << r.err;

    writePair (12.0, 48000.0, 2.0, 1, 1, Format::flac, "ref.flac", "track.flac");
    r = runAligner ({ "--reference", path ("ref.flac").getFullPathName(), "--track",
                      path ("track.flac").getFullPathName(), "--out", path ("f.wav").getFullPathName() });
    EXPECT_EQ (r.exitCode, 0) << r.err;

    writePair (12.0, 48000.0, 2.0, 1, 1, Format::wavFloat);
    r = runAligner (filesArguments ("float.wav"));
    ASSERT_EQ (r.exitCode, 0) << r.err;
    // Starts as false because readFile leaves it untouched when the file cannot be opened; a
    // missing or broken output then fails the check below.
    bool floatingPoint = false;
    readFile (path ("float.wav"), nullptr, &floatingPoint);
    EXPECT_TRUE (floatingPoint);
}

TEST_F (AlignerFiles, stereoModeAlignsOneChannelToTheOther)
{
    signals::PairRecipe pairRecipe;
    pairRecipe.sampleRate = 48000.0;
    pairRecipe.seconds = 2.5;
    pairRecipe.lagSamples = 19.7;
    pairRecipe.musical = true;
    const auto pair = signals::makePair (pairRecipe);
    juce::AudioBuffer<float> stereo (2, (int) pair.track.size());
    stereo.copyFrom (0, 0, pair.reference.data(), stereo.getNumSamples());   // left: the reference
    stereo.copyFrom (1, 0, pair.track.data(), stereo.getNumSamples());       // right: late by 19.7
    // Written as float so that the samples survive the file unrounded; the exact comparison of the
    // left channel below depends on it.
    writeFile (path ("stereo.wav"), stereo, 48000.0, Format::wavFloat);

    const auto r = runAligner ({ "--stereo", "r-to-l", "--track", path ("stereo.wav").getFullPathName(), "--out",
                                 path ("out.wav").getFullPathName() });
    ASSERT_EQ (r.exitCode, 0) << r.err;
    EXPECT_NE (r.out.find ("+19.7"), std::string::npos) << r.out;

    const auto aligned = readFile (path ("out.wav"));
    ASSERT_EQ (aligned.getNumChannels(), 2);
    const int n = aligned.getNumSamples();
    // Exact equality also shows that the reference channel is neither delayed nor scaled on its
    // way through. Every 101st sample is enough to notice a shift or a change of gain.
    for (int i = 0; i < n; i += 101)   // the left channel leaves as it came in
        ASSERT_EQ (aligned.getSample (0, i), pair.reference[(size_t) i]) << i;
    EXPECT_GE (correlation (aligned.getReadPointer (1), pair.reference.data(), n - 48000, n), 0.99);

    // Several stereo tracks at once, each within itself.
    ASSERT_TRUE (path ("stereo.wav").copyFileTo (path ("second.wav")));
    // Tracks given without --track form a session, which writes into a folder instead of to one
    // --out file. Each output takes its track's name with "-aligned" added, so second.wav becomes
    // second-aligned.wav.
    const auto session = runAligner ({ "--stereo", "r-to-l", path ("stereo.wav").getFullPathName(),
                                       path ("second.wav").getFullPathName(), "--out-dir", path ("out").getFullPathName() });
    ASSERT_EQ (session.exitCode, 0) << session.out << session.err;
    EXPECT_NE (session.out.find ("2 of 2 tracks aligned"), std::string::npos) << session.out;
    const auto second = readFile (path ("out/second-aligned.wav"));
    ASSERT_EQ (second.getNumSamples(), n);
    EXPECT_GE (correlation (second.getReadPointer (1), pair.reference.data(), n - 48000, n), 0.99);
}

// The plug-in runs at the files' rate on every route: the latency is the 96 kHz Range's, and the
// lock comes after as many seconds as at 48 kHz (the frames grow with the rate).
TEST_F (AlignerFiles, runsThePlugInAtTheFilesRateOnEveryRoute)
{
    const auto pair = writePair (-37.8, 96000.0, 2.0, 1, 1);
    juce::AudioBuffer<float> stereo (2, (int) pair.track.size());
    stereo.copyFrom (0, 0, pair.reference.data(), stereo.getNumSamples());
    stereo.copyFrom (1, 0, pair.track.data(), stereo.getNumSamples());
    writeFile (path ("stereo.wav"), stereo, 96000.0, Format::wavFloat);
    // All the routes write to this one path, so each report has to be parsed before the next run
    // replaces it.
    const auto report = path ("report.json").getFullPathName();
    const auto track = path ("track.wav").getFullPathName();

    // In order: a single pair, a session with one track, and a stereo file aligned within itself.
    // The same lag lies behind all three, so one set of expectations fits them.
    const juce::StringArray routes[] = {
        { "--reference", path ("ref.wav").getFullPathName(), "--track", track, "--report", report },
        { "--reference", path ("ref.wav").getFullPathName(), track, "--out-dir", path ("group").getFullPathName(), "--report", report },
        { "--stereo", "r-to-l", "--track", path ("stereo.wav").getFullPathName(), "--report", report },
    };
    for (const auto& arguments : routes)
    {
        SCOPED_TRACE (arguments.joinIntoString (" ").toStdString());
        const auto r = runAligner (arguments);
        ASSERT_EQ (r.exitCode, 0) << r.err;
        const auto parsed = juce::JSON::parse (juce::File (report));
        // A session keeps its results in a "tracks" array, while the other two routes put the same
        // fields at the top level.
        const juce::var json = parsed.hasProperty ("tracks") ? parsed["tracks"][0] : parsed;   // a session's one track
        EXPECT_EQ ((int) json["latencySamples"], 978);                                         // ceil (10 ms x 96 kHz) + 18
        EXPECT_NEAR ((double) json["offset"]["samples"], -37.8, 0.05);
        EXPECT_GT ((double) json["firstCommitSeconds"], 0.3);
        EXPECT_LT ((double) json["firstCommitSeconds"], 0.5);
    }
}

// A track 64.6 ms late, beyond the near Ranges: found at +/-100 ms, whole sessions and single
// pairs alike, its render lined up with the reference; at the default +/-10 ms it is not found.
TEST_F (AlignerFiles, aLongRangeFindsAnOffsetBeyondTheNearRanges)
{
    const auto pair = writePair (3100.4, 48000.0, 5.0, 1, 1);   // 64.59 ms, inverted
    auto arguments = filesArguments();
    arguments.addArray ({ "--range", "100", "--report", path ("report.json").getFullPathName() });
    const auto r = runAligner (arguments);
    ASSERT_EQ (r.exitCode, 0) << r.err;
    const auto report = juce::JSON::parse (path ("report.json"));
    EXPECT_NEAR ((double) report["offset"]["samples"], 3100.4, 0.25);
    EXPECT_EQ ((int) report["latencySamples"], 4818);   // ceil (100 ms x 48 kHz) + 18
    EXPECT_EQ (report["settings"]["range"].toString(), "+/-100 ms");
    EXPECT_LT ((double) report["firstCommitSeconds"], 1.8);
    // The last 64.6 ms of the render come from beyond the track's end: the two seconds before them.
    const auto aligned = readFile (path ("out.wav"));
    // 3100.4 samples rounded up are 3101. With 240000 samples in 5 s, the window runs from 140899
    // to 236899 and so starts at about 2.9 s, well after the latest commit allowed above, 1.8 s.
    const int end = aligned.getNumSamples() - 3101;
    EXPECT_GE (correlation (aligned.getReadPointer (0), pair.reference.data(), end - 96000, end), 0.99);

    // The session sets the Range for this track alone, by a suffix on its path, instead of with
    // --range.
    const auto session = runAligner ({ "--reference", path ("ref.wav").getFullPathName(), path ("track.wav").getFullPathName() + ":range=100",
                                       "--out-dir", path ("session").getFullPathName() });
    EXPECT_EQ (session.exitCode, 0) << session.err;
    // Matches only the whole part of the offset, so the digits printed after the point are left
    // open.
    EXPECT_NE (session.out.find ("3100."), std::string::npos) << session.out;

    // The default Range reaches 480 samples either way, far short of 3100.4, so the same files
    // must now give exit code 3.
    const auto near = runAligner (filesArguments ("near.wav"));
    EXPECT_EQ (near.exitCode, 3) << near.out;
    EXPECT_NE (near.out.find ("not found"), std::string::npos) << near.out;
}

TEST_F (AlignerFiles, refusesMismatchedSampleRates)
{
    // writePair always writes two files, so the unwanted one of each pair goes to unused.wav. What
    // remains is a 48 kHz ref.wav beside a 44.1 kHz track.wav.
    writePair (10.0, 48000.0, 1.0, 1, 1, Format::wav24, "ref.wav", "unused.wav");
    writePair (10.0, 44100.0, 1.0, 1, 1, Format::wav24, "unused.wav", "track.wav");
    const auto r = runAligner (filesArguments());
    EXPECT_EQ (r.exitCode, 1);
    EXPECT_NE (r.err.find ("sample rates differ (reference 48000 Hz, track 44100 Hz)"), std::string::npos) << r.err;
    EXPECT_FALSE (path ("out.wav").exists());
}

TEST_F (AlignerFiles, refusesMissingAndUnreadableFiles)
{
    writePair (10.0, 48000.0, 1.0, 1, 1);
    auto arguments = filesArguments();
    // Index 3 is the path after --track in the list that filesArguments builds.
    arguments.set (3, path ("nothing-here.wav").getFullPathName());
    auto r = runAligner (arguments);
    EXPECT_EQ (r.exitCode, 1);
    EXPECT_NE (r.err.find ("nothing-here.wav': no such file"), std::string::npos) << r.err;

    // The file exists and has the right extension, so only its content can give it away.
    path ("garbage.wav").replaceWithText ("this is not audio at all, just text in a file named .wav");
    arguments.set (3, path ("garbage.wav").getFullPathName());
    r = runAligner (arguments);
    EXPECT_EQ (r.exitCode, 1);
    EXPECT_NE (r.err.find ("not a readable WAV, AIFF or FLAC file"), std::string::npos) << r.err;
    EXPECT_FALSE (path ("out.wav").exists());
}

// The pair is 192 samples short of a frame, so a limit that is only slightly too low would already
// let it through.
TEST_F (AlignerFiles, refusesFilesShorterThanOneAnalysisFrame)
{
    // 8000 samples at 48 kHz: one frame is 8192.
    writePair (10.0, 48000.0, 8000.0 / 48000.0, 1, 1);
    const auto r = runAligner (filesArguments());
    EXPECT_EQ (r.exitCode, 1);
    EXPECT_NE (r.err.find ("shorter than one analysis frame (8000 samples; 8192 needed"), std::string::npos) << r.err;
    EXPECT_FALSE (path ("out.wav").exists());
}

TEST_F (AlignerFiles, unrelatedSignalsAreReportedAsNotFound)
{
    writeUnrelatedPair (2.0);
    const auto r = runAligner (filesArguments());
    // Code 3 keeps "ran, but found nothing" apart from 1 for files that are refused and 2 for a
    // wrong command line.
    EXPECT_EQ (r.exitCode, 3);
    EXPECT_NE (r.out.find ("not found"), std::string::npos) << r.out;
    EXPECT_NE (r.err.find ("no alignment was found"), std::string::npos) << r.err;
}

// A session track with nothing confirmed is pointed to the next wider Range, and at the widest
// to the only cause left.
TEST_F (AlignerFiles, aTrackWithNothingFoundIsPointedToTheNextWiderRange)
{
    writeUnrelatedPair (3.0);
    // The hint names the next step up, 20 after 10 and 50 after 20. At 200 there is no wider Range
    // to suggest, so the text changes.
    const struct
    {
        const char* range;
        const char* hint;
    } cases[] = { { "10", "no lag within +/-10 ms was confirmed (unrelated, or a lag beyond the range: try range=20)" },
                  { "20", "(unrelated, or a lag beyond the range: try range=50)" },
                  { "200", "no lag within +/-200 ms was confirmed (unrelated, or a lag beyond the widest range)" } };
    for (const auto& c : cases)
    {
        // Each case gets its own output folder, so no run meets the files of an earlier one.
        const auto outDir = path ("ref.wav").getSiblingFile (juce::String ("session-") + c.range);
        const auto r = runAligner ({ "--reference", path ("ref.wav").getFullPathName(),
                                     path ("track.wav").getFullPathName() + ":range=" + c.range, "--out-dir",
                                     outDir.getFullPathName() });
        SCOPED_TRACE (c.range);
        EXPECT_EQ (r.exitCode, 3) << r.out << r.err;
        EXPECT_NE (r.out.find (c.hint), std::string::npos) << r.out;
    }
}

TEST_F (AlignerFiles, refusesToOverwriteAnInput)
{
    writePair (10.0, 48000.0, 1.0, 1, 1);
    auto arguments = filesArguments();
    // Index 5 is the path after --out. Both inputs are valid, which leaves the overwriting as the
    // only reason to refuse.
    arguments.set (5, path ("track.wav").getFullPathName());
    const auto r = runAligner (arguments);
    EXPECT_EQ (r.exitCode, 1);
    EXPECT_NE (r.err.find ("would overwrite an input file"), std::string::npos) << r.err;
}

TEST (AlignerCommandLine, badOptionsExitWithUsageError)
{
    // The cases cover values out of range, an unknown option, a missing reference or track, an
    // option without its value, and options that do not go together, such as --stereo with
    // --reference or --out with a session track. The test creates none of the named files: code 2
    // instead of 1 shows that the command line is judged before they are opened.
    const juce::StringArray cases[] = {
        { "--reference", "a.wav", "--track", "b.wav", "--range", "7" },
        { "--reference", "a.wav", "--track", "b.wav", "--polarity", "sideways" },
        { "--reference", "a.wav", "--track", "b.wav", "--amount", "150" },
        { "--reference", "a.wav", "--track", "b.wav", "--block", "0" },
        { "--reference", "a.wav", "--track", "b.wav", "--frobnicate" },
        { "--reference", "a.wav" },
        { "--track", "b.wav" },
        { "--stereo", "r-to-l", "--reference", "a.wav", "--track", "b.wav" },
        { "--track" },
        { "--reference", "a.wav", "--track", "b.wav", "c.wav" },
        { "--reference", "a.wav", "b.wav", "--out", "x.wav" },
        { "--reference", "a.wav", "b.wav", "--jobs", "0" },
        { "--demo", "--out", "x.wav" },
    };
    for (const auto& arguments : cases)
    {
        const auto r = runAligner (arguments);
        EXPECT_EQ (r.exitCode, 2) << arguments.joinIntoString (" ");
        EXPECT_NE (r.err.find ("--help"), std::string::npos);
    }
}

TEST (AlignerCommandLine, badPerTrackOptionsNameTheTrackAndWhatIsAllowed)
{
    // A comma separates the options of a track. In the third case polarity=invert is accepted, and
    // the message names only amount=50, which a track may not set. A missing session file counts
    // as a usage error with code 2, whereas a missing audio file gives 1.
    const std::pair<juce::StringArray, const char*> cases[] = {
        { { "--reference", "a.wav", "b.wav:range=7" }, "track 'b.wav': range must be 2.5, 5, 10, 20, 50, 100 or 200 (milliseconds), not '7'" },
        { { "--reference", "a.wav", "b.wav:mode=fast" }, "track 'b.wav': mode must be time or spectral, not 'fast'" },
        { { "--reference", "a.wav", "b.wav:polarity=invert,amount=50" }, "track 'b.wav': unknown option 'amount=50' (a track may set range, mode and polarity)" },
        { { "--reference", "a.wav", ":range=20" }, "names no track before its options" },
        { { "--reference", "a.wav", "--session", "/nonexistent/session.txt" }, "--session: no such file" },
    };
    for (const auto& [arguments, message] : cases)
    {
        const auto r = runAligner (arguments);
        EXPECT_EQ (r.exitCode, 2) << arguments.joinIntoString (" ");
        EXPECT_NE (r.err.find (message), std::string::npos) << r.err;
    }
}

TEST (AlignerDemo, findsTheTruthItMadeItself)
{
    // The demo has to succeed both for its single result and for a session of three tracks, and
    // "MISSED" may not appear anywhere in what it prints.
    const auto r = runAligner ({});   // no arguments: the demo
    EXPECT_EQ (r.exitCode, 0) << r.out << r.err;
    EXPECT_NE (r.out.find ("Result: found the truth."), std::string::npos) << r.out;
    EXPECT_NE (r.out.find ("3 of 3 tracks aligned"), std::string::npos) << r.out;
    EXPECT_EQ (r.out.find ("MISSED"), std::string::npos) << r.out;
}
