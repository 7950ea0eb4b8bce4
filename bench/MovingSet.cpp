/*
 * Measures how closely the engine's delay follows a source whose offset changes over time. A case
 * is streamed block by block through a fresh engine, and the applied offset is noted at the block
 * ends. Those notes are then compared with a sample-by-sample truth, and set beside an offline
 * correlation estimate and a track re-timed by the truth. The cases run on several threads, after
 * which the outcomes are tallied, in part scaled to 48 kHz, and printed as tables and goals. When
 * the environment names a case to trace, only that trace is printed.
 */
#include "MovingSet.h"

#include "EngineRun.h"
#include "EvaluationSet.h"
#include "FftPlan.h"
#include "SincTable.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench
{
namespace
{
constexpr int blockSize = 512;          // brisquel-align's default block
constexpr double settleSeconds = 1.0;   // distances count from this long after the first lock
constexpr double windowSeconds = 1.0;   // the offline estimate's window, every half of it
// Length of the windows in which the output and the ideal re-timing are correlated with the
// reference; they lie end to end without overlap.
constexpr double correlationSeconds = 0.5;
constexpr double correlationMargin = 0.01;   // the output may correlate this much less than the ideal re-timing

// One manifest row. Here truth names a file, not a number: its first channel holds the track's
// lateness in samples at each moment. That calls for a float WAV, because readWav scales PCM to
// within +/-1.
struct MovingCase
{
    std::string id, family, motion, source, reference, track, truth;
    double sampleRate = 0.0, speed = 0.0, rt60 = 0.0;
};

// Needs exactly 10 fields in a row, and the first row that differs empties the list, so no report
// covers part of a set.
std::vector<MovingCase> readMovingManifest (const std::string& folder, std::string& error)
{
    std::vector<MovingCase> cases;
    std::vector<std::vector<std::string>> rows;
    if (! readManifestRows (folder, "bench/make-moving-set.sh", rows, error))
        return cases;
    for (const auto& f : rows)
    {
        if (f.size() != 10)
        {
            error = "a manifest line has " + std::to_string (f.size()) + " fields" + (f.empty() ? "" : " (" + f[0] + ")");
            return {};
        }
        MovingCase c;
        c.id = f[0];
        c.family = f[1];
        c.motion = f[2];
        c.source = f[3];
        c.sampleRate = std::stod (f[4]);
        c.speed = std::stod (f[5]);
        c.rt60 = std::stod (f[6]);
        c.reference = f[7];
        c.track = f[8];
        c.truth = f[9];
        cases.push_back (c);
    }
    return cases;
}

// What one case produced, with distances in samples at the case's own rate. They are converted
// only when tallied.
struct Outcome
{
    bool readable = false;
    double firstLock = -1.0;         // seconds; -1: never locked
    int commits = 0;                 // crossfades started, the first lock's among them
    double followingShare = 0.0;     // of the blocks after the settling time
    double fastestGlide = 0.0;       // samples of delay per sample
    std::vector<double> distances;   // |applied - truth| at every block end after the settling time
    std::vector<double> offlineDistances;
    std::vector<double> correlationExcess;   // the output's correlation minus the ideal re-timing's, per window
    std::vector<double> idealCorrelation;
};

// x at position p (fractional, forward in time), through the plug-in's own 32-tap table.
float readAt (const std::vector<float>& x, double p)
{
    const auto& table = brisquel::SincTable::instance();
    const double whole = std::floor (p);
    const double g = p - whole;
    int q = (int) whole;
    // The table delays, so a fractional position is reached by going back from the next sample.
    // For p = 10.25 the row stands for 0.75 of a sample and q becomes 11, and 11 - 0.75 = 10.25.
    int row = (int) std::lround ((1.0 - g) * brisquel::SincTable::phases);
    // Covers whole positions, and fractions so small that the row rounds up to a full sample.
    // Going a full sample back from q + 1 is the same as row 0 at q.
    if (g == 0.0 || row >= brisquel::SincTable::phases)
        row = 0;
    else
        q += 1;
    float sum = 0.0f;
    for (int t = 0; t < brisquel::SincTable::taps; ++t)
    {
        // The taps lie on both sides of q. Those that fall before the start or past the end of x
        // count as silence.
        const int i = q - t + brisquel::SincTable::centreTap;
        if (i >= 0 && i < (int) x.size())
            sum += x[(size_t) i] * table.rows[row][t];
    }
    return sum;
}

// The offline estimate: a phase-transform-weighted cross-correlation of the window centred at
// `centre`, its highest peak within +-range and a parabola through it.
double offlineEstimate (const std::vector<float>& reference, const std::vector<float>& track, int centre, int window,
                        int range, const brisquel::FftPlan& fft, std::vector<brisquel::Complex>& a,
                        std::vector<brisquel::Complex>& b)
{
    // Must be a power of two for the index mask below, and at least twice the window so that the
    // lags searched do not wrap around.
    const int n = fft.size;
    // The buffers still hold the previous window's results. The zeros left behind the window are
    // the padding that the correlation needs.
    std::fill (a.begin(), a.end(), brisquel::Complex {});
    std::fill (b.begin(), b.end(), brisquel::Complex {});
    for (int i = 0; i < window; ++i)
    {
        const int at = centre - window / 2 + i;
        if (at < 0 || at >= (int) track.size())
            continue;
        // A Hann window fades both ends, so the cut edges do not correlate with each other at lag
        // 0. The half-sample shift makes it symmetric.
        const auto w = (float) (0.5 - 0.5 * std::cos (2.0 * M_PI * (i + 0.5) / window));
        a[(size_t) i] = { w * track[(size_t) at], 0.0f };
        b[(size_t) i] = { w * reference[(size_t) at], 0.0f };
    }
    fft.forward (a.data());
    fft.forward (b.data());
    for (int k = 0; k < n; ++k)
    {
        const auto x = a[(size_t) k], r = b[(size_t) k];
        // With the track first and the reference conjugated, a late track puts the peak at a
        // positive lag, the same sign as the truth.
        const brisquel::Complex c { x.re * r.re + x.im * r.im, x.im * r.re - x.re * r.im };   // x conj (r)
        // Dividing by the magnitude keeps only the phase, so loud frequencies do not outweigh
        // quiet ones and the peak gets sharp. The tiny term prevents a division by zero in an
        // empty bin.
        const float m = std::sqrt (c.re * c.re + c.im * c.im) + 1.0e-20f;
        a[(size_t) k] = { c.re / m, c.im / m };
    }
    fft.inverse (a.data());
    // Negative lags sit at the end of the buffer: with n = 8, a lag of -1 reads index 7.
    auto at = [&] (int tau) { return (double) a[(size_t) (tau & (n - 1))].re; };
    // Starting at 0 with a strict comparison makes a flat correlation, such as that of silence,
    // report no offset.
    int best = 0;
    for (int tau = -range; tau <= range; ++tau)
        if (at (tau) > at (best))
            best = tau;
    const double l = at (best - 1), c = at (best), r = at (best + 1);
    const double d = l - 2.0 * c + r;
    // The top of the parabola through three points: l = 0.6, c = 1.0 and r = 0.8 give d = -0.6 and
    // a shift of 0.5 * -0.2 / -0.6, about +0.17. If the points do not curve downwards there is no
    // top, and the whole lag stands.
    return best + (d < 0.0 ? 0.5 * (l - r) / d : 0.0);
}

// Normalised by both energies, so a difference in level does not matter and the result lies within
// +/-1. The mean is not removed. Silence on either side gives 0 instead of a division by zero.
double correlationOf (const float* a, const float* b, int n)
{
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (int i = 0; i < n; ++i)
    {
        ab += (double) a[i] * b[i];
        aa += (double) a[i] * a[i];
        bb += (double) b[i] * b[i];
    }
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt (aa * bb) : 0.0;
}

// Runs the engine over the whole case first and judges it afterwards, because the stretch that
// counts depends on the first lock. Reports run it on several threads at once, so the engine and
// the buffers are local to the call.
Outcome runCase (const std::string& folder, const MovingCase& c, int responseIndex, bool trace = false)
{
    Outcome o;
    Audio referenceFile, trackFile, truthFile;
    if (! readWav (folder + "/" + c.reference, referenceFile) || ! readWav (folder + "/" + c.track, trackFile)
        || ! readWav (folder + "/" + c.truth, truthFile) || referenceFile.channels.empty() || trackFile.channels.empty()
        || truthFile.channels.empty())
        return o;
    const auto& reference = referenceFile.channels[0];
    const auto& track = trackFile.channels[0];
    const auto& truth = truthFile.channels[0];
    // The shortest of the three files bounds the run, which keeps the indices below valid for all
    // of them.
    const int length = (int) std::min ({ reference.size(), track.size(), truth.size() });
    o.readable = true;

    brisquel::AlignmentEngine engine;
    engine.prepare (c.sampleRate);
    brisquel::AlignSettings settings;
    settings.responseIndex = responseIndex;
    // Begins as a copy because the engine works in place; the untouched track is needed later for
    // the offline estimate and the ideal re-timing.
    std::vector<float> output (track.begin(), track.begin() + length);
    struct Point
    {
        int at;
        float applied;
        bool following;
    };
    std::vector<Point> points;
    bool wasFading = false;
    int lastFadePosition = 0;
    int64_t decisionsSeen = 0;
    const bool frameTrace = std::getenv ("BRISQUEL_TRACE_FRAMES") != nullptr;
    for (int at = 0; at < length; at += blockSize)
    {
        const int n = std::min (blockSize, length - at);
        float* t[1] = { output.data() + at };
        const float* r[1] = { reference.data() + at };
        engine.process (t, 1, r, 1, n, settings);
        const auto& d = engine.delay;
        // A new crossfade shows either as fading that was off at the last block end, or as a
        // position that went back: 900 and then 300 means a second fade began in between.
        if (d.fading && (! wasFading || d.fadePosition < lastFadePosition))
        {
            ++o.commits;
            // The fade began fadePosition samples before the block end: with at = 1024, n = 512
            // and a position of 200, that is sample 1336. The minimum keeps the start from falling
            // before this block.
            if (o.firstLock < 0.0)
                o.firstLock = (double) (at + n - std::min (n, d.fadePosition)) / c.sampleRate;
        }
        wasFading = d.fading;
        lastFadePosition = d.fadePosition;
        if (d.gliding)
            o.fastestGlide = std::max (o.fastestGlide, (double) std::fabs (d.glideRate));
        points.push_back ({ at + n - 1, d.appliedOffset(), engine.motion.tracker.following });
        // The decision counter moves only when the motion tracker has decided, so this prints one
        // line per new decision seen rather than one per block.
        if (trace && frameTrace && engine.motion.decisions != decisionsSeen)
        {
            decisionsSeen = engine.motion.decisions;
            const auto& m = engine.motion;
            // The detection belongs to the middle of its frame, not to the moment of capture, so
            // the truth is looked up there, less the base delay.
            const int64_t ti = m.capturedAtSample - m.frameSize / 2 - d.baseDelay;
            if (ti >= 0 && ti < length)
                std::printf ("F %7.3f truth %8.2f det %8.2f err %+7.2f score %6.1f | fol %d wat %d pos %8.2f err %+7.2f vel %+6.3f upd %d\n",
                             (double) m.capturedAtSample / c.sampleRate, truth[(size_t) ti], m.lastDetection,
                             m.lastDetection - truth[(size_t) ti], m.lastScore, m.tracker.following, m.tracker.watching,
                             m.tracker.position, m.tracker.position - truth[(size_t) ti], m.tracker.velocity, m.tracker.updates);
        }
        // One line in 8 blocks, that is every 4096 samples or about 85 ms at 48 kHz.
        if (trace && ! frameTrace && (at / blockSize) % 8 == 0)
        {
            const auto& e = engine.estimator;
            const auto& m = engine.motion;
            // The output lags its input by the base delay, so the truth is read that much earlier.
            // In the first blocks this would be negative and is held at 0.
            const int ti = std::max (0, at + n - 1 - d.baseDelay);
            std::printf ("%7.3f truth %8.2f applied %8.2f glide %d %+.4f fading %d | eng %d wat %d fol %d pos %8.2f vel %+6.2f upd %d | cand %8.2f score %6.1f agree %d | det %8.2f score %6.1f fails %d\n",
                         (at + n) / c.sampleRate, truth[(size_t) ti], d.appliedOffset(), d.gliding, d.glideRate, d.fading,
                         m.tracker.engaged, m.tracker.watching, m.tracker.following, m.tracker.position, m.tracker.velocity,
                         m.tracker.updates, e.lastCandidateOffset, e.decisionScore, e.agreementCount, m.lastDetection,
                         m.lastScore, m.tracker.failedDecisions);
        }
    }
    // A case that never locks still gets its offline estimate and its ideal correlation, from
    // the settling time on, for the table of cases (the tallies leave it out).
    const int base = engine.delay.baseDelay;
    // A first lock at 0.4 s gives a start at 1.4 s, sample 67200 at 48 kHz. The -1 of a case
    // without a lock is raised to 0 before the settling time is added.
    const int from = (int) ((std::max (0.0, o.firstLock) + settleSeconds) * c.sampleRate);
    int followed = 0, counted = 0;
    // Leaves out the blocks before the start, and with them any index before the beginning of the
    // truth. A case without a lock gets no distances and a following share of 0.
    for (const auto& p : points)
        if (o.firstLock >= 0.0 && p.at >= from && p.at - base >= 0)
        {
            o.distances.push_back (std::fabs ((double) p.applied - (double) truth[(size_t) (p.at - base)]));
            followed += p.following ? 1 : 0;
            ++counted;
        }
    o.followingShare = counted > 0 ? (double) followed / counted : 0.0;

    // The offline estimate at window centres every half window, over the same stretch.
    const int window = (int) (windowSeconds * c.sampleRate);
    // The offline search covers the same span of lags as the engine, so neither side has the
    // easier task.
    const int range = engine.delay.rangeSamples;
    brisquel::FftPlan fft;
    // Twice the window makes room for the zero padding: at 48 kHz, 96000 samples are rounded up to
    // 131072 points.
    fft.init (brisquel::log2Of (brisquel::nextPowerOfTwo (2 * window)));
    std::vector<brisquel::Complex> a ((size_t) fft.size), b ((size_t) fft.size);
    const int hop = window / 2;
    // Takes only centres with half a window of signal on both sides, so the windows stay within
    // the files.
    for (int centre = hop; centre + hop <= length; centre += hop)
        if (centre >= from)
            o.offlineDistances.push_back (
                std::fabs (offlineEstimate (reference, track, centre, window, range, fft, a, b) - (double) truth[(size_t) centre]));

    // The output (latency removed) and the track re-timed by the true trajectory, against the reference.
    const int span = (int) (correlationSeconds * c.sampleRate);
    std::vector<float> ours ((size_t) span), ideal ((size_t) span);
    // The output is read base samples further on, so the last window must leave that much room at
    // the end.
    for (int start = from; start + span + base <= length; start += span)
    {
        for (int i = 0; i < span; ++i)
        {
            const int t = start + i;
            ours[(size_t) i] = output[(size_t) (t + base)];
            // The truth says how late the track is at t, so reading that far ahead lines it up
            // with the reference.
            ideal[(size_t) i] = readAt (track, (double) t + (double) truth[(size_t) t]);
        }
        const double mine = correlationOf (ours.data(), reference.data() + start, span);
        const double best = correlationOf (ideal.data(), reference.data() + start, span);
        // Subtracted window by window, so that both sides saw the same stretch of material. Above
        // 0 the output matched the reference better than the ideal re-timing did.
        o.correlationExcess.push_back (mine - best);
        o.idealCorrelation.push_back (best);
    }
    return o;
}

// Picks an existing value by nearest rank instead of interpolating: for 10 values and q = 0.9 the
// index is floor (8.1 + 0.5) = 8, the ninth smallest. It takes a copy because it sorts, and
// returns -1 for an empty list.
double quantile (std::vector<double> v, double q)
{
    if (v.empty())
        return -1.0;
    std::sort (v.begin(), v.end());
    return v[(size_t) std::min ((double) v.size() - 1.0, std::floor (q * (double) (v.size() - 1) + 0.5))];
}

// Pools the values of the locked cases, so a long case weighs more in the quantiles than a short
// one. Following shares are summed per case and averaged over the locked cases in printRow.
struct Tally
{
    int cases = 0, locked = 0, commits = 0;
    double following = 0.0, fastestGlide = 0.0;
    std::vector<double> distances, offline, excess, ideal, firstLocks;
    int windowsWithin = 0;

    // The scale applies to distances only; correlations and glide rates have no unit of samples to
    // convert. A case without a lock raises the case count and adds nothing else, so it cannot
    // improve or spoil the quantiles.
    void add (const Outcome& o, double scale)
    {
        ++cases;
        if (o.firstLock < 0.0)
            return;
        ++locked;
        commits += o.commits;
        following += o.followingShare;
        firstLocks.push_back (o.firstLock);
        fastestGlide = std::max (fastestGlide, o.fastestGlide);
        for (double d : o.distances)
            distances.push_back (d * scale);
        for (double d : o.offlineDistances)
            offline.push_back (d * scale);
        for (double e : o.correlationExcess)
        {
            excess.push_back (e);
            // Only falling short counts against the output: -0.008 is within the margin of 0.01,
            // -0.02 is not, and a positive difference passes.
            windowsWithin += e >= -correlationMargin ? 1 : 0;
        }
        ideal.insert (ideal.end(), o.idealCorrelation.begin(), o.idealCorrelation.end());
    }
};

void printHeader (const char* first)
{
    std::printf ("%-22s %5s %6s %7s %6s %8s %8s %8s %8s %8s %8s %8s %7s\n", first, "cases", "locked", "lock50", "commit",
                 "follow", "med", "p90", "offl.med", "offl.p90", "ideal r", "r-ideal", "within");
}

void printRow (const std::string& name, const Tally& t)
{
    std::printf ("%-22s %5d %6d %6.2fs %6.1f %7.0f%% %8.2f %8.2f %8.2f %8.2f %8.3f %+8.3f %6.0f%%\n", name.c_str(), t.cases,
                 t.locked, quantile (t.firstLocks, 0.5), t.locked > 0 ? (double) t.commits / t.locked : 0.0,
                 t.locked > 0 ? 100.0 * t.following / t.locked : 0.0, quantile (t.distances, 0.5), quantile (t.distances, 0.9),
                 quantile (t.offline, 0.5), quantile (t.offline, 0.9), quantile (t.ideal, 0.5), quantile (t.excess, 0.5),
                 t.excess.empty() ? 0.0 : 100.0 * t.windowsWithin / (double) t.excess.size());
}

std::string rateName (double rate)
{
    char b[16];
    std::snprintf (b, sizeof b, "%.1f kHz", rate / 1000.0);
    return b;
}
}   // namespace

bool reportMovingSet (const std::string& folder, int threadCount, int responseIndex)
{
    std::string error;
    const auto cases = readMovingManifest (folder, error);
    if (const char* traced = std::getenv ("BRISQUEL_TRACE_CASE"))
    {
        // Runs on the calling thread, so the trace lines of a single case come out in order.
        for (const auto& c : cases)
            if (c.id == traced)
                runCase (folder, c, responseIndex, true);
        return true;
    }
    if (cases.empty())
    {
        std::fprintf (stderr, "%s\n", error.empty() ? "the moving-source set is empty" : error.c_str());
        return false;
    }
    std::vector<Outcome> outcomes (cases.size());
    // Each worker fills only the slot of its own case, so no lock is needed.
    forEachCase (cases.size(), threadCount, [&] (size_t i) { outcomes[i] = runCase (folder, cases[i], responseIndex); });
    for (size_t i = 0; i < cases.size(); ++i)
        if (! outcomes[i].readable)
        {
            std::fprintf (stderr, "could not read the files of %s\n", cases[i].id.c_str());
            return false;
        }

    static const char* const responses[] = { "Fast", "Medium", "Slow" };
    std::printf ("Moving-source set: %zu cases from %s, %d-sample blocks, Range +/-10 ms, Response %s, Polarity Auto.\n",
                 cases.size(), folder.c_str(), blockSize, responses[std::clamp (responseIndex, 0, 2)]);
    std::printf ("From %.0f s after the first lock: med / p90, the distance in samples between the applied offset and the\n"
                 "truth at every block end; offl., the same for an offline phase-transform cross-correlation of %.0f s\n"
                 "windows every %.1f s; lock50: the median first lock; commit: crossfades per locked case (the first\n"
                 "lock's among them); follow: blocks following a moving source; ideal r: the median correlation of the\n"
                 "track re-timed by the true trajectory against the reference over %.1f s windows; r-ideal: the\n"
                 "output's minus that, median; within: windows where the output is no more than %.2f below it.\n\n",
                 settleSeconds, windowSeconds, windowSeconds / 2.0, correlationSeconds, correlationMargin);

    // The first three hold distances at each case's own rate, while goalClass and the total take
    // them at 48 kHz: 3 samples at 96 kHz count as 1.5. The two goal classes do not overlap: a
    // speed of 0.5 goes to the slower one and 0.8 to the faster one only.
    std::map<std::string, Tally> byFamily, byFamilyRate, byRate, goalClass;
    std::vector<std::string> families;
    Tally all;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        if (byFamily.find (c.family) == byFamily.end())
            families.push_back (c.family);
        byFamily[c.family].add (outcomes[i], 1.0);
        byFamilyRate[c.family + " " + rateName (c.sampleRate)].add (outcomes[i], 1.0);
        byRate[rateName (c.sampleRate)].add (outcomes[i], 1.0);
        // The goals are in samples at 48 kHz, twice that at 96 kHz: the same time at every rate.
        goalClass[c.speed <= 0.5 ? "<=0.5" : "<=1"].add (outcomes[i], 48000.0 / c.sampleRate);
        all.add (outcomes[i], 48000.0 / c.sampleRate);
    }
    printHeader ("family");
    for (const auto& f : families)
        printRow (f, byFamily[f]);
    std::printf ("\n");
    printHeader ("rate");
    for (const auto& [name, t] : byRate)
        printRow (name, t);
    std::printf ("\n");
    printHeader ("family and rate");
    for (const auto& f : families)
        for (double rate : { 44100.0, 48000.0, 96000.0 })
            if (auto it = byFamilyRate.find (f + " " + rateName (rate)); it != byFamilyRate.end())
                printRow (it->first, it->second);

    std::printf ("\nEvery case (samples at its own rate):\n");
    std::printf ("  %-28s %5s %7s %6s %7s %7s %7s %7s %8s %8s\n", "case", "rt60", "lock", "commit", "med", "p90", "offl.med",
                 "offl.p90", "ideal r", "r-ideal");
    // A case without a lock shows -1.00 for its lock time and its own distances, but its offline
    // and ideal columns can still hold values.
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& o = outcomes[i];
        std::printf ("  %-28s %5.1f %6.2fs %6d %7.2f %7.2f %7.2f %7.2f %8.3f %+8.3f\n", cases[i].id.c_str(), cases[i].rt60, o.firstLock,
                     o.commits, quantile (o.distances, 0.5), quantile (o.distances, 0.9), quantile (o.offlineDistances, 0.5),
                     quantile (o.offlineDistances, 0.9), quantile (o.idealCorrelation, 0.5), quantile (o.correlationExcess, 0.5));
    }

    std::printf ("\nGoals on the moving sources (distances in samples at 48 kHz: at 96 kHz halved):\n");
    // The names must equal the keys used for goalClass, since operator[] would answer another name
    // with an empty tally.
    const struct
    {
        const char* name;
        double median, p90;
    } goals[] = { { "<=0.5", 1.0, 4.0 }, { "<=1", 2.0, 8.0 } };
    for (const auto& g : goals)
    {
        const auto& t = goalClass[g.name];
        const double med = quantile (t.distances, 0.5), p90 = quantile (t.distances, 0.9);
        // Requires a lock in all cases of the class. The test for med >= 0 turns away the -1 that
        // quantile returns when there are no distances, which would otherwise pass as very small.
        const bool met = t.locked == t.cases && med >= 0.0 && med <= g.median && p90 <= g.p90;
        std::printf ("  peak speed %-5s m/s: locked %d of %d, median %.2f <= %.0f, p90 %.2f <= %.0f  %s\n", g.name, t.locked,
                     t.cases, med, g.median, p90, g.p90, met ? "PASS" : "MISS");
        const double offlineMedian = quantile (t.offline, 0.5), offlineP90 = quantile (t.offline, 0.9);
        // Both quantiles must be at least as good. The offline values come from the same locked
        // cases, since Tally::add skips the others on both sides.
        std::printf ("  peak speed %-5s m/s: better than the offline windows (median %.2f, p90 %.2f)  %s\n", g.name,
                     offlineMedian, offlineP90, med <= offlineMedian && p90 <= offlineP90 ? "PASS" : "MISS");
    }
    // The verdict rests on the median difference alone; the share of windows is printed for
    // information.
    std::printf ("  output correlation within %.2f of the ideal re-timing: %.0f%% of windows, median %+.3f  %s\n",
                 correlationMargin, all.excess.empty() ? 0.0 : 100.0 * all.windowsWithin / (double) all.excess.size(),
                 quantile (all.excess, 0.5), quantile (all.excess, 0.5) >= -correlationMargin ? "PASS" : "MISS");
    // The small allowance absorbs rounding, so a glide running exactly at the bound still passes.
    std::printf ("  the glide within its bound (%.3f of a sample per sample): fastest %.4f  %s\n",
                 (double) brisquel::OutputDelay::fastestGlide, all.fastestGlide,
                 all.fastestGlide <= (double) brisquel::OutputDelay::fastestGlide + 1.0e-6 ? "PASS" : "MISS");
    return true;
}
}   // namespace bench
