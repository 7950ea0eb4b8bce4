#pragma once

#include "Complex.h"
#include "FftPlan.h"

#include <vector>

namespace brisquel
{
// The transform of N real samples through one complex transform of N / 2 points: the samples
// are taken two at a time as one complex value (sample 2m the real part, 2m + 1 the imaginary),
// transformed, and split into bins 0 .. N / 2. Half the work of the complex transform of N
// points on a real signal, whose upper bins only mirror the lower ones. Nothing is allocated
// after init().
struct RealFftPlan
{
    int size = 0;                 // N, the number of real samples
    FftPlan half;                 // N / 2 points
    std::vector<Complex> split;   // e^(-2 pi i k / N) for k = 0 .. N / 4

    void init (int order);   // N = 2^order, order >= 2

    // In place on N / 2 + 1 values: in, the N samples as N / 2 pairs (the last value unused);
    // out, X[k] = sum x[n] e^(-2 pi i k n / N) for k = 0 .. N / 2 (bins 0 and N / 2 real).
    void forward (Complex* data) const;
    // In place on N / 2 + 1 values: in, bins 0 .. N / 2 of a real signal's spectrum (the
    // imaginary values of bins 0 and N / 2 are taken as 0); out, the N real samples
    // sum X[k] e^(+2 pi i k n / N) over all N bins, as N / 2 pairs, without the 1 / N.
    void inverseUnscaled (Complex* data) const;
    void inverse (Complex* data) const;   // inverseUnscaled, then times 1.0f / N

    // forward and inverse in two halves of about the same work (the first passes, then the last
    // on the same data), for the estimator, which spreads each transform over two steps; the
    // same bits as the whole.
    void forwardFirstPasses (Complex* data) const;
    void forwardLastPasses (Complex* data) const;
    void inverseFirstPasses (Complex* data) const;
    void inverseLastPasses (Complex* data) const;

    // forward and inverseUnscaled in `parts` calls of about equal work, for the estimator's longer
    // frames (parts 0 .. parts - 1 in turn on the same data give the same bits as the whole). The
    // work is taken as the passes of the half-size transform plus one pass for the split (forward)
    // or the join (inverse, first), each cut into `parts` pieces: with two parts these are the
    // halves above, but for the inverse's scaling, which the caller applies as it reads.
    void forwardPart (Complex* data, int part, int parts) const;
    void inverseUnscaledPart (Complex* data, int part, int parts) const;

    // The pass the inverse's second half starts at: its first half also untangles the bins
    // (a pass's worth of work), so it takes the smaller half of the passes, the forward's the larger.
    int inverseSplit() const { return half.passCount() / 2; }
};
}   // namespace brisquel
