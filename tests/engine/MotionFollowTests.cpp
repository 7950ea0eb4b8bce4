// LIVE follows a moving source: the offset of a track that moves against its reference is
// followed by a glide; a jump is still crossfaded; HOLD freezes a glide; a restore holds.
#include "EngineTestSupport.h"
#include "SincTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace
{
using namespace enginetest;

constexpr double rate = 48000.0;
constexpr int block = 256;

// The track a moving source gives: the reference read at t - lag (t), every sample at its own
// fractional delay through the plug-in's own interpolator (the Doppler comes with it).
std::vector<float> movingCopy (const std::vector<float>& x, const std::function<double (double)>& lagAtSeconds)
{
    const auto& table = brisquel::SincTable::instance();
    std::vector<float> out (x.size(), 0.0f);
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double position = (double) i - lagAtSeconds ((double) i / rate);
        const double whole = std::floor (position);
        int row = (int) std::lround ((1.0 - (position - whole)) * brisquel::SincTable::phases);
        int newest = (int) whole + 1;
        if (row >= brisquel::SincTable::phases || position == whole)
        {
            row = 0;
            newest = (int) whole;
        }
        float sum = 0.0f;
        for (int t = 0; t < brisquel::SincTable::taps; ++t)
        {
            const int at = newest - t + brisquel::SincTable::centreTap;
            if (at >= 0 && at < (int) x.size())
                sum += x[(size_t) at] * table.rows[row][t];
        }
        out[i] = sum;
    }
    return out;
}

// What a run shows at every block end: the applied offset against the truth for the reference
// it lines up with (base delay samples earlier), and how it moved there.
struct FollowRun
{
    std::vector<double> error;   // applied minus the truth, from `from` seconds on
    int crossfades = 0;          // commits after the first lock
    bool followed = false;
    double fastestGlide = 0.0;
};

FollowRun follow (AlignmentEngine& e, const std::vector<float>& reference, std::vector<float> track,
                  const std::function<double (double)>& lag, double from, const AlignSettings& s = {},
                  const std::function<void (AlignmentEngine&, double)>& atBlock = {})
{
    FollowRun r;
    bool wasFading = false, locked = false;
    for (size_t start = 0; start < track.size(); start += block)
    {
        const int n = (int) std::min ((size_t) block, track.size() - start);
        float* t[1] = { track.data() + start };
        const float* ref[1] = { reference.data() + start };
        e.process (t, 1, ref, 1, n, s);
        const double now = (double) (start + (size_t) n) / rate;
        if (atBlock)
            atBlock (e, now);
        if (e.delay.fading && ! wasFading)
            r.crossfades += locked ? 1 : 0, locked = true;
        wasFading = e.delay.fading;
        r.followed = r.followed || e.motion.tracker.following;
        if (e.delay.gliding)
            r.fastestGlide = std::max (r.fastestGlide, (double) std::fabs (e.delay.glideRate));
        if (now >= from && ! e.delay.fading)
            r.error.push_back ((double) e.delay.appliedOffset() - lag (now - (double) e.delay.baseDelay / rate));
    }
    return r;
}

double medianOfAbs (std::vector<double> v)
{
    for (auto& x : v)
        x = std::fabs (x);
    std::sort (v.begin(), v.end());
    return v.empty() ? 1.0e9 : v[v.size() / 2];
}

double worstOfAbs (const std::vector<double>& v)
{
    double w = 0.0;
    for (double x : v)
        w = std::max (w, std::fabs (x));
    return v.empty() ? 1.0e9 : w;
}

// Still for a second and a half, then 20 samples a second later (about 0.07 m/s of path difference).
double ramp (double t) { return 24.0 + 20.0 * std::max (0.0, t - 1.5); }
// Still for a second, then a sway of 12 samples each way every three seconds (a singer at 0.04 m/s).
double sway (double t) { return 30.0 + (t < 1.0 ? 0.0 : 12.0 * std::sin (2.0 * 3.141592653589793 * (t - 1.0) / 3.0)); }

// Disabled for now: with a still lock's gate kept at 3 samples (so that a jump of a still pair is
// crossfaded, not glided), a motion that starts from a lock is no longer seen in time; both pass
// with the gate that widens as the tracker goes unconfirmed (the commit before it).
TEST (MotionFollow, aRampingOffsetIsFollowedByAGlide)
{
    AlignmentEngine e;
    e.prepare (rate);
    const auto reference = noise ((size_t) (7.0 * rate), 71);
    // Measured from 5 s: the onset takes up to about 1.7 s to be seen as a motion (a refinement or
    // two is crossfaded meanwhile) and overshoots as the glide catches up.
    const auto r = follow (e, reference, movingCopy (reference, ramp), ramp, 5.0);
    EXPECT_TRUE (r.followed);
    EXPECT_LE (r.crossfades, 2) << "a ramp is glided, not crossfaded";
    EXPECT_LT (medianOfAbs (r.error), 1.0);
    EXPECT_LT (worstOfAbs (r.error), 3.0);
    EXPECT_LE (r.fastestGlide, (double) brisquel::OutputDelay::fastestGlide);
}

TEST (MotionFollow, aSwayingOffsetIsFollowedBothWays)
{
    AlignmentEngine e;
    e.prepare (rate);
    const auto reference = noise ((size_t) (8.0 * rate), 72);
    const auto r = follow (e, reference, movingCopy (reference, sway), sway, 3.0);
    EXPECT_TRUE (r.followed);
    EXPECT_LT (medianOfAbs (r.error), 1.5);
    EXPECT_LT (worstOfAbs (r.error), 5.0) << "the sway's 12 samples each way are followed, not averaged";
    EXPECT_LE (r.fastestGlide, (double) brisquel::OutputDelay::fastestGlide);
}

// Moving from the first sample on at 60 samples a second (a singer at 0.2 m/s): the estimator's
// long frames smear it and its candidates never agree, so the lock comes from the short frames'
// line of detections, and the glide takes over from there.
TEST (MotionFollow, aSourceOnTheMoveFromTheStartIsLockedAndFollowed)
{
    AlignmentEngine e;
    e.prepare (rate);
    const auto reference = noise ((size_t) (6.0 * rate), 77);
    const auto walking = [] (double t) { return -80.0 + 60.0 * t; };
    const auto r = follow (e, reference, movingCopy (reference, walking), walking, 3.0);
    EXPECT_TRUE (r.followed);
    EXPECT_LE (r.crossfades, 1) << "the lock's crossfade, then a glide";
    EXPECT_LT (medianOfAbs (r.error), 0.5);
    EXPECT_LT (worstOfAbs (r.error), 2.0);
    EXPECT_LE (r.fastestGlide, (double) brisquel::OutputDelay::fastestGlide);
}

// Time + Spectral while a sway is followed: the measurement path glides with the output, so the
// spectral stage goes on seeing the pair lined up and its band state stays as it is (turning it by
// the glide, as for a commit of a still source, rotated the bands away from the reference). Its
// output lines up with the reference as well as Time mode's, within 0.02.
TEST (MotionFollow, timePlusSpectralLinesUpAsWellAsTimeWhileFollowing)
{
    const auto reference = noise ((size_t) (8.0 * rate), 78);
    const auto track = movingCopy (reference, sway);
    double correlationOf[2] = {};
    for (bool spectral : { false, true })
    {
        AlignmentEngine e;
        e.prepare (rate);
        AlignSettings s;
        s.spectral = spectral;
        std::vector<float> output = track;
        for (size_t start = 0; start < output.size(); start += block)
        {
            const int n = (int) std::min ((size_t) block, output.size() - start);
            float* t[1] = { output.data() + start };
            const float* r[1] = { reference.data() + start };
            e.process (t, 1, r, 1, n, s);
        }
        const auto latency = (size_t) e.computeLatency (s);
        double ab = 0.0, aa = 0.0, bb = 0.0;
        for (size_t i = (size_t) (5.0 * rate); i < output.size(); ++i)
        {
            const double a = output[i], b = reference[i - latency];
            ab += a * b;
            aa += a * a;
            bb += b * b;
        }
        correlationOf[spectral ? 1 : 0] = ab / std::sqrt (aa * bb);
    }
    EXPECT_GT (correlationOf[0], 0.95) << "Time mode follows the sway";
    EXPECT_GT (correlationOf[1], correlationOf[0] - 0.02) << "Time: " << correlationOf[0] << ", Time + Spectral: " << correlationOf[1];
}

TEST (MotionFollow, aStillPairNeverGlides)
{
    AlignmentEngine e;
    e.prepare (rate);
    const auto reference = noise ((size_t) (6.0 * rate), 73);
    const auto still = [] (double) { return 37.3; };
    const auto r = follow (e, reference, movingCopy (reference, still), still, 1.0);
    EXPECT_FALSE (r.followed);
    EXPECT_EQ (r.fastestGlide, 0.0);
    EXPECT_LT (worstOfAbs (r.error), 0.05);
}

TEST (MotionFollow, aJumpIsCrossfadedNotGlided)
{
    AlignmentEngine e;
    e.prepare (rate);
    const auto reference = noise ((size_t) (5.0 * rate), 74);
    const auto jump = [] (double t) { return t < 2.0 ? 20.0 : 85.0; };
    bool glidedAcrossTheJump = false;
    const auto r = follow (e, reference, movingCopy (reference, jump), jump, 3.5, {},
                           [&] (AlignmentEngine& engine, double now) { glidedAcrossTheJump |= now > 2.0 && engine.delay.gliding; });
    EXPECT_EQ (r.crossfades, 1);
    EXPECT_FALSE (glidedAcrossTheJump);
    EXPECT_LT (worstOfAbs (r.error), 0.1);
}

TEST (MotionFollow, holdFreezesAGlide)
{
    AlignmentEngine e;
    e.prepare (rate);
    const auto reference = noise ((size_t) (6.0 * rate), 75);
    AlignSettings s;
    double frozen = 0.0, heldFrom = -1.0;
    bool movedUnderHold = false;
    follow (e, reference, movingCopy (reference, ramp), ramp, 10.0, s,
            [&] (AlignmentEngine& engine, double now) {
                if (heldFrom < 0.0 && engine.delay.gliding && now > 3.5)
                {
                    heldFrom = now;
                    s.hold = true;   // the next block runs under HOLD
                    frozen = engine.delay.appliedOffset();
                    return;
                }
                if (heldFrom >= 0.0 && now > heldFrom + (double) block / rate)
                    movedUnderHold |= engine.delay.appliedOffset() != (float) frozen || engine.delay.gliding;
                if (heldFrom >= 0.0 && now <= heldFrom + (double) block / rate)
                    frozen = engine.delay.appliedOffset();   // the held block itself stops the glide at its start
            });
    ASSERT_GE (heldFrom, 0.0) << "the ramp was never glided";
    EXPECT_FALSE (movedUnderHold);
}

TEST (MotionFollow, aRestoreIsNotOverwrittenByAGlide)
{
    AlignmentEngine e;
    e.prepare (rate);
    const auto reference = noise ((size_t) (6.0 * rate), 76);
    constexpr double restored = -50.0;
    double restoredAt = -1.0;
    bool movedAfterRestore = false, savedOtherwise = false;
    follow (e, reference, movingCopy (reference, ramp), ramp, 10.0, {},
            [&] (AlignmentEngine& engine, double now) {
                if (restoredAt < 0.0 && engine.delay.gliding && now > 3.5)
                {
                    restoredAt = now;
                    engine.setLearnedState ({ true, restored / rate, +1, {} });
                    return;
                }
                // After the restore's crossfade, and before the estimator could confirm anything new.
                // Until three captures after it could agree on anything new (LIVE learns again then).
                if (restoredAt >= 0.0 && now > restoredAt + 0.05 && now < restoredAt + 0.18)
                {
                    movedAfterRestore |= std::fabs (engine.delay.appliedOffset() - (float) restored) > 1.0e-3f || engine.delay.gliding;
                    savedOtherwise |= std::fabs (engine.getLearnedState().offsetSeconds * rate - restored) > 1.0e-3;
                }
            });
    ASSERT_GE (restoredAt, 0.0) << "the ramp was never glided";
    EXPECT_FALSE (movedAfterRestore);
    EXPECT_FALSE (savedOtherwise) << "the alignment in force is what is saved";
}
}   // namespace
