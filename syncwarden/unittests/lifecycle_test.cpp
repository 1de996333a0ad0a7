// Waits that a signal must cut short: SIGTERM ends every wait of the
// supervisor, SIGHUP only the monitor loop's sleep.
#include "syncwarden.h"
#include "timed_signal.h"

#include "vyrutil.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

// Long enough for the wait under test to have begun.
constexpr long kSignalDelayMs = 100;

class SignalWaits : public ::testing::Test {
protected:
    void SetUp() override
    {
        vyr::recordSignals(vyr::Reload::kOnHup);
        vyr::g_termRequested = 0;
        vyr::g_hupRequested = 0;
    }
    void TearDown() override
    {
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        vyr::g_termRequested = 0;
        vyr::g_hupRequested = 0;
    }
};

TEST_F(SignalWaits, PauseEndsOnTheSignalsThatConcernIt)
{
    // A pause that is not cut short lasts long enough to fail the case.
    struct Case {
        int sig;
        bool wakeOnHup;
        unsigned seconds;
        bool wholeTimePassed;
    };
    for (const Case &c : std::vector<Case>{
             {SIGTERM, false, 60, false},
             {SIGTERM, true, 60, false},
             {SIGHUP, true, 60, false},
             {SIGHUP, false, 1, true},
         }) {
        const std::string label = std::to_string(c.sig) + (c.wakeOnHup ? " hup wakes" : "");
        vyr::g_termRequested = 0;
        vyr::g_hupRequested = 0;
        TimedSignal delayed(c.sig, kSignalDelayMs);
        ASSERT_TRUE(delayed.armed()) << label;
        EXPECT_EQ(pauseFor(c.seconds, c.wakeOnHup), c.wholeTimePassed) << label;
        // Either way the signal is recorded for the main flow.
        while (!vyr::g_termRequested && !vyr::g_hupRequested)
            pauseFor(1, true);
        EXPECT_EQ(vyr::g_termRequested != 0, c.sig == SIGTERM) << label;
        EXPECT_EQ(vyr::g_hupRequested != 0, c.sig == SIGHUP) << label;
    }
}

TEST_F(SignalWaits, ASignalRecordedBeforeThePauseEndsItAtOnce)
{
    vyr::g_termRequested = 1;
    EXPECT_FALSE(pauseFor(60, false));
    vyr::g_termRequested = 0;
    vyr::g_hupRequested = 1;
    EXPECT_FALSE(pauseFor(60, true));
}

TEST_F(SignalWaits, SigTermAbandonsARunningCommandAndSigHupDoesNot)
{
    {
        TimedSignal delayed(SIGTERM, kSignalDelayMs);
        ASSERT_TRUE(delayed.armed());
        EXPECT_EQ(runCommand("sleep 3"), vyr::kShellAbandoned);
    }
    vyr::g_termRequested = 0;
    TimedSignal delayed(SIGHUP, kSignalDelayMs);
    ASSERT_TRUE(delayed.armed());
    EXPECT_EQ(runCommand("sleep 1; exit 7"), 7 << 8);
    EXPECT_NE(vyr::g_hupRequested, 0);
}

}  // namespace
