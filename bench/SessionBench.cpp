// brisquel-align on a session: eight tracks of 60 s at 48 kHz against one reference, against one of
// those tracks alone, in Time and in Time + Spectral mode. Each run is the real program in a child
// process, so its wall time and its peak memory (the child's maximum resident set) are its own. The
// files are made in a child of their own too: Linux counts a parent's resident set into the peak
// of every child it starts, so the parent stays small.
// Prints the times, the ratio of the session to the single track, and the peak memory of each.
//
// Usage: bench_session [--seconds S] [--jobs N]   (the defaults: 60 s, one job per core)
#include "AudioFiles.h"
#include "SignalKit.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <thread>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace
{
namespace signals = brisquel::signals;

constexpr double sampleRate = 48000.0;
constexpr int trackCount = 8;

struct Measured
{
    double seconds = 0.0;
    double peakMiB = 0.0;
    int exitCode = -1;
};

// Runs the aligner with `arguments`, its output thrown away; wall time and peak memory of the child.
Measured runAligner (const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    std::string program = BRISQUEL_ALIGN_PATH;
    argv.push_back (program.data());
    auto copies = arguments;
    for (auto& a : copies)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    Measured m;
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (posix_spawn (&child, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        return m;
    int status = 0;
    rusage usage {};
    wait4 (child, &status, 0, &usage);
    m.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    m.peakMiB = (double) usage.ru_maxrss / 1024.0;   // kilobytes on Linux
    m.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    posix_spawn_file_actions_destroy (&actions);
    return m;
}

void writeTrack (const juce::File& file, const std::vector<float>& samples)
{
    juce::AudioBuffer<float> block (1, (int) samples.size());
    block.copyFrom (0, 0, samples.data(), (int) samples.size());
    aligner::AudioOutput output;
    if (output.open (file, sampleRate, 1, 24, false).isNotEmpty() || output.write (block, 0, block.getNumSamples()).isNotEmpty()
        || output.finish().isNotEmpty())
        std::fprintf (stderr, "cannot write %s\n", file.getFullPathName().toRawUTF8());
}
}   // namespace

int main (int argc, char** argv)
{
    double seconds = 60.0;
    std::string jobs;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (std::strcmp (argv[i], "--seconds") == 0)
            seconds = std::atof (argv[i + 1]);
        else if (std::strcmp (argv[i], "--jobs") == 0)
            jobs = argv[i + 1];
    }

    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("brisquel-session-bench-" + juce::Uuid().toString());
    folder.createDirectory();
    std::vector<std::string> files;
    for (int i = 0; i < trackCount; ++i)
        files.push_back (folder.getChildFile ("track" + juce::String (i + 1) + ".wav").getFullPathName().toStdString());
    if (const pid_t maker = fork(); maker == 0)
    {
        signals::SessionRecipe sessionRecipe;
        sessionRecipe.sampleRate = sampleRate;
        sessionRecipe.seconds = seconds;
        sessionRecipe.musical = true;
        sessionRecipe.referenceSnrDb = 30.0;
        for (int i = 0; i < trackCount; ++i)   // lags across the default range, every other one inverted
            sessionRecipe.tracks.push_back ({ -400.0 + 107.3 * i, i % 2 == 1, false, 0.0, 30.0 });
        const auto made = signals::makeSession (sessionRecipe);
        writeTrack (folder.getChildFile ("reference.wav"), made.reference);
        for (int i = 0; i < trackCount; ++i)
            writeTrack (juce::File (files[(size_t) i]), made.tracks[(size_t) i]);
        _exit (0);
    }
    else
    {
        int status = 0;
        waitpid (maker, &status, 0);
    }

    const auto reference = folder.getChildFile ("reference.wav").getFullPathName().toStdString();
    const auto out = folder.getChildFile ("out").getFullPathName().toStdString();
    std::printf ("brisquel-align, %d tracks of %.0f s at %.0f Hz against one reference, jobs %s, %u cores\n", trackCount,
                 seconds, sampleRate, jobs.empty() ? "one per core" : jobs.c_str(), std::thread::hardware_concurrency());
    std::printf ("%-16s %12s %12s %8s %14s %14s\n", "mode", "1 track s", "8 tracks s", "ratio", "1 track MiB", "8 tracks MiB");
    bool allAligned = true;
    for (const char* mode : { "time", "spectral" })
    {
        std::vector<std::string> common { "--reference", reference, "--out-dir", out, "--mode", mode };
        if (! jobs.empty())
            common.insert (common.end(), { "--jobs", jobs });
        auto single = common;
        single.push_back (files.front());
        auto session = common;
        session.insert (session.end(), files.begin(), files.end());
        const auto one = runAligner (single);
        const auto all = runAligner (session);
        allAligned = allAligned && one.exitCode == 0 && all.exitCode == 0;
        std::printf ("%-16s %12.2f %12.2f %8.2f %14.1f %14.1f\n", mode, one.seconds, all.seconds, all.seconds / one.seconds,
                     one.peakMiB, all.peakMiB);
    }
    if (! allAligned)
        std::printf ("NOT every run aligned every track\n");
    folder.deleteRecursively();
    return allAligned ? 0 : 1;
}
