// Waits that a signal must cut short: SIGTERM ends every wait of the
// supervisor, SIGHUP only the monitor loop's sleep.
#include "syncwarden.h"

#include "vyrutil.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

// Sends sig to this process once, after a short delay.
class DelayedSignal {
public:
    // Sets up a POSIX timer on the monotonic clock. When it expires, it sends sig to the whole
    // process. armed() is true only when both timer_create and timer_settime succeed, so a case
    // can stop at once instead of sitting out a long pause.
    explicit DelayedSignal(int sig)
    {
        sigevent event = {};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = sig;
        armed_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        itimerspec when = {};
        // Only it_value is set and it_interval stays zero, so the timer fires once, 100 ms after
        // arming. That delay gives the wait under test time to begin.
        when.it_value.tv_nsec = 100 * 1000 * 1000;
        armed_ = armed_ && timer_settime(timer_, 0, &when, nullptr) == 0;
    }
    DelayedSignal(const DelayedSignal &) = delete;
    DelayedSignal &operator=(const DelayedSignal &) = delete;
    // Deleting the timer when the object leaves scope disarms it if it has not fired, so a signal
    // cannot land in a later case.
    ~DelayedSignal()
    {
        if (armed_)
            timer_delete(timer_);
    }
    bool armed() const { return armed_; }

private:
    timer_t timer_{};
    bool armed_ = false;
};

class SignalWaits : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The handlers must be installed before a timer fires. Otherwise the default action of
        // SIGTERM or SIGHUP would end the test process instead of setting a flag.
        installSignalHandlers();
        g_sigTermReceived = 0;
        g_sigHupReceived = 0;
    }
    void TearDown() override
    {
        // Restoring the default actions keeps these handlers from outliving the fixture.
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        g_sigTermReceived = 0;
        g_sigHupReceived = 0;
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
        g_sigTermReceived = 0;
        g_sigHupReceived = 0;
        // A new timer is made for each case, and the one from the previous iteration has already
        // been deleted.
        DelayedSignal delayed(c.sig);
        ASSERT_TRUE(delayed.armed()) << label;
        EXPECT_EQ(pauseFor(c.seconds, c.wakeOnHup), c.wholeTimePassed) << label;
        // Either way the signal is recorded for the main flow.
        while (!g_sigTermReceived && !g_sigHupReceived)
            pauseFor(1, true);
        EXPECT_EQ(g_sigTermReceived != 0, c.sig == SIGTERM) << label;
        EXPECT_EQ(g_sigHupReceived != 0, c.sig == SIGHUP) << label;
    }
}

TEST_F(SignalWaits, ASignalRecordedBeforeThePauseEndsItAtOnce)
{
    // With a flag already set, a 60-second pause must return false at once; otherwise this case
    // would take a minute.
    g_sigTermReceived = 1;
    EXPECT_FALSE(pauseFor(60, false));
    g_sigTermReceived = 0;
    g_sigHupReceived = 1;
    EXPECT_FALSE(pauseFor(60, true));
}

TEST_F(SignalWaits, SigTermAbandonsARunningCommandAndSigHupDoesNot)
{
    {
        DelayedSignal delayed(SIGTERM);
        ASSERT_TRUE(delayed.armed());
        // The SIGTERM at 100 ms ends the wait for "sleep 3" early, so the result is
        // vyr::kShellAbandoned rather than an exit status.
        EXPECT_EQ(runCommand("sleep 3"), vyr::kShellAbandoned);
    }
    // The SIGTERM flag left by the block above is cleared, so it cannot end the next wait.
    g_sigTermReceived = 0;
    DelayedSignal delayed(SIGHUP);
    ASSERT_TRUE(delayed.armed());
    // A SIGHUP does not end the wait. The result is the shell's wait status, with exit code 7 in
    // the high byte: 7 << 8 = 1792. The handler still records the SIGHUP.
    EXPECT_EQ(runCommand("sleep 1; exit 7"), 7 << 8);
    EXPECT_NE(g_sigHupReceived, 0);
}

}  // namespace
