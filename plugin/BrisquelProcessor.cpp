#include "BrisquelProcessor.h"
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

constexpr int minimumDryBlock = 8192;   // hosts that lie about their block size still get a dry copy
}   // namespace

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
                      apvts.getRawParameterValue (ParameterIds::stereo),
                      apvts.getRawParameterValue (ParameterIds::longRange) };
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
    engine.prepare (sampleRate, readSettings().rangeIndex);
    const double fs = engine.sampleRate;
    blockParameters = deriveBlockParameters (loadRawValues());   // the engine's latency at its new rate

    reportLatency (currentLatency());

    // 16 samples longer than the largest latency any setting can ask for.
    const int ringLength = brisquel::largestLatencyFor (fs) + 16;
    dry.prepare (ringLength, juce::jmax (maximumExpectedSamplesPerBlock, minimumDryBlock), groups.bypassAll.load());
    latencyPad.prepare (2, ringLength);
    stereoReferenceDelay.prepare (1, ringLength);
    history.prepare();
}

void BrisquelProcessor::releaseResources() {}

void BrisquelProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const DenormalsOff denormalsOff;

    auto main = getBusBuffer (buffer, true, 0);
    const int n = buffer.getNumSamples();
    const int channels = juce::jmin (dry.channels(), juce::jmin (main.getNumChannels(), 2));
    const float target = groups.bypassAll.load() ? 1.0f : 0.0f;   // BYPASS ALL, read once per block

    const auto block = dry.plan (n, audioLatency.load(), target);
    runEngineBlock (buffer, main, dry.takeInput (block, main, channels, n));
    dry.finish (block, main, channels, n, target, getSampleRate());
}

void BrisquelProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    hostTimeline.advance (getPlayHead(), buffer.getNumSamples());
    auto main = getBusBuffer (buffer, true, 0);
    // The same ring as processBlock, so switching the host bypass keeps the dry history continuous.
    dry.bypass (main, juce::jmin (dry.channels(), juce::jmin (main.getNumChannels(), 2)), buffer.getNumSamples(),
                audioLatency.load());
}

double BrisquelProcessor::getTailLengthSeconds() const { return 0.0; }
bool BrisquelProcessor::acceptsMidi() const { return false; }
bool BrisquelProcessor::producesMidi() const { return false; }

void BrisquelProcessor::reset()
{
    engine.reset();
    dry.clear();
    latencyPad.clear();
    history.restart();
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
}   // namespace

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
    s.rangeIndex = rangeIndexOf (brisquel::clampIndex (nearestInt (raw[rawRange]), brisquel::nearRangeCount - 1),
                                 brisquel::clampIndex (nearestInt (raw[rawLongRange]), brisquel::widestRange - brisquel::nearRangeCount + 1));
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
    const auto consider = [&] (int c) {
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
    const auto votes = [this] (int vote) -> std::atomic<int32_t>& {
        return groups.slots[(size_t) (vote / GroupSlot::latencyClassCount)].latencyVotes[(size_t) (vote % GroupSlot::latencyClassCount)];
    };
    const auto changes = [this] (int vote) -> std::atomic<int32_t>& {
        return groups.slots[(size_t) (vote / GroupSlot::latencyClassCount)].voteChanges;
    };
    if (wanted >= 0)
    {
        votes (wanted).fetch_add (1);
        changes (wanted).fetch_add (1);
    }
    if (old >= 0)
    {
        votes (old).fetch_sub (1);
        changes (old).fetch_add (1);
    }
}

bool BrisquelProcessor::sidechainArrivesLate() const
{
    const int timing = sidechainTiming.load();
    return timing == lateByLatency || (timing == hostDefault && hostFeedsSidechainLate);
}

void BrisquelProcessor::timerCallback()
{
    engine.provideRange (readSettings().rangeIndex);   // a Range with another window waits for it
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
}   // namespace brisquel

// The framework's entry point for a new instance, outside our namespace.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new brisquel::BrisquelProcessor();
}
