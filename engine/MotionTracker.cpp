// The tracker of a moving offset: a constant-velocity Kalman filter over the short frames'
// detections, its gate, and the line of detections a motion is first seen in.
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
constexpr double accelerationNoise[3] = { 2000.0, 800.0, 300.0 };
constexpr double detectionNoise = 0.35;           // samples: the spread of a clear detection (gate and start)
constexpr double clearScore = 12.0;               // a detection's peak over the correlation's spread: weaker ones
constexpr double weakestWeight = 5.0;             // count for less, their spread up to this many times wider
constexpr double lineScore = 8.0;                 // the mean score of a line a motion is taken from
constexpr double startPositionSpread = 2.0;       // samples: how far the source may be from where a filter starts
constexpr double watchVelocitySpread = 150.0;     // samples per second: how fast a source may already move when watched
constexpr double acquireVelocitySpread = 250.0;   // likewise before any lock
constexpr double gateSigmas = 4.0;                // innovation spreads: beyond this a detection is not this source's
constexpr double smallestGate = 2.0;              // samples: the gate never closes below the detections' own scatter
constexpr double widestGate = 8.0;                // samples: however long unseen, a detection further off is a jump
constexpr double movingSpeed = 6.0;               // samples per second: slower is a still source's noise
constexpr int updatesToLock = 10;                 // detections on a candidate line before it is a motion
constexpr int straysToDrop = 3;                   // successive detections off a settled line before it is dropped
constexpr double longestLineGapSeconds = 0.4;     // a line not seen for this long is dropped
constexpr int lineSettled = 4;                    // updates before a candidate line's start is taken
constexpr double motionSpan = 3.0;                // samples a line must have moved since then: the dead band of a still source
constexpr int stillUpdates = 12;                  // a watched line that has not moved after this many is still
constexpr double stillSpan = 1.0;                 // samples it may have moved (its scatter)
constexpr double quietSpan = 1.0;                 // samples: a followed source that stays this close for a second has stopped
constexpr double quietSecondsToStop = 1.0;
constexpr double longestGapSeconds = 0.4;   // without a detection, the motion is no longer known
constexpr double longestWatchSeconds = 2.0;
constexpr double driftToWatch = 0.5;   // samples between a still lock's detection and the alignment
constexpr int failuresToWatch = 2;
constexpr int agreementsToConfirm = 2;   // the estimator's, that end a watch
constexpr double recentSeconds = 0.3;    // a clear detection of the frames this recent speaks for the source now
constexpr double contradiction = 2.0;    // samples between it and an estimator's candidate that it contradicts
// The estimator's detection is of a frame this old (its window and its steps) while it is compared
// with the followed source: 0.2 s at every rate.
constexpr double estimatorLagSeconds = 0.2;
}   // namespace

void MotionTracker::prepare (double sampleRate, int frameHop)
{
    rateScale = sampleRate / 48000.0;
    frameSeconds = (double) frameHop / sampleRate;
    reset();
}

void MotionTracker::reset()
{
    engaged = following = watching = false;
    failedDecisions = 0;
    watchedFrom = 0;
    candidateSign = 0;
    clearFrame = -1;
    restartFilter (0.0, 0.0, currentFrame, 0.0);
}

void MotionTracker::restartFilter (double offset, double velocityHint, int64_t frame, double velocitySpread)
{
    position = offset;
    velocity = velocityHint;
    measuredFrame = frame;
    const double spread = startPositionSpread * rateScale;
    p00 = spread * spread;
    p01 = 0.0;
    p11 = velocitySpread * velocitySpread;
    updates = 0;
    quietAnchor = offset;
    quietFrom = frame;
}

void MotionTracker::startStill (double offset)
{
    engaged = true;
    watching = following = drifted = false;
    failedDecisions = 0;
    restartFilter (offset, 0.0, currentFrame, 0.0);
}

void MotionTracker::startFollowing()
{
    engaged = following = watching = true;
    failedDecisions = 0;
    watchedFrom = currentFrame;
    quietAnchor = position;
    quietFrom = currentFrame;
}

void MotionTracker::beginWatch (double applied)
{
    watching = true;
    following = false;
    watchedFrom = currentFrame;
    const double spread = watchVelocitySpread * rateScale * frameSeconds;
    restartFilter (applied, 0.0, currentFrame, spread);
}

void MotionTracker::endFollowing()
{
    following = false;   // still watching for a while: it may move on
    watchedFrom = currentFrame;
    velocity = 0.0;
    const double spread = watchVelocitySpread * rateScale * frameSeconds;
    p11 = spread * spread;
    p01 = 0.0;
    updates = 0;
}

double MotionTracker::gateAt (int64_t frame, int responseIndex) const
{
    const double dt = (double) std::max<int64_t> (0, frame - measuredFrame);
    const double a = accelerationNoise[std::clamp (responseIndex, 0, 2)] * rateScale * frameSeconds * frameSeconds;
    const double r = detectionNoise * rateScale;
    const double predicted = p00 + 2.0 * dt * p01 + dt * dt * p11 + a * a * dt * dt * dt * dt / 4.0;
    return std::clamp (gateSigmas * std::sqrt (predicted + r * r), smallestGate * rateScale, widestGate * rateScale);
}

bool MotionTracker::near (double offset, int responseIndex) const
{
    if (! engaged || ! following)
        return false;
    const double lag = estimatorLagSeconds / frameSeconds;
    const double reach = gateAt (currentFrame, responseIndex) + std::fabs (velocity) * lag;
    return std::fabs (offset - predictedAt (currentFrame)) <= reach;
}

void MotionTracker::predictTo (int64_t frame, int responseIndex)
{
    const double dt = (double) std::max<int64_t> (0, frame - measuredFrame);
    const double a = accelerationNoise[std::clamp (responseIndex, 0, 2)] * rateScale * frameSeconds * frameSeconds;
    const double q = a * a;
    position += velocity * dt;
    p00 += 2.0 * dt * p01 + dt * dt * p11 + q * dt * dt * dt * dt / 4.0;
    p01 += dt * p11 + q * dt * dt * dt / 2.0;
    p11 += q * dt * dt;
    measuredFrame = std::max (measuredFrame, frame);
}

void MotionTracker::update (double offset, int64_t frame, int responseIndex, double spread)
{
    predictTo (frame, responseIndex);
    const double s = p00 + spread * spread;
    const double k0 = p00 / s, k1 = p01 / s;
    const double y = innovation (offset);
    position += k0 * y;
    velocity += k1 * y;
    p11 -= k1 * p01;
    p01 *= 1.0 - k0;
    p00 *= 1.0 - k0;
    ++updates;
}

double MotionTracker::spreadOf (double score) const
{
    return detectionNoise * rateScale * std::clamp (clearScore / std::max (score, 1.0e-6), 1.0, weakestWeight);
}

bool MotionTracker::measure (double offset, double score, int64_t frame, int responseIndex)
{
    if (std::fabs (offset - predictedAt (frame)) > gateAt (frame, responseIndex))
    {
        miss (frame);
        return false;
    }
    update (offset, frame, responseIndex, spreadOf (score));
    if (std::fabs (position - quietAnchor) > quietSpan * rateScale)
    {
        quietAnchor = position;
        quietFrom = frame;
    }
    else if ((double) (frame - quietFrom) * frameSeconds >= quietSecondsToStop)
    {
        endFollowing();
    }
    return true;
}

void MotionTracker::miss (int64_t frame)
{
    if (! engaged)
        return;
    const double unseen = (double) (frame - measuredFrame) * frameSeconds;
    if (following && unseen > longestGapSeconds)
        endFollowing();
    if (watching && ! following && (double) (frame - watchedFrom) * frameSeconds > longestWatchSeconds)
    {
        watching = false;
        failedDecisions = 0;
    }
}

bool MotionTracker::acquire (double offset, double score, int sign, int64_t frame, int responseIndex)
{
    if (watching && (double) (frame - watchedFrom) * frameSeconds > longestWatchSeconds)
    {
        watching = false;   // two seconds of a watch that found no motion: still
        failedDecisions = 0;
        return false;
    }
    const bool onLine = updates > 0 && sign == candidateSign
                        && std::fabs (offset - predictedAt (frame)) <= gateAt (frame, responseIndex);
    if (! onLine)
    {
        // A stray detection or two do not end a line that has settled; a long silence does.
        ++strayDetections;
        const bool settled = updates >= lineSettled;
        const bool lost = (double) (frame - measuredFrame) * frameSeconds > longestLineGapSeconds;
        if (updates > 0 && ! lost && strayDetections < (settled ? straysToDrop : 2))
            return false;
        restartFilter (offset, 0.0, frame, acquireVelocitySpread * rateScale * frameSeconds);
        candidateSign = sign;
        updates = 1;
        strayDetections = 0;
        return false;
    }
    strayDetections = 0;
    update (offset, frame, responseIndex, spreadOf (score));
    if (updates == lineSettled)
    {
        lineStart = position;
        lineStartFrame = frame;
        lineScoreSum = 0.0;
    }
    lineScoreSum += score;
    // A motion: the line has moved on since it settled, the way its velocity points, at a speed
    // no still source's scatter gives it. A jump is a line that stays where it landed.
    const double moved = position - lineStart;
    // Its speed over the whole line as well as the filter's now: a line that creeps is a periodic
    // source's peak moving with its notes, or a still source's scatter.
    const double lineSeconds = std::max (1.0, (double) (frame - lineStartFrame)) * frameSeconds;
    const double speed = std::min (std::fabs (samplesPerSecond (velocity)), std::fabs (moved) / lineSeconds);
    if (engaged && updates >= stillUpdates && std::fabs (moved) < stillSpan * rateScale)
    {
        watching = false;   // a watched lock whose source stays put (where it was, or where it jumped): still
        failedDecisions = 0;
        return false;
    }
    return updates >= updatesToLock && std::fabs (moved) > motionSpan * rateScale && speed > movingSpeed * rateScale
           && moved * velocity > 0.0 && lineScoreSum >= lineScore * (double) (updates - lineSettled + 1);
}

void MotionTracker::noteClearDetection (double offset, int64_t frame, double applied)
{
    clearOffset = offset;
    clearFrame = frame;
    clearApplied = applied;
}

bool MotionTracker::contradicts (double offset) const
{
    return clearFrame >= 0 && (double) (currentFrame - clearFrame) * frameSeconds <= recentSeconds
           && std::fabs (offset - clearOffset) > contradiction * rateScale
           && std::fabs (offset - clearApplied) <= (double) reach;   // where the frames could have seen it
}

void MotionTracker::noteFailedDecision (bool twoClearPeaks)
{
    if (! engaged)
    {
        failedDecisions = std::min (failedDecisions + 1, 1 << 20);   // no lock, and nothing found: the frames search
        return;
    }
    // Two clear peaks are a jump on its way through the smoothed spectra (or a second path), not
    // a source smearing them as it moves: the agreement rule has it.
    if (watching || following || twoClearPeaks)
        return;
    drifted = false;
    if (++failedDecisions >= failuresToWatch)
        beginWatch (position);
}

void MotionTracker::noteStillDetection (double distanceFromApplied, int agreements)
{
    if (! engaged || following)
        return;
    const bool onLock = distanceFromApplied <= driftToWatch * rateScale;
    if (watching)
    {
        if (onLock && agreements >= agreementsToConfirm)
            watching = false;   // the estimator confirms the lock again: the source is where it was
        return;
    }
    failedDecisions = 0;
    // Off the lock twice, and not in agreement: a source moving on (a jump's candidates agree, and
    // the agreement rule crossfades to them).
    if (! onLock && drifted && agreements == 0)
        beginWatch (position);
    drifted = ! onLock;
}
}   // namespace brisquel
