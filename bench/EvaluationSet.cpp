/*
 * Scores the alignment engine against rendered recordings whose true offset is known. Manifest
 * rows become cases, and worker threads run them through the engine, leaving one outcome per case
 * in a slot of its own. Tallying and printing start only after the workers are done, so the
 * tallies and the static print buffers need no locks. The tables, the goals, the list of cases off
 * their goal and the optional per-case file all derive from those same outcomes. The WAV and
 * manifest row readers also serve the moving-source bench.
 */
#include "EvaluationSet.h"

#include "EngineRun.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace bench
{
namespace
{
constexpr int blockSize = 512;   // brisquel-align's default block

// Builds the value from the last byte down, so the result does not depend on the host's byte
// order. The bytes 0x34 0x12 give 0x12 first and then 0x1234. It holds at most 4 bytes.
uint32_t readLittle (const unsigned char* p, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

}   // namespace

// 16/24/32-bit PCM or 32-bit float WAV, as the generator and common tools write it.
bool readWav (const std::string& path, Audio& audio)
{
    std::ifstream in (path, std::ios::binary);
    // A file that cannot be opened leaves this vector empty, and the size check below then rejects
    // it.
    std::vector<unsigned char> file ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    if (file.size() < 12 || std::memcmp (file.data(), "RIFF", 4) != 0 || std::memcmp (file.data() + 8, "WAVE", 4) != 0)
        return false;
    int format = 0, channels = 0, bits = 0;
    // Walks the chunks after the 12-byte RIFF header; a chunk head needs 8 bytes. The format chunk
    // has to come before the data: a data chunk met while channels and bits are still 0 is stepped
    // over like an unknown one.
    for (size_t at = 12; at + 8 <= file.size();)
    {
        const unsigned char* chunk = file.data() + at;
        const size_t size = readLittle (chunk + 4, 4);
        const unsigned char* body = chunk + 8;
        if (at + 8 + size > file.size())
            return false;
        if (std::memcmp (chunk, "fmt ", 4) == 0 && size >= 16)
        {
            format = (int) readLittle (body, 2);
            channels = (int) readLittle (body + 2, 2);
            audio.sampleRate = (double) readLittle (body + 4, 4);
            bits = (int) readLittle (body + 14, 2);
            // The sub-format code takes bytes 24 and 25 of the body, hence the demand for 26
            // bytes.
            if (format == 0xFFFE && size >= 26)
                format = (int) readLittle (body + 24, 2);   // the sub-format of an extensible header
        }
        else if (std::memcmp (chunk, "data", 4) == 0 && channels > 0 && bits > 0)
        {
            const int frameBytes = channels * bits / 8;
            // The integer division drops an incomplete frame at the end of the data.
            const size_t frames = size / (size_t) frameBytes;
            // Sized before the sample format is checked, so after a false return the audio may
            // hold silence and must not be used.
            audio.channels.assign ((size_t) channels, std::vector<float> (frames));
            for (size_t i = 0; i < frames; ++i)
                for (int c = 0; c < channels; ++c)
                {
                    // Samples are interleaved: with 2 channels of 24 bits, frame 10 of the right
                    // channel starts at byte 10 * 6 + 3 = 63.
                    const unsigned char* s = body + i * (size_t) frameBytes + (size_t) (c * bits / 8);
                    float v;
                    // Copied rather than cast, because s need not be aligned for a float.
                    if (format == 3 && bits == 32)
                        std::memcpy (&v, s, 4);
                    else if (format == 1 && (bits == 16 || bits == 24 || bits == 32))
                    {
                        // Moving the sample to the top of the word puts its sign into bit 31, so
                        // one divisor serves the three widths. The 16-bit value 0xC000 becomes
                        // 0xC0000000, which is -1073741824, and that gives -0.5.
                        const auto raw = (int32_t) (readLittle (s, bits / 8) << (32 - bits));
                        v = (float) ((double) raw / 2147483648.0);
                    }
                    else
                        return false;
                    audio.channels[(size_t) c][i] = v;
                }
            return true;
        }
        // Chunks are padded to an even length: one of 5 bytes moves the position by 8 + 5 + 1 =
        // 14.
        at += 8 + size + (size & 1);
    }
    return false;
}

namespace
{
// What one case produced. While readable is false the other fields keep their defaults and mean
// nothing; reportEvaluationSet stops before it tallies such an outcome.
struct Outcome
{
    bool readable = false;
    EngineRun run;
    bool locked = false;
    bool right = false;   // locked, polarity right and within the tolerance
    double error = 0.0;   // final offset minus the truth (nearest whole period for tones)
};

// Loads the files of one case, runs the engine over the length of the track and compares the final
// offset with the truth. Several threads call it at once, so its working data must stay local.
Outcome runSetCase (const std::string& folder, const SetCase& c)
{
    Outcome o;
    // ref and trk point into these two, so both must outlive the engine run.
    Audio track, reference;
    if (! readWav (folder + "/" + c.track, track) || track.channels.empty())
        return o;
    const float* ref;
    const float* trk;
    if (c.reference == "-")
    {
        if (track.channels.size() < 2)
            return o;
        ref = track.channels[0].data();   // "R to L": the right channel follows the left one
        trk = track.channels[1].data();
    }
    else
    {
        if (! readWav (folder + "/" + c.reference, reference) || reference.channels.empty())
            return o;
        ref = reference.channels[0].data();
        trk = track.channels[0].data();
        // The engine is told only the track's length, so a shorter reference would be read past
        // its end. The channels of a single file have equal lengths and need no such check.
        if (reference.channels[0].size() < track.channels[0].size())
            return o;
    }
    o.readable = true;
    // Tracing is on only for the case whose id equals this variable; when it is unset, no case is
    // traced.
    const char* traced = std::getenv ("BRISQUEL_TRACE_CASE");
    o.run = runEngine (c.sampleRate, ref, trk, (int) track.channels[0].size(), blockSize, c.rangeIndex,
                       traced != nullptr && c.id == traced);
    o.locked = o.run.commits > 0;
    double e = (double) o.run.offset - c.lag;
    // A periodic signal fits equally well a whole number of periods away, so the nearest multiple
    // is taken off. With a period of 48, a lag of 10 and an offset of 107, e is 97, two periods
    // are removed and an error of 1 remains.
    if (c.period > 0.0)
        e -= std::round (e / c.period) * c.period;
    // Also set for a case that never locked, where it has no meaning: check locked before using
    // it.
    o.error = e;
    // The small allowance keeps an error that equals the tolerance from failing through rounding.
    o.right = o.locked && o.run.polarity == c.polarity && std::fabs (e) <= c.tolerance + 1.0e-9;
    return o;
}

// Counts for one table row. A lock where none may come is false, another lock is either correct or
// wrong, and a case that should lock but does not is a miss. An "either" case that stays unlocked
// raises only the case count.
struct Tally
{
    int cases = 0, shouldLock = 0, correct = 0, misses = 0, wrong = 0, falseLocks = 0, polarityWrong = 0, locks = 0;
    // Right locks among the cases that must lock. The correct count also takes in right locks of
    // "either" cases and can exceed shouldLock, so the goals compare this one instead.
    int shouldLockRight = 0;
    std::vector<double> errors;    // |error| of every lock on a case with a truth
    std::vector<double> commits;   // first-commit times of those locks

    void add (const SetCase& c, const Outcome& o)
    {
        ++cases;
        const bool lock = c.expect == "lock", none = c.expect == "none";
        shouldLock += lock ? 1 : 0;
        if (o.locked)
        {
            ++locks;
            if (none)
                ++falseLocks;
            else
            {
                (o.right ? correct : wrong) += 1;
                shouldLockRight += lock && o.right ? 1 : 0;
                // These are part of the wrong locks too, since a right lock needs the right
                // polarity.
                polarityWrong += o.run.polarity != c.polarity ? 1 : 0;
                errors.push_back (std::fabs (o.error));
                commits.push_back (o.run.firstCommit);
            }
        }
        else if (lock)
            ++misses;
    }
};

// Takes a copy because it sorts. An even count averages the middle two: 1, 2, 4, 9 gives 3. The -1
// for an empty list cannot be mistaken for an absolute error, and printRow shows it as a dash.
double median (std::vector<double> v)
{
    if (v.empty())
        return -1.0;
    std::sort (v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

double worst (const std::vector<double>& v) { return v.empty() ? -1.0 : *std::max_element (v.begin(), v.end()); }

void printHeader (const char* first)
{
    std::printf ("%-26s %5s %6s %7s %6s %6s %6s %9s %9s %9s %9s\n", first, "cases", "should", "correct", "misses", "wrong",
                 "false", "med|err|", "max|err|", "commit50", "commitMax");
}

void printRow (const std::string& name, const Tally& t)
{
    // One printf call needs four of these strings at the same time, so they rotate through eight
    // static buffers. With a single buffer the four columns would show the same text.
    auto number = [] (double v, const char* unit) {
        static char b[8][24];
        static int next = 0;
        char* s = b[next++ % 8];
        if (v < 0.0)
            std::snprintf (s, 24, "-");
        else
            std::snprintf (s, 24, "%.3f%s", v, unit);
        return s;
    };
    std::printf ("%-26s %5d %6d %7d %6d %6d %6d %9s %9s %9s %9s\n", name.c_str(), t.cases, t.shouldLock, t.correct, t.misses,
                 t.wrong, t.falseLocks, number (median (t.errors), ""), number (worst (t.errors), ""),
                 number (median (t.commits), " s"), number (worst (t.commits), " s"));
}

std::string rangeName (int rangeIndex)
{
    char b[16];
    std::snprintf (b, sizeof b, "+/-%g ms", (double) brisquel::rangeMilliseconds[rangeIndex]);
    return b;
}

// The text doubles as a map key, so tallying and lookup must both go through this function: 44100
// gives "44.1 kHz" in both places.
std::string rateName (double rate)
{
    char b[16];
    std::snprintf (b, sizeof b, "%.1f kHz", rate / 1000.0);
    return b;
}
}   // namespace

bool readManifestRows (const std::string& folder, const char* maker, std::vector<std::vector<std::string>>& rows,
                       std::string& error)
{
    std::ifstream in (folder + "/manifest.tsv");
    if (! in)
    {
        error = "no " + folder + "/manifest.tsv: run " + maker;
        return false;
    }
    std::string line;
    // The first line that is neither empty nor a comment is taken as the header and dropped
    // without looking at its contents.
    bool header = true;
    while (std::getline (in, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        if (header)
        {
            header = false;
            continue;
        }
        std::istringstream fields (line);
        auto& f = rows.emplace_back();
        // An empty field between two tabs is kept, but one after the last tab is not: "a", tab,
        // "b", tab gives two fields. The last column therefore needs a value, or the callers'
        // field count fails.
        for (std::string s; std::getline (fields, s, '\t');)
            f.push_back (s);
    }
    return true;
}

// A single bad row discards the whole list, so a report never covers part of a set. A manifest
// with no data rows gives an empty list without a message. The numeric fields must begin with a
// number, since stod, stof and stoi throw on other text.
std::vector<SetCase> readManifest (const std::string& folder, std::string& error)
{
    std::vector<SetCase> cases;
    std::vector<std::vector<std::string>> rows;
    if (! readManifestRows (folder, "bench/make-evaluation-set.sh", rows, error))
        return cases;
    for (const auto& f : rows)
    {
        if (f.size() != 12 && f.size() != 13)   // without "range", a set made before the long Ranges
        {
            error = "a manifest line has " + std::to_string (f.size()) + " fields" + (f.empty() ? "" : " (" + f[0] + ")");
            return {};
        }
        SetCase c;
        c.id = f[0];
        c.family = f[1];
        c.kind = f[2];
        c.source = f[3];
        c.sampleRate = std::stod (f[4]);
        c.lag = std::stod (f[5]);
        c.polarity = std::stoi (f[6]);
        c.expect = f[7];
        c.tolerance = std::stod (f[8]);
        c.period = std::stod (f[9]);
        c.reference = f[10];
        c.track = f[11];
        if (f.size() == 13)
        {
            const float ms = std::stof (f[12]);
            const auto* begin = std::begin (brisquel::rangeMilliseconds);
            // The match is exact, so the manifest must give the Range's own value: 10 is found at
            // index 2, while 10.01 is refused.
            const auto* found = std::find (begin, std::end (brisquel::rangeMilliseconds), ms);
            if (found == std::end (brisquel::rangeMilliseconds))
            {
                error = "a manifest line names no Range of the plug-in: " + f[12] + " ms (" + c.id + ")";
                return {};
            }
            c.rangeIndex = (int) (found - begin);
        }
        cases.push_back (c);
    }
    return cases;
}

bool reportEvaluationSet (const std::string& folder, const std::vector<SetCase>& cases, int threadCount,
                          const std::string& casesPath)
{
    // Sized before the threads start: each worker writes only the element of its own case, which
    // needs no lock and keeps the manifest's order.
    std::vector<Outcome> outcomes (cases.size());
    forEachCase (cases.size(), threadCount, [&] (size_t i) { outcomes[i] = runSetCase (folder, cases[i]); });
    // Checked before anything is tallied or printed, so an unreadable file yields an error and no
    // partial report.
    for (size_t i = 0; i < cases.size(); ++i)
        if (! outcomes[i].readable)
        {
            std::fprintf (stderr, "could not read the files of %s\n", cases[i].id.c_str());
            return false;
        }

    std::map<std::string, Tally> byFamily, byRate, byKind, byFamilyRate, distantByRange;
    // The maps sort by name; these lists remember the order of first appearance in the manifest,
    // which the tables follow.
    std::vector<std::string> families, kinds;
    Tally all;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        // Has to look before the add below, because operator[] creates the missing entry.
        if (byFamily.find (c.family) == byFamily.end())
            families.push_back (c.family);
        const std::string kind = c.family + "/" + c.kind;
        if (byKind.find (kind) == byKind.end())
            kinds.push_back (kind);
        byFamily[c.family].add (c, outcomes[i]);
        byKind[kind].add (c, outcomes[i]);
        byRate[rateName (c.sampleRate)].add (c, outcomes[i]);
        byFamilyRate[c.family + " " + rateName (c.sampleRate)].add (c, outcomes[i]);
        // The key reads like "+/-10 ms short 48.0 kHz"; the table by Range further down rebuilds
        // it piece by piece, so both must change together.
        if (c.family == "distant")
            distantByRange[rangeName (c.rangeIndex) + (c.expect == "none" ? " short" : "") + " " + rateName (c.sampleRate)]
                .add (c, outcomes[i]);
        all.add (c, outcomes[i]);
    }

    std::printf ("Real-material set: %zu cases from %s, %d-sample blocks, Range +/-10 ms (the distant family at the\n"
                 "Range each case names), Response Medium, Polarity Auto.\n",
                 cases.size(), folder.c_str(), blockSize);
    std::printf ("should: cases that must lock; wrong: a lock off the truth or of the wrong polarity; false: a lock where\n"
                 "none may come. Errors (samples) and first-commit times over the locks of cases with a truth.\n\n");
    printHeader ("family");
    for (const auto& f : families)
        printRow (f, byFamily[f]);
    printRow ("all", all);
    std::printf ("\n");
    printHeader ("rate");
    // Rows come in text order, not by number: "192.0 kHz" would stand before "44.1 kHz".
    for (const auto& [name, t] : byRate)
        printRow (name, t);
    std::printf ("\n");
    printHeader ("family/kind");
    for (const auto& k : kinds)
        printRow (k, byKind[k]);
    std::printf ("\n");
    printHeader ("family and rate");
    // Only the three listed rates are looked up. A case at another rate still counts in the tables
    // above but gets no row here.
    for (const auto& f : families)
        for (double rate : { 44100.0, 48000.0, 96000.0 })
            if (auto it = byFamilyRate.find (f + " " + rateName (rate)); it != byFamilyRate.end())
                printRow (it->first, it->second);

    // The distant family by the Range it ran at: the smallest that holds each offset, then the one
    // below it ("short"), where nothing may lock.
    if (! distantByRange.empty())
    {
        std::printf ("\n");
        printHeader ("distant by Range");
        // Starts at the last near Range, one below the first long one, so that short cases run
        // there get their row.
        for (int r = brisquel::nearRangeCount - 1; r < brisquel::rangeCount; ++r)
            for (const char* shortOrNot : { "", " short" })
                for (double rate : { 44100.0, 48000.0, 96000.0 })
                    if (auto it = distantByRange.find (rangeName (r) + shortOrNot + " " + rateName (rate)); it != distantByRange.end())
                        printRow (it->first, it->second);
    }

    // The goals.
    double cleanWorst = 0.0, tenDbWorst = 0.0;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        const auto& o = outcomes[i];
        // Without a lock the error means nothing, and a false lock has no truth to compare with.
        // Both kinds of failure are caught by other goals.
        if (! o.locked || c.expect == "none")
            continue;
        if (c.family == "clean" || c.family == "inverted" || c.family == "stereo" || c.kind == "leadin")
            cleanWorst = std::max (cleanWorst, std::fabs (o.error));
        // Tested apart from the clean group, as it goes by kind and not by family.
        if (c.kind == "noise10")
            tenDbWorst = std::max (tenDbWorst, std::fabs (o.error));
    }
    std::printf ("\nGoals on the real material:\n");
    std::printf ("  every case that should lock locks, at the truth: %d of %d  %s\n", all.shouldLockRight, all.shouldLock,
                 all.shouldLockRight == all.shouldLock ? "PASS" : "MISS");
    std::printf ("  error clean (clean, inverted, stereo, lead-in) <= 0.1 samples: %.4f  %s\n", cleanWorst, cleanWorst <= 0.1 ? "PASS" : "MISS");
    std::printf ("  error at 10 dB SNR <= 0.25 samples: %.4f  %s\n", tenDbWorst, tenDbWorst <= 0.25 ? "PASS" : "MISS");
    if (auto it = byFamily.find ("distant"); it != byFamily.end())
        std::printf ("  distant: every offset locks at the truth at the smallest Range that holds it, none at the Range\n"
                     "  below: %d of %d, %d false  %s\n",
                     it->second.shouldLockRight, it->second.shouldLock, it->second.falseLocks,
                     it->second.shouldLockRight == it->second.shouldLock && it->second.falseLocks == 0 ? "PASS" : "MISS");
    std::printf ("  no false lock: %d  %s\n", all.falseLocks, all.falseLocks == 0 ? "PASS" : "MISS");
    // False locks leave the total because their cases have no true polarity, and Tally::add does
    // not judge it for them.
    std::printf ("  polarity right on every lock: %d wrong of %d  %s\n", all.polarityWrong, all.locks - all.falseLocks,
                 all.polarityWrong == 0 ? "PASS" : "MISS");

    std::printf ("\nCases off their goal:\n");
    std::printf ("  %-34s %9s %4s %6s | %7s %9s %4s %6s %8s\n", "case", "truth", "pol", "expect", "commits", "offset", "pol",
                 "conf", "first");
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        const auto& o = outcomes[i];
        // An "either" case may stay unlocked without blame; it is listed only when it locks and
        // the lock is not right.
        const bool bad = (c.expect == "lock" && ! o.right) || (c.expect == "none" && o.locked)
                         || (c.expect == "either" && o.locked && ! o.right);
        if (bad)
            std::printf ("  %-34s %+9.3f %+4d %6s | %7d %+9.3f %+4d %6.3f %7.3fs\n", c.id.c_str(), c.lag, c.polarity,
                         c.expect.c_str(), o.run.commits, o.run.offset, o.run.polarity, o.run.confidence, o.run.firstCommit);
    }

    if (! casesPath.empty())
    {
        std::ofstream out (casesPath);
        // The column names must keep the order of the format string below. The appliedSpan column
        // is the highest applied offset minus the lowest.
        out << "id\tlocked\toffset\tpolarity\tfirstCommit\tconfidence\thighestScore\tlowestScore\texpect\tfamily\tkind\tcommits\tappliedSpan\tglidedBlocks\n";
        for (size_t i = 0; i < cases.size(); ++i)
        {
            char line[256];
            const auto& r = outcomes[i].run;
            std::snprintf (line, sizeof line, "%s\t%d\t%.4f\t%d\t%.4f\t%.4f\t%.2f\t%.2f\t%s\t%s\t%s\t%d\t%.4f\t%d\n", cases[i].id.c_str(),
                           outcomes[i].locked ? 1 : 0, r.offset, r.polarity, r.firstCommit, r.confidence, r.highestScore,
                           r.lowestScore, cases[i].expect.c_str(), cases[i].family.c_str(), cases[i].kind.c_str(), r.commits,
                           r.appliedHighest - r.appliedLowest, r.glidedBlocks);
            out << line;
        }
    }
    return true;
}
}   // namespace bench
