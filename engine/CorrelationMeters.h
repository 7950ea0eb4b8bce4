#pragma once

#include <array>

namespace brisquel
{
// Correlation coefficient of two smoothed power sums; 0 while either side is (nearly) silent.
float correlation (double cross, double powerA, double powerB);

// The correlation meters: six one-pole running sums over 0.3 s, in double precision. "Before"
// takes the reference and the track as they come in, "after" the reference delayed by the base
// delay and the track as the learned alignment corrects it (the measurement path).
struct CorrelationMeters
{
    double beforeCross = 0.0, beforeTrackPower = 0.0, beforeReferencePower = 0.0;   // r x t, t squared, r squared
    double afterCross = 0.0, afterTrackPower = 0.0, afterReferencePower = 0.0;
    double meterCoefficient = 0.999;   // c of all six: exp (-1 / (0.3 s x rate)) once prepared

    void prepare (double sampleRate);
    void reset();

    // Each sum runs S = c S + (1 - c) term per sample. Over a run of n samples that is
    // S = c^n S + sum_i (1 - c) c^(n - 1 - i) term_i, a weighted sum with no chain from sample to
    // sample: runWeights holds the weights for runs of up to weightedRun samples, decay[n] = c^n.
    static constexpr int weightedRun = 64;
    std::array<double, weightedRun> runWeights {};   // runWeights[weightedRun - 1 - k] = (1 - c) c^k
    std::array<double, weightedRun + 1> decay {};

    // A run of analysed pairs: reference and track as they come in ("before"), or the delayed
    // reference and the corrected track ("after").
    void addBeforeRun (const float* reference, const float* track, int count)
    {
        addRun (reference, track, count, beforeCross, beforeTrackPower, beforeReferencePower);
    }

    void addAfterRun (const float* delayedReference, const float* correctedTrack, int count)
    {
        addRun (delayedReference, correctedTrack, count, afterCross, afterTrackPower, afterReferencePower);
    }

    void addRun (const float* reference, const float* track, int count, double& cross, double& trackPower,
                 double& referencePower) const;

    // Sums that have become non-finite start again from 0 (once per block, before publishing).
    void mendIfNotFinite();

    float correlationBefore() const { return correlation (beforeCross, beforeTrackPower, beforeReferencePower); }
    float correlationAfter() const { return correlation (afterCross, afterTrackPower, afterReferencePower); }
    bool referencePresent() const;
    bool trackPresent() const;
};
}   // namespace brisquel
