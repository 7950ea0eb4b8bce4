#pragma once

// The estimator's per-bin and per-sample kernels over whole frames (EstimatorKernels.cpp), two
// or four values per SSE2 instruction. Each has a plain scalar form that gives the same bits;
// the tests hold a reference of each (tests/engine/EstimatorKernelTests.cpp).
//
// Sums in double run in four partial sums: the value of index k goes to partial k mod 4, each
// partial adds in increasing k, and the result is (p0 + p1) + (p2 + p3).
#include "Complex.h"

namespace brisquel
{
// out[i] = window[i] x ring[(first + i) & mask] for i = 0 .. count - 1 (the ring read oldest
// first); returns the sum of the out[i] squared, in double.
double windowRing (const float* ring, int mask, int first, const float* window, float* out, int count);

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

// The whitened cross-spectrum over bins 0 .. half: out = cross / (m + guard) with
// m = sqrt (referencePower x trackPower), or 0 where |cross|^2 < noiseCoherence x referencePower
// x trackPower (all in float); returns the sum of m / (m + guard) over every bin, weighted like
// onePoleSpectra's.
double whitenSpectrum (const Complex* cross, const float* referencePower, const float* trackPower, Complex* out,
                       int half, float guard, float noiseCoherence);

// The cross terms c[j] (bin j + 1) turned by e^(i ((j + 1) step + turn)), worked in double and
// stored as floats: re[j], im[j]. The phasor advances by a recurrence, two bins per lane pair
// (e^(2 i step) at a time), and starts again from cos and sin every `run` bins (an even number).
void turnByLag (const Complex* c, int count, double step, double turn, int run, float* re, float* im);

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

// phase[i] = atan2 (y[i], x[i]) in single precision, within 3e-7 of the exact angle (a float
// input's own rounding moves its angle by up to 6e-8): a polynomial after reduction of the octant to
// |t| <= tan (pi / 8), the octant and the sign restored. Four at a time.
void phasesOf (const float* y, const float* x, float* phase, int count);
} // namespace brisquel
