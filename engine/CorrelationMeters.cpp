// The correlation meters' preparation, reset and readings.
#include "CorrelationMeters.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__) || defined(_M_X64)
 #include <emmintrin.h>
 #define BRISQUEL_METERS_SSE 1
#else
 #define BRISQUEL_METERS_SSE 0
#endif

namespace brisquel
{
namespace
{
constexpr double meterSeconds = 0.3;
constexpr double silentPower = 1.0e-10;   // below this a correlation means nothing
constexpr double presentPower = 1.0e-9;   // smoothed power that counts as a signal being there
}   // namespace

float correlation (double cross, double powerA, double powerB)
{
    // Written as a negated "greater than" so that a NaN power also returns 0; the test also keeps
    // the root below it from being zero.
    if (! (powerA > silentPower && powerB > silentPower))
        return 0.0f;
    double c = cross / std::sqrt (powerA * powerB);
    // Both powers and the cross sum share the same weights, so the exact quotient lies within -1
    // to 1; this catches rounding.
    c = c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c);
    return (float) c;
}

void CorrelationMeters::prepare (double sampleRate)
{
    // At 48 kHz the time constant is 14400 samples, so c is about 0.99993.
    const double c = std::exp (-1.0 / (meterSeconds * sampleRate));
    meterCoefficient = c;
    double power = 1.0;   // c^k
    // Runs one pass beyond the weights, because a full run of 64 samples needs decay[64] while its
    // weights end at c^63.
    for (int k = 0; k <= weightedRun; ++k)
    {
        decay[(size_t) k] = power;
        if (k < weightedRun)
            runWeights[(size_t) (weightedRun - 1 - k)] = (1.0 - c) * power;
        power *= c;
    }
}

// Needs prepare first: with the tables still zero, a run would wipe the sums. A count of 0 leaves
// them unchanged.
void CorrelationMeters::addRun (const float* reference, const float* track, int count, double& cross, double& trackPower,
                                double& referencePower) const
{
    for (int done = 0; done < count;)
    {
        const int n = std::min (count - done, weightedRun);
        const float* r = reference + done;
        const float* x = track + done;
        // The weights are aligned at the newest end: a count of 150 splits into 64, 64 and 22, and
        // the last run starts at runWeights[42], so its newest sample still gets 1 - c.
        const double* w = runWeights.data() + (weightedRun - n);   // the weights of the run's samples, oldest first
        // Four lanes of each sum (sample i to lane i & 3), so that the additions do not wait on each other.
        double rx[4] = {}, xx[4] = {}, rr[4] = {};
        int i = 0;
#if BRISQUEL_METERS_SSE
        // Four samples a step, lanes 0 1 and 2 3 in a register each.
        __m128d rx01 = _mm_setzero_pd(), rx23 = rx01, xx01 = rx01, xx23 = rx01, rr01 = rx01, rr23 = rx01;
        for (; i + 4 <= n; i += 4)
        {
            const __m128 r4 = _mm_loadu_ps (r + i), x4 = _mm_loadu_ps (x + i);
            const __m128d r01 = _mm_cvtps_pd (r4), r23 = _mm_cvtps_pd (_mm_movehl_ps (r4, r4));
            const __m128d x01 = _mm_cvtps_pd (x4), x23 = _mm_cvtps_pd (_mm_movehl_ps (x4, x4));
            const __m128d w01 = _mm_loadu_pd (w + i), w23 = _mm_loadu_pd (w + i + 2);
            rx01 = _mm_add_pd (rx01, _mm_mul_pd (w01, _mm_mul_pd (r01, x01)));
            rx23 = _mm_add_pd (rx23, _mm_mul_pd (w23, _mm_mul_pd (r23, x23)));
            xx01 = _mm_add_pd (xx01, _mm_mul_pd (w01, _mm_mul_pd (x01, x01)));
            xx23 = _mm_add_pd (xx23, _mm_mul_pd (w23, _mm_mul_pd (x23, x23)));
            rr01 = _mm_add_pd (rr01, _mm_mul_pd (w01, _mm_mul_pd (r01, r01)));
            rr23 = _mm_add_pd (rr23, _mm_mul_pd (w23, _mm_mul_pd (r23, r23)));
        }
        _mm_storeu_pd (rx, rx01), _mm_storeu_pd (rx + 2, rx23);
        _mm_storeu_pd (xx, xx01), _mm_storeu_pd (xx + 2, xx23);
        _mm_storeu_pd (rr, rr01), _mm_storeu_pd (rr + 2, rr23);
#endif
        // Takes the samples left over: with n = 22 the vector steps cover 0 to 19, and samples 20
        // and 21 go on in lanes 0 and 1.
        for (; i < n; ++i)
        {
            const double ri = r[i], xi = x[i];
            rx[i & 3] += w[i] * (ri * xi);
            xx[i & 3] += w[i] * (xi * xi);
            rr[i & 3] += w[i] * (ri * ri);
        }
        // Ages the old sums by the whole run at once, so the index must be this run's n.
        const double c = decay[(size_t) n];
        cross = c * cross + ((rx[0] + rx[1]) + (rx[2] + rx[3]));
        trackPower = c * trackPower + ((xx[0] + xx[1]) + (xx[2] + xx[3]));
        referencePower = c * referencePower + ((rr[0] + rr[1]) + (rr[2] + rr[3]));
        done += n;
    }
}

// Keeps the coefficient and the tables, so metering can go on without another prepare.
void CorrelationMeters::reset()
{
    beforeCross = beforeTrackPower = beforeReferencePower = 0.0;
    afterCross = afterTrackPower = afterReferencePower = 0.0;
}

void CorrelationMeters::mendIfNotFinite()
{
    // A non-finite sum never decays away by itself; either track power being so clears all six
    // sums.
    if (! std::isfinite (afterTrackPower) || ! std::isfinite (beforeTrackPower))
        reset();
}

// After the input stops, this holds until the sum has decayed: from a power of 0.1, about 5.5 s.
bool CorrelationMeters::referencePresent() const { return beforeReferencePower > presentPower; }
bool CorrelationMeters::trackPresent() const { return beforeTrackPower > presentPower; }
}   // namespace brisquel
