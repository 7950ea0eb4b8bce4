// The snapshot's own steps: the band layout after prepare, and the learned values in and out.
#include "PublishedSnapshot.h"

namespace brisquel
{
// Carries learned alignment between the atomics and a LearnedState, whose offset is in seconds and
// so does not depend on the sample rate. learnedState takes its number of phases from the count
// stored here, which showLearnedState leaves alone.
void PublishedSnapshot::publishBandLayout (const float* centres, int count)
{
    publishedBandCount.store (count);
    for (int i = 0; i < count; ++i)
        publishedBandCentre[(size_t) i].store (centres[i]);
}

LearnedState PublishedSnapshot::learnedState (double sampleRate) const
{
    LearnedState state;
    state.valid = true;
    state.offsetSeconds = (double) publishedOffsetSamples.load() / sampleRate;
    state.polarity = publishedPolarity.load();
    const int n = publishedBandCount.load();
    // With no layout published the count is 0 and the phases stay empty.
    for (int i = 0; i < n && i < maxBands; ++i)
        state.bandPhase.push_back (publishedBandPhase[(size_t) i].load());
    return state;
}

void PublishedSnapshot::showLearnedState (const LearnedState& state, double sampleRate)
{
    if (! state.valid)
        return;
    // At 48000 Hz, 0.01 s shows as 480 samples and 10 ms.
    publishedOffsetSamples.store ((float) (sampleRate * state.offsetSeconds));
    publishedOffsetMs.store ((float) (state.offsetSeconds * 1000.0));
    publishedPolarity.store (state.polarity < 0 ? -1 : +1);
    // Phases past maxBands are dropped; a shorter list leaves the remaining bands at their old
    // values.
    const size_t n = state.bandPhase.size() < (size_t) maxBands ? state.bandPhase.size() : (size_t) maxBands;
    for (size_t i = 0; i < n; ++i)
        publishedBandPhase[i].store (state.bandPhase[i]);
}
}   // namespace brisquel
