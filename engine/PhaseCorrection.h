#pragma once

#include "AlignSettings.h"
#include "Complex.h"
#include "EngineRules.h"
#include "FftPlan.h"
#include "RealFftPlan.h"

#include <array>
#include <cstdint>
#include <vector>

namespace brisquel
{
struct PublishedSnapshot;

// The spectral stage of Time + Spectral mode (u = frameSize): it measures the phase of the
// time-corrected track against the delayed reference per 1/6-octave band, learns a unit phasor
// per band, and rotates the track's spectrum by it (times Spectral Amount) in a square-root-Hann
// overlap-add filter with a quarter-frame hop, which adds exactly u samples of latency.
// PhaseCorrection.cpp runs it; PhaseCorrectionSetup.cpp prepares it, builds the band layout and
// holds its resets.
struct PhaseCorrection
{
    static constexpr Complex identity { 1.0f, 0.0f };   // the phasor and the rotation of no correction

    int32_t frameSize = 0;   // u: 2048, 4096 or 8192
    int32_t frameHop = 0;    // u / 4
    int32_t frameMask = 0;
    int32_t spectralRingIndex = 0;   // shared index of spectralInput and spectralOutput
    int32_t spectralHopCounter = 0;
    FftPlan spectralFft;
    RealFftPlan monoFft;                                // the same size, for a one-channel track's frames
    std::vector<float> frameWindow;                     // periodic square-root Hann
    std::array<std::vector<float>, 2> spectralInput;    // per-channel input rings of the output filter
    std::array<std::vector<float>, 2> spectralOutput;   // per-channel overlap-add accumulators
    std::vector<Complex> outputFrame;
    std::vector<Complex> binCorrection;   // per-bin unit rotation, bins 0 .. u / 2

    // The band layout: fixed by the rate and the frame size until the next prepare.
    int32_t bandCount = 0;
    std::vector<int32_t> binBand;        // nearest band per bin, -1 for none
    std::vector<int32_t> binLowerBand;   // populated band below
    std::vector<int32_t> binUpperBand;   // populated band above
    std::vector<float> binFraction;      // interpolation weight of binUpperBand
    std::vector<float> bandCentres;      // Hz

    std::vector<Complex> bandCross;    // smoothed band cross-spectrum
    std::vector<Complex> bandPhasor;   // the learned unit phasor per band
    std::vector<float> bandReferenceEnergy;
    std::vector<float> bandTrackEnergy;
    std::vector<int32_t> bandBinCount;   // bins whose nearest band this is; 0: an empty band
    std::vector<int32_t> bandFirstBin;   // band b's bins are bandFirstBin[b] .. bandFirstBin[b + 1] - 1
    std::vector<Complex> frameBandCross;
    std::vector<float> frameBandReferenceEnergy;
    std::vector<float> frameBandTrackEnergy;

    // The analysis side: the corrected track and the delayed reference of the measurement path.
    std::vector<float> spectralTrackRing;
    std::vector<float> spectralReferenceRing;
    std::vector<Complex> spectralFrame;
    std::vector<Complex> referenceSpectrum;
    int32_t spectralAnalysisIndex = 0;
    int32_t spectralAnalysisCounter = 0;
    float spectralCorrelation = 0.0f;               // smoothed correlation after the correction
    std::array<Complex, maxBands> anglePhasor {};   // the phasor bandAngle was computed from
    std::array<float, maxBands> bandAngle {};
    std::array<bool, maxBands> angleKnown {};
    float publishedAmount = -1.0f;   // the amount the snapshot's band phases were last published with
    bool spectralCorrelationValid = false;
    bool correlationPending = false;        // the last frame's correlation is still to be taken
    std::array<double, 2> frameTotals {};   // its track and reference energies

    // The band state follows the time stage. It holds what was learned at the measurement path's
    // alignment learnedOffset / learnedPolarity; at another offset band i reads the pair turned by
    // -omega_i x the change, so followAlignment turns it along, or clears a band whose bins that
    // turn does not move alike, and clears it all after a flip. Until the estimator confirms an
    // alignment (alignmentConfirmed) the pair may be misaligned, and nothing learned is applied.
    float learnedOffset = 0.0f;
    int32_t learnedPolarity = +1;
    bool alignmentConfirmed = false;
    int32_t staleAnalysisSamples = 0;                  // the analysis ring still holds the previous alignment's pair
    int32_t outgoingSamples = 0;                       // the output frames still carry the previous alignment's audio
    std::array<Complex, maxBands> outgoingPhasor {};   // what the output applied before the change
    // What binCorrection was last built from: the same again builds the same, so it is not rebuilt.
    std::array<Complex, maxBands> correctionPhasors {};
    float correctionAmount = -1.0f;   // -1: not built since the last change of layout or state
    std::vector<float> bandOmega;     // centre of the band's bins, radians per sample
    std::vector<float> bandSpread;    // width of the band's bins, radians per sample

    // keepLearnedPhases: a prepare again at the same rate keeps the band phasors.
    void prepare (double sampleRate, bool keepLearnedPhases);
    void buildBandLayout (double sampleRate);
    void reset();           // the streams and the band sums; the learned phasors stay (with the estimator's reset)
    void clearLearning();   // Re-learn: the band sums go and every phasor is the identity
    void clearSmoothedBands();
    // Also on a change of mode. estimatorPhase: samples since the estimator's last capture point
    // or step (they share one grid, every half of this stage's hop); the two frames are put a
    // quarter hop off that grid and half a hop apart, so that no sample carries two of them.
    void clearSpectralStreams (int estimatorPhase);
    void restoreBandPhases (const std::vector<float>& bandPhase);   // also confirms the alignment
    // A change of the measurement path's alignment: turn or clear the band state (not the phasors
    // under HOLD); the output keeps the old correction until the crossfade of fadeSamples is half done.
    void followAlignment (float offset, int polarity, bool hold, int fadeSamples);
    // A glide's step after a moving source: the alignment the state belongs to moves with it
    // (the analysed pair moved with the source), nothing turns.
    void followGlide (float offset);
    // The state belongs to this alignment as it is (Re-learn, a restore, prepare): nothing turns.
    void adoptAlignment (float offset, int polarity);

    // The analysed pairs in Time + Spectral mode, any number; every hop one analysis frame.
    void spectralAnalysisRun (const float* correctedTrack, const float* delayedReference, int count,
                              const AlignSettings& settings, double sampleRate, PublishedSnapshot& snapshot);
    // A frame's measurement and band state at the frame point; its correlation after the
    // correction a quarter of a hop later (so that neither block carries the whole frame).
    void analyseSpectralFrame (const AlignSettings& settings, double sampleRate, PublishedSnapshot& snapshot);
    void finishSpectralFrame (const AlignSettings& settings, double sampleRate);
    void buildBinCorrection (float amount);
    // The output samples of each channel, in place, for the overlap-add output's (one frame
    // later); every hop one frame.
    void spectralOutputRun (float* const* samples, int channelCount, int count, const AlignSettings& settings);
    void processOutputFrame (int channelCount, const AlignSettings& settings);
    void publishBands (float amount, PublishedSnapshot& snapshot);
};
}   // namespace brisquel
