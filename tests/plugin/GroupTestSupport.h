// Helpers for the group tests: a host play head, instances configured as group members, and a
// player that streams a position-coded signal and checks what reaches the analysis.
#pragma once

#include "plugin/BrisquelProcessor.h"
#include "tests/support/TestAccess.h"
#include "tests/support/TestPlayHead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

using namespace brisquel;   // the plug-in's own types

namespace grouptest
{
constexpr double rate = 48000.0;
constexpr int maxBlock = 2048;
constexpr int64_t origin = 1000000;   // a timeline that does not start at 0
constexpr int groupA = 0, groupB = 1, groupC = 2, groupD = 3, groupE = 4, groupF = 5, groupG = 6, groupH = 7;

using FakePlayHead = TestPlayHead;

// Signals coded by timeline position, exact in single precision (multiples of 0.25 within
// +-500), so a pair read back at the wrong position shows.
inline float referenceAt (int64_t p, int pass = 0)
{
    const auto m = (int) (((p % 4001) + 4001) % 4001);
    return (float) (m - 2000) * 0.25f + (float) pass * 0.125f;
}

inline float ownAt (int64_t p, int member)
{
    const auto m = (int) ((((p * 7 + member * 13) % 3001) + 3001) % 3001);
    return (float) (m - 1500) * 0.25f;
}

inline void setPlain (BrisquelProcessor& p, const char* id, float plainValue)
{
    auto* param = p.apvts.getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (plainValue));
}

// group: 0..7 for A..H.
inline std::unique_ptr<BrisquelProcessor> makeInstance (int group, bool reference, FakePlayHead* head,
                                                        bool monoMain = false)
{
    auto p = std::make_unique<BrisquelProcessor>();
    juce::AudioProcessor::BusesLayout layout;
    const auto main = monoMain ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    layout.inputBuses.add (main);
    layout.inputBuses.add (juce::AudioChannelSet::stereo());
    layout.outputBuses.add (main);
    EXPECT_TRUE (p->setBusesLayout (layout));
    setPlain (*p, "group", (float) (group + 1));
    setPlain (*p, "role", reference ? 1.0f : 0.0f);
    p->setPlayHead (head);
    p->setRateAndBufferSizeDetails (rate, maxBlock);
    p->prepareToPlay (rate, maxBlock);
    return p;
}

// Plays one instance along the timeline. A member checks after every block that the analysis
// received each position's reference and own sample once, in order, with nothing skipped.
struct Player
{
    using ReferenceSignal = std::function<float (int64_t)>;

    Player (BrisquelProcessor& processor, FakePlayHead& playHead, int memberIndex)
        : p (processor), head (playHead), member (memberIndex),
          buffer (juce::jmax (processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels()), maxBlock)
    {
    }

    // The next n samples from `cursor`. The reference plays referenceAt (pass), a member ownAt.
    void play (int n)
    {
        const int before = p.engine.delay.referenceWriteIndex;
        buffer.setSize (buffer.getNumChannels(), n, false, false, true);
        buffer.clear();
        const int mainChannels = p.getMainBusNumInputChannels();
        for (int i = 0; i < n; ++i)
        {
            const float v = member < 0 ? referenceAt (cursor + i, pass) : ownAt (cursor + i, member);
            for (int ch = 0; ch < mainChannels; ++ch)
                buffer.setSample (ch, i, v);
        }
        head.position.store (cursor);
        p.processBlock (buffer, midi);
        lastStart = cursor;
        cursor += n;
        lastFed = (p.engine.delay.referenceWriteIndex - before) & p.engine.delay.referenceMask;
        fed += lastFed;
    }

    // The last `count` analysed pairs are the positions just below readPosition.
    void expectFedUpTo (int64_t end, int64_t count, const ReferenceSignal& reference) const
    {
        const auto& e = p.engine;
        const int64_t span = std::min<int64_t> (count, std::min (e.delay.referenceMask, e.delay.lineMask) + 1);
        for (int64_t j = 1; j <= span; ++j)
        {
            const int64_t position = end - j;
            const float r = e.delay.referenceLine[(size_t) ((e.delay.referenceWriteIndex - j) & e.delay.referenceMask)];
            const float x = e.delay.measureLine[(size_t) ((e.delay.measureWriteIndex - j) & e.delay.lineMask)];
            ASSERT_EQ (r, reference (position)) << "reference at position " << position;
            ASSERT_EQ (x, ownAt (position, member)) << "own sample at position " << position;
        }
    }

    // Every position from `first` to readPosition analysed exactly once.
    void expectContiguousFrom (int64_t first, const ReferenceSignal& reference) const
    {
        ASSERT_EQ (fed, internals (p).readPosition() - first) << "pairs analysed versus positions covered";
        expectFedUpTo (internals (p).readPosition(), fed, reference);
    }

    BrisquelProcessor& p;
    FakePlayHead& head;
    int member;   // -1 for the Reference
    int pass = 0;
    int64_t cursor = origin;
    int64_t lastStart = origin;
    int64_t fed = 0;
    int64_t lastFed = 0;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

// The table is process-wide: every test starts from free slots and leaves them free.
class GroupTest : public ::testing::Test
{
protected:
    void SetUp() override { GroupTable::instance().bypassAll.store (false); }

    void TearDown() override
    {
        GroupTable::instance().bypassAll.store (false);
        for (auto& slot : GroupTable::instance().slots)
        {
            EXPECT_EQ (slot.owner.load(), 0) << "a test left a group claimed";
            EXPECT_EQ (slot.alignCount.load(), 0) << "a test left members behind";
            for (auto& votes : slot.latencyVotes)
                EXPECT_EQ (votes.load(), 0) << "a test left a latency vote behind";
        }
    }

    static GroupSlot& slot (int group) { return GroupTable::instance().slots[(size_t) group]; }
};
}   // namespace grouptest
