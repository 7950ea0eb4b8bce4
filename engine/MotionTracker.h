#pragma once

#include <cstdint>

namespace brisquel
{
// Follows an offset that moves: a Kalman filter of position and velocity over the estimator's
// detections, one per capture hop, with a gate around its prediction. A detection inside the
// gate moves the track; one outside it is left to the estimator's agreement rule (a jump, a new
// source). The filter's acceleration noise, and so its bandwidth, comes from "Response".
//
// Three states once locked. Still: the estimator runs as it always has. Watching: the detections
// stopped confirming the lock (weak, ambiguous, or drifting away from it): the estimator still
// runs as it always has, and also looks at each frame alone, which feeds the tracker (a moving
// source smears the smoothed spectra); nothing moves yet. Following: the tracker's
// position has left the alignment in force by more than the dead band while its velocity stands
// clear of zero and of its own uncertainty, twice in a row; the output glides after it. It
// stops following after about a second without motion, and stops watching after two seconds
// without following. So a still source stays still.
//
// Positions are in samples at the centre of the frame a detection came from, times in hops
// (captures) of the estimator; every threshold is given for 48 kHz and scaled with the rate.
struct MotionTracker
{
    bool engaged = false;      // an alignment is locked: detections are tracked
    bool watching = false;     // the lock is in doubt: short, turned smoothing, nothing moves yet
    bool following = false;    // the source moves: the output glides after it
    double position = 0.0;     // samples, at the centre of the frame of hop `measuredHop`
    double velocity = 0.0;     // samples per hop
    double p00 = 0.0, p01 = 0.0, p11 = 0.0;   // the covariance of position and velocity
    int64_t measuredHop = 0;
    int32_t movingUpdates = 0;   // successive updates that looked like motion
    int32_t quietUpdates = 0;    // successive updates without motion, while following
    int32_t failedDecisions = 0; // successive decisions without a detection, while still
    int64_t watchedFrom = 0;     // the hop watching began
    double innovationPower = 0.0;   // the mean square of the innovations taken, samples^2
    double rateScale = 1.0;      // the rate / 48 kHz: samples of offset per second of time scale with it
    double hopSeconds = 0.0;

    void prepare (double sampleRate, int hop);
    void reset();   // not engaged: nothing is tracked until the next lock

    // A lock at `offset` (samples at hop `hop`), moving at `hopVelocity` samples per hop; a
    // velocity beyond the still speed starts following at once.
    void start (double offset, double hopVelocity, int64_t hop);

    double predictedAt (int64_t hop) const { return position + velocity * (double) (hop - measuredHop); }
    // The largest distance from the prediction that a detection of hop `hop` may lie at.
    double gateAt (int64_t hop, int responseIndex) const;
    bool accepts (double offset, int64_t hop, int responseIndex) const;

    // Takes a detection inside the gate. `applied` is the alignment in force, for the dead band.
    void update (double offset, int64_t hop, int responseIndex, double applied);
    // Too long without a detection: the motion is no longer known, the track holds still; and
    // the end of a watch that found no motion.
    void forgetMotionAfter (int64_t hop);
    // A decision that found nothing to go on (while still, twice in a row: watch), and one whose
    // detection lay this far from the alignment in force.
    void noteFailedDecision (int64_t hop);
    void noteStillDetection (double distanceFromApplied, int64_t hop);

    // The frames on their own are looked at: before a lock that the smoothed spectra do not find,
    // and while a lock is in doubt.
    bool wantsFrames() const { return (! engaged && failedDecisions >= 2) || (watching && ! following); }

    double samplesPerSecond (double hopVelocity) const { return hopVelocity / hopSeconds; }
};
} // namespace brisquel
