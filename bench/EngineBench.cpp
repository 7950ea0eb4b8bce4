// The whole engine as a host drives it: stereo track plus stereo side-chain (broadband noise,
// the side-chain late by a lag that changes twice a loop, so that commits and their crossfades
// fall inside the measurement), in Time and in Time + Spectral mode, for blocks of 32, 256 and
// 2048 samples at 48 and 96 kHz, against the floor of the design (EngineFloor.h) run on the same
// blocks in the same run. Prints the realtime factor, the ratio to the floor, the worst and the
// 99.9th-percentile block in this thread's processor time, the worst 32-sample block by what it
// holds, the processor's cost around the engine, the heap bytes of prepare, the goals, and the
// cost of each estimator step against one transform of the frame (EstimatorSteps.h).
#include "AlignmentEngine.h"
#include "BenchSupport.h"
#include "EngineFloor.h"
#include "EngineSignal.h"
#include "EstimatorSteps.h"
#include "OutputFrames.h"
#include "ProcessorCost.h"
#include "SincTable.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{
using bench::StereoPair;

constexpr double warmUpSeconds = 3.0;   // the estimator locks and the spectral stage settles first
constexpr double roundSeconds = 10.0;   // one round of the totals
constexpr int rounds = 5;               // floor and engines take turns; the least of each counts
constexpr double timedSeconds = 20.0;   // one pass of per-block times
constexpr int timedPasses = 2;          // the smaller of two worst blocks: a one-off interrupt is not the engine

// Goals.
constexpr double timeGoal = 1.6;          // x the floor, Time mode
constexpr double spectralGoal = 3.0;      // x the floor, Time + Spectral mode
constexpr double worstBlockGoal = 0.15;   // of a 32-sample block's duration, both modes and rates
constexpr double processorGoal = 0.10;    // the processor's share over the engine's cost
constexpr double memoryGoal = 1.5 * 1024.0 * 1024.0;

// What a block may hold; every kind but a commit is one heavy piece of work.
enum Kind
{
    capture,
    step,
    decision,
    commit,
    analysisFrame,
    analysisFinish,
    outputFrame,
    motionPiece,
    kindCount
};
const char* const kindNames[kindCount] = { "capture", "step", "decision", "commit", "analysis", "finish", "output", "motion" };

// The counters the engine's scheduling runs on, read around a block to tell what it held.
struct EngineClock
{
    int hopCounter, state, stepCounter, analysisCounter, outputCounter;
    bool correlationPending;
    float offset;
    int polarity;
    int64_t motionPieces;
    bool glided;   // the offset last moved by a glide, not a commit

    explicit EngineClock (const brisquel::AlignmentEngine& e)
        : hopCounter (e.estimator.estimatorHopCounter), state (e.estimator.estimatorState),
          stepCounter (e.estimator.estimatorStepCounter), analysisCounter (e.phaseCorrection.spectralAnalysisCounter),
          outputCounter (e.phaseCorrection.spectralHopCounter), correlationPending (e.phaseCorrection.correlationPending),
          offset (e.delay.offsetSamples), polarity (e.delay.polarity), motionPieces (e.motion.piecesRun),
          glided (e.delay.glideMoved)
    {
    }
};

// The kinds of work one block of n samples held (for blocks shorter than a step interval).
unsigned kindsHeld (const EngineClock& before, const EngineClock& after, int n, bool spectral)
{
    unsigned kinds = 0;
    if (after.hopCounter != before.hopCounter + n && before.state == brisquel::Estimator::idle && after.state != brisquel::Estimator::idle)
        kinds |= 1u << capture;
    if (before.state != brisquel::Estimator::idle && after.stepCounter != before.stepCounter + n)
        kinds |= 1u << (before.state == brisquel::Estimator::decide ? decision : step);
    if ((after.offset != before.offset && ! after.glided) || after.polarity != before.polarity)
        kinds |= 1u << commit;
    if (spectral && after.analysisCounter != before.analysisCounter + n)
        kinds |= 1u << analysisFrame;
    if (spectral && before.correlationPending && ! after.correlationPending)
        kinds |= 1u << analysisFinish;   // the analysis frame's correlation after the correction
    if (spectral && after.outputCounter != before.outputCounter + n)
        kinds |= 1u << outputFrame;
    if (after.motionPieces != before.motionPieces)
        kinds |= 1u << motionPiece;   // a piece of the short frames that follow a moving source
    return kinds;
}

int heavyPieces (unsigned kinds)
{
    int count = 0;
    for (int k = 0; k < kindCount; ++k)
        if (k != commit && (kinds & (1u << k)) != 0)
            ++count;
    return count;
}

struct BlockTimes
{
    double worst = 0.0, p999 = 0.0;   // fractions of the block's duration
    double worstOf[kindCount] = {};   // worst block holding that kind (0: none seen)
    int countOf[kindCount] = {};
    double worstPlain = 0.0;   // worst block holding none of them
    int twoHeavy = 0;          // blocks holding two heavy pieces or more
    int commits = 0;
    int blocks = 0, following = 0;   // blocks timed, and those that ended following a moving source
};

// The smaller of two passes, kind by kind: what both show is the engine's, not a stray interrupt.
BlockTimes leastOf (const BlockTimes& a, const BlockTimes& b)
{
    BlockTimes r = a;
    r.worst = std::min (a.worst, b.worst);
    r.p999 = std::min (a.p999, b.p999);
    r.worstPlain = std::min (a.worstPlain, b.worstPlain);
    for (int k = 0; k < kindCount; ++k)
    {
        r.worstOf[k] = b.countOf[k] == 0 ? a.worstOf[k] : (a.countOf[k] == 0 ? b.worstOf[k] : std::min (a.worstOf[k], b.worstOf[k]));
        r.countOf[k] = a.countOf[k] + b.countOf[k];
    }
    r.twoHeavy = a.twoHeavy + b.twoHeavy;
    r.commits = a.commits + b.commits;
    r.blocks = a.blocks + b.blocks;
    r.following = a.following + b.following;
    return r;
}

// One engine as the host drives it, running on along the looped signal, with a twin that gets the
// same blocks: both hold the same state and do the same work, so a block's time is the smaller
// of the two. A one-off interrupt of the machine (a shared virtual machine shows them up to 60 us
// long in this thread's clock) rarely hits both; the engine's own work shows in both.
class EngineRun
{
public:
    EngineRun (const StereoPair& s, double rate, bool isSpectral, int block, int rangeIndex)
        : signal (s), sampleRate (rate), spectral (isSpectral), blockSize (block)
    {
        for (auto& e : engines)
        {
            e = std::make_unique<brisquel::AlignmentEngine>();
            e->prepare (rate, rangeIndex);
        }
        settings.spectral = spectral;
        settings.rangeIndex = rangeIndex;
        for (auto& w : work)
            w.assign ((size_t) blockSize, 0.0f);
    }

    int blocksIn (double seconds) const { return (int) (seconds * sampleRate) / blockSize; }

    // Thread time of `blocks` blocks of the first engine, the clock read only around all of them
    // (reading it per block would cost more than a small block does); the input copies are timed
    // with them. The twin then gets the same blocks, untimed.
    double total (int blocks)
    {
        const int from = position;
        const double start = bench::threadSeconds();
        for (int b = 0; b < blocks; ++b)
            runOne (*engines[0], position + b * blockSize);
        const double seconds = bench::threadSeconds() - start;
        for (int b = 0; b < blocks; ++b)
            runOne (*engines[1], position + b * blockSize);
        position = (from + blocks * blockSize) % StereoPair::length;
        return seconds;
    }

    BlockTimes timed (int blocks)
    {
        std::vector<double> times;
        times.reserve ((size_t) blocks);
        BlockTimes r;
        const double duration = blockSize / sampleRate;
        for (int b = 0; b < blocks; ++b)
        {
            const EngineClock before (*engines[0]);
            double t = 1.0e9;
            for (auto& e : engines)
            {
                fill (position);
                const double start = bench::threadSeconds();
                process (*e, position);
                t = std::min (t, (bench::threadSeconds() - start) / duration);
            }
            position = (position + blockSize) % StereoPair::length;
            const unsigned kinds = kindsHeld (before, EngineClock (*engines[0]), blockSize, spectral);
            times.push_back (t);
            if (kinds == 0)
                r.worstPlain = std::max (r.worstPlain, t);
            for (int k = 0; k < kindCount; ++k)
                if ((kinds & (1u << k)) != 0)
                {
                    r.worstOf[k] = std::max (r.worstOf[k], t);
                    ++r.countOf[k];
                }
            r.twoHeavy += heavyPieces (kinds) >= 2 ? 1 : 0;
            r.commits += (kinds & (1u << commit)) != 0 ? 1 : 0;
            ++r.blocks;
            r.following += engines[0]->motion.tracker.following ? 1 : 0;
        }
        std::sort (times.begin(), times.end());
        r.worst = times.back();
        r.p999 = times[(size_t) (0.999 * (double) (times.size() - 1))];
        return r;
    }

    const brisquel::AlignmentEngine& state() const { return *engines[0]; }

private:
    // The block's input, copied outside the timed part.
    void fill (int at)
    {
        for (int c = 0; c < 2; ++c)
            std::copy_n (signal.track[c].data() + at, blockSize, work[c].data());
    }

    void process (brisquel::AlignmentEngine& e, int at)
    {
        float* track[2] = { work[0].data(), work[1].data() };
        const float* reference[2] = { signal.sideChain[0].data() + at, signal.sideChain[1].data() + at };
        e.process (track, 2, reference, 2, blockSize, settings);
    }

    void runOne (brisquel::AlignmentEngine& e, int at)
    {
        at %= StereoPair::length;
        fill (at);
        process (e, at);
    }

    const StereoPair& signal;
    double sampleRate;
    bool spectral;
    int blockSize;
    std::unique_ptr<brisquel::AlignmentEngine> engines[2];
    brisquel::AlignSettings settings;
    std::vector<float> work[2];
    int position = 0;
};

// The machine's own spread, timed like the engine's blocks: a fixed piece of work (about as long
// as a 32-sample block of the engine), the worst single run and the worst of the smaller of two.
struct MachineSpread
{
    double median = 0.0, worst = 0.0, worstOfPairs = 0.0;   // microseconds
};

MachineSpread measureMachineSpread()
{
    constexpr int runs = 40000;
    std::vector<double> single, paired;
    volatile float sink = 0.0f;
    auto work = [&] {
        float x = 1.0f;
        for (int i = 0; i < 2000; ++i)
            x = x * 1.0000001f + 1.0e-9f;
        sink = sink + x;
    };
    for (int r = 0; r < runs; ++r)
    {
        double t[2];
        for (double& v : t)
        {
            const double start = bench::threadSeconds();
            work();
            v = bench::threadSeconds() - start;
        }
        single.push_back (t[0]);
        paired.push_back (std::min (t[0], t[1]));
    }
    std::sort (single.begin(), single.end());
    std::sort (paired.begin(), paired.end());
    return { 1.0e6 * single[single.size() / 2], 1.0e6 * single.back(), 1.0e6 * paired.back() };
}

double floorTotal (bench::EngineFloor& floor, const StereoPair& s, int blockSize, int blocks, int& position)
{
    std::vector<float> work[2] = { std::vector<float> ((size_t) blockSize), std::vector<float> ((size_t) blockSize) };
    float* track[2] = { work[0].data(), work[1].data() };
    const double start = bench::threadSeconds();
    for (int b = 0; b < blocks; ++b)
    {
        for (int c = 0; c < 2; ++c)
            std::copy_n (s.track[c].data() + position, blockSize, work[c].data());
        floor.process (track, blockSize);
        position = (position + blockSize) % StereoPair::length;
    }
    return bench::threadSeconds() - start;
}

struct Row
{
    bool spectral;
    double rate;
    int blockSize;
    int rangeIndex;
    double realtime, floorRealtime, ratio;
    BlockTimes blocks;
    long long allocations;
};

const char* verdict (bool met) { return met ? "met" : "NOT met"; }
const char* modeName (bool spectral) { return spectral ? "Time + Spectral" : "Time"; }
const char* rangeName (int rangeIndex)
{
    static const char* const names[] = { "2.5", "5", "10", "20", "50", "100", "200" };
    return names[brisquel::clampIndex (rangeIndex, brisquel::widestRange)];
}

long long prepareBytes (double rate, int rangeIndex)
{
    auto engine = std::make_unique<brisquel::AlignmentEngine>();
    bench::startCounting();
    engine->prepare (rate, rangeIndex);
    bench::stopCounting();
    return bench::countedBytes();
}

constexpr int defaultRange = brisquel::AlignSettings {}.rangeIndex;   // +/-10 ms
constexpr int longRanges[] = { 4, 5, 6 };                             // +/-50, 100 and 200 ms: 32-sample blocks
}   // namespace

// Optional arguments select what runs: "time" or "spectral", "48" or "96", block sizes (e.g.
// `bench_engine time 48 32`, handy under a profiler), "noprocessor" or "processor" (only that),
// "nolong" (without the long Ranges' rows); "steps" alone: only the estimator's steps.
// Without them everything runs.
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceRuntime;   // the processor's parameters and timer want it
    bench::stayOnOneCore();
    if (argc > 1 && std::string (argv[1]) == "steps")
    {
        reportEstimatorSteps();
        return 0;
    }
    bool runTime = true, runSpectral = true, runProcessor = true, runLongRanges = true;
    std::vector<double> rates;
    std::vector<int> blockSizes;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const int v = std::atoi (argv[i]);
        if (a == "time")
            runSpectral = false;
        else if (a == "spectral")
            runTime = false;
        else if (a == "noprocessor")
            runProcessor = false;
        else if (a == "processor")
            runTime = runSpectral = false;
        else if (a == "nolong")
            runLongRanges = false;
        else if (v == 48 || v == 96)
            rates.push_back (v * 1000.0);
        else if (v > 0)
            blockSizes.push_back (v);
    }
    if (rates.empty())
        rates = { 48000.0, 96000.0 };
    if (blockSizes.empty())
        blockSizes = { 32, 256, 2048 };

    brisquel::SincTable::instance();   // static storage; built outside the counts
    const StereoPair signal = bench::makeStereoPair();

    std::printf ("AlignmentEngine, stereo track + stereo side-chain (noise; the side-chain %d, then %d samples late),\n"
                 "default settings; %d rounds of %.0f s for the totals, %d passes of %.0f s for the blocks, after %.0f s warm-up.\n"
                 "floor: per stereo frame three 32-tap dot products over a ring, per estimator hop four transforms\n"
                 "of the estimator's size by FFTW (float, FFTW_MEASURE), on the same blocks in the same run.\n\n",
                 StereoPair::firstLag, StereoPair::secondLag, rounds, roundSeconds, timedPasses, timedSeconds, warmUpSeconds);
    std::printf ("%-16s %5s %6s %6s %11s %11s %8s %11s %11s %7s %8s\n", "mode", "kHz", "block", "+/-ms", "x realtime", "floor x rt",
                 "/ floor", "worst cpu", "99.9% cpu", "allocs", "commits");

    std::vector<Row> rows;
    auto measure = [&] (double rate, int blockSize, int rangeIndex) {
        bench::EngineFloor floor (rate, rangeIndex);
        std::vector<std::unique_ptr<EngineRun>> runs;
        for (bool spectral : { false, true })
            if (spectral ? runSpectral : runTime)
                runs.push_back (std::make_unique<EngineRun> (signal, rate, spectral, blockSize, rangeIndex));
        int floorPosition = 0;
        const int roundBlocks = runs.front()->blocksIn (roundSeconds);
        for (auto& run : runs)
            run->total (run->blocksIn (warmUpSeconds));
        floorTotal (floor, signal, blockSize, roundBlocks / 4, floorPosition);

        double floorBest = 1.0e9;
        std::vector<double> best (runs.size(), 1.0e9);
        std::vector<long long> allocations (runs.size(), 0);
        for (int r = 0; r < rounds; ++r)
        {
            floorBest = std::min (floorBest, floorTotal (floor, signal, blockSize, roundBlocks, floorPosition));
            for (size_t k = 0; k < runs.size(); ++k)
            {
                bench::startCounting();
                best[k] = std::min (best[k], runs[k]->total (roundBlocks));
                bench::stopCounting();
                allocations[k] += bench::countedAllocations();
            }
        }
        const double audio = roundBlocks * (double) blockSize / rate;
        for (size_t k = 0; k < runs.size(); ++k)
        {
            auto& run = *runs[k];
            BlockTimes blocks = run.timed (run.blocksIn (timedSeconds));
            for (int p = 1; p < timedPasses; ++p)
                blocks = leastOf (blocks, run.timed (run.blocksIn (timedSeconds)));
            const bool spectral = run.state().spectralMode;
            Row row { spectral, rate, blockSize, rangeIndex, audio / best[k], audio / floorBest, best[k] / floorBest, blocks, allocations[k] };
            rows.push_back (row);
            std::printf ("%-16s %5.0f %6d %6s %11.1f %11.1f %8.2f %10.2f%% %10.2f%% %7lld %8d\n", modeName (spectral),
                         rate / 1000.0, blockSize, rangeName (rangeIndex), row.realtime, row.floorRealtime, row.ratio,
                         100.0 * blocks.worst, 100.0 * blocks.p999, row.allocations, blocks.commits);
        }
    };
    if (runTime || runSpectral)
    {
        for (double rate : rates)
            for (int blockSize : blockSizes)
                measure (rate, blockSize, defaultRange);
        // The long Ranges at the block size where a heavy step shows most.
        if (runLongRanges)
            for (int rangeIndex : longRanges)
                for (double rate : rates)
                    measure (rate, 32, rangeIndex);
    }

    const MachineSpread spread = measureMachineSpread();
    std::printf ("\nx realtime: seconds of audio per second of this thread's processor time (the least of %d rounds);\n"
                 "/ floor: the engine's time over the floor's; worst / 99.9%%: one process() call as a fraction of\n"
                 "its block's duration (0.667 ms for 32 samples at 48 kHz, 0.333 ms at 96 kHz), the smaller of the\n"
                 "engine's and its twin's on the same block; commits: blocks in the timed passes that committed a\n"
                 "new alignment (each starts a crossfade). The machine's own spread, a fixed %.1f us of work timed\n"
                 "the same way: worst single run %.1f us, worst smaller of two %.1f us.\n\n",
                 rounds, spread.median, spread.worst, spread.worstOfPairs);

    std::printf ("Worst 32-sample block by what it holds (cpu, %% of the block; count of such blocks):\n");
    std::printf ("%-16s %5s %6s %9s", "mode", "kHz", "+/-ms", "plain");
    for (const char* name : kindNames)
        std::printf (" %15s", name);
    std::printf (" %10s\n", "two heavy");
    double worst32 = 0.0, worstTime = 0.0, worstSpectral = 0.0;
    int twoHeavy = 0;
    long long allocations = 0;
    for (const auto& row : rows)
    {
        (row.spectral ? worstSpectral : worstTime) = std::max (row.spectral ? worstSpectral : worstTime, row.ratio);
        allocations += row.allocations;
        if (row.blockSize != 32)
            continue;
        worst32 = std::max (worst32, row.blocks.worst);
        twoHeavy += row.blocks.twoHeavy;
        std::printf ("%-16s %5.0f %6s %8.2f%%", modeName (row.spectral), row.rate / 1000.0, rangeName (row.rangeIndex),
                     100.0 * row.blocks.worstPlain);
        for (int k = 0; k < kindCount; ++k)
            std::printf (" %8.2f%% %5d", 100.0 * row.blocks.worstOf[k], row.blocks.countOf[k]);
        std::printf (" %10d\n", row.blocks.twoHeavy);
    }
    std::printf ("heavy: every kind but a commit (which rides on a decision); two heavy: blocks holding two or more.\n\n");

    // A source that moves all the time: the short frames and the glide run throughout.
    if ((runTime || runSpectral) && std::find (blockSizes.begin(), blockSizes.end(), 32) != blockSizes.end())
    {
        const StereoPair swaying = bench::makeSwayingPair();
        std::printf ("Following a moving source (the side-chain's lag swaying %d +/- 30 samples three times a loop,\n"
                     "55 samples a second at the fastest), 32-sample blocks, measured as above:\n",
                     StereoPair::firstLag);
        std::printf ("%-16s %5s %11s %8s %11s %9s %8s", "mode", "kHz", "x realtime", "/ floor", "worst cpu", "following", "plain");
        for (const char* name : kindNames)
            std::printf (" %15s", name);
        std::printf (" %10s\n", "two heavy");
        for (double rate : rates)
        {
            const int rangeIndex = brisquel::AlignSettings {}.rangeIndex;   // +/-10 ms, as above
            bench::EngineFloor floor (rate, rangeIndex);
            std::vector<std::unique_ptr<EngineRun>> runs;
            for (bool spectral : { false, true })
                if (spectral ? runSpectral : runTime)
                    runs.push_back (std::make_unique<EngineRun> (swaying, rate, spectral, 32, rangeIndex));
            int floorPosition = 0;
            const int roundBlocks = runs.front()->blocksIn (roundSeconds);
            for (auto& run : runs)
                run->total (run->blocksIn (warmUpSeconds));
            double floorBest = 1.0e9;
            std::vector<double> best (runs.size(), 1.0e9);
            for (int r = 0; r < rounds; ++r)
            {
                floorBest = std::min (floorBest, floorTotal (floor, swaying, 32, roundBlocks, floorPosition));
                for (size_t k = 0; k < runs.size(); ++k)
                    best[k] = std::min (best[k], runs[k]->total (roundBlocks));
            }
            const double audio = roundBlocks * 32.0 / rate;
            for (auto& runPointer : runs)
            {
                auto& run = *runPointer;
                const size_t k = (size_t) (&runPointer - runs.data());
                BlockTimes blocks = run.timed (run.blocksIn (timedSeconds));
                for (int p = 1; p < timedPasses; ++p)
                    blocks = leastOf (blocks, run.timed (run.blocksIn (timedSeconds)));
                worst32 = std::max (worst32, blocks.worst);
                twoHeavy += blocks.twoHeavy;
                std::printf ("%-16s %5.0f %11.1f %8.2f %10.2f%% %8.0f%% %7.2f%%", modeName (run.state().spectralMode), rate / 1000.0,
                             audio / best[k], best[k] / floorBest, 100.0 * blocks.worst,
                             100.0 * blocks.following / std::max (1, blocks.blocks), 100.0 * blocks.worstPlain);
                for (int kind = 0; kind < kindCount; ++kind)
                    std::printf (" %8.2f%% %5d", 100.0 * blocks.worstOf[kind], blocks.countOf[kind]);
                std::printf (" %10d\n", blocks.twoHeavy);
            }
        }
        std::printf ("\n");
    }

    // The processor at each block size of the table; its goal is judged on the worst of them.
    double processorWorst = 0.0, processorWorst32 = 0.0;
    long long processorAllocations = 0;
    if (runProcessor)
    {
        std::printf ("The processor around the engine, 48 kHz, Time mode (its time over the engine's alone; the group\n"
                     "member's engine: process + feedAnalysis; the median of five placements in the heap, and their range):\n");
        std::printf ("%6s %21s %21s %21s %15s\n", "block", "side-chain", "BYPASS ALL on", "group member",
                     "Reference x rt");
        for (int blockSize : blockSizes)
        {
            const auto cost = bench::measureProcessorCost (signal, 48000.0, blockSize);
            std::printf ("%6d", blockSize);
            for (const auto& r : { cost.sideChain, cost.bypassAll, cost.member })
                std::printf ("  %6.3f (%.3f-%.3f)", r.median, r.least, r.most);
            std::printf (" %15.0f\n", cost.referenceRealtime);
            const double worst = std::max ({ cost.sideChain.median, cost.bypassAll.median, cost.member.median });
            processorWorst = std::max (processorWorst, worst);
            if (blockSize == 32)
                processorWorst32 = worst;
            processorAllocations += cost.allocations;
        }
        std::printf ("allocations %lld\n", processorAllocations);
        const auto session = bench::measureSessionCost (signal, 48000.0, 64, 3, 7);
        std::printf ("A session of %d instances (three groups of a Reference and seven members, mono tracks), 64-sample\n"
                     "blocks, each instance one block in turn: %.1f %% of one core, %.2f us per instance and block\n"
                     "(one member with its Reference alone: %.2f us)\n\n",
                     session.instances, 100.0 * session.coreShare, session.microsecondsPerBlock, session.aloneMicrosecondsPerBlock);
    }

    // The estimator's window follows the Range (the near four share one); the rest is sized for the widest.
    std::printf ("Memory per instance (prepare + the engine object, MiB) by Range:\n%8s", "kHz");
    const int memoryRanges[] = { defaultRange, 4, 5, 6 };
    for (int r : memoryRanges)
        std::printf (" %10s", r == defaultRange ? "2.5 .. 20" : rangeName (r));
    std::printf ("\n");
    double perInstance = 0.0;
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        std::printf ("%8.1f", rate / 1000.0);
        for (int r : memoryRanges)
        {
            const double bytes = (double) prepareBytes (rate, r) + (double) sizeof (brisquel::AlignmentEngine);
            if (rate == 48000.0 && r == defaultRange)
                perInstance = bytes;
            std::printf (" %10.3f", bytes / (1024.0 * 1024.0));
        }
        std::printf ("\n");
    }
    std::printf ("The engine object is %zu bytes; the shared SincTable %zu bytes of static storage. While the Range\n"
                 "changes to another window, the old estimator and the new are both held for up to one processor\n"
                 "timer tick.\n\n",
                 sizeof (brisquel::AlignmentEngine), sizeof (brisquel::SincTable));

    std::printf ("Goals:\n");
    if (runTime)
        std::printf ("  Time <= %.1f x floor, every block and rate: worst %.2f -> %s\n", timeGoal, worstTime, verdict (worstTime <= timeGoal));
    if (runSpectral)
        std::printf ("  Time + Spectral <= %.1f x floor: worst %.2f -> %s\n", spectralGoal, worstSpectral,
                     verdict (worstSpectral <= spectralGoal));
    if (worst32 > 0.0)
    {
        std::printf ("  worst 32-sample block <= %.0f%% (cpu), both modes and rates: %.2f%% -> %s\n", 100.0 * worstBlockGoal,
                     100.0 * worst32, verdict (worst32 <= worstBlockGoal));
        std::printf ("  no 32-sample block with two heavy pieces: %d -> %s\n", twoHeavy, verdict (twoHeavy == 0));
    }
    if (runProcessor)
    {
        const double extra = processorWorst - 1.0;
        std::printf ("  processor <= %.0f%% over the engine, every block: %.1f%% (at 32 samples %.1f%%) -> %s\n",
                     100.0 * processorGoal, 100.0 * extra, 100.0 * (processorWorst32 - 1.0), verdict (extra <= processorGoal));
    }
    std::printf ("  memory <= 1.5 MiB per instance at 48 kHz, near Ranges (prepare + engine object): %.3f MiB -> %s\n",
                 perInstance / (1024.0 * 1024.0), verdict (perInstance <= memoryGoal));
    std::printf ("  no allocation while processing: %lld -> %s\n", allocations + processorAllocations,
                 verdict (allocations + processorAllocations == 0));
    std::printf ("\n");
    reportEstimatorSteps();
    reportOutputFrames();
    return 0;
}
