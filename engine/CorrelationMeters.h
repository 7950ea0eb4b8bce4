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

    // A run of analysed pairs, the sums held in registers through it; the operand order is part of
    // the result, bit for bit.
    void addBeforeRun (const float* reference, const float* track, int count)
    {
        double cross = beforeCross, trackPower = beforeTrackPower, referencePower = beforeReferencePower;
        const double c = meterCoefficient;
        for (int i = 0; i < count; ++i)
        {
            const double r = reference[i], x = track[i];
            cross = r * (x * (1.0 - c)) + c * cross;
            trackPower = x * (x * (1.0 - c)) + c * trackPower;
            referencePower = r * (1.0 - c) * r + c * referencePower;
        }
        beforeCross = cross;
        beforeTrackPower = trackPower;
        beforeReferencePower = referencePower;
    }

    void addAfterRun (const float* delayedReference, const float* correctedTrack, int count)
    {
        double cross = afterCross, trackPower = afterTrackPower, referencePower = afterReferencePower;
        const double c = meterCoefficient;
        for (int i = 0; i < count; ++i)
        {
            const double r = delayedReference[i], x = correctedTrack[i];
            cross = c * cross + r * (x * (1.0 - c));
            trackPower = x * (x * (1.0 - c)) + c * trackPower;
            referencePower = r * (1.0 - c) * r + c * referencePower;
        }
        afterCross = cross;
        afterTrackPower = trackPower;
        afterReferencePower = referencePower;
    }

    // Sums that have become non-finite start again from 0 (once per block, before publishing).
    void mendIfNotFinite();

    float correlationBefore() const { return correlation (beforeCross, beforeTrackPower, beforeReferencePower); }
    float correlationAfter() const { return correlation (afterCross, afterTrackPower, afterReferencePower); }
    bool referencePresent() const;
    bool trackPresent() const;
};
} // namespace brisquel
