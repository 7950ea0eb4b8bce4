// The per-sample kernels (engine/SampleKernels.h) against plain scalar references: the same
// bits where the kernel fixes its order of operations, and the exact value within rounding.
#include "AlignmentEngine.h"
#include "EngineTestSupport.h"
#include "SampleKernels.h"
#include "SincTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace enginetest;

namespace
{
// The eight-lane order that dotTaps32 promises, written out one product at a time.
float laneOrderedDot (const float* x, const float* w)
{
    float lane[8] = {};
    for (int j = 0; j < 32; ++j)
        lane[j % 8] = j < 8 ? x[j] * w[j] : lane[j % 8] + x[j] * w[j];
    const float pairs[4] = { lane[0] + lane[4], lane[1] + lane[5], lane[2] + lane[6], lane[3] + lane[7] };
    return (pairs[0] + pairs[2]) + (pairs[1] + pairs[3]);
}

TEST (DotTaps32, givesTheBitsOfItsLaneOrderAndTheExactSumWithinRounding)
{
    const auto samples = noise (64, 3);
    alignas (16) float weights[32];
    const auto& table = brisquel::SincTable::instance();
    for (int row : { 0, 1, 333, 512, 1023 })
    {
        for (int j = 0; j < 32; ++j)
            weights[j] = table.rows[row][31 - j];
        for (int offset : { 0, 1, 5, 32 })   // unaligned samples too
        {
            const float* x = samples.data() + offset;
            double exact = 0.0;
            for (int j = 0; j < 32; ++j)
                exact += (double) x[j] * (double) weights[j];
            const float fast = brisquel::dotTaps32 (x, weights);
            EXPECT_EQ (fast, laneOrderedDot (x, weights)) << "row " << row << " offset " << offset;
            EXPECT_NEAR (fast, exact, 1.0e-6) << "row " << row << " offset " << offset;
        }
    }
}

TEST (SanitizeBlock, givesSanitizeSampleOfEveryElementAtEveryLengthAndAlignment)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = { inf, -inf, std::nanf (""), -std::nanf (""), 5000.0f, -5000.0f, 1000.0f, -1000.0f,
                               1000.0001f, -0.0f, 0.0f, 1.0e-40f, -0.25f, std::numeric_limits<float>::max(),
                               -std::numeric_limits<float>::max(), 999.99994f, 0.5f };
    std::vector<float> in;
    for (int k = 0; k < 3; ++k)
        in.insert (in.end(), std::begin (specials), std::end (specials));
    for (int start = 0; start < 4; ++start)
        for (int count = 0; count <= (int) in.size() - start; ++count)
        {
            std::vector<float> out ((size_t) count + 1, 7.0f);
            brisquel::sanitizeBlock (in.data() + start, out.data(), count);
            for (int i = 0; i < count; ++i)
            {
                const float expected = brisquel::sanitizeSample (in[(size_t) (start + i)]);
                ASSERT_EQ (std::signbit (out[(size_t) i]), std::signbit (expected)) << "start " << start << " i " << i;
                ASSERT_EQ (out[(size_t) i], expected) << "start " << start << " count " << count << " i " << i;
            }
            EXPECT_EQ (out[(size_t) count], 7.0f);   // nothing written past the block
        }
}

// The output step reads lines that hold every sample twice; wherever the write index stands,
// its reading is the plain masked read of the same history times the gain, to the bit.
TEST (TrackOutputStep, readsTheMirroredLineLikeThePlainReadAtEveryWritePosition)
{
    AlignmentEngine e;
    e.prepare (48000.0);
    e.delay.applyRange (2, e.sampleRate);
    auto& d = e.delay;
    const int size = d.lineSize();
    const auto history = noise ((size_t) (3 * size), 11);
    std::vector<float> plain ((size_t) size, 0.0f);
    for (float delay : { 18.0f, 57.3f, 498.75f, 977.0f })
    {
        d.currentDelay = delay;
        d.currentGain = -1.0f;
        for (int i = 0; i < (int) history.size(); ++i)
        {
            const int w = d.lineWriteIndex;
            const float in[2] = { history[(size_t) i], 0.0f };
            float out[2];
            d.trackOutputStep (in, out, 1);
            plain[(size_t) w] = in[0];
            if (i >= size)   // once the line holds nothing but this history
                ASSERT_EQ (out[0], -d.readFractional (plain.data(), w, delay)) << "delay " << delay << " write " << w;
        }
    }
}
} // namespace
