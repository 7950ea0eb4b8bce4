#pragma once

// Small helpers shared by the engine tests: deterministic signals and a block runner.
#include "AlignmentEngine.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace enginetest
{
using brisquel::AlignmentEngine;
using brisquel::AlignSettings;

// HOLD keeps the estimator from committing, so a test sees only the alignment it set up.
inline AlignSettings heldSettings (int rangeIndex = 2)
{
    AlignSettings s;
    s.hold = true;
    s.rangeIndex = rangeIndex;
    return s;
}

// White noise in [-0.5, 0.5), the same for every run with the same seed.
inline std::vector<float> noise (size_t count, uint32_t seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-0.5f, 0.5f);
    std::vector<float> v (count);
    for (auto& x : v)
        x = dist (rng);
    return v;
}

// x delayed by `samples` whole samples, zeros in front.
inline std::vector<float> delayed (const std::vector<float>& x, int samples)
{
    std::vector<float> out (x.size(), 0.0f);
    for (size_t i = (size_t) samples; i < x.size(); ++i)
        out[i] = x[i - (size_t) samples];
    return out;
}

inline std::vector<float> negated (std::vector<float> x)
{
    for (auto& v : x)
        v = -v;
    return x;
}

// Runs up to two track channels in place and up to two reference channels through process()
// in blocks of `block` samples.
inline void run (AlignmentEngine& e, std::vector<std::vector<float>*> track,
                 std::vector<const std::vector<float>*> reference, const AlignSettings& s, int block = 256)
{
    const size_t total = track.front()->size();
    for (size_t start = 0; start < total; start += (size_t) block)
    {
        const int n = (int) std::min ((size_t) block, total - start);
        float* t[2] = { nullptr, nullptr };
        const float* r[2] = { nullptr, nullptr };
        for (size_t c = 0; c < track.size(); ++c)
            t[c] = track[c]->data() + start;
        for (size_t c = 0; c < reference.size(); ++c)
            r[c] = reference[c]->data() + start;
        e.process (t, (int) track.size(), reference.empty() ? nullptr : r, (int) reference.size(), n, s);
    }
}

inline void runMono (AlignmentEngine& e, std::vector<float>& track, const std::vector<float>* reference,
                     const AlignSettings& s, int block = 256)
{
    if (reference != nullptr)
        run (e, { &track }, { reference }, s, block);
    else
        run (e, { &track }, {}, s, block);
}

// One block of silence: applies the Range (and everything else a block start does).
inline void startBlock (AlignmentEngine& e, const AlignSettings& s, int samples = 1)
{
    std::vector<float> silence ((size_t) samples, 0.0f);
    runMono (e, silence, nullptr, s, samples);
}

// A learned state with a whole-sample offset at the given rate.
inline brisquel::LearnedState learned (double offsetSamples, int polarity, double sampleRate = 48000.0,
                                       std::vector<float> bandPhase = {})
{
    brisquel::LearnedState state;
    state.valid = true;
    state.offsetSeconds = offsetSamples / sampleRate;
    state.polarity = polarity;
    state.bandPhase = std::move (bandPhase);
    return state;
}
}   // namespace enginetest
