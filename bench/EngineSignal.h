#pragma once

// The material of the engine benchmark: a stereo track of broadband noise and a stereo
// side-chain that is the track, late by one lag in the first half of the loop and by another in
// the second, so that the estimator commits a new alignment (with its crossfade) twice a loop.
// Both loop without a seam.
#include "SincTable.h"

#include <cmath>
#include <random>
#include <vector>

namespace bench
{
struct StereoPair
{
    static constexpr int length = 2048 * 240;   // a whole number of every block size
    static constexpr int firstLag = 40;         // samples the side-chain lags the track
    static constexpr int secondLag = 52;
    std::vector<float> track[2];
    std::vector<float> sideChain[2];
};

inline StereoPair makeStereoPair()
{
    StereoPair s;
    std::mt19937 rng (2024);
    std::normal_distribution<float> dist (0.0f, 0.2f);
    const int n = StereoPair::length;
    for (int c = 0; c < 2; ++c)
    {
        s.track[c].resize ((size_t) n);
        for (auto& x : s.track[c])
            x = dist (rng);
        s.sideChain[c].resize ((size_t) n);
        for (int i = 0; i < n; ++i)
        {
            const int lag = i < n / 2 ? StereoPair::firstLag : StereoPair::secondLag;
            s.sideChain[c][(size_t) i] = s.track[c][(size_t) ((i - lag + n) % n)];
        }
    }
    return s;
}

// The same track with a side-chain whose lag sways: three times a loop (3.4 s at 48 kHz) by
// swayDepth samples each way about firstLag, read through the plug-in's own interpolator, so
// that the engine follows a moving source (the short frames and the glide) all through the loop.
inline StereoPair makeSwayingPair()
{
    constexpr double swayDepth = 30.0;   // 55 samples a second at the fastest at 48 kHz: a singer at 0.2 m/s
    StereoPair s = makeStereoPair();
    const auto& table = brisquel::SincTable::instance();
    const int n = StereoPair::length;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
        {
            const double lag = StereoPair::firstLag + swayDepth * std::sin (6.283185307179586 * 3.0 * i / n);
            const double position = (double) i - lag;
            const double whole = std::floor (position);
            int row = (int) std::lround ((1.0 - (position - whole)) * brisquel::SincTable::phases);
            int newest = (int) whole + 1;
            if (row >= brisquel::SincTable::phases)
            {
                row = 0;
                newest = (int) whole;
            }
            float sum = 0.0f;
            for (int t = 0; t < brisquel::SincTable::taps; ++t)
            {
                const int at = ((newest - t + brisquel::SincTable::centreTap) % n + n) % n;   // the loop has no seam
                sum += s.track[c][(size_t) at] * table.rows[row][t];
            }
            s.sideChain[c][(size_t) i] = sum;
        }
    return s;
}
}   // namespace bench
