// A Reference and its members processed on separate threads at once, as hosts that spread
// instances over several audio threads do. Run under ThreadSanitizer by scripts/tsan.sh.
#include "GroupTestSupport.h"
#include "tests/support/TestAccess.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace brisquel;   // the plug-in's own types

using namespace grouptest;

namespace
{
// The host cycle: every thread processes its instance for the cycle, then all wait for the next.
class CycleBarrier
{
public:
    explicit CycleBarrier (int parties) : count (parties), waiting (parties) {}

    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock (mutex);
        const auto thisGeneration = generation;
        if (--waiting == 0)
        {
            ++generation;
            waiting = count;
            wake.notify_all();
            return;
        }
        wake.wait (lock, [&] { return generation != thisGeneration; });
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    const int count;
    int waiting;
    int64_t generation = 0;
};

float plainReference (int64_t p) { return referenceAt (p); }
}   // namespace

using GroupThreads = GroupTest;

TEST_F (GroupThreads, referenceAndMembersOnSeparateThreadsPairEveryPositionOnce)
{
    constexpr int cycleLength = 1536;
    constexpr int cycles = 125;   // 4 s of audio at 48 kHz
    const std::vector<int> blockSizes[3] = { { 512 }, { 256, 200, 64 }, { 1000, 536 } };

    FakePlayHead heads[3];
    std::unique_ptr<BrisquelProcessor> instances[3];
    for (int i = 0; i < 3; ++i)
        instances[i] = makeInstance (groupC, i == 0, &heads[i]);
    std::vector<Player> players;
    for (int i = 0; i < 3; ++i)
        players.emplace_back (*instances[i], heads[i], i - 1);

    CycleBarrier barrier (3);
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    for (int who = 0; who < 3; ++who)
        threads.emplace_back ([&, who] {
            auto& player = players[(size_t) who];
            size_t next = 0;
            for (int cycle = 0; cycle < cycles; ++cycle)
            {
                const int64_t end = origin + (int64_t) (cycle + 1) * cycleLength;
                while (player.cursor < end)
                {
                    const auto& sizes = blockSizes[who];
                    const int n = sizes[next++ % sizes.size()];
                    player.play ((int) std::min<int64_t> (n, end - player.cursor));
                    // Each member checks its own analysis on its own thread, right after its block.
                    if (player.member >= 0 && internals (player.p).readPosition() - origin != player.fed)
                        failures.fetch_add (1);
                }
                barrier.arriveAndWait();
            }
        });
    for (auto& t : threads)
        t.join();

    EXPECT_EQ (failures.load(), 0);
    EXPECT_EQ (instances[0]->groupStatus.load(), GroupStatus::ReferencePublishing);
    EXPECT_EQ (instances[0]->groupAlignCount(), 2);
    for (int m = 1; m < 3; ++m)
    {
        EXPECT_EQ (instances[m]->groupStatus.load(), GroupStatus::FollowingReference);
        EXPECT_GE (internals (players[(size_t) m].p).readPosition(), origin + (int64_t) (cycles - 1) * cycleLength);
        ASSERT_NO_FATAL_FAILURE (players[(size_t) m].expectContiguousFrom (origin, plainReference));
    }
}

TEST_F (GroupThreads, membersJoinAndLeaveWhileTheReferencePublishes)
{
    // Membership changes on the members' threads while the Reference runs on its own: the
    // counts stay consistent and the claim is never lost.
    FakePlayHead referenceHead, memberHeads[2];
    auto reference = makeInstance (groupD, true, &referenceHead);
    std::unique_ptr<BrisquelProcessor> members[2] = { makeInstance (groupD, false, &memberHeads[0]),
                                                      makeInstance (groupD, false, &memberHeads[1]) };
    Player r (*reference, referenceHead, -1);
    std::vector<Player> m;
    for (int i = 0; i < 2; ++i)
        m.emplace_back (*members[i], memberHeads[i], i);

    std::atomic<bool> stop { false };
    std::atomic<int> lostClaims { 0 };
    std::thread referenceThread ([&] {
        while (! stop.load())
        {
            r.play (256);
            if (slot (groupD).owner.load() != reference->instanceId)
                lostClaims.fetch_add (1);
        }
    });
    std::vector<std::thread> memberThreads;
    for (int i = 0; i < 2; ++i)
        memberThreads.emplace_back ([&, i] {
            for (int k = 0; k < 400; ++k)
            {
                m[(size_t) i].play (256);
                // A host's automation lands in the raw value; the member acts on it at its next block.
                if (k % 40 == 39)
                    members[i]->apvts.getRawParameterValue ("group")->store (k % 80 == 39 ? (float) (groupE + 1)
                                                                                          : (float) (groupD + 1));
            }
        });
    for (auto& t : memberThreads)
        t.join();
    stop.store (true);
    referenceThread.join();

    EXPECT_EQ (lostClaims.load(), 0);
    int inD = 0;
    for (auto& member : members)
        inD += member->currentGroup.load() == groupD ? 1 : 0;
    EXPECT_EQ (slot (groupD).alignCount.load(), inD);
    EXPECT_EQ (slot (groupE).alignCount.load(), 2 - inD);
}

// A long Range's estimator comes from the timer (here this thread, as the message thread) while
// the instance plays on its own thread: the offer, the exchange and the freeing of the old one
// meet only in the engine's atomics.
TEST_F (GroupThreads, longRangesTakeTheirEstimatorsFromTheTimerWhileTheInstancePlaysElsewhere)
{
    FakePlayHead referenceHead, memberHead;
    auto reference = makeInstance (groupF, true, &referenceHead);
    auto member = makeInstance (groupF, false, &memberHead);
    Player r (*reference, referenceHead, -1), m (*member, memberHead, 0);

    std::atomic<bool> stop { false };
    std::thread audio ([&] {
        while (! stop.load())
        {
            r.play (256);
            m.play (256);
        }
    });
    for (int step = 0; step < 40; ++step)
    {
        setPlain (*member, "longrange", (float) (step % 4));
        for (int tick = 0; tick < 3; ++tick)
        {
            member->timerCallback();
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    }
    stop.store (true);
    audio.join();

    // The last Range, +/-200 ms: the next ticks and a block put its window in place.
    member->timerCallback();
    m.play (256);
    member->timerCallback();
    EXPECT_EQ (member->readSettings().rangeIndex, 6);
    EXPECT_EQ (member->engine.estimator.frameScale, 8);
    EXPECT_TRUE (member->engine.estimator.framesServeRange);
    EXPECT_EQ (member->engine.offerState.load(), AlignmentEngine::noOffer);
}
