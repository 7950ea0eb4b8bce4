// Blocks longer than the host announced, mixed in among normal ones: a few samples more, exactly
// the dry block, one more than that, and far beyond the group rings. Each block is processed;
// only the dry copy is skipped for blocks longer than max(announced, 8192). With no reference
// nothing is learned, so every path must keep the exact delay of the reported latency.
#include "RobustnessSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

using namespace brisquel;   // the plug-in's own types

namespace
{
using namespace robust;

constexpr int announced = 256;
constexpr int latency = 498;

// Mostly sizes up to the announced maximum, and every few blocks one of the long ones.
struct Sizes
{
    explicit Sizes (uint32_t seed) : rng (seed) {}
    int next()
    {
        static constexpr int longOnes[] = { 257, 4096, 8192, 8193, 30000, 70000, 140000 };
        if (rng() % 4 == 0)
            return longOnes[rng() % 7];
        return 1 + (int) (rng() % announced);
    }
    std::mt19937 rng;
};

enum class Path
{
    noReference,         // Time mode, side-chain disabled
    bypassAllOn,         // the same with BYPASS ALL on: dry copy or, for the longest blocks, processed
    hostBypass,          // processBlockBypassed throughout
    stereoRightToLeft,   // uncorrelated channels: nothing to learn, both channels delayed
};

const char* nameOf (Path p)
{
    switch (p)
    {
        case Path::noReference: return "NoReference";
        case Path::bypassAllOn: return "BypassAllOn";
        case Path::hostBypass: return "HostBypass";
        case Path::stereoRightToLeft: return "StereoRightToLeft";
    }
    return "?";
}

class LongBlocks : public ::testing::TestWithParam<Path>
{
protected:
    void SetUp() override { GroupTable::instance().bypassAll.store (GetParam() == Path::bypassAllOn); }
    void TearDown() override { GroupTable::instance().bypassAll.store (false); }
};

TEST_P (LongBlocks, keepTheExactDelayOnEveryPath)
{
    BrisquelProcessor p;
    setPlain (p, "hold", 1.0f);   // nothing is to be learned; hold keeps it that way for certain
    if (GetParam() == Path::stereoRightToLeft)
        setPlain (p, "stereo", 1.0f);
    ASSERT_TRUE (configure (p, Set::stereo(), Set::disabled(), announced));
    ASSERT_EQ (p.getLatencySamples(), latency);

    juce::AudioBuffer<float> buffer (2, 1);
    juce::MidiBuffer midi;
    Sizes sizes (3);
    int64_t t = 0;
    int longBlocks = 0, mismatches = 0;
    while (t < 1500000)
    {
        const int n = sizes.next();
        longBlocks += n > announced ? 1 : 0;
        buffer.setSize (2, n, false, false, true);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                buffer.setSample (ch, i, noiseAt (t + i, (uint32_t) ch));
        if (GetParam() == Path::hostBypass)
            p.processBlockBypassed (buffer, midi);
        else
            p.processBlock (buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
            {
                const float expected = t + i >= latency ? noiseAt (t + i - latency, (uint32_t) ch) : 0.0f;
                if (! (std::fabs (buffer.getSample (ch, i) - expected) <= 1.0e-6f) && mismatches++ < 5)
                    ADD_FAILURE() << "block of " << n << ", channel " << ch << ", sample " << i << ": "
                                  << buffer.getSample (ch, i) << " instead of " << expected;
            }
        t += n;
    }
    EXPECT_EQ (mismatches, 0);
    EXPECT_GT (longBlocks, 20);
}

INSTANTIATE_TEST_SUITE_P (Paths, LongBlocks,
                          ::testing::Values (Path::noReference, Path::bypassAllOn, Path::hostBypass, Path::stereoRightToLeft),
                          [] (const testing::TestParamInfo<Path>& info) { return std::string (nameOf (info.param)); });

// A side-chain in Time + Spectral mode and a group member still learn when some blocks are far
// longer than announced; the output stays bounded.
TEST (LongBlocksLearning, sidechainInTimeAndSpectralModeAndAGroupMemberStillAlign)
{
    FakePlayHead head;
    head.position = 5000000;
    BrisquelProcessor sidechain, reference, member;
    setPlain (sidechain, "mode", 1.0f);
    for (auto* p : { &reference, &member })
    {
        setPlain (*p, "group", 8.0f);   // "G"
        p->setPlayHead (&head);
    }
    setPlain (reference, "role", 1.0f);
    ASSERT_TRUE (configure (sidechain, Set::mono(), Set::mono(), announced));
    ASSERT_TRUE (configure (reference, Set::mono(), Set::disabled(), announced));
    ASSERT_TRUE (configure (member, Set::mono(), Set::disabled(), announced));

    juce::AudioBuffer<float> pair (2, 1), mono (1, 1);
    juce::MidiBuffer midi;
    Sizes sizes (8);
    const float bound = 2.0f;
    int64_t done = 0;
    while (done < 48000 * 6)
    {
        const int n = sizes.next();
        const int64_t t = head.position;
        pair.setSize (2, n, false, false, true);
        mono.setSize (1, n, false, false, true);
        for (int i = 0; i < n; ++i)
        {
            pair.setSample (0, i, noiseAt (t + i - 33));   // track 33 samples late
            pair.setSample (1, i, noiseAt (t + i));
        }
        sidechain.processBlock (pair, midi);
        for (int i = 0; i < n; ++i)
            mono.setSample (0, i, noiseAt (t + i));
        reference.processBlock (mono, midi);
        for (int i = 0; i < n; ++i)
            mono.setSample (0, i, noiseAt (t + i + 21));   // member 21 samples early
        member.processBlock (mono, midi);
        for (int i = 0; i < n; ++i)
        {
            ASSERT_LE (std::fabs (pair.getSample (0, i)), bound) << "side-chain instance, block of " << n;
            ASSERT_LE (std::fabs (mono.getSample (0, i)), bound) << "member, block of " << n;
        }
        head.position += n;
        done += n;
    }
    EXPECT_NEAR (sidechain.engine.snapshot.publishedOffsetSamples.load(), 33.0f, 0.1f);
    EXPECT_NEAR (member.engine.snapshot.publishedOffsetSamples.load(), -21.0f, 0.1f);
    for (auto* p : { &reference, &member })
        p->setPlayHead (nullptr);
}
}   // namespace
