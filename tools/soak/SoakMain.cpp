// brisquel-soak: a session that plays for a long time. Eight BrisquelProcessor instances (two
// groups with a Reference and Align members each, two side-chain instances, one in a stereo
// mode) run on four audio threads, in host cycles of random length, while the "message thread"
// automates every parameter, ticks the processor timers, stops the transport, jumps loops,
// resets, re-learns, bypasses, saves and restores. It checks every output sample, the reported
// latency against the table at every timer tick, and the group table after every cycle; at the
// end every instance must still be aligned, and the groups empty once all have left.
//
//   brisquel-soak [--seconds N] [--seed S]      (defaults: 3600 s of audio, seed 1)
//
// Exits 0 when every check held, 1 otherwise, after printing a summary.
#include "plugin/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int announcedBlock = 2048;
constexpr int longestBlock = 10000;   // now and then a host sends more than it announced
constexpr int threadCount = 4;
constexpr int timerTickSamples = 4800; // the processor timer's 100 ms
constexpr float outputLimit = 100.0f;   // inputs stay within +-0.5; anything near this is a fault
constexpr int parameterCount = 9;
const char* const parameterIds[parameterCount] = { "mode", "range", "hold", "group", "role", "stereo", "polarity", "response", "strength" };
constexpr int firstStructural = 3;      // group, role and stereo change what an instance is

// Uniform white noise with an RMS of 0.25, a pure function of position and seed, so that a
// loop jump replays exactly what was played there before.
float noiseAt (int64_t t, uint32_t seed)
{
    uint64_t x = (uint64_t) t * 0x9E3779B97F4A7C15ull + (uint64_t) (seed + 1) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    const double unit = (double) (x >> 11) / (double) (1ull << 53);
    return (float) ((unit * 2.0 - 1.0) * 0.4330127018922193);
}

// The host's transport for one timeline: groups A and B each have their own, the other
// instances share a third.
struct Timeline
{
    int64_t position = 0;
    bool playing = true;
    uint32_t seed = 0;        // the material played along this timeline
    double stopUntil = -1.0;  // simulated time at which a stop ends
};

enum class Kind
{
    groupReference,
    groupMember,
    sidechain,
    stereoMode,
};

struct Setup
{
    const char* name;
    Kind kind;
    int timeline;
    bool stereoMain;
    int lag;         // samples the track is late against its reference (negative: early)
    int polarity;    // +1, or -1 when the track is inverted
    int group;       // "group" choice index: 0 Off, 1 A, 2 B
    bool spectral;
};

const Setup setups[] = {
    { "A reference", Kind::groupReference, 0, true, 0, 1, 1, false },
    { "A member 1", Kind::groupMember, 0, true, 23, 1, 1, false },
    { "A member 2", Kind::groupMember, 0, false, -17, -1, 1, true },
    { "B reference", Kind::groupReference, 1, false, 0, 1, 2, false },
    { "B member", Kind::groupMember, 1, true, 41, 1, 2, true },
    { "side-chain mono", Kind::sidechain, 2, false, 30, 1, 0, false },
    { "side-chain stereo", Kind::sidechain, 2, true, -52, -1, 0, true },
    { "stereo R to L", Kind::stereoMode, 2, true, 12, 1, 0, false },
};
constexpr int instanceCount = (int) (sizeof (setups) / sizeof (setups[0]));

// Instances with their Reference on another thread: 0-4, 1-5, 2-6, 3-7.
int threadOf (int instance) { return instance % threadCount; }

// The parameters of an instance at home, as plain values ("group" and the choices as indices).
std::array<float, parameterCount> homeValues (const Setup& s)
{
    return { s.spectral ? 1.0f : 0.0f, 2.0f, 0.0f, (float) s.group, s.kind == Kind::groupReference ? 1.0f : 0.0f,
             s.kind == Kind::stereoMode ? 1.0f : 0.0f, 0.0f, 1.0f, 100.0f };
}

// Gives each instance the position of the sub-block it is processing.
struct InstancePlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setTimeInSamples (position);
        info.setIsPlaying (playing);
        return info;
    }
    int64_t position = 0;
    bool playing = true;
};

struct Instance
{
    const Setup* setup = nullptr;
    std::unique_ptr<BrisquelProcessor> processor;
    InstancePlayHead head;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    std::array<double, parameterCount> restoreAt {};   // when an automated value goes home again
    double bypassUntil = -1.0;                         // host bypass stretch
    juce::MemoryBlock savedState;

    // What this cycle asks of the instance (written by the main thread while the workers wait).
    bool bypassed = false;
    int split = 0;   // 0: one block; otherwise the length of the first of two sub-blocks
    bool ranEngine = false;   // this cycle went through processBlock with samples (set by the worker)

    // Results of the worker, read by the main thread while the workers wait.
    int64_t blocks = 0;
    int64_t samples = 0;
    int64_t bypassedBlocks = 0;
    int64_t nonFinite = 0;
    int64_t beyondLimit = 0;
    float largest = 0.0f;
    std::array<int64_t, 6> statusBlocks {};
    std::string firstFault;
};

struct Cycle
{
    int n = 0;
    std::array<int64_t, 3> start {};
    std::array<bool, 3> playing {};
};

struct Options
{
    double seconds = 3600.0;
    uint32_t seed = 1;
};

bool parseOptions (int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            o.seconds = std::atof (argv[++i]);
        else if (a == "--seed" && i + 1 < argc)
            o.seed = (uint32_t) std::strtoul (argv[++i], nullptr, 10);
        else
            return false;
    }
    return o.seconds > 0.0;
}

int choiceIndex (BrisquelProcessor& p, const char* id)
{
    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (p.apvts.getParameter (id)))
        return choice->getIndex();
    return p.apvts.getParameter (id)->getValue() > 0.5f ? 1 : 0;
}

// The latency the table gives for the parameters in force, computed from the parameters
// themselves: 0 for a group's Reference, else the Range's base delay at 48 kHz plus the
// spectral frame.
int tableLatency (BrisquelProcessor& p)
{
    if (choiceIndex (p, "stereo") == 0 && choiceIndex (p, "group") >= 1 && choiceIndex (p, "role") == 1)
        return 0;
    static constexpr int timeMode[4] = { 138, 258, 498, 978 };
    return timeMode[juce::jlimit (0, 3, choiceIndex (p, "range"))] + (choiceIndex (p, "mode") == 1 ? 2048 : 0);
}

class Soak
{
public:
    explicit Soak (const Options& o) : options (o), rng (o.seed)
    {
        for (int t = 0; t < 3; ++t)
        {
            timelines[(size_t) t].seed = 101u * (uint32_t) (t + 1);
            timelines[(size_t) t].position = 48000LL * 60 * (t + 1);   // timelines that do not start at 0
        }
        for (int i = 0; i < instanceCount; ++i)
            create (i);
        for (int w = 0; w < threadCount; ++w)
            workers.emplace_back ([this, w] { workerLoop (w); });
    }

    int run()
    {
        const auto wallStart = std::chrono::steady_clock::now();
        const double settleSeconds = std::min (30.0, std::max (8.0, options.seconds * 0.1));
        const int64_t total = (int64_t) (options.seconds * rate);
        const int64_t settleFrom = total - (int64_t) (settleSeconds * rate);
        int64_t done = 0, nextTick = timerTickSamples;
        bool settling = false;
        while (done < total)
        {
            now = (double) done / rate;
            if (! settling && done >= settleFrom)
            {
                settling = true;
                goHome();
            }
            if (! settling)
                scheduleEvents();
            prepareCycle (settling);

            startWorkers();
            // The message thread works while audio runs: timer ticks, and now and then a save.
            if (done + cycle.n >= nextTick)
            {
                tickTimers();
                nextTick += timerTickSamples;
            }
            if (! settling && chance (cycle.n / rate / 4.0))
                saveConcurrently();
            if (! settling && chance (cycle.n / rate * instanceCount / 120.0))
                restoreConcurrently();
            waitForWorkers();

            checkGroupTable();
            advanceTimelines();
            done += cycle.n;
            ++cycles;
        }
        const double wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - wallStart).count();

        stopWorkers();
        checkFinalAlignment();
        checkCountsWhileAllAreHome();
        destroyAll();
        summarise (wall);
        return failures == 0 ? 0 : 1;
    }

private:
    // ---- set-up ---------------------------------------------------------------------------------

    void create (int i)
    {
        auto& in = instances[(size_t) i];
        in.setup = &setups[i];
        in.processor = std::make_unique<BrisquelProcessor>();
        auto& p = *in.processor;
        juce::AudioProcessor::BusesLayout layout;
        const auto main = in.setup->stereoMain ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::mono();
        layout.inputBuses.add (main);
        layout.inputBuses.add (in.setup->kind == Kind::sidechain ? main : juce::AudioChannelSet::disabled());
        layout.outputBuses.add (main);
        if (! p.setBusesLayout (layout))
            fail (i, "layout refused");
        setHome (i);
        p.setPlayHead (&in.head);
        p.setRateAndBufferSizeDetails (rate, announcedBlock);
        p.prepareToPlay (rate, announcedBlock);
        in.buffer.setSize (4, longestBlock);
        in.restoreAt.fill (-1.0);
    }

    void setHome (int i)
    {
        auto& p = *instances[(size_t) i].processor;
        const auto home = homeValues (*instances[(size_t) i].setup);
        for (int k = 0; k < parameterCount; ++k)
            setPlain (p, k, home[(size_t) k]);
    }

    static void setPlain (BrisquelProcessor& p, int k, float value)
    {
        auto* param = p.apvts.getParameter (parameterIds[k]);
        param->setValueNotifyingHost (param->convertTo0to1 (value));
    }

    // ---- events on the message thread, between cycles ----------------------------------------------

    bool chance (double probability) { return std::uniform_real_distribution<double> (0.0, 1.0) (rng) < probability; }
    double uniform (double a, double b) { return std::uniform_real_distribution<double> (a, b) (rng); }
    int pick (int count) { return (int) (rng() % (uint32_t) count); }

    // Rates are per simulated second; each cycle draws its events with probability rate x length.
    void scheduleEvents()
    {
        const double dt = std::max (1, cycle.n) / rate;
        for (int i = 0; i < instanceCount; ++i)
        {
            auto& in = instances[(size_t) i];
            auto& p = *in.processor;
            for (int k = 0; k < parameterCount; ++k)
                if (in.restoreAt[(size_t) k] >= 0.0 && now >= in.restoreAt[(size_t) k])
                {
                    setPlain (p, k, homeValues (*in.setup)[(size_t) k]);
                    in.restoreAt[(size_t) k] = -1.0;
                }
            // Any value of any parameter, in normalised form as a host sends it.
            if (chance (0.5 * dt))
            {
                const int k = pick (firstStructural);
                const int other = firstStructural + 3 + pick (parameterCount - firstStructural - 3);
                const int which = chance (0.5) ? k : other;
                p.apvts.getParameter (parameterIds[which])->setValueNotifyingHost ((float) uniform (0.0, 1.0));
                in.restoreAt[(size_t) which] = now + uniform (0.5, 6.0);
                ++automations;
            }
            // Group, role or stereo: the instance becomes something else for a while.
            if (chance (dt / 40.0))
            {
                const int which = firstStructural + pick (3);
                p.apvts.getParameter (parameterIds[which])->setValueNotifyingHost ((float) uniform (0.0, 1.0));
                in.restoreAt[(size_t) which] = now + uniform (1.0, 6.0);
                ++structural;
            }
            if (chance (dt / 90.0))
            {
                p.reset();
                ++resets;
            }
            if (chance (dt / 600.0))
            {
                p.releaseResources();
                p.prepareToPlay (rate, announcedBlock);
                ++reprepares;
            }
            if (chance (dt / 60.0))
            {
                p.engine.requestClear();
                ++relearns;
            }
            if (in.bypassUntil < now && chance (dt / 45.0))
            {
                in.bypassUntil = now + uniform (0.2, 2.0);
                ++bypassStretches;
            }
        }
        for (auto& t : timelines)
        {
            if (t.playing && chance (dt / 30.0))
            {
                t.playing = false;
                t.stopUntil = now + uniform (0.3, 3.0);
                ++stops;
            }
            else if (! t.playing && now >= t.stopUntil)
                t.playing = true;
            if (chance (dt / 12.0))
            {
                // A loop back by up to 8 s, or now and then a jump far ahead.
                t.position = chance (0.8) ? std::max<int64_t> (0, t.position - (int64_t) (uniform (0.1, 8.0) * rate))
                                          : t.position + (int64_t) (uniform (1.0, 20.0) * rate);
                ++loopJumps;
            }
        }
        if (! bypassAllOn && chance (dt / 90.0))
        {
            bypassAllOn = true;
            bypassAllUntil = now + uniform (0.5, 2.0);
            GroupTable::instance().bypassAll.store (true);
            ++bypassAllToggles;
        }
        else if (bypassAllOn && now >= bypassAllUntil)
        {
            bypassAllOn = false;
            GroupTable::instance().bypassAll.store (false);
        }
    }

    void goHome()
    {
        for (int i = 0; i < instanceCount; ++i)
        {
            setHome (i);
            instances[(size_t) i].restoreAt.fill (-1.0);
            instances[(size_t) i].bypassUntil = -1.0;
        }
        for (auto& t : timelines)
            t.playing = true;
        bypassAllOn = false;
        GroupTable::instance().bypassAll.store (false);
    }

    // One host cycle: one block length for everybody, as hosts do; some instances split it in two.
    void prepareCycle (bool settling)
    {
        const int r = pick (100);
        if (r < 5 && ! settling)
            cycle.n = 0;
        else if (r < 50)
            cycle.n = 32 << pick (7);   // 32 ... 2048
        else if (r < 95 || settling)
            cycle.n = 1 + pick (announcedBlock);
        else
            cycle.n = announcedBlock + 1 + pick (longestBlock - announcedBlock);
        for (int t = 0; t < 3; ++t)
        {
            cycle.start[(size_t) t] = timelines[(size_t) t].position;
            cycle.playing[(size_t) t] = timelines[(size_t) t].playing;
        }
        for (auto& in : instances)
        {
            in.bypassed = ! settling && now < in.bypassUntil;
            in.split = cycle.n > 1 && chance (0.1) ? 1 + pick (cycle.n - 1) : 0;
        }
    }

    void advanceTimelines()
    {
        for (auto& t : timelines)
            if (t.playing)
                t.position += cycle.n;
    }

    // ---- the audio threads ------------------------------------------------------------------------

    void startWorkers()
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            remaining = threadCount;
            ++generation;
        }
        start.notify_all();
    }

    void waitForWorkers()
    {
        std::unique_lock<std::mutex> lock (mutex);
        finished.wait (lock, [this] { return remaining == 0; });
    }

    void stopWorkers()
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            quit = true;
            ++generation;
        }
        start.notify_all();
        for (auto& w : workers)
            w.join();
    }

    void workerLoop (int w)
    {
        uint64_t seen = 0;
        for (;;)
        {
            {
                std::unique_lock<std::mutex> lock (mutex);
                start.wait (lock, [&] { return generation != seen; });
                seen = generation;
                if (quit)
                    return;
            }
            // A host runs a thread's instances in varying order.
            std::array<int, 2> mine {};
            int count = 0;
            for (int i = 0; i < instanceCount; ++i)
                if (threadOf (i) == w)
                    mine[(size_t) count++] = i;
            if ((seen & 1) != 0)
                std::swap (mine[0], mine[1]);
            for (int k = 0; k < count; ++k)
                processCycle (mine[(size_t) k]);
            {
                std::lock_guard<std::mutex> lock (mutex);
                if (--remaining == 0)
                    finished.notify_one();
            }
        }
    }

    void processCycle (int i)
    {
        auto& in = instances[(size_t) i];
        in.ranEngine = ! in.bypassed && cycle.n > 0;
        if (in.split == 0)
            processBlock (in, 0, cycle.n);
        else
        {
            processBlock (in, 0, in.split);
            processBlock (in, in.split, cycle.n - in.split);
        }
    }

    void processBlock (Instance& in, int offset, int n)
    {
        const auto& s = *in.setup;
        const int tl = s.timeline;
        const bool playing = cycle.playing[(size_t) tl];
        const int64_t t = cycle.start[(size_t) tl] + (playing ? offset : 0);
        const uint32_t seed = timelines[(size_t) tl].seed;
        auto& p = *in.processor;
        const int mainChannels = p.getMainBusNumInputChannels();
        const int channels = std::max (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels());
        in.buffer.setSize (channels, n, false, false, true);

        // A stopped transport plays nothing back; the tracks are silent.
        for (int i = 0; i < n; ++i)
        {
            const int64_t at = t + i;
            const float reference = playing ? noiseAt (at, seed) : 0.0f;
            const float track = playing ? (float) s.polarity * noiseAt (at - s.lag, seed) : 0.0f;
            switch (s.kind)
            {
                case Kind::groupReference:
                    for (int ch = 0; ch < mainChannels; ++ch)
                        in.buffer.setSample (ch, i, ch == 0 ? reference : reference * 0.9f);
                    break;
                case Kind::groupMember:
                    for (int ch = 0; ch < mainChannels; ++ch)
                        in.buffer.setSample (ch, i, ch == 0 ? track : track * 0.8f);
                    break;
                case Kind::sidechain:
                    for (int ch = 0; ch < mainChannels; ++ch)
                        in.buffer.setSample (ch, i, track);
                    for (int ch = mainChannels; ch < channels; ++ch)
                        in.buffer.setSample (ch, i, reference);
                    break;
                case Kind::stereoMode:
                    in.buffer.setSample (0, i, reference);
                    in.buffer.setSample (1, i, track);
                    break;
            }
        }

        in.head.position = t;
        in.head.playing = playing;
        if (in.bypassed)
        {
            p.processBlockBypassed (in.buffer, in.midi);
            ++in.bypassedBlocks;
        }
        else
            p.processBlock (in.buffer, in.midi);

        for (int ch = 0; ch < mainChannels; ++ch)
            for (int i = 0; i < n; ++i)
            {
                const float y = in.buffer.getSample (ch, i);
                if (! std::isfinite (y))
                    fault (in, ++in.nonFinite, "non-finite output", t + i);
                else
                {
                    if (std::fabs (y) > outputLimit)
                        fault (in, ++in.beyondLimit, "output beyond +-100", t + i);
                    in.largest = std::max (in.largest, std::fabs (y));
                }
            }
        const int status = p.groupStatus.load();
        ++in.statusBlocks[(size_t) juce::jlimit (0, 5, status)];
        if (status < 0 || status > 5)
            fault (in, 1, "group status out of range", t);
        ++in.blocks;
        in.samples += n;
    }

    void fault (Instance& in, int64_t count, const char* what, int64_t position)
    {
        if (count == 1 && in.firstFault.empty())
            in.firstFault = std::string (what) + " at timeline position " + std::to_string (position);
    }

    // ---- checks on the message thread -----------------------------------------------------------

    void fail (int i, const std::string& what)
    {
        if (failures++ < 20)
            std::fprintf (stderr, "soak: %.3f s, %s: %s\n", now, i >= 0 ? setups[i].name : "session", what.c_str());
    }

    // The timer reports the latency for the parameters in force: the table's value.
    void tickTimers()
    {
        for (int i = 0; i < instanceCount; ++i)
        {
            auto& p = *instances[(size_t) i].processor;
            p.timerCallback();
            const int expected = tableLatency (p);
            ++latencyChecks;
            if (p.getLatencySamples() != expected)
            {
                ++latencyMismatches;
                fail (i, "latency " + std::to_string (p.getLatencySamples()) + " instead of " + std::to_string (expected));
            }
            const auto& e = p.engine;
            const float before = e.snapshot.publishedCorrelationBefore.load(), after = e.snapshot.publishedCorrelationAfter.load();
            const float confidence = e.snapshot.publishedConfidence.load(), offset = e.snapshot.publishedOffsetSamples.load();
            ++snapshotChecks;
            if (! (before >= -1.0f && before <= 1.0f && after >= -1.0f && after <= 1.0f && confidence >= 0.0f
                   && confidence <= 1.0f && std::fabs (offset) <= 960.0f && std::isfinite (e.snapshot.publishedOffsetMs.load())))
            {
                ++snapshotFaults;
                fail (i, "published snapshot out of range");
            }
        }
    }

    // A host saves the project while it plays; the state must be a whole document.
    void saveConcurrently()
    {
        const int i = pick (instanceCount);
        auto& in = instances[(size_t) i];
        in.savedState.reset();
        in.processor->getStateInformation (in.savedState);
        ++saves;
        auto xml = juce::AudioProcessor::getXmlFromBinary (in.savedState.getData(), (int) in.savedState.getSize());
        if (xml == nullptr || ! xml->hasTagName ("Brisquel") || xml->getChildByName ("Learned") == nullptr)
            fail (i, "saved state is not a whole document");
    }

    // A host restores a saved project while it plays: the learned values reach the audio thread
    // through the engine's hand-over, the parameters through their atomics.
    void restoreConcurrently()
    {
        const int i = pick (instanceCount);
        auto& in = instances[(size_t) i];
        if (in.savedState.getSize() == 0)
            return;
        in.processor->setStateInformation (in.savedState.getData(), (int) in.savedState.getSize());
        for (int k = 0; k < parameterCount; ++k)   // the restored values for a while, then home again
            in.restoreAt[(size_t) k] = now + uniform (1.0, 3.0);
        ++restores;
    }

    // After every cycle, with the workers waiting: each group's count is the number of its Align
    // members, and its owner (if any) is one of its Reference members. A group whose holder left
    // stays free until another Reference member runs its next block; free through two cycles in
    // which all its Reference members ran, it has lost a claim.
    void checkGroupTable()
    {
        auto& table = GroupTable::instance();
        ++tableChecks;
        for (int g = 0; g < GroupTable::groupCount; ++g)
        {
            int members = 0;
            bool ownerFound = false, hasReference = false, allReferencesRan = true;
            const int64_t owner = table.slots[(size_t) g].owner.load();
            for (const auto& in : instances)
            {
                const auto& p = *in.processor;
                if (p.currentGroup.load() != g)
                    continue;
                if (p.currentRole.load() == 0)
                    ++members;
                else
                {
                    hasReference = true;
                    allReferencesRan = allReferencesRan && in.ranEngine;
                    ownerFound = ownerFound || owner == p.instanceId;
                }
            }
            auto& freeCycles = unclaimedCycles[(size_t) g];
            freeCycles = hasReference && owner == 0 && allReferencesRan ? freeCycles + 1 : 0;
            const int count = table.slots[(size_t) g].alignCount.load();
            if (count != members || (owner != 0 && ! ownerFound) || freeCycles >= 2)
            {
                ++tableViolations;
                fail (-1, "group " + std::to_string (g) + ": count " + std::to_string (count) + " for " + std::to_string (members)
                              + " members, owner " + std::to_string (owner));
            }
        }
    }

    // The settle period ran with every instance at home: each one that aligns has found its pair.
    void checkFinalAlignment()
    {
        for (int i = 0; i < instanceCount; ++i)
        {
            const auto& s = setups[i];
            const auto& e = instances[(size_t) i].processor->engine;
            if (s.kind == Kind::groupReference)
                continue;
            const float offset = e.snapshot.publishedOffsetSamples.load();
            const int polarity = e.snapshot.publishedPolarity.load();
            const bool ok = std::fabs (offset - (float) s.lag) < 0.25f && polarity == s.polarity;
            finalLines.push_back (std::string ("    ") + s.name + ": offset " + juce::String (offset, 3).toStdString()
                                  + " (true " + std::to_string (s.lag) + "), polarity " + std::to_string (polarity)
                                  + ", correlation after " + juce::String (e.snapshot.publishedCorrelationAfter.load(), 3).toStdString()
                                  + (ok ? "" : "  NOT ALIGNED"));
            if (! ok)
                fail (i, "not aligned at the end");
        }
    }

    void checkCountsWhileAllAreHome()
    {
        auto& table = GroupTable::instance();
        countsAtHome[0] = table.slots[0].alignCount.load();
        countsAtHome[1] = table.slots[1].alignCount.load();
        if (countsAtHome[0] != 2 || countsAtHome[1] != 1)
            fail (-1, "group counts at home are not 2 and 1");
        for (int g = 0; g < 2; ++g)
            if (table.slots[(size_t) g].owner.load() != instances[g == 0 ? 0 : 3].processor->instanceId)
                fail (-1, "group " + std::to_string (g) + " not held by its Reference");
    }

    // Every instance leaves: the table must be empty again.
    void destroyAll()
    {
        std::vector<int> order (instanceCount);
        for (int i = 0; i < instanceCount; ++i)
            order[(size_t) i] = i;
        std::shuffle (order.begin(), order.end(), rng);
        for (int i : order)
        {
            auto& in = instances[(size_t) i];
            in.processor->setPlayHead (nullptr);
            in.processor.reset();
        }
        auto& table = GroupTable::instance();
        for (int g = 0; g < GroupTable::groupCount; ++g)
        {
            leftCounts[(size_t) g] = table.slots[(size_t) g].alignCount.load();
            if (leftCounts[(size_t) g] != 0 || table.slots[(size_t) g].owner.load() != 0)
                fail (-1, "group " + std::to_string (g) + " not empty after all left");
        }
        GroupTable::instance().bypassAll.store (false);
    }

    void summarise (double wall)
    {
        int64_t samples = 0, blocks = 0, bypassed = 0, nonFinite = 0, beyond = 0;
        float largest = 0.0f;
        for (const auto& in : instances)
        {
            samples += in.samples;
            blocks += in.blocks;
            bypassed += in.bypassedBlocks;
            nonFinite += in.nonFinite;
            beyond += in.beyondLimit;
            largest = std::max (largest, in.largest);
        }
        std::printf ("brisquel-soak: %.0f s of audio at 48000 Hz, %d instances on %d threads, seed %u\n", options.seconds,
                     instanceCount, threadCount, options.seed);
        std::printf ("  wall time %.1f s (%.1f x real time), %lld host cycles, %lld blocks (%lld host-bypassed), %.3g samples\n",
                     wall, options.seconds / wall, (long long) cycles, (long long) blocks, (long long) bypassed, (double) samples);
        std::printf ("  events: %lld automations, %lld group/role/stereo changes, %lld stops, %lld loop jumps, %lld resets,\n"
                     "          %lld re-prepares, %lld re-learns, %lld host-bypass stretches, %lld BYPASS ALL, %lld saves, %lld restores\n",
                     (long long) automations, (long long) structural, (long long) stops, (long long) loopJumps, (long long) resets,
                     (long long) reprepares, (long long) relearns, (long long) bypassStretches, (long long) bypassAllToggles,
                     (long long) saves, (long long) restores);
        std::printf ("  output: %lld non-finite, %lld beyond +-%.0f, largest %.3f\n", (long long) nonFinite, (long long) beyond,
                     (double) outputLimit, (double) largest);
        std::printf ("  latency: %lld checks after timer ticks, %lld not the table's value\n", (long long) latencyChecks,
                     (long long) latencyMismatches);
        std::printf ("  snapshot: %lld checks, %lld out of range; group table: %lld checks, %lld violations\n",
                     (long long) snapshotChecks, (long long) snapshotFaults, (long long) tableChecks, (long long) tableViolations);
        for (const auto& in : instances)
        {
            const auto& st = in.statusBlocks;
            std::printf ("  %-18s %9lld blocks; status 0..5: %lld %lld %lld %lld %lld %lld%s%s\n", in.setup->name,
                         (long long) in.blocks, (long long) st[0], (long long) st[1], (long long) st[2], (long long) st[3],
                         (long long) st[4], (long long) st[5], in.firstFault.empty() ? "" : "; first fault: ",
                         in.firstFault.c_str());
        }
        std::printf ("  final alignment (last %.0f s at home):\n", std::min (30.0, std::max (8.0, options.seconds * 0.1)));
        for (const auto& line : finalLines)
            std::printf ("%s\n", line.c_str());
        std::printf ("  group counts at home: A %d, B %d; after all left:", countsAtHome[0], countsAtHome[1]);
        for (int c : leftCounts)
            std::printf (" %d", c);
        std::printf ("\n  %s (%lld failures)\n", failures == 0 ? "PASS" : "FAIL", (long long) failures);
    }

    Options options;
    std::mt19937 rng;
    std::array<Instance, instanceCount> instances;
    std::array<Timeline, 3> timelines;
    Cycle cycle;
    double now = 0.0;
    bool bypassAllOn = false;
    double bypassAllUntil = -1.0;

    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable start, finished;
    uint64_t generation = 0;
    int remaining = 0;
    bool quit = false;

    int64_t cycles = 0, automations = 0, structural = 0, stops = 0, loopJumps = 0, resets = 0, reprepares = 0;
    int64_t relearns = 0, bypassStretches = 0, bypassAllToggles = 0, saves = 0, restores = 0;
    int64_t latencyChecks = 0, latencyMismatches = 0, snapshotChecks = 0, snapshotFaults = 0;
    int64_t tableChecks = 0, tableViolations = 0, failures = 0;
    int countsAtHome[2] = { -1, -1 };
    std::array<int, GroupTable::groupCount> leftCounts {};
    std::array<int, GroupTable::groupCount> unclaimedCycles {};
    std::vector<std::string> finalLines;
};
} // namespace

int main (int argc, char** argv)
{
    Options options;
    if (! parseOptions (argc, argv, options))
    {
        std::fprintf (stderr, "usage: brisquel-soak [--seconds N] [--seed S]\n");
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce;
    Soak soak (options);
    return soak.run();
}
