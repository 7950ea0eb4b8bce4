// The spectral stage's preparation: transform plan, windows, rings, the 1/6-octave band layout
// and the per-band state; and its resets, Re-learn and the band phases of a restore.
#include "PhaseCorrection.h"

#include <algorithm>
#include <cmath>

namespace brisquel
{
namespace
{
constexpr float lowestBandHz = 25.0f;
constexpr float bandsPerOctave = 6.0f;
constexpr double highestBandShare = 0.45;   // of the rate: the top bands stay clear of Nyquist
constexpr double highestBandHz = 20000.0;
// A band is turned as one only while the turn differs by less than this across its bins; beyond,
// its sum of bins points nowhere in particular and is cleared instead.
constexpr double widestTurnAcrossBand = 0.5 * pi;
// Before the first confirmed alignment the pair was not known to be aligned: a band keeps what it
// measured, turned, only where its sum of bins cannot end up further than this from the turn at its
// centre (half the turn's spread across the band): 0.01 rad leaves -40 dB against the right
// correction. Elsewhere it starts again (measured: turning it all smears the seconds after a lock).
constexpr double firstLockError = 0.01;
}   // namespace

void PhaseCorrection::prepare (double sampleRate, bool keepLearnedPhases)
{
    frameSize = spectralFrameSizeFor (sampleRate);
    frameHop = frameSize / 4;
    frameMask = frameSize - 1;

    const auto u = (size_t) frameSize;
    const auto bins = u / 2 + 1;
    spectralFft.init (log2Of (frameSize));
    monoFft.init (log2Of (frameSize));
    frameWindow.resize (u);
    for (size_t i = 0; i < u; ++i)
        frameWindow[i] = (float) std::sqrt (0.5 - 0.5 * std::cos (twoPi * (double) i / (double) u));
    for (int c = 0; c < 2; ++c)
    {
        spectralInput[(size_t) c].assign (u, 0.0f);
        spectralOutput[(size_t) c].assign (u, 0.0f);
    }
    outputFrame.assign (u, Complex {});
    spectralTrackRing.assign (u, 0.0f);
    spectralReferenceRing.assign (u, 0.0f);
    spectralFrame.assign (u, Complex {});
    referenceSpectrum.assign (bins, Complex {});
    binCorrection.assign (bins, identity);

    buildBandLayout (sampleRate);

    const auto bands = (size_t) bandCount;
    bandCross.assign (bands, Complex {});
    frameBandCross.assign (bands, Complex {});
    // Hosts prepare again for reasons of their own (a new block size, buses switched on after a
    // project was restored): at the same rate the band layout is the same, so the learned band
    // phases stay, like the offset and polarity. A new rate starts them afresh.
    if (! (keepLearnedPhases && bandPhasor.size() == bands))
    {
        bandPhasor.assign (bands, identity);
        alignmentConfirmed = false;
    }
    bandTrackEnergy.assign (bands, 0.0f);
    bandReferenceEnergy.assign (bands, 0.0f);
    frameBandTrackEnergy.assign (bands, 0.0f);
    frameBandReferenceEnergy.assign (bands, 0.0f);
}

void PhaseCorrection::buildBandLayout (double sampleRate)
{
    const auto bins = (size_t) frameSize / 2 + 1;
    binBand.assign (bins, -1);
    binLowerBand.assign (bins, 0);
    binUpperBand.assign (bins, 0);
    binFraction.assign (bins, 0.0f);

    const auto top = (float) std::min (sampleRate * highestBandShare, highestBandHz);
    bandCentres.clear();
    bandCentres.reserve (maxBands);
    for (int i = 0; i < maxBands; ++i)
    {
        const float centre = std::pow (2.0f, (float) i / bandsPerOctave) * lowestBandHz;
        if (centre > top)
            break;
        bandCentres.push_back (centre);
    }
    bandCount = (int) bandCentres.size();
    bandBinCount.assign ((size_t) bandCount, 0);
    if (bandCount == 0)
        return;

    // First pass: fractional band position and nearest band of every bin but DC and Nyquist.
    std::vector<float> position (bins, 0.0f);
    const auto last = (float) (bandCount - 1);
    for (int k = 1; k < frameSize / 2; ++k)
    {
        const auto p = (float) ((double) bandsPerOctave * std::log2 ((double) k * sampleRate / (double) frameSize / (double) lowestBandHz));
        const float q = p > last ? last : (p < 0.0f ? 0.0f : p);
        position[(size_t) k] = q;
        const int nearest = clampIndex ((int) std::lroundf (q), bandCount - 1);
        binBand[(size_t) k] = nearest;
        ++bandBinCount[(size_t) nearest];
    }

    // Each band's bins in a row (the nearest band grows with the bin): band b holds bins
    // bandFirstBin[b] .. bandFirstBin[b + 1] - 1.
    bandFirstBin.assign ((size_t) bandCount + 1, frameSize / 2);
    for (int b = bandCount - 1, k = frameSize / 2 - 1; b >= 0; --b)
    {
        while (k >= 1 && binBand[(size_t) k] >= b)
            --k;
        bandFirstBin[(size_t) b] = k + 1;
    }

    // The centre and width of each band's bins, for turning its state when the alignment moves.
    bandOmega.assign ((size_t) bandCount, 0.0f);
    bandSpread.assign ((size_t) bandCount, 0.0f);
    const double radiansPerBin = twoPi / (double) frameSize;
    for (int b = 0, k = 1; b < bandCount; ++b)
    {
        while (k < frameSize / 2 && binBand[(size_t) k] < b)
            ++k;
        const int first = k;
        while (k < frameSize / 2 && binBand[(size_t) k] == b)
            ++k;
        if (k > first)
        {
            bandOmega[(size_t) b] = (float) (0.5 * (double) (first + k - 1) * radiansPerBin);
            bandSpread[(size_t) b] = (float) ((double) (k - first) * radiansPerBin);
        }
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
            binFraction[(size_t) k] = hi == lo ? 0.0f : (q - (float) lo) / (float) (hi - lo);
        }
    }
}

void PhaseCorrection::reset()
{
    clearSmoothedBands();
    clearSpectralStreams (0);   // the estimator's grid starts again at this sample too
}

void PhaseCorrection::clearLearning()
{
    clearSmoothedBands();
    std::fill (bandPhasor.begin(), bandPhasor.end(), identity);
    alignmentConfirmed = false;
}

void PhaseCorrection::clearSmoothedBands()
{
    std::fill (bandCross.begin(), bandCross.end(), Complex {});
    std::fill (bandTrackEnergy.begin(), bandTrackEnergy.end(), 0.0f);
    std::fill (bandReferenceEnergy.begin(), bandReferenceEnergy.end(), 0.0f);
}

void PhaseCorrection::clearSpectralStreams (int estimatorPhase)
{
    for (auto& ring : spectralInput)
        std::fill (ring.begin(), ring.end(), 0.0f);
    for (auto& ring : spectralOutput)
        std::fill (ring.begin(), ring.end(), 0.0f);
    std::fill (spectralTrackRing.begin(), spectralTrackRing.end(), 0.0f);
    std::fill (spectralReferenceRing.begin(), spectralReferenceRing.end(), 0.0f);
    spectralRingIndex = spectralAnalysisIndex = 0;
    // The counters count towards the next frame at frameHop; ahead of the estimator's by k,
    // a frame comes k samples before its event. Which samples a frame covers does not change
    // the output: every sample is read out when four frames over it are in, whatever their phase.
    const int phase = frameHop > 0 ? ((estimatorPhase % frameHop) + frameHop) % frameHop : 0;
    // The estimator's events fall every quarter hop; the analysis frame comes an eighth of a hop
    // after one, its finish a quarter hop later, the output frame half a hop after the analysis.
    spectralHopCounter = frameHop > 0 ? (phase + 3 * frameHop / 8) % frameHop : 0;
    spectralAnalysisCounter = frameHop > 0 ? (phase + 7 * frameHop / 8) % frameHop : 0;
    spectralCorrelationValid = correlationPending = false;
    staleAnalysisSamples = outgoingSamples = 0;   // no audio of an earlier alignment is left in the rings
}

void PhaseCorrection::restoreBandPhases (const std::vector<float>& bandPhase)
{
    // A shorter list leaves the remaining bands at the identity; extra values are ignored.
    for (int i = 0; i < bandCount; ++i)
    {
        const float theta = (size_t) i < bandPhase.size() ? bandPhase[(size_t) i] : 0.0f;
        bandPhasor[(size_t) i] = std::isfinite (theta) ? Complex { std::cos (theta), std::sin (theta) } : identity;
    }
    alignmentConfirmed = true;   // the saved phases belong to the saved alignment
}

void PhaseCorrection::followAlignment (float offset, int polarity, bool hold, int fadeSamples)
{
    const double change = (double) offset - (double) learnedOffset;   // samples
    // After a flip the state may fit either polarity (the estimator righting its own sign, or the
    // track inverted under it), so it goes: measured, turning it by pi leaves Time + Spectral out
    // of phase for up to a second where the track inverted and Time is right.
    const bool flipped = polarity != learnedPolarity;
    const bool firstLock = ! alignmentConfirmed;
    if (outgoingSamples == 0)   // within a running change the oldest audio in flight keeps its correction
        for (int i = 0; i < std::min (bandCount, maxBands); ++i)
            outgoingPhasor[(size_t) i] = alignmentConfirmed ? bandPhasor[(size_t) i] : identity;
    // The output switches when its frame centre passes the crossfade's midpoint; the analysis
    // learns again from the first frame that holds only the new alignment.
    outgoingSamples = frameSize / 2 + fadeSamples / 2;
    staleAnalysisSamples = frameSize;
    learnedOffset = offset;
    learnedPolarity = polarity;

    for (int i = 0; i < bandCount; ++i)
    {
        const auto b = (size_t) i;
        if (bandBinCount[b] == 0)
            continue;
        const double spread = (double) bandSpread[b] * std::fabs (change);   // of the turn across the band
        const bool turns = ! flipped && (firstLock ? 0.5 * spread <= firstLockError : spread <= widestTurnAcrossBand);
        if (! turns)
        {
            bandCross[b] = {};   // the energies do not depend on the alignment; the coherence restarts
            if (! hold)
                bandPhasor[b] = identity;
            continue;
        }
        const auto angle = (float) (-(double) bandOmega[b] * change);
        const Complex rotation { std::cos (angle), std::sin (angle) };
        bandCross[b] = rotation * bandCross[b];
        if (hold)
            continue;
        // Before the first lock the phasor was never applied and trails its cross-spectrum (turned,
        // it pointed half a turn wrong after a lock of an inverted pair): it learns again from the
        // turned cross-spectrum. An identity phasor is no correction at any alignment.
        if (firstLock)
            bandPhasor[b] = identity;
        else if (bandPhasor[b].re != identity.re || bandPhasor[b].im != identity.im)
            bandPhasor[b] = rotation * bandPhasor[b];
    }
}

void PhaseCorrection::followGlide (float offset)
{
    // The measurement path glides with the output: the analysed pair stays re-timed by the motion,
    // so what the bands learned still holds at the new offset and nothing turns.
    learnedOffset = offset;
}

void PhaseCorrection::adoptAlignment (float offset, int polarity)
{
    learnedOffset = offset;
    learnedPolarity = polarity;
    staleAnalysisSamples = frameSize;   // the pair in the analysis ring was measured at another alignment
    outgoingSamples = 0;                // the output applies the adopted state at its next frame
}
}   // namespace brisquel
