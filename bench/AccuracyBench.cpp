// Accuracy and lock time of the offset and polarity estimator over a grid of known pairs:
// lags from -400 to +400 samples (whole and fractional), normal and inverted, clean and with
// independent noise on both sides at 20, 10 and 3 dB SNR, plain and coloured like a second
// microphone, at 44.1, 48 and 96 kHz. The engine runs as the plug-in drives it (side-chain
// reference, Range +/-10 ms, Response Medium, 256-sample blocks) over 4 s of white noise.
// Prints per group: lock rate, polarity hits, final error in samples, seconds of audio until
// the first commit; then the goals with PASS or MISS.
//
// Then the long Ranges (+/-50, 100 and 200 ms), each with its own window: white noise at lags of
// about 45 and 90 % of the Range, both signs, clean and at 10 dB, normal and inverted, at 44.1,
// 48 and 96 kHz: lock rate, error and the time to the first commit per Range.
//
// Then, given --set, the real-material evaluation set (bench/make-evaluation-set.sh renders it):
// a table by family and by rate with its goals (EvaluationSet.cpp).
//
// Then, given --moving, the moving-source set (bench/make-moving-set.sh renders it): the applied
// offset against the truth by family and by rate, beside an offline windowed estimate (MovingSet.cpp).
//
// Usage: bench_accuracy [--quick] [--set FOLDER [--cases FILE]] [--moving FOLDER [--response 0|1|2]] [--set-only]
//   --quick: the grids at 48 kHz only; --cases: one line per set case; --set-only: skip the grids;
//   --response: Fast, Medium (default) or Slow for the moving-source set
#include "EngineRun.h"
#include "EvaluationSet.h"
#include "MovingSet.h"
#include "tools/align/SignalKit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace
{
namespace signals = brisquel::signals;

constexpr double lags[] = { -400.0, -257.6, -88.25, -3.5, 1.3, 24.0, 199.45, 399.8 };
constexpr double snrs[] = { std::numeric_limits<double>::infinity(), 20.0, 10.0, 3.0 };
constexpr double seconds = 4.0;
constexpr int blockSize = 256;
constexpr int threadCount = 4;   // the machine is shared

struct Case
{
    double sampleRate;
    double lag;
    bool inverted;
    double snrDb;
    bool coloured;
};

struct Result
{
    bool locked = false;
    bool polarityRight = false;
    double error = 0.0;          // final offset minus the truth, samples
    double firstCommit = -1.0;   // seconds of audio
};

Result runCase (const Case& c)
{
    signals::PairRecipe pairRecipe;
    pairRecipe.sampleRate = c.sampleRate;
    pairRecipe.seconds = seconds;
    pairRecipe.lagSamples = c.lag;
    pairRecipe.inverted = c.inverted;
    pairRecipe.snrDb = c.snrDb;
    pairRecipe.coloured = c.coloured;
    pairRecipe.seed = (uint32_t) (1000 + std::lround (c.lag * 100.0) + (c.inverted ? 7 : 0));
    const auto pair = signals::makePair (pairRecipe);

    const auto run = bench::runEngine (c.sampleRate, pair.reference.data(), pair.track.data(), (int) pair.track.size(), blockSize);
    Result r;
    r.firstCommit = run.firstCommit;
    r.locked = r.firstCommit >= 0.0;
    r.polarityRight = run.polarity == (c.inverted ? -1 : +1);
    r.error = (double) run.offset - c.lag;
    return r;
}

struct Group
{
    int cases = 0, locked = 0, polarityHits = 0;
    double maxError = 0.0, sumError = 0.0;
    std::vector<double> commits;
};

double median (std::vector<double> v)
{
    if (v.empty())
        return -1.0;
    std::sort (v.begin(), v.end());
    return v[v.size() / 2];
}

double maximum (const std::vector<double>& v)
{
    return v.empty() ? -1.0 : *std::max_element (v.begin(), v.end());
}

const char* snrText (double snr)
{
    static char buffer[4][16];
    static int next = 0;
    char* b = buffer[next++ % 4];
    if (std::isinf (snr))
        std::snprintf (b, 16, "clean");
    else
        std::snprintf (b, 16, "%.0f dB", snr);
    return b;
}

int runGrid (bool quick)
{
    std::vector<double> rates = quick ? std::vector<double> { 48000.0 } : std::vector<double> { 44100.0, 48000.0, 96000.0 };

    std::vector<Case> cases;
    for (double rate : rates)
        for (bool coloured : { false, true })
            for (double snr : snrs)
                for (bool inverted : { false, true })
                    for (double lag : lags)
                        cases.push_back ({ rate, lag, inverted, snr, coloured });

    std::vector<Result> results (cases.size());
    bench::forEachCase (cases.size(), threadCount, [&] (size_t i) { results[i] = runCase (cases[i]); });

    // Group by rate, colour, SNR and polarity; each group holds the eight lags.
    using Key = std::tuple<double, bool, int, bool>;
    std::map<Key, Group> groups;
    std::vector<Key> order;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        const int snrIndex = (int) (std::find (std::begin (snrs), std::end (snrs), c.snrDb) - std::begin (snrs));
        const Key key { c.sampleRate, c.coloured, snrIndex, c.inverted };
        if (groups.find (key) == groups.end())
            order.push_back (key);
        auto& g = groups[key];
        const auto& r = results[i];
        ++g.cases;
        if (r.locked)
        {
            ++g.locked;
            g.polarityHits += r.polarityRight ? 1 : 0;
            g.maxError = std::max (g.maxError, std::fabs (r.error));
            g.sumError += std::fabs (r.error);
            g.commits.push_back (r.firstCommit);
        }
    }

    std::printf ("Estimator accuracy: %zu cases, %.1f s of white noise each, lags", cases.size(), seconds);
    for (double lag : lags)
        std::printf (" %+g", lag);
    std::printf (" samples; Range +/-10 ms, Response Medium.\n");
    std::printf ("Noise is independent on each side at the given SNR. Errors and lock times over the locked cases.\n\n");
    std::printf ("%-7s %-8s %-6s %-8s %7s %9s %10s %10s %12s %12s\n", "rate", "signal", "SNR", "polarity", "locked",
                 "pol.hits", "mean|err|", "max|err|", "commit med", "commit max");
    for (const auto& key : order)
    {
        const auto& g = groups[key];
        const auto [rate, coloured, snrIndex, inverted] = key;
        std::printf ("%-7.1f %-8s %-6s %-8s %4d/%-2d %6d/%-2d %10.4f %10.4f %10.3f s %10.3f s\n", rate / 1000.0,
                     coloured ? "coloured" : "plain", snrText (snrs[snrIndex]), inverted ? "inverted" : "normal", g.locked,
                     g.cases, g.polarityHits, g.locked, g.locked > 0 ? g.sumError / g.locked : 0.0, g.maxError,
                     median (g.commits), maximum (g.commits));
    }

    // The goals.
    double cleanError = 0.0, tenDbError = 0.0, commitNormal = 0.0, commitInverted = 0.0;
    int locks = 0, polarityHits = 0, cleanMissing = 0, tenDbMissing = 0;
    for (const auto& [key, g] : groups)
    {
        const auto [rate, coloured, snrIndex, inverted] = key;
        locks += g.locked;
        polarityHits += g.polarityHits;
        if (snrIndex == 0 && ! coloured)
        {
            cleanError = std::max (cleanError, g.maxError);
            cleanMissing += g.cases - g.locked;
            if (rate == 48000.0)
                (inverted ? commitInverted : commitNormal) = std::max (inverted ? commitInverted : commitNormal, maximum (g.commits));
        }
        if (snrs[snrIndex] == 10.0 && ! coloured)
        {
            tenDbError = std::max (tenDbError, g.maxError);
            tenDbMissing += g.cases - g.locked;
        }
    }
    std::printf ("\nGoals (plain broadband signal):\n");
    std::printf ("  error clean          <= 0.05 samples: %.4f, %d unlocked  %s\n", cleanError, cleanMissing,
                 cleanError <= 0.05 && cleanMissing == 0 ? "PASS" : "MISS");
    std::printf ("  error at 10 dB SNR   <= 0.25 samples: %.4f, %d unlocked  %s\n", tenDbError, tenDbMissing,
                 tenDbError <= 0.25 && tenDbMissing == 0 ? "PASS" : "MISS");
    std::printf ("  polarity right whenever locked:       %d of %d  %s\n", polarityHits, locks,
                 polarityHits == locks ? "PASS" : "MISS");
    std::printf ("  first commit, 48 kHz clean  <= 0.35 s: %.3f s  %s\n", commitNormal, commitNormal >= 0.0 && commitNormal <= 0.35 ? "PASS" : "MISS");
    std::printf ("  first commit, inverted      <= 0.45 s: %.3f s  %s\n", commitInverted, commitInverted >= 0.0 && commitInverted <= 0.45 ? "PASS" : "MISS");
    return 0;
}
// ---- the long Ranges ------------------------------------------------------------------------

constexpr double longFractions[] = { -0.9, -0.45, 0.45, 0.9 };   // of the Range, plus 0.3 of a sample
constexpr double longSeconds = 6.0;
constexpr double longLockGoal = 2.5;   // seconds of clean signal at +/-200 ms, 48 kHz

int runLongRanges (bool quick)
{
    struct LongCase
    {
        double rate;
        int rangeIndex;
        double lag;
        bool inverted;
        double snr;
    };
    const std::vector<double> rates = quick ? std::vector<double> { 48000.0 } : std::vector<double> { 44100.0, 48000.0, 96000.0 };
    std::vector<LongCase> cases;
    for (double rate : rates)
        for (int r = brisquel::nearRangeCount; r < brisquel::rangeCount; ++r)
            for (double snr : { snrs[0], 10.0 })
                for (bool inverted : { false, true })
                    for (double f : longFractions)
                        cases.push_back ({ rate, r, std::trunc (f * brisquel::rangeSamplesFor (rate, r)) + 0.3, inverted, snr });

    std::vector<Result> results (cases.size());
    bench::forEachCase (cases.size(), threadCount, [&] (size_t i) {
        const auto& c = cases[i];
        signals::PairRecipe pairRecipe;
        pairRecipe.sampleRate = c.rate;
        pairRecipe.seconds = longSeconds;
        pairRecipe.lagSamples = c.lag;
        pairRecipe.inverted = c.inverted;
        pairRecipe.snrDb = c.snr;
        pairRecipe.seed = (uint32_t) (2000 + i);
        const auto pair = signals::makePair (pairRecipe);
        const auto run = bench::runEngine (c.rate, pair.reference.data(), pair.track.data(), (int) pair.track.size(), blockSize,
                                           c.rangeIndex);
        auto& r = results[i];
        r.firstCommit = run.firstCommit;
        r.locked = r.firstCommit >= 0.0;
        r.polarityRight = run.polarity == (c.inverted ? -1 : +1);
        r.error = (double) run.offset - c.lag;
    });

    using Key = std::tuple<int, double, int, bool>;   // Range, rate, SNR, inverted
    std::map<Key, Group> groups;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        auto& g = groups[Key { c.rangeIndex, c.rate, std::isinf (c.snr) ? 0 : 1, c.inverted }];
        ++g.cases;
        const auto& r = results[i];
        if (r.locked && r.polarityRight)
        {
            ++g.locked;
            ++g.polarityHits;
            g.maxError = std::max (g.maxError, std::fabs (r.error));
            g.sumError += std::fabs (r.error);
            g.commits.push_back (r.firstCommit);
        }
    }
    std::printf ("\nLong Ranges: %zu cases of %.0f s of white noise, lags of 45 and 90 %% of the Range of both signs;\n"
                 "Response Medium. Locked: a commit of the right polarity; errors and first commits over those.\n\n",
                 cases.size(), longSeconds);
    std::printf ("%-9s %-7s %-6s %-8s %7s %10s %10s %12s %12s\n", "range", "rate", "SNR", "polarity", "locked", "mean|err|",
                 "max|err|", "commit med", "commit max");
    double cleanError = 0.0, tenDbError = 0.0, lock200 = 0.0;
    int missing = 0;
    for (const auto& [key, g] : groups)
    {
        const auto [rangeIndex, rate, snrIndex, inverted] = key;
        std::printf ("+/-%-3.0f ms %-7.1f %-6s %-8s %4d/%-2d %10.4f %10.4f %10.3f s %10.3f s\n",
                     (double) brisquel::rangeMilliseconds[rangeIndex], rate / 1000.0, snrIndex == 0 ? "clean" : "10 dB",
                     inverted ? "inverted" : "normal", g.locked, g.cases, g.locked > 0 ? g.sumError / g.locked : 0.0, g.maxError,
                     median (g.commits), maximum (g.commits));
        missing += g.cases - g.locked;
        (snrIndex == 0 ? cleanError : tenDbError) = std::max (snrIndex == 0 ? cleanError : tenDbError, g.maxError);
        if (rangeIndex == brisquel::widestRange && rate == 48000.0 && snrIndex == 0 && ! inverted)
            lock200 = g.locked == g.cases ? maximum (g.commits) : 1.0e9;
    }
    std::printf ("\nGoals (long Ranges):\n");
    std::printf ("  every case locks, right polarity: %d unlocked  %s\n", missing, missing == 0 ? "PASS" : "MISS");
    std::printf ("  error clean <= 0.05 samples: %.4f  %s\n", cleanError, cleanError <= 0.05 ? "PASS" : "MISS");
    std::printf ("  error at 10 dB SNR <= 0.25 samples: %.4f  %s\n", tenDbError, tenDbError <= 0.25 ? "PASS" : "MISS");
    std::printf ("  first commit at +/-200 ms, 48 kHz clean <= %.1f s: %.3f s  %s\n", longLockGoal, lock200,
                 lock200 <= longLockGoal ? "PASS" : "MISS");
    return 0;
}
}   // namespace

int main (int argc, char** argv)
{
    bool quick = false, setOnly = false;
    std::string folder, casesPath, movingFolder;
    int responseIndex = 1;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else if (a == "--set-only")
            setOnly = true;
        else if ((a == "--set" || a == "--cases" || a == "--moving") && i + 1 < argc)
            (a == "--set" ? folder : (a == "--cases" ? casesPath : movingFolder)) = argv[++i];
        else if (a == "--response" && i + 1 < argc)
            responseIndex = std::atoi (argv[++i]);
        else
        {
            std::fprintf (stderr, "usage: bench_accuracy [--quick] [--set FOLDER [--cases FILE]] [--moving FOLDER [--response 0|1|2]] [--set-only]\n");
            return 2;
        }
    }
    if (! setOnly)
    {
        runGrid (quick);
        runLongRanges (quick);
    }
    if (! movingFolder.empty())
    {
        if (! setOnly || ! folder.empty())
            std::printf ("\n");
        if (! bench::reportMovingSet (movingFolder, threadCount, responseIndex))
            return 1;
    }
    if (folder.empty())
        return 0;
    std::string error;
    const auto cases = bench::readManifest (folder, error);
    if (cases.empty())
    {
        std::fprintf (stderr, "%s\n", error.empty() ? "the evaluation set is empty" : error.c_str());
        return 1;
    }
    if (! setOnly)
        std::printf ("\n");
    return bench::reportEvaluationSet (folder, cases, threadCount, casesPath) ? 0 : 1;
}
