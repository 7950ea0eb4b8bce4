// The engine's block routine, the per-sample analysis step, the group members' feed, the
// snapshot at the end of a block and the latency.
#include "AlignmentEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brisquel
{
namespace
{
// The estimator moves the alignment after this many agreeing cycles; as many that agree with
// the alignment in force confirm it without a move.
constexpr int32_t agreementsToConfirm = 2;
constexpr float confirmationTolerance = 0.5f;   // samples: what the estimator counts as agreeing

constexpr int chunkLength = AlignmentEngine::chunkLength;

// out[i] = weight x (0 + channel 0 + channel 1 ...), summed in channel order.
void mixToMono (const float (*channels)[chunkLength], int channelCount, float weight, float* out, int count)
{
    for (int i = 0; i < count; ++i)
    {
        float sum = 0.0f;
        for (int c = 0; c < channelCount; ++c)
            sum += channels[c][i];
        out[i] = weight * sum;
    }
}
}   // namespace

float sanitizeSample (float x)
{
    if (! std::isfinite (x))
        return 0.0f;
    return x < -sampleLimit ? -sampleLimit : (x > sampleLimit ? sampleLimit : x);
}

void sanitizeSamples (float* samples, int count) { sanitizeBlock (samples, samples, count); }

int AlignmentEngine::computeLatency (const AlignSettings& s) const
{
    const double rate = sharedSampleRate.load();
    const int frame = sharedFrameSize.load();
    return latencyFor (rate, frame > 0 ? frame : spectralFrameSizeFor (rate), s);
}

void AlignmentEngine::process (float* const* trackChannels, int trackCount,
                               const float* const* referenceChannels, int referenceCount,
                               int n, const AlignSettings& s, float* const* inputCopy)
{
    if (trackChannels == nullptr || n < 1)
        return;
    const int tc = clampIndex (trackCount, 2);
    if (tc == 0)
        return;
    if (! prepared)
    {
        if (inputCopy != nullptr)
            for (int c = 0; c < tc; ++c)
                sanitizeBlock (trackChannels[c], inputCopy[c], n);
        return;
    }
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

    // Looked at first, taken by exchange only when set: the exchange is a locked instruction.
    if (clearRequested.load (std::memory_order_relaxed) && clearRequested.exchange (false))
        clearLearning();
    servePendingRestore();

    if (s.rangeIndex != delay.appliedRangeIndex || s.spectral != spectralMode)
    {
        const int r = clampIndex (s.rangeIndex, widestRange);
        if (r != delay.appliedRangeIndex)
        {
            delay.applyRange (r, sampleRate);
            estimator.forgetCandidate();   // a candidate of the old Range has nothing to agree with
            estimator.framesServeRange = estimator.servesRange (sampleRate, r);
            if (! estimator.framesServeRange)
                estimator.abandonCycle();   // its frames cannot hold the new Range's lags
            motion.clearLearning();
        }
        if (s.spectral != spectralMode)
        {
            spectralMode = s.spectral;
            phaseCorrection.clearSpectralStreams (estimator.estimatorHopCounter % std::max (1, estimator.estimatorStepInterval));
        }
    }

    if (! estimator.framesServeRange)
        takeOfferedEstimator();   // until provideRange's arrives, the estimator waits
    delay.applyPolarityOverride (s);
    if (s.hold)
        delay.stopGlide();   // HOLD freezes the alignment where it is, also in the middle of a glide

    const float wt = 1.0f / (float) tc;
    const float wr = rc > 0 ? 1.0f / (float) rc : 0.0f;
    const bool analyse = rc >= 1;

    float y[2][chunkLength];
    float references[2][chunkLength];
    float trackMono[chunkLength];
    float referenceMono[chunkLength];
    for (int start = 0; start < n; start += chunkLength)
    {
        const int m = std::min (chunkLength, n - start);
        for (int c = 0; c < tc; ++c)
            sanitizeBlock (trackChannels[c] + start, y[c], m);
        if (inputCopy != nullptr)
            for (int c = 0; c < tc; ++c)
                std::copy_n (y[c], m, inputCopy[c] + start);
        mixToMono (y, tc, wt, trackMono, m);
        if (analyse)
        {
            for (int c = 0; c < rc; ++c)
                sanitizeBlock (referenceChannels[c] + start, references[c], m);
            mixToMono (references, rc, wr, referenceMono, m);
        }

        // Runs that hold no estimator event and do not pass the end of a crossfade, analysed and
        // then put through the delay; the sample of an event alone, so that a commit it makes
        // holds from that sample's output on.
        for (int i = 0; i < m;)
        {
            int count = std::min ({ m - i, delay.samplesLeftInFade(), delay.samplesLeftInGlide() });
            if (analyse)
            {
                count = std::min (count, estimator.samplesBeforeEvent());
                if (count == 0)
                {
                    analysisStep (referenceMono[i], trackMono[i], s);
                    count = 1;
                }
                else
                {
                    analysisRun (referenceMono + i, trackMono + i, count, s);
                }
            }
            const float* in[2] = { y[0] + i, y[1] + i };
            float* out[2] = { trackChannels[0] + start + i, tc > 1 ? trackChannels[1] + start + i : nullptr };
            delay.trackOutputRun (in, out, tc, count);
            if (spectralMode)
                phaseCorrection.spectralOutputRun (out, tc, count, s);
            i += count;
        }
    }

    publishStatus (s);
}

void AlignmentEngine::analyse (const float* r, const float* x, int count, const AlignSettings& s)
{
    for (int i = 0; i < count;)
    {
        const int run = std::min (count - i, estimator.samplesBeforeEvent());
        if (run == 0)
        {
            analysisStep (r[i], x[i], s);
            ++i;
        }
        else
        {
            analysisRun (r + i, x + i, run, s);
            i += run;
        }
    }
}

// "Before" meters, the estimator's rings, the measurement path at the committed alignment, "after"
// meters and, in Time + Spectral mode, the spectral analysis, for a run without an estimator event.
void AlignmentEngine::analysisRun (const float* r, const float* x, int count, const AlignSettings& s)
{
    float corrected[chunkLength], delayed[chunkLength];
    meters.addBeforeRun (r, x, count);
    estimator.feedRun (r, x, count);
    delay.measureRun (x, corrected, count);
    delay.delayedReferenceRun (r, delayed, count);
    meters.addAfterRun (delayed, corrected, count);
    spectralFollowsAlignment (s);   // nothing in a run changes the alignment: once is enough
    if (spectralMode)
        phaseCorrection.spectralAnalysisRun (corrected, delayed, count, s, sampleRate, snapshot);
    motion.run (corrected, delayed, count, s, delay);
}

// One pair whose sample reaches a capture point or a step: the estimator may commit a new
// alignment, which the measurement path of this same sample already follows.
void AlignmentEngine::analysisStep (float r, float x, const AlignSettings& s)
{
    meters.addBeforeRun (&r, &x, 1);
    estimator.estimatorFeed (r, x, s, sampleRate, delay, motion.tracker, snapshot);
    float corrected, delayed;
    delay.measureRun (&x, &corrected, 1);
    delay.delayedReferenceRun (&r, &delayed, 1);
    meters.addAfterRun (&delayed, &corrected, 1);
    spectralFollowsAlignment (s);
    if (spectralMode)
        phaseCorrection.spectralAnalysisRun (&corrected, &delayed, 1, s, sampleRate, snapshot);
    motion.run (&corrected, &delayed, 1, s, delay);
}

// The spectral stage's band state follows every change of the measured alignment, whoever made
// it (the estimator, the override, a Range's clamp), in either mode.
void AlignmentEngine::spectralFollowsAlignment (const AlignSettings& s)
{
    auto& spectral = phaseCorrection;
    if (delay.glideMoved && delay.polarity == spectral.learnedPolarity)
    {
        // A glide follows a source that moves: the measurement path moved with the output, so the
        // pair the bands were learned from is still lined up (a commit, which moves the alignment
        // under a still source, turns them instead).
        if (delay.offsetSamples != spectral.learnedOffset)
            spectral.followGlide (delay.offsetSamples);
    }
    else if (delay.offsetSamples != spectral.learnedOffset || delay.polarity != spectral.learnedPolarity)
        spectral.followAlignment (delay.offsetSamples, delay.polarity, s.hold, delay.fading ? delay.fadeLength : 0);
    if (! spectral.alignmentConfirmed && estimatorConfirmsAlignment())
        spectral.alignmentConfirmed = true;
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
    float r[chunkLength], x[chunkLength];
    for (int start = 0; start < count; start += chunkLength)
    {
        const int m = std::min (chunkLength, count - start);
        sanitizeBlock (reference + start, r, m);
        sanitizeBlock (own + start, x, m);
        analyse (r, x, m, s);
    }
}

namespace
{
// A slot is exchanged only when the value differs from what it holds, bit for bit: most blocks
// change few of them, and each exchange is a locked instruction. What a reader sees is the same.
template <typename T>
void publishValue (std::atomic<T>& slot, T value)
{
    const T held = slot.load (std::memory_order_relaxed);
    if (std::memcmp (&held, &value, sizeof (T)) != 0)
        slot.exchange (value);
}
}   // namespace

void AlignmentEngine::publishStatus (const AlignSettings& s)
{
    meters.mendIfNotFinite();

    publishValue (snapshot.publishedCorrelationBefore, meters.correlationBefore());
    float after = meters.correlationAfter();
    if (spectralMode && phaseCorrection.spectralCorrelationValid)
        after = phaseCorrection.spectralCorrelation;
    publishValue (snapshot.publishedCorrelationAfter, after);
    publishValue (snapshot.publishedReferencePresent, meters.referencePresent());
    publishValue (snapshot.publishedTrackPresent, meters.trackPresent());
    publishValue (snapshot.publishedOffsetSamples, delay.offsetSamples);
    publishValue (snapshot.publishedOffsetMs, (float) ((double) delay.offsetSamples * 1000.0 / sampleRate));
    publishValue (snapshot.publishedPolarity, delay.polarity);
    publishValue (snapshot.publishedFollowing, motion.tracker.following);

    float amount = std::isfinite (s.amount) ? s.amount : 0.0f;
    amount = amount < 0.0f ? 0.0f : (amount > 1.0f ? 1.0f : amount);
    phaseCorrection.publishBands (amount, snapshot);
}
}   // namespace brisquel
