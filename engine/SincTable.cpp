// The interpolation table of the fractional delay. Kaiser window, beta 9, half-width 16 taps;
// every row is normalised to unit sum so a constant passes at exactly unit gain.
#include "SincTable.h"
#include "EngineRules.h"

#include <atomic>
#include <cmath>

namespace brisquel
{
namespace
{
constexpr double kaiserBeta = 9.0;
constexpr double halfWidthInverse = 0.0625;   // 1 / 16

std::atomic<int> builds { 0 };
}   // namespace

double besselI0 (double x)
{
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 49; ++k)
    {
        const double q = x / (2.0 * (double) k);
        term *= q * q;
        sum += term;
        if (term < 1.0e-12 * sum)
            break;
    }
    return sum;
}

SincTable::SincTable()
{
    const double windowScale = besselI0 (kaiserBeta);
    for (int r = 0; r <= phases; ++r)
    {
        const double f = (double) r * 0.0009765625;
        double c[taps];
        double sum = 0.0;
        for (int t = 0; t < taps; ++t)
        {
            const double x = (double) (t - centreTap) - f;
            const double u = x * halfWidthInverse;
            const double w = std::fabs (u) >= 1.0 ? 0.0 : besselI0 (kaiserBeta * std::sqrt (1.0 - u * u)) / windowScale;
            const double s = std::fabs (x) < 1.0e-9 ? 1.0 : std::sin (pi * x) / (pi * x);
            c[t] = s * w;
        }
        for (int t = 0; t < taps; ++t)
            sum += c[t];
        for (int t = 0; t < taps; ++t)
            rows[r][t] = (float) (c[t] / sum);
    }
    builds.fetch_add (1);
}

const SincTable& SincTable::instance()
{
    // C++11 guarantees one construction even when several threads arrive at once.
    static const SincTable table;
    return table;
}

int SincTable::buildCount() { return builds.load(); }
}   // namespace brisquel
