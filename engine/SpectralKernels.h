#pragma once

// Whole-frame kernels of the phase correction (SpectralKernels.cpp), two complex values to an
// SSE2 register. All but bandSums keep the order of the single-precision operations of a loop
// over one value at a time, so a build with SSE2 and one without give identical results
// (tests/engine/SpectralKernelTests.cpp holds that loop beside each).
#include "Complex.h"

#include <cstdint>

namespace brisquel
{
// frame[i] = (window[i] a[(first + i) & mask], window[i] b[(first + i) & mask]) for
// i = 0 .. count - 1, the rings read oldest first.
void windowTwoRings (const float* a, const float* b, int mask, int first, const float* window, Complex* frame, int count);

// The spectra of the two real signals packed in one transform Z of u points (the first as re):
// X[k] = (Z[k] + conj Z[u - k]) / 2 into frame[k], and Y[k] = (Z[k] - conj Z[u - k])
// (-i / 2) into second[k], for k = 0 .. u / 2 (Z[u] meaning Z[0]).
void untangleSpectra (Complex* frame, Complex* second, int u);

// Two channels packed in one spectrum (the first as re), each rotated by g[k] for
// k = 1 .. u / 2 - 1 and packed back. With A, B the channels' bins, frame[k] = A + i B and
// frame[u - k] = conj A + i conj B; rotating both by the same g gives g (A + i B) and
// conj g (conj A + i conj B), so frame[k] = g[k] frame[k] and frame[u - k] = conj (g[k])
// frame[u - k], as Complex's operator* forms them, with no channel separated. Bins 0 and u / 2
// are left as they are.
void rotateTwoChannels (Complex* frame, const Complex* g, int u);

// One channel's frame for a real transform, the samples in a row (two to a complex value):
// out[i] = window[i] ring[(first + i) & mask] for i = 0 .. count - 1, the ring read oldest first.
void windowOneRing (const float* ring, int mask, int first, const float* window, float* out, int count);

// bins[k] = g[k] bins[k] for k = from .. to - 1, as Complex's operator* forms it: one channel's
// half spectrum rotated.
void rotateBins (Complex* bins, const Complex* g, int from, int to);

// overlapAdd for one channel whose inverse transform has its samples in a row:
// out[idx] += (0.5 window[i]) (samples[i] scale), idx = (first + i) & mask.
void overlapAddOne (const float* samples, const float* window, float scale, float* out, int mask, int first, int count);

// Overlap-add of an inverse transform (unscaled) into two rings: for i = 0 .. count - 1,
// out0[idx] += (0.5 window[i]) (frame[i].re scale), out1 likewise with frame[i].im,
// idx = (first + i) & mask.
void overlapAdd (const Complex* frame, const float* window, float scale, float* out0, float* out1, int mask, int first,
                 int count);

// Band by band (band b's bins are first[b] .. first[b + 1] - 1): cross[b] = the sum of y conj x,
// xEnergy[b] and yEnergy[b] the sums of |x|^2 and |y|^2. Unlike the others this kernel sums in
// its own order, not bin by bin: bin i of a band (counting from its first) goes to lane i & 3,
// padded with zero bins to a multiple of four; each lane keeps the products of re with re and of
// im with im in sums of their own (for the cross term y.re x.re, y.im x.im, y.re x.im and
// y.im x.re); lanes 0 and 2, and 1 and 3, are added first, giving a and b; then
// cross.re = (a.yr xr + a.yi xi) + (b.yr xr + b.yi xi) and cross.im = (a.yi xr - a.yr xi) +
// (b.yi xr - b.yr xi), and each energy likewise (a.re re + a.im im) + (b.re re + b.im im).
void bandSums (const Complex* x, const Complex* y, const int32_t* first, int bands, Complex* cross, float* xEnergy,
               float* yEnergy);

// For k = from .. to - 1 in order: lanes[k & 3] += Re ((g[k] x[k]) conj y[k]), the term in
// single precision as Complex's operators form it, the sums in double.
void correctedLaneSums (const Complex* g, const Complex* x, const Complex* y, int from, int to, double* lanes);

// out[k] = (1 - f[k]) rotation[lo[k]] + f[k] rotation[hi[k]] for k = from .. to - 1, or (0, 0)
// where lo[k] or hi[k] is not a band below `bands`.
void interpolateRotations (const Complex* rotation, int bands, const int32_t* lo, const int32_t* hi, const float* f,
                           int from, int to, Complex* out);

// c[k] / |c[k]| for k = 0 .. count - 1, or (1, 0) where |c[k]| is not above shortest.
void normaliseOrIdentity (Complex* c, int count, float shortest);
}   // namespace brisquel
