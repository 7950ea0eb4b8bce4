#pragma once

#include "Complex.h"
#include <vector>

namespace brisquel
{
// In-place iterative radix-2 decimation-in-time complex FFT of power-of-two size.
// The butterflies are single precision; only the twiddle table is computed in double.
// Nothing is allocated after init().
//
// On x86-64 the butterflies run two per SSE register, or four per AVX register where the
// processor has AVX: the permutation is fused with the first two stages, the others go three
// stages per pass over the data (two where their number calls for it). Every butterfly still does
// exactly the single-precision operations of the plain loop (tests/engine/FftPlanTests.cpp
// holds that loop and compares bit for bit), so the result does not depend on the platform.
struct FftPlan
{
    int size = 0;
    std::vector<int> bitReverse;
    std::vector<Complex> twiddles;

    // The same float values as twiddles[j * (size / b)], copied per stage span b = 4 ... size / 2
    // (from offset b - 4, as re, im pairs) so that the vector path reads them contiguously.
    // Only filled where the vector path is compiled in.
    std::vector<float> stageTwiddles;
    // Pairs (m, reverse of m) of the middle index bits, each once, for the tiled permutation.
    std::vector<int> tilePairs;
    // The butterflies run four per AVX instruction: set by init when the
    // processor has AVX (and the build can use it). The results are the same bits either way;
    // the tests clear it to check the SSE path as well.
    bool wideVectors = false;

    void init (int order);
    void forward (Complex* data) const;           // X[k] = sum x[n] e^(-2 pi i k n / N)
    void inverseUnscaled (Complex* data) const;   // sum X[k] e^(+2 pi i k n / N), no 1/N
    void inverse (Complex* data) const;           // inverseUnscaled, then times 1.0f / N

    // The transform as passCount() passes over the data, for callers that spread one over several
    // calls: passes [fromPass, toPass) in turn, all of them on the same data, give the same bits
    // as the whole.
    int passCount() const;
    void transformPasses (Complex* data, bool conjugate, int fromPass, int toPass) const;
    // Pieces [fromPiece, toPiece) of pass `pass` cut into `pieces` of about equal work (the
    // butterflies of a pass do not depend on each other): every piece of every pass in turn gives
    // the same bits as the whole. Where the plain loop runs, piece 0 of pass 0 does everything.
    void transformPassPieces (Complex* data, bool conjugate, int pass, int fromPiece, int toPiece, int pieces) const;
    // The first half of the passes (the larger where they are odd), then the rest.
    void transformFirstPasses (Complex* data, bool conjugate) const;
    void transformLastPasses (Complex* data, bool conjugate) const;

private:
    void transform (Complex* data, bool conjugate) const;
    int firstHalfPasses() const;
};
}   // namespace brisquel
