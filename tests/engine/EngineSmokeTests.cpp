/*
 * Checks the latency a freshly constructed engine reports before any prepare() call.
 */
#include "AlignmentEngine.h"
#include <gtest/gtest.h>

TEST (EngineSmoke, latencyBeforePrepareUses48k)
{
    brisquel::AlignmentEngine e;
    EXPECT_EQ (e.computeLatency ({}), 498);
}
