#include "BrisquelProcessor.h"
#include "BypassCrossfade.h"
#include "DelayRing.h"
#include "../editor/BrisquelEditor.h"

#include <cmath>
#include <cstring>

#if defined(__SSE__) || defined(_M_X64)
 #include <xmmintrin.h>
#endif

namespace brisquel
{
namespace
{
int64_t nextInstanceId()
{
    static std::atomic<int64_t> counter { 1 };   // starts at 1 so that no instance has id 0
    return counter.fetch_add (1);
}

bool namesArdourOrMixbus (const juce::String& name)
{
    return name.containsIgnoreCase ("ardour") || name.containsIgnoreCase ("mixbus");
}

// Group latency classes: Mode and Range, the two settings the latency depends on.
int latencyClassOf (const brisquel::AlignSettings& s)
{
    return (s.spectral ? brisquel::rangeCount : 0) + brisquel::clampIndex (s.rangeIndex, brisquel::rangeCount - 1);
}

brisquel::AlignSettings settingsOfLatencyClass (int latencyClass)
{
    brisquel::AlignSettings s;
    s.spectral = latencyClass >= brisquel::rangeCount;
    s.rangeIndex = latencyClass % brisquel::rangeCount;
    return s;
}

// Flush-to-zero and denormals-are-zero for the block, as juce::ScopedNoDenormals sets them, but
// inline and without writing the control register when the host has already set both (writing
// it waits for the vector unit): most hosts run their audio threads so.
#if defined(__SSE__) || defined(_M_X64)
struct DenormalsOff
{
    static constexpr unsigned int flags = 0x8040;   // FTZ and DAZ
    DenormalsOff() : saved (_mm_getcsr())
    {
        if ((saved & flags) != flags)
            _mm_setcsr (saved | flags);
    }
    ~DenormalsOff()
    {
        if ((saved & flags) != flags)
            _mm_setcsr (saved);
    }
    const unsigned int saved;
};
#else
using DenormalsOff = juce::ScopedNoDenormals;
#endif

// A position that is not negative, back into a ring of `length` samples. Most blocks leave it
// below twice the length, where a subtraction does: a 64-bit division costs more than the rest
// of the ring's step in a 32-sample block.
int wrapInRing (int64_t position, int length)
{
    if (position < length)
        return (int) position;
    return (int) (position < 2 * (int64_t) length ? position - length : position % length);
}

constexpr int minimumDryBlock = 8192;         // hosts that lie about their block size still get a dry copy

// The dry ring's step for one channel: each sanitised input sample goes in at the write position
// and the sample `latency` positions older comes out into `dry` (written first, so a latency of 0
// gives the input). Returns the write position after the block.
int dryRingStep (const float* in, float* dry, float* ring, int length, int writePos, int latency, int n)
{
    int w = writePos;
    int r = w - latency < 0 ? w - latency + length : w - latency;
    if (in != dry && n <= latency && n <= length - latency)
    {
        // No sample of the block comes out within it, and none goes in over one still to come
        // out: the whole block comes out, then goes in, each in at most two runs of the ring.
        const int firstOut = juce::jmin (n, length - r);
        std::copy_n (ring + r, firstOut, dry);
        std::copy_n (ring, n - firstOut, dry + firstOut);
        const int firstIn = juce::jmin (n, length - w);
        brisquel::sanitizeBlock (in, ring + w, firstIn);
        brisquel::sanitizeBlock (in + firstIn, ring, n - firstIn);
        return w + n < length ? w + n : w + n - length;
    }
    brisquel::sanitizeBlock (in, dry, n);
    return delayThroughRing (dry, n, ring, length, writePos, latency);
}

// n <= length samples of the ring from `from` on into `out`, in at most two runs.
void readRing (const float* ring, int length, int from, float* out, int n)
{
    const int first = juce::jmin (n, length - from);
    std::copy_n (ring + from, first, out);
    std::copy_n (ring, n - first, out + first);
}
} // namespace

// The program's own name or its folder's, never the rest of the path: Ardour's command-line tools
// live in its folder (/usr/lib/ardour7/luasession), and any other host may sit below a folder of
// the user's that happens to be called so.
bool isArdourOrMixbusProgram (const juce::String& programPath)
{
    const auto path = programPath.replaceCharacter ('\\', '/');
    const auto folder = path.upToLastOccurrenceOf ("/", false, false);
    return namesArdourOrMixbus (path.fromLastOccurrenceOf ("/", false, false))
        || namesArdourOrMixbus (folder.fromLastOccurrenceOf ("/", false, false));
}

BrisquelProcessor::BrisquelProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)
                                .withInput ("Sidechain", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "Brisquel", createParameterLayout()),
      hostFeedsSidechainLate (isArdourOrMixbusProgram (juce::PluginHostType::getHostPath())),
      instanceId (nextInstanceId()),
      groups (GroupTable::instance())
{
    rawParameters = { apvts.getRawParameterValue (ParameterIds::mode),
                      apvts.getRawParameterValue (ParameterIds::range),
                      apvts.getRawParameterValue (ParameterIds::hold),
                      apvts.getRawParameterValue (ParameterIds::polarity),
                      apvts.getRawParameterValue (ParameterIds::response),
                      apvts.getRawParameterValue (ParameterIds::strength),
                      apvts.getRawParameterValue (ParameterIds::group),
                      apvts.getRawParameterValue (ParameterIds::role),
                      apvts.getRawParameterValue (ParameterIds::stereo) };
    blockParameters = deriveBlockParameters (loadRawValues());

    reportLatency (currentLatency());

    startTimer (100);
}

BrisquelProcessor::~BrisquelProcessor()
{
    stopTimer();
    castGroupVote (true);
    leaveGroup();
}

const juce::String BrisquelProcessor::getName() const { return "Brisquel"; }

void BrisquelProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    engine.prepare (sampleRate);
    const double fs = engine.sampleRate;
    blockParameters = deriveBlockParameters (loadRawValues());   // the engine's latency at its new rate

    reportLatency (currentLatency());

    // 16 samples longer than the largest latency any setting can ask for.
    const int ringLength = brisquel::largestLatencyFor (fs) + 16;
    if (dryRing.getNumChannels() != 2 || dryRing.getNumSamples() != ringLength)
        dryRing.setSize (2, ringLength);
    dryRing.clear();
    dryRingWritePos = 0;

    const int blockLength = juce::jmax (maximumExpectedSamplesPerBlock, minimumDryBlock);
    if (dryBlock.getNumChannels() != 2 || dryBlock.getNumSamples() != blockLength)
        dryBlock.setSize (2, blockLength);
    dryBlock.clear();

    bypassGain = groups.bypassAll.load() ? 1.0f : 0.0f;

    ownHistory.assign ((size_t) ownHistorySize, 0.0f);
    stereoDelayRing.assign ((size_t) ringLength, 0.0f);
    stereoDelayWritePos = 0;
    if (paddingRing.getNumChannels() != 2 || paddingRing.getNumSamples() != ringLength)
        paddingRing.setSize (2, ringLength);
    paddingRing.clear();
    paddingWritePos = 0;
    ownHistoryWritePos = 0;
    referenceScratch.assign ((size_t) chunkSize, 0.0f);
    ownScratch.assign ((size_t) chunkSize, 0.0f);
    expectedPosition = INT64_MIN;
}

void BrisquelProcessor::releaseResources() {}

void BrisquelProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const DenormalsOff denormalsOff;

    auto main = getBusBuffer (buffer, true, 0);
    const int n = buffer.getNumSamples();
    const int channels = juce::jmin (dryRing.getNumChannels(), juce::jmin (main.getNumChannels(), 2));
    const int latency = audioLatency.load();
    const int ringLength = dryRing.getNumSamples();
    const bool ringUsable = ringLength >= 1 && latency >= 0 && latency < ringLength;
    // The dry copy is read out only while BYPASS ALL's crossfade needs it: on, or on its way off.
    const float target = groups.bypassAll.load() ? 1.0f : 0.0f;
    const bool crossfading = ! (target == 0.0f && bypassGain == 0.0f);
    const bool dryActive = crossfading && n <= dryBlock.getNumSamples() && ringUsable;
    // Fully dry and staying so, with no sample of the block going in over one still to come out:
    // the ring takes the input, and after the engine's block the dry samples go from the ring
    // straight into the output, the bits the crossfade would copy there, without the dry block.
    const bool dryOnly = dryActive && bypassGain == 1.0f && target == 1.0f && n <= ringLength - latency;
    const int dryFrom = dryRingWritePos < latency ? dryRingWritePos - latency + ringLength : dryRingWritePos - latency;
    // Every other usable block (no crossfade, longer than the dry block, or fully dry) gets no dry
    // copy, but the ring still takes its input, so the blocks after it find the dry history they
    // expect (and a fully dry block reads its output from there). Where the block fits before the
    // ring's end, the engine writes it there as it sanitises its own input, the same bits, saving
    // a pass over the block.
    const bool ringTakesInput = ringUsable && ! (dryActive && ! dryOnly);
    const bool engineFillsRing = ringTakesInput && n <= ringLength - dryRingWritePos;
    float* dryCopy[2] = {};

    if (dryActive && ! dryOnly)
    {
        int w = dryRingWritePos;
        for (int ch = 0; ch < channels; ++ch)
            w = dryRingStep (main.getReadPointer (ch), dryBlock.getWritePointer (ch), dryRing.getWritePointer (ch),
                             ringLength, dryRingWritePos, latency, n);
        dryRingWritePos = w;
    }
    else if (engineFillsRing)
    {
        for (int ch = 0; ch < channels; ++ch)
            dryCopy[ch] = dryRing.getWritePointer (ch) + dryRingWritePos;
        dryRingWritePos = wrapInRing (dryRingWritePos + (int64_t) n, ringLength);
    }
    else if (ringTakesInput)
    {
        const int kept = juce::jmin (n, ringLength);
        const int start = wrapInRing (dryRingWritePos + (int64_t) (n - kept), ringLength);
        for (int ch = 0; ch < channels; ++ch)
        {
            const float* in = main.getReadPointer (ch) + (n - kept);
            float* ring = dryRing.getWritePointer (ch);
            const int first = juce::jmin (kept, ringLength - start);   // up to the end of the ring, then from its start
            brisquel::sanitizeBlock (in, ring + start, first);
            brisquel::sanitizeBlock (in + first, ring, kept - first);
        }
        dryRingWritePos = wrapInRing (start + (int64_t) kept, ringLength);
    }

    runEngineBlock (buffer, main, engineFillsRing ? dryCopy : nullptr);

    if (dryOnly)
    {
        for (int ch = 0; ch < channels; ++ch)
            readRing (dryRing.getReadPointer (ch), ringLength, dryFrom, main.getWritePointer (ch), n);
    }
    else if (dryActive)
    {
        // 20 ms from one end to the other; the gain moves before the sample is mixed.
        // A rate of 0 (or one that is not a number or not finite) switches within one sample.
        // The step is worked out again only when the rate changes (a rate that is not a number
        // never equals the last one, so it is worked out each block, to the same value).
        const double rate = getSampleRate();
        if (! (rate == crossfadeRate))
        {
            const double span = rate * 0.02;
            crossfadeRate = rate;
            crossfadeStep = (float) (std::isfinite (span) && span > 1.0 ? 1.0 / span : 1.0);
        }
        const float step = crossfadeStep;
        float* out[2] = {};
        const float* dry[2] = {};
        for (int ch = 0; ch < channels; ++ch)
        {
            out[ch] = main.getWritePointer (ch);
            dry[ch] = dryBlock.getReadPointer (ch);
        }
        bypassGain = bypassCrossfade (out, dry, channels, n, bypassGain, target, step);
    }
}

void BrisquelProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    hostTimeline.advance (getPlayHead(), buffer.getNumSamples());
    auto main = getBusBuffer (buffer, true, 0);
    const int channels = juce::jmin (dryRing.getNumChannels(), juce::jmin (main.getNumChannels(), 2));
    const int latency = audioLatency.load();
    const int ringLength = dryRing.getNumSamples();
    if (ringLength <= 0 || latency <= 0 || latency >= ringLength)
    {
        // No delay to apply (a group Reference): the audio passes, but nothing non-finite does.
        for (int ch = 0; ch < juce::jmin (main.getNumChannels(), 2); ++ch)
            brisquel::sanitizeSamples (main.getWritePointer (ch), buffer.getNumSamples());
        return;
    }

    // Same ring as processBlock, so switching the host bypass keeps the dry history continuous.
    // The latency is above 0 here, so each sample comes out before its own input goes in.
    const int n = buffer.getNumSamples();
    int w = dryRingWritePos;
    for (int ch = 0; ch < channels; ++ch)
    {
        float* io = main.getWritePointer (ch);
        w = dryRingStep (io, io, dryRing.getWritePointer (ch), ringLength, dryRingWritePos, latency, n);
    }
    dryRingWritePos = w;
}

double BrisquelProcessor::getTailLengthSeconds() const { return 0.0; }
bool BrisquelProcessor::acceptsMidi() const { return false; }
bool BrisquelProcessor::producesMidi() const { return false; }

void BrisquelProcessor::reset()
{
    engine.reset();
    dryRing.clear();
    dryRingWritePos = 0;
    paddingRing.clear();
    expectedPosition = INT64_MIN;
}

juce::AudioProcessorEditor* BrisquelProcessor::createEditor() { return new BrisquelEditor (*this); }
bool BrisquelProcessor::hasEditor() const { return true; }

// One program. JUCE 7's VST3 client publishes a program list even for one program, and
// VST3 validators reject a program without a name, hence "Default".
int BrisquelProcessor::getNumPrograms() { return 1; }
int BrisquelProcessor::getCurrentProgram() { return 0; }
void BrisquelProcessor::setCurrentProgram (int) {}
const juce::String BrisquelProcessor::getProgramName (int) { return "Default"; }
void BrisquelProcessor::changeProgramName (int, const juce::String&) {}

bool BrisquelProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto mainIn = layouts.getMainInputChannelSet();
    const auto mainOut = layouts.getMainOutputChannelSet();
    if (mainIn != mainOut)
        return false;
    if (mainIn != juce::AudioChannelSet::mono() && mainIn != juce::AudioChannelSet::stereo())
        return false;

    if (layouts.inputBuses.size() > 2 || layouts.outputBuses.size() > 1)
        return false;
    if (layouts.inputBuses.size() > 1)
    {
        const auto side = layouts.getChannelSet (true, 1);
        if (! side.isDisabled() && side != juce::AudioChannelSet::mono() && side != juce::AudioChannelSet::stereo())
            return false;
    }
    return true;
}

namespace
{
// Each parameter's meaning from its raw value, the one definition for every thread.
int groupIndexOf (float raw)
{
    const int g = nearestInt (raw);
    if (g < 0)
        return -1;
    return g < 9 ? g - 1 : 7;
}

bool referenceRoleOf (float raw) { return raw > 0.5f; }

int stereoModeOf (float raw) { return brisquel::clampIndex (nearestInt (raw), 2); }

uint32_t bitsOf (float x)
{
    uint32_t bits;
    std::memcpy (&bits, &x, sizeof (bits));
    return bits;
}
} // namespace

BrisquelProcessor::RawValues BrisquelProcessor::loadRawValues() const
{
    RawValues raw;
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = rawParameters[i]->load();
    return raw;
}

BrisquelProcessor::BlockParameters BrisquelProcessor::deriveBlockParameters (const RawValues& raw) const
{
    BlockParameters b;
    b.raw = raw;
    b.settings = settingsOf (raw);
    b.group = groupIndexOf (raw[rawGroup]);
    b.reference = referenceRoleOf (raw[rawRole]);
    b.stereo = stereoModeOf (raw[rawStereo]);
    b.engineLatency = engine.computeLatency (b.settings);
    return b;
}

const BrisquelProcessor::BlockParameters& BrisquelProcessor::parametersForBlock()
{
    // Compared as bits: a NaN that stays equals itself, and a change between two values that
    // mean the same (0 and -0) only costs one derivation. One value at a time, as it is loaded.
    const auto raw = loadRawValues();
    bool changed = false;
    for (size_t i = 0; i < raw.size(); ++i)
        changed |= bitsOf (raw[i]) != bitsOf (blockParameters.raw[i]);
    if (changed)
    {
        blockParameters = deriveBlockParameters (raw);
        castGroupVote();
    }
    return blockParameters;
}

brisquel::AlignSettings BrisquelProcessor::settingsOf (const RawValues& raw)
{
    brisquel::AlignSettings s;
    s.spectral = raw[rawMode] > 0.5f;
    s.rangeIndex = brisquel::clampIndex (nearestInt (raw[rawRange]), 3);
    s.hold = raw[rawHold] > 0.5f;
    s.polarityMode = brisquel::clampIndex (nearestInt (raw[rawPolarity]), 2);
    s.responseIndex = brisquel::clampIndex (nearestInt (raw[rawResponse]), 2);
    // A value that is not finite becomes 0, like every other raw value; the clamp alone would
    // turn +inf into full strength.
    const float strength = raw[rawStrength];
    s.amount = std::isfinite (strength) ? juce::jlimit (0.0f, 1.0f, strength * 0.01f) : 0.0f;
    return s;
}

brisquel::AlignSettings BrisquelProcessor::readSettings() const { return settingsOf (loadRawValues()); }

int BrisquelProcessor::groupIndex() const { return groupIndexOf (rawParameters[rawGroup]->load()); }

bool BrisquelProcessor::isReferenceRole() const { return referenceRoleOf (rawParameters[rawRole]->load()); }

int BrisquelProcessor::stereoMode() const { return stereoModeOf (rawParameters[rawStereo]->load()); }

bool BrisquelProcessor::isGroupReference() const
{
    return nearestInt (rawParameters[rawStereo]->load()) <= 0 && nearestInt (rawParameters[rawGroup]->load()) >= 1
        && isReferenceRole();
}

int BrisquelProcessor::groupAlignCount() const
{
    const int g = currentGroup.load();
    return g >= 0 && g < GroupTable::groupCount ? groups.slots[(size_t) g].alignCount.load() : 0;
}

int BrisquelProcessor::currentLatency() const
{
    const int own = isGroupReference() ? 0 : engine.computeLatency (readSettings());
    const int g = stereoMode() == 0 ? groupIndex() : -1;
    if (g < 0)
        return own;
    const int restored = restoredGroupClass.load();
    const int pledged = restored >= 0 ? engine.computeLatency (settingsOfLatencyClass (restored)) : 0;
    return juce::jmax (own, groupLatency (g), pledged);
}

int BrisquelProcessor::groupLatency (int group) const
{
    int latency = 0;
    if (group < 0 || group >= GroupTable::groupCount)
        return latency;
    const auto& votes = groups.slots[(size_t) group].latencyVotes;
    for (int c = 0; c < GroupSlot::latencyClassCount; ++c)
        if (votes[(size_t) c].load() > 0)
            latency = juce::jmax (latency, engine.computeLatency (settingsOfLatencyClass (c)));
    return latency;
}

int BrisquelProcessor::widestGroupClass (int group) const
{
    int widest = -1, latency = -1;
    const auto consider = [&] (int c)
    {
        const int l = engine.computeLatency (settingsOfLatencyClass (c));
        if (l > latency)
            widest = c, latency = l;
    };
    if (group >= 0 && group < GroupTable::groupCount)
        for (int c = 0; c < GroupSlot::latencyClassCount; ++c)
            if (groups.slots[(size_t) group].latencyVotes[(size_t) c].load() > 0)
                consider (c);
    if (const int restored = restoredGroupClass.load(); restored >= 0)
        consider (restored);
    return widest;
}

void BrisquelProcessor::castGroupVote (bool leaving)
{
    const int g = leaving || stereoMode() != 0 ? -1 : groupIndex();
    const int wanted = g >= 0 && ! isReferenceRole() ? g * GroupSlot::latencyClassCount + latencyClassOf (readSettings()) : -1;
    if (groupVote.load (std::memory_order_relaxed) == wanted)
        return;
    const int old = groupVote.exchange (wanted);
    if (old == wanted)
        return;
    const auto votes = [this] (int vote) -> std::atomic<int32_t>&
    {
        return groups.slots[(size_t) (vote / GroupSlot::latencyClassCount)].latencyVotes[(size_t) (vote % GroupSlot::latencyClassCount)];
    };
    if (wanted >= 0)
        votes (wanted).fetch_add (1);
    if (old >= 0)
        votes (old).fetch_sub (1);
}

bool BrisquelProcessor::sidechainArrivesLate() const
{
    const int timing = sidechainTiming.load();
    return timing == lateByLatency || (timing == hostDefault && hostFeedsSidechainLate);
}

void BrisquelProcessor::timerCallback()
{
    castGroupVote();
    reportLatency (currentLatency());
}

void BrisquelProcessor::reportLatency (int latency)
{
    // The audio thread reads the atomic copy: the framework keeps the value in a plain int,
    // written here on the message thread while blocks run.
    audioLatency.store (latency);
    if (latency != getLatencySamples())
        setLatencySamples (latency);
}
} // namespace brisquel

// The framework's entry point for a new instance, outside our namespace.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new brisquel::BrisquelProcessor();
}
