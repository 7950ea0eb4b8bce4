#pragma once

// Synthetic signal pairs with a known alignment: the aligner's demo, its benchmark and the
// tests all build their reference/track pairs here, so they agree on what "the truth" is.
#include <cstdint>
#include <limits>
#include <vector>

namespace brisquel::signals
{
// What a pair is made of. The track is the reference delayed by `lagSamples` (positive: the
// track is late), optionally inverted, coloured like a second microphone, each side with its
// own independent noise at `snrDb` (infinity: none).
struct PairRecipe
{
    double sampleRate = 48000.0;
    double seconds = 4.0;
    double lagSamples = 0.0;
    bool inverted = false;
    bool coloured = false;   // zero-phase tilt and presence bump: changes the spectrum, not the delay
    bool musical = false;    // notes, drums and a pad instead of plain white noise
    double snrDb = std::numeric_limits<double>::infinity();
    bool noiseOnReference = true;   // false: only the track gets noise
    uint32_t seed = 1;
};

struct Pair
{
    std::vector<float> reference;
    std::vector<float> track;
};

Pair makePair (const PairRecipe& pairRecipe);

// One track of a session made from the reference's source, as PairRecipe describes a pair's track.
struct TrackRecipe
{
    double lagSamples = 0.0;
    bool inverted = false;
    bool coloured = false;
    double allpassHz = 0.0;   // > 0: a second-order all-pass centred here (-180 degrees there)
    double snrDb = std::numeric_limits<double>::infinity();
};

// A reference and several tracks of the same source, like the microphones of one performance.
struct SessionRecipe
{
    double sampleRate = 48000.0;
    double seconds = 4.0;
    bool musical = false;
    double referenceSnrDb = std::numeric_limits<double>::infinity();
    uint32_t seed = 1;
    std::vector<TrackRecipe> tracks;
};

struct Session
{
    std::vector<float> reference;
    std::vector<std::vector<float>> tracks;
};

Session makeSession (const SessionRecipe& sessionRecipe);

// White noise of unit variance (Gaussian), reproducible by seed.
std::vector<double> whiteNoise (int length, uint32_t seed);

// A broadband musical signal: plucked harmonic notes, kick/snare/hat hits and a pink pad.
std::vector<double> musicalSignal (int length, double sampleRate, uint32_t seed);

// out[n] = source at position (n + start - delay), by a long Kaiser-windowed sinc.
// Exact at whole delays; within -100 dB of an ideal delay below 0.45 of the sample rate.
std::vector<double> delayedRead (const std::vector<double>& source, int start, int length, double delay);

// The second microphone: a zero-phase FIR (less low end, darker top, a presence bump).
std::vector<double> colour (const std::vector<double>& x, double sampleRate);

// A second-order all-pass (Q 0.7): the level stays, the phase turns from 0 through -180 degrees
// at `centreHz` towards -360.
std::vector<double> allpass (const std::vector<double>& x, double sampleRate, double centreHz);

// Adds independent Gaussian noise `snrDb` below the power of x.
void addNoise (std::vector<double>& x, double snrDb, uint32_t seed);

// Normalised correlation of a[n] and b[n - lag] over n = from .. to - 1 (indices clipped).
double correlationAtLag (const float* a, const float* b, int length, int lag, int from, int to);
}   // namespace brisquel::signals
