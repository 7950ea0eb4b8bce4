#pragma once

// The material of the engine benchmark: a stereo track of broadband noise and a stereo
// side-chain that is the track, late by one lag in the first half of the loop and by another in
// the second, so that the estimator commits a new alignment (with its crossfade) twice a loop.
// Both loop without a seam.
#include <random>
#include <vector>

namespace bench
{
struct StereoPair
{
    static constexpr int length = 2048 * 240;   // a whole number of every block size
    static constexpr int firstLag = 40;          // samples the side-chain lags the track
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
} // namespace bench
