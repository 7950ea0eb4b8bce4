// Preparation (every size, table, window, plan and the band layout), reset, Re-learn and
// the audio-thread side of a restore.
#include "AlignmentEngine.h"
#include "SincTable.h"

#include <algorithm>
#include <cmath>

namespace brisquel
{
namespace
{
constexpr float lowestBandHz = 25.0f;
constexpr float bandsPerOctave = 6.0f;

// Sets the size and overwrites every element, so preparing again at the same size leaves no old
// samples behind; resize alone would keep them. T is deduced from both the vector and the value,
// so the two types must match exactly, as in 0.0f for a vector of floats.
template <typename T>
void fill (std::vector<T>& v, size_t count, T value)
{
    v.assign (count, value);
}
} // namespace

void AlignmentEngine::prepare (double sr)
{
    // The old rate and the prepared flag are read before they are overwritten; the decision to
    // keep the band phasors further down compares against them.
    const double previousRate = sampleRate;
    const bool wasPrepared = prepared;
    sampleRate = (sr > 1000.0 && std::isfinite (sr)) ? sr : 48000.0;   // also catches NaN and infinity
    sincTable = &SincTable::instance();

    maxDelaySpan = rangeSamplesFor (sampleRate, 3) + delayMargin;   // the widest Range
    // The length has to be a power of two because lineMask wraps indices with a bitwise AND: a
    // need of 20048 samples becomes 32768, with mask 32767.
    const int lines = nextPowerOfTwo (2 * maxDelaySpan + 48);
    for (auto& line : trackLines)
        fill (line, (size_t) lines, 0.0f);
    fill (measureLine, (size_t) lines, 0.0f);
    lineMask = lines - 1;

    // The crossfade lasts 30 ms, 1440 samples at 48000 Hz. The floor of 64 takes over at very low
    // rates, where 2000 Hz would give only 60.
    fadeLength = std::max (64, (int) (sampleRate * 0.03));
    // One entry more than the length, so that the ramp holds both end points: 0 at index 0 and 1
    // at fadeLength.
    fadeRamp.resize ((size_t) fadeLength + 1);
    for (int i = 0; i <= fadeLength; ++i)
        fadeRamp[(size_t) i] = (float) (0.5 - 0.5 * std::cos (pi * i / fadeLength));

    frameSize = spectralFrameSizeFor (sampleRate);
    frameHop = frameSize / 4;
    frameMask = frameSize - 1;
    analysisSize = analysisSizeFor (sampleRate);
    analysisTransformSize = analysisSize;
    estimatorHop = analysisSize / 2;
    estimatorRingMask = analysisSize - 1;
    estimatorStepInterval = analysisSize / 16;

    const int referenceSize = nextPowerOfTwo (maxDelaySpan + frameSize + 16);
    fill (referenceLine, (size_t) referenceSize, 0.0f);
    referenceMask = referenceSize - 1;

    const auto n = (size_t) analysisSize;
    const auto half = n / 2 + 1;
    fill (estimatorReferenceRing, n, 0.0f);
    fill (estimatorTrackRing, n, 0.0f);
    analysisWindow.resize (n);
    // Dividing by n rather than n - 1 makes the Hann window periodic: two copies half a window
    // apart, the distance of estimatorHop, sum to 1.
    for (size_t i = 0; i < n; ++i)
        analysisWindow[i] = (float) (0.5 - 0.5 * std::cos (twoPi * (double) i / (double) n));
    analysisFft.init (log2Of (analysisSize));
    fill (frameReference, n, Complex {});
    fill (frameTrack, n, Complex {});
    fill (smoothedCross, half, Complex {});
    fill (smoothedReferencePower, half, 0.0f);
    fill (smoothedTrackPower, half, 0.0f);

    const auto u = (size_t) frameSize;
    const auto bins = u / 2 + 1;
    spectralFft.init (log2Of (frameSize));
    frameWindow.resize (u);
    for (size_t i = 0; i < u; ++i)
        frameWindow[i] = (float) std::sqrt (0.5 - 0.5 * std::cos (twoPi * (double) i / (double) u));
    for (int c = 0; c < 2; ++c)
    {
        fill (spectralInput[(size_t) c], u, 0.0f);
        fill (spectralOutput[(size_t) c], u, 0.0f);
    }
    fill (outputFrame, u, Complex {});
    fill (spectralTrackRing, u, 0.0f);
    fill (spectralReferenceRing, u, 0.0f);
    fill (spectralFrame, u, Complex {});
    fill (referenceSpectrum, bins, Complex {});
    fill (binCorrection, bins, Complex { 1.0f, 0.0f });

    // Needs sampleRate and frameSize, and sets the bandCount that sizes the per-band vectors
    // below, so it has to stay between the two.
    buildBandLayout();

    const auto bands = (size_t) bandCount;
    fill (bandCross, bands, Complex {});
    fill (frameBandCross, bands, Complex {});
    // Hosts prepare again for reasons of their own (a new block size, buses switched on after a
    // project was restored): at the same rate the band layout is the same, so the learned band
    // phases stay, like the offset and polarity. A new rate starts them afresh.
    const bool keepPhases = wasPrepared && sampleRate == previousRate && bandPhasor.size() == bands;
    if (! keepPhases)
        fill (bandPhasor, bands, Complex { 1.0f, 0.0f });
    fill (bandTrackEnergy, bands, 0.0f);
    fill (bandReferenceEnergy, bands, 0.0f);
    fill (frameBandTrackEnergy, bands, 0.0f);
    fill (frameBandReferenceEnergy, bands, 0.0f);

    publishedBandCount.store (bandCount);
    for (int i = 0; i < bandCount; ++i)
        publishedBandCentre[(size_t) i].store (bandCentres[(size_t) i]);

    // Decay per sample of a smoother with a 0.3 s time constant: at 48000 Hz a value falls to
    // about 37% after 14400 steps.
    meterCoefficient = std::exp (-1.0 / (0.3 * sampleRate));

    // No Range is in force yet. While baseDelay is 0, reset, Re-learn and a restore only store
    // offset and polarity instead of working out a delay from them.
    appliedRangeIndex = -1;
    baseDelay = 0;
    sharedSampleRate.store (sampleRate);
    sharedFrameSize.store (frameSize);
    // Has to be set before the call to reset, which returns at once on an unprepared engine.
    prepared = true;
    reset();
}

void AlignmentEngine::buildBandLayout()
{
    const auto bins = (size_t) frameSize / 2 + 1;
    fill (binBand, bins, -1);
    fill (binLowerBand, bins, 0);
    fill (binUpperBand, bins, 0);
    fill (binFraction, bins, 0.0f);

    // At 48000 Hz the 20000 Hz limit decides, since 0.45 of the rate is 21600; at 32000 Hz the
    // share does, with 14400.
    const auto top = (float) std::min (sampleRate * 0.45, 20000.0);
    bandCentres.clear();
    bandCentres.reserve (maxBands);
    for (int i = 0; i < maxBands; ++i)
    {
        // Centres double every six bands: band 0 is at 25 Hz, band 6 at 50 Hz, band 12 at 100 Hz.
        const float centre = std::pow (2.0f, (float) i / bandsPerOctave) * lowestBandHz;
        if (centre > top)
            break;
        bandCentres.push_back (centre);
    }
    bandCount = (int) bandCentres.size();
    fill (bandBinCount, (size_t) bandCount, 0);
    if (bandCount == 0)
        return;

    // First pass: fractional band position and nearest band of every bin but DC and Nyquist.
    std::vector<float> position (bins, 0.0f);
    const auto last = (float) (bandCount - 1);
    for (int k = 1; k < frameSize / 2; ++k)
    {
        // At 48000 Hz with a 4096 frame the bins are 11.7 Hz apart. Bin 3 (35.2 Hz) gets position
        // 2.95 and band 3, while bin 2 falls below 25 Hz and is clamped to band 0. Bands 1 and 2
        // therefore stay empty, which is why the second pass searches for populated neighbours.
        const auto p = (float) ((double) bandsPerOctave * std::log2 ((double) k * sampleRate / (double) frameSize / (double) lowestBandHz));
        const float q = p > last ? last : (p < 0.0f ? 0.0f : p);
        position[(size_t) k] = q;
        const int nearest = clampIndex ((int) std::lroundf (q), bandCount - 1);
        binBand[(size_t) k] = nearest;
        ++bandBinCount[(size_t) nearest];
    }

    // Second pass: the populated bands on either side, for the interpolation of the correction.
    for (int k = 1; k < frameSize / 2; ++k)
    {
        const float q = position[(size_t) k];
        int lo = -1;
        for (int b = std::min ((int) std::floor (q), bandCount - 1); b >= 0; --b)
            if (bandBinCount[(size_t) b] > 0)
            {
                lo = b;
                break;
            }
        int hi = -1;
        for (int b = (int) std::ceil (q); b < bandCount; ++b)
            if (bandBinCount[(size_t) b] > 0)
            {
                hi = b;
                break;
            }
        // Nothing populated lies below, so the upper band serves for both. One of the searches
        // always succeeds, because the bin's own nearest band is populated and is the floor or the
        // ceiling of q.
        if (lo == -1)
            lo = hi;
        binLowerBand[(size_t) k] = lo;
        if (hi == -1)
        {
            binUpperBand[(size_t) k] = lo;
            binFraction[(size_t) k] = 0.0f;
        }
        else
        {
            binUpperBand[(size_t) k] = hi;
            // Equal bands would divide by zero, as when q is a whole number. Otherwise the weight
            // spans the empty bands between: q = 2.95 between bands 0 and 3 gives 0.98.
            binFraction[(size_t) k] = hi == lo ? 0.0f : (q - (float) lo) / (float) (hi - lo);
        }
    }
}

// Empties the audio history and the smoothed sums but leaves the learned band phasors, offset and
// polarity as they are, unless a pending restore replaces them.
void AlignmentEngine::reset()
{
    if (! prepared)
        return;

    for (auto& line : trackLines)
        std::fill (line.begin(), line.end(), 0.0f);
    std::fill (measureLine.begin(), measureLine.end(), 0.0f);
    measureWriteIndex = 0;
    std::fill (referenceLine.begin(), referenceLine.end(), 0.0f);
    std::fill (estimatorReferenceRing.begin(), estimatorReferenceRing.end(), 0.0f);
    std::fill (estimatorTrackRing.begin(), estimatorTrackRing.end(), 0.0f);
    clearSmoothedSpectra();

    clearSpectralStreams();

    estimatorHopCounter = 0;
    estimatorRingIndex = 0;
    referenceWriteIndex = 0;
    lineWriteIndex = 0;
    estimatorState = 0;
    estimatorStepCounter = 0;
    agreementCount = 0;
    lastCandidateOffset = 1.0e9f;

    beforeCross = beforeTrackPower = beforeReferencePower = 0.0;
    afterCross = afterTrackPower = afterReferencePower = 0.0;

    // Comes before the delay and gain are settled below, so that a restored offset and polarity
    // take effect at once, without a crossfade.
    servePendingRestore();

    fading = false;
    if (baseDelay > 0)
    {
        offsetSamples = clampToRange (offsetSamples);
        // A positive offset shortens the delay: a baseDelay of 1000 and an offset of 120 give 880.
        // Current and target are set alike, so nothing glides.
        currentDelay = targetDelay = (float) baseDelay - offsetSamples;
    }
    currentGain = targetGain = (float) polarity;
}

// The smoothed spectra of the estimator and of the bands: forgotten by reset and Re-learn alike.
void AlignmentEngine::clearSmoothedSpectra()
{
    std::fill (smoothedCross.begin(), smoothedCross.end(), Complex {});
    std::fill (smoothedReferencePower.begin(), smoothedReferencePower.end(), 0.0f);
    std::fill (smoothedTrackPower.begin(), smoothedTrackPower.end(), 0.0f);
    std::fill (bandCross.begin(), bandCross.end(), Complex {});
    std::fill (bandTrackEnergy.begin(), bandTrackEnergy.end(), 0.0f);
    std::fill (bandReferenceEnergy.begin(), bandReferenceEnergy.end(), 0.0f);
}

void AlignmentEngine::clearLearning()
{
    clearSmoothedSpectra();
    std::fill (bandPhasor.begin(), bandPhasor.end(), Complex { 1.0f, 0.0f });

    estimatorState = 0;
    agreementCount = 0;
    lastCandidateOffset = 1.0e9f;
    publishedConfidence.exchange (0.0f);

    // A new alignment is committed only with a Range in force and no crossfade running.
    if (baseDelay > 0 && ! fading)
    {
        commitAlignment (0.0f, +1);
    }
    else
    {
        offsetSamples = 0.0f;   // a running crossfade completes towards its old target
        polarity = +1;
    }
}

// A state not marked valid changes nothing. Otherwise the band phasors are rebuilt from their
// angles first, then the alignment is committed or stored.
void AlignmentEngine::applyPendingRestore (const LearnedState& s)
{
    if (! s.valid)
        return;

    for (int i = 0; i < bandCount; ++i)
    {
        const float theta = (size_t) i < s.bandPhase.size() ? s.bandPhase[(size_t) i] : 0.0f;
        bandPhasor[(size_t) i] = std::isfinite (theta) ? Complex { std::cos (theta), std::sin (theta) }
                                                       : Complex { 1.0f, 0.0f };
    }

    // The offset is kept in seconds so that it fits any rate: 0.005 s is 240 samples at 48000 Hz
    // and 480 at 96000 Hz.
    auto offset = (float) (sampleRate * s.offsetSeconds);
    if (std::isnan (offset))
        offset = 0.0f;
    const int sign = s.polarity < 0 ? -1 : +1;
    if (baseDelay > 0)
    {
        // Ends a running crossfade first, so that commitAlignment starts from a settled state, the
        // condition clearLearning tests for.
        fading = false;
        commitAlignment (offset, sign);
    }
    else
    {
        offsetSamples = offset;   // applyRange clamps it when the first block arrives
        polarity = sign;
    }
}
} // namespace brisquel
