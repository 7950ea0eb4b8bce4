// The whole engine as a host drives it: stereo track plus stereo side-chain at 48 kHz, the
// side-chain a delayed copy of the track (broadband noise), in Time and in Time + Spectral mode,
// for blocks of 32, 256 and 2048 samples. Prints the realtime factor (seconds of audio per
// second of processing), the worst single block as a fraction of that block's duration, the
// heap bytes `prepare` allocates at 48 and 96 kHz, the allocations made while processing, and the
// cost of each estimator step against one transform of the frame.
#include "AlignmentEngine.h"
#include "EstimatorSteps.h"
#include "SincTable.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#if defined(__linux__)
 #include <sched.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
 #include <time.h>
 #define BRISQUEL_THREAD_CLOCK 1
#else
 #define BRISQUEL_THREAD_CLOCK 0
#endif

// ---- a counting global operator new -------------------------------------------------------------
namespace
{
std::atomic<bool> counting { false };
std::atomic<long long> countedBytes { 0 };
std::atomic<long long> countedAllocations { 0 };

void note (std::size_t size)
{
    if (counting.load (std::memory_order_relaxed))
    {
        countedBytes.fetch_add ((long long) size, std::memory_order_relaxed);
        countedAllocations.fetch_add (1, std::memory_order_relaxed);
    }
}

void* allocate (std::size_t size)
{
    note (size);
    if (void* p = std::malloc (size > 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    note (size);
    const auto a = (std::size_t) alignment;
    if (void* p = std::aligned_alloc (a, (size + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    note (size);
    return std::malloc (size > 0 ? size : 1);
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    note (size);
    return std::malloc (size > 0 ? size : 1);
}
void* operator new (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateAligned (size, a); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

namespace
{
using Clock = std::chrono::steady_clock;

// Seconds of processor time this thread has used: a block that was preempted by another
// process shows in the wall-clock time, not in this one.
double threadSeconds()
{
#if BRISQUEL_THREAD_CLOCK
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
#else
    return 0.0;
#endif
}

enum class Timing { wall, thread };

constexpr double sampleRate = 48000.0;
constexpr int signalLength = 2048 * 240;     // 10.24 s, a whole number of every block size
constexpr int sideChainDelay = 40;           // samples the side-chain lags the track
constexpr double warmUpSeconds = 3.0;        // estimator and spectral stage settle first
constexpr double measuredSeconds = 30.0;

// Goals.
constexpr double timeGoal = 200.0;           // x realtime, Time mode
constexpr double spectralGoal = 100.0;       // x realtime, Time + Spectral mode
constexpr double worstBlockGoal = 0.25;      // of a 32-sample block's duration
constexpr double memoryGoal = 1.5 * 1024.0 * 1024.0;

struct Signal
{
    std::vector<float> track[2];
    std::vector<float> sideChain[2];
};

Signal makeSignal()
{
    Signal s;
    std::mt19937 rng (2024);
    std::normal_distribution<float> dist (0.0f, 0.2f);
    for (int c = 0; c < 2; ++c)
    {
        s.track[c].resize (signalLength);
        for (auto& x : s.track[c])
            x = dist (rng);
        // Circular, so the loop over the signal has no seam.
        s.sideChain[c].resize (signalLength);
        for (int i = 0; i < signalLength; ++i)
            s.sideChain[c][(size_t) i] = s.track[c][(size_t) ((i - sideChainDelay + signalLength) % signalLength)];
    }
    return s;
}

struct RunResult
{
    double realtimeFactor = 0.0;
    double worstBlock = 0.0;      // fraction of the block's duration
    double block999 = 0.0;        // 99.9th percentile, same unit
    long long allocations = 0;    // while processing, after warm-up
    float offset = 0.0f;
    float confidence = 0.0f;
};

RunResult runEngine (const Signal& signal, bool spectral, int blockSize, Timing timing)
{
    auto engine = std::make_unique<brisquel::AlignmentEngine>();
    engine->prepare (sampleRate);
    brisquel::AlignSettings settings;
    settings.spectral = spectral;

    std::vector<float> work[2] = { std::vector<float> ((size_t) blockSize), std::vector<float> ((size_t) blockSize) };
    float* trackPointers[2] = { work[0].data(), work[1].data() };
    int position = 0;

    auto processOneBlock = [&]
    {
        for (int c = 0; c < 2; ++c)
            std::copy_n (signal.track[c].data() + position, blockSize, work[c].data());
        const float* reference[2] = { signal.sideChain[0].data() + position, signal.sideChain[1].data() + position };
        double seconds = 0.0;
        if (timing == Timing::wall)
        {
            const auto start = Clock::now();
            engine->process (trackPointers, 2, reference, 2, blockSize, settings);
            seconds = std::chrono::duration<double> (Clock::now() - start).count();
        }
        else
        {
            const double start = threadSeconds();
            engine->process (trackPointers, 2, reference, 2, blockSize, settings);
            seconds = threadSeconds() - start;
        }
        position = (position + blockSize) % signalLength;
        return seconds;
    };

    const int warmUpBlocks = (int) (warmUpSeconds * sampleRate) / blockSize;
    const int measuredBlocks = (int) (measuredSeconds * sampleRate) / blockSize;
    for (int b = 0; b < warmUpBlocks; ++b)
        processOneBlock();

    std::vector<double> blockTimes;
    blockTimes.reserve ((size_t) measuredBlocks);
    countedAllocations = 0;
    counting = true;
    double total = 0.0;
    for (int b = 0; b < measuredBlocks; ++b)
    {
        const double t = processOneBlock();
        total += t;
        blockTimes.push_back (t);
    }
    counting = false;

    const double blockDuration = blockSize / sampleRate;
    RunResult r;
    r.realtimeFactor = measuredBlocks * blockDuration / total;
    std::sort (blockTimes.begin(), blockTimes.end());
    r.worstBlock = blockTimes.back() / blockDuration;
    r.block999 = blockTimes[(size_t) (0.999 * (double) (blockTimes.size() - 1))] / blockDuration;
    r.allocations = countedAllocations.load();
    r.offset = engine->snapshot.publishedOffsetSamples.load();
    r.confidence = engine->snapshot.publishedConfidence.load();
    return r;
}

struct PrepareCost
{
    long long bytes = 0;
    long long allocations = 0;
};

PrepareCost measurePrepare (brisquel::AlignmentEngine& engine, double rate)
{
    countedBytes = 0;
    countedAllocations = 0;
    counting = true;
    engine.prepare (rate);
    counting = false;
    return { countedBytes.load(), countedAllocations.load() };
}

const char* verdict (bool met) { return met ? "met" : "NOT met"; }
} // namespace

// Optional arguments select what runs: "time" or "spectral", and block sizes, e.g.
// `bench_engine time 32` (handy under a profiler). Without arguments everything runs.
// A thread that the scheduler moves between cores keeps losing its caches and its clock speed;
// on a shared machine that swamps the engine's own cost. Stay on one allowed core (the last).
static void stayOnOneCore()
{
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity (0, sizeof (allowed), &allowed) != 0)
        return;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
        if (CPU_ISSET (cpu, &allowed))
        {
            cpu_set_t one;
            CPU_ZERO (&one);
            CPU_SET (cpu, &one);
            if (sched_setaffinity (0, sizeof (one), &one) == 0)
                std::printf ("pinned to core %d\n", cpu);
            return;
        }
#endif
}

int main (int argc, char** argv)
{
    stayOnOneCore();
    bool runTime = true, runSpectral = true;
    std::vector<int> blockSizes;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "time")
            runSpectral = false;
        else if (a == "spectral")
            runTime = false;
        else if (std::atoi (argv[i]) > 0)
            blockSizes.push_back (std::atoi (argv[i]));
    }
    if (blockSizes.empty())
        blockSizes = { 32, 256, 2048 };

    brisquel::SincTable::instance();   // the shared table is static storage; build it outside the counts
    const Signal signal = makeSignal();

    std::printf ("AlignmentEngine at 48 kHz, stereo track + stereo side-chain (noise, side-chain %d samples late),\n"
                 "%.0f s measured after %.0f s warm-up, default settings:\n\n",
                 sideChainDelay, measuredSeconds, warmUpSeconds);
    std::printf ("%-16s %6s %12s %13s %13s %13s %8s %9s %6s\n", "mode", "block", "x realtime", "worst (wall)",
                 "99.9% (wall)", "worst (cpu)", "allocs", "offset", "conf");

    double worst32 = 0.0, worst32Cpu = 0.0, worstTime = 1.0e9, worstSpectral = 1.0e9;
    for (bool spectral : { false, true })
    {
        if (! (spectral ? runSpectral : runTime))
            continue;
        for (int blockSize : blockSizes)
        {
            const RunResult r = runEngine (signal, spectral, blockSize, Timing::wall);
            const RunResult cpu = runEngine (signal, spectral, blockSize, Timing::thread);
            std::printf ("%-16s %6d %12.1f %12.2f%% %12.2f%% %12.2f%% %8lld %9.3f %6.2f\n", spectral ? "Time + Spectral" : "Time",
                         blockSize, r.realtimeFactor, 100.0 * r.worstBlock, 100.0 * r.block999,
                         BRISQUEL_THREAD_CLOCK ? 100.0 * cpu.worstBlock : 0.0, r.allocations + cpu.allocations,
                         r.offset, r.confidence);
            if (blockSize == 32)
            {
                worst32 = std::max (worst32, r.worstBlock);
                worst32Cpu = std::max (worst32Cpu, cpu.worstBlock);
            }
            (spectral ? worstSpectral : worstTime) = std::min (spectral ? worstSpectral : worstTime, r.realtimeFactor);
        }
    }
    std::printf ("\nworst / 99.9%%: one process() call as a fraction of the block's duration (0.667 ms for 32 samples);\n"
                 "wall: elapsed time, includes preemption by other processes; cpu: this thread's processor time,\n"
                 "from a second run of the same configuration. allocs: heap allocations while processing.\n"
                 "offset / conf: the engine's published offset (expected -%d) and confidence at the end.\n",
                 sideChainDelay);
    if (runTime)
        std::printf ("goal Time >= %.0fx realtime: slowest %.1fx -> %s\n", timeGoal, worstTime, verdict (worstTime >= timeGoal));
    if (runSpectral)
        std::printf ("goal Time + Spectral >= %.0fx realtime: slowest %.1fx -> %s\n", spectralGoal, worstSpectral,
                     verdict (worstSpectral >= spectralGoal));
    if (worst32 > 0.0)
        std::printf ("goal worst 32-sample block < %.0f%%: wall %.2f%% -> %s; cpu %.2f%% -> %s\n", 100.0 * worstBlockGoal,
                     100.0 * worst32, verdict (worst32 < worstBlockGoal), 100.0 * worst32Cpu,
                     verdict (worst32Cpu < worstBlockGoal));
    std::printf ("\n");

    std::printf ("Memory (heap bytes allocated by prepare; the shared SincTable is %zu bytes of static storage,\n"
                 "the engine object itself %zu bytes):\n", sizeof (brisquel::SincTable), sizeof (brisquel::AlignmentEngine));
    PrepareCost at48 {};
    for (double rate : { 48000.0, 96000.0 })
    {
        auto engine = std::make_unique<brisquel::AlignmentEngine>();
        const PrepareCost first = measurePrepare (*engine, rate);
        const PrepareCost again = measurePrepare (*engine, rate);
        std::printf ("  %3.0f kHz: first prepare %lld bytes (%.3f MiB) in %lld allocations; prepare again %lld bytes\n",
                     rate / 1000.0, first.bytes, first.bytes / (1024.0 * 1024.0), first.allocations, again.bytes);
        if (rate == 48000.0)
            at48 = first;
    }
    const double perInstance = (double) at48.bytes + (double) sizeof (brisquel::AlignmentEngine);
    std::printf ("goal <= 1.5 MiB per instance at 48 kHz (prepare + engine object): %.3f MiB -> %s\n",
                 perInstance / (1024.0 * 1024.0), verdict (perInstance <= memoryGoal));
    std::printf ("\n");
    reportEstimatorSteps();
    return 0;
}
