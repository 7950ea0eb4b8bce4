// Bad input on the track and on the side-chain: NaN, infinities, subnormals, values far beyond
// full scale and full-scale square waves, in Time and Time + Spectral mode, mono and stereo.
// While it lasts the output stays finite and bounded and the snapshot meaningful. Afterwards
// the meters forget it at their 0.3 s time constant, and the estimator forgets it as its own
// smoothing forgets anything: a pair with a new delay then aligns again, with nothing stuck.
#include "RobustnessSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace brisquel;   // the plug-in's own types

namespace
{
using namespace robust;

constexpr int blockSize = 480;
constexpr int lagBefore = 24;   // the track late by half a millisecond before the burst
constexpr int lagAfter = -37;   // and early afterwards: the estimator has to move
constexpr double learnSeconds = 1.5;
constexpr double burstSeconds = 0.25;

enum class Side
{
    track,
    sidechain,
    both,
};

const char* nameOf (Side s) { return s == Side::track ? "Track" : (s == Side::sidechain ? "Sidechain" : "Both"); }

// One instance on a side-chain: the track is the side-chain's signal delayed by `lag`.
struct Rig
{
    Rig (bool stereo, bool spectral, int response)
        : stereoBuses (stereo), buffer (stereo ? 4 : 2, blockSize)
    {
        setPlain (p, "mode", spectral ? 1.0f : 0.0f);
        setPlain (p, "response", (float) response);
        const auto layout = stereo ? Set::stereo() : Set::mono();
        EXPECT_TRUE (configure (p, layout, layout, blockSize));
        // The spectral stage rotates phases per bin, which can raise peaks beyond the
        // interpolator's; twice its bound leaves room for that and still catches a blow-up.
        bound = spectral ? 2.0f * timeModeOutputBound() : timeModeOutputBound();
    }

    int mainChannels() const { return stereoBuses ? 2 : 1; }

    // One block; with `burst`, the bad value replaces every channel of the chosen side.
    void play (int lag, const Bad* burst, Side side)
    {
        const int tracks = mainChannels();
        for (int i = 0; i < blockSize; ++i)
        {
            const int64_t at = t + i;
            float reference = noiseAt (at);
            float track = noiseAt (at - lag);
            if (burst != nullptr && side != Side::sidechain)
                track = badSample (*burst, at, track);
            if (burst != nullptr && side != Side::track)
                reference = badSample (*burst, at, reference);
            for (int ch = 0; ch < tracks; ++ch)
                buffer.setSample (ch, i, ch == 0 ? track : track * 0.75f);
            for (int ch = tracks; ch < 2 * tracks; ++ch)
                buffer.setSample (ch, i, reference);
        }
        p.processBlock (buffer, midi);
        t += blockSize;
        for (int ch = 0; ch < tracks; ++ch)
            for (int i = 0; i < blockSize; ++i)
            {
                const float y = buffer.getSample (ch, i);
                if (! (std::fabs (y) <= bound) && outOfBound++ < 3)
                    ADD_FAILURE() << "output " << y << " at " << t - blockSize + i << ", channel " << ch;
                largest = std::max (largest, std::fabs (y));
            }
    }

    bool alignedTo (int lag) const
    {
        const auto& e = p.engine;
        return std::fabs (e.snapshot.publishedOffsetSamples.load() - (float) lag) < 0.1f && e.snapshot.publishedPolarity.load() == 1
               && e.snapshot.publishedCorrelationAfter.load() >= 0.95f;
    }

    double seconds() const { return (double) t / rate; }

    BrisquelProcessor p;
    bool stereoBuses;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    int64_t t = 0;
    float bound = 0.0f;
    float largest = 0.0f;
    int outOfBound = 0;
};

struct BurstCase
{
    Bad bad;
    Side side;
    bool spectral;
    bool stereo;
};

std::string caseName (const testing::TestParamInfo<BurstCase>& info)
{
    const auto& c = info.param;
    return std::string (nameOf (c.bad)) + "On" + nameOf (c.side) + (c.spectral ? "Spectral" : "Time")
           + (c.stereo ? "Stereo" : "Mono");
}

// How long the estimator needs to forget a burst: its smoothing (Response Fast: 0.4 s for the
// offset, 0.6 s for the bands) brings the burst's share below the signal's after ln(burst power
// / signal power) time constants. Twice that, and 3 s for the cycles that confirm a new offset.
double recoveryBudget (Bad bad, bool spectral)
{
    const double ratio = std::max (1.0, sanitisedPower (bad) / signalPower);
    return 3.0 + 2.0 * (spectral ? 0.6 : 0.4) * std::log (ratio);
}

// The meters are one-pole sums with a 0.3 s time constant: the burst's contribution falls below
// 1/300 of the signal's after ln(300 x power ratio) time constants.
double meterSettleTime (Bad bad)
{
    return 0.3 * std::log (300.0 * std::max (1.0, sanitisedPower (bad) / signalPower));
}

class BadInputBurst : public ::testing::TestWithParam<BurstCase>
{
};

// A twin instance gets the same signal without the burst: the "before" meter depends on the
// input alone, so once the burst is forgotten both must show the same value.
TEST_P (BadInputBurst, outputStaysBoundedMetersForgetItAndANewDelayIsFound)
{
    const auto c = GetParam();
    Rig subject (c.stereo, c.spectral, 0), twin (c.stereo, c.spectral, 0);

    while (subject.seconds() < learnSeconds)
    {
        subject.play (lagBefore, nullptr, c.side);
        twin.play (lagBefore, nullptr, c.side);
    }
    ASSERT_TRUE (subject.alignedTo (lagBefore)) << "offset " << subject.p.engine.snapshot.publishedOffsetSamples.load();

    while (subject.seconds() < learnSeconds + burstSeconds)
    {
        subject.play (lagBefore, &c.bad, c.side);
        twin.play (lagBefore, nullptr, c.side);
        expectSaneSnapshot (subject.p.engine);
    }

    const double start = subject.seconds();
    const double budget = recoveryBudget (c.bad, c.spectral);
    const double settle = meterSettleTime (c.bad);
    double recoveredAfter = -1.0;
    for (;;)
    {
        subject.play (lagAfter, nullptr, c.side);
        twin.play (lagAfter, nullptr, c.side);
        expectSaneSnapshot (subject.p.engine);
        const double elapsed = subject.seconds() - start;
        if (elapsed >= settle)
            ASSERT_NEAR (subject.p.engine.snapshot.publishedCorrelationBefore.load(), twin.p.engine.snapshot.publishedCorrelationBefore.load(), 0.01)
                << elapsed << " s after the burst";
        if (recoveredAfter < 0.0 && subject.alignedTo (lagAfter))
            recoveredAfter = elapsed;
        if (recoveredAfter >= 0.0)
        {
            ASSERT_NEAR (subject.p.engine.snapshot.publishedOffsetSamples.load(), (float) lagAfter, 0.1f)
                << "lost the new delay again " << elapsed << " s after the burst";
            if (elapsed >= std::max (recoveredAfter, settle) + 0.5)
                break;
        }
        ASSERT_LT (elapsed, budget) << "no alignment to the new delay within " << budget << " s; offset "
                                    << subject.p.engine.snapshot.publishedOffsetSamples.load() << ", correlation after "
                                    << subject.p.engine.snapshot.publishedCorrelationAfter.load();
    }
    EXPECT_EQ (subject.outOfBound, 0) << "largest output " << subject.largest;
}

std::vector<BurstCase> allBurstCases()
{
    std::vector<BurstCase> cases;
    for (Bad bad : { Bad::nan, Bad::plusInfinity, Bad::minusInfinity, Bad::subnormal, Bad::plusHuge, Bad::minusHuge,
                     Bad::noisyHuge, Bad::square, Bad::sprinkled })
        for (Side side : { Side::track, Side::sidechain, Side::both })
            for (bool spectral : { false, true })
                for (bool stereo : { false, true })
                    cases.push_back ({ bad, side, spectral, stereo });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (Everything, BadInputBurst, ::testing::ValuesIn (allBurstCases()), caseName);

// The worst burst at the default Response (Medium): broadband at the clamp on both sides,
// which the smoothing takes longest to forget. It still lets go.
TEST (BadInput, defaultResponseForgetsABroadbandBurstOnBothSides)
{
    Rig subject (false, false, 1);
    while (subject.seconds() < 2.0)
        subject.play (lagBefore, nullptr, Side::both);
    ASSERT_TRUE (subject.alignedTo (lagBefore));
    const Bad bad = Bad::noisyHuge;
    while (subject.seconds() < 2.0 + burstSeconds)
        subject.play (lagBefore, &bad, Side::both);
    const double start = subject.seconds();
    const double budget = 3.0 + 2.0 * 1.2 * std::log (sanitisedPower (bad) / signalPower);
    while (! subject.alignedTo (lagAfter))
    {
        ASSERT_LT (subject.seconds() - start, budget);
        subject.play (lagAfter, nullptr, Side::both);
        expectSaneSnapshot (subject.p.engine);
    }
    EXPECT_EQ (subject.outOfBound, 0);
}
}   // namespace
