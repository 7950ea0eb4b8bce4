// Time against Time + Spectral (Spectral Amount 100 % and 50 %) on real recordings: the clean,
// inverted and second-microphone cases of the evaluation set, and further second-microphone
// colourings made from its sources (SpectralCases.cpp). Each case runs through the engine as the
// plug-in's side-chain drives it (Range +/-10 ms, Response Medium, Polarity Auto, 512-sample
// blocks), once per mode. The output is compared with the reference delayed by the mode's latency:
// - after 6 s (a case is 6 s long): the correlation and the sum loss over its last second,
//   overall and per octave (63 Hz ... 8 kHz). The sum loss is level-matched: -10 log10 ((1 + r) / 2)
//   for the band's correlation r, what the sum lacks against a coherent sum of equal levels;
// - the worst 0.5 s window (correlation, 50 ms steps) from the first commit on;
// - on the clean and inverted pairs, Time + Spectral 100 % against Time delayed by one frame from
//   the first commit on: the residual's energy against Time's, in dB; beside it each mode's error
//   against the truth (the reference itself), which singles out a correction of Time's own error.
// Prints one line per case, a summary by family and kind, the mean loss per octave by kind and
// the goals with PASS or MISS.
//
// Usage: bench_spectral --set FOLDER [--only TEXT] [--bands FILE] [--jump SAMPLES] [--wrong-lock SAMPLES]
//   --only: the cases whose id contains TEXT; --bands: every case's octave figures as TSV;
//   --jump: only the pairs made here, whose track moves by SAMPLES at 2.5 s (the estimator
//   refines or locks again); the worst window counts from there; --wrong-lock: every case starts
//   from a restored alignment SAMPLES beside the truth, and the first commit corrects it.
#include "SpectralCases.h"

#include "AlignmentEngine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace spectralbench;

constexpr int blockSize = 512;
constexpr int threadCount = 4;   // the machine is shared
constexpr int octaveCount = 8;
constexpr double octaveCentres[octaveCount] = { 63, 125, 250, 500, 1000, 2000, 4000, 8000 };
constexpr double smallestShare = 0.01;   // an octave with less of the reference's energy does not count
constexpr double lossTolerance = 0.1;    // dB that Time + Spectral may lose against Time
constexpr double residualGoal = -40.0;   // dB: a clean pair's Time + Spectral is Time, one frame later
constexpr double windowTolerance = 0.001;
constexpr double windowSeconds = 0.5, windowStep = 0.05;
constexpr double finalSeconds = 1.0;
constexpr double quietWindow = 1.0e-3;   // of the mean window energy

enum Mode
{
    timeOnly,
    spectralFull,
    spectralHalf,
    modeCount
};
const char* const modeNames[modeCount] = { "Time", "T+S 100", "T+S 50" };

struct Run
{
    std::vector<float> out;
    int latency = 0;
    int firstCommit = -1;   // sample of the first commit; -1: none
    int commits = 0;
};

// With `wrongBy`, the engine starts from a restored alignment that far beside the truth, as a
// project saved with a wrong lock; the estimator's first commit then corrects it.
Run runMode (const Material& m, const ColouredCase& caseInfo, Mode mode, double wrongBy)
{
    const double rate = caseInfo.sampleRate;
    auto engine = std::make_unique<brisquel::AlignmentEngine>();
    engine->prepare (rate);
    if (wrongBy != 0.0)
        engine->setLearnedState ({ true, (caseInfo.lag + wrongBy) / rate, caseInfo.polarity, {} });
    brisquel::AlignSettings s;
    s.spectral = mode != timeOnly;
    s.amount = mode == spectralHalf ? 0.5f : 1.0f;

    Run r;
    r.latency = engine->computeLatency (s);
    r.out = m.track;
    const int length = (int) r.out.size();
    float lastOffset = engine->delay.offsetSamples;
    int lastPolarity = engine->delay.polarity;
    for (int at = 0; at < length; at += blockSize)
    {
        const int n = std::min (blockSize, length - at);
        float* t[1] = { r.out.data() + at };
        const float* ref[1] = { m.reference.data() + at };
        engine->process (t, 1, ref, 1, n, s);
        const auto& d = engine->delay;
        if (d.offsetSamples != lastOffset || d.polarity != lastPolarity)
        {
            ++r.commits;
            if (r.firstCommit < 0)   // a running crossfade's position counts the samples since the commit
                r.firstCommit = d.fading && d.fadePosition <= n ? at + n - d.fadePosition : at + n - 1;
        }
        lastOffset = d.offsetSamples;
        lastPolarity = d.polarity;
    }
    return r;
}

struct Figures
{
    double correlation = 0.0, loss = 0.0;
    std::array<double, octaveCount> bandLoss {}, bandShare {};
    double worstWindow = 1.0;
};

double lossOf (double r) { return -10.0 * std::log10 (std::max (1.0e-12, (1.0 + r) / 2.0)); }

// Correlation of y[t + latency] with x[t] over t = from .. from + count - 1.
double correlation (const std::vector<float>& x, const std::vector<float>& y, int latency, int from, int count)
{
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (int t = from; t < from + count; ++t)
    {
        const double a = x[(size_t) t], b = y[(size_t) (t + latency)];
        xy += a * b;
        xx += a * a;
        yy += b * b;
    }
    return xx > 0.0 && yy > 0.0 ? xy / std::sqrt (xx * yy) : 0.0;
}

Figures measure (const std::vector<float>& reference, const Run& run, double rate, int finalFrom, int finalCount,
                 int windowsFrom, int windowsEnd)
{
    Figures f;
    f.correlation = correlation (reference, run.out, run.latency, finalFrom, finalCount);
    f.loss = lossOf (f.correlation);

    // Per octave: one Hann-windowed transform of the last second of both signals.
    size_t n = 1;
    while (n < (size_t) finalCount)
        n <<= 1;
    std::vector<std::complex<double>> x (n), y (n);
    for (int i = 0; i < finalCount; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos (2.0 * brisquel::pi * (i + 0.5) / finalCount);
        x[(size_t) i] = w * reference[(size_t) (finalFrom + i)];
        y[(size_t) i] = w * run.out[(size_t) (finalFrom + i + run.latency)];
    }
    transform (x, false);
    transform (y, false);
    double total = 0.0;
    for (size_t k = 1; k < n / 2; ++k)
        total += std::norm (x[k]);
    for (int b = 0; b < octaveCount; ++b)
    {
        const auto lo = (size_t) std::ceil (octaveCentres[b] / std::sqrt (2.0) * (double) n / rate);
        const auto hi = (size_t) std::floor (octaveCentres[b] * std::sqrt (2.0) * (double) n / rate);
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (size_t k = std::max<size_t> (lo, 1); k <= hi && k < n / 2; ++k)
        {
            xy += (x[k] * std::conj (y[k])).real();
            xx += std::norm (x[k]);
            yy += std::norm (y[k]);
        }
        f.bandShare[(size_t) b] = total > 0.0 ? xx / total : 0.0;
        f.bandLoss[(size_t) b] = lossOf (xx > 0.0 && yy > 0.0 ? xy / std::sqrt (xx * yy) : 0.0);
    }

    // Windows where the reference is 30 dB below its mean (a pause in the speech) say nothing.
    const int window = (int) (windowSeconds * rate), step = (int) (windowStep * rate);
    double meanEnergy = 0.0;
    for (int t = windowsFrom; t < windowsEnd; ++t)
        meanEnergy += (double) reference[(size_t) t] * reference[(size_t) t];
    meanEnergy *= (double) window / std::max (1, windowsEnd - windowsFrom);
    for (int from = windowsFrom; from + window <= windowsEnd; from += step)
    {
        double energy = 0.0;
        for (int t = from; t < from + window; ++t)
            energy += (double) reference[(size_t) t] * reference[(size_t) t];
        if (energy >= quietWindow * meanEnergy)
            f.worstWindow = std::min (f.worstWindow, correlation (reference, run.out, run.latency, from, window));
    }
    return f;
}

struct Result
{
    ColouredCase caseInfo;
    bool ok = false;
    std::string error;
    double firstCommit = -1.0;   // seconds
    int commits = 0;
    std::array<Figures, modeCount> figures;
    double residualDb = 0.0;                           // clean and inverted pairs only
    double timeErrorDb = 0.0, spectralErrorDb = 0.0;   // Time, T+S 100 against the reference
};

Result runCase (const std::string& folder, const ColouredCase& caseInfo)
{
    Result r;
    r.caseInfo = caseInfo;
    Material m;
    if (! loadCase (folder, caseInfo, m, r.error))
        return r;
    const double rate = caseInfo.sampleRate;
    std::array<Run, modeCount> runs;
    for (int mode = 0; mode < modeCount; ++mode)
        runs[(size_t) mode] = runMode (m, caseInfo, (Mode) mode, caseInfo.wrongBy);

    const int length = (int) m.reference.size();
    const int spectralLatency = runs[spectralFull].latency, timeLatency = runs[timeOnly].latency;
    const int end = length - spectralLatency;   // the last reference sample every mode has output for
    const int finalCount = (int) (finalSeconds * rate);
    const int commit = runs[timeOnly].firstCommit;
    // The output at sample n carries the reference of sample n - latency; a commit at input sample c
    // reaches Time's output at once, the frame filter's u samples later: both at reference c - base.
    int windowsFrom = commit >= 0 ? std::max (0, commit - timeLatency) : (int) rate;
    if (caseInfo.jump != 0.0)
        windowsFrom = (int) (jumpSeconds * rate);   // the figures of a jump count from it
    r.firstCommit = commit >= 0 ? commit / rate : -1.0;
    r.commits = runs[timeOnly].commits;
    for (int mode = 0; mode < modeCount; ++mode)
        r.figures[(size_t) mode] = measure (m.reference, runs[(size_t) mode], rate, end - finalCount, finalCount, windowsFrom, end);

    if (caseInfo.family == "clean" || caseInfo.family == "inverted")
    {
        // Against Time one frame later, and each mode against the truth: the reference itself.
        const int frame = spectralLatency - timeLatency;
        double residual = 0.0, energy = 0.0, timeError = 0.0, spectralError = 0.0, referenceEnergy = 0.0;
        for (int t = windowsFrom; t < end; ++t)
        {
            const double a = runs[timeOnly].out[(size_t) (t + timeLatency)];
            const double b = runs[spectralFull].out[(size_t) (t + timeLatency + frame)];
            const double x = m.reference[(size_t) t];
            residual += (b - a) * (b - a);
            energy += a * a;
            timeError += (a - x) * (a - x);
            spectralError += (b - x) * (b - x);
            referenceEnergy += x * x;
        }
        const auto db = [] (double a, double b) { return 10.0 * std::log10 (std::max (1.0e-30, a) / std::max (1.0e-30, b)); };
        r.residualDb = db (residual, energy);
        r.timeErrorDb = db (timeError, referenceEnergy);
        r.spectralErrorDb = db (spectralError, referenceEnergy);
    }
    r.ok = true;
    return r;
}

// The largest loss of T+S 100 beyond Time's: overall, and over the octaves that count (which one).
struct Shortfall
{
    double overall = -1.0e9, band = -1.0e9;
    int which = -1;
};

Shortfall shortfallOf (const Result& r)
{
    const auto& t = r.figures[timeOnly];
    const auto& s = r.figures[spectralFull];
    Shortfall f;
    f.overall = s.loss - t.loss;
    for (int b = 0; b < octaveCount; ++b)
        if (t.bandShare[(size_t) b] >= smallestShare && s.bandLoss[(size_t) b] - t.bandLoss[(size_t) b] > f.band)
        {
            f.band = s.bandLoss[(size_t) b] - t.bandLoss[(size_t) b];
            f.which = b;
        }
    return f;
}

void printCase (const Result& r)
{
    const auto& f = r.figures;
    const Shortfall s = shortfallOf (r);
    char residual[40] = "";
    if (r.caseInfo.family == "clean" || r.caseInfo.family == "inverted")
        std::snprintf (residual, sizeof residual, "%7.1f %7.1f %7.1f", r.residualDb, r.timeErrorDb, r.spectralErrorDb);
    std::printf ("%-34s %5.2f %2d | %6.3f %6.3f %6.3f | %5.2f %5.2f %5.2f | %+5.2f %+5.2f %-4.0f | %6.3f %6.3f %6.3f | %s\n",
                 r.caseInfo.id.c_str(), r.firstCommit, r.commits, f[0].correlation, f[1].correlation, f[2].correlation, f[0].loss,
                 f[1].loss, f[2].loss, s.overall, s.band, s.which >= 0 ? octaveCentres[s.which] : 0.0, f[0].worstWindow,
                 f[1].worstWindow, f[2].worstWindow, residual);
}

std::string groupOf (const ColouredCase& c) { return c.family + " " + c.kind; }
}   // namespace

int main (int argc, char** argv)
{
    std::string folder, only, bandsPath;
    double jump = 0.0, wrongBy = 0.0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--set" && i + 1 < argc)
            folder = argv[++i];
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--bands" && i + 1 < argc)
            bandsPath = argv[++i];
        else if (a == "--jump" && i + 1 < argc)
            jump = std::atof (argv[++i]);
        else if (a == "--wrong-lock" && i + 1 < argc)
            wrongBy = std::atof (argv[++i]);
        else
        {
            std::fprintf (stderr, "usage: bench_spectral --set FOLDER [--only TEXT] [--bands FILE] [--jump SAMPLES] [--wrong-lock SAMPLES]\n");
            return 2;
        }
    }
    if (folder.empty())
    {
        std::fprintf (stderr, "bench_spectral: --set FOLDER is needed (bench/make-evaluation-set.sh renders it)\n");
        return 2;
    }

    std::string error;
    auto cases = listCases (folder, { "clean", "inverted", "mic2" }, error);
    if (cases.empty())
    {
        std::fprintf (stderr, "bench_spectral: %s\n", error.empty() ? "no cases" : error.c_str());
        return 1;
    }
    if (jump != 0.0)
    {
        // Only the pairs made here can move: the set's tracks are fixed files.
        cases.erase (std::remove_if (cases.begin(), cases.end(), [] (const ColouredCase& c) { return c.trackFile.empty() == false; }), cases.end());
        for (auto& c : cases)
            c.jump = jump;
    }
    for (auto& c : cases)
        c.wrongBy = wrongBy;
    if (! only.empty())
        cases.erase (std::remove_if (cases.begin(), cases.end(), [&] (const ColouredCase& c) { return c.id.find (only) == std::string::npos; }),
                     cases.end());

    std::vector<Result> results (cases.size());
    std::atomic<size_t> next { 0 };
    std::vector<std::thread> workers;
    for (int w = 0; w < threadCount; ++w)
        workers.emplace_back ([&] {
            for (size_t i = next++; i < cases.size(); i = next++)
                results[i] = runCase (folder, cases[i]);
        });
    for (auto& w : workers)
        w.join();

    std::printf ("%-34s %8s | %-20s | %-17s | %-17s | %-20s | %s\n", "case", "lock  n", "correlation (last 1 s)",
                 "sum loss dB", "T+S100 - Time dB", "worst 0.5 s window", "clean");
    std::printf ("%-34s %8s | %6s %6s %6s | %5s %5s %5s | %5s %5s %-4s | %6s %6s %6s | %s\n", "", "s", "Time", "S100", "S50",
                 "Time", "S100", "S50", "all", "oct", "Hz", "Time", "S100", "S50", "resid, error T, S100 dB");
    for (const auto& r : results)
    {
        if (! r.ok)
        {
            std::printf ("%-34s  failed: %s\n", r.caseInfo.id.c_str(), r.error.c_str());
            return 1;
        }
        printCase (r);
    }

    // By family and kind: means, and the worst of the goal figures.
    struct Group
    {
        int count = 0;
        std::array<double, modeCount> correlation {}, loss {}, window {};
        std::array<std::array<double, octaveCount>, modeCount> bandLoss {};
        double worstShortfall = -1.0e9, worstWindowGap = -1.0e9, worstResidual = -1.0e9;
    };
    std::map<std::string, Group> groups;
    int lossMisses = 0, windowMisses = 0, residualMisses = 0, cleanCount = 0, closerToTruth = 0;
    double worstLoss = -1.0e9, worstGap = -1.0e9, worstResidual = -1.0e9;
    for (const auto& r : results)
    {
        auto& g = groups[groupOf (r.caseInfo)];
        ++g.count;
        for (int m = 0; m < modeCount; ++m)
        {
            const auto& f = r.figures[(size_t) m];
            g.correlation[(size_t) m] += f.correlation;
            g.loss[(size_t) m] += f.loss;
            g.window[(size_t) m] += f.worstWindow;
            for (int b = 0; b < octaveCount; ++b)
                g.bandLoss[(size_t) m][(size_t) b] += f.bandLoss[(size_t) b];
        }
        const Shortfall s = shortfallOf (r);
        const double shortfall = std::max (s.overall, s.band);
        const double gap = r.figures[timeOnly].worstWindow - r.figures[spectralFull].worstWindow;
        g.worstShortfall = std::max (g.worstShortfall, shortfall);
        g.worstWindowGap = std::max (g.worstWindowGap, gap);
        worstLoss = std::max (worstLoss, shortfall);
        worstGap = std::max (worstGap, gap);
        lossMisses += shortfall > lossTolerance ? 1 : 0;
        windowMisses += gap > windowTolerance ? 1 : 0;
        if (r.caseInfo.family == "clean" || r.caseInfo.family == "inverted")
        {
            ++cleanCount;
            g.worstResidual = std::max (g.worstResidual, r.residualDb);
            worstResidual = std::max (worstResidual, r.residualDb);
            residualMisses += r.residualDb > residualGoal ? 1 : 0;
            // Beyond the goal because Time itself is off (its offset), and the correction mends it?
            closerToTruth += r.residualDb > residualGoal && r.spectralErrorDb <= r.timeErrorDb ? 1 : 0;
        }
    }

    std::printf ("\n%-22s %5s | %-20s | %-17s | %-20s | %-8s %-8s %s\n", "family kind", "cases", "mean correlation",
                 "mean sum loss dB", "mean worst window", "shortfall", "win gap", "resid dB");
    for (const auto& [name, g] : groups)
    {
        const double n = g.count;
        char residual[16] = "";
        if (g.worstResidual > -1.0e8)
            std::snprintf (residual, sizeof residual, "%6.1f", g.worstResidual);
        std::printf ("%-22s %5d | %6.3f %6.3f %6.3f | %5.2f %5.2f %5.2f | %6.3f %6.3f %6.3f | %+7.3f  %+7.3f  %s\n", name.c_str(),
                     g.count, g.correlation[0] / n, g.correlation[1] / n, g.correlation[2] / n, g.loss[0] / n, g.loss[1] / n,
                     g.loss[2] / n, g.window[0] / n, g.window[1] / n, g.window[2] / n, g.worstShortfall, g.worstWindowGap, residual);
    }

    std::printf ("\nmean sum loss per octave (dB), Time / T+S 100 / T+S 50\n%-22s", "family kind");
    for (double c : octaveCentres)
        std::printf (" | %-16.0f", c);
    std::printf ("\n");
    for (const auto& [name, g] : groups)
    {
        std::printf ("%-22s", name.c_str());
        for (int b = 0; b < octaveCount; ++b)
            std::printf (" | %4.2f %4.2f %4.2f", g.bandLoss[0][(size_t) b] / g.count, g.bandLoss[1][(size_t) b] / g.count,
                         g.bandLoss[2][(size_t) b] / g.count);
        std::printf ("\n");
    }

    if (! bandsPath.empty())
    {
        if (FILE* out = std::fopen (bandsPath.c_str(), "w"))
        {
            std::fprintf (out, "id\tmode\toctave\tshare\tloss_db\n");
            for (const auto& r : results)
                for (int m = 0; m < modeCount; ++m)
                    for (int b = 0; b < octaveCount; ++b)
                        std::fprintf (out, "%s\t%s\t%.0f\t%.4f\t%.4f\n", r.caseInfo.id.c_str(), modeNames[m], octaveCentres[b],
                                      r.figures[(size_t) m].bandShare[(size_t) b], r.figures[(size_t) m].bandLoss[(size_t) b]);
            std::fclose (out);
        }
    }

    const auto verdict = [] (bool pass) { return pass ? "PASS" : "MISS"; };
    std::printf ("\ngoals over %zu cases\n", results.size());
    std::printf ("  T+S 100 loses at most %.1f dB against Time, overall and per octave (>= 1 %% of the energy): %s "
                 "(%d cases beyond, worst %+.3f dB)\n",
                 lossTolerance, verdict (lossMisses == 0), lossMisses, worstLoss);
    std::printf ("  clean and inverted pairs: T+S 100 is Time one frame later within %.0f dB from the first commit: %s "
                 "(%d of %d beyond, worst %.1f dB; in %d of those T+S 100 is nearer the truth than Time)\n",
                 residualGoal,
                 verdict (residualMisses == 0), residualMisses, cleanCount, worstResidual, closerToTruth);
    std::printf ("  the worst 0.5 s window from the first commit is no worse than Time's: %s (%d cases worse by more than %.3f, "
                 "worst by %.3f)\n",
                 verdict (windowMisses == 0), windowMisses, windowTolerance, worstGap);
    return 0;
}
