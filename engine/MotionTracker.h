#pragma once

#include <cstdint>

namespace brisquel
{
// Follows an offset that moves: a Kalman filter of position and velocity over the detections of
// the short frames (MotionFrames.h), one per frame hop, with a gate around its prediction. The
// filter's acceleration noise, and so its bandwidth, comes from "Response".
//
// Its states. Not engaged: no lock yet; once the estimator has failed twice, the frames search
// the whole Range, and a line of detections that moves locks onto the motion (a source on the
// move from the start, which the estimator's long frames smear). Still: locked; the estimator
// runs as it always has and the frames rest. Watching: the estimator's detections stopped
// confirming the lock (twice off it without agreeing, or twice without a detection other than
// two clear peaks, which is a jump on its way): the frames search the Range again. A line that
// stays put (at the lock, or where the source jumped) ends the watch, as does the estimator
// confirming the lock; a jump is left to the estimator's agreement rule and its crossfade.
// Following: a line that has moved on: at least three samples, at six samples a second or more
// over the whole line and by the filter's velocity, clearly seen (that is the dead band that
// keeps a still source still); the output glides after the filter, which takes only detections
// inside its gate. It stops following after a second within a sample of where it was, or 0.4 s
// without a detection (silence coasts along the track meanwhile), and then watches again.
//
// Positions are in samples at the centre of the frame a detection came from, times in frames
// (hops of the short frames); every threshold is given for 48 kHz and scaled with the rate.
struct MotionTracker
{
    bool engaged = false;                     // an alignment is locked
    bool watching = false;                    // the lock is in doubt: the frames look for a motion near it
    bool following = false;                   // the source moves: the output glides after it
    double position = 0.0;                    // samples, at the centre of the frame of `measuredFrame`
    double velocity = 0.0;                    // samples per frame
    double p00 = 0.0, p01 = 0.0, p11 = 0.0;   // the covariance of position and velocity
    int64_t measuredFrame = 0;
    int64_t currentFrame = 0;   // the newest frame point (MotionFrames counts them)
    int32_t updates = 0;        // detections taken since the filter started
    double quietAnchor = 0.0;   // while following: where the source has stayed near since quietFrom
    int64_t quietFrom = 0;
    int32_t failedDecisions = 0;   // the estimator's successive decisions without a detection
    int64_t watchedFrom = 0;       // the frame watching began
    bool drifted = false;          // the estimator's last detection lay off the still lock
    double rateScale = 1.0;        // the rate / 48 kHz: samples of offset per second scale with it
    double frameSeconds = 0.0;     // one frame hop

    void prepare (double sampleRate, int frameHop);
    void reset();   // not engaged: nothing is tracked until the next lock

    // The estimator committed (or confirmed) a still alignment at `offset`: the frames rest.
    void startStill (double offset);
    // The frames found a motion (before a lock, or away from a watched one): engaged and
    // following from this filter's state.
    void startFollowing();

    double predictedAt (int64_t frame) const { return position + velocity * (double) (frame - measuredFrame); }
    double gateAt (int64_t frame, int responseIndex) const;   // the widest innovation taken
    // The estimator's detection at `offset` belongs to the source being followed.
    bool near (double offset, int responseIndex) const;

    // While following, one frame's detection (offset at the frame's centre, and its peak's score:
    // the weaker, the less it counts) near the prediction; false when it lay outside the gate.
    bool measure (double offset, double score, int64_t frame, int responseIndex);
    // A frame without a detection near the prediction: the motion goes on unseen for a while.
    void miss (int64_t frame);
    // Before a lock, or while one is watched: a detection anywhere in the Range; true when the
    // candidate line it belongs to has become a motion to follow.
    bool acquire (double offset, double score, int sign, int64_t frame, int responseIndex);
    int32_t candidateSign = 0;   // the polarity of the candidate line (relative to the one in force)
    double lineStart = 0.0;      // where the candidate line was once it had settled
    int64_t lineStartFrame = 0;
    double lineScoreSum = 0.0;     // its detections' scores since then
    int32_t strayDetections = 0;   // successive detections off the line

    // A clear detection of the frames, wherever it lies (and whatever the state): what the
    // estimator's slower view is checked against. `applied`: the alignment the frame was re-timed by.
    void noteClearDetection (double offset, int64_t frame, double applied);
    // The frames saw the source clearly, lately, away from `offset`: a commit of the estimator
    // there would put the alignment where the source was, not where it is. Only an offset within
    // the frames' reach of the alignment they looked from: a long Range's offset beyond it (more
    // than about 21 ms away) they cannot have seen, and what they saw there was an alias.
    bool contradicts (double offset) const;
    double clearOffset = 0.0;
    double clearApplied = 0.0;
    int64_t clearFrame = -1;
    int32_t reach = 0;   // samples: the farthest from the applied alignment that the frames look

    // The estimator's decisions: one without a detection (`twoClearPeaks`: only because two
    // clear peaks rivalled), and one whose detection lay this far from the alignment in force.
    void noteFailedDecision (bool twoClearPeaks);
    // `agreements`: the estimator's agreement count (a watched lock it confirms is still again).
    void noteStillDetection (double distanceFromApplied, int agreements);

    // The short frames are looked at: before a lock that the estimator does not find, and while
    // a lock is in doubt or a source is followed.
    bool wantsFrames() const { return engaged ? (watching || following) : failedDecisions >= failuresToAcquire; }
    static constexpr int failuresToAcquire = 2;

    double samplesPerSecond (double frameVelocity) const { return frameVelocity / frameSeconds; }

private:
    void restartFilter (double offset, double velocityHint, int64_t frame, double velocitySpread);
    void predictTo (int64_t frame, int responseIndex);
    void update (double offset, int64_t frame, int responseIndex, double spread);
    double spreadOf (double score) const;   // samples
    double innovation (double offset) const { return offset - position; }
    void beginWatch (double applied);
    void endFollowing();
};
}   // namespace brisquel
