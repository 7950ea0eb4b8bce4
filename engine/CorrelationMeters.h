#pragma once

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

    // Once per analysed sample; the operand order is part of the result, bit for bit.
    void addBefore (float reference, float track)
    {
        const double c = meterCoefficient;
        const double r = reference, x = track;
        beforeCross = r * (x * (1.0 - c)) + c * beforeCross;
        beforeTrackPower = x * (x * (1.0 - c)) + c * beforeTrackPower;
        beforeReferencePower = r * (1.0 - c) * r + c * beforeReferencePower;
    }

    void addAfter (float delayedReference, float correctedTrack)
    {
        const double c = meterCoefficient;
        const double r = delayedReference, x = correctedTrack;
        afterCross = c * afterCross + r * (x * (1.0 - c));
        afterTrackPower = x * (x * (1.0 - c)) + c * afterTrackPower;
        afterReferencePower = r * (1.0 - c) * r + c * afterReferencePower;
    }

    // Sums that have become non-finite start again from 0 (once per block, before publishing).
    void mendIfNotFinite();

    float correlationBefore() const { return correlation (beforeCross, beforeTrackPower, beforeReferencePower); }
    float correlationAfter() const { return correlation (afterCross, afterTrackPower, afterReferencePower); }
    bool referencePresent() const;
    bool trackPresent() const;
};
} // namespace brisquel
