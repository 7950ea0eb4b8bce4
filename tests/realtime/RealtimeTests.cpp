// Nothing on the audio thread allocates, locks or waits: every block runs armed, through
// every mode and every event the audio thread has to absorb. The message-thread side of
// each event (parameter changes, timer ticks, restores, BYPASS ALL clicks) runs disarmed
// between the blocks, as it would on its own thread.
#include "RealtimeGuard.h"

#include "plugin/BrisquelProcessor.h"
#include "tests/support/TestPlayHead.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace brisquel;   // the plug-in's own types

namespace
{
using Set = juce::AudioChannelSet;
constexpr double rate = 48000.0;
constexpr int maxBlock = 512;

using PlayHead = TestPlayHead;

void setPlain (BrisquelProcessor& p, const char* id, float plainValue)
{
    auto* param = p.apvts.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (plainValue));
}

// A reference with broadband content, and a track that is the reference 37 samples late.
float reference (int64_t t)
{
    const auto x = (uint32_t) (t * 2654435761u) ^ (uint32_t) (t >> 7);
    return 0.3f * std::sin ((float) t * 0.031f) + 0.2f * ((float) (x >> 8) / 8388608.0f - 1.0f);
}

float track (int64_t t) { return 0.8f * reference (t - 37); }

// One instance as a host drives it, with its own buffers sized before anything is armed.
struct Instance
{
    Instance (const Set& main, const Set& side, PlayHead& head)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (main);
        layout.inputBuses.add (side);
        layout.outputBuses.add (main);
        EXPECT_TRUE (p.setBusesLayout (layout));
        p.setPlayHead (&head);
        p.setRateAndBufferSizeDetails (rate, maxBlock);
        p.prepareToPlay (rate, maxBlock);
        storage.setSize (juce::jmax (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels()), maxBlock);
        mainChannels = main.size();
    }

    // Fills the next n samples (disarmed), then runs the block armed.
    void play (int64_t time, int n, bool bypassed = false, float poison = 0.0f)
    {
        storage.clear();
        for (int i = 0; i < n; ++i)
        {
            for (int ch = 0; ch < mainChannels; ++ch)
                storage.setSample (ch, i, ch == 1 && rightIsReference ? reference (time + i) : track (time + i));
            for (int ch = mainChannels; ch < storage.getNumChannels(); ++ch)
                storage.setSample (ch, i, reference (time + i));
        }
        if (poison != 0.0f && n > 0)
            storage.setSample (0, n / 2, poison);

        juce::AudioBuffer<float> block (storage.getArrayOfWritePointers(), storage.getNumChannels(), n);
        {
            rtguard::ArmedScope armed;
            if (bypassed)
                p.processBlockBypassed (block, midi);
            else
                p.processBlock (block, midi);
        }
    }

    BrisquelProcessor p;
    juce::AudioBuffer<float> storage;
    juce::MidiBuffer midi;
    int mainChannels = 0;
    bool rightIsReference = false;   // for the stereo modes: the pair is the right channel
};

// Plays instances side by side along one timeline.
struct Session
{
    void play (int blocks, int n = maxBlock, bool bypassed = false)
    {
        for (int b = 0; b < blocks; ++b)
        {
            for (auto* in : instances)
                in->play (head.position, n, bypassed);
            head.position += n;
        }
    }

    void tick()
    {
        for (auto* in : instances)
            in->p.timerCallback();
    }

    PlayHead head;
    std::vector<Instance*> instances;
};

class RealtimeSafety : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GroupTable::instance().bypassAll.store (false);
        rtguard::reset();
    }

    void TearDown() override
    {
        GroupTable::instance().bypassAll.store (false);
        const auto c = rtguard::counts();
        EXPECT_EQ (c.total(), 0) << rtguard::report();
    }
};
}   // namespace

// The detector itself: armed, it sees what it must; disarmed and on other threads, nothing.
TEST (RealtimeGuard, countsOnlyOnTheArmedThread)
{
    rtguard::reset();
    {
        rtguard::ArmedScope armed;
        auto* v = new std::vector<float> (1000);
        delete v;
        std::mutex m;
        m.lock();
        m.unlock();
    }
    auto c = rtguard::counts();
    EXPECT_GE (c.events[rtguard::allocation], 2);
    EXPECT_GE (c.events[rtguard::deallocation], 2);
    EXPECT_EQ (c.events[rtguard::lock], 1);
    EXPECT_NE (rtguard::report().find ("countsOnlyOnTheArmedThread"), std::string::npos) << rtguard::report();

    rtguard::reset();
    std::vector<float> unarmed (1000);
    std::thread other ([] { std::vector<float> elsewhere (1000); });
    {
        rtguard::ArmedScope armed;
        other.join();   // the other thread allocates while this one is armed
    }
    c = rtguard::counts();
    EXPECT_EQ (c.events[rtguard::allocation], 0);
    rtguard::reset();
}

TEST_F (RealtimeSafety, everyModeAndLayoutProcessesWithoutAllocatingOrLocking)
{
    struct Mode
    {
        const char* name;
        Set main, side;
        float mode, stereo, hold, polarity;
        float lockedOffset;   // 0: nothing to learn
        int sidechainTiming = BrisquelProcessor::hostDefault;
    };
    const Mode modes[] = {
        { "stereo, side-chain, Time", Set::stereo(), Set::stereo(), 0, 0, 0, 0, 37 },
        { "stereo, side-chain, Time + Spectral", Set::stereo(), Set::stereo(), 1, 0, 0, 0, 37 },
        { "mono, mono side-chain, Time + Spectral", Set::mono(), Set::mono(), 1, 0, 0, 0, 37 },
        { "stereo, mono side-chain", Set::stereo(), Set::mono(), 0, 0, 0, 0, 37 },
        { "no side-chain", Set::stereo(), Set::disabled(), 1, 0, 0, 0, 0 },
        { "stereo R to L", Set::stereo(), Set::disabled(), 1, 1, 0, 0, -37 },
        { "stereo L to R", Set::stereo(), Set::stereo(), 0, 2, 0, 0, 37 },
        { "hold, forced invert", Set::stereo(), Set::stereo(), 1, 0, 1, 2, 0 },
        // Paired with the track's input from the latency before: nothing to lock to here.
        { "side-chain late by the latency", Set::stereo(), Set::stereo(), 1, 0, 0, 0, 0, BrisquelProcessor::lateByLatency },
    };
    for (const auto& m : modes)
    {
        SCOPED_TRACE (m.name);
        rtguard::reset();
        Session s;
        Instance in (m.main, m.side, s.head);
        in.rightIsReference = m.stereo != 0.0f;
        setPlain (in.p, "mode", m.mode);
        setPlain (in.p, "stereo", m.stereo);
        setPlain (in.p, "hold", m.hold);
        setPlain (in.p, "polarity", m.polarity);
        in.p.sidechainTiming.store (m.sidechainTiming);
        in.p.timerCallback();
        s.instances = { &in };
        s.play (300);   // 3.2 s: analysis cycles run and commit, the spectral stage updates
        // The commit paths have run armed too.
        if (m.lockedOffset != 0.0f)
            EXPECT_NEAR (in.p.engine.snapshot.publishedOffsetSamples.load(), m.lockedOffset, 0.5f);

        // Odd block sizes, empty blocks and samples that are not finite.
        std::mt19937 random (5);
        const float poison[] = { 0.0f, NAN, INFINITY, -INFINITY, 1.0e30f, 1.0e-40f };
        for (int b = 0; b < 200; ++b)
        {
            const int n = (int) (random() % (maxBlock + 1));
            in.play (s.head.position, n, false, poison[b % 6]);
            s.head.position += n;
        }
        EXPECT_EQ (rtguard::counts().total(), 0) << rtguard::report();
    }
}

TEST_F (RealtimeSafety, changingAnyOfTheTenParametersBetweenBlocks)
{
    Session s;
    Instance a (Set::stereo(), Set::stereo(), s.head);
    Instance b (Set::stereo(), Set::stereo(), s.head);
    s.instances = { &a, &b };
    s.play (50);

    const struct
    {
        const char* id;
        int values;
        // clang-format off
    } params[] = { { "mode", 2 },   { "range", 4 },    { "hold", 2 },     { "group", 9 },    { "role", 2 },
                   { "stereo", 3 }, { "polarity", 3 }, { "response", 3 }, { "strength", 101 }, { "longrange", 4 } };
    // clang-format on
    std::mt19937 random (11);
    for (int step = 0; step < 400; ++step)
    {
        for (auto* in : s.instances)
        {
            const auto& param = params[random() % std::size (params)];
            setPlain (in->p, param.id, (float) (random() % (unsigned) param.values));
        }
        if (step % 3 == 0)
            s.tick();   // latency changes reach the dry path
        s.play (1 + (int) (random() % 4), 1 + (int) (random() % maxBlock));
    }
}

TEST_F (RealtimeSafety, rangeAndModeSwitchesWhileLocked)
{
    Session s;
    Instance in (Set::stereo(), Set::stereo(), s.head);
    s.instances = { &in };
    s.play (300);
    for (int step = 0; step < 24; ++step)
    {
        setPlain (in.p, "range", (float) (step % 4));
        setPlain (in.p, "mode", (float) ((step / 4) % 2));
        s.play (3);
        s.tick();
        s.play (20);
    }
}

// A long Range's estimator is built on the message thread (the timer) and taken by an armed
// block in an exchange of buffers; the one it replaces goes back to be freed at the next tick.
TEST_F (RealtimeSafety, longRangesTakeTheirEstimatorsFromTheTimerWhileLocked)
{
    Session s;
    Instance in (Set::stereo(), Set::stereo(), s.head);
    s.instances = { &in };
    s.play (300);
    const struct
    {
        float longRange;
        int frameScale;
    } steps[] = { { 1, 2 }, { 3, 8 }, { 0, 1 }, { 2, 4 }, { 3, 8 }, { 0, 1 } };
    for (const auto& step : steps)
    {
        setPlain (in.p, "longrange", step.longRange);
        s.play (3);   // the new Range at once; the estimator waits
        s.tick();     // builds the window
        s.play (3);   // an armed block takes it
        s.tick();     // frees the old one
        EXPECT_EQ (in.p.engine.estimator.frameScale, step.frameScale);
        s.play (20);
    }
    setPlain (in.p, "longrange", 2.0f);   // +/-100 ms: it learns the track's 37 samples again, armed
    s.tick();
    s.play (200);
    EXPECT_EQ (in.p.engine.estimator.frameScale, 4);
    EXPECT_NEAR (in.p.engine.snapshot.publishedOffsetSamples.load(), 37.0f, 0.5f);
}

TEST_F (RealtimeSafety, relearnRequests)
{
    Session s;
    Instance in (Set::stereo(), Set::stereo(), s.head);
    setPlain (in.p, "mode", 1.0f);
    s.tick();
    s.instances = { &in };
    for (int step = 0; step < 6; ++step)
    {
        s.play (120);
        in.p.engine.requestClear();   // the editor's Re-learn button
    }
    s.play (50);
}

TEST_F (RealtimeSafety, restoresArrivingBetweenBlocks)
{
    // A donor that has learned something, in both modes.
    Session donorSession;
    Instance donor (Set::stereo(), Set::stereo(), donorSession.head);
    setPlain (donor.p, "mode", 1.0f);
    donor.p.timerCallback();
    donorSession.instances = { &donor };
    donorSession.play (300);
    juce::MemoryBlock learnedSpectral, fresh;
    donor.p.getStateInformation (learnedSpectral);
    BrisquelProcessor().getStateInformation (fresh);

    ASSERT_NEAR (donor.p.engine.snapshot.publishedOffsetSamples.load(), 37.0f, 0.5f);

    // Without a side-chain the restore is the only thing that moves the offset.
    Session s;
    Instance in (Set::stereo(), Set::disabled(), s.head);
    s.instances = { &in };
    s.play (100);
    for (int step = 0; step < 8; ++step)
    {
        const bool learned = step % 2 == 0;
        const auto& state = learned ? learnedSpectral : fresh;
        in.p.setStateInformation (state.getData(), (int) state.getSize());   // the host's thread, between blocks
        s.tick();
        s.play (30);
        EXPECT_NEAR (in.p.engine.snapshot.publishedOffsetSamples.load(), learned ? 37.0f : 0.0f, 0.5f) << "step " << step;
    }
}

TEST_F (RealtimeSafety, joiningLeavingAndClaimingGroups)
{
    Session s;
    Instance reference (Set::stereo(), Set::disabled(), s.head);
    Instance rival (Set::stereo(), Set::disabled(), s.head);
    Instance member (Set::stereo(), Set::disabled(), s.head);
    Instance monoMember (Set::mono(), Set::disabled(), s.head);
    s.instances = { &reference, &rival, &member, &monoMember };

    auto join = [] (Instance& in, float group, bool asReference) {
        setPlain (in.p, "group", group);
        setPlain (in.p, "role", asReference ? 1.0f : 0.0f);
    };
    join (reference, 1, true);
    join (member, 1, false);
    join (monoMember, 1, false);
    setPlain (member.p, "range", 3.0f);   // the group takes the widest member's latency
    s.tick();
    s.tick();
    EXPECT_EQ (reference.p.getLatencySamples(), 978);
    EXPECT_EQ (monoMember.p.getLatencySamples(), 978);
    s.play (200);   // the members follow the Reference; all pad to the group's latency
    EXPECT_EQ (reference.p.groupStatus.load(), GroupStatus::ReferencePublishing);
    EXPECT_EQ (member.p.groupStatus.load(), GroupStatus::FollowingReference);
    EXPECT_EQ (monoMember.p.groupStatus.load(), GroupStatus::FollowingReference);

    join (rival, 1, true);   // claims a taken group
    s.tick();
    s.play (20);
    EXPECT_EQ (rival.p.groupStatus.load(), GroupStatus::ReferenceTaken);
    join (reference, 0, true);   // the holder leaves; the rival takes over
    s.tick();
    s.play (40);
    EXPECT_EQ (rival.p.groupStatus.load(), GroupStatus::ReferencePublishing);
    join (member, 2, false);   // to a group without a Reference
    s.play (20);
    EXPECT_EQ (member.p.groupStatus.load(), GroupStatus::NoReference);
    s.head.playing = false;   // transport stops
    s.play (20);
    EXPECT_EQ (monoMember.p.groupStatus.load(), GroupStatus::WaitingForPlay);
    s.head.playing = true;
    s.head.position += 123456;   // loop jump
    s.play (40);
    join (member, 1, false);
    join (rival, 0, false);   // everybody leaves
    join (monoMember, 0, false);
    join (member, 0, false);
    s.tick();
    s.play (20);
    EXPECT_EQ (GroupTable::instance().slots[0].alignCount.load(), 0);
    EXPECT_EQ (GroupTable::instance().slots[1].alignCount.load(), 0);
    setPlain (member.p, "stereo", 1.0f);   // stereo mode leaves any group it was in
    join (member, 3, true);
    s.play (20);
}

TEST_F (RealtimeSafety, bypassAllSwitchedOnAndOffIncludingMidRamp)
{
    Session s;
    Instance a (Set::stereo(), Set::stereo(), s.head);
    Instance b (Set::mono(), Set::disabled(), s.head);
    s.instances = { &a, &b };
    s.play (50);
    for (int step = 0; step < 10; ++step)
    {
        GroupTable::instance().bypassAll.store (step % 2 == 0);
        s.play (step % 3 == 0 ? 1 : 5, step % 3 == 0 ? 200 : maxBlock);   // some switches land mid-ramp
    }
}

TEST_F (RealtimeSafety, hostBypassInterleavedWithProcessing)
{
    Session s;
    Instance in (Set::stereo(), Set::stereo(), s.head);
    s.instances = { &in };
    s.play (100);
    for (int step = 0; step < 10; ++step)
    {
        s.play (7, 300, step % 2 == 0);
        if (step == 5)
        {
            setPlain (in.p, "range", 0.0f);
            s.tick();
        }
    }
}

// The first block after a reset or a new preparation applies the Range and clears state.
TEST_F (RealtimeSafety, firstBlocksAfterResetAndRepreparation)
{
    Session s;
    Instance in (Set::stereo(), Set::stereo(), s.head);
    setPlain (in.p, "mode", 1.0f);
    s.instances = { &in };
    s.tick();
    s.play (150);
    in.p.reset();
    s.play (20);
    for (double newRate : { 44100.0, 96000.0, 48000.0 })
    {
        in.p.setRateAndBufferSizeDetails (newRate, maxBlock);
        in.p.prepareToPlay (newRate, maxBlock);
        s.play (60);
    }
}
