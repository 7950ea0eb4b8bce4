#include "EngineRules.h"
#include "SincTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

using brisquel::SincTable;

namespace
{
using brisquel::pi;

const SincTable& table() { return SincTable::instance(); }
}   // namespace

TEST (BesselI0, matchesReferenceValues)
{
    struct Case
    {
        double x, expected;
    };
    const Case cases[] = {
        { 0.0, 1.0 },
        { 1.0, 1.26606587775200833560 },
        { 9.0, 1093.58835451137469585 },   // the window's beta
        { 20.0, 43558282.5595535332721 },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (brisquel::besselI0 (c.x), c.expected, 1.0e-11 * c.expected) << "x = " << c.x;
}

TEST (SincTable, halfSampleRowHasTheKnownTapsAndIsSymmetric)
{
    const float* row = table().rows[512];
    EXPECT_NEAR (row[15], 0.633994f, 5.0e-7f);
    EXPECT_NEAR (row[16], 0.633994f, 5.0e-7f);
    EXPECT_NEAR (row[14], -0.204427f, 5.0e-7f);
    EXPECT_NEAR (row[17], -0.204427f, 5.0e-7f);
    for (int t = 0; t < 16; ++t)
        EXPECT_NEAR (row[t], row[31 - t], 1.0e-8f) << "tap " << t;
}

TEST (SincTable, everyRowSumsToOne)
{
    for (int r = 0; r <= SincTable::phases; ++r)
    {
        double sum = 0.0;
        for (float c : table().rows[r])
            sum += c;
        ASSERT_NEAR (sum, 1.0, 2.0e-6) << "row " << r;
    }
}

TEST (SincTable, rowZeroIsTheUnitImpulseAtTheCentreTap)
{
    const float* row = table().rows[0];
    EXPECT_EQ (row[SincTable::centreTap], 1.0f);
    for (int t = 0; t < SincTable::taps; ++t)
        if (t != SincTable::centreTap)
            EXPECT_LT (std::fabs (row[t]), 1.0e-16f) << "tap " << t;
}

TEST (SincTable, lastRowIsRowZeroShiftedByOneTap)
{
    const float* first = table().rows[0];
    const float* last = table().rows[SincTable::phases];
    EXPECT_EQ (last[0], 0.0f);
    for (int t = 0; t + 1 < SincTable::taps; ++t)
        EXPECT_EQ (last[t + 1], first[t]) << "tap " << t;
}

// Each row must delay by its own fraction: applied to a slow cosine sampled at offsets
// j = t - 15, row r gives the cosine at r / 1024. A sign slip in x = j - f, or a wrong
// window, fails this by orders of magnitude.
TEST (SincTable, rowsInterpolateTheirFraction)
{
    const double omega = 2.0 * pi * 0.05;   // 2.4 kHz at 48 kHz
    for (int r = 0; r <= SincTable::phases; r += 16)
    {
        for (double phi : { 0.0, 1.0, 2.5 })
        {
            double sum = 0.0;
            for (int t = 0; t < SincTable::taps; ++t)
                sum += table().rows[r][t] * std::cos (omega * (t - SincTable::centreTap) + phi);
            const double expected = std::cos (omega * (r / 1024.0) + phi);
            ASSERT_NEAR (sum, expected, 1.0e-4) << "row " << r << ", phase " << phi;
        }
    }
}

TEST (SincTable, rowsStartOn32ByteBoundaries)
{
    for (int r = 0; r <= SincTable::phases; ++r)
        ASSERT_EQ (reinterpret_cast<std::uintptr_t> (table().rows[r]) % 32u, 0u) << "row " << r;
    EXPECT_EQ (sizeof (SincTable), 131200u);
}

// Run in a child process so this is the first use of the table even when other tests in the
// same executable have built it already.
TEST (SincTableDeathTest, concurrentFirstUseBuildsOneSharedTable)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (
        {
            if (SincTable::buildCount() != 0)
                std::_Exit (2);
            constexpr int threadCount = 8;
            std::vector<const SincTable*> seen (threadCount, nullptr);
            std::vector<std::thread> threads;
            for (int i = 0; i < threadCount; ++i)
                threads.emplace_back ([&seen, i] { seen[(size_t) i] = &SincTable::instance(); });
            for (auto& t : threads)
                t.join();
            for (const SincTable* p : seen)
                if (p != seen[0])
                    std::_Exit (3);
            std::_Exit (SincTable::buildCount() == 1 ? 0 : 4);
        },
        ::testing::ExitedWithCode (0), "");
}

TEST (SincTable, laterUsersShareTheBuiltTable)
{
    const SincTable* first = &SincTable::instance();
    std::thread other ([first] { EXPECT_EQ (&SincTable::instance(), first); });
    other.join();
    EXPECT_EQ (SincTable::buildCount(), 1);
}
