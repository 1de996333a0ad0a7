// The shell-command runner: statuses, and stop flags raised before or while
// a command runs.
#include "vyrutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_stop = 0;

void raiseStop(int) { g_stop = 1; }

double secondsFor(const char *command, const volatile sig_atomic_t *stop, int &status)
{
    auto start = std::chrono::steady_clock::now();
    status = vyr::runShell(command, stop);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(RunShell, ReturnsTheWaitStatus)
{
    int status = vyr::runShell("exit 3");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    g_stop = 0;
    status = vyr::runShell("exit 4", &g_stop);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_EQ(vyr::runShell(nullptr), -1);
}

TEST(RunShell, StopRaisedBeforeTheWaitIsNotMissed)
{
    // A signal that lands between starting the command and waiting for it
    // leaves the flag raised: the wait must not begin.
    g_stop = 1;
    int status = 0;
    // Less than the command's own three seconds: it was not waited for.
    EXPECT_LT(secondsFor("sleep 3", &g_stop, status), 3.0);
    EXPECT_EQ(status, vyr::kShellAbandoned);
    g_stop = 0;
    while (waitpid(-1, nullptr, 0) > 0) {
    }
}

TEST(RunShell, SignalDuringTheWaitAbandonsOnlyWithAFlag)
{
    vyr::catchSignal(SIGALRM, raiseStop);
    int status = 0;

    g_stop = 0;
    ualarm(200000, 0);
    EXPECT_LT(secondsFor("sleep 3", &g_stop, status), 3.0);
    EXPECT_EQ(status, vyr::kShellAbandoned);
    while (waitpid(-1, nullptr, 0) > 0) {
    }

    g_stop = 0;
    ualarm(200000, 0);
    EXPECT_GE(secondsFor("sleep 1", nullptr, status), 0.9)
        << "without a flag the command is awaited";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    signal(SIGALRM, SIG_DFL);
}

TEST(RunShell, CommandsRunWithTheCallersSignalMask)
{
    // Blocking signals around the start must not leak into the command.
    g_stop = 0;
    int status = vyr::runShell("grep -q '^SigBlk:\\s*0*$' /proc/self/status", &g_stop);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
