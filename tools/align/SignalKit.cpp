/*
 * Builds reproducible reference and track signals whose true alignment is known. makeSession
 * renders one source, white or musical, longer than asked at both ends. It cuts the reference
 * straight out of the middle and reads each track from the same source through a fractional delay.
 * A track then passes through the optional all-pass, colouring and inversion, and noise is added
 * last. makePair is a session with a single track. The work is done in double precision and
 * converted to float only when the results are stored, and fixed seeds make a recipe repeat.
 */
#include "SignalKit.h"
#include "EngineRules.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace brisquel::signals
{
namespace
{
// Sums the power series, getting each term from the one before. With x = 10 the first factor is 5
// squared, the terms grow until k = 5, then shrink, and the loop stops once a term no longer
// matters to the sum.
double besselI0 (double x)
{
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k)
    {
        const double h = x / (2.0 * k);
        term *= h * h;
        sum += term;
        if (term < 1.0e-15 * sum)
            break;
    }
    return sum;
}

double kaiser (double x, double beta)   // x in -1 .. 1
{
    // Outside the window the root below would get a negative argument, so this test must come
    // first.
    if (std::fabs (x) >= 1.0)
        return 0.0;
    return besselI0 (beta * std::sqrt (1.0 - x * x)) / besselI0 (beta);
}

double sinc (double x)
{
    // The quotient is 0/0 at zero, where its limit is 1.
    return std::fabs (x) < 1.0e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
}

constexpr int interpolationHalfWidth = 64;
constexpr double interpolationBeta = 10.0;
constexpr int colourHalfLength = 127;
constexpr double allpassQ = 0.7;   // the phase turns through most of its circle within about an octave
}   // namespace

std::vector<double> whiteNoise (int length, uint32_t seed)
{
    std::mt19937 rng (seed);
    std::normal_distribution<double> gauss (0.0, 1.0);
    std::vector<double> x ((size_t) std::max (length, 0));
    for (auto& v : x)
        v = gauss (rng);
    return x;
}

// All random draws come from one generator in a fixed order: notes, drums, hats, pad. Adding,
// removing or moving a draw changes everything after it for the same seed. The length and the rate
// also decide how many draws are made, so a longer signal does not simply extend a shorter one.
std::vector<double> musicalSignal (int length, double fs, uint32_t seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<double> uniform (0.0, 1.0);
    std::normal_distribution<double> gauss (0.0, 1.0);
    std::vector<double> x ((size_t) std::max (length, 0), 0.0);
    const int n = (int) x.size();

    // Plucked notes of A minor, two voices, a new note every eighth at 120 bpm.
    const int scale[] = { 0, 2, 3, 5, 7, 8, 10 };
    const int eighth = (int) std::lround (0.25 * fs);
    for (int start = 0; start < n; start += eighth)
        for (int voice = 0; voice < 2; ++voice)
        {
            const int degree = scale[(int) (uniform (rng) * 7) % 7];
            // The first voice stays in the octave from 110 Hz; the second lies one or two octaves
            // higher, from 220 Hz up to 784 Hz (degree 10, octave 2).
            const int octave = voice == 0 ? 0 : 1 + (int) (uniform (rng) * 2);
            const double f0 = 110.0 * std::pow (2.0, (degree + 12 * octave) / 12.0);
            const double decay = 0.25 + 0.35 * uniform (rng);
            const double level = 0.12 * (0.6 + 0.4 * uniform (rng));
            // A note rings for up to six eighths, so notes overlap and have to be added into x,
            // not written over it.
            const int end = std::min (n, start + (int) (1.5 * fs));
            for (int h = 1; h <= 24; ++h)
            {
                // The stretch grows with the harmonic number: the tenth lies about 2 % above ten
                // times f0.
                const double f = f0 * h * std::sqrt (1.0 + 0.0004 * h * h);   // a little string stiffness
                // Partials rise in frequency, so the first one too close to half the sample rate
                // ends the note's series; higher ones could alias.
                if (f > 0.45 * fs)
                    break;
                const double phase = 2.0 * pi * uniform (rng);
                const double hDecay = decay / (1.0 + 0.15 * h);
                // A rotating phasor and a running decay: two multiplications a sample, no trigonometry.
                double re = std::cos (phase), im = std::sin (phase);
                const double stepRe = std::cos (2.0 * pi * f / fs), stepIm = std::sin (2.0 * pi * f / fs);
                const double fall = std::exp (-1.0 / (hDecay * fs));
                double amp = level / h;
                for (int i = start; i < end; ++i)
                {
                    x[(size_t) i] += amp * im;
                    // Both new parts need the old re, so it is replaced only after im has been
                    // computed.
                    const double nextRe = re * stepRe - im * stepIm;
                    im = re * stepIm + im * stepRe;
                    re = nextRe;
                    amp *= fall;
                }
            }
        }

    // Drums: kick on the beats, snare on the off-beats, hats on every eighth.
    const int beat = 2 * eighth;
    for (int start = 0; start < n; start += beat)
    {
        double phase = 0.0;
        for (int i = start; i < std::min (n, start + (int) (0.3 * fs)); ++i)
        {
            const double t = (i - start) / fs;
            // The pitch falls from 160 Hz towards 50 Hz, so the phase is accumulated step by step;
            // multiplying the current frequency by t would give the wrong sweep.
            phase += 2.0 * pi * (50.0 + 110.0 * std::exp (-t / 0.04)) / fs;
            x[(size_t) i] += 0.35 * std::exp (-t / 0.12) * std::sin (phase);
        }
        const int snare = start + eighth;
        for (int i = snare; i < std::min (n, snare + (int) (0.2 * fs)); ++i)
        {
            const double t = (i - snare) / fs;
            x[(size_t) i] += 0.15 * std::exp (-t / 0.06) * gauss (rng);
        }
    }
    for (int start = 0; start < n; start += eighth)
    {
        double previous = 0.0;
        for (int i = start; i < std::min (n, start + (int) (0.05 * fs)); ++i)
        {
            const double t = (i - start) / fs;
            const double white = gauss (rng);
            x[(size_t) i] += 0.06 * std::exp (-t / 0.015) * (white - previous);   // differenced: bright
            previous = white;
        }
    }

    // A quiet pink pad (Paul Kellet's filter) keeps every band alive between the notes.
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (int i = 0; i < n; ++i)
    {
        const double white = gauss (rng);
        b0 = 0.99886 * b0 + white * 0.0555179;
        b1 = 0.99332 * b1 + white * 0.0750759;
        b2 = 0.96900 * b2 + white * 0.1538520;
        b3 = 0.86650 * b3 + white * 0.3104856;
        b4 = 0.55000 * b4 + white * 0.5329522;
        b5 = -0.7616 * b5 - white * 0.0168980;
        x[(size_t) i] += 0.01 * (b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362);
        // Stored after the sum, so the pad uses this term one sample late.
        b6 = white * 0.115926;
    }

    double peak = 0.0;
    for (double v : x)
        peak = std::max (peak, std::fabs (v));
    // Scales the loudest sample to 0.5; an empty or silent signal is left alone instead of being
    // divided by zero.
    if (peak > 0.0)
        for (auto& v : x)
            v *= 0.5 / peak;
    return x;
}

std::vector<double> delayedRead (const std::vector<double>& source, int start, int length, double delay)
{
    std::vector<double> out ((size_t) std::max (length, 0), 0.0);
    // The fraction is the same for every output sample, so one kernel serves them all.
    const double firstPosition = (double) start - delay;
    // floor, not truncation, keeps the fraction in 0 to 1 for negative positions too: -0.25 splits
    // into -1 and 0.75. With start 100 and delay 2.25 the first position is 97.75, split into 97
    // and 0.75.
    const double whole = std::floor (firstPosition);
    const double fraction = firstPosition - whole;
    const int h = interpolationHalfWidth;
    std::vector<double> kernel ((size_t) (2 * h));
    for (int m = -h + 1; m <= h; ++m)
    {
        const double x = (double) m - fraction;
        // m runs over 128 neighbours, 63 before the whole position and 64 after it. For a fraction
        // of 0.75 the nearest is m = 1, a quarter sample away, and it gets the largest weight.
        kernel[(size_t) (m + h - 1)] = sinc (x) * kaiser (x / h, interpolationBeta);
    }
    const int base = (int) whole;
    const int size = (int) source.size();
    for (int n = 0; n < length; ++n)
    {
        double sum = 0.0;
        for (int m = -h + 1; m <= h; ++m)
        {
            const int i = base + n + m;
            // Positions outside the source count as silence, so a caller that wants clean edges
            // must supply spare samples on both sides.
            if (i >= 0 && i < size)
                sum += source[(size_t) i] * kernel[(size_t) (m + h - 1)];
        }
        out[(size_t) n] = sum;
    }
    return out;
}

std::vector<double> colour (const std::vector<double>& x, double fs)
{
    // Frequency-sampled magnitude, zero phase, Kaiser-windowed: the delay stays exactly zero.
    const int h = colourHalfLength;
    const int grid = 4096;
    auto magnitude = [fs] (double f) {
        const double highPass = f / std::sqrt (f * f + 150.0 * 150.0);
        const double lowPass = 1.0 / std::sqrt (1.0 + std::pow (f / 6000.0, 2.0));
        // Avoids the logarithm of zero at DC; ten octaves below the bump its contribution vanishes
        // anyway.
        const double octaves = f > 1.0 ? std::log2 (f / 2500.0) : -10.0;
        const double presence = 1.0 + 0.5 * std::exp (-octaves * octaves / (2.0 * 0.4 * 0.4));
        return highPass * lowPass * presence;
    };
    std::vector<double> taps ((size_t) (2 * h + 1), 0.0);
    for (int m = -h; m <= h; ++m)
    {
        // DC and half the sample rate occur once in the 4096-point grid, while every bin between
        // them has a mirror image and counts twice. The symmetric spectrum leaves only cosines,
        // which makes the taps symmetric too.
        double sum = magnitude (0.0);
        for (int k = 1; k < grid / 2; ++k)
            sum += 2.0 * magnitude (k * fs / grid) * std::cos (2.0 * pi * k * m / grid);
        sum += magnitude (fs / 2.0) * std::cos (pi * m);
        // Dividing by h + 1 puts the outermost taps at 127/128 of the window, where it is not yet
        // zero.
        taps[(size_t) (m + h)] = sum / grid * kaiser ((double) m / (h + 1), 6.0);
    }
    const int n = (int) x.size();
    std::vector<double> y ((size_t) n, 0.0);
    for (int i = 0; i < n; ++i)
    {
        double sum = 0.0;
        // Keeps i - m inside x. At i = 0 with 1000 samples, m runs from -127 to 0 and reads x[0]
        // to x[127]; missing neighbours count as zero.
        const int lo = std::max (-h, i - n + 1), hi = std::min (h, i);
        for (int m = lo; m <= hi; ++m)
            sum += taps[(size_t) (m + h)] * x[(size_t) (i - m)];
        y[(size_t) i] = sum;
    }
    return y;
}

void addNoise (std::vector<double>& x, double snrDb, uint32_t seed)
{
    // Infinity means no noise, and an empty x would divide by zero below.
    if (! std::isfinite (snrDb) || x.empty())
        return;
    double power = 0.0;
    for (double v : x)
        power += v * v;
    power /= (double) x.size();
    // The level follows the mean power of x: 20 dB gives a hundredth of the power, a tenth of the
    // RMS. Silence therefore stays silent.
    const double deviation = std::sqrt (power / std::pow (10.0, snrDb / 10.0));
    const auto noise = whiteNoise ((int) x.size(), seed);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += deviation * noise[i];
}

std::vector<double> allpass (const std::vector<double>& x, double fs, double centreHz)
{
    // centreHz must lie between 0 and half the sample rate, which keeps alpha positive and b0
    // within -1 to 1, as a stable filter needs. At a quarter of the rate b1 vanishes and b0 is
    // about 0.17.
    const double w0 = 2.0 * pi * centreHz / fs;
    const double alpha = std::sin (w0) / (2.0 * allpassQ);
    const double b0 = (1.0 - alpha) / (1.0 + alpha), b1 = -2.0 * std::cos (w0) / (1.0 + alpha);
    // b2 = 1, and the poles mirror the zeros: a1 = b1, a2 = b0.
    std::vector<double> y (x.size(), 0.0);
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        y[i] = b0 * x[i] + b1 * x1 + x2 - b1 * y1 - b0 * y2;
        x2 = x1;
        x1 = x[i];
        y2 = y1;
        y1 = y[i];
    }
    return y;
}

Session makeSession (const SessionRecipe& sessionRecipe)
{
    const int length = (int) std::lround (sessionRecipe.seconds * sessionRecipe.sampleRate);
    double longestLag = 0.0;
    for (const auto& t : sessionRecipe.tracks)
        longestLag = std::max (longestLag, std::fabs (t.lagSamples));
    // Room for the largest shift plus the kernel's reach, in either direction. A longest lag of
    // 12.5 gives 13 + 64 + 16 = 93; the first read is then at 80.5 and reaches back to sample 17,
    // still inside the source.
    const int margin = (int) std::ceil (longestLag) + interpolationHalfWidth + 16;
    std::vector<double> source = sessionRecipe.musical ? musicalSignal (length + 2 * margin, sessionRecipe.sampleRate, sessionRecipe.seed)
                                                       : whiteNoise (length + 2 * margin, sessionRecipe.seed);
    if (! sessionRecipe.musical)
        for (auto& v : source)
            v *= 0.25;

    Session session;
    // Track 0 and the reference keep the noise seeds a pair has always had.
    for (size_t i = 0; i < sessionRecipe.tracks.size(); ++i)
    {
        const auto& t = sessionRecipe.tracks[i];
        // A positive lag reads earlier source samples, which makes the track late against the
        // reference cut at the same margin.
        std::vector<double> track = delayedRead (source, margin, length, t.lagSamples);
        if (t.allpassHz > 0.0)
            track = allpass (track, sessionRecipe.sampleRate, t.allpassHz);
        if (t.coloured)
            track = colour (track, sessionRecipe.sampleRate);
        if (t.inverted)
            for (auto& v : track)
                v = -v;
        // Added after the filters and the inversion, so the noise stays white and its level refers
        // to the finished track. The offsets are 1 for track 0, 2 for the reference and 3 upwards
        // for the other tracks, so no two share a noise sequence.
        addNoise (track, t.snrDb, sessionRecipe.seed * 7919u + (i == 0 ? 1u : 2u + (uint32_t) i));
        session.tracks.emplace_back (track.begin(), track.end());
    }
    std::vector<double> reference (source.begin() + margin, source.begin() + margin + length);
    addNoise (reference, sessionRecipe.referenceSnrDb, sessionRecipe.seed * 7919u + 2u);
    session.reference.assign (reference.begin(), reference.end());
    return session;
}

Pair makePair (const PairRecipe& pairRecipe)
{
    SessionRecipe sessionRecipe;
    sessionRecipe.sampleRate = pairRecipe.sampleRate;
    sessionRecipe.seconds = pairRecipe.seconds;
    sessionRecipe.musical = pairRecipe.musical;
    // An infinite ratio makes addNoise leave the reference untouched.
    sessionRecipe.referenceSnrDb = pairRecipe.noiseOnReference ? pairRecipe.snrDb : std::numeric_limits<double>::infinity();
    sessionRecipe.seed = pairRecipe.seed;
    TrackRecipe track;
    track.lagSamples = pairRecipe.lagSamples;
    track.inverted = pairRecipe.inverted;
    track.coloured = pairRecipe.coloured;
    track.snrDb = pairRecipe.snrDb;
    sessionRecipe.tracks.push_back (track);

    auto session = makeSession (sessionRecipe);
    return { std::move (session.reference), std::move (session.tracks.front()) };
}

double correlationAtLag (const float* a, const float* b, int length, int lag, int from, int to)
{
    // Clipping keeps both n and n - lag within the arrays: with length 100, lag 10 allows n from
    // 10 to 99 and lag -10 allows 0 to 89. With the track as a and the reference as b, a positive
    // lag matches a late track.
    from = std::max ({ from, 0, lag });
    to = std::min (to, std::min (length, length + lag));
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (int n = from; n < to; ++n)
    {
        const double x = a[n], y = b[n - lag];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    // Silence on either side, or an empty range, gives 0. An inverted match comes out negative.
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt (aa * bb) : 0.0;
}
}   // namespace brisquel::signals
