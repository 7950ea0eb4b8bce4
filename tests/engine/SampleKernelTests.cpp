// The kernels of the audio path's samples (engine/SampleKernels.h) against plain scalar references: the same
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
// The read as the fractional delay states it: the 32 products added one at a time from 0,
// the newest sample first.
float plainRead (const float* newest, const float* taps)
{
    float sum = 0.0f;
    for (int t = 0; t < 32; ++t)
        sum += newest[-t] * taps[t];
    return sum;
}

TEST (FirTaps32, givesEveryOutputTheBitsOfThePlainReadAndTheExactSumWithinRounding)
{
    const auto samples = noise (128, 3);
    const auto& table = brisquel::SincTable::instance();
    // Runs long and short enough for every path: sixteen and eight outputs wide, four, and alone.
    for (int row : { 0, 1, 333, 512, 1023 })
        for (float gain : { 1.0f, -1.0f })
            for (int count : { 1, 3, 4, 7, 8, 12, 16, 23, 40, 64 })
            {
                float taps[32];
                for (int t = 0; t < 32; ++t)
                    taps[t] = gain * table.rows[row][t];
                const float* newest = samples.data() + 40;   // 31 older samples before the first output
                std::vector<float> out ((size_t) count + 1, 7.0f);
                brisquel::firTaps32 (newest, taps, out.data(), count);
                for (int j = 0; j < count; ++j)
                {
                    double exact = 0.0;
                    for (int t = 0; t < 32; ++t)
                        exact += (double) newest[j - t] * (double) taps[t];
                    ASSERT_EQ (out[(size_t) j], plainRead (newest + j, taps)) << "row " << row << " count " << count << " output " << j;
                    ASSERT_NEAR (out[(size_t) j], exact, 1.0e-6) << "row " << row << " count " << count << " output " << j;
                }
                EXPECT_EQ (out[(size_t) count], 7.0f);   // nothing written past the run
            }
}

// The glide's read of one output: four partial sums, tap t in sum t mod 4, then (s0 + s1) + (s2 + s3).
TEST (FirTaps32Single, givesTheBitsOfItsFourPartialSumsAndTheExactSumWithinRounding)
{
    const auto samples = noise (96, 5);
    const auto& table = brisquel::SincTable::instance();
    for (int row : { 0, 1, 333, 512, 1023 })
        for (int at : { 31, 32, 45, 95 })   // every alignment of the newest sample
        {
            const float* newest = samples.data() + at;
            const float* taps = table.rows[row];
            float partial[4] = {};
            double exact = 0.0;
            for (int t = 0; t < 32; ++t)
            {
                partial[t & 3] += newest[-t] * taps[t];
                exact += (double) newest[-t] * (double) taps[t];
            }
            const float got = brisquel::firTaps32Single (newest, taps);
            EXPECT_EQ (got, (partial[0] + partial[1]) + (partial[2] + partial[3])) << "row " << row << " at " << at;
            EXPECT_NEAR (got, exact, 1.0e-6) << "row " << row << " at " << at;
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

// The output step reads lines that hold every sample twice; wherever the write index stands and
// however the samples come in runs, its reading is the plain masked read of the same history
// times the gain, to the bit.
TEST (TrackOutputRun, readsTheMirroredLineLikeThePlainReadAtEveryWritePositionAndRunLength)
{
    AlignmentEngine e;
    e.prepare (48000.0);
    e.delay.applyRange (3, e.sampleRate);
    auto& d = e.delay;
    const int size = d.lineSize();
    const auto history = noise ((size_t) (3 * size), 11);
    std::vector<float> plain ((size_t) size, 0.0f);
    for (float delay : { 18.0f, 57.3f, 498.75f, 1937.0f })
    {
        d.currentDelay = delay;
        d.currentGain = -1.0f;
        int i = 0;
        for (int run = 1; i < (int) history.size(); run = run % 67 + 1)
        {
            const int n = std::min (run, (int) history.size() - i);
            const int w = d.lineWriteIndex;
            std::vector<float> out ((size_t) n);
            const float* in[1] = { history.data() + i };
            float* outs[1] = { out.data() };
            d.trackOutputRun (in, outs, 1, n);
            for (int j = 0; j < n; ++j)
            {
                const int at = (w + j) & d.lineMask;
                plain[(size_t) at] = history[(size_t) (i + j)];
                if (i + j >= size)   // once the line holds nothing but this history
                    ASSERT_EQ (out[(size_t) j], -d.readFractional (plain.data(), at, delay))
                        << "delay " << delay << " write " << at << " run " << n;
            }
            i += n;
        }
    }
}
}   // namespace
