#pragma once

// Test signals with an exactly known fractional delay: sums of tones, each delayed analytically,
// so that no interpolation stands between the truth and what the plug-in is asked to find.
#include <algorithm>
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
// Band-limited pulses at random times and of random sign and height, each a windowed sinc
// evaluated at its own delayed position: broadband and not stationary, so that a long delay is
// found as it is in music, where the sum of steady tones above reads as a phase per tone. Spaced
// closer than their width, so that the pair is never silent on both sides at once (the estimator
// counts a frame's samples from the last such silence).
struct Pulses
{
    std::vector<double> time, height;      // samples, signed
    static constexpr int halfWidth = 32;   // the Hann-windowed sinc's reach either side, samples
    static constexpr double band = 0.45;   // cycles per sample: below the Nyquist frequency

    Pulses (int length, double meanSpacing, unsigned seed)
    {
        std::mt19937 rng (seed);
        std::uniform_real_distribution<double> unit (0.0, 1.0);
        for (double t = 0.0; t < (double) length + 1.0e5; t += meanSpacing * (0.2 + 1.6 * unit (rng)))
        {
            time.push_back (t - 1.0e5);   // pulses before 0, so that a delayed copy starts full
            height.push_back ((unit (rng) < 0.5 ? -1.0 : 1.0) * (0.2 + 0.3 * unit (rng)));
        }
    }

    std::vector<float> render (int length, double delay) const
    {
        const double pi = 3.141592653589793;
        std::vector<double> out ((size_t) length, 0.0);
        for (size_t p = 0; p < time.size(); ++p)
        {
            const double centre = time[p] + delay;
            const int from = std::max (0, (int) std::ceil (centre - halfWidth)), to = std::min (length - 1, (int) std::floor (centre + halfWidth));
            for (int i = from; i <= to; ++i)
            {
                const double x = (double) i - centre;
                const double sinc = std::fabs (x) < 1.0e-12 ? 1.0 : std::sin (2.0 * pi * band * x) / (2.0 * pi * band * x);
                const double window = 0.5 + 0.5 * std::cos (pi * x / (halfWidth + 1));
                out[(size_t) i] += height[p] * sinc * window;
            }
        }
        return std::vector<float> (out.begin(), out.end());
    }
};
}   // namespace hosttest
