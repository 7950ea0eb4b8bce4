// The track delay: the windowed-sinc read, commits and their crossfades, Range changes and the
// Normal/Invert override.
#include "AlignmentEngine.h"
#include "EngineTestSupport.h"
#include "SincTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using brisquel::AlignmentEngine;
using brisquel::AlignSettings;
using namespace enginetest;

namespace
{
using brisquel::pi;

// An engine at 48 kHz with a line of noise written up to `writeIndex`.
struct LineFixture : ::testing::Test
{
    AlignmentEngine e;
    std::vector<float> line;

    void SetUp() override
    {
        e.prepare (48000.0);
        line = noise ((size_t) e.delay.lineSize(), 7);
    }

    float back (int writeIndex, int delay) const { return line[(size_t) ((writeIndex - delay) & e.delay.lineMask)]; }
};

using FractionalRead = LineFixture;

TEST_F (FractionalRead, wholeDelaysReturnTheSampleThatManyPositionsBack)
{
    // Write positions near the start make the 32 taps wrap around the end of the line.
    for (int w : { 1000, 2047, 0, 5, 20 })
        for (int d : { 15, 18, 21, 138, 258, 1000, 2047 - 16 })
        {
            SCOPED_TRACE (testing::Message() << "write " << w << " delay " << d);
            EXPECT_FLOAT_EQ (e.delay.readFractional (line.data(), w, (float) d), back (w, d));
        }
}

TEST_F (FractionalRead, readingAcrossTheEndOfTheLineGivesTheSameBitsAsReadingInside)
{
    // The same history stored rotated, so that the newest tap sits 10 entries after the start
    // of the line and the other taps run over its end.
    for (int w : { 1000, 1030 })
        for (float d : { 18.0f, 18.37f, 40.5f, 900.999f, 1001.25f })
        {
            const int wrapped = ((int) d - 15 + 10) & e.delay.lineMask;
            const int shift = (wrapped - w) & e.delay.lineMask;
            std::vector<float> rotated (line.size());
            for (size_t j = 0; j < line.size(); ++j)
                rotated[(j + (size_t) shift) & (size_t) e.delay.lineMask] = line[j];
            ASSERT_EQ (e.delay.readFractional (line.data(), w, d), e.delay.readFractional (rotated.data(), wrapped, d))
                << "write " << w << " delay " << d;
        }
}

TEST_F (FractionalRead, fractionsThatRoundToAWholeSampleReadTheNextDelay)
{
    const int w = 600;
    // (20.9996 - 20) x 1024 = 1023.6 rounds to 1024: row 0 at delay 21.
    EXPECT_EQ (e.delay.readFractional (line.data(), w, 20.9996f), e.delay.readFractional (line.data(), w, 21.0f));
    EXPECT_FLOAT_EQ (e.delay.readFractional (line.data(), w, 20.9996f), back (w, 21));
    // 0.4 of a phase step rounds down to row 0.
    EXPECT_EQ (e.delay.readFractional (line.data(), w, 20.0004f), e.delay.readFractional (line.data(), w, 20.0f));
    // Exactly half a phase step rounds away from zero, to row 1.
    EXPECT_EQ (e.delay.readFractional (line.data(), w, 20.0f + 0.5f / 1024.0f),
               e.delay.readFractional (line.data(), w, 20.0f + 1.0f / 1024.0f));
    EXPECT_NE (e.delay.readFractional (line.data(), w, 20.0f + 0.5f / 1024.0f), back (w, 20));
}

// Sum of tones up to 0.25 x the sample rate (12 kHz at 48 kHz), peak amplitude below 1.
double bandLimited (double t)
{
    return 0.3 * std::sin (2.0 * pi * 0.00208 * t + 0.1) + 0.25 * std::sin (2.0 * pi * 0.0213 * t + 1.3)
           + 0.2 * std::sin (2.0 * pi * 0.1041 * t + 2.2) + 0.15 * std::sin (2.0 * pi * 0.25 * t + 0.7);
}

double worstError (const AlignmentEngine& e, const std::vector<float>& line, float delay)
{
    double worst = 0.0;
    for (int w = (int) delay + 17; w < (int) line.size(); w += 3)   // every tap inside the written line
        worst = std::max (worst, std::fabs (e.delay.readFractional (line.data(), w, delay) - bandLimited (w - (double) delay)));
    return worst;
}

TEST_F (FractionalRead, fractionalDelayOfABandLimitedSignalMatchesTheIdealDelay)
{
    for (size_t i = 0; i < line.size(); ++i)
        line[i] = (float) bandLimited ((double) i);

    // Measured (four tones up to a quarter of the sample rate, peak 0.9): worst error 8.5e-6 on
    // the table's own phases, 1.3e-4 for arbitrary fractions and 1.65e-4 for a fraction just
    // below half a phase step, where rounding to the 1024 phases moves the delay by 1/2048 sample.
    for (float delay : { 18.0f, 18.25f, 18.5f, 100.75f, 500.125f })
        EXPECT_LT (worstError (e, line, delay), 2.0e-5) << "delay " << delay;
    for (float delay : { 18.3f, 57.777f, 123.4567f, 18.0f + 0.49f / 1024.0f })
        EXPECT_LT (worstError (e, line, delay), 3.0e-4) << "delay " << delay;
}

TEST_F (FractionalRead, halfSampleDelayHoldsUpToFourTenthsOfTheSampleRate)
{
    // Measured on unit sines at a delay of 40.5 samples: worst error 2.4e-5 from 0.05 to 0.4 x
    // the sample rate; above that the Kaiser window's transition band begins (8e-2 at 0.45).
    for (double f : { 0.05, 0.1, 0.2, 0.3, 0.4 })
    {
        for (size_t i = 0; i < line.size(); ++i)
            line[i] = (float) std::sin (2.0 * pi * f * (double) i);
        double worst = 0.0;
        for (int w = 60; w < (int) line.size(); ++w)
            worst = std::max (worst, std::fabs (e.delay.readFractional (line.data(), w, 40.5f) - std::sin (2.0 * pi * f * (w - 40.5))));
        EXPECT_LT (worst, 5.0e-5) << "frequency " << f;
    }
}

// ---- alignment changes ----------------------------------------------------------------------

struct AlignmentFixture : ::testing::Test
{
    AlignmentEngine e;
    AlignSettings s = heldSettings (0);   // +/-2.5 ms at 48 kHz: rangeSamples 120, baseDelay 138

    void SetUp() override
    {
        e.prepare (48000.0);
        startBlock (e, s);
    }

    // Processes `count` samples of `input` one block at a time and returns the output.
    std::vector<float> play (std::vector<float> input, int block = 64)
    {
        runMono (e, input, nullptr, s, block);
        return input;
    }
};

using CommitAlignment = AlignmentFixture;

TEST_F (CommitAlignment, rangeOfTwoAndAHalfMillisecondsLimitsTheOffset)
{
    EXPECT_EQ (e.delay.rangeSamples, 120);
    EXPECT_EQ (e.delay.baseDelay, 138);
    EXPECT_EQ (e.delay.currentDelay, 138.0f);

    e.delay.commitAlignment (50.0f, +1);
    EXPECT_EQ (e.delay.targetDelay, 88.0f);
    e.delay.commitAlignment (-120.0f, +1);
    EXPECT_EQ (e.delay.targetDelay, 258.0f);
    e.delay.commitAlignment (200.0f, +1);
    EXPECT_EQ (e.delay.offsetSamples, 120.0f);
    EXPECT_EQ (e.delay.targetDelay, 18.0f);
    e.delay.commitAlignment (-1.0e6f, -1);
    EXPECT_EQ (e.delay.offsetSamples, -120.0f);
    EXPECT_EQ (e.delay.polarity, -1);
}

TEST_F (CommitAlignment, aChangeBelowATenThousandthOfASampleStartsNoFade)
{
    e.delay.commitAlignment (0.00005f, +1);
    EXPECT_EQ (e.delay.offsetSamples, 0.00005f);
    EXPECT_FALSE (e.delay.fading);
    EXPECT_EQ (e.delay.currentDelay, 138.0f);

    e.delay.commitAlignment (0.0005f, +1);
    EXPECT_TRUE (e.delay.fading);
}

TEST_F (CommitAlignment, aNotANumberOffsetIsTakenAsZero)
{
    e.delay.commitAlignment (std::nanf (""), +1);
    EXPECT_EQ (e.delay.offsetSamples, 0.0f);
    EXPECT_FALSE (e.delay.fading);
}

TEST_F (CommitAlignment, polarityFlipCrossfadesOverFadeLengthPlusOneSamplesThroughSilence)
{
    const int total = 4000;
    std::vector<float> tone ((size_t) total);
    for (int i = 0; i < total; ++i)
        tone[(size_t) i] = (float) (0.5 * std::sin (2.0 * pi * 0.01 * i));
    play ({ tone.begin(), tone.begin() + 2000 });

    e.delay.commitAlignment (0.0f, -1);
    ASSERT_TRUE (e.delay.fading);
    const int l = e.delay.fadeLength;
    ASSERT_EQ (l, 1440);

    std::vector<float> out;
    for (int i = 0; i <= l; ++i)
    {
        ASSERT_TRUE (e.delay.fading) << "sample " << i;
        const auto one = play ({ tone[(size_t) (2000 + i)] });
        out.push_back (one[0]);
    }
    EXPECT_FALSE (e.delay.fading);   // fadeLength + 1 samples
    EXPECT_EQ (e.delay.currentGain, -1.0f);

    for (int i = 0; i <= l; ++i)
    {
        const float steady = tone[(size_t) (2000 + i - 138)];
        ASSERT_NEAR (out[(size_t) i], (1.0f - 2.0f * e.delay.fadeRamp[(size_t) i]) * steady, 2.0e-6f) << "sample " << i;
    }
    EXPECT_EQ (out[(size_t) l / 2], 0.0f);   // the positive and the negated reading cancel exactly
    EXPECT_NEAR (out[(size_t) l], -tone[(size_t) (2000 + l - 138)], 2.0e-6f);
}

TEST_F (CommitAlignment, aCommitDuringACrossfadeRestartsItFromTheDelayInUse)
{
    const auto input = noise (4000, 3);
    play ({ input.begin(), input.begin() + 500 });
    e.delay.commitAlignment (10.0f, +1);
    play ({ input.begin() + 500, input.begin() + 600 });
    ASSERT_TRUE (e.delay.fading);
    EXPECT_EQ (e.delay.fadePosition, 100);

    e.delay.commitAlignment (20.0f, +1);
    EXPECT_TRUE (e.delay.fading);
    EXPECT_EQ (e.delay.fadePosition, 0);
    EXPECT_EQ (e.delay.currentDelay, 138.0f);
    EXPECT_EQ (e.delay.targetDelay, 118.0f);

    play ({ input.begin() + 600, input.begin() + 600 + e.delay.fadeLength });
    EXPECT_TRUE (e.delay.fading);
    play ({ input[(size_t) (600 + e.delay.fadeLength)] });
    EXPECT_FALSE (e.delay.fading);
    EXPECT_EQ (e.delay.currentDelay, 118.0f);

    const size_t next = 600 + (size_t) e.delay.fadeLength + 1;
    const auto after = play ({ input.begin() + (long) next, input.begin() + (long) next + 300 });
    for (size_t i = 0; i < after.size(); ++i)
        ASSERT_FLOAT_EQ (after[i], input[next + i - 118]);
}

TEST_F (CommitAlignment, aCrossfadeBetweenTwoDelaysMovesTheOutputFromOneReadingToTheOther)
{
    const auto input = noise (6000, 4);
    play ({ input.begin(), input.begin() + 1000 });
    e.delay.commitAlignment (30.0f, +1);   // 138 -> 108
    const int l = e.delay.fadeLength;
    const auto out = play ({ input.begin() + 1000, input.begin() + 3000 });
    EXPECT_FALSE (e.delay.fading);
    EXPECT_EQ (e.delay.currentDelay, 108.0f);

    EXPECT_EQ (out[0], input[1000 - 138]);   // weight 0: exactly the old reading
    for (int i = 0; i < 2000; ++i)
    {
        const float a = input[(size_t) (1000 + i - 138)];
        const float b = input[(size_t) (1000 + i - 108)];
        const float g = i <= l ? e.delay.fadeRamp[(size_t) i] : 1.0f;
        ASSERT_NEAR (out[(size_t) i], a + g * (b - a), 1.0e-6f) << "sample " << i;
    }
}

using RangeChange = AlignmentFixture;

TEST_F (RangeChange, jumpsToTheNewDelayAndAbandonsACrossfade)
{
    const auto input = noise (3000, 5);
    play ({ input.begin(), input.begin() + 500 });
    e.delay.commitAlignment (50.0f, -1);
    play ({ input.begin() + 500, input.begin() + 600 });
    ASSERT_TRUE (e.delay.fading);
    e.estimator.lastCandidateOffset = 12.0f;
    e.estimator.agreementCount = 2;

    s.rangeIndex = 1;   // +/-5 ms: rangeSamples 240, baseDelay 258
    const auto out = play ({ input.begin() + 600, input.begin() + 1000 });
    EXPECT_FALSE (e.delay.fading);
    EXPECT_EQ (e.delay.appliedRangeIndex, 1);
    EXPECT_EQ (e.delay.baseDelay, 258);
    EXPECT_EQ (e.delay.currentDelay, 208.0f);
    EXPECT_EQ (e.delay.targetDelay, 208.0f);
    EXPECT_EQ (e.delay.currentGain, -1.0f);
    EXPECT_EQ (e.estimator.lastCandidateOffset, 1.0e9f);
    EXPECT_EQ (e.estimator.agreementCount, 0);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_FLOAT_EQ (out[i], -input[600 + i - 208]) << i;
}

TEST_F (RangeChange, cutsAnOffsetToTheNarrowerRangeAndKeepsItCut)
{
    s.rangeIndex = 2;
    startBlock (e, s);
    e.delay.commitAlignment (300.0f, +1);
    EXPECT_EQ (e.delay.offsetSamples, 300.0f);

    s.rangeIndex = 0;
    startBlock (e, s);
    EXPECT_EQ (e.delay.offsetSamples, 120.0f);
    EXPECT_EQ (e.delay.currentDelay, 18.0f);

    s.rangeIndex = 3;
    startBlock (e, s);
    EXPECT_EQ (e.delay.offsetSamples, 120.0f);
    EXPECT_EQ (e.delay.currentDelay, 978.0f - 120.0f);
}

using PolarityOverride = AlignmentFixture;

TEST_F (PolarityOverride, forcesThePolarityWhenNoCrossfadeRuns)
{
    s.polarityMode = 2;
    startBlock (e, s);
    EXPECT_EQ (e.delay.polarity, -1);
    EXPECT_TRUE (e.delay.fading);
    EXPECT_EQ (e.delay.targetGain, -1.0f);
    EXPECT_EQ (e.delay.targetDelay, 138.0f);

    play (std::vector<float> ((size_t) e.delay.fadeLength + 1, 0.0f));
    s.polarityMode = 1;
    startBlock (e, s);
    EXPECT_EQ (e.delay.polarity, +1);
    EXPECT_EQ (e.delay.targetGain, 1.0f);

    // Auto leaves the polarity to the estimator.
    play (std::vector<float> ((size_t) e.delay.fadeLength + 1, 0.0f));
    s.polarityMode = 0;
    e.delay.commitAlignment (0.0f, -1);
    play (std::vector<float> ((size_t) e.delay.fadeLength + 1, 0.0f));
    startBlock (e, s);
    EXPECT_EQ (e.delay.polarity, -1);
    EXPECT_FALSE (e.delay.fading);
}

TEST_F (PolarityOverride, waitsForARunningCrossfadeToEnd)
{
    e.delay.commitAlignment (30.0f, +1);
    ASSERT_TRUE (e.delay.fading);

    s.polarityMode = 2;
    play (std::vector<float> ((size_t) e.delay.fadeLength, 0.0f));   // each block start sees the fade
    EXPECT_EQ (e.delay.polarity, +1);
    EXPECT_TRUE (e.delay.fading);

    play ({ 0.0f });   // the last sample of the fade
    EXPECT_FALSE (e.delay.fading);
    EXPECT_EQ (e.delay.polarity, +1);

    startBlock (e, s);   // the first block after the fade
    EXPECT_EQ (e.delay.polarity, -1);
    EXPECT_TRUE (e.delay.fading);
    EXPECT_EQ (e.delay.offsetSamples, 30.0f);
    EXPECT_EQ (e.delay.targetDelay, 108.0f);
}
}   // namespace
