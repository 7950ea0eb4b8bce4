// The correlation meters' preparation, reset and readings.
#include "CorrelationMeters.h"

#include <cmath>

namespace brisquel
{
namespace
{
constexpr double meterSeconds = 0.3;
constexpr double silentPower = 1.0e-10;     // below this a correlation means nothing
constexpr double presentPower = 1.0e-9;     // smoothed power that counts as a signal being there
} // namespace

float correlation (double cross, double powerA, double powerB)
{
    if (! (powerA > silentPower && powerB > silentPower))
        return 0.0f;
    double c = cross / std::sqrt (powerA * powerB);
    c = c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c);
    return (float) c;
}

void CorrelationMeters::prepare (double sampleRate)
{
    meterCoefficient = std::exp (-1.0 / (meterSeconds * sampleRate));
}

void CorrelationMeters::reset()
{
    beforeCross = beforeTrackPower = beforeReferencePower = 0.0;
    afterCross = afterTrackPower = afterReferencePower = 0.0;
}

void CorrelationMeters::mendIfNotFinite()
{
    if (! std::isfinite (afterTrackPower) || ! std::isfinite (beforeTrackPower))
        reset();
}

bool CorrelationMeters::referencePresent() const { return beforeReferencePower > presentPower; }
bool CorrelationMeters::trackPresent() const { return beforeTrackPower > presentPower; }
} // namespace brisquel
