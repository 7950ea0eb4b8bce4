/*
 * Renders one track through its own plug-in instance block by block and measures how well it lines
 * up with its reference before and after. HostedProcessor sets the instance up, acts as its play
 * head and runs blocks in place in io. TrackRun reads the files, feeds io, watches the engine for
 * new alignments and writes the output with the latency removed. The calls go in order: setUp,
 * settleLatencies over the instances together, start, renderBlock until done() and then finish.
 * Within TrackRun the shared position `next` ties reading, the reference history and the output
 * together.
 */
#include "OfflineAligner.h"

#include "plugin/Parameters.h"

#include <cmath>

using namespace brisquel;   // the plug-in's own types

namespace aligner
{
namespace
{
constexpr double timelineStepSeconds = 0.5;
constexpr double trajectoryStepSeconds = 0.05;   // while following: fine enough to draw a sway
constexpr float inTimeSamples = 0.05f;           // the plug-in's window calls anything closer "in time"
constexpr int mostSettleRounds = 8;              // a group settles in two; more means it never holds still

// The engine fields read beyond its published snapshot, in one place: the alignment in force, the
// crossfade a commit starts, and whether the last detections agreed with the alignment.
struct EngineReading
{
    float offset = 0.0f;
    int polarity = +1;
    int fadeElapsed = -1;   // samples into a running crossfade, -1 when none runs
    int fadeLength = 0;
    bool agrees = false;
    int analysisSize = 0;
    bool glided = false;   // the offset was last moved by a glide after a moving source, not a commit
    bool moving = false;   // following a moving source, or gliding still
};

// Copies plain engine fields without any locking of its own, so it is called between blocks, on
// the thread that renders this instance.
EngineReading readEngine (const brisquel::AlignmentEngine& e)
{
    constexpr float agreementTolerance = 0.2f;   // the estimator does not move for less
    EngineReading r;
    r.offset = e.delay.offsetSamples;
    r.polarity = e.delay.polarity;
    r.fadeElapsed = e.delay.fading ? e.delay.fadePosition : -1;
    r.fadeLength = e.delay.fadeLength;
    // Three conditions must hold together: at least two agreeing detections, the same polarity,
    // and an offset within tolerance. A candidate of 10.15 against 10.0 in force agrees, one of
    // 10.3 does not.
    r.agrees = e.estimator.agreementCount >= 2 && e.estimator.lastCandidatePolarity == e.delay.polarity
               && std::fabs (e.estimator.lastCandidateOffset - e.delay.offsetSamples) <= agreementTolerance;
    r.analysisSize = e.estimator.analysisSize;
    r.glided = e.delay.glideMoved;
    r.moving = e.motion.tracker.following || e.delay.gliding;
    return r;
}

// Sets the value the way a host does, normalised to 0..1, then reads the raw value back, so a
// value that the parameter clamps or snaps elsewhere becomes an error instead of a silently
// different run. An empty string means success.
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

// Zero channels gives a disabled bus, so the layout still names a side-chain bus when nothing
// feeds it.
juce::AudioChannelSet channelSet (int channels)
{
    return channels == 0   ? juce::AudioChannelSet::disabled()
           : channels == 1 ? juce::AudioChannelSet::mono()
                           : juce::AudioChannelSet::stereo();
}

// The mono the plug-in analyses: one channel in the stereo modes, else the mean of the channels.
float monoAt (const juce::AudioBuffer<float>& block, int firstChannel, int channelCount, int i)
{
    float sum = 0.0f;
    for (int ch = firstChannel; ch < firstChannel + channelCount; ++ch)
        sum += block.getSample (ch, i);
    // The count is the divisor, so callers must pass at least one channel.
    return sum / (float) channelCount;
}
}   // namespace

const char* directionWording (float offsetSamples)
{
    // The comparison is strict and uses the magnitude: 0.04 and -0.04 are in time, -0.3 is an
    // early track.
    if (std::fabs (offsetSamples) < inTimeSamples)
        return "in time";
    return offsetSamples > 0.0f ? "track late, pulled earlier" : "track early, delayed";
}

// Returns an empty string on success, otherwise the first refusal. The bus layout and the
// parameters are in place before prepareToPlay, so the processor prepares for the final
// configuration.
juce::String HostedProcessor::setUp (int mainChannels, int sideChannels, const AlignSetup& setup, bool asReference)
{
    if (mainChannels < 1 || mainChannels > 2 || sideChannels < 0 || sideChannels > 2)
        return "the plug-in takes a mono or stereo track and side-chain";
    // Written as a negated comparison so that a NaN rate is refused too.
    if (! (setup.sampleRate > 1000.0))
        return "unsupported sample rate " + juce::String (setup.sampleRate) + " Hz";
    if (setup.blockSize < 1)
        return "the block size must be at least 1";

    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (channelSet (mainChannels));
    layout.inputBuses.add (channelSet (sideChannels));
    layout.outputBuses.add (channelSet (mainChannels));
    if (! processor.setBusesLayout (layout))
        return "the plug-in refused a " + channelSet (mainChannels).getDescription() + " track with a "
               + channelSet (sideChannels).getDescription() + " side-chain";

    // A near Range is "range" with Long Range off, a long one is Long Range's (Parameters.h).
    const auto rangeChoices = rangeChoicesOf (setup.track.rangeIndex);
    // The group is shifted by one: -1 becomes 0 and group 0 becomes 1. When the range belongs to
    // Long Range there is no near choice (a negative index), and the last near range is sent so
    // that the parameter still gets a valid value.
    const std::pair<const char*, float> parameters[] = {
        { ParameterIds::mode, setup.track.spectral ? 1.0f : 0.0f },
        { ParameterIds::range, (float) (rangeChoices.range >= 0 ? rangeChoices.range : brisquel::nearRangeCount - 1) },
        { ParameterIds::longRange, (float) rangeChoices.longRange },
        { ParameterIds::hold, 0.0f },
        { ParameterIds::group, (float) (setup.group + 1) },   // 0 is Off
        { ParameterIds::role, asReference ? 1.0f : 0.0f },
        { ParameterIds::stereo, (float) setup.stereo },
        { ParameterIds::polarity, (float) setup.track.polarityMode },
        { ParameterIds::response, (float) setup.responseIndex },
        { ParameterIds::strength, setup.amount },
    };
    for (const auto& [id, value] : parameters)
        if (auto error = setParameter (processor, id, value); error.isNotEmpty())
            return error;

    // The side-chain is fed in step with the track, whatever the program's path suggests to the
    // processor's guess about its host.
    processor.sidechainTiming.store (BrisquelProcessor::inStep);
    // Stored before the play head is attached, because getPosition divides by this rate whenever
    // the processor asks.
    sampleRate = setup.sampleRate;
    blockSize = setup.blockSize;
    processor.setPlayHead (this);
    processor.setNonRealtime (true);
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);
    // processBlock works in place, so io needs the larger of the input and output channel counts.
    // Allocating a full block here lets later, shorter blocks reuse the memory.
    io.setSize (juce::jmax (processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels()), blockSize);
    return {};
}

// Answers from the position and playing flag set just before processBlock. Position 24000 at 48000
// Hz is reported as 0.5 seconds.
juce::Optional<juce::AudioPlayHead::PositionInfo> HostedProcessor::getPosition() const
{
    PositionInfo info;
    info.setTimeInSamples (position);
    info.setTimeInSeconds ((double) position / sampleRate);
    info.setIsPlaying (playing);
    return info;
}

void HostedProcessor::renderStoppedSilence()
{
    io.setSize (io.getNumChannels(), blockSize, false, false, true);
    io.clear();
    position = 0;
    playing = false;
    processor.processBlock (io, midi);
}

void HostedProcessor::render (juce::int64 at, int count)
{
    // The first true keeps the samples the caller has already laid into io; without it the resize
    // could lose the input.
    io.setSize (io.getNumChannels(), count, true, false, true);
    position = at;
    playing = true;
    processor.processBlock (io, midi);
}

// At the limit of rounds this returns without an error. A latency that still moves afterwards is
// caught by TrackRun::finish, which compares it with the value taken in start.
void settleLatencies (const std::vector<HostedProcessor*>& instances, bool formGroup)
{
    for (int round = 0; round < mostSettleRounds; ++round)
    {
        // All instances play their silence before any timer ticks, so each tick comes after the
        // whole group has had its block.
        if (formGroup)
            for (auto* instance : instances)
                instance->renderStoppedSilence();
        bool moved = false;
        for (auto* instance : instances)
        {
            auto& processor = instance->processor;
            const int before = processor.getLatencySamples();
            processor.timerCallback();   // a console program has no message loop to run the timer
            moved = moved || processor.getLatencySamples() != before;
        }
        // The first round never ends the loop, even if nothing moved: a second one lets each
        // instance tick again after all the others have ticked once.
        if (! moved && round > 0)
            return;
    }
}

// Normalised by the energies, so gain drops out and the result lies in -1..1. The pairs (1, 2) and
// (2, 4) give ab 10, aa 5 and bb 20, hence 10 / 10 = 1; an inverted copy gives -1. Silence on
// either side gives 0 instead of a division by zero.
double TrackRun::Correlation::value() const
{
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt (aa * bb) : 0.0;
}

juce::String TrackRun::setUp (AudioInput input, std::unique_ptr<AudioInput> referenceInput, const AlignSetup& setup,
                              const juce::File* outputFile, Routing how)
{
    track = std::move (input);
    reference = std::move (referenceInput);
    routing = how;
    stereo = setup.stereo;
    trackChannels = track.channels;
    referenceChannels = reference != nullptr ? reference->channels : 0;
    length = track.length;
    // Refuses both mismatches at once: stereo routing with a reference file, and another routing
    // without one.
    if ((routing == Routing::stereo) != (reference == nullptr))
        return "the stereo modes take their reference from the track, the others from a reference file";
    if (routing == Routing::stereo && trackChannels != 2)
        return "--stereo needs a stereo track; this one is mono";

    // In the group routing the reference reaches the instance through its group, so the side-chain
    // stays disabled and the file is read here for the correlations.
    const int side = routing == Routing::sidechain ? referenceChannels : 0;
    if (auto problem = host.setUp (trackChannels, side, setup, false); problem.isNotEmpty())
        return problem;
    trackBlock.setSize (trackChannels, setup.blockSize);
    referenceBlock.setSize (juce::jmax (1, referenceChannels), setup.blockSize);
    if (outputFile != nullptr)
    {
        // Opened last, so a set-up refused above never opens an output; `writing` is set only
        // after success, which keeps emitOutput and finish off an unopened one.
        if (auto problem = output.open (*outputFile, track.sampleRate, trackChannels, outputBitsFor (track),
                                        track.floatingPoint);
            problem.isNotEmpty())
            return problem;
        writing = true;
    }
    return {};
}

// Call once before the first renderBlock, since done() and the block lengths depend on the latency
// taken here.
void TrackRun::start()
{
    latency = juce::jmax (0, host.processor.getLatencySamples());
    const auto engine = readEngine (host.processor.engine);
    // The alignment already in force is the baseline, so it is not counted as a commit.
    lastOffset = engine.offset;
    lastPolarity = engine.polarity;
    // The output lags the input by the latency, so the ring must hold that much plus one block. A
    // power of two lets a mask replace the modulo: latency 1000 and block 512 need 1513, which
    // gives 2048 entries and mask 2047.
    referenceHistory.assign ((size_t) juce::nextPowerOfTwo (latency + host.blockSize + 1), 0.0f);
    historyMask = (int) referenceHistory.size() - 1;
}

void TrackRun::renderBlock()
{
    // Blocks run on past the track's end until the latency has drained; the last one may be
    // shorter.
    const int n = nextBlockLength();
    track.read (trackBlock, next, n);
    if (reference != nullptr)
        reference->read (referenceBlock, next, n);

    auto& io = host.io;
    io.setSize (io.getNumChannels(), n, false, false, true);
    io.clear();
    for (int ch = 0; ch < trackChannels; ++ch)
        io.copyFrom (ch, 0, trackBlock, ch, 0, n);
    if (routing == Routing::sidechain)
        for (int ch = 0; ch < referenceChannels; ++ch)
            io.copyFrom (trackChannels + ch, 0, referenceBlock, ch, 0, n);

    const int trackChannel = stereo == 1 ? 1 : 0;   // "R to L" moves the right channel
    const juce::int64 overlap = reference != nullptr ? juce::jmin (length, reference->length) : length;
    // Fills the history before emitOutput reads it, which matters at latency 0, where the output
    // refers to this same block. The correlation stops at the end of the shorter file.
    for (int i = 0; i < n; ++i)
    {
        const juce::int64 at = next + i;
        const float r = stereo != 0 ? trackBlock.getSample (1 - trackChannel, i) : monoAt (referenceBlock, 0, referenceChannels, i);
        const float x = stereo != 0 ? trackBlock.getSample (trackChannel, i) : monoAt (trackBlock, 0, trackChannels, i);
        referenceHistory[(size_t) (at & historyMask)] = r;
        if (at < overlap)
            before.add (x, r);
    }

    // The order matters: noteAlignment may set settledFrom, which emitOutput tests, and both still
    // need the old `next` or the block end derived from it.
    host.render (next, n);
    noteAlignment (next + n, n);
    emitOutput (n);
    next += n;
}

void TrackRun::noteAlignment (juce::int64 blockEnd, int n)
{
    const double rate = track.sampleRate;
    const auto& engine = host.processor.engine;
    const auto now = readEngine (engine);
    if (now.moving)
        followingSamples += n;
    // Taking over the offset here keeps the commit test below from firing on a glide. A polarity
    // change or a running crossfade is left to that test.
    if (now.glided && now.polarity == lastPolarity && now.fadeElapsed < 0)
        lastOffset = now.offset;   // a glide's step, not a commit
    // At most one point per block, stamped with the block's last sample. With 512-sample blocks at
    // 48000 Hz the 0.05 s step is 2400 samples, so a point comes every fifth block.
    if ((now.moving || now.glided) && (double) blockEnd >= nextTrajectoryPoint * rate)
    {
        trajectory.push_back ({ (double) (blockEnd - 1) / rate, now.offset, now.polarity, engine.snapshot.publishedConfidence.load() });
        nextTrajectoryPoint = (double) blockEnd / rate + trajectoryStepSeconds;
    }
    // With the block ending at 10240 and 100 samples of crossfade elapsed, the commit is dated
    // 10140; with no usable fade position it is dated to the block's last sample, 10239.
    if (now.offset != lastOffset || now.polarity != lastPolarity)
    {
        // While the crossfade runs, its position says how many samples ago the commit came.
        const juce::int64 commitSample = now.fadeElapsed >= 0 && now.fadeElapsed <= n ? blockEnd - now.fadeElapsed : blockEnd - 1;
        if (firstCommitSample < 0)
        {
            firstCommitSample = commitSample;
            // Skips the crossfade, where old and new alignment are mixed: a commit at 10140 with a
            // fade of 480 counts from 10621. Later commits do not move this start.
            settledFrom = commitSample + now.fadeLength + 1;
        }
        commits.push_back ({ (double) commitSample / rate, now.offset, now.polarity, engine.snapshot.publishedConfidence.load() });
        lastOffset = now.offset;
        lastPolarity = now.polarity;
    }
    // A loop, because a long block can pass several points: a first block of 65536 at 48000 Hz
    // records 0, 0.5 and 1.0 s, all with the values at the block's end.
    while (nextTimelinePoint * rate <= (double) blockEnd && nextTimelinePoint * rate <= (double) length)
    {
        timeline.push_back ({ nextTimelinePoint, engine.snapshot.publishedOffsetSamples.load(), engine.snapshot.publishedPolarity.load(),
                              engine.snapshot.publishedConfidence.load() });
        nextTimelinePoint += timelineStepSeconds;
    }
}

void TrackRun::emitOutput (int n)
{
    // Output sample i of this block is input sample next + i - latency.
    const int first = (int) juce::jlimit<juce::int64> (0, n, latency - next);
    // Clamped in 64 bits before narrowing. With latency 1000, length 48000 and blocks of 512, the
    // first block yields nothing, the second yields samples 488 to 511, and the final 360-sample
    // block is used whole, so exactly 48000 samples come out.
    const int end = (int) juce::jlimit<juce::int64> (0, n, length + latency - next);
    if (end <= first)
        return;

    auto& io = host.io;
    const int trackChannel = stereo == 1 ? 1 : 0;
    const juce::int64 overlap = reference != nullptr ? juce::jmin (length, reference->length) : length;
    // Only the correlations stop at the overlap; the whole range first..end is still written
    // below.
    for (int i = first; i < end; ++i)
    {
        const juce::int64 at = next + i - latency;
        if (at >= overlap)
            break;
        const float y = stereo != 0 ? io.getSample (trackChannel, i) : monoAt (io, 0, trackChannels, i);
        const float r = referenceHistory[(size_t) (at & historyMask)];
        afterAll.add (y, r);
        if (settledFrom >= 0 && at >= settledFrom)
            afterSettled.add (y, r);
    }

    if (writing && error.isEmpty())
    {
        // A view onto the main channels of io, without a copy; side-chain channels stay out of the
        // file. An error here makes done() true, which ends the run.
        juce::AudioBuffer<float> trackPart (io.getArrayOfWritePointers(), trackChannels, n);
        error = output.write (trackPart, first, end - first);
    }
}

// Call once, after the last block: the point lists are moved out. The outcome is filled even when
// an error is returned.
juce::String TrackRun::finish (AlignOutcome& outcome)
{
    if (writing && error.isEmpty())
        error = output.finish();

    auto& processor = host.processor;
    processor.timerCallback();
    // The output was trimmed by the latency taken in start, so a different value now would mean
    // the file is shifted.
    if (error.isEmpty() && processor.getLatencySamples() != latency)
        error = "the plug-in's latency moved from " + juce::String (latency) + " to "
                + juce::String (processor.getLatencySamples()) + " samples during the run";

    const auto& engine = processor.engine;
    const auto now = readEngine (engine);
    outcome = {};
    outcome.lengthSamples = length;
    outcome.sampleRate = track.sampleRate;
    outcome.latencySamples = latency;
    outcome.analysisFrameSamples = now.analysisSize;
    outcome.offsetSamples = now.offset;
    outcome.offsetMs = (float) ((double) now.offset * 1000.0 / track.sampleRate);
    outcome.polarity = now.polarity;
    outcome.confidence = engine.snapshot.publishedConfidence.load();
    outcome.firstCommitSeconds = firstCommitSample < 0 ? -1.0 : (double) firstCommitSample / track.sampleRate;
    outcome.confirmed = now.agrees;
    outcome.correlationBefore = before.value();
    // Without a commit there is no settled part, so the whole overlap is used.
    outcome.correlationAfter = (firstCommitSample < 0 ? afterAll : afterSettled).value();
    outcome.clippedSamples = output.clippedSamples;
    outcome.commits = std::move (commits);
    outcome.timeline = std::move (timeline);
    outcome.trajectory = std::move (trajectory);
    outcome.followingSeconds = (double) followingSamples / track.sampleRate;

    // Clamped because the count bounds the array index below, and a negative one would become huge
    // as size_t.
    const int bands = juce::jlimit (0, brisquel::maxBands, (int) engine.snapshot.publishedBandCount.load());
    for (size_t b = 0; b < (size_t) bands; ++b)
    {
        outcome.bandCentreHz.push_back (engine.snapshot.publishedBandCentre[b].load());
        outcome.bandPhase.push_back (engine.snapshot.publishedBandPhaseApplied[b].load());
        outcome.bandCoherence.push_back (engine.snapshot.publishedBandCoherence[b].load());
    }
    return error;
}
}   // namespace aligner
