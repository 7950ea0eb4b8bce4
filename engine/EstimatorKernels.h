#pragma once

// The estimator's per-bin and per-sample kernels over whole frames (EstimatorKernels.cpp), two
// or four values per SSE2 instruction. Each has a plain scalar form that gives the same bits;
// the tests hold a reference of each (tests/engine/EstimatorKernelTests.cpp).
//
// Sums in double run in four partial sums: the value of index k goes to partial k mod 4, each
// partial adds in increasing k, and the result is (p0 + p1) + (p2 + p3).
//
// The range forms (…Range) do indices from .. to - 1 of the whole and go on with the partial
// sums they are given: ranges in increasing order that together cover the whole, each starting
// at a multiple of four, give the same bits as the whole at once. The estimator spreads a long
// frame's work over several steps with them.
#include "Complex.h"

#include <cstdint>

namespace brisquel
{
struct PartialSums
{
    double p[4] = {};
    void add (int k, double term) { p[k & 3] += term; }
    double total() const { return (p[0] + p[1]) + (p[2] + p[3]); }
};

// out[i] = window[i] x ring[(first + i) & mask] for i = 0 .. count - 1 (the ring read oldest
// first); returns the sum of the out[i] squared, in double.
double windowRing (const float* ring, int mask, int first, const float* window, float* out, int count);
void windowRingRange (const float* ring, int mask, int first, const float* window, float* out, int from, int to,
                      PartialSums& sums);

struct PowerSums
{
    double reference = 0.0, track = 0.0;
};

// One step of the one-pole smoothing over bins 0 .. half of the spectra r (reference) and x
// (track): cross = (oneMinusJ x) conj (r) + j cross, referencePower = oneMinusJ |r|^2 + j
// referencePower, trackPower likewise with x. Returns the new powers summed with weight 1 for
// bins 0 and half and 2 for the others (each bin stands for itself and its mirror).
PowerSums onePoleSpectra (const Complex* r, const Complex* x, Complex* cross, float* referencePower,
                          float* trackPower, int half, float j, float oneMinusJ);
void onePoleSpectraRange (const Complex* r, const Complex* x, Complex* cross, float* referencePower, float* trackPower,
                          int from, int to, int half, float j, float oneMinusJ, PartialSums& reference, PartialSums& track);

// The whitened cross-spectrum over bins 0 .. half: out = cross / (m + guard) with
// m = sqrt (referencePower x trackPower), or 0 where |cross|^2 < noiseCoherence x referencePower
// x trackPower (all in float); returns the sum of m / (m + guard) over every bin, weighted like
// onePoleSpectra's.
double whitenSpectrum (const Complex* cross, const float* referencePower, const float* trackPower, Complex* out,
                       int half, float guard, float noiseCoherence);
void whitenSpectrumRange (const Complex* cross, const float* referencePower, const float* trackPower, Complex* out,
                          int from, int to, int half, float guard, float noiseCoherence, PartialSums& coherent);

// The cross terms c[j] (bin j + 1) turned by e^(i ((j + 1) step + turn)), worked in double and
// stored as floats: re[j], im[j]. The phasor advances by a recurrence, two bins per lane pair
// (e^(2 i step) at a time), and starts again from cos and sin every `run` bins (an even number).
void turnByLag (const Complex* c, int count, double step, double turn, int run, float* re, float* im);
// Terms j = from .. to - 1 of the same (c, re and im indexed as above), the phasor started afresh
// at `from`: ranges that start at multiples of `run` give the bits of the whole.
void turnByLagRange (const Complex* c, int from, int to, double step, double turn, int run, float* re, float* im);

// The phase fit's weight of each bin, from its cross term c and powers Pr, Pt: with P = Pr Pt
// and |c|^2 in double, 0 unless P > lowestProduct and |c|^2 >= lowestCoherence P; otherwise,
// with m = sqrt (P) and the coherence g = |c|^2 / P capped at highestCoherence,
// g / (1 - g) x m / (m + leakage) (g x m / (m + leakage) when `rivalled`), formed with one
// division: |c|^2 m / ((P - |c|^2) (m + leakage)) below the cap.
struct FitWeighting
{
    double lowestProduct, lowestCoherence, highestCoherence, leakage;
    bool rivalled;
};
void fitWeights (const Complex* c, const float* referencePower, const float* trackPower, int count,
                 const FitWeighting& weighting, double* weight);

// The value of rank `rank` (0: the smallest) among values[0 .. count - 1], all >= 0 (and not
// NaN): the element std::nth_element would put there, found by its bits (a float >= 0 orders
// like its bit pattern), eight bits at a time. Work space: `counts` holds 256 ints, `kept`
// count floats (it may not be `values`, which stays as it was).
float selectByBits (const float* values, int count, int rank, int* counts, float* kept);

// selectByBits in pieces: started, then gone on with, each call looking at no more than `budget`
// values, until it returns true with `value` what selectByBits gives. `counts` and `kept` must
// stay the selection's between the calls.
struct BitSelection
{
    const float* source = nullptr;
    int count = 0;   // values of the current pass
    int rank = 0;
    int shift = 24;     // the pass's bits
    int position = 0;   // where the pass goes on
    int kept = 0;       // values the copying pass has kept so far
    uint32_t prefix = 0, group = 0;
    bool counting = true;   // the pass counts, or it copies the group that holds the rank
    bool done = false;
    float value = 0.0f;
};
void startSelection (BitSelection& selection, const float* values, int count, int rank, int* counts);
bool continueSelection (BitSelection& selection, int budget, int* counts, float* kept);

// The largest |values[i]| for i = 0 .. count - 1 (0 when count is 0), four at a time: the
// same value whatever the order, for values that are not NaN.
float largestMagnitude (const float* values, int count);

// phase[i] = atan2 (y[i], x[i]) in single precision, within 3e-7 of the exact angle (a float
// input's own rounding moves its angle by up to 6e-8): a polynomial after reduction of the octant to
// |t| <= tan (pi / 8), the octant and the sign restored. Four at a time.
void phasesOf (const float* y, const float* x, float* phase, int count);
}   // namespace brisquel
