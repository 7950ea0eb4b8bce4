// The short frames a moving source is followed by: each frame's phase-transform correlation of
// the measured pair, its peak near the prediction (or anywhere in the Range), and what the
// tracker makes of it (the glide, or a lock onto a motion).
#include "MotionFrames.h"
#include "EngineRules.h"
#include "OutputDelay.h"
#include "SpectralKernels.h"

#include <algorithm>
#include <cmath>

namespace brisquel
{
namespace
{
constexpr double frameEnergyFloor = 1.0e-9;   // per sample of a frame: below it a frame teaches nothing
constexpr double whiteningGuard = 1.0e-4;     // relative to the mean power: keeps empty bins from blowing up
constexpr double whiteningGuardFloor = 1.0e-20;
// A detection's peak over the spread of the correlation over all lags. Measured over the
// moving-source set: near the prediction, 85 % of peaks scoring 4.5 lie within a sample of the
// truth and 98 % of those scoring 7; anywhere in the Range, noise alone reaches 5, and 86 % of
// peaks scoring 7 lie within a sample.
constexpr float trackedScore = 4.5f;
constexpr float acquireScore = 7.0f;
constexpr float clearScore = 10.0f;      // a peak this clear speaks against the estimator's slower view
constexpr float ambiguousShare = 0.9f;   // anywhere in the Range, a second peak this high makes the lag a guess

// ring[(at + i) & mask] = from[i] for i = 0 .. n - 1.
void copyIntoRing (const float* from, float* ring, int mask, int at, int n)
{
    const int toEnd = std::min (n, mask + 1 - at);
    std::copy_n (from, toEnd, ring + at);
    std::copy_n (from + toEnd, n - toEnd, ring);
}
}   // namespace

void MotionFrames::prepare (double sampleRate, int frameLength, int estimatorStepInterval)
{
    frameSize = frameLength;
    frameMask = frameSize - 1;
    gridInterval = std::max (2, estimatorStepInterval);
    slotInterval = gridInterval / 2;
    slotsPerFrame = std::max ((int) decide, frameSize / 4 / slotInterval);
    frameHop = slotsPerFrame * slotInterval;
    const auto m = (size_t) frameSize;
    trackRing.assign (m, 0.0f);
    referenceRing.assign (m, 0.0f);
    window.resize (m);
    for (size_t i = 0; i < m; ++i)
        window[i] = (float) (0.5 - 0.5 * std::cos (twoPi * (double) i / (double) m));
    fft.init (log2Of (frameSize));
    correlationFft.init (log2Of (frameSize));
    frame.assign (m, Complex {});
    lags.assign (m / 2 + 1, Complex {});
    tracker.prepare (sampleRate, frameHop);
    tracker.reach = frameSize / 2 - 2;   // decideFromFrame's lagLimit
    reset();
}

void MotionFrames::reset()
{
    std::fill (trackRing.begin(), trackRing.end(), 0.0f);
    std::fill (referenceRing.begin(), referenceRing.end(), 0.0f);
    ringIndex = 0;
    // The slots a quarter of a step interval off the estimator's grid, which starts again at this
    // sample, on either side (the spectral stage's frames come half way between its points).
    slotCounter = slotInterval - gridInterval / 4;
    slotsToFrame = 0;
    nextPiece = none;
    frameCount = capturedFrame = 0;
    decisions = samplesIn = capturedAtSample = piecesRun = 0;
    steadyFrom = frameSize / frameHop;   // the rings hold silence until a whole frame has come in
    filling = false;
    appliedAt.fill (0.0f);
    changesAt.fill (0);
    tracker.currentFrame = 0;
    tracker.reset();
}

void MotionFrames::clearLearning()
{
    nextPiece = none;
    tracker.reset();
}

void MotionFrames::run (const float* corrected, const float* delayed, int count, const AlignSettings& s, OutputDelay& delay)
{
    for (int done = 0; done < count;)
    {
        const int n = std::min (count - done, slotInterval - slotCounter);
        if (filling)
        {
            copyIntoRing (corrected + done, trackRing.data(), frameMask, ringIndex, n);
            copyIntoRing (delayed + done, referenceRing.data(), frameMask, ringIndex, n);
            ringIndex = (ringIndex + n) & frameMask;
        }
        samplesIn += n;
        slotCounter += n;
        done += n;
        if (slotCounter < slotInterval)
            continue;
        slotCounter = 0;
        if (slotsToFrame == 0)
        {
            slotsToFrame = slotsPerFrame;
            framePoint (delay, s.hold);
        }
        --slotsToFrame;
        if (nextPiece != none)
            runPiece (s, delay);
    }
}

void MotionFrames::framePoint (const OutputDelay& delay, bool hold)
{
    ++frameCount;
    tracker.currentFrame = frameCount;
    const auto at = (size_t) (frameCount & 7);
    appliedAt[at] = delay.offsetSamples;
    changesAt[at] = delay.alignmentChanges;
    // A frame across a change of the alignment in force (not a glide's) measures neither alignment.
    if (changesAt[at] != changesAt[(size_t) ((frameCount - 1) & 7)])
        steadyFrom = frameCount + frameSize / frameHop;
    // The rings are filled only while the tracker wants frames: one frame later the first is whole.
    const bool wanted = tracker.wantsFrames() && ! hold;
    if (wanted && ! filling)
        steadyFrom = std::max (steadyFrom, frameCount + frameSize / frameHop);
    filling = wanted;
    if (hold)
    {
        nextPiece = none;   // HOLD: nothing is learned, the tracker waits
        return;
    }
    if (nextPiece == none && wanted && frameCount >= steadyFrom)
    {
        capturedFrame = frameCount;
        capturedAtSample = samplesIn;
        nextPiece = transform;
    }
}

void MotionFrames::runPiece (const AlignSettings& s, OutputDelay& delay)
{
    if (s.hold)
    {
        nextPiece = none;
        return;
    }
    ++piecesRun;
    switch (nextPiece)
    {
        case transform:
        {
            windowTwoRings (trackRing.data(), referenceRing.data(), frameMask, ringIndex, window.data(), frame.data(), frameSize);
            double et = 0.0, er = 0.0;
            for (const auto& v : frame)
            {
                et += (double) v.re * (double) v.re;
                er += (double) v.im * (double) v.im;
            }
            frameEnergy[0] = et;
            frameEnergy[1] = er;
            fft.transformFirstPasses (frame.data(), false);
            nextPiece = transformRest;
            return;
        }
        case transformRest:
            fft.transformLastPasses (frame.data(), false);
            nextPiece = whiten;
            return;
        case whiten:
            if (whitenFrame())
            {
                nextPiece = correlate;
                return;
            }
            nextPiece = none;
            coast (delay);   // silence on either side: a followed source goes on along its track for a while
            return;
        case correlate:
            correlationFft.inverseFirstPasses (lags.data());
            nextPiece = correlateRest;
            return;
        case correlateRest:
            correlationFft.inverseLastPasses (lags.data());
            nextPiece = decide;
            return;
        case decide:
            nextPiece = none;
            decideFromFrame (s, delay);
            return;
        default:
            nextPiece = none;
            return;
    }
}

// The frame's cross-spectrum, track x conjugate (reference), each bin made unit (the guard keeps
// the empty ones small), ready for the inverse transform.
bool MotionFrames::whitenFrame()
{
    const double floor = (double) frameSize * frameEnergyFloor;
    if (floor > frameEnergy[0] || floor > frameEnergy[1] || ! std::isfinite (frameEnergy[0] + frameEnergy[1]))
        return false;
    const int m = frameSize;
    const int half = m / 2;
    Complex* x = frame.data();
    Complex* y = lags.data();   // the reference's bins, then the whitened cross-spectrum in their place
    untangleSpectra (x, y, m);
    // The windowed frames' energies are the mean power by Parseval: the guard against it.
    const auto guard = (float) (std::sqrt (frameEnergy[0] * frameEnergy[1]) * whiteningGuard + whiteningGuardFloor);
    float power[4] = {};   // |w|^2, bin k in partial k mod 4; every bin but 0 and half stands for its mirror too
    for (int k = 0; k <= half; ++k)
    {
        const auto b = (size_t) k;
        const Complex t = x[b], r = y[b];
        const Complex g { t.re * r.re + t.im * r.im, t.im * r.re - t.re * r.im };   // t conj (r)
        const float size = std::sqrt (g.re * g.re + g.im * g.im);
        const float unit = 1.0f / (size + guard);
        y[b] = { g.re * unit, g.im * unit };
        const float share = size * unit;
        power[k & 3] += share * share;
    }
    auto powerOf = [] (Complex w) { return w.re * w.re + w.im * w.im; };
    const double sum = 2.0 * (((double) power[0] + power[1]) + ((double) power[2] + power[3]))
                       - (double) (powerOf (y[0]) + powerOf (y[(size_t) half]));
    y[0].im = 0.0f;
    y[(size_t) half].im = 0.0f;
    whitenedPower = sum / (double) m;   // the sum over the lags of the inverse's values squared
    return std::isfinite (whitenedPower);
}

void MotionFrames::decideFromFrame (const AlignSettings& s, OutputDelay& delay)
{
    ++decisions;
    const int64_t centre = centreOfCapture();
    const double applied = (double) appliedAt[(size_t) (centre & 7)];
    const int range = delay.rangeSamples;
    const int lagLimit = frameSize / 2 - 2;
    double lo = 1.0 - (double) range - applied, hi = (double) range - 1.0 - applied;
    // Following: near the prediction. Before a lock, and while a lock is watched, anywhere in the
    // Range: a source that has moved away is a line of detections there, a jump a point.
    const bool gated = tracker.following;
    if (gated)
    {
        const double predicted = tracker.predictedAt (centre) - applied;
        const double gate = tracker.gateAt (centre, s.responseIndex);
        lo = std::max (lo, predicted - gate);
        hi = std::min (hi, predicted + gate);
    }
    const int from = std::max (-lagLimit, (int) std::ceil (lo));
    const int to = std::min (lagLimit, (int) std::floor (hi));
    const double noise = std::sqrt (std::max (whitenedPower, 1.0e-30) / (double) frameSize);
    // The highest peak and the highest other one more than two lags from it. Near the prediction
    // only the polarity in force counts (a flip is the estimator's); anywhere in the Range either.
    int best = 0;
    float bestValue = -1.0f, rival = -1.0f;
    auto height = [&] (int tau) { return gated ? correlationAt (tau) : std::fabs (correlationAt (tau)); };
    for (int tau = from; tau <= to; ++tau)
    {
        const float v = height (tau);
        if (height (tau - 1) > v || height (tau + 1) > v || ! (v > rival))
            continue;
        if (v > bestValue)
        {
            if (std::abs (tau - best) > 2)
                rival = bestValue;
            bestValue = v;
            best = tau;
        }
        else if (std::abs (tau - best) > 2)
        {
            rival = v;
        }
    }
    if (! (bestValue > 0.0f))
    {
        lastScore = 0.0f;
        coast (delay);
        return;
    }
    const auto score = (float) ((double) bestValue / noise);
    const int sign = correlationAt (best) >= 0.0f ? +1 : -1;
    // The fraction from a parabola through the peak: the pair is already re-timed by the
    // alignment, so while following the peak sits near lag 0, where the parabola is least biased.
    const double l = sign * correlationAt (best - 1), c = sign * correlationAt (best), r = sign * correlationAt (best + 1);
    const double bend = l - 2.0 * c + r;
    const double fraction = bend < 0.0 ? std::clamp (0.5 * (l - r) / bend, -0.5, 0.5) : 0.0;
    const double detection = applied + (double) best + fraction;
    const bool ambiguous = ! gated && rival >= ambiguousShare * bestValue;
    lastDetection = (float) detection;
    lastScore = score;
    if (score >= clearScore && ! ambiguous)
        tracker.noteClearDetection (detection, centre, applied);
    if (score < (gated ? trackedScore : acquireScore) || ambiguous)
    {
        coast (delay);
        return;
    }

    if (gated)
    {
        tracker.measure (detection, (double) score, centre, s.responseIndex);
        if (tracker.following)
            delay.glideTowards ((float) offsetAtNextDecision(), frameHop, frameHop / 4);
        return;
    }
    if (tracker.engaged && sign != +1)
        return;   // another polarity is the estimator's to find
    if (! tracker.acquire (detection, (double) score, sign, centre, s.responseIndex) || delay.fading)
        return;
    if (tracker.engaged)
    {
        // A watched lock whose source has moved off along a line: followed from where it is.
        tracker.startFollowing();
        delay.glideTowards ((float) offsetAtNextDecision(), frameHop, frameHop / 4);
        return;
    }
    // A source on the move before any lock: locked where the motion puts it when the crossfade
    // is done, then followed.
    int polarity = sign * delay.polarity;
    if (s.polarityMode == PolarityMode::normal)
        polarity = +1;
    else if (s.polarityMode == PolarityMode::invert)
        polarity = -1;
    const double now = (double) (capturedFrame - centre) + (double) (decide - 1) / (double) slotsPerFrame;
    const double lockAt = tracker.predictedAt (centre) + tracker.velocity * (now + (double) delay.fadeLength / (double) frameHop);
    delay.commitAlignment ((float) lockAt, polarity);
    tracker.startFollowing();
}

void MotionFrames::coast (OutputDelay& delay)
{
    tracker.miss (centreOfCapture());
    if (tracker.following)
        delay.glideTowards ((float) offsetAtNextDecision(), frameHop, frameHop / 4);
}

double MotionFrames::offsetAtNextDecision() const
{
    // The tracker's times are the frames' centres, half a frame before their own; the decision
    // comes decide - 1 slots after its frame point, the next one a frame later.
    const double ahead = (double) (capturedFrame - centreOfCapture()) + (double) (decide - 1) / (double) slotsPerFrame + 1.0;
    return tracker.predictedAt (centreOfCapture()) + tracker.velocity * ahead;
}
}   // namespace brisquel
