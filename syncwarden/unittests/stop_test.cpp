// Once a SIGTERM has arrived, the next step of the start-up, a pass or a
// reload runs the stop instead, and no step after it shows, alerts or starts
// anything. SIGALRM is ignored here, so the stop's last step leaves the test
// running, as it leaves a supervisor started with SIGALRM ignored.
// The stop kills by name and uses /tmp and the shared display: private root.
#include "syncwarden.h"
#include "timed_signal.h"

#include "vyrbase.h"
#include "vyrutil.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kFlagFiles[] = {"/tmp/radant", "/tmp/gpsant", "/tmp/ntpsync",
                                      "/tmp/ntpsyncsrc"};
constexpr char kStartedFile[] = "/tmp/started";
constexpr char kShown[] = "shown before";

bool exists(const char *path) { return access(path, F_OK) == 0; }

std::string lineText(uint32_t line) { return getShmDisp(line)->text; }

// What herald does when it takes an alert.
void freeMailbox(int) { vyr::publish(getShmAlert()->pending, 0); }

class StopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGALRM, SIG_IGN);
        vyr::recordSignals(vyr::Reload::kOnHup);
        for (uint32_t line = 0; line < VYR_DISPLAY_LINES; ++line)
            addDisplayLine(line, kShown);
        ASSERT_NE(getShmAlert(), nullptr);
        freeMailbox(0);
        getShmAlert()->message[0] = '\0';
        unlink(kStartedFile);
        for (const char *flag : kFlagFiles)
            ASSERT_EQ(vyr::touchFlag(flag), vyr::FlagStatus::kDone) << flag;
        g_running = 1;
        vyr::g_hupRequested = 0;
        vyr::g_termRequested = 1;  // arrived while the step before ran
    }
    void TearDown() override
    {
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGUSR1, SIG_DFL);
        signal(SIGALRM, SIG_DFL);
        vyr::g_termRequested = 0;
        g_running = 1;
    }

    // The stop's own steps ran: the flag files are gone.
    void expectStopped()
    {
        EXPECT_EQ(g_running, 0);
        EXPECT_EQ(vyr::g_termRequested, 0);
        for (const char *flag : kFlagFiles)
            EXPECT_FALSE(exists(flag)) << flag;
    }

    // Nothing of the step happened.
    void expectNothingDone()
    {
        EXPECT_FALSE(exists(kStartedFile));
        for (uint32_t line = 0; line < VYR_DISPLAY_LINES; ++line)
            EXPECT_EQ(lineText(line), kShown) << "line " << line;
        EXPECT_EQ(vyr::observe(getShmAlert()->pending), 0);
        EXPECT_EQ(g_pNtpdPipe, nullptr);
    }
};

TEST_F(StopTest, EveryStepRunsTheStopInsteadAndThenNothingRuns)
{
    const std::string touch = std::string("touch ") + kStartedFile;
    struct Step {
        const char *name;
        std::function<void()> run;
    };
    const std::vector<Step> steps = {
        {"command", [&] { EXPECT_EQ(runCommand(touch.c_str()), vyr::kShellAbandoned); }},
        {"status", [] { reportStatus(kSyncLine, "Synchronised (GPS)"); }},
        {"line", [] { showLine(kGpsLine, "Waiting for Antenna"); }},
        {"version", [] { showFirmwareVersion(); }},
        {"alert", [] { raiseAlert(VYR_ALERT_LOSS, "GPS antenna has been disconnected"); }},
        {"ntpd", [] { EXPECT_FALSE(startNtpService()); }},
        {"flag clean-up",
         [&] {
             // The start-up's and the reload's clean-up is a step like any other.
             removeFlagFiles();
             EXPECT_FALSE(exists(kFlagFiles[0]));
         }},
        {"reload",
         [] {
             vyr::g_hupRequested = 1;
             actOnSignals();
             EXPECT_NE(vyr::g_hupRequested, 0) << "the reload ran";
         }},
    };
    for (const Step &first : steps) {
        SCOPED_TRACE(first.name);
        SetUp();
        first.run();
        expectStopped();
        expectNothingDone();

        // The stop is made once; the steps after it do nothing, not even
        // the stop's clean-up again.
        ASSERT_EQ(vyr::touchFlag(kFlagFiles[1]), vyr::FlagStatus::kDone);
        for (const Step &later : steps) {
            SCOPED_TRACE(later.name);
            if (std::string(later.name) != "flag clean-up")
                later.run();
        }
        EXPECT_TRUE(exists(kFlagFiles[1]));
        expectNothingDone();
        TearDown();
    }
}

TEST_F(StopTest, WithoutAStopEveryStepHappens)
{
    vyr::g_termRequested = 0;
    const std::string touch = std::string("touch ") + kStartedFile;
    EXPECT_EQ(runCommand(touch.c_str()), 0);
    reportStatus(kSyncLine, "Synchronised (GPS)");
    showLine(kGpsLine, "Waiting for Antenna");
    raiseAlert(VYR_ALERT_LOSS, "GPS antenna has been disconnected");
    removeFlagFiles();

    EXPECT_EQ(g_running, 1);
    EXPECT_TRUE(exists(kStartedFile));
    EXPECT_EQ(lineText(kSyncLine), "Synchronised (GPS)");
    EXPECT_EQ(lineText(kGpsLine), "Waiting for Antenna");
    const ShmAlert *mailbox = getShmAlert();
    EXPECT_EQ(vyr::observe(mailbox->pending), 1);
    EXPECT_STREQ(mailbox->source, "NTP Server");
    EXPECT_STREQ(mailbox->message, "GPS antenna has been disconnected");
    EXPECT_EQ(mailbox->level, VYR_ALERT_LOSS);
    for (const char *flag : kFlagFiles)
        EXPECT_FALSE(exists(flag)) << flag;
}

TEST_F(StopTest, ASigTermWhileTheMailboxIsBusyDropsTheAlert)
{
    vyr::g_termRequested = 0;
    vyr::publish(getShmAlert()->pending, 1);
    signal(SIGUSR1, freeMailbox);
    // The mailbox is freed after the SIGTERM but well within the waits for it.
    TimedSignal term(SIGTERM, 100);
    TimedSignal freed(SIGUSR1, 300);
    ASSERT_TRUE(term.armed() && freed.armed());
    raiseAlert(VYR_ALERT_LOSS, "GPS antenna has been disconnected");
    expectStopped();
    // Waiting for the freed mailbox, had the SIGTERM not ended the wait.
    while (vyr::observe(getShmAlert()->pending) != 0)
        pauseFor(1, false);
    EXPECT_STRNE(getShmAlert()->message, "GPS antenna has been disconnected");
}

TEST_F(StopTest, ABusyMailboxIsWaitedForAndThenTheAlertPosted)
{
    vyr::g_termRequested = 0;
    vyr::publish(getShmAlert()->pending, 1);
    signal(SIGUSR1, freeMailbox);
    TimedSignal freed(SIGUSR1, 300);
    ASSERT_TRUE(freed.armed());
    raiseAlert(VYR_ALERT_LOSS, "GPS antenna has been disconnected");
    EXPECT_EQ(g_running, 1);
    EXPECT_EQ(vyr::observe(getShmAlert()->pending), 1);
    EXPECT_STREQ(getShmAlert()->message, "GPS antenna has been disconnected");
}

TEST(ShellStop, AStopRaisedBeforeTheCommandStartsNothing)
{
    unlink(kStartedFile);
    const std::string touch = std::string("touch ") + kStartedFile;
    volatile sig_atomic_t stop = 1;
    EXPECT_EQ(vyr::runShell(touch.c_str(), &stop), vyr::kShellAbandoned);
    EXPECT_FALSE(exists(kStartedFile));
    stop = 0;
    EXPECT_EQ(vyr::runShell(touch.c_str(), &stop), 0);
    EXPECT_TRUE(exists(kStartedFile));
}

}  // namespace
