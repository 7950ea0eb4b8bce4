// Helpers for the robustness tests: signals defined by their position (so any stretch can be
// regenerated without storing it), the bad values a broken host or upstream plug-in delivers,
// and instances configured as a host would.
#pragma once

#include "engine/SincTable.h"
#include "plugin/BrisquelProcessor.h"
#include "tests/support/TestPlayHead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

using namespace brisquel;   // the plug-in's own types

namespace robust
{
using Set = juce::AudioChannelSet;

constexpr double rate = 48000.0;
constexpr float sampleLimit = 1000.0f;   // what the engine clamps every input sample to
constexpr double signalPower = 0.0625;   // of `noiseAt`: uniform noise, RMS 0.25

// Uniform white noise with an RMS of 0.25, the same value for the same position and seed.
inline float noiseAt (int64_t t, uint32_t seed = 1)
{
    uint64_t x = (uint64_t) t * 0x9E3779B97F4A7C15ull + (uint64_t) (seed + 1) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    const double unit = (double) (x >> 11) / (double) (1ull << 53);   // [0, 1)
    return (float) ((unit * 2.0 - 1.0) * 0.4330127018922193);         // sqrt(3) / 4: RMS 0.25
}

enum class Bad
{
    nan,
    plusInfinity,
    minusInfinity,
    subnormal,   // a signal that lies entirely in the subnormal range
    plusHuge,    // +1e30
    minusHuge,   // -1e30
    noisyHuge,   // +-1e30 with random signs: broadband, far beyond the clamp
    square,      // a full-scale 500 Hz square wave: legal, but as loud as audio gets
    sprinkled,   // NaN, infinity and -1e30 scattered through a normal signal
};

inline const char* nameOf (Bad b)
{
    switch (b)
    {
        case Bad::nan: return "NaN";
        case Bad::plusInfinity: return "PlusInfinity";
        case Bad::minusInfinity: return "MinusInfinity";
        case Bad::subnormal: return "Subnormal";
        case Bad::plusHuge: return "Plus1e30";
        case Bad::minusHuge: return "Minus1e30";
        case Bad::noisyHuge: return "Noisy1e30";
        case Bad::square: return "FullScaleSquare";
        case Bad::sprinkled: return "Sprinkled";
    }
    return "?";
}

// The bad sample at position t, in place of the good one.
inline float badSample (Bad b, int64_t t, float good)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    switch (b)
    {
        case Bad::nan: return std::numeric_limits<float>::quiet_NaN();
        case Bad::plusInfinity: return inf;
        case Bad::minusInfinity: return -inf;
        case Bad::subnormal: return good * 1.0e-38f;
        case Bad::plusHuge: return 1.0e30f;
        case Bad::minusHuge: return -1.0e30f;
        case Bad::noisyHuge: return noiseAt (t, 77) >= 0.0f ? 1.0e30f : -1.0e30f;
        case Bad::square: return ((t / 48) & 1) != 0 ? 1.0f : -1.0f;
        case Bad::sprinkled:
            if (t % 7 == 0)
                return std::numeric_limits<float>::quiet_NaN();
            if (t % 11 == 0)
                return inf;
            if (t % 13 == 0)
                return -1.0e30f;
            return good;
    }
    return good;
}

// Mean power of the burst as the engine sees it (after sanitising: not finite is 0, the rest
// clamped to +-1000). Subnormals count as 0: processing flushes them.
inline double sanitisedPower (Bad b)
{
    const double clamp = (double) sampleLimit * (double) sampleLimit;
    switch (b)
    {
        case Bad::plusHuge:
        case Bad::minusHuge:
        case Bad::noisyHuge: return clamp;
        case Bad::square: return 1.0;
        case Bad::sprinkled: return clamp / 13.0 + signalPower;
        default: return 0.0;
    }
}

// The largest output the 32-tap interpolator can make from inputs clamped to +-1000 (a
// crossfade mixes two such reads and stays within the same bound).
inline float timeModeOutputBound()
{
    static const float bound = [] {
        const auto& table = brisquel::SincTable::instance();
        float widest = 0.0f;
        for (int r = 0; r < brisquel::SincTable::phases; ++r)
        {
            float sum = 0.0f;
            for (float tap : table.rows[r])
                sum += std::fabs (tap);
            widest = std::max (widest, sum);
        }
        return sampleLimit * widest;
    }();
    return bound;
}

inline void setPlain (BrisquelProcessor& p, const char* id, float plainValue)
{
    auto* param = p.apvts.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (plainValue));
}

inline bool configure (BrisquelProcessor& p, const Set& main, const Set& side, int maximumBlock, double sampleRate = rate)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (main);
    layout.inputBuses.add (side);
    layout.outputBuses.add (main);
    if (! p.setBusesLayout (layout))
        return false;
    p.setRateAndBufferSizeDetails (sampleRate, maximumBlock);
    p.prepareToPlay (sampleRate, maximumBlock);
    return true;
}

using FakePlayHead = TestPlayHead;   // the host's transport for group tests

// The published snapshot stays meaningful whatever came in.
inline void expectSaneSnapshot (const brisquel::AlignmentEngine& e)
{
    const float before = e.snapshot.publishedCorrelationBefore.load(), after = e.snapshot.publishedCorrelationAfter.load();
    const float confidence = e.snapshot.publishedConfidence.load(), offset = e.snapshot.publishedOffsetSamples.load();
    ASSERT_TRUE (before >= -1.0f && before <= 1.0f) << "correlation before " << before;
    ASSERT_TRUE (after >= -1.0f && after <= 1.0f) << "correlation after " << after;
    ASSERT_TRUE (confidence >= 0.0f && confidence <= 1.0f) << "confidence " << confidence;
    ASSERT_TRUE (std::fabs (offset) <= (float) e.delay.rangeSamples) << "offset " << offset;
    ASSERT_TRUE (std::isfinite (e.snapshot.publishedOffsetMs.load()));
    const int polarity = e.snapshot.publishedPolarity.load();
    ASSERT_TRUE (polarity == 1 || polarity == -1) << polarity;
    for (int b = 0; b < e.snapshot.publishedBandCount.load(); ++b)
    {
        ASSERT_TRUE (std::fabs (e.snapshot.publishedBandPhase[(size_t) b].load()) <= 3.1416f) << "band " << b;
        ASSERT_TRUE (std::fabs (e.snapshot.publishedBandPhaseApplied[(size_t) b].load()) <= 3.1416f) << "band " << b;
        const float c = e.snapshot.publishedBandCoherence[(size_t) b].load();
        ASSERT_TRUE (c >= 0.0f && c <= 1.0f) << "band " << b << " coherence " << c;
    }
}
}   // namespace robust
