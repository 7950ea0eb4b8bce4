#pragma once

// Test signals with an exactly known fractional delay: sums of tones, each delayed analytically,
// so that no interpolation stands between the truth and what the plug-in is asked to find.
#include <cmath>
#include <random>
#include <vector>

namespace hosttest
{
struct Tones
{
    std::vector<double> frequency, phase;   // radians per sample, radians
    double gain = 0.0;

    Tones (int count, double sampleRate, double lowHz, double highHz, unsigned seed)
    {
        std::mt19937 rng (seed);
        std::uniform_real_distribution<double> unit (0.0, 1.0);
        const double twoPi = 6.283185307179586;
        for (int k = 0; k < count; ++k)
        {
            // Spread evenly on a logarithmic scale, as music is.
            const double hz = lowHz * std::pow (highHz / lowHz, (k + unit (rng)) / count);
            frequency.push_back (twoPi * hz / sampleRate);
            phase.push_back (twoPi * unit (rng));
        }
        gain = 0.5 / std::sqrt ((double) count);
    }

    // `length` samples of the sum, delayed by `delay` samples (0 for the original).
    std::vector<float> render (int length, double delay) const
    {
        std::vector<float> out ((size_t) length);
        for (int i = 0; i < length; ++i)
        {
            double sum = 0.0;
            for (size_t k = 0; k < frequency.size(); ++k)
                sum += std::sin (frequency[k] * ((double) i - delay) + phase[k]);
            out[(size_t) i] = (float) (gain * sum);
        }
        return out;
    }
};
} // namespace hosttest
