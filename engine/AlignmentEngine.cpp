// The engine's block routine, the per-sample analysis step, the meters and the snapshot.
#include "AlignmentEngine.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace brisquel
{
namespace
{
constexpr float sampleLimit = 1000.0f;      // far above full scale, but keeps every sum finite
constexpr double silentPower = 1.0e-10;     // below this a correlation means nothing
constexpr double presentPower = 1.0e-9;     // smoothed power that counts as a signal being there
} // namespace

float sanitizeSample (float x)
{
    if (! std::isfinite (x))
        return 0.0f;
    return x < -sampleLimit ? -sampleLimit : (x > sampleLimit ? sampleLimit : x);
}

void sanitizeSamples (float* samples, int count)
{
    for (int i = 0; i < count; ++i)
        samples[i] = sanitizeSample (samples[i]);
}

float correlation (double cross, double powerA, double powerB)
{
    if (! (powerA > silentPower && powerB > silentPower))
        return 0.0f;
    double c = cross / std::sqrt (powerA * powerB);
    c = c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c);
    return (float) c;
}

int AlignmentEngine::computeLatency (const AlignSettings& s) const
{
    const double rate = sharedSampleRate.load();
    const int frame = sharedFrameSize.load();
    return latencyFor (rate, frame > 0 ? frame : spectralFrameSizeFor (rate), s);
}

void AlignmentEngine::process (float* const* trackChannels, int trackCount,
                               const float* const* referenceChannels, int referenceCount,
                               int n, const AlignSettings& s)
{
    if (! prepared || trackChannels == nullptr || n < 1)
        return;
    const int tc = clampIndex (trackCount, 2);
    if (tc == 0)
        return;
    const int rc = referenceChannels == nullptr ? 0 : clampIndex (referenceCount, 2);

    // A channel that was not processed for a while (stereo mode on, then off) holds old audio
    // in its lines; it starts again from silence instead of replaying it.
    for (int c = activeTrackChannels; c < tc; ++c)
    {
        std::fill (trackLines[(size_t) c].begin(), trackLines[(size_t) c].end(), 0.0f);
        std::fill (spectralInput[(size_t) c].begin(), spectralInput[(size_t) c].end(), 0.0f);
        std::fill (spectralOutput[(size_t) c].begin(), spectralOutput[(size_t) c].end(), 0.0f);
    }
    activeTrackChannels = tc;

    if (clearRequested.exchange (false))
        clearLearning();
    servePendingRestore();

    if (s.rangeIndex != appliedRangeIndex || s.spectral != spectralMode)
    {
        const int r = clampIndex (s.rangeIndex, 3);
        if (r != appliedRangeIndex)
            applyRange (r);
        if (s.spectral != spectralMode)
        {
            spectralMode = s.spectral;
            clearSpectralStreams();
        }
    }

    applyPolarityOverride (s);

    const float wt = 1.0f / (float) tc;
    const float wr = rc > 0 ? 1.0f / (float) rc : 0.0f;

    float y[2] = { 0.0f, 0.0f };
    float out[2] = { 0.0f, 0.0f };
    TapRead reads[maxReads];
    float readValues[maxReads];
    float scratch[maxReads][32];
    for (int i = 0; i < n; ++i)
    {
        float sum = 0.0f;
        for (int c = 0; c < tc; ++c)
        {
            y[c] = sanitizeSample (trackChannels[c][i]);
            sum += y[c];
        }
        const float trackMono = wt * sum;

        float refMono = 0.0f;
        const bool analyse = rc >= 1;
        if (analyse)
        {
            float refSum = 0.0f;
            for (int c = 0; c < rc; ++c)
                refSum += sanitizeSample (referenceChannels[c][i]);
            refMono = wr * refSum;
            analysisBegin (refMono, trackMono, s);   // may commit: the reads below already follow it
        }

        // Track output step: write, read at the delay in use (two readings while fading). The
        // measurement path's read of this sample joins the same batch.
        const bool fadingNow = fading;
        int count = 0;
        for (int c = 0; c < tc; ++c)
        {
            float* line = trackLines[(size_t) c].data();
            line[lineWriteIndex] = y[c];
            reads[count] = prepareRead (line, lineWriteIndex, currentDelay, scratch[count]);
            ++count;
            if (fadingNow)
            {
                reads[count] = prepareRead (line, lineWriteIndex, targetDelay, scratch[count]);
                ++count;
            }
        }
        if (analyse)
        {
            reads[count] = prepareRead (measureLine.data(), measureWriteIndex, (float) baseDelay - offsetSamples, scratch[count]);
            ++count;
        }
        sumTapReads (reads, count, readValues);

        if (analyse)
            analysisEnd (refMono, readValues[count - 1], s);

        const int perChannel = fadingNow ? 2 : 1;
        for (int c = 0; c < tc; ++c)
        {
            if (fadingNow)
            {
                const float g = fadeRamp[(size_t) fadePosition];
                const float a = readValues[c * perChannel] * currentGain;
                const float b = readValues[c * perChannel + 1] * targetGain;
                out[c] = a + g * (b - a);
            }
            else
            {
                out[c] = readValues[c] * currentGain;
            }
        }
        if (fadingNow && ++fadePosition > fadeLength)
        {
            currentDelay = targetDelay;
            currentGain = targetGain;
            fading = false;
        }
        lineWriteIndex = (lineWriteIndex + 1) & lineMask;

        if (spectralMode)
            spectralOutputFeed (out, tc, s);

        for (int c = 0; c < tc; ++c)
            trackChannels[c][i] = out[c];
    }

    publishStatus (s);
}

void AlignmentEngine::analysisStep (float r, float x, const AlignSettings& s)
{
    analysisBegin (r, x, s);
    const float measured = readFractional (measureLine.data(), measureWriteIndex, (float) baseDelay - offsetSamples);
    analysisEnd (r, measured, s);
}

// The analysis step up to the measurement read: "before" meters, the estimator (which may
// commit a new alignment), and the mono track into the measurement line.
void AlignmentEngine::analysisBegin (float r, float x, const AlignSettings& s)
{
    const double c = meterCoefficient;
    const double rd0 = r, x0 = x;
    beforeCross = rd0 * (x0 * (1.0 - c)) + c * beforeCross;
    beforeTrackPower = x0 * (x0 * (1.0 - c)) + c * beforeTrackPower;
    beforeReferencePower = rd0 * (1.0 - c) * rd0 + c * beforeReferencePower;

    estimatorFeed (r, x, s);

    measureLine[(size_t) measureWriteIndex] = x;
}

// The rest, given the measurement line read at the committed alignment (no crossfade there).
void AlignmentEngine::analysisEnd (float r, float measured, const AlignSettings& s)
{
    const float xc = (float) polarity * measured;
    measureWriteIndex = (measureWriteIndex + 1) & lineMask;

    referenceLine[(size_t) referenceWriteIndex] = r;
    const float rd = referenceLine[(size_t) ((referenceWriteIndex - baseDelay) & referenceMask)];
    referenceWriteIndex = (referenceWriteIndex + 1) & referenceMask;

    const double c = meterCoefficient;
    const double xcd = xc, rdd = rd;
    afterCross = c * afterCross + rdd * (xcd * (1.0 - c));
    afterTrackPower = xcd * (xcd * (1.0 - c)) + c * afterTrackPower;
    afterReferencePower = rdd * (1.0 - c) * rdd + c * afterReferencePower;

    if (spectralMode)
        spectralAnalysisFeed (xc, rd, s);
}

void AlignmentEngine::feedAnalysis (const float* reference, const float* own, int count, const AlignSettings& s)
{
    if (! prepared || reference == nullptr || own == nullptr || count <= 0 || baseDelay <= 0)
        return;
    for (int i = 0; i < count; ++i)
        analysisStep (sanitizeSample (reference[i]), sanitizeSample (own[i]), s);
}

void AlignmentEngine::publishStatus (const AlignSettings& s)
{
    if (! std::isfinite (afterTrackPower) || ! std::isfinite (beforeTrackPower))
        beforeCross = beforeTrackPower = beforeReferencePower = afterCross = afterTrackPower = afterReferencePower = 0.0;

    publishedCorrelationBefore.exchange (correlation (beforeCross, beforeTrackPower, beforeReferencePower));
    float after = correlation (afterCross, afterTrackPower, afterReferencePower);
    if (spectralMode && spectralCorrelationValid)
        after = spectralCorrelation;
    publishedCorrelationAfter.exchange (after);
    publishedReferencePresent.exchange (beforeReferencePower > presentPower);
    publishedTrackPresent.exchange (beforeTrackPower > presentPower);
    publishedOffsetSamples.exchange (offsetSamples);
    publishedOffsetMs.exchange ((float) ((double) offsetSamples * 1000.0 / sampleRate));
    publishedPolarity.exchange (polarity);

    float amount = std::isfinite (s.amount) ? s.amount : 0.0f;
    amount = amount < 0.0f ? 0.0f : (amount > 1.0f ? 1.0f : amount);
    publishBands (amount);
}

void AlignmentEngine::servePendingRestore()
{
    // Only tried, never waited for: when the loading thread holds the lock, the next block serves it.
    if (restorePending.load() && ! restoreLock.exchange (true))
    {
        applyPendingRestore (pendingRestore);
        restorePending.exchange (false);
        restoreLock.exchange (false);
    }
}

LearnedState AlignmentEngine::getLearnedState() const
{
    LearnedState state;
    state.valid = true;
    state.offsetSeconds = (double) publishedOffsetSamples.load() / sharedSampleRate.load();
    state.polarity = publishedPolarity.load();
    const int n = publishedBandCount.load();
    for (int i = 0; i < n && i < maxBands; ++i)
        state.bandPhase.push_back (publishedBandPhase[(size_t) i].load());
    return state;
}

void AlignmentEngine::setLearnedState (const LearnedState& state)
{
    // The audio side only ever tries this flag, so waiting here never blocks audio.
    while (restoreLock.exchange (true))
        std::this_thread::yield();
    pendingRestore = state;
    restorePending.exchange (true);
    restoreLock.exchange (false);

    if (state.valid)
    {
        publishedOffsetSamples.store ((float) (sharedSampleRate.load() * state.offsetSeconds));
        publishedOffsetMs.store ((float) (state.offsetSeconds * 1000.0));
        publishedPolarity.store (state.polarity < 0 ? -1 : +1);
        const size_t n = state.bandPhase.size() < (size_t) maxBands ? state.bandPhase.size() : (size_t) maxBands;
        for (size_t i = 0; i < n; ++i)
            publishedBandPhase[i].store (state.bandPhase[i]);
    }
}
} // namespace brisquel
