// The material of bench_spectral: the evaluation set's manifest and WAV files (read here without
// JUCE), and the further second-microphone colourings made from its clean sources.
#include "SpectralCases.h"

#include "EngineRules.h"
#include "FftPlan.h"
#include "tools/align/SignalKit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace spectralbench
{
namespace
{
using brisquel::pi;

// ---- WAV ----------------------------------------------------------------------------------------

uint32_t le32 (const unsigned char* p) { return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24; }
// Built from bytes by shifts, so the result depends neither on the host's byte order nor on the
// alignment of p, which may point anywhere in the file's bytes.
uint16_t le16 (const unsigned char* p) { return (uint16_t) (p[0] | p[1] << 8); }

// The first channel of a PCM (16, 24, 32 bit) or 32-bit float WAV file.
bool readWav (const std::string& path, std::vector<float>& samples, double& rate, std::string& error)
{
    // The whole file is held in memory so that chunks can be checked against its real length. A
    // file that cannot be opened gives no bytes and ends in the "not a WAV file" error below.
    std::ifstream in (path, std::ios::binary);
    std::vector<unsigned char> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp (bytes.data(), "RIFF", 4) != 0 || std::memcmp (bytes.data() + 8, "WAVE", 4) != 0)
    {
        error = "not a WAV file: " + path;
        return false;
    }
    int format = 0, channels = 0, bits = 0;
    // The chunks are walked in file order. The condition guarantees a readable 8-byte chunk
    // header, and the size check after it guarantees the body; a chunk that claims more than the
    // file holds ends the walk with the error at the bottom.
    for (size_t at = 12; at + 8 <= bytes.size();)
    {
        const unsigned char* chunk = bytes.data() + at;
        const size_t size = le32 (chunk + 4);
        const unsigned char* body = chunk + 8;
        if (at + 8 + size > bytes.size())
            break;
        if (std::memcmp (chunk, "fmt ", 4) == 0 && size >= 16)
        {
            format = le16 (body);
            channels = le16 (body + 2);
            rate = (double) le32 (body + 4);
            bits = le16 (body + 14);
            if (format == 0xFFFE && size >= 26)
                format = le16 (body + 24);   // the sub-format's first two bytes
        }
        else if (std::memcmp (chunk, "data", 4) == 0 && channels > 0)
        {
            // A data chunk that comes before the format is skipped, as channels is still 0 then.
            // Past the format check below, width is 2, 3 or 4, so the division into frames cannot
            // be by zero.
            const int width = bits / 8;
            const bool floating = format == 3 && bits == 32;
            if (! floating && (format != 1 || (bits != 16 && bits != 24 && bits != 32)))
                break;
            // Rounds down: an incomplete last frame is dropped.
            const size_t frames = size / (size_t) (width * channels);
            samples.resize (frames);
            for (size_t i = 0; i < frames; ++i)
            {
                // Steps by whole frames, so p is at the first channel's sample. The 24-bit branch
                // loads its three bytes into the top of an int32 and shifts down by 8 to extend
                // the sign: FF FF FF becomes -256, then -1.
                const unsigned char* p = body + i * (size_t) (width * channels);
                if (floating)
                {
                    const uint32_t v = le32 (p);
                    std::memcpy (&samples[i], &v, 4);
                }
                else if (bits == 16)
                    samples[i] = (float) (int16_t) le16 (p) / 32768.0f;
                else if (bits == 24)
                    samples[i] = (float) (((int32_t) ((uint32_t) p[0] << 8 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 24)) >> 8) / 8388608.0f;
                else
                    samples[i] = (float) ((double) (int32_t) le32 (p) / 2147483648.0);
            }
            return true;
        }
        // Chunks are padded to an even length and the size field leaves the pad byte out: a chunk
        // of 5 bytes takes 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    error = "unsupported or broken WAV file: " + path;
    return false;
}

// ---- the colourings made here ---------------------------------------------------------------

struct Biquad
{
    // Normalised to a0 = 1: whoever fills these in has to divide by a0 first, as shelf and pass
    // do.
    double b0, b1, b2, a1, a2;
};

// Starts from silence and returns as many samples as x has, so what would still ring after the
// last input is cut off.
std::vector<double> filter (const std::vector<double>& x, const Biquad& f)
{
    std::vector<double> y (x.size());
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        y[i] = f.b0 * x[i] + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
        x2 = x1;
        x1 = x[i];
        y2 = y1;
        y1 = y[i];
    }
    return y;
}

// The cookbook shelves (slope 1) and the Butterworth-Q high- and low-pass: minimum phase, as a
// desk's EQ or a speaker's roll-off turns the phase along with the level.
Biquad shelf (double rate, double hz, double gainDb, bool high)
{
    // Divided by 40, not 20: a is the square root of the shelf's linear gain, which comes out as a
    // * a. For +6 dB, a is 1.41 and the level well inside the shelf doubles.
    const double a = std::pow (10.0, gainDb / 40.0);
    const double w = 2.0 * pi * hz / rate;
    const double c = std::cos (w), alpha = std::sin (w) / 2.0 * std::sqrt (2.0);
    const double s = high ? -1.0 : 1.0;   // the high shelf is the low one with the cosine terms negated
    const double root = 2.0 * std::sqrt (a) * alpha;
    const double b0 = a * ((a + 1) - s * (a - 1) * c + root);
    const double b1 = 2 * s * a * ((a - 1) - s * (a + 1) * c);
    const double b2 = a * ((a + 1) - s * (a - 1) * c - root);
    const double a0 = (a + 1) + s * (a - 1) * c + root;
    const double a1 = -2 * s * ((a - 1) + s * (a + 1) * c);
    const double a2 = (a + 1) + s * (a - 1) * c - root;
    return { b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0 };
}

// With Q = sqrt (0.5) the level is 3 dB down at hz. The numerator is symmetric, hence b0 also in
// the place of b2.
Biquad pass (double rate, double hz, bool high)
{
    const double w = 2.0 * pi * hz / rate;
    const double c = std::cos (w), alpha = std::sin (w) / (2.0 * std::sqrt (0.5));
    const double a0 = 1.0 + alpha;
    const double b1 = high ? -(1.0 + c) : 1.0 - c;
    const double b0 = high ? (1.0 + c) / 2.0 : (1.0 - c) / 2.0;
    return { b0 / a0, b1 / a0, b0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0 };
}

// x plus its copies `milliseconds` later (band-limited fractional delays), each times its gain.
std::vector<double> withEchoes (const std::vector<double>& x, double rate, const std::vector<std::pair<double, double>>& echoes)
{
    // Each echo is read from x and not from the growing y, so echoes do not echo each other and
    // their order does not matter.
    std::vector<double> y = x;
    for (const auto& [ms, gain] : echoes)
    {
        // The delay is in samples and rarely whole: 1.3 ms at 48 kHz is 62.4.
        const auto echo = brisquel::signals::delayedRead (x, 0, (int) x.size(), ms * 0.001 * rate);
        for (size_t i = 0; i < y.size(); ++i)
            y[i] += gain * echo[i];
    }
    return y;
}

// The smallest power of two that is at least n, the length the transform needs; 0 gives 1.
size_t paddedSize (size_t n)
{
    size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// The components between lowHz and highHz of x turned by `angle` (positive: a lead). The turn
// rises and falls over half an octave at each edge, as a crossover's or a speaker's does; a step
// within one 1/6-octave band is beyond what any band-wise correction can follow.
std::vector<double> rotateBand (const std::vector<double>& x, double rate, double lowHz, double highHz, double angle)
{
    const auto share = [] (double hz, double edgeHz) {   // 0 half an octave below the edge, 1 above
        const double t = std::clamp (std::log2 (hz / edgeHz) + 0.5, 0.0, 1.0);
        return 0.5 - 0.5 * std::cos (pi * t);
    };
    // The zeros after the signal take up what the turned band spreads beyond either end; without
    // them the circular transform would wrap it onto the other end of the signal.
    std::vector<std::complex<double>> s (paddedSize (x.size() + 8192));
    std::copy (x.begin(), x.end(), s.begin());
    transform (s, false);
    const size_t n = s.size();
    // Bin 0 and bin n / 2 stay as they are: in a real signal's spectrum they are real, and a turn
    // would break that. Starting at 1 also keeps log2 away from 0 Hz.
    for (size_t k = 1; k < n / 2; ++k)
    {
        const double hz = (double) k * rate / (double) n;
        // Half the angle at each edge, all of it well inside. The "rotation" colouring runs this
        // twice with a shared edge at 2500 Hz, where the turns add up: half of +90 and half of -60
        // degrees give 45 - 30 = 15, a smooth passage from lead to lag.
        const double a = angle * share (hz, lowHz) * (1.0 - share (hz, highHz));
        s[k] *= std::complex<double> (std::cos (a), std::sin (a));
        // The mirrored bin has to stay the conjugate, or the result would no longer be real and
        // taking the real part below would lose energy.
        s[n - k] = std::conj (s[k]);
    }
    transform (s, true);
    std::vector<double> y (x.size());
    for (size_t i = 0; i < y.size(); ++i)
        y[i] = s[i].real();
    return y;
}

// A microphone across the room: the direct sound through the air's top-end loss, four early
// reflections and a diffuse tail (decaying noise, RT60 0.4 s) about as loud as the direct sound.
std::vector<double> distant (const std::vector<double>& x, double rate, uint32_t seed)
{
    // One-pole low-pass with its corner near 6 kHz and unit gain at 0 Hz; at 48 kHz the pole is
    // about 0.456.
    const double airPole = std::exp (-2.0 * pi * 6000.0 / rate);
    std::vector<double> direct (x.size());
    double state = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
        direct[i] = state = (1.0 - airPole) * x[i] + airPole * state;
    auto y = withEchoes (direct, rate, { { 3.1, 0.5 }, { 5.7, -0.4 }, { 8.9, 0.32 }, { 12.4, 0.25 } });

    // The tail sets in after the last reflection (12.4 ms) and stops after 0.25 s, where its
    // envelope has fallen by 37.5 dB.
    const auto tailStart = (size_t) (0.015 * rate), tailLength = (size_t) (0.25 * rate);
    std::vector<double> tail (tailStart + tailLength, 0.0);
    // The generator is local and seeded per case, so the tail does not depend on which worker
    // thread runs the case or on what ran before.
    std::mt19937 rng (seed);
    std::normal_distribution<double> gauss;
    double energy = 0.0;
    for (size_t i = 0; i < tailLength; ++i)
    {
        const double v = gauss (rng) * std::pow (10.0, -3.0 * (double) i / (0.4 * rate));   // -60 dB at 0.4 s
        tail[tailStart + i] = v;
        energy += v * v;
    }
    // Scales the tail's summed squares to 0.8, about 1 dB below the unit impulse that stands for
    // the direct sound.
    for (auto& v : tail)
        v *= std::sqrt (0.8 / energy);

    // Room for the full linear convolution, so that the product of the spectra does not wrap the
    // end of the tail onto the start.
    const size_t n = paddedSize (x.size() + tail.size());
    std::vector<std::complex<double>> a (n), b (n);
    std::copy (direct.begin(), direct.end(), a.begin());
    std::copy (tail.begin(), tail.end(), b.begin());
    transform (a, false);
    transform (b, false);
    for (size_t k = 0; k < n; ++k)
        a[k] *= b[k];
    transform (a, true);
    // The tail is made from the direct sound alone and added beside the reflections; what rings on
    // after x ends is dropped.
    for (size_t i = 0; i < y.size(); ++i)
        y[i] += a[i].real();
    return y;
}

std::vector<double> cabinetMinimumPhase (const std::vector<double>& x, double rate)
{
    auto y = filter (filter (x, pass (rate, 90.0, true)), pass (rate, 4500.0, false));
    // The floor keeps a silent input from dividing by zero.
    double peak = 1.0e-12;
    for (double v : y)
        peak = std::max (peak, std::fabs (v));
    // The drive follows the peak of the whole signal, so the saturation is the same for quiet and
    // loud recordings: the peak maps to 0.5 * tanh (4), just under 0.5, and a quarter of it
    // already to 0.38.
    for (auto& v : y)
        v = 0.5 * std::tanh (4.0 * v / peak);   // the drive of the set's cabinet
    return y;
}

// The colourings made here, each after the case's delay.
const char* const madeKinds[] = { "shelves", "reflections", "allpasses", "rotation", "cabinet-mp", "distant" };
constexpr double madeLags[] = { 2.3, -14.6, 55.5, -0.8, 130.1, -7.7, 0.4 };   // the set's second-microphone lags

// A kind that matches no branch ends up as "distant", so a new entry in madeKinds needs its own
// branch here. The seed matters to "distant" alone.
std::vector<double> colour (const std::string& kind, const std::vector<double>& x, double rate, uint32_t seed)
{
    if (kind == "shelves")
        return filter (filter (x, shelf (rate, 250.0, 6.0, false)), shelf (rate, 6000.0, -8.0, true));
    if (kind == "reflections")
        return withEchoes (x, rate, { { 1.3, 0.45 }, { 2.9, 0.3 }, { 4.6, -0.22 }, { 7.1, 0.15 } });
    if (kind == "allpasses")
        return brisquel::signals::allpass (brisquel::signals::allpass (x, rate, 300.0), rate, 2500.0);
    if (kind == "rotation")
        return rotateBand (rotateBand (x, rate, 250.0, 2500.0, 0.5 * pi), rate, 2500.0, 8000.0, -pi / 3.0);
    if (kind == "cabinet-mp")
        return cabinetMinimumPhase (x, rate);
    return distant (x, rate, seed);
}

// The hash covers the whole id, so renaming a case also changes its tail.
uint32_t seedOf (const std::string& id)
{
    uint32_t h = 2166136261u;   // FNV-1a: the same tail for a case on every platform
    for (unsigned char ch : id)
        h = (h ^ ch) * 16777619u;
    return h;
}

// Empty fields between tabs are kept, but a tab at the end of the line adds no empty last field;
// the field count in listCases depends on this.
std::vector<std::string> splitTabs (const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream in (line);
    std::string field;
    while (std::getline (in, field, '\t'))
        fields.push_back (field);
    return fields;
}
}   // namespace

// Works in place on a power-of-two length; callers pad with paddedSize or an equal loop. The plan
// is local to the call, so the bench's worker threads share none.
void transform (std::vector<std::complex<double>>& a, bool inverse)
{
    // The engine's single-precision transform: its -130 dB floor is far below every figure here.
    brisquel::FftPlan plan;
    plan.init (brisquel::log2Of ((int) a.size()));
    std::vector<brisquel::Complex> z (a.size());
    for (size_t i = 0; i < a.size(); ++i)
        z[i] = { (float) a[i].real(), (float) a[i].imag() };
    if (inverse)
        plan.inverse (z.data());
    else
        plan.forward (z.data());
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = { z[i].re, z[i].im };
}

// Returns the manifest's cases of the given families in file order, then the made ones. Rows need
// 12 fields; the header, comments and rows with "-" as reference are skipped. An unreadable
// manifest gives an empty list and sets error.
std::vector<ColouredCase> listCases (const std::string& folder, const std::vector<std::string>& families, std::string& error)
{
    std::ifstream in (folder + "/manifest.tsv");
    if (! in)
    {
        error = "cannot read " + folder + "/manifest.tsv";
        return {};
    }
    std::vector<ColouredCase> cases;
    std::map<std::pair<double, std::string>, std::string> sources;   // (rate, source) -> clean reference file
    std::string line;
    while (std::getline (in, line))
    {
        const auto f = splitTabs (line);
        if (line.empty() || line[0] == '#' || f.size() < 12 || f[0] == "id" || f[10] == "-")
            continue;
        ColouredCase c { f[0], f[1], f[2], f[3], std::atof (f[4].c_str()), std::atof (f[5].c_str()), std::atoi (f[6].c_str()), f[10], f[11] };
        // Noted before the family filter, so the made cases exist even when "clean" is not asked
        // for. A later clean row of the same rate and source replaces the earlier one.
        if (c.family == "clean")
            sources[{ c.sampleRate, c.source }] = c.referenceFile;
        if (std::find (families.begin(), families.end(), c.family) != families.end())
            cases.push_back (c);
    }

    // Sources are numbered by name, not by (rate, name), so a recording present at two rates gets
    // the same lag in samples at both.
    std::vector<std::string> names;
    for (const auto& [key, file] : sources)
        if (std::find (names.begin(), names.end(), key.second) == names.end())
            names.push_back (key.second);
    int kindIndex = 0;
    for (const char* kind : madeKinds)
    {
        for (const auto& [key, file] : sources)
        {
            const auto sourceIndex = (size_t) (std::find (names.begin(), names.end(), key.second) - names.begin());
            // Seven lags against six kinds: stepping by one per kind gives a source a different
            // lag for each. Source 2 with "reflections" (kind 1) takes entry 3, -0.8 samples.
            const double lag = madeLags[(sourceIndex + (size_t) kindIndex) % std::size (madeLags)];
            // The empty track file marks the case as made: loadCase then computes the track, and
            // the bench's --jump keeps just these cases.
            cases.push_back ({ "made-" + std::string (kind) + "-" + key.second + "-" + std::to_string ((int) key.first),
                               "made", kind, key.second, key.first, lag, +1, file, "" });
        }
        ++kindIndex;
    }
    return cases;
}

bool loadCase (const std::string& folder, const ColouredCase& c, Material& m, std::string& error)
{
    double rate = 0.0;
    if (! readWav (folder + "/" + c.referenceFile, m.reference, rate, error))
        return false;
    if (! c.trackFile.empty())
    {
        if (! readWav (folder + "/" + c.trackFile, m.track, rate, error))
            return false;
        // The bench indexes track and reference with one length, so the track is cut or filled
        // with silence to match.
        m.track.resize (m.reference.size(), 0.0f);
        return true;
    }
    const std::vector<double> source (m.reference.begin(), m.reference.end());
    // Both calls in a jump case use the same id and so the same seed: the room's tail stays the
    // same and the lag alone changes.
    const auto made = [&] (double lag) {
        return colour (c.kind, brisquel::signals::delayedRead (source, 0, (int) source.size(), lag), c.sampleRate, seedOf (c.id));
    };
    auto y = made (c.lag);
    if (c.jump != 0.0)
    {
        // The microphone moves: a 10 ms crossfade to the track at the new lag.
        const auto moved = made (c.lag + c.jump);
        const auto from = (size_t) (jumpSeconds * c.sampleRate), fade = (size_t) (0.01 * c.sampleRate);
        // Up to the jump y stays untouched, then g rises from 0 to 1 over the fade: at 48 kHz that
        // is 480 samples, with both tracks at half weight after 240. From there on the track is
        // the moved one alone.
        for (size_t i = from; i < y.size(); ++i)
        {
            const double g = i >= from + fade ? 1.0 : 0.5 - 0.5 * std::cos (pi * (double) (i - from) / (double) fade);
            y[i] += g * (moved[i] - y[i]);
        }
    }
    m.track.assign (y.begin(), y.end());
    return true;
}
}   // namespace spectralbench
