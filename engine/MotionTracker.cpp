// The tracker of a moving offset: a constant-velocity Kalman filter over the estimator's
// detections, its gate, and the dead band that keeps a still source still.
#include "MotionTracker.h"

#include <algorithm>
#include <cmath>

namespace brisquel
{
namespace
{
// The acceleration the filter expects of the offset (Fast, Medium, Slow), samples per second
// squared at 48 kHz: a singer swaying at 0.4 m/s turns the offset at about 200, at 0.9 m/s at
// about 700; Slow holds on to a velocity longer, Fast turns sooner but passes more noise.
constexpr double accelerationNoise[3] = { 800.0, 250.0, 80.0 };
constexpr double detectionNoise = 0.4;        // samples: the spread of one detection of a moving source
constexpr double startPositionSpread = 2.0;   // samples: how far a lock may be from where the source is
constexpr double startVelocitySpread = 2.0;   // samples per hop, likewise
constexpr double gateWidth = 4.0;             // innovation spreads: beyond this a detection is a jump
constexpr double smallestGate = 3.0;          // samples: the gate never closes below the estimator's own scatter
constexpr double widestGate = 8.0;            // samples: however long unseen, a detection further off is a jump
constexpr double deadBand = 0.75;             // samples between the track and the alignment in force before it moves
constexpr double movingSpeed = 4.0;           // samples per second: slower is a still source's noise
constexpr double stillSpeed = 2.0;            // samples per second: a followed source that has stopped
constexpr int updatesToFollow = 2;
constexpr int quietUpdatesToStop = 12;        // about a second of hops
constexpr int64_t longestGap = 6;             // hops without a detection after which the motion is unknown
constexpr double motionSignificance = 3.0;    // the track's distance from the lock against the detections' scatter
constexpr int failuresToWatch = 2;
constexpr double driftToWatch = 0.5;          // samples between a still lock's detection and the alignment
constexpr int64_t longestWatch = 24;          // hops (two seconds) of watching without motion
} // namespace

void MotionTracker::prepare (double sampleRate, int hop)
{
    rateScale = sampleRate / 48000.0;
    hopSeconds = (double) hop / sampleRate;
    reset();
}

void MotionTracker::reset()
{
    engaged = following = watching = false;
    failedDecisions = 0;
    watchedFrom = 0;
    innovationPower = 0.0;
    position = velocity = 0.0;
    p00 = p01 = p11 = 0.0;
    measuredHop = 0;
    movingUpdates = quietUpdates = 0;
}

void MotionTracker::start (double offset, double hopVelocity, int64_t hop)
{
    engaged = true;
    position = offset;
    velocity = hopVelocity;
    measuredHop = hop;
    const double spread = startPositionSpread * rateScale;
    const double velocitySpread = startVelocitySpread * rateScale;
    p00 = spread * spread;
    p01 = 0.0;
    p11 = velocitySpread * velocitySpread;
    following = std::fabs (samplesPerSecond (hopVelocity)) > movingSpeed * rateScale;
    watching = following;
    watchedFrom = hop;
    movingUpdates = quietUpdates = failedDecisions = 0;
    innovationPower = 0.0;
}

double MotionTracker::gateAt (int64_t hop, int responseIndex) const
{
    const double dt = (double) std::max<int64_t> (0, hop - measuredHop);
    const double a = accelerationNoise[std::clamp (responseIndex, 0, 2)] * rateScale * hopSeconds * hopSeconds;
    const double r2 = std::max (detectionNoise * detectionNoise * rateScale * rateScale, innovationPower);
    const double predicted = p00 + 2.0 * dt * p01 + dt * dt * p11 + a * a * dt * dt * dt * dt / 4.0;
    // A still lock's gate stays at its narrowest: a step away from it is a jump for the agreement
    // rule, not the start of a motion (a motion is seen by the watch, in small steps).
    if (! following)
        return smallestGate * rateScale;
    return std::clamp (gateWidth * std::sqrt (predicted + r2), smallestGate * rateScale, widestGate * rateScale);
}

bool MotionTracker::accepts (double offset, int64_t hop, int responseIndex) const
{
    return engaged && std::fabs (offset - predictedAt (hop)) <= gateAt (hop, responseIndex);
}

void MotionTracker::update (double offset, int64_t hop, int responseIndex, double applied)
{
    // Predict to this hop: white acceleration noise over dt hops.
    const double dt = (double) std::max<int64_t> (0, hop - measuredHop);
    const double a = accelerationNoise[std::clamp (responseIndex, 0, 2)] * rateScale * hopSeconds * hopSeconds;
    const double q = a * a;
    position += velocity * dt;
    p00 += 2.0 * dt * p01 + dt * dt * p11 + q * dt * dt * dt * dt / 4.0;
    p01 += dt * p11 + q * dt * dt * dt / 2.0;
    p11 += q * dt * dt;
    measuredHop = hop;

    // The detections' own spread, learned from what they do (a room, a quiet source), not assumed.
    const double r2 = std::max (detectionNoise * detectionNoise * rateScale * rateScale, innovationPower);
    const double s = p00 + r2;
    const double k0 = p00 / s, k1 = p01 / s;
    const double innovation = offset - position;
    innovationPower = 0.9 * innovationPower + 0.1 * innovation * innovation;
    position += k0 * innovation;
    velocity += k1 * innovation;
    p11 -= k1 * p01;
    p01 *= 1.0 - k0;
    p00 *= 1.0 - k0;

    const double speed = std::fabs (samplesPerSecond (velocity));
    if (! following)
    {
        // Beyond the dead band and beyond what the detections' own scatter would carry it.
        const double band = std::max (deadBand * rateScale, motionSignificance * std::sqrt (innovationPower));
        const bool moving = std::fabs (position - applied) > band && speed > movingSpeed * rateScale;
        movingUpdates = moving ? movingUpdates + 1 : 0;
        if (movingUpdates >= updatesToFollow)
        {
            following = watching = true;
            quietUpdates = 0;
        }
        return;
    }
    quietUpdates = speed < stillSpeed * rateScale ? quietUpdates + 1 : 0;
    if (quietUpdates >= quietUpdatesToStop)
    {
        following = false;   // still watching for a while: it may move on
        watchedFrom = hop;
        velocity = 0.0;
        movingUpdates = 0;
    }
}

void MotionTracker::noteFailedDecision (int64_t hop)
{
    if (! engaged)
    {
        ++failedDecisions;   // no lock, and nothing found: the frames are looked at alone
        return;
    }
    if (watching)
        return;
    if (++failedDecisions >= failuresToWatch)
    {
        watching = true;
        watchedFrom = hop;
    }
}

void MotionTracker::noteStillDetection (double distanceFromApplied, int64_t hop)
{
    if (! engaged || watching)
        return;
    failedDecisions = 0;
    if (distanceFromApplied > driftToWatch * rateScale)
    {
        watching = true;
        watchedFrom = hop;
    }
}

void MotionTracker::forgetMotionAfter (int64_t hop)
{
    if (! engaged)
        return;
    if (hop - measuredHop > longestGap && following)
    {
        following = false;
        watchedFrom = hop;
        velocity = 0.0;
        movingUpdates = quietUpdates = 0;
    }
    if (watching && ! following && hop - watchedFrom > longestWatch)
    {
        watching = false;
        failedDecisions = 0;
        velocity = 0.0;
    }
}
} // namespace brisquel
