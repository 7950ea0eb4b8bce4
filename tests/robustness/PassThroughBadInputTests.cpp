// Bad input in groups and on the paths that carry the input past the engine: a group's
// Reference (which passes its audio through), the reference channel of the stereo modes, the
// dry copy behind BYPASS ALL and the host's bypass. The engine sanitises everything it takes
// in; what leaves the plug-in by these other ways has to be just as finite and bounded, and
// finite input within +-1000 still leaves them unchanged.
#include "RobustnessSupport.h"
#include "tests/support/TestAccess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace brisquel;   // the plug-in's own types

namespace
{
using namespace robust;

constexpr int blockSize = 512;

// ---- a group with bad input ------------------------------------------------------------------

enum class Who
{
    reference,
    member,
    both,
};

const char* nameOf (Who w) { return w == Who::reference ? "Reference" : (w == Who::member ? "Member" : "Both"); }

// A Reference and an Align member of group E on one timeline; the member's input is the
// Reference's delayed by `lag`.
struct GroupRig
{
    GroupRig()
    {
        for (auto* p : { &reference, &member })
        {
            setPlain (*p, "group", 5.0f);   // "E"
            setPlain (*p, "response", 0.0f);
            p->setPlayHead (&head);
            EXPECT_TRUE (configure (*p, Set::stereo(), Set::disabled(), blockSize));
        }
        setPlain (reference, "role", 1.0f);
        head.position = 1 << 20;
    }

    ~GroupRig()
    {
        for (auto* p : { &reference, &member })
            p->setPlayHead (nullptr);
    }

    // One host cycle: the Reference first, then the member, at the same timeline position.
    void cycle (int lag, const Bad* burst, Who who)
    {
        const int64_t t = head.position;
        for (int i = 0; i < blockSize; ++i)
        {
            float r = noiseAt (t + i), x = noiseAt (t + i - lag);
            if (burst != nullptr && who != Who::member)
                r = badSample (*burst, t + i, r);
            if (burst != nullptr && who != Who::reference)
                x = badSample (*burst, t + i, x);
            for (int ch = 0; ch < 2; ++ch)
            {
                referenceBuffer.setSample (ch, i, r);
                memberBuffer.setSample (ch, i, x);
            }
        }
        reference.processBlock (referenceBuffer, midi);
        member.processBlock (memberBuffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                if (! (std::fabs (memberBuffer.getSample (ch, i)) <= timeModeOutputBound()) && memberOutOfBound++ < 3)
                    ADD_FAILURE() << "member output " << memberBuffer.getSample (ch, i);
        head.position += blockSize;
        elapsed += blockSize / rate;
    }

    bool memberAlignedTo (int lag) const
    {
        const auto& e = member.engine;
        return member.groupStatus.load() == GroupStatus::FollowingReference
               && std::fabs (e.snapshot.publishedOffsetSamples.load() - (float) lag) < 0.1f && e.snapshot.publishedPolarity.load() == 1;
    }

    FakePlayHead head;
    BrisquelProcessor reference, member;
    juce::AudioBuffer<float> referenceBuffer { 2, blockSize }, memberBuffer { 2, blockSize };
    juce::MidiBuffer midi;
    double elapsed = 0.0;
    int memberOutOfBound = 0;
};

struct GroupCase
{
    Bad bad;
    Who who;
};

class GroupBadInput : public ::testing::TestWithParam<GroupCase>
{
protected:
    void TearDown() override
    {
        for (auto& slot : GroupTable::instance().slots)
        {
            EXPECT_EQ (slot.owner.load(), 0);
            EXPECT_EQ (slot.alignCount.load(), 0);
        }
    }
};

// The member reads the Reference's published samples, which are the raw input: its analysis
// sanitises them as it does its own. After the burst it follows a new delay.
TEST_P (GroupBadInput, memberStaysBoundedAndFindsTheNewDelayAfterTheBurst)
{
    const auto c = GetParam();
    auto rig = std::make_unique<GroupRig>();
    while (rig->elapsed < 1.5)
        rig->cycle (19, nullptr, c.who);
    ASSERT_TRUE (rig->memberAlignedTo (19)) << rig->member.engine.snapshot.publishedOffsetSamples.load();
    while (rig->elapsed < 1.75)
    {
        rig->cycle (19, &c.bad, c.who);
        expectSaneSnapshot (rig->member.engine);
    }
    const double start = rig->elapsed;
    const double budget = 3.0 + 2.0 * 0.4 * std::log (std::max (1.0, sanitisedPower (c.bad) / signalPower));
    while (! rig->memberAlignedTo (-44))
    {
        ASSERT_LT (rig->elapsed - start, budget) << "offset " << rig->member.engine.snapshot.publishedOffsetSamples.load()
                                                 << ", status " << rig->member.groupStatus.load();
        rig->cycle (-44, nullptr, c.who);
        expectSaneSnapshot (rig->member.engine);
    }
    EXPECT_EQ (rig->memberOutOfBound, 0);
    EXPECT_EQ (rig->reference.groupStatus.load(), GroupStatus::ReferencePublishing);
}

std::vector<GroupCase> allGroupCases()
{
    std::vector<GroupCase> cases;
    for (Bad bad : { Bad::nan, Bad::plusInfinity, Bad::minusInfinity, Bad::subnormal, Bad::plusHuge, Bad::minusHuge,
                     Bad::noisyHuge, Bad::square, Bad::sprinkled })
        for (Who who : { Who::reference, Who::member, Who::both })
            cases.push_back ({ bad, who });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (Everything, GroupBadInput, ::testing::ValuesIn (allGroupCases()),
                          [] (const testing::TestParamInfo<GroupCase>& info)
                          { return std::string (nameOf (info.param.bad)) + "On" + nameOf (info.param.who); });

// ---- the paths past the engine ----------------------------------------------------------------

enum class Path
{
    groupReference,           // passes its audio through
    stereoReferenceChannel,   // "R to L": the left channel leaves delayed, not processed
    bypassAll,                // the dry copy, crossfaded in and out
    hostBypass,               // processBlockBypassed: the dry ring alone
    hostBypassOfReference,    // processBlockBypassed at latency 0: the audio passes as it is
};

const char* nameOf (Path p)
{
    switch (p)
    {
        case Path::groupReference: return "GroupReference";
        case Path::stereoReferenceChannel: return "StereoReferenceChannel";
        case Path::bypassAll: return "BypassAll";
        case Path::hostBypass: return "HostBypass";
        case Path::hostBypassOfReference: return "HostBypassOfReference";
    }
    return "?";
}

struct PathCase
{
    Path path;
    Bad bad;
};

class PassThroughBadInput : public ::testing::TestWithParam<PathCase>
{
protected:
    void SetUp() override { GroupTable::instance().bypassAll.store (false); }
    void TearDown() override { GroupTable::instance().bypassAll.store (false); }
};

// Half a second of normal audio, a quarter of bad, half a second of normal again. BYPASS ALL is
// switched on before the burst and off during it, so the crossfade runs over bad samples both ways.
TEST_P (PassThroughBadInput, carriesNoSampleThatIsNotFiniteOrBeyondTheClamp)
{
    const auto c = GetParam();
    FakePlayHead head;
    BrisquelProcessor p;
    p.setPlayHead (&head);
    if (c.path == Path::groupReference || c.path == Path::hostBypassOfReference)
    {
        setPlain (p, "group", 2.0f);
        setPlain (p, "role", 1.0f);
    }
    if (c.path == Path::stereoReferenceChannel)
        setPlain (p, "stereo", 1.0f);
    const bool withSidechain = c.path == Path::bypassAll || c.path == Path::hostBypass;
    ASSERT_TRUE (configure (p, Set::stereo(), withSidechain ? Set::stereo() : Set::disabled(), blockSize));

    const int channels = withSidechain ? 4 : 2;
    juce::AudioBuffer<float> buffer (channels, blockSize);
    juce::MidiBuffer midi;
    const float bound = timeModeOutputBound();
    int bad = 0;
    int64_t t = 0;
    for (int block = 0; block < 120; ++block)
    {
        const bool burst = block >= 47 && block < 70;
        if (c.path == Path::bypassAll)
            GroupTable::instance().bypassAll.store (block >= 40 && block < 60);
        for (int i = 0; i < blockSize; ++i)
        {
            const float good = noiseAt (t + i);
            const float v = burst ? badSample (c.bad, t + i, good) : good;
            for (int ch = 0; ch < channels; ++ch)
                buffer.setSample (ch, i, ch < 2 ? v : noiseAt (t + i - 30));
        }
        head.position = t;
        if (c.path == Path::hostBypass || c.path == Path::hostBypassOfReference)
            p.processBlockBypassed (buffer, midi);
        else
            p.processBlock (buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
            {
                const float y = buffer.getSample (ch, i);
                if (! (std::fabs (y) <= bound) && bad++ < 3)
                    ADD_FAILURE() << "block " << block << ", channel " << ch << ", sample " << i << ": " << y;
            }
        t += blockSize;
    }
    EXPECT_EQ (bad, 0) << "samples not finite or beyond " << bound;
    p.setPlayHead (nullptr);
}

std::vector<PathCase> allPathCases()
{
    std::vector<PathCase> cases;
    for (Path path : { Path::groupReference, Path::stereoReferenceChannel, Path::bypassAll, Path::hostBypass,
                       Path::hostBypassOfReference })
        for (Bad bad : { Bad::nan, Bad::plusInfinity, Bad::minusInfinity, Bad::plusHuge, Bad::sprinkled })
            cases.push_back ({ path, bad });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (Everything, PassThroughBadInput, ::testing::ValuesIn (allPathCases()),
                          [] (const testing::TestParamInfo<PathCase>& info)
                          { return std::string (nameOf (info.param.path)) + nameOf (info.param.bad); });

// A host that reports a sample rate that is not a number, or infinite, gets what a rate of 0
// gets: BYPASS ALL switches within one sample, and the output stays the dry copy.
class HostRate : public ::testing::TestWithParam<double>
{
protected:
    void SetUp() override { GroupTable::instance().bypassAll.store (false); }
    void TearDown() override { GroupTable::instance().bypassAll.store (false); }
};

TEST_P (HostRate, thatIsNotUsableSwitchesBypassAllWithinOneSample)
{
    BrisquelProcessor p;
    ASSERT_TRUE (configure (p, Set::mono(), Set::mono(), blockSize, 48000.0));
    p.setRateAndBufferSizeDetails (GetParam(), blockSize);   // the host changes its mind afterwards

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    for (int block = 0; block < 6; ++block)
    {
        const bool on = block >= 2 && block < 4;
        GroupTable::instance().bypassAll.store (on);
        for (int i = 0; i < blockSize; ++i)
        {
            buffer.setSample (0, i, noiseAt (block * blockSize + i));
            buffer.setSample (1, i, noiseAt (block * blockSize + i - 9));
        }
        p.processBlock (buffer, midi);
        for (int i = 0; i < blockSize; ++i)
            ASSERT_TRUE (std::isfinite (buffer.getSample (0, i))) << "block " << block << ", sample " << i;
        ASSERT_EQ (internals (p).bypassGain(), on ? 1.0f : 0.0f) << "block " << block;
        if (block == 3)   // fully dry: the input delayed by the latency
            for (int i = 0; i < blockSize; ++i)
                ASSERT_NEAR (buffer.getSample (0, i), noiseAt (3 * blockSize + i - 498), 1.0e-6f) << i;
    }
}

INSTANTIATE_TEST_SUITE_P (Rates, HostRate,
                          ::testing::Values (0.0, std::numeric_limits<double>::quiet_NaN(),
                                             std::numeric_limits<double>::infinity(), -48000.0));
}   // namespace
