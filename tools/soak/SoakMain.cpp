// brisquel-soak: a session that plays for a long time. Eight BrisquelProcessor instances (two
// groups with a Reference and Align members each, two side-chain instances, one in a stereo
// mode) run on four audio threads, in host cycles of random length, while the "message thread"
// automates every parameter, ticks the processor timers, stops the transport, jumps loops,
// resets, re-learns, bypasses, saves and restores. It checks every output sample, the reported
// latency against the table at every timer tick, and the group table after every cycle; at the
// end every instance must still be aligned, and the groups empty once all have left.
//
//   brisquel-soak [--seconds N] [--seed S]      (defaults: 3600 s of audio, seed 1)
//
// Exits 0 when every check held, 1 otherwise, after printing a summary.
#include "Soak.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace brisquel;   // the plug-in's own types

namespace soak
{
namespace
{
bool parseOptions (int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            o.seconds = std::atof (argv[++i]);
        else if (a == "--seed" && i + 1 < argc)
            o.seed = (uint32_t) std::strtoul (argv[++i], nullptr, 10);
        else
            return false;
    }
    return o.seconds > 0.0;
}
}   // namespace

Soak::Soak (const Options& o) : options (o), rng (o.seed)
{
    for (int t = 0; t < 3; ++t)
    {
        timelines[(size_t) t].seed = 101u * (uint32_t) (t + 1);
        timelines[(size_t) t].position = 48000LL * 60 * (t + 1);   // timelines that do not start at 0
    }
    for (int i = 0; i < instanceCount; ++i)
        create (i);
    for (int w = 0; w < threadCount; ++w)
        workers.emplace_back ([this, w] { workerLoop (w); });
}

int Soak::run()
{
    const auto wallStart = std::chrono::steady_clock::now();
    const double settleSeconds = std::min (30.0, std::max (8.0, options.seconds * 0.1));
    const int64_t total = (int64_t) (options.seconds * rate);
    const int64_t settleFrom = total - (int64_t) (settleSeconds * rate);
    int64_t done = 0, nextTick = timerTickSamples;
    bool settling = false;
    while (done < total)
    {
        now = (double) done / rate;
        if (! settling && done >= settleFrom)
        {
            settling = true;
            goHome();
        }
        if (! settling)
            scheduleEvents();
        prepareCycle (settling);

        startWorkers();
        // The message thread works while audio runs: timer ticks, and now and then a save.
        if (done + cycle.n >= nextTick)
        {
            tickTimers();
            nextTick += timerTickSamples;
        }
        if (! settling && chance (cycle.n / rate / 4.0))
            saveConcurrently();
        if (! settling && chance (cycle.n / rate * instanceCount / 120.0))
            restoreConcurrently();
        waitForWorkers();

        checkGroupTable();
        advanceTimelines();
        done += cycle.n;
        ++cycles;
    }
    const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - wallStart).count();

    stopWorkers();
    checkFinalAlignment();
    checkCountsWhileAllAreHome();
    destroyAll();
    summarise (wall);
    return failures == 0 ? 0 : 1;
}

void Soak::summarise (double wall)
{
    int64_t samples = 0, blocks = 0, bypassed = 0, nonFinite = 0, beyond = 0;
    float largest = 0.0f;
    for (const auto& in : instances)
    {
        samples += in.samples;
        blocks += in.blocks;
        bypassed += in.bypassedBlocks;
        nonFinite += in.nonFinite;
        beyond += in.beyondLimit;
        largest = std::max (largest, in.largest);
    }
    std::printf ("brisquel-soak: %.0f s of audio at 48000 Hz, %d instances on %d threads, seed %u\n", options.seconds,
                 instanceCount, threadCount, options.seed);
    std::printf ("  wall time %.1f s (%.1f x real time), %lld host cycles, %lld blocks (%lld host-bypassed), %.3g samples\n",
                 wall, options.seconds / wall, (long long) cycles, (long long) blocks, (long long) bypassed, (double) samples);
    std::printf ("  events: %lld automations, %lld group/role/stereo changes, %lld stops, %lld loop jumps, %lld resets,\n"
                 "          %lld re-prepares, %lld re-learns, %lld host-bypass stretches, %lld BYPASS ALL, %lld saves, %lld restores\n",
                 (long long) automations, (long long) structural, (long long) stops, (long long) loopJumps, (long long) resets,
                 (long long) reprepares, (long long) relearns, (long long) bypassStretches, (long long) bypassAllToggles,
                 (long long) saves, (long long) restores);
    std::printf ("  output: %lld non-finite, %lld beyond +-%.0f, largest %.3f\n", (long long) nonFinite, (long long) beyond,
                 (double) outputLimit, (double) largest);
    std::printf ("  latency: %lld checks after timer ticks, %lld not the table's value\n", (long long) latencyChecks,
                 (long long) latencyMismatches);
    std::printf ("  snapshot: %lld checks, %lld out of range; group table: %lld checks, %lld violations\n",
                 (long long) snapshotChecks, (long long) snapshotFaults, (long long) tableChecks, (long long) tableViolations);
    for (const auto& in : instances)
    {
        const auto& st = in.statusBlocks;
        std::printf ("  %-18s %9lld blocks; status 0..5: %lld %lld %lld %lld %lld %lld%s%s\n", in.setup->name,
                     (long long) in.blocks, (long long) st[0], (long long) st[1], (long long) st[2], (long long) st[3],
                     (long long) st[4], (long long) st[5], in.firstFault.empty() ? "" : "; first fault: ",
                     in.firstFault.c_str());
    }
    std::printf ("  final alignment (last %.0f s at home):\n", std::min (30.0, std::max (8.0, options.seconds * 0.1)));
    for (const auto& line : finalLines)
        std::printf ("%s\n", line.c_str());
    std::printf ("  group counts at home: A %d, B %d; after all left:", countsAtHome[0], countsAtHome[1]);
    for (int c : leftCounts)
        std::printf (" %d", c);
    std::printf ("\n  %s (%lld failures)\n", failures == 0 ? "PASS" : "FAIL", (long long) failures);
}
}   // namespace soak

int main (int argc, char** argv)
{
    soak::Options options;
    if (! soak::parseOptions (argc, argv, options))
    {
        std::fprintf (stderr, "usage: brisquel-soak [--seconds N] [--seed S]\n");
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce;
    soak::Soak soak (options);
    return soak.run();
}
