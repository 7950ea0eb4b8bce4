// The built bundle driven the way careless hosts drive plug-ins: a different block size in every
// block, empty blocks, every sample rate from 22050 to 192000 Hz and changes between them,
// preparation, release and reset in every order, the host's bypass in between processed
// blocks, the state read on other threads while audio runs, and every bus layout, accepted or
// not. Through JUCE's VST3 and LV2 hosting, so each wrapper sits between these calls and the
// plug-in.
//
// No block here is longer than announced: the framework's clients copy the host's channels into
// scratch buffers of the announced size (VST3 forbids longer blocks, LV2's bounded block length
// too). tests/robustness sends them to the processor directly.
//
// The sharpest check available is the exact delay: with no reference connected nothing is
// learned, so whatever the host does, the output must be the input delayed by exactly the
// latency that the table gives for the rate (and the latency must be that value).
#include <juce_audio_processors/juce_audio_processors.h>
#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace hosttest;

using Set = juce::AudioChannelSet;

// Sets a choice parameter to step `index` of `steps`, as a host's automation would.
void setChoice (juce::AudioPluginInstance& plugin, const char* name, int index, int steps)
{
    auto* parameter = parameterNamed (plugin, name);
    ASSERT_NE (parameter, nullptr) << name;
    parameter->setValueNotifyingHost ((float) index / (float) (steps - 1));
}

// The latency table at the default Range (+/-10 ms): ceil(0.01 fs) + 18, plus the spectral
// frame in Time + Spectral mode.
struct RateRow
{
    double rate;
    int timeLatency;
    int spectralFrame;
};
constexpr RateRow rateTable[] = {
    { 22050.0, 239, 2048 },
    { 44100.0, 459, 2048 },
    { 48000.0, 498, 2048 },
    { 88200.0, 900, 4096 },
    { 96000.0, 978, 4096 },
    { 176400.0, 1782, 8192 },
    { 192000.0, 1938, 8192 },
};

int tableLatency (double rate, bool spectral = false)
{
    for (const auto& row : rateTable)
        if (row.rate == rate)
            return row.timeLatency + (spectral ? row.spectralFrame : 0);
    ADD_FAILURE() << "no table row for " << rate;
    return -1;
}

void pumpMessagesFor (int milliseconds)
{
    pumpMessagesUntil ([] { return false; }, milliseconds);
}

// Only prepareToPlay: JUCE's VST3 host skips a prepare whose rate and block size it already has,
// so setting those first would hide a change from an active plug-in.
void prepare (juce::AudioPluginInstance& plugin, double sampleRate, int blockSize)
{
    plugin.prepareToPlay (sampleRate, blockSize);
}

// One block as the host plays it, bypassed or not. The VST3 host bypasses within
// processBlockBypassed; the LV2 host only through the plug-in's enabled port, its bypass
// parameter, which processBlockBypassed leaves as it is.
void playBlock (juce::AudioPluginInstance& plugin, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool bypassed)
{
    if (formatOf (plugin) == Format::lv2)
    {
        plugin.getBypassParameter()->setValue (bypassed ? 1.0f : 0.0f);
        plugin.processBlock (buffer, midi);
    }
    else if (bypassed)
        plugin.processBlockBypassed (buffer, midi);
    else
        plugin.processBlock (buffer, midi);
}

// A reproducible signal in [-0.5, 0.5), different per channel.
float signalAt (int channel, int64_t t)
{
    uint64_t x = (uint64_t) t * 0x9E3779B97F4A7C15ull + (uint64_t) (channel + 1) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    return (float) ((double) (x >> 40) / (double) (1ull << 24)) - 0.5f;
}

// Block sizes as a careless host chooses them: anything from 1 to the announced maximum,
// and now and then an empty block.
struct BlockSizes
{
    BlockSizes (uint32_t seed, int maximum) : rng (seed), sizes (1, maximum) {}
    int next() { return rng() % 10 == 0 ? 0 : sizes (rng); }
    std::mt19937 rng;
    std::uniform_int_distribution<int> sizes;
};

// Streams the test signal through the main channels and checks what comes out against an
// exact delay of the stream since its last restart (preparation or reset clears the rings).
struct DelayChecker
{
    explicit DelayChecker (juce::AudioPluginInstance& p)
        : plugin (p),
          channels (bufferChannels (p)),
          mainChannels (p.getMainBusNumOutputChannels()),
          buffer (channels, 1)
    {
    }

    void restart() { sinceRestart = 0; }

    // One block of n samples; `bypassed` goes through the host's processBlockBypassed.
    void play (int n, int latency, bool bypassed = false)
    {
        buffer.setSize (channels, n, false, false, true);
        buffer.clear();
        for (int ch = 0; ch < mainChannels; ++ch)
            for (int i = 0; i < n; ++i)
                buffer.setSample (ch, i, signalAt (ch, position + i));
        playBlock (plugin, buffer, midi, bypassed);

        for (int ch = 0; ch < mainChannels; ++ch)
            for (int i = 0; i < n; ++i)
            {
                const float out = buffer.getSample (ch, i);
                const int64_t age = sinceRestart + i;
                const float expected = age >= latency ? signalAt (ch, position + i - latency) : 0.0f;
                if (! (std::fabs (out - expected) <= 1.0e-6f) && mismatches++ < 5)
                    ADD_FAILURE() << "channel " << ch << ", sample " << age << " since restart: " << out
                                  << " instead of " << expected << " (latency " << latency << ")";
            }
        position += n;
        sinceRestart += n;
        samples += n;
    }

    juce::AudioPluginInstance& plugin;
    int channels;
    int mainChannels;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    int64_t position = 0;
    int64_t sinceRestart = 0;
    int64_t samples = 0;
    int mismatches = 0;
};

bool allFinite (const juce::AudioBuffer<float>& buffer, int channels, float limit = 1000.0f)
{
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! (std::fabs (buffer.getSample (ch, i)) <= limit))
                return false;
    return true;
}

}   // namespace

HOST_TEST_SUITE (HostRobustness);

// Every rate of the table, one after the other on one instance, with and without a release in
// between, each announced with another maximum block size; within each, random block sizes.
TEST_P (HostRobustness, everyRateWithRandomBlockSizesKeepsTheExactDelayOfTheTableLatency)
{
    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (applyLayout (*plugin, Set::stereo(), Set::disabled()));

    const double rates[] = { 48000.0, 22050.0, 192000.0, 44100.0, 96000.0, 176400.0, 88200.0, 48000.0 };
    const int maxima[] = { 512, 64, 4096, 1024, 333, 8192, 17, 2048 };
    DelayChecker checker (*plugin);
    for (int step = 0; step < 8; ++step)
    {
        const double rate = rates[step];
        const int latency = tableLatency (rate);
        SCOPED_TRACE (testing::Message() << rate << " Hz, announced " << maxima[step] << " samples");
        if (step % 2 == 1)
            plugin->releaseResources();
        prepare (*plugin, rate, maxima[step]);
        checker.restart();
        ASSERT_TRUE (pumpMessagesUntil ([&] { return hostLatency (*plugin) == latency; }))
            << "latency " << plugin->getLatencySamples() << " instead of " << latency;

        BlockSizes sizes ((uint32_t) step + 1, maxima[step]);
        const auto end = checker.samples + (int64_t) (0.12 * rate);
        while (checker.samples < end)
        {
            checker.play (sizes.next(), latency);
            ASSERT_EQ (plugin->getLatencySamples(), latency);
        }
        ASSERT_EQ (checker.mismatches, 0);
    }
    plugin->releaseResources();
}

// Time + Spectral adds the spectral frame, which grows with the rate; rates change under it.
TEST_P (HostRobustness, spectralModeReportsTheFrameOfEachRateAndStaysFinite)
{
    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (applyLayout (*plugin, Set::stereo(), Set::stereo()));
    setChoice (*plugin, "Mode", 1, 2);
    letHostCatchUp (*plugin);

    const int channels = bufferChannels (*plugin);
    juce::AudioBuffer<float> buffer (channels, 1);
    juce::MidiBuffer midi;
    int64_t position = 0;
    for (const double rate : { 44100.0, 192000.0, 22050.0, 96000.0 })
    {
        SCOPED_TRACE (testing::Message() << rate << " Hz");
        const int latency = tableLatency (rate, true);
        prepare (*plugin, rate, 1024);
        BlockSizes sizes ((uint32_t) rate, 1024);
        // The mode travels with the first blocks; the timer then reports the new latency.
        auto play = [&] {
            const int n = sizes.next();
            buffer.setSize (channels, n, false, false, true);
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (ch, i, signalAt (ch % 2, position + i - (ch >= 2 ? 0 : 7)));
            position += n;
            plugin->processBlock (buffer, midi);
            return allFinite (buffer, plugin->getMainBusNumOutputChannels(), 4.0f);
        };
        ASSERT_TRUE (pumpMessagesUntil ([&] { return play() && plugin->getLatencySamples() == latency; }))
            << "latency " << plugin->getLatencySamples() << " instead of " << latency;
        for (int64_t end = position + (int64_t) (0.25 * rate); position < end;)
        {
            ASSERT_TRUE (play()) << "output not finite or beyond 4 at " << position;
            ASSERT_EQ (plugin->getLatencySamples(), latency);
        }
    }
    plugin->releaseResources();
}

// Every ordered triple of prepare, release and reset appears once in this sequence (a de Bruijn
// sequence), with blocks played after every step. JUCE's VST3 host skips a prepare that repeats
// the active one, and turns reset into deactivate and activate; both restart the plug-in's rings.
// The LV2 host makes a new instance on every prepare, and its reset does nothing.
TEST_P (HostRobustness, prepareReleaseAndResetInEveryOrderLeaveTheExactDelay)
{
    // De Bruijn sequence B(3, 3) over P(repare), L (release), R(eset), closed to cover the wrap.
    std::string ops;
    {
        std::vector<int> a (7, 0);
        std::function<void (int, int)> build = [&] (int t, int p) {
            if (t > 3)
            {
                if (3 % p == 0)
                    for (int j = 1; j <= p; ++j)
                        ops += "PLR"[a[(size_t) j]];
                return;
            }
            a[(size_t) t] = a[(size_t) (t - p)];
            build (t + 1, p);
            for (int j = a[(size_t) (t - p)] + 1; j < 3; ++j)
            {
                a[(size_t) t] = j;
                build (t + 1, t);
            }
        };
        build (1, 1);
        ops += ops.substr (0, 2);
    }
    ASSERT_EQ (ops.size(), 29u);

    const auto traits = traitsOf (GetParam());
    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (applyLayout (*plugin, Set::mono(), Set::disabled()));
    DelayChecker checker (*plugin);
    bool active = false;
    int block = 512;
    int prepares = 0;
    BlockSizes sizes (99, 512);
    for (size_t k = 0; k < ops.size(); ++k)
    {
        SCOPED_TRACE (testing::Message() << "step " << k << " of " << ops << ": " << ops[k]);
        switch (ops[k])
        {
            case 'P':
            {
                // Every third prepare announces another block size, so it is not skipped.
                const int next = (++prepares % 3 == 0) ? (block == 512 ? 256 : 512) : block;
                if (! active || next != block || traits.everyPrepareRestarts)
                    checker.restart();
                block = next;
                prepare (*plugin, 48000.0, block);
                active = true;
                break;
            }
            case 'L':
                plugin->releaseResources();
                active = false;
                break;
            default:
                plugin->reset();
                if (active && traits.resetRestarts)
                    checker.restart();
                break;
        }
        if (! active)
        {
            // The host does not run an inactive plug-in; nothing may break on the way.
            juce::AudioBuffer<float> buffer (checker.channels, 64);
            buffer.clear();
            plugin->processBlock (buffer, checker.midi);
            continue;
        }
        ASSERT_TRUE (pumpMessagesUntil ([&] { return hostLatency (*plugin) == 498; }));
        sizes.sizes = std::uniform_int_distribution<int> (1, block);
        for (int b = 0; b < 8; ++b)
            checker.play (sizes.next(), 498);
        ASSERT_EQ (checker.mismatches, 0);
        ASSERT_EQ (plugin->getLatencySamples(), 498);
    }
}

// The host's bypass between processed blocks, at random: bypassed blocks read the same dry ring
// that processed blocks write, so they come out delayed by exactly the latency; processed blocks
// come from the engine's own lines, which only processed blocks feed.
TEST_P (HostRobustness, hostBypassInterleavedWithProcessingKeepsBothPathsDelayedByTheLatency)
{
    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (applyLayout (*plugin, Set::stereo(), Set::disabled()));
    prepare (*plugin, 48000.0, 1024);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return hostLatency (*plugin) == 498; }));
    constexpr int latency = 498;

    const int channels = bufferChannels (*plugin);
    juce::AudioBuffer<float> buffer (channels, 1);
    juce::MidiBuffer midi;
    std::vector<std::vector<float>> processedInput (2);   // what the engine has seen, per channel
    std::mt19937 rng (5);
    BlockSizes sizes (6, 1024);
    int64_t position = 0;
    bool bypassed = false;
    int switches = 0, bad = 0;
    for (int block = 0; block < 400; ++block)
    {
        if (rng() % 4 == 0)
        {
            bypassed = ! bypassed;
            ++switches;
        }
        const int n = sizes.next();
        buffer.setSize (channels, n, false, false, true);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                buffer.setSample (ch, i, signalAt (ch, position + i));
        playBlock (*plugin, buffer, midi, bypassed);

        for (int ch = 0; ch < 2; ++ch)
        {
            auto& seen = processedInput[(size_t) ch];
            for (int i = 0; i < n; ++i)
            {
                float expected = 0.0f;
                if (bypassed)
                {
                    if (position + i >= latency)
                        expected = signalAt (ch, position + i - latency);
                }
                else
                {
                    const auto k = (int64_t) seen.size();
                    seen.push_back (signalAt (ch, position + i));
                    if (k >= latency)
                        expected = seen[(size_t) (k - latency)];
                }
                const float out = buffer.getSample (ch, i);
                if (! (std::fabs (out - expected) <= 1.0e-6f) && bad++ < 5)
                    ADD_FAILURE() << (bypassed ? "bypassed" : "processed") << " block " << block << ", channel "
                                  << ch << ", sample " << i << ": " << out << " instead of " << expected;
            }
        }
        position += n;
        ASSERT_EQ (plugin->getLatencySamples(), latency);
    }
    EXPECT_EQ (bad, 0);
    EXPECT_GT (switches, 50);
    plugin->releaseResources();
}

// A host saves the project while it plays: the state is read on the message thread and on a
// worker thread (under the message manager's lock, which the message loop grants) while the
// audio thread runs random blocks with a side-chain and the user changes parameters. Every state
// read is a whole document, and the last one restores the parameters into a new instance.
TEST_P (HostRobustness, stateReadOnOtherThreadsWhileAudioRunsIsAlwaysWhole)
{
    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (applyLayout (*plugin, Set::stereo(), Set::stereo()));
    prepare (*plugin, 48000.0, 512);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return hostLatency (*plugin) == 498; }));
    // JUCE's LV2 host maps URIs without a lock: a first save before the threads start leaves them
    // only look-ups.
    {
        juce::MemoryBlock first;
        plugin->getStateInformation (first);
    }

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, badBlocks { 0 }, states { 0 }, brokenStates { 0 };
    std::thread audio ([&] {
        const int channels = bufferChannels (*plugin);
        juce::AudioBuffer<float> buffer (channels, 512);
        juce::MidiBuffer midi;
        BlockSizes sizes (17, 512);
        int64_t position = 0;
        while (! stop.load())
        {
            const int n = sizes.next();
            buffer.setSize (channels, n, false, false, true);
            // The track is the side-chain 31 samples late, so the engine learns while states are taken.
            for (int i = 0; i < n; ++i)
            {
                buffer.setSample (0, i, signalAt (0, position + i - 31));
                buffer.setSample (1, i, signalAt (0, position + i - 31));
                buffer.setSample (2, i, signalAt (0, position + i));
                buffer.setSample (3, i, signalAt (0, position + i));
            }
            position += n;
            plugin->processBlock (buffer, midi);
            if (! allFinite (buffer, 2))
                ++badBlocks;
            ++blocks;
        }
    });

    auto checkState = [&] (const juce::MemoryBlock& state) {
        ++states;
        auto document = pluginDocument (state);
        if (document == nullptr || ! document->hasTagName ("Brisquel"))
        {
            ++brokenStates;
            return;
        }
        auto* learned = document->getChildByName ("Learned");
        if (learned == nullptr || ! std::isfinite (learned->getDoubleAttribute ("offsetSeconds", 1.0))
            || std::fabs (learned->getDoubleAttribute ("offsetSeconds")) > 0.05)
            ++brokenStates;
    };

    std::atomic<bool> saverDone { false };
    std::thread saver ([&] {
        while (! stop.load())
        {
            juce::MemoryBlock state;
            {
                // A host that saves off the message thread holds the message manager's lock, as
                // JUCE's VST3 host does inside its own call; its LV2 host does not, and the lilv
                // world it serialises through is not safe across threads.
                const juce::MessageManagerLock lock;
                plugin->getStateInformation (state);
            }
            checkState (state);
            juce::Thread::sleep (3);
        }
        saverDone.store (true);
    });

    const auto end = juce::Time::getMillisecondCounter() + 700;
    int tick = 0;
    while (juce::Time::getMillisecondCounter() < end)
    {
        juce::MemoryBlock state;
        plugin->getStateInformation (state);
        checkState (state);
        // The user turns Response and Spectral Amount while the project is saved.
        setChoice (*plugin, "Response", tick % 3, 3);
        parameterNamed (*plugin, "Spectral Amount")->setValueNotifyingHost ((float) (tick % 5) * 0.25f);
        ++tick;
        pumpMessagesFor (5);
    }
    setChoice (*plugin, "Response", 2, 3);
    setChoice (*plugin, "Range", 3, 4);
    EXPECT_TRUE (pumpMessagesUntil ([&] { return plugin->getLatencySamples() == 978; }));
    stop.store (true);
    // The saver may be waiting for the message thread; keep serving it until it is done.
    pumpMessagesUntil ([&] { return saverDone.load(); }, 10000);
    saver.join();
    audio.join();

    EXPECT_GT (blocks.load(), 100);
    EXPECT_EQ (badBlocks.load(), 0);
    EXPECT_GT (states.load(), 20);
    EXPECT_EQ (brokenStates.load(), 0);

    juce::MemoryBlock last;
    plugin->getStateInformation (last);
    auto restored = loadBundle (GetParam());
    ASSERT_NE (restored, nullptr);
    restored->setStateInformation (last.getData(), (int) last.getSize());
    letHostCatchUp (*restored);
    EXPECT_EQ (parameterNamed (*restored, "Response")->getCurrentValueAsText(), juce::String ("Slow"));
    EXPECT_EQ (parameterNamed (*restored, "Range")->getCurrentValueAsText(), juce::String ("+/-20 ms"));
    plugin->releaseResources();
}

// Every layout the plug-in accepts, with a signal on the side-chain and the modes switched while
// it plays; every layout it refuses leaves the one in force, which then still plays. The LV2
// ports are fixed: there the stereo layout is the only one accepted.
TEST_P (HostRobustness, everyAcceptedLayoutPlaysInEveryModeAndRefusedOnesChangeNothing)
{
    struct Accepted
    {
        Set main, side;
    };
    const Accepted accepted[] = {
        { Set::mono(), Set::disabled() },
        { Set::mono(), Set::mono() },
        { Set::mono(), Set::stereo() },
        { Set::stereo(), Set::disabled() },
        { Set::stereo(), Set::mono() },
        { Set::stereo(), Set::stereo() },
    };
    const bool onlyStereo = traitsOf (GetParam()).onlyTheStereoLayout;
    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    int64_t position = 0;
    juce::MidiBuffer midi;
    for (const auto& a : accepted)
    {
        if (onlyStereo && ! (a.main == Set::stereo() && a.side == Set::stereo()))
        {
            EXPECT_FALSE (plugin->checkBusesLayoutSupported (layoutOf (a.main, a.side)))
                << a.main.getDescription() << ", side-chain " << a.side.getDescription();
            continue;
        }
        SCOPED_TRACE (testing::Message() << a.main.getDescription() << ", side-chain " << a.side.getDescription());
        plugin->releaseResources();
        setChoice (*plugin, "Mode", 0, 2);
        setChoice (*plugin, "Stereo", 0, 3);
        ASSERT_TRUE (plugin->setBusesLayout (layoutOf (a.main, a.side)));
        prepare (*plugin, 44100.0, 512);

        const int channels = bufferChannels (*plugin);
        const int mainChannels = plugin->getMainBusNumOutputChannels();
        ASSERT_EQ (mainChannels, a.main.size());
        juce::AudioBuffer<float> buffer (channels, 512);
        BlockSizes sizes ((uint32_t) position + 3, 512);
        auto play = [&] {
            const int n = sizes.next();
            buffer.setSize (channels, n, false, false, true);
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < n; ++i)   // main channels late by 20 samples against the side-chain
                    buffer.setSample (ch, i, signalAt (0, position + i - (ch < mainChannels ? 20 : 0)));
            position += n;
            plugin->processBlock (buffer, midi);
            return allFinite (buffer, mainChannels, 4.0f);
        };

        // Time, then Time + Spectral, then (stereo main only) Stereo "R to L" on top.
        const struct
        {
            int mode, stereo, latency;
        } phases[] = { { 0, 0, 459 }, { 1, 0, 459 + 2048 }, { 1, 1, 459 + 2048 } };
        for (const auto& phase : phases)
        {
            if (phase.stereo != 0 && mainChannels < 2)
                continue;
            setChoice (*plugin, "Mode", phase.mode, 2);
            setChoice (*plugin, "Stereo", phase.stereo, 3);
            ASSERT_TRUE (pumpMessagesUntil ([&] { return play() && plugin->getLatencySamples() == phase.latency; }))
                << "mode " << phase.mode << ", stereo " << phase.stereo << ": latency " << plugin->getLatencySamples();
            for (int b = 0; b < 40; ++b)
                ASSERT_TRUE (play()) << "mode " << phase.mode << ", stereo " << phase.stereo;
        }
    }

    // Refused: each leaves the last accepted layout (stereo with a stereo side-chain) in force.
    plugin->releaseResources();
    setChoice (*plugin, "Mode", 0, 2);
    setChoice (*plugin, "Stereo", 0, 3);
    const auto inForce = plugin->getBusesLayout();
    const Accepted refused[] = {
        { Set::createLCR(), Set::stereo() },
        { Set::quadraphonic(), Set::disabled() },
        { Set::stereo(), Set::createLCR() },
        { Set::create5point1(), Set::mono() },
    };
    for (const auto& r : refused)
    {
        SCOPED_TRACE (testing::Message() << "refused " << r.main.getDescription() << ", side-chain " << r.side.getDescription());
        EXPECT_FALSE (plugin->checkBusesLayoutSupported (layoutOf (r.main, r.side)));
        EXPECT_FALSE (plugin->setBusesLayout (layoutOf (r.main, r.side)));
        EXPECT_EQ (plugin->getBusesLayout(), inForce);
    }
    juce::AudioProcessor::BusesLayout unequal;
    unequal.inputBuses.add (Set::mono());
    unequal.inputBuses.add (Set::stereo());
    unequal.outputBuses.add (Set::stereo());
    EXPECT_FALSE (plugin->checkBusesLayoutSupported (unequal));
    EXPECT_FALSE (plugin->setBusesLayout (unequal));
    EXPECT_EQ (plugin->getBusesLayout(), inForce);

    letHostCatchUp (*plugin);
    prepare (*plugin, 48000.0, 512);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return hostLatency (*plugin) == 498; }));
    const int channels = bufferChannels (*plugin);
    juce::AudioBuffer<float> buffer (channels, 512);
    for (int b = 0; b < 20; ++b)
    {
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < 512; ++i)
                buffer.setSample (ch, i, signalAt (ch, position + i));
        position += 512;
        plugin->processBlock (buffer, midi);
        ASSERT_TRUE (allFinite (buffer, 2, 4.0f));
    }
    plugin->releaseResources();
}

// Empty blocks carry the host's parameter changes without audio ("flush"): they must neither
// disturb the stream nor lose the change.
TEST_P (HostRobustness, emptyBlocksCarryParameterChangesWithoutDisturbingTheStream)
{
    auto plugin = loadBundle (GetParam());
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (applyLayout (*plugin, Set::stereo(), Set::disabled()));
    prepare (*plugin, 48000.0, 256);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return hostLatency (*plugin) == 498; }));

    DelayChecker checker (*plugin);
    checker.play (0, 498);   // an empty block first of all
    for (int b = 0; b < 20; ++b)
    {
        checker.play (0, 498);
        checker.play (256, 498);
    }
    EXPECT_EQ (checker.mismatches, 0);

    // Range to +/-20 ms through empty blocks only: the timer reports it all the same.
    setChoice (*plugin, "Range", 3, 4);
    EXPECT_TRUE (pumpMessagesUntil ([&] {
        juce::AudioBuffer<float> empty (checker.channels, 0);
        plugin->processBlock (empty, checker.midi);
        return plugin->getLatencySamples() == 978;
    }));
    plugin->releaseResources();
}
