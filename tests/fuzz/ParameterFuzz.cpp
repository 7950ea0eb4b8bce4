// libFuzzer target: the parameters' raw values and the host's block sequence. An input is a
// small session: the layout, the rate and announced block size, then operations on one or two
// instances (a group's Reference and a member when there are two): raw parameter values of any
// float (NaN, infinities, huge), normalised host automation, blocks of any length from 0 to
// far beyond the announced size, host-bypassed blocks, timer ticks, resets, transport moves,
// Re-learn, BYPASS ALL, save and restore, preparation at another rate.
//
// Besides crashes and sanitizer reports it checks after every step: every output sample finite
// and bounded (the input is quiet noise), the published snapshot within its ranges, the group
// table consistent with the instances' memberships, and after every timer tick the reported
// latency equal to the table's value for the raw parameter values (the largest of its group's
// members' for a group instance, and at least the group's saved value for a restored one until
// the group is edited), computed here independently.
#include "plugin/BrisquelProcessor.h"
#include "tests/support/TestPlayHead.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

using namespace brisquel;   // the plug-in's own types

namespace
{
const char* const parameterIds[] = { "mode", "range", "hold", "group", "role", "stereo", "polarity", "response", "strength", "longrange" };
constexpr int parameterCount = (int) (sizeof (parameterIds) / sizeof (parameterIds[0]));
constexpr int maxBlock = 12000;                 // longer blocks only cost time; the rules are the same
constexpr int64_t maxSamplesPerInput = 48000;   // a second of audio: room for a few estimator cycles
constexpr float outputLimit = 50.0f;            // the input stays within +-0.5

[[noreturn]] void fail (const char* what)
{
    std::fprintf (stderr, "parameter fuzzer: %s\n", what);
    std::abort();
}

// Reads the input front to back; past its end everything is 0.
struct Reader
{
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return (uint16_t) (byte() | (byte() << 8)); }
    uint32_t u32() { return (uint32_t) u16() | ((uint32_t) u16() << 16); }
    uint64_t u64() { return (uint64_t) u32() | ((uint64_t) u32() << 32); }
    float f32()
    {
        const uint32_t bits = u32();
        float f;
        std::memcpy (&f, &bits, sizeof f);
        return f;
    }
};

// The nearest integer with halves away from zero; 0 for values that are not finite or do not fit.
int nearest (float raw)
{
    if (! std::isfinite (raw) || std::fabs ((double) raw) >= 2147483647.5)
        return 0;
    const double r = std::round ((double) raw);   // std::round rounds halves away from zero
    return r >= 2147483647.0 || r <= -2147483648.0 ? 0 : (int) r;
}

int clampTo (int v, int top) { return v < 0 ? 0 : (v > top ? top : v); }

// The latency table for raw parameter values, at the engine's rate.
// What one instance's settings ask for, at the rate of the instance that reports it.
int latencyOf (bool spectral, int range, double fs)
{
    static constexpr float rangeMs[7] = { 2.5f, 5.0f, 10.0f, 20.0f, 50.0f, 100.0f, 200.0f };
    const int frame = fs <= 50000.0 ? 2048 : (fs <= 100000.0 ? 4096 : 8192);
    const double r = (double) rangeMs[clampTo (range, 6)];
    return (int) std::ceil (r * 0.001 * fs) + 18 + (spectral ? frame : 0);
}

int latencyOfSettings (BrisquelProcessor& settingsOf, double fs)
{
    auto raw = [&] (const char* id) { return settingsOf.apvts.getRawParameterValue (id)->load(); };
    const int longRange = clampTo (nearest (raw ("longrange")), 3);   // when not Off, it overrides "range"
    return latencyOf (raw ("mode") > 0.5f, longRange > 0 ? 3 + longRange : clampTo (nearest (raw ("range")), 3), fs);
}

bool isStereoOff (BrisquelProcessor& p) { return nearest (p.apvts.getRawParameterValue ("stereo")->load()) <= 0; }
bool isReference (BrisquelProcessor& p) { return p.apvts.getRawParameterValue ("role")->load() > 0.5f; }

// Group A-H as 0-7 (values past H count as H), -1 outside any group or with Stereo on.
int groupOf (BrisquelProcessor& p)
{
    const int g = nearest (p.apvts.getRawParameterValue ("group")->load());
    return ! isStereoOff (p) || g < 1 ? -1 : (g < 9 ? g - 1 : 7);
}

// A group's Reference needs no latency of its own; every group instance reports the largest
// latency any Align member of its group asks for, so the group stays lined up in the host.
int expectedLatency (BrisquelProcessor& p, BrisquelProcessor* const* session, int count)
{
    const double fs = p.engine.sampleRate;
    const int g = groupOf (p);
    int latency = g >= 0 && isReference (p) ? 0 : latencyOfSettings (p, fs);
    // A restored group instance keeps the widest latency its group had when saved (Mode and
    // Range as one class) until the group is edited after playing.
    if (const int saved = p.restoredGroupClass.load(); saved >= 0 && g >= 0)
        latency = std::max (latency, latencyOf (saved >= rangeCount, saved % rangeCount, fs));
    for (int k = 0; k < count && g >= 0; ++k)
        if (groupOf (*session[k]) == g && ! isReference (*session[k]))
            latency = std::max (latency, latencyOfSettings (*session[k], fs));
    return latency;
}

using PlayHead = TestPlayHead;

double rateFor (uint8_t code)
{
    static const double rates[] = { 48000.0, 44100.0, 96000.0, 192000.0, 22050.0, 88200.0, 176400.0, 8000.0,
                                    0.0, 1000.0, -48000.0, std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(), 384000.0, 1001.0, 32000.0 };
    return rates[code % 16];
}

struct Session
{
    PlayHead head;
    std::unique_ptr<BrisquelProcessor> instances[2];
    int count = 1;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    int64_t samples = 0;
    int lag = 0;

    void checkSnapshot (const BrisquelProcessor& p)
    {
        const auto& e = p.engine;
        const float before = e.snapshot.publishedCorrelationBefore.load(), after = e.snapshot.publishedCorrelationAfter.load();
        const float confidence = e.snapshot.publishedConfidence.load(), offset = e.snapshot.publishedOffsetSamples.load();
        if (! (before >= -1.0f && before <= 1.0f && after >= -1.0f && after <= 1.0f))
            fail ("correlation outside -1..1");
        if (! (confidence >= 0.0f && confidence <= 1.0f))
            fail ("confidence outside 0..1");
        if (! (std::fabs (offset) <= 0.25f * 384000.0f) || ! std::isfinite (e.snapshot.publishedOffsetMs.load()))
            fail ("offset not finite or beyond any range");
        if (! (std::fabs (e.delay.offsetSamples) <= (float) e.delay.rangeSamples || e.delay.rangeSamples == 0))
            fail ("learned offset beyond the range in force");
        const int polarity = e.snapshot.publishedPolarity.load();
        if (polarity != 1 && polarity != -1)
            fail ("polarity other than +-1");
        if (p.groupStatus.load() < 0 || p.groupStatus.load() > 5)
            fail ("group status out of range");
        if (p.currentGroup.load() < -1 || p.currentGroup.load() > 7)
            fail ("current group out of range");
    }

    // Each slot's count is the number of its Align members among our instances, and its owner
    // is one of its Reference members.
    void checkGroupTable()
    {
        auto& table = GroupTable::instance();
        for (int g = 0; g < GroupTable::groupCount; ++g)
        {
            int members = 0;
            bool ownerIsMember = false;
            const int64_t owner = table.slots[(size_t) g].owner.load();
            for (int i = 0; i < count; ++i)
            {
                const auto& p = *instances[i];
                if (p.currentGroup.load() == g)
                {
                    if (p.currentRole.load() == 0)
                        ++members;
                    else if (owner == p.instanceId)
                        ownerIsMember = true;
                }
            }
            if (table.slots[(size_t) g].alignCount.load() != members)
                fail ("group count differs from the members");
            if (owner != 0 && ! ownerIsMember)
                fail ("group held by an instance that is not its Reference");
        }
    }

    void play (int n, bool bypassed)
    {
        if (samples + n > maxSamplesPerInput)
            n = (int) std::max<int64_t> (0, maxSamplesPerInput - samples);
        for (int k = 0; k < count; ++k)
        {
            auto& p = *instances[k];
            const int channels = std::max (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels());
            const int mainChannels = p.getMainBusNumOutputChannels();
            buffer.setSize (channels, n, false, false, true);
            juce::Random random (head.position + k);
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (ch, i, (random.nextFloat() - 0.5f) * (ch < mainChannels ? 1.0f : 0.8f));
            if (bypassed)
                p.processBlockBypassed (buffer, midi);
            else
                p.processBlock (buffer, midi);
            for (int ch = 0; ch < mainChannels; ++ch)
                for (int i = 0; i < n; ++i)
                    if (! (std::fabs (buffer.getSample (ch, i)) <= outputLimit))
                        fail ("output not finite or beyond +-50");
            checkSnapshot (p);
        }
        samples += n;
        if (head.playing && head.position <= std::numeric_limits<int64_t>::max() - n)
            head.position += n;
        checkGroupTable();
    }
};

juce::ScopedJuceInitialiser_GUI* juceRuntime = nullptr;
}   // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    juceRuntime = new juce::ScopedJuceInitialiser_GUI();   // lives as long as the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Header: layout bits (0, 1: stereo main of the first and second instance; 2-3: side-chain
    // disabled, mono, stereo; 4: two instances; 5: BYPASS ALL on; 6: not prepared), the rate
    // code and the announced block size.
    Reader in { data, size };
    const uint8_t layoutCode = in.byte();
    const double rate = rateFor (in.byte());
    const int announced = in.u16();

    auto session = std::make_unique<Session>();
    auto& s = *session;
    s.count = (layoutCode & 16) != 0 ? 2 : 1;
    GroupTable::instance().bypassAll.store ((layoutCode & 32) != 0);
    for (int k = 0; k < s.count; ++k)
    {
        s.instances[k] = std::make_unique<BrisquelProcessor>();
        auto& p = *s.instances[k];
        juce::AudioProcessor::BusesLayout layout;
        const auto main = ((layoutCode >> k) & 1) != 0 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::mono();
        const int side = (layoutCode >> 2) & 3;
        layout.inputBuses.add (main);
        layout.inputBuses.add (side == 0 ? juce::AudioChannelSet::disabled()
                                         : (side == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo()));
        layout.outputBuses.add (main);
        if (! p.setBusesLayout (layout))
            fail ("an accepted layout was refused");
        p.setPlayHead (&s.head);
        if ((layoutCode & 64) == 0)   // else the first blocks come before any preparation
        {
            p.setRateAndBufferSizeDetails (rate, announced);
            p.prepareToPlay (rate, announced);
        }
    }

    while (! in.done())
    {
        const uint8_t op = in.byte();
        auto& p = *s.instances[(op >> 7) % s.count];
        switch (op & 7)
        {
            case 0:   // a raw value of any kind, as a damaged state or a careless host leaves it
            {
                const int k = in.byte() % parameterCount;
                p.apvts.getRawParameterValue (parameterIds[k])->store (in.f32());
                break;
            }
            case 1:   // host automation, normalised
            {
                const int k = in.byte() % parameterCount;
                p.apvts.getParameter (parameterIds[k])->setValueNotifyingHost ((float) in.u16() / 65535.0f);
                break;
            }
            case 2:
                s.play (in.u16() % (maxBlock + 1), false);
                break;
            case 3:
                s.play (in.u16() % (maxBlock + 1), true);
                break;
            case 4:
            {
                // Each tick counts the instance's vote for its group's latency; a second round
                // lets every member read the votes the others cast in the first.
                BrisquelProcessor* all[2] = { s.instances[0].get(), s.instances[1].get() };
                for (int round = 0; round < 2; ++round)
                    for (int k = 0; k < s.count; ++k)
                        all[k]->timerCallback();
                for (int k = 0; k < s.count; ++k)
                    if (all[k]->getLatencySamples() != expectedLatency (*all[k], all, s.count))
                        fail ("latency after a timer tick is not the table's value");
                break;
            }
            case 5:
                p.reset();
                break;
            case 6:   // the transport: play or stop, a jump anywhere, or no time in samples at all
            {
                const uint8_t how = in.byte();
                s.head.playing = (how & 1) != 0;
                s.head.givesTime = (how & 2) == 0;
                if ((how & 4) != 0)
                    s.head.position = (int64_t) in.u64();
                else if ((how & 8) != 0)
                    s.head.position -= (int64_t) (in.u32() % 1000000);
                break;
            }
            default:
            {
                const uint8_t what = in.byte();
                switch (what % 4)
                {
                    case 0: p.engine.requestClear(); break;
                    case 1: GroupTable::instance().bypassAll.store (! GroupTable::instance().bypassAll.load()); break;
                    case 2:
                    {
                        juce::MemoryBlock state;
                        p.getStateInformation (state);
                        p.setStateInformation (state.getData(), (int) state.getSize());
                        break;
                    }
                    default:
                    {
                        const double r = rateFor (in.byte());
                        const int block = in.u16();
                        p.releaseResources();
                        p.setRateAndBufferSizeDetails (r, block);
                        p.prepareToPlay (r, block);
                        break;
                    }
                }
                break;
            }
        }
    }

    for (int k = 0; k < s.count; ++k)
        s.instances[k]->setPlayHead (nullptr);
    session.reset();
    GroupTable::instance().bypassAll.store (false);
    for (const auto& slot : GroupTable::instance().slots)
        if (slot.owner.load() != 0 || slot.alignCount.load() != 0)
            fail ("a group kept a member after every instance left");
    return 0;
}
