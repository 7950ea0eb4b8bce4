// The engine's block routine, the per-sample analysis step, the group members' feed, the
// snapshot at the end of a block and the latency.
#include "AlignmentEngine.h"

#include <algorithm>
#include <cmath>

namespace brisquel
{
namespace
{
constexpr float sampleLimit = 1000.0f;      // far above full scale, but keeps every sum finite
// The estimator moves the alignment after this many agreeing cycles; as many that agree with
// the alignment in force confirm it without a move.
constexpr int32_t agreementsToConfirm = 2;
constexpr float confirmationTolerance = 0.5f;   // samples: what the estimator counts as agreeing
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
        const auto channel = (size_t) c;
        std::fill (delay.trackLines[channel].begin(), delay.trackLines[channel].end(), 0.0f);
        std::fill (phaseCorrection.spectralInput[channel].begin(), phaseCorrection.spectralInput[channel].end(), 0.0f);
        std::fill (phaseCorrection.spectralOutput[channel].begin(), phaseCorrection.spectralOutput[channel].end(), 0.0f);
    }
    activeTrackChannels = tc;

    if (clearRequested.exchange (false))
        clearLearning();
    servePendingRestore();

    if (s.rangeIndex != delay.appliedRangeIndex || s.spectral != spectralMode)
    {
        const int r = clampIndex (s.rangeIndex, 3);
        if (r != delay.appliedRangeIndex)
        {
            delay.applyRange (r, sampleRate);
            estimator.forgetCandidate();   // a candidate of the old Range has nothing to agree with
        }
        if (s.spectral != spectralMode)
        {
            spectralMode = s.spectral;
            phaseCorrection.clearSpectralStreams();
        }
    }

    delay.applyPolarityOverride (s);

    const float wt = 1.0f / (float) tc;
    const float wr = rc > 0 ? 1.0f / (float) rc : 0.0f;

    auto& d = delay;
    float y[2] = { 0.0f, 0.0f };
    float out[2] = { 0.0f, 0.0f };
    OutputDelay::TapRead reads[OutputDelay::maxReads];
    float readValues[OutputDelay::maxReads];
    float scratch[OutputDelay::maxReads][32];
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
        const bool fadingNow = d.fading;
        int count = 0;
        for (int c = 0; c < tc; ++c)
        {
            float* line = d.trackLines[(size_t) c].data();
            line[d.lineWriteIndex] = y[c];
            reads[count] = d.prepareRead (line, d.lineWriteIndex, d.currentDelay, scratch[count]);
            ++count;
            if (fadingNow)
            {
                reads[count] = d.prepareRead (line, d.lineWriteIndex, d.targetDelay, scratch[count]);
                ++count;
            }
        }
        if (analyse)
        {
            reads[count] = d.prepareRead (d.measureLine.data(), d.measureWriteIndex, d.measurementDelay(), scratch[count]);
            ++count;
        }
        OutputDelay::sumTapReads (reads, count, readValues);

        if (analyse)
            analysisEnd (refMono, readValues[count - 1], s);

        const int perChannel = fadingNow ? 2 : 1;
        for (int c = 0; c < tc; ++c)
        {
            if (fadingNow)
            {
                const float g = d.fadeRamp[(size_t) d.fadePosition];
                const float a = readValues[c * perChannel] * d.currentGain;
                const float b = readValues[c * perChannel + 1] * d.targetGain;
                out[c] = a + g * (b - a);
            }
            else
            {
                out[c] = readValues[c] * d.currentGain;
            }
        }
        if (fadingNow && ++d.fadePosition > d.fadeLength)
        {
            d.currentDelay = d.targetDelay;
            d.currentGain = d.targetGain;
            d.fading = false;
        }
        d.lineWriteIndex = (d.lineWriteIndex + 1) & d.lineMask;

        if (spectralMode)
            phaseCorrection.spectralOutputFeed (out, tc, s);

        for (int c = 0; c < tc; ++c)
            trackChannels[c][i] = out[c];
    }

    publishStatus (s);
}

void AlignmentEngine::analysisStep (float r, float x, const AlignSettings& s)
{
    analysisBegin (r, x, s);
    analysisEnd (r, delay.readFractional (delay.measureLine.data(), delay.measureWriteIndex, delay.measurementDelay()), s);
}

// The analysis step up to the measurement read: "before" meters, the estimator (which may
// commit a new alignment), and the mono track into the measurement line.
void AlignmentEngine::analysisBegin (float r, float x, const AlignSettings& s)
{
    meters.addBefore (r, x);
    estimator.estimatorFeed (r, x, s, sampleRate, delay, snapshot);
    delay.writeMeasured (x);
}

// The rest, given the measurement line read at the committed alignment (no crossfade there).
void AlignmentEngine::analysisEnd (float r, float measured, const AlignSettings& s)
{
    const float correctedTrack = delay.correctedMeasurement (measured);
    const float delayedReference = delay.delayedReference (r);
    meters.addAfter (delayedReference, correctedTrack);

    // The spectral stage's band state follows every change of the measured alignment, whoever
    // made it (the estimator, the override, a Range's clamp), in either mode.
    auto& spectral = phaseCorrection;
    if (delay.offsetSamples != spectral.learnedOffset || delay.polarity != spectral.learnedPolarity)
        spectral.followAlignment (delay.offsetSamples, delay.polarity, s.hold, delay.fading ? delay.fadeLength : 0);
    if (! spectral.alignmentConfirmed && estimatorConfirmsAlignment())
        spectral.alignmentConfirmed = true;

    if (spectralMode)
        phaseCorrection.spectralAnalysisFeed (correctedTrack, delayedReference, s, sampleRate, snapshot);
}

bool AlignmentEngine::estimatorConfirmsAlignment() const
{
    return estimator.agreementCount >= agreementsToConfirm && estimator.lastCandidatePolarity == delay.polarity
           && std::fabs (estimator.lastCandidateOffset - delay.offsetSamples) <= confirmationTolerance;
}

void AlignmentEngine::feedAnalysis (const float* reference, const float* own, int count, const AlignSettings& s)
{
    if (! prepared || reference == nullptr || own == nullptr || count <= 0 || delay.baseDelay <= 0)
        return;
    for (int i = 0; i < count; ++i)
        analysisStep (sanitizeSample (reference[i]), sanitizeSample (own[i]), s);
}

void AlignmentEngine::publishStatus (const AlignSettings& s)
{
    meters.mendIfNotFinite();

    snapshot.publishedCorrelationBefore.exchange (meters.correlationBefore());
    float after = meters.correlationAfter();
    if (spectralMode && phaseCorrection.spectralCorrelationValid)
        after = phaseCorrection.spectralCorrelation;
    snapshot.publishedCorrelationAfter.exchange (after);
    snapshot.publishedReferencePresent.exchange (meters.referencePresent());
    snapshot.publishedTrackPresent.exchange (meters.trackPresent());
    snapshot.publishedOffsetSamples.exchange (delay.offsetSamples);
    snapshot.publishedOffsetMs.exchange ((float) ((double) delay.offsetSamples * 1000.0 / sampleRate));
    snapshot.publishedPolarity.exchange (delay.polarity);

    float amount = std::isfinite (s.amount) ? s.amount : 0.0f;
    amount = amount < 0.0f ? 0.0f : (amount > 1.0f ? 1.0f : amount);
    phaseCorrection.publishBands (amount, snapshot);
}
} // namespace brisquel
