// The parameters' control ports of Brisquel.lv2, as a bare LV2 host on the C interface sets them:
// a port the host moves changes the parameter, a port left where it was keeps what a restore
// set, and the instance is made from a maximum block length in Audacity 3.2's form. The latency
// port shows the Range in force (+/-5 ms 258, +/-10 ms 498, +/-20 ms 978 samples at 48 kHz).
#include "RawLv2Host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;

// Plays silent blocks, as a host does in real time, until the latency port reads `latency` or a
// second has passed (the processor's timer reports a new latency within its 100 ms tick); then
// a few ticks more, so that a latency that only passes through is not taken for the one in force.
float settledLatency (rawlv2::Instance& in, float latency)
{
    const auto started = std::chrono::steady_clock::now();
    const auto playFor = [&] (std::chrono::milliseconds span, bool untilLatency) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end && ! (untilLatency && in.latencyValue == latency))
        {
            in.prepareRun();
            in.run (block);
            in.finishRun();
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    };
    playFor (std::chrono::milliseconds (1000), true);
    playFor (std::chrono::milliseconds (300), false);
    EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::milliseconds (2000));
    return in.latencyValue;
}

struct Lv2ParameterPorts : ::testing::Test
{
    rawlv2::UridMap urids;
};
}   // namespace

TEST_F (Lv2ParameterPorts, aPortTheHostMovesChangesTheParameterAndMovingItBackUndoesIt)
{
    rawlv2::Instance in { BRISQUEL_LV2_MODULE, BRISQUEL_LV2_URI, rate, block, urids };
    ASSERT_TRUE (in.valid());
    EXPECT_EQ (settledLatency (in, 498.0f), 498.0f);
    in.setPort ("range", 3.0f);   // +/-20 ms
    EXPECT_EQ (settledLatency (in, 978.0f), 978.0f);
    in.setPort ("range", 2.0f);   // back to the default
    EXPECT_EQ (settledLatency (in, 498.0f), 498.0f);
}

// A session saved before the parameters were ports holds no port values: the host leaves the
// ports at their defaults, and the restored state must stay in force. So must it when a state
// that holds no port values is restored into an instance whose port the host had moved.
TEST_F (Lv2ParameterPorts, aPortLeftWhereItWasKeepsWhatARestoreSetUntilTheHostMovesIt)
{
    rawlv2::Instance saved { BRISQUEL_LV2_MODULE, BRISQUEL_LV2_URI, rate, block, urids };
    ASSERT_TRUE (saved.valid());
    saved.setPort ("range", 3.0f);
    ASSERT_EQ (settledLatency (saved, 978.0f), 978.0f);
    auto state = saved.saveState();
    ASSERT_FALSE (state.empty());

    {
        SCOPED_TRACE ("a new instance, its ports at their defaults");
        rawlv2::Instance reopened { BRISQUEL_LV2_MODULE, BRISQUEL_LV2_URI, rate, block, urids };
        ASSERT_TRUE (reopened.valid());
        ASSERT_TRUE (reopened.restoreState (state));
        EXPECT_EQ (settledLatency (reopened, 978.0f), 978.0f);
        reopened.setPort ("range", 1.0f);   // the host moves it: +/-5 ms
        EXPECT_EQ (settledLatency (reopened, 258.0f), 258.0f);
    }
    {
        SCOPED_TRACE ("a running instance whose port the host had moved to +/-5 ms");
        rawlv2::Instance running { BRISQUEL_LV2_MODULE, BRISQUEL_LV2_URI, rate, block, urids };
        ASSERT_TRUE (running.valid());
        running.setPort ("range", 1.0f);
        ASSERT_EQ (settledLatency (running, 258.0f), 258.0f);
        ASSERT_TRUE (running.restoreState (state));
        EXPECT_EQ (settledLatency (running, 978.0f), 978.0f);
        running.setPort ("range", 0.0f);   // +/-2.5 ms
        EXPECT_EQ (settledLatency (running, 138.0f), 138.0f);
    }
    {
        SCOPED_TRACE ("a new instance whose port the host set before the restore, as a host that saves ports does");
        rawlv2::Instance withPorts { BRISQUEL_LV2_MODULE, BRISQUEL_LV2_URI, rate, block, urids };
        ASSERT_TRUE (withPorts.valid());
        withPorts.setPort ("range", 0.0f);
        ASSERT_TRUE (withPorts.restoreState (state));
        EXPECT_EQ (settledLatency (withPorts, 138.0f), 138.0f);
    }
}

// Audacity 3.2 gives buf-size's maximum block length as an atom:Int eight bytes long; JUCE's
// client found no length in it and refused to make an instance.
TEST_F (Lv2ParameterPorts, anInstanceIsMadeFromAMaximumBlockLengthInAudacitysForm)
{
    rawlv2::Instance in { BRISQUEL_LV2_MODULE, BRISQUEL_LV2_URI, rate, 8192, urids, rawlv2::BlockLengthForm::int64AsInt };
    ASSERT_TRUE (in.valid());
    in.prepareRun();
    in.run (8192);
    in.finishRun();
    EXPECT_EQ (in.latencyValue, 498.0f);
}
