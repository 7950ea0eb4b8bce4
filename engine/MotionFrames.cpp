// The short frames a moving source is followed by: the measured pair's cross-spectrum, its
// memory turned along with the expected motion, the peak near the prediction, and what the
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
// The memory of the cross-spectrum, in seconds: turned along, a few frames add up without
// smearing; longer, a turn the tracker got wrong lingers.
constexpr double memorySeconds = 0.001;
constexpr double followingMemorySeconds = 0.001;   // while following: the turn is the tracker's, and holds

constexpr double frameEnergyFloor = 1.0e-9;     // per sample of a frame: below it a frame teaches nothing
constexpr double whiteningGuard = 1.0e-4;       // relative to the mean power: keeps empty bins from blowing up
constexpr double whiteningGuardFloor = 1.0e-20;
constexpr float trackedScore = 4.5f;            // the peak near the prediction over the correlation's spread
constexpr float acquireScore = 7.0f;            // a peak found anywhere in the Range, before a lock
constexpr float ambiguousShare = 0.9f;          // a second peak this high makes the lag a guess (tones)
constexpr int phasorRestart = 256;              // bins between exact starts of the turn's recurrence
constexpr double watchGate = 3.0;               // samples: a watched lock's gate, narrow so that a jump is not a motion

// ring[(at + i) & mask] = from[i] for i = 0 .. n - 1.
void copyIntoRing (const float* from, float* ring, int mask, int at, int n)
{
    const int toEnd = std::min (n, mask + 1 - at);
    std::copy_n (from, toEnd, ring + at);
    std::copy_n (from + toEnd, n - toEnd, ring);
}
} // namespace

void MotionFrames::prepare (double sampleRate, int frameLength, int estimatorStepInterval)
{
    frameSize = frameLength;
    frameMask = frameSize - 1;
    slotInterval = std::max (1, estimatorStepInterval);
    slotsPerFrame = std::max (4, frameSize / 4 / slotInterval);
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
    cross.assign (m / 2 + 1, Complex {});
    trackPower.assign (m / 2 + 1, 0.0f);
    referencePower.assign (m / 2 + 1, 0.0f);
    lags.assign (m / 2 + 1, Complex {});
    tracker.prepare (sampleRate, frameHop);
    reset();
}

void MotionFrames::reset()
{
    std::fill (trackRing.begin(), trackRing.end(), 0.0f);
    std::fill (referenceRing.begin(), referenceRing.end(), 0.0f);
    ringIndex = 0;
    // The slots a quarter of a step interval after the estimator's grid, which starts again at this sample.
    slotCounter = slotInterval - slotInterval / 4;
    slotsToFrame = 0;
    nextPiece = none;
    frameCount = capturedFrame = 0;
    decisions = samplesIn = capturedAtSample = 0;
    steadyFrom = slotsPerFrame;   // the rings hold silence until a whole frame has come in
    appliedAt.fill (0.0f);
    polarityAt.fill (+1);
    changesAt.fill (0);
    forgetMemory();
    tracker.currentFrame = 0;
    tracker.reset();
}

void MotionFrames::clearLearning()
{
    nextPiece = none;
    forgetMemory();
    tracker.reset();
}

void MotionFrames::forgetMemory()
{
    memoryValid = false;
    std::fill (cross.begin(), cross.end(), Complex {});
    std::fill (trackPower.begin(), trackPower.end(), 0.0f);
    std::fill (referencePower.begin(), referencePower.end(), 0.0f);
}

void MotionFrames::run (const float* corrected, const float* delayed, int count, const AlignSettings& s, OutputDelay& delay)
{
    for (int done = 0; done < count;)
    {
        const int n = std::min (count - done, slotInterval - slotCounter);
        copyIntoRing (corrected + done, trackRing.data(), frameMask, ringIndex, n);
        copyIntoRing (delayed + done, referenceRing.data(), frameMask, ringIndex, n);
        ringIndex = (ringIndex + n) & frameMask;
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
    polarityAt[at] = delay.polarity;
    changesAt[at] = delay.alignmentChanges;
    // A frame spans the last slotsPerFrame frame points: across a change of the alignment in
    // force it measures neither, and the memory belongs to the old one.
    if (changesAt[at] != changesAt[(size_t) ((frameCount - 1) & 7)])
    {
        steadyFrom = frameCount + 4;
        forgetMemory();
    }
    if (hold)
    {
        nextPiece = none;
        forgetMemory();   // the source goes on meanwhile: what was remembered no longer lines up
        return;
    }
    if (nextPiece == none && tracker.wantsFrames() && frameCount >= steadyFrom)
    {
        capturedFrame = frameCount;
        capturedAtSample = samplesIn;
        nextPiece = transform;
    }
}

void MotionFrames::runPiece (const AlignSettings& s, OutputDelay& delay)
{
    switch (nextPiece)
    {
        case transform:
            transformFrame();
            nextPiece = spectra;
            return;
        case spectra:
            nextPiece = turnIntoMemory (s) ? correlate : none;
            return;
        case correlate:
            correlationFft.inverse (lags.data());
            nextPiece = decide;
            return;
        case decide:
            nextPiece = none;
            if (! s.hold)
                decideFromFrame (s, delay);
            return;
        default:
            nextPiece = none;
            return;
    }
}

void MotionFrames::transformFrame()
{
    windowTwoRings (trackRing.data(), referenceRing.data(), frameMask, ringIndex, window.data(), frame.data(), frameSize);
    double et = 0.0, er = 0.0;
    for (int i = 0; i < frameSize; ++i)
    {
        const Complex v = frame[(size_t) i];
        et += (double) v.re * (double) v.re;
        er += (double) v.im * (double) v.im;
    }
    frameEnergy[0] = et;
    frameEnergy[1] = er;
    fft.forward (frame.data());
}

// The frame's cross-spectrum into the memory, which is first turned by the change of the lag the
// tracker expects since the frame it last took (its motion less the alignment's own move), then
// whitened for the inverse transform.
bool MotionFrames::turnIntoMemory (const AlignSettings&)
{
    const double floor = (double) frameSize * frameEnergyFloor;
    if (floor > frameEnergy[0] || floor > frameEnergy[1])
    {
        tracker.miss (capturedFrame - 2);
        return false;   // silence on either side
    }
    const int m = frameSize;
    const int half = m / 2;
    Complex* x = frame.data();
    Complex* y = lags.data();   // the reference's bins, for now
    untangleSpectra (x, y, m);

    double change = 0.0;
    if (memoryValid)
    {
        const double moved = tracker.velocity * (double) (capturedFrame - memoryFrame);
        const double appliedMove = (double) appliedAt[(size_t) ((capturedFrame - 2) & 7)]
                                   - (double) appliedAt[(size_t) ((memoryFrame - 2) & 7)];
        change = moved - appliedMove;
    }
    const double seconds = (double) (capturedFrame - memoryFrame) * tracker.frameSeconds;
    const double memory = tracker.following ? followingMemorySeconds : memorySeconds;
    const auto j = memoryValid ? (float) std::exp (-seconds / memory) : 0.0f;
    const float oneMinusJ = 1.0f - j;
    memoryValid = true;
    memoryFrame = capturedFrame;

    const double step = -twoPi * change / (double) m;
    const double sr = std::cos (step), si = std::sin (step);
    double re = 1.0, im = 0.0;
    double sumTrack = 0.0, sumReference = 0.0;
    for (int k = 0; k <= half; ++k)
    {
        if (k % phasorRestart == 0)
        {
            re = std::cos (step * (double) k);
            im = std::sin (step * (double) k);
        }
        const auto b = (size_t) k;
        const Complex t = x[b], r = y[b];
        const Complex g { t.re * r.re + t.im * r.im, t.im * r.re - t.re * r.im };   // t conj (r)
        const float cr = cross[b].re, ci = cross[b].im;
        const auto tr = (float) ((double) cr * re - (double) ci * im);
        const auto ti = (float) ((double) cr * im + (double) ci * re);
        cross[b] = { j * tr + oneMinusJ * g.re, j * ti + oneMinusJ * g.im };
        trackPower[b] = j * trackPower[b] + oneMinusJ * (t.re * t.re + t.im * t.im);
        referencePower[b] = j * referencePower[b] + oneMinusJ * (r.re * r.re + r.im * r.im);
        const double w = (k == 0 || k == half) ? 1.0 : 2.0;
        sumTrack += w * (double) trackPower[b];
        sumReference += w * (double) referencePower[b];
        const double next = re * sr - im * si;
        im = re * si + im * sr;
        re = next;
    }
    if (! std::isfinite (sumTrack) || ! std::isfinite (sumReference))
    {
        forgetMemory();
        tracker.miss (capturedFrame - 2);
        return false;
    }
    const auto guard = (float) (std::sqrt (sumTrack * sumReference) / (double) m * whiteningGuard + whiteningGuardFloor);
    double power = 0.0;
    for (int k = 0; k <= half; ++k)
    {
        const auto b = (size_t) k;
        const float d = std::sqrt (trackPower[b] * referencePower[b]) + guard;
        const Complex w { cross[b].re / d, cross[b].im / d };
        y[b] = w;
        power += ((k == 0 || k == half) ? 1.0 : 2.0) * ((double) w.re * w.re + (double) w.im * w.im);
    }
    y[0].im = 0.0f;
    y[(size_t) half].im = 0.0f;
    whitenedPower = power / (double) m;   // the sum over the lags of the inverse's values squared
    return true;
}

void MotionFrames::decideFromFrame (const AlignSettings& s, OutputDelay& delay)
{
    ++decisions;
    const int64_t centre = capturedFrame - 2;   // the frame's centre lies two frame points back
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
    int best = 0;
    float bestValue = -1.0f, rival = -1.0f;
    for (int tau = from; tau <= to; ++tau)
    {
        // Near the prediction only the polarity in force counts (a flip is the estimator's);
        // anywhere in the Range either sign.
        const float v = gated ? correlationAt (tau) : std::fabs (correlationAt (tau));
        const float before = gated ? correlationAt (tau - 1) : std::fabs (correlationAt (tau - 1));
        const float after = gated ? correlationAt (tau + 1) : std::fabs (correlationAt (tau + 1));
        if (before > v || after > v)
            continue;
        if (v > bestValue)
        {
            if (std::abs (tau - best) > 2)
                rival = bestValue;
            bestValue = v;
            best = tau;
        }
        else if (v > rival && std::abs (tau - best) > 2)
        {
            rival = v;
        }
    }
    const auto score = (float) ((double) bestValue / noise);
    const int sign = correlationAt (best) >= 0.0f ? +1 : -1;
    // The fraction from a parabola through the peak: the pair is already re-timed by the
    // alignment, so the peak sits near lag 0, where the parabola is least biased.
    const double l = sign * correlationAt (best - 1), c = sign * correlationAt (best), r = sign * correlationAt (best + 1);
    const double bend = l - 2.0 * c + r;
    const double fraction = bend < 0.0 ? std::clamp (0.5 * (l - r) / bend, -0.5, 0.5) : 0.0;
    const double detection = applied + (double) best + fraction;
    lastDetection = (float) detection;
    lastScore = bestValue > 0.0f ? score : 0.0f;
    if (! (bestValue > 0.0f) || score < (gated ? trackedScore : acquireScore) || (! gated && rival >= ambiguousShare * bestValue))
    {
        tracker.miss (centre);
        if (tracker.following)
            delay.glideTowards ((float) offsetAtNextDecision(), frameHop, frameHop / 4);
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
    const double fadeFrames = (double) delay.fadeLength / (double) frameHop;
    const double lockAt = tracker.predictedAt (centre) + tracker.velocity * (2.75 + fadeFrames);
    delay.commitAlignment ((float) lockAt, polarity);
    tracker.startFollowing();
}

double MotionFrames::offsetAtNextDecision() const
{
    // The decision is three slots after its frame point, the next one a frame later; the
    // tracker's times are the frames' centres, two frame points before their own.
    const double ahead = 2.0 + (double) (slotsPerFrame - 1) / (double) slotsPerFrame + 1.0;
    return tracker.predictedAt (capturedFrame - 2) + tracker.velocity * ahead;
}
} // namespace brisquel
