// The group protocol between instances in one process: membership, claims, the pairing of the
// Reference's ring with each member's own history by timeline position, and transport changes.
#include "GroupTestSupport.h"
#include "tests/support/TestAccess.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

using namespace brisquel;   // the plug-in's own types

using namespace grouptest;

namespace
{
// Four blocks of 480 fill a cycle exactly, but the other two plans do not fit: 1000 + 17 leaves
// 903, so the next block of 1000 is cut to 903.
constexpr int cycleLength = 1920;

// A default argument is not part of a function's type, so referenceAt cannot itself serve as a
// one-argument ReferenceSignal. This wrapper fixes the pass at 0.
float plainReference (int64_t p) { return referenceAt (p); }

// One instance's block sizes, used in turn; a cycle's last block is cut to end on the cycle.
struct BlockPlan
{
    std::vector<int> sizes;
    // Carries on across cycles instead of starting over. After 1000, 17 and 903, the plan { 1000,
    // 17 } opens its next cycle with 17, so the block boundaries keep shifting against the other
    // instances.
    size_t next = 0;

    void playUntil (Player& player, int64_t end)
    {
        while (player.cursor < end)
            player.play ((int) std::min<int64_t> (sizes[next++ % sizes.size()], end - player.cursor));
    }
};

struct Trio
{
    FakePlayHead head;
    std::unique_ptr<BrisquelProcessor> reference, first, second;

    explicit Trio (int group)
        : reference (makeInstance (group, true, &head)),
          first (makeInstance (group, false, &head)),
          second (makeInstance (group, false, &head))
    {
    }
};
}   // namespace

// ---- pairing by timeline position --------------------------------------------------------------

class ProcessingOrder : public GroupTest, public ::testing::WithParamInterface<int>
{
};

// The parameter is the number of permutation steps from 0, 1, 2: 0 keeps the Reference first and 5
// gives 2, 1, 0, with the Reference last. The order then stays the same for all 40 cycles.
TEST_P (ProcessingOrder, eachMemberAnalysesEveryPositionOnceWhateverTheOrderAndBlockSizes)
{
    std::array<int, 3> order { 0, 1, 2 };
    for (int i = 0; i < GetParam(); ++i)
        std::next_permutation (order.begin(), order.end());

    Trio trio (groupB);
    Player players[3] = { { *trio.reference, trio.head, -1 }, { *trio.first, trio.head, 0 }, { *trio.second, trio.head, 1 } };
    BlockPlan plans[3] = { { { 480 } }, { { 256, 128, 333 } }, { { 1000, 17 } } };

    for (int cycle = 0; cycle < 40; ++cycle)
    {
        const int64_t end = origin + (int64_t) (cycle + 1) * cycleLength;
        for (int who : order)
            plans[who].playUntil (players[who], end);

        ASSERT_EQ (trio.reference->groupStatus.load(), GroupStatus::ReferencePublishing);
        ASSERT_EQ (slot (groupB).owner.load(), trio.reference->instanceId);
        // The Reference has played to the end of the cycle whatever its place in the order, so its
        // published end does not depend on the members.
        ASSERT_EQ (slot (groupB).writeEnd.load(), end);
        ASSERT_EQ (trio.reference->groupAlignCount(), 2);
        for (int m = 1; m < 3; ++m)
        {
            // In the first cycle a member may run before the Reference has published anything, so
            // its status is not checked until the second.
            if (cycle > 0)
                ASSERT_EQ (players[m].p.groupStatus.load(), GroupStatus::FollowingReference);
            // A member that runs ahead of the Reference may lag behind the end of the cycle. The
            // check therefore counts up to the member's own read position: the backlog must be
            // read later, without gaps or repeats.
            ASSERT_NO_FATAL_FAILURE (players[m].expectContiguousFrom (origin, plainReference)) << "cycle " << cycle;
        }
    }

    // With the Reference first, both members catch up to the end of the timeline.
    const int64_t end = origin + 41 * (int64_t) cycleLength;
    // One more cycle, the 41st, with the Reference first whatever the parameter says. Everything
    // the members need is then in the ring before they run, so no lag is left to excuse.
    for (int who : { 0, 1, 2 })
        plans[who].playUntil (players[who], end);
    for (int m = 1; m < 3; ++m)
    {
        EXPECT_EQ (internals (players[m].p).readPosition(), end);
        ASSERT_NO_FATAL_FAILURE (players[m].expectContiguousFrom (origin, plainReference));
    }
}

INSTANTIATE_TEST_SUITE_P (AllSixOrders, ProcessingOrder, ::testing::Range (0, 6));

class RandomInterleaving : public GroupTest, public ::testing::WithParamInterface<uint32_t>
{
};

// Unlike the fixed cycles, the order here changes from block to block, and so do the sizes. The
// seed makes a failing sequence repeatable.
TEST_P (RandomInterleaving, blocksOfAnySizeInAnyInterleavingPairEveryPositionOnce)
{
    Trio trio (groupB);
    Player players[3] = { { *trio.reference, trio.head, -1 }, { *trio.first, trio.head, 0 }, { *trio.second, trio.head, 1 } };
    std::mt19937 rng (GetParam());
    std::uniform_int_distribution<int> blockSize (1, 1024);
    const int64_t end = origin + 96000;

    // The host keeps the instances within a couple of blocks of each other.
    for (;;)
    {
        int64_t earliest = INT64_MAX;
        for (auto& pl : players)
            earliest = std::min (earliest, pl.cursor);
        if (earliest >= end)
            break;
        std::vector<int> ready;
        // An instance may play if it is at most 2048 samples ahead of the slowest. The slowest one
        // always qualifies while it is short of the end, so the list is never empty and size() - 1
        // below cannot wrap around.
        for (int i = 0; i < 3; ++i)
            if (players[i].cursor < end && players[i].cursor <= earliest + 2048)
                ready.push_back (i);
        auto& pl = players[ready[std::uniform_int_distribution<size_t> (0, ready.size() - 1) (rng)]];
        pl.play ((int) std::min<int64_t> (blockSize (rng), end - pl.cursor));
        if (pl.member >= 0)
        {
            const int status = pl.p.groupStatus.load();
            // INT64_MIN marks a ring with nothing published. NoReference is accepted just for that
            // start phase; once the Reference has published, a member must be following it, even
            // when it runs ahead.
            ASSERT_TRUE (status == GroupStatus::FollowingReference
                         || (status == GroupStatus::NoReference && slot (groupB).writeEnd.load() == INT64_MIN))
                << "status " << status;
            ASSERT_NO_FATAL_FAILURE (pl.expectContiguousFrom (origin, plainReference));
        }
    }
    // A member that plays its last block before the Reference has finished gets no further block
    // in which to catch up, so some distance to the end is allowed.
    for (int m = 1; m < 3; ++m)
        EXPECT_GE (internals (players[m].p).readPosition(), end - 2048);
}

INSTANTIATE_TEST_SUITE_P (Seeds, RandomInterleaving, ::testing::Values (1u, 2u, 3u));

// The ring is indexed by timeline position, masked to its size, so each sample can be looked up
// without knowing where the Reference started. Equality with referenceAt shows that a single
// channel is neither halved nor mixed with anything.
TEST_F (GroupTest, monoReferencePublishesItsOnlyChannelUnchanged)
{
    FakePlayHead head;
    auto reference = makeInstance (groupB, true, &head, true);
    Player player (*reference, head, -1);
    player.play (700);
    ASSERT_EQ (reference->groupStatus.load(), GroupStatus::ReferencePublishing);
    for (int64_t p = origin; p < origin + 700; ++p)
        ASSERT_EQ (slot (groupB).buffer[(size_t) (p & GroupSlot::ringMask)].load(), referenceAt (p));
    EXPECT_EQ (slot (groupB).writeEnd.load(), origin + 700);
    EXPECT_EQ (slot (groupB).sampleRate.load(), rate);
}

// ---- membership ----------------------------------------------------------------------------------

TEST_F (GroupTest, secondReferenceTakesTheGroupOverWithinOneBlockOfTheFirstLeaving)
{
    FakePlayHead head;
    auto first = makeInstance (groupA, true, &head);
    auto second = makeInstance (groupA, true, &head);
    auto member = makeInstance (groupA, false, &head);
    // Within each round the first Reference plays before the second, so it gets the claim and
    // keeps it while both are alive.
    Player a (*first, head, -1), b (*second, head, -1), m (*member, head, 0);
    b.pass = 1;   // the second Reference plays another signal, so its publication shows

    for (int i = 0; i < 4; ++i)
    {
        a.play (512);
        b.play (512);
        m.play (512);
    }
    EXPECT_EQ (first->groupStatus.load(), GroupStatus::ReferencePublishing);
    EXPECT_EQ (second->groupStatus.load(), GroupStatus::ReferenceTaken);
    EXPECT_EQ (slot (groupA).owner.load(), first->instanceId);
    EXPECT_EQ (member->groupStatus.load(), GroupStatus::FollowingReference);
    // Pass 1 adds 0.125 to values that are multiples of 0.25, so no sample of the second Reference
    // can equal one of the first. This match proves that the refused instance wrote nothing the
    // member read.
    ASSERT_NO_FATAL_FAILURE (m.expectContiguousFrom (origin, plainReference));

    // Destroying the owner must free the claim and also clear the published end; otherwise members
    // would go on reading a ring that nobody fills.
    first.reset();
    EXPECT_EQ (slot (groupA).owner.load(), 0);
    EXPECT_EQ (slot (groupA).writeEnd.load(), INT64_MIN);

    // Stopped: the claim comes at once, the publication only with the transport.
    head.playing.store (false);
    b.play (512);
    EXPECT_EQ (second->groupStatus.load(), GroupStatus::ReferencePublishing);
    EXPECT_EQ (slot (groupA).owner.load(), second->instanceId);
    EXPECT_EQ (slot (groupA).writeEnd.load(), INT64_MIN);
    m.play (512);
    EXPECT_EQ (member->groupStatus.load(), GroupStatus::WaitingForPlay);

    head.playing.store (true);
    b.play (512);
    EXPECT_EQ (slot (groupA).writeEnd.load(), b.cursor);
    // The Reference has just published the block that starts here, because both players advanced
    // equally while stopped. The fed counter restarts too, since expectContiguousFrom compares it
    // with the distance from this position.
    const int64_t restart = m.cursor;
    m.fed = 0;
    m.play (512);
    EXPECT_EQ (member->groupStatus.load(), GroupStatus::FollowingReference);
    ASSERT_NO_FATAL_FAILURE (m.expectContiguousFrom (restart, [] (int64_t p) { return referenceAt (p, 1); }));
}

TEST_F (GroupTest, memberMovedFromCToDChangesBothCountsAtItsNextBlock)
{
    FakePlayHead head;
    auto member = makeInstance (groupC, false, &head);
    Player m (*member, head, 0);
    m.play (256);
    EXPECT_EQ (slot (groupC).alignCount.load(), 1);
    EXPECT_EQ (member->groupAlignCount(), 1);

    // Changing the parameter leaves the counts alone until the member processes a block. That
    // block has to leave C and join D together, so that the member is never counted twice or lost.
    setPlain (*member, "group", (float) (groupD + 1));
    EXPECT_EQ (slot (groupC).alignCount.load(), 1) << "membership changes on the audio thread only";
    EXPECT_EQ (slot (groupD).alignCount.load(), 0);
    m.play (256);
    EXPECT_EQ (slot (groupC).alignCount.load(), 0);
    EXPECT_EQ (slot (groupD).alignCount.load(), 1);
    EXPECT_EQ (member->currentGroup.load(), groupD);
    EXPECT_EQ (member->groupStatus.load(), GroupStatus::NoReference);
}

TEST_F (GroupTest, referenceTurnedAlignReleasesTheGroupAndCountsAsMember)
{
    FakePlayHead head;
    auto instance = makeInstance (groupE, true, &head);
    Player player (*instance, head, -1);
    player.play (512);
    ASSERT_EQ (slot (groupE).owner.load(), instance->instanceId);
    ASSERT_EQ (slot (groupE).writeEnd.load(), player.cursor);
    // The align count covers members alone; the instance that owns the group is not in it. That is
    // why the change of role below has to raise it from 0 to 1.
    ASSERT_EQ (slot (groupE).alignCount.load(), 0);

    setPlain (*instance, "role", 0.0f);
    // One block must do both halves of the change: give up the claim along with the published end,
    // and join as a member. The group then has no Reference, which the instance reports about
    // itself.
    player.play (512);
    EXPECT_EQ (slot (groupE).owner.load(), 0);
    EXPECT_EQ (slot (groupE).writeEnd.load(), INT64_MIN);
    EXPECT_EQ (slot (groupE).alignCount.load(), 1);
    EXPECT_EQ (instance->currentRole.load(), 0);
    EXPECT_EQ (instance->groupStatus.load(), GroupStatus::NoReference);
}

class StereoTakeover : public GroupTest, public ::testing::WithParamInterface<bool>
{
};

// Runs once as the owner and once as a member, since the two leave different traces: an owner has
// a claim and a published end to clear, a member a count to take back.
TEST_P (StereoTakeover, stereoModeLeavesTheGroupAtTheNextBlock)
{
    const bool asReference = GetParam();
    FakePlayHead head;
    auto instance = makeInstance (groupF, asReference, &head);
    Player player (*instance, head, asReference ? -1 : 0);
    player.play (512);
    ASSERT_EQ (instance->currentGroup.load(), groupF);
    ASSERT_EQ (slot (groupF).owner.load(), asReference ? instance->instanceId : 0);
    ASSERT_EQ (slot (groupF).alignCount.load(), asReference ? 0 : 1);

    setPlain (*instance, "stereo", 1.0f);
    player.play (512);
    EXPECT_EQ (instance->currentGroup.load(), -1);
    // Outside a group the published role is 0 in both cases, also for the instance whose role
    // parameter still says Reference.
    EXPECT_EQ (instance->currentRole.load(), 0);
    EXPECT_EQ (instance->groupStatus.load(), GroupStatus::Inactive);
    EXPECT_EQ (slot (groupF).owner.load(), 0);
    EXPECT_EQ (slot (groupF).alignCount.load(), 0);
    EXPECT_EQ (slot (groupF).writeEnd.load(), INT64_MIN);
}

INSTANTIATE_TEST_SUITE_P (Roles, StereoTakeover, ::testing::Bool());

// ---- transport ---------------------------------------------------------------------------------

TEST_F (GroupTest, stoppedTransportWaitsAndRestartsReadingAtTheNewPosition)
{
    FakePlayHead head;
    auto reference = makeInstance (groupG, true, &head);
    auto member = makeInstance (groupG, false, &head);
    Player r (*reference, head, -1), m (*member, head, 0);
    for (int i = 0; i < 4; ++i)
    {
        r.play (512);
        m.play (512);
    }
    ASSERT_EQ (member->groupStatus.load(), GroupStatus::FollowingReference);
    // Kept for comparison while stopped. The players' cursors go on moving in the loop below, so a
    // Reference that ignored the transport would change the published end.
    const int64_t publishedEnd = slot (groupG).writeEnd.load();

    head.playing.store (false);
    for (int i = 0; i < 3; ++i)
    {
        r.play (512);
        m.play (512);
        EXPECT_EQ (member->groupStatus.load(), GroupStatus::WaitingForPlay);
        EXPECT_EQ (reference->groupStatus.load(), GroupStatus::ReferencePublishing) << "the claim stays";
        EXPECT_EQ (slot (groupG).writeEnd.load(), publishedEnd) << "nothing is published while stopped";
        EXPECT_EQ (m.lastFed, 0);
    }

    // The user moves the playhead while stopped, then presses play.
    head.playing.store (true);
    // A jump of ten seconds at 48 kHz. The Reference plays first, so the whole new block is
    // available and the member must end at restart + 512 without trying to read the stretch in
    // between.
    r.cursor = m.cursor = origin + 480000;
    const int64_t restart = m.cursor;
    r.play (512);
    m.fed = 0;
    m.play (512);
    EXPECT_EQ (member->groupStatus.load(), GroupStatus::FollowingReference);
    EXPECT_EQ (internals (*member).readPosition(), restart + 512);
    ASSERT_NO_FATAL_FAILURE (m.expectContiguousFrom (restart, plainReference));
}

// The transport claims to be playing but gives no time. Claiming the group needs no position, so
// it still works, while publishing and reading do, so the ring stays empty and the member waits.
TEST_F (GroupTest, hostWithoutSamplePositionsCountsAsStopped)
{
    FakePlayHead head;
    head.givesTime = false;
    auto reference = makeInstance (groupG, true, &head);
    auto member = makeInstance (groupG, false, &head);
    Player r (*reference, head, -1), m (*member, head, 0);
    r.play (512);
    m.play (512);
    EXPECT_EQ (reference->groupStatus.load(), GroupStatus::ReferencePublishing);
    EXPECT_EQ (slot (groupG).writeEnd.load(), INT64_MIN);
    EXPECT_EQ (member->groupStatus.load(), GroupStatus::WaitingForPlay);
}

TEST_F (GroupTest, longLoopJumpWaitsOneBlockThenReadsTheNewPass)
{
    FakePlayHead head;
    auto reference = makeInstance (groupH, true, &head);
    auto member = makeInstance (groupH, false, &head);
    Player r (*reference, head, -1), m (*member, head, 0);
    for (int i = 0; i < 200; ++i)   // 102400 samples, well past the 32768 window
    {
        r.play (512);
        m.play (512);
    }

    // Back to the start of the loop; the member runs first and still sees the pre-jump end.
    r.cursor = m.cursor = origin;
    r.pass = 1;
    // The old published end is 102400 samples above the loop start, far outside the window, so it
    // cannot belong to this pass. The member must feed nothing rather than pair its samples with
    // old ones.
    m.play (512);
    EXPECT_EQ (member->groupStatus.load(), GroupStatus::WaitingForPlay);
    EXPECT_EQ (internals (*member).readPosition(), origin) << "reading restarts at the new block's start";
    EXPECT_EQ (m.lastFed, 0);

    m.fed = 0;
    // In the first round the Reference publishes the 512 samples from origin while the member
    // already plays the next block. The member thus reads the block it had to wait for and stays
    // one block behind: after four rounds it has read 2048 samples.
    for (int i = 0; i < 4; ++i)
    {
        r.play (512);
        m.play (512);
        EXPECT_EQ (member->groupStatus.load(), GroupStatus::FollowingReference);
    }
    // The first block after the jump is read one block late, from the new pass.
    ASSERT_NO_FATAL_FAILURE (m.expectContiguousFrom (origin, [] (int64_t p) { return referenceAt (p, 1); }));
}

// After 8192 samples the loop goes back by 4096, so unlike the long jump the old end still looks
// plausible to a member that runs first. It follows at once instead of waiting a block.
TEST_F (GroupTest, shortLoopJumpReadsTheRingAtTheNewPositions)
{
    FakePlayHead head;
    auto reference = makeInstance (groupH, true, &head);
    auto member = makeInstance (groupH, false, &head);
    Player r (*reference, head, -1), m (*member, head, 0);
    for (int i = 0; i < 16; ++i)
    {
        r.play (512);
        m.play (512);
    }

    // A loop of 4096 samples: the pre-jump end lies within the window of the member's block.
    const int64_t loopStart = r.cursor - 4096;
    r.cursor = m.cursor = loopStart;
    r.pass = 1;
    m.fed = 0;
    m.play (512);
    EXPECT_EQ (member->groupStatus.load(), GroupStatus::FollowingReference);
    EXPECT_EQ (internals (*member).readPosition(), loopStart + 512);
    // What the ring holds there: the samples the Reference wrote in the first pass.
    ASSERT_NO_FATAL_FAILURE (m.expectContiguousFrom (loopStart, plainReference));

    // The member has read up to loopStart + 512. The first of these blocks rewrites what it has
    // already read, and the second covers its next 512 positions, which must therefore come from
    // the new pass.
    r.play (512);
    r.play (512);
    m.fed = 0;
    const int64_t from = internals (*member).readPosition();
    m.play (512);
    ASSERT_NO_FATAL_FAILURE (m.expectContiguousFrom (from, [] (int64_t p) { return referenceAt (p, 1); }));
}

// ---- alignment through a group ----------------------------------------------------------------

namespace
{
// Broadband noise in [-0.5, 0.5) as a function of the timeline position.
float noiseAt (int64_t p)
{
    uint64_t x = (uint64_t) p * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    // The shift keeps the top 24 bits, and dividing by 2^24 puts them in [0, 1). A float holds 24
    // significant bits, so the division loses nothing.
    return (float) ((double) (x >> 40) / (double) (1ull << 24)) - 0.5f;
}

struct AlignmentCase
{
    int delay;      // samples the member is late (negative: early)
    int polarity;   // the member's sign
};
}   // namespace

class GroupAlignment : public GroupTest, public ::testing::WithParamInterface<AlignmentCase>
{
};

// Here the estimator is left running and has to find the delay itself. The same pair goes through
// a group and through a side-chain, and both ways must arrive at the same offset and polarity.
TEST_P (GroupAlignment, membersWithRealDelaysLockOntoTheReferenceAsWithASidechain)
{
    const auto c = GetParam();
    FakePlayHead head;
    auto reference = makeInstance (groupB, true, &head);
    auto member = makeInstance (groupB, false, &head);
    // makeInstance adds 1 to the index, so -1 sets the group parameter to 0, which means no group.
    auto sidechained = makeInstance (-1, false, &head);   // the same pair through its side-chain

    const int channels = juce::jmax (member->getTotalNumInputChannels(), member->getTotalNumOutputChannels());
    juce::AudioBuffer<float> refBuffer (channels, 512), memberBuffer (channels, 512), sideBuffer (channels, 512);
    juce::MidiBuffer midi;
    const int latency = member->getLatencySamples();
    ASSERT_EQ (latency, 498);
    const int total = 96000;
    double error = 0.0;
    int checked = 0;
    for (int start = 0; start < total; start += 512)
    {
        const int64_t t = origin + start;
        for (int i = 0; i < 512; ++i)
        {
            const float x = noiseAt (t + i);
            // With a delay of 40 the track at position t carries what the reference had at t - 40,
            // so it is late; -25 takes a sample from the future and makes it early.
            const float track = (float) c.polarity * noiseAt (t + i - c.delay);
            for (int ch = 0; ch < 2; ++ch)
            {
                refBuffer.setSample (ch, i, x);
                memberBuffer.setSample (ch, i, track);
                sideBuffer.setSample (ch, i, track);
                sideBuffer.setSample (ch + 2, i, x);
                // The member's own side-chain is silent, so a lock can come from the group's ring
                // alone. The buffers are refilled for each block because processBlock overwrites
                // them.
                memberBuffer.setSample (ch + 2, i, 0.0f);
            }
        }
        head.position.store (t);
        reference->processBlock (refBuffer, midi);
        member->processBlock (memberBuffer, midi);
        sidechained->processBlock (sideBuffer, midi);

        // Once locked, the member leaves as the reference delayed by its latency.
        if (start >= total - 24000)
            for (int i = 0; i < 512; ++i)
            {
                // The first 72000 samples, 1.5 s, are left for locking. Checking starts with the
                // block at 72192 and covers 47 blocks, or 24064 samples. The comparison is with
                // the reference itself, so a polarity left uncorrected would show as a large
                // error.
                error = std::max (error, (double) std::fabs (memberBuffer.getSample (0, i) - noiseAt (t + i - latency)));
                ++checked;
            }
    }

    EXPECT_EQ (member->groupStatus.load(), GroupStatus::FollowingReference);
    EXPECT_NEAR (member->engine.snapshot.publishedOffsetSamples.load(), (float) c.delay, 0.05f);
    EXPECT_EQ (member->engine.snapshot.publishedPolarity.load(), c.polarity);
    EXPECT_GT (member->engine.snapshot.publishedConfidence.load(), 0.9f);
    EXPECT_GT (member->engine.snapshot.publishedCorrelationAfter.load(), 0.99f);
    EXPECT_NEAR (member->engine.snapshot.publishedOffsetSamples.load(), sidechained->engine.snapshot.publishedOffsetSamples.load(), 0.01f);
    EXPECT_EQ (member->engine.snapshot.publishedPolarity.load(), sidechained->engine.snapshot.publishedPolarity.load());
    // A sub-sample fit a hundredth of a sample off still leaves broadband noise within 1 %.
    EXPECT_LT (error, 1.0e-2) << "largest deviation over " << checked << " samples, offset "
                              << member->engine.snapshot.publishedOffsetSamples.load();
}

INSTANTIATE_TEST_SUITE_P (Delays, GroupAlignment, ::testing::Values (
    AlignmentCase { 40, +1 }, AlignmentCase { -25, +1 }, AlignmentCase { 12, -1 }, AlignmentCase { 300, +1 }));

// ---- one latency for the whole group ------------------------------------------------------------

namespace
{
void tickAll (std::initializer_list<BrisquelProcessor*> instances)
{
    for (int round = 0; round < 2; ++round)   // a vote counted in one tick, reported by all in the next
        for (auto* p : instances)
            p->timerCallback();
}
}   // namespace

TEST_F (GroupTest, everyInstanceReportsTheLatencyOfTheWidestMemberAndFollowsItsChanges)
{
    FakePlayHead head;
    auto reference = makeInstance (groupC, true, &head);
    auto narrow = makeInstance (groupC, false, &head);
    auto wide = makeInstance (groupC, false, &head);
    auto elsewhere = makeInstance (groupD, false, &head);
    setPlain (*narrow, "range", 0.0f);
    setPlain (*wide, "range", 3.0f);
    const std::initializer_list<BrisquelProcessor*> all { reference.get(), narrow.get(), wide.get(), elsewhere.get() };
    tickAll (all);

    // The steps build on each other: each change starts from the state the previous one left, so
    // their order is part of the test.
    struct Step
    {
        const char* what;
        std::function<void()> change;
        int group, other;   // the latency group C's instances report, and group D's member
    };
    // At 48 kHz the time range counts in samples plus 18: 960 + 18 = 978 for 20 ms and 240 + 18 =
    // 258 for 5 ms. Time + Spectral adds 2048. Once the wide instance leaves, the narrow member's
    // 138 decides, and with no members left the latency falls to 0.
    const Step steps[] = {
        { "+/-20 ms is the widest", [] {}, 978, 498 },
        { "the widest turns Time + Spectral", [&] { setPlain (*wide, "mode", 1.0f); }, 978 + 2048, 498 },
        { "it narrows to +/-5 ms", [&] { setPlain (*wide, "range", 1.0f); }, 258 + 2048, 498 },
        { "it goes to stereo mode: out of the group", [&] { setPlain (*wide, "stereo", 1.0f); }, 138, 498 },
        { "the narrow member turns Reference", [&] { setPlain (*narrow, "role", 1.0f); }, 0, 498 },
    };
    for (const auto& step : steps)
    {
        step.change();
        tickAll (all);
        EXPECT_EQ (reference->getLatencySamples(), step.group) << step.what;
        EXPECT_EQ (narrow->getLatencySamples(), step.group) << step.what;
        // The member of group D keeps its own 498 throughout, which shows that votes do not cross
        // from one group to another.
        EXPECT_EQ (elsewhere->getLatencySamples(), step.other) << step.what;
    }
    EXPECT_EQ (wide->getLatencySamples(), 258 + 2048) << "a stereo instance keeps its own latency";

    // A member destroyed takes its vote with it.
    setPlain (*narrow, "role", 0.0f);
    tickAll (all);
    EXPECT_EQ (reference->getLatencySamples(), 138);
    narrow.reset();
    // The list `all` still holds the pointer to the destroyed member, so the remaining instances
    // are listed anew.
    tickAll ({ reference.get(), wide.get(), elsewhere.get() });
    EXPECT_EQ (reference->getLatencySamples(), 0);
    EXPECT_EQ (slot (groupC).latencyVotes[0].load(), 0) << "the destroyed member's vote is gone";
}

// A restored instance reports the latency its group had when saved, before any member is restored
// or any timer ticks, and keeps it while the session plays as it was restored (a latency that
// changed by itself during an export would move the track); once the group is edited, the group's
// latency is its members' again.
TEST_F (GroupTest, aRestoredGroupLatencyHoldsUntilTheGroupIsEdited)
{
    FakePlayHead head;
    juce::MemoryBlock savedReference, savedNarrow;
    {
        auto reference = makeInstance (groupC, true, &head);
        auto narrow = makeInstance (groupC, false, &head);
        auto wide = makeInstance (groupC, false, &head);
        setPlain (*wide, "range", 3.0f);
        tickAll ({ reference.get(), narrow.get(), wide.get() });
        ASSERT_EQ (reference->getLatencySamples(), 978);
        reference->getStateInformation (savedReference);
        narrow->getStateInformation (savedNarrow);
    }

    // The wide member is not restored (its track was deleted, or its instance lived on in the
    // host's undo history when the session was saved).
    auto reference = std::make_unique<BrisquelProcessor>();
    reference->setStateInformation (savedReference.getData(), (int) savedReference.getSize());
    EXPECT_EQ (reference->getLatencySamples(), 978) << "the Reference, restored alone";
    auto narrow = makeInstance (groupC, false, &head);
    narrow->setStateInformation (savedNarrow.getData(), (int) savedNarrow.getSize());
    EXPECT_EQ (narrow->getLatencySamples(), 978) << "a member, restored without its widest peer";
    reference->setPlayHead (&head);
    reference->setRateAndBufferSizeDetails (rate, maxBlock);
    reference->prepareToPlay (rate, maxBlock);

    Player players[2] = { { *reference, head, -1 }, { *narrow, head, 0 } };
    for (int block = 0; block < 4; ++block)
    {
        for (auto& pl : players)
            pl.play (256);
        tickAll ({ reference.get(), narrow.get() });
    }
    EXPECT_EQ (reference->getLatencySamples(), 978) << "played as restored, the saved latency holds";
    EXPECT_EQ (narrow->getLatencySamples(), 978);

    setPlain (*narrow, "range", 1.0f);   // an edit of the group, seen by each at its next block
    for (int block = 0; block < 2; ++block)
        for (auto& pl : players)
            pl.play (256);
    tickAll ({ reference.get(), narrow.get() });
    EXPECT_EQ (reference->getLatencySamples(), 258) << "edited, the group follows its members";
    EXPECT_EQ (narrow->getLatencySamples(), 258);
}

// What the engine does not delay by itself is made up by a plain delay: the Reference leaves as its
// input delayed by the group's latency, and so does a narrow member at zero offset.
TEST_F (GroupTest, referenceAndNarrowMembersAreDelayedByTheGroupsLatency)
{
    FakePlayHead head;
    auto reference = makeInstance (groupE, true, &head);
    auto narrow = makeInstance (groupE, false, &head);
    auto wide = makeInstance (groupE, false, &head);
    setPlain (*narrow, "range", 0.0f);
    setPlain (*narrow, "hold", 1.0f);   // nothing learned: zero offset
    setPlain (*wide, "range", 3.0f);
    // The latency is agreed before any audio is played, so the delay stays constant over the run
    // and one fixed shift describes the whole output.
    tickAll ({ reference.get(), narrow.get(), wide.get() });
    const int latency = reference->getLatencySamples();
    ASSERT_EQ (latency, 978);

    Player players[2] = { { *reference, head, -1 }, { *narrow, head, 0 } };
    std::vector<float> in[2], out[2];
    for (int block = 0; block < 10; ++block)
        for (int k = 0; k < 2; ++k)
        {
            auto& pl = players[k];
            // Taken before play() moves the cursor. The player's buffer holds the output
            // afterwards, so the input is computed again from this position.
            const int64_t at = pl.cursor;
            pl.play (480);
            for (int i = 0; i < 480; ++i)
            {
                in[k].push_back (k == 0 ? referenceAt (at + i) : ownAt (at + i, 0));
                out[k].push_back (pl.buffer.getSample (0, i));
            }
        }
    // The narrow engine delays by 138 samples itself, which leaves 840 to make up to 978. The
    // Reference must match exactly; the member passes through the engine and may deviate by 0.001
    // on values of up to 375. The 4800 samples played cover both the silent start and the signal
    // after it.
    for (int k = 0; k < 2; ++k)
        for (size_t i = 0; i < out[k].size(); ++i)
            ASSERT_NEAR (out[k][i], i >= (size_t) latency ? in[k][i - (size_t) latency] : 0.0f, k == 0 ? 0.0f : 1.0e-3f)
                << (k == 0 ? "Reference" : "narrow member") << " at sample " << i;
}

// The latency padding of a member whose own latency is the group's passes its blocks without
// delay and keeps nothing of them. When the group widens and it pads again, it starts from
// silence: replaying what it held when it was last used would be a burst of old audio.
TEST (LatencyPad, aLineThatPassedItsBlocksUndelayedStartsAgainFromSilence)
{
    DelayLine line;
    line.prepare (1, 64);
    std::vector<float> block (16);
    float* channels[1] = { block.data() };
    const auto play = [&] (float value, int delay) {
        std::fill (block.begin(), block.end(), value);
        line.run (channels, 1, (int) block.size(), delay);
    };
    play (1.0f, 8);   // old audio into the line
    play (1.0f, 8);
    play (2.0f, 0);   // passed undelayed: the line keeps nothing of it
    play (3.0f, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (block[(size_t) i], 0.0f) << "sample " << i << " replays old audio";
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ (block[(size_t) i], 3.0f) << "sample " << i;
}
