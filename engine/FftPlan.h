#pragma once

#include "Complex.h"
#include <vector>

namespace brisquel
{
// In-place iterative radix-2 decimation-in-time complex FFT of power-of-two size.
// The butterflies are single precision; only the twiddle table is computed in double.
// Nothing is allocated after init().
struct FftPlan
{
    int size = 0;
    std::vector<int> bitReverse;
    std::vector<Complex> twiddles;

    void init (int order);
    void forward (Complex* data) const;          // X[k] = sum x[n] e^(-2 pi i k n / N)
    void inverseUnscaled (Complex* data) const;  // sum X[k] e^(+2 pi i k n / N), no 1/N
    void inverse (Complex* data) const;          // inverseUnscaled, then times 1.0f / N
};
} // namespace brisquel
