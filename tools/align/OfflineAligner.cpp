#include "OfflineAligner.h"

#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"

#include <cmath>

namespace aligner
{
namespace
{
constexpr double timelineStepSeconds = 0.5;
constexpr float inTimeSamples = 0.05f;   // the plug-in's window calls anything closer "in time"

// The transport of a host that plays the file from its start, one block after the other.
class RenderPlayHead : public juce::AudioPlayHead
{
public:
    explicit RenderPlayHead (double rate) : sampleRate (rate) {}

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setTimeInSamples (position);
        info.setTimeInSeconds ((double) position / sampleRate);
        info.setIsPlaying (true);
        return info;
    }

    juce::int64 position = 0;

private:
    double sampleRate;
};

juce::String setParameter (BrisquelProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.apvts.getParameter (id);
    auto* raw = processor.apvts.getRawParameterValue (id);
    if (parameter == nullptr || raw == nullptr)
        return juce::String ("the plug-in has no parameter '") + id + "'";
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    if (std::fabs (raw->load() - value) > 1.0e-3f)
        return juce::String ("the plug-in did not take ") + id + " = " + juce::String (value);
    return {};
}

std::vector<float> monoOf (const juce::AudioBuffer<float>& buffer, int firstChannel, int channelCount, int length)
{
    std::vector<float> mono ((size_t) length, 0.0f);
    const int available = juce::jmin (length, buffer.getNumSamples());
    const float weight = 1.0f / (float) channelCount;
    for (int ch = firstChannel; ch < firstChannel + channelCount; ++ch)
    {
        const float* in = buffer.getReadPointer (ch);
        for (int i = 0; i < available; ++i)
            mono[(size_t) i] += weight * in[i];
    }
    return mono;
}

double correlationOver (const std::vector<float>& a, const std::vector<float>& b, int from, int to)
{
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (int i = juce::jmax (0, from); i < to; ++i)
    {
        const double x = a[(size_t) i], y = b[(size_t) i];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt (aa * bb) : 0.0;
}
} // namespace

const char* directionWording (float offsetSamples)
{
    if (std::fabs (offsetSamples) < inTimeSamples)
        return "in time";
    return offsetSamples > 0.0f ? "track late, pulled earlier" : "track early, delayed";
}

juce::String alignBuffers (const juce::AudioBuffer<float>& track, const juce::AudioBuffer<float>* reference,
                           const AlignSetup& setup, AlignOutcome& outcome, const ProgressCallback& progress)
{
    const int trackChannels = track.getNumChannels();
    const int length = track.getNumSamples();
    const bool stereoMode = setup.stereo != 0;
    if (trackChannels < 1 || trackChannels > 2)
        return "the track has " + juce::String (trackChannels) + " channels; the plug-in takes mono or stereo";
    if (length < 1)
        return "the track holds no audio";
    if (stereoMode && trackChannels != 2)
        return "--stereo needs a stereo track; this one is mono";
    const int referenceChannels = stereoMode || reference == nullptr ? 0 : reference->getNumChannels();
    if (! stereoMode && (referenceChannels < 1 || referenceChannels > 2))
        return "the reference has " + juce::String (referenceChannels) + " channels; the side-chain takes mono or stereo";
    if (! (setup.sampleRate > 1000.0))
        return "unsupported sample rate " + juce::String (setup.sampleRate) + " Hz";
    if (setup.blockSize < 1)
        return "the block size must be at least 1";

    BrisquelProcessor processor;

    const auto mainSet = trackChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    const auto sideSet = referenceChannels == 0 ? juce::AudioChannelSet::disabled()
                         : referenceChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (mainSet);
    layout.inputBuses.add (sideSet);
    layout.outputBuses.add (mainSet);
    if (! processor.setBusesLayout (layout))
        return "the plug-in refused a " + mainSet.getDescription() + " track with a "
               + sideSet.getDescription() + " side-chain";

    const std::pair<const char*, float> parameters[] = {
        { ParameterIds::mode, setup.spectral ? 1.0f : 0.0f },
        { ParameterIds::range, (float) setup.rangeIndex },
        { ParameterIds::hold, 0.0f },
        { ParameterIds::group, 0.0f },
        { ParameterIds::role, 0.0f },
        { ParameterIds::stereo, (float) setup.stereo },
        { ParameterIds::polarity, (float) setup.polarityMode },
        { ParameterIds::response, (float) setup.responseIndex },
        { ParameterIds::strength, setup.amount },
    };
    for (const auto& [id, value] : parameters)
        if (auto error = setParameter (processor, id, value); error.isNotEmpty())
            return error;

    RenderPlayHead playHead (setup.sampleRate);
    processor.setPlayHead (&playHead);
    processor.setNonRealtime (true);
    processor.setRateAndBufferSizeDetails (setup.sampleRate, setup.blockSize);
    processor.prepareToPlay (setup.sampleRate, setup.blockSize);
    processor.timerCallback();   // a console program has no message loop to run the latency timer
    const int latency = processor.getLatencySamples();
    if (latency != processor.currentLatency() || latency < 0)
        return "the plug-in reported an inconsistent latency";

    auto& engine = processor.engine;
    outcome = {};
    outcome.latencySamples = latency;
    outcome.analysisFrameSamples = engine.estimator.analysisSize;
    outcome.aligned.setSize (trackChannels, length);
    outcome.aligned.clear();

    const int busChannels = juce::jmax (processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
    juce::AudioBuffer<float> io (busChannels, setup.blockSize);
    juce::MidiBuffer midi;
    const int referenceLength = referenceChannels > 0 ? reference->getNumSamples() : 0;

    const juce::int64 total = (juce::int64) length + latency;   // the last input sample leaves after the latency
    float lastOffset = engine.delay.offsetSamples;
    int lastPolarity = engine.delay.polarity;
    juce::int64 firstCommitSample = -1;
    double nextTimelinePoint = 0.0;

    for (juce::int64 position = 0; position < total; position += setup.blockSize)
    {
        const int n = (int) juce::jmin<juce::int64> (setup.blockSize, total - position);
        io.setSize (busChannels, n, false, false, true);
        io.clear();
        const int available = (int) juce::jlimit<juce::int64> (0, n, length - position);
        for (int ch = 0; ch < trackChannels; ++ch)
            if (available > 0)
                io.copyFrom (ch, 0, track, ch, (int) position, available);
        const int referenceAvailable = (int) juce::jlimit<juce::int64> (0, n, referenceLength - position);
        for (int ch = 0; ch < referenceChannels; ++ch)
            if (referenceAvailable > 0)
                io.copyFrom (trackChannels + ch, 0, *reference, ch, (int) position, referenceAvailable);

        playHead.position = position;
        processor.processBlock (io, midi);

        for (int ch = 0; ch < trackChannels; ++ch)
        {
            const float* out = io.getReadPointer (ch);
            for (int i = 0; i < n; ++i)
            {
                const juce::int64 at = position + i - latency;
                if (at >= 0 && at < length)
                    outcome.aligned.setSample (ch, (int) at, out[i]);
            }
        }

        const juce::int64 blockEnd = position + n;
        if (engine.delay.offsetSamples != lastOffset || engine.delay.polarity != lastPolarity)
        {
            // While the crossfade runs, its position says how many samples ago the commit came.
            const juce::int64 commitSample = engine.delay.fading && engine.delay.fadePosition <= n ? blockEnd - engine.delay.fadePosition : blockEnd - 1;
            if (firstCommitSample < 0)
                firstCommitSample = commitSample;
            outcome.commits.push_back ({ (double) commitSample / setup.sampleRate, engine.delay.offsetSamples,
                                         engine.delay.polarity, engine.snapshot.publishedConfidence.load() });
            lastOffset = engine.delay.offsetSamples;
            lastPolarity = engine.delay.polarity;
        }
        while (nextTimelinePoint * setup.sampleRate <= (double) blockEnd && nextTimelinePoint * setup.sampleRate <= (double) length)
        {
            outcome.timeline.push_back ({ nextTimelinePoint, engine.snapshot.publishedOffsetSamples.load(),
                                          engine.snapshot.publishedPolarity.load(), engine.snapshot.publishedConfidence.load() });
            nextTimelinePoint += timelineStepSeconds;
        }
        if (progress)
            progress ((double) blockEnd / (double) total);
    }
    processor.setPlayHead (nullptr);
    processor.releaseResources();

    outcome.offsetSamples = engine.snapshot.publishedOffsetSamples.load();
    outcome.offsetMs = engine.snapshot.publishedOffsetMs.load();
    outcome.polarity = engine.snapshot.publishedPolarity.load();
    outcome.confidence = engine.snapshot.publishedConfidence.load();
    outcome.firstCommitSeconds = firstCommitSample < 0 ? -1.0 : (double) firstCommitSample / setup.sampleRate;
    constexpr float agreementTolerance = 0.2f;   // the estimator does not move for less
    outcome.confirmed = engine.estimator.agreementCount >= 2 && engine.estimator.lastCandidatePolarity == engine.delay.polarity
                        && std::fabs (engine.estimator.lastCandidateOffset - engine.delay.offsetSamples) <= agreementTolerance;

    // The correlations are measured on the mono sums the plug-in analyses.
    const int trackChannel = setup.stereo == 1 ? 1 : 0;
    const auto trackMono = stereoMode ? monoOf (track, trackChannel, 1, length) : monoOf (track, 0, trackChannels, length);
    const auto alignedMono = stereoMode ? monoOf (outcome.aligned, trackChannel, 1, length)
                                        : monoOf (outcome.aligned, 0, trackChannels, length);
    const auto referenceMono = stereoMode ? monoOf (track, 1 - trackChannel, 1, length)
                                          : monoOf (*reference, 0, referenceChannels, length);
    const int overlap = stereoMode ? length : juce::jmin (length, referenceLength);
    outcome.correlationBefore = correlationOver (trackMono, referenceMono, 0, overlap);
    const int settled = firstCommitSample < 0 ? 0 : (int) juce::jmin<juce::int64> (overlap, firstCommitSample + engine.delay.fadeLength + 1);
    outcome.correlationAfter = correlationOver (alignedMono, referenceMono, settled, overlap);
    return {};
}
} // namespace aligner
