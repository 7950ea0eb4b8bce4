// The LV2 module's audio entry point, run() of Brisquel.lv2, under the real-time guard. What
// JUCE's LV2 client adds to our processBlock runs here too: the copies to and from the ports,
// the host's parameter changes (through the parameters' control ports, or as patch:Set) and
// transport (time:Position) read from the control port, the latency port, the enabled port's
// bypass, and the messages written back.
//
// A program of its own: the module carries its own copy of the plug-in, and here nothing else
// defines its symbols, so it runs its own code while the guard's replacements see its calls.
#include "RawLv2Host.h"
#include "RealtimeGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace
{
constexpr double rate = 48000.0;
constexpr int maxBlock = 512;

float reference (int64_t t)
{
    const auto x = (uint32_t) (t * 2654435761u) ^ (uint32_t) (t >> 7);
    return 0.3f * std::sin ((float) t * 0.031f) + 0.2f * ((float) (x >> 8) / 8388608.0f - 1.0f);
}

// JUCE takes locks of its own on the audio thread, in its LV2 client as in its VST3 client: the
// processor's callback lock around every block (nothing else takes it once the instance runs),
// and, for each parameter change the host sends, the parameter's listener lock and that of the
// parameter tree's adapter. Those are counted and expected; anything more is ours.
constexpr int lockPerBlock = 1;
constexpr int locksPerParameterChange = 2;

struct Counted
{
    int blocks = 0;
    int parameterChanges = 0;
};

// How closely the last block's left output follows the track pulled back onto the reference and
// delayed by the latency port's value: the normalised correlation with the delayed reference.
double alignment (rawlv2::Instance& in, int64_t end, int n)
{
    const auto latency = (int64_t) in.latencyValue;
    double cross = 0.0, out = 0.0, want = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double o = in.channel (rawlv2::outLeft)[i];
        const double w = 0.8 * reference (end - n + i - latency);
        cross += o * w;
        out += o * o;
        want += w * w;
    }
    return out > 0.0 && want > 0.0 ? cross / std::sqrt (out * want) : 0.0;
}

// One instance of the module, its blocks counted, along one timeline.
class Lv2EntryPoint : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (in.valid());
        rtguard::reset();
    }

    // Fills the next block (disarmed): the track `lateBy` samples behind the reference on the
    // side-chain; then runs it armed.
    void play (int n, int lateBy)
    {
        for (int i = 0; i < n; ++i)
        {
            const float r = reference (time + i);
            const float t = 0.8f * reference (time + i - lateBy);
            in.channel (rawlv2::mainLeft)[i] = in.channel (rawlv2::mainRight)[i] = t;
            in.channel (rawlv2::sideLeft)[i] = in.channel (rawlv2::sideRight)[i] = r;
        }
        in.prepareRun();
        {
            rtguard::ArmedScope armed;
            in.run (n);
        }
        in.finishRun();
        time += n;
        ++counted.blocks;
    }

    void setParameter (const char* id, float plainValue, bool throughPort)
    {
        if (throughPort)
            in.setPort (id, plainValue);
        else
            in.setParameter (id, plainValue);
        ++counted.parameterChanges;
    }

    void expectOnlyTheClientsLocks()
    {
        const auto c = rtguard::counts();
        EXPECT_EQ (c.events[rtguard::allocation], 0) << rtguard::report();
        EXPECT_EQ (c.events[rtguard::deallocation], 0) << rtguard::report();
        EXPECT_EQ (c.events[rtguard::wait], 0) << rtguard::report();
        EXPECT_EQ (c.events[rtguard::lock], counted.blocks * lockPerBlock + counted.parameterChanges * locksPerParameterChange)
            << counted.blocks << " blocks, " << counted.parameterChanges << " parameter changes\n"
            << rtguard::report();
    }

    // Counting starts here: what came before is not the audio thread's.
    void startCounting()
    {
        rtguard::reset();
        counted = {};
    }

    rawlv2::UridMap urids;
    rawlv2::Instance in { BRISQUEL_LV2_MODULE, BRISQUEL_LV2_URI, rate, maxBlock, urids };
    int64_t time = 0;
    Counted counted;
};
}   // namespace

TEST_F (Lv2EntryPoint, runLearnsFromTheSidechainThroughEveryModeAndHostEventWithoutAllocatingOrWaiting)
{
    // The instance's own message thread starts with the first block.
    play (maxBlock, 37);
    startCounting();

    struct Phase
    {
        const char* parameter;
        float value;
        int blocks;
        int blockSize;
        bool throughPort;   // the parameter's control port, or a patch:Set message
    };
    // Each phase sends one change of value at its first block, then plays on; the transport
    // rides along. (A value the parameter already has changes nothing and locks nothing.)
    const Phase phases[] = {
        { "strength", 90.0f, 300, maxBlock, false },   // learning the 37 samples
        { "range", 3.0f, 20, maxBlock, true },         // +/-20 ms
        { "longrange", 2.0f, 150, maxBlock, true },    // +/-100 ms: the timer builds its window, a block takes it
        { "longrange", 0.0f, 20, maxBlock, false },    // (the port, left at 2, stays the host's: nothing takes it again)
        { "mode", 1.0f, 100, maxBlock, false },        // Time + Spectral
        { "hold", 1.0f, 20, 333, true },
        { "polarity", 2.0f, 20, 1, false },
        { "response", 0.0f, 20, 77, true },
        { "strength", 40.0f, 20, maxBlock, true },
        { "stereo", 1.0f, 40, maxBlock, true },   // R to L
        { "stereo", 0.0f, 5, 0, true },           // empty blocks carry the change alone
        { "role", 1.0f, 10, maxBlock, true },     // Reference, but in no group yet
        { "group", 1.0f, 20, maxBlock, true },    // the Reference of group A
        { "role", 0.0f, 20, maxBlock, true },     // a member of A, with no Reference
        { "group", 0.0f, 10, maxBlock, false },
    };
    for (const auto& p : phases)
    {
        SCOPED_TRACE (p.parameter);
        for (int b = 0; b < p.blocks; ++b)
        {
            if (b == 0)
                setParameter (p.parameter, p.value, p.throughPort);
            in.setTransport (time, true);
            play (p.blockSize, 37);
        }
        // The commit paths have run armed too: after the first phase the track is aligned.
        if (&p == phases)
            EXPECT_GT (alignment (in, time, p.blockSize), 0.99);
    }
    EXPECT_GT (in.latencyValue, 0.0f);

    // The host's bypass through the enabled port, and free-wheeling (an offline render).
    in.enabledValue = 0.0f;
    for (int b = 0; b < 20; ++b)
        play (maxBlock, 37);
    in.enabledValue = 1.0f;
    in.freeWheelingValue = 1.0f;
    for (int b = 0; b < 20; ++b)
        play (maxBlock, 37);
    expectOnlyTheClientsLocks();
}

// The latency port follows a change of Range within the processor timer's tick, as the VST3
// host's latency does; the blocks that carry it stay clean.
TEST_F (Lv2EntryPoint, latencyPortFollowsARangeChangeWithinATimerTick)
{
    play (maxBlock, 0);
    EXPECT_EQ (in.latencyValue, 498.0f);

    startCounting();
    setParameter ("range", 3.0f, false);
    // A host keeps processing in real time while it waits.
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::steady_clock::now() - started; };
    while (in.latencyValue != 978.0f && elapsed() < std::chrono::milliseconds (1500))
    {
        play (maxBlock, 0);
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    EXPECT_EQ (in.latencyValue, 978.0f);
    // One 100 ms tick; generous for a loaded machine.
    EXPECT_LT (elapsed(), std::chrono::milliseconds (1000));
    expectOnlyTheClientsLocks();
}

// LV2 requires activate() to reset everything that depends on the history: a plug-in switched
// off and on again starts from silence, with none of the audio it held before.
TEST_F (Lv2EntryPoint, reactivationStartsFromSilence)
{
    for (int b = 0; b < 20; ++b)
        play (maxBlock, 0);
    const int latency = (int) in.latencyValue;
    ASSERT_EQ (latency, 498);

    in.reactivate();
    play (maxBlock, 0);
    int stale = 0;
    for (int i = 0; i < latency; ++i)
        stale += std::fabs (in.channel (rawlv2::outLeft)[i]) > 1.0e-6f;   // the delay's sinc tails are 1e-18
    EXPECT_EQ (stale, 0) << "samples from before the reactivation";
    EXPECT_NE (in.channel (rawlv2::outLeft)[latency + 1], 0.0f) << "the new input arrives after the latency";
}
