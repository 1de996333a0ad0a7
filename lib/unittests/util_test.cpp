// The shell-command runner: statuses, stop flags raised before or while a
// command runs, and the PATH its commands find.
#include "vyrutil.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

std::string firstLine(const char *command)
{
    std::array<char, 8192> line{};
    vyr::Pipe pipe(command);
    EXPECT_TRUE(pipe.started());
    pipe.readLine(line.data(), static_cast<int>(line.size()));
    return line.data();
}

TEST(Pipe, ReadsTheOutputAndReturnsTheWaitStatus)
{
    vyr::Pipe pipe("echo one; exit 3");
    std::array<char, 16> line{};
    ASSERT_TRUE(pipe.readLine(line.data(), static_cast<int>(line.size())));
    EXPECT_STREQ(line.data(), "one\n");
    const int status = pipe.close();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_FALSE(vyr::Pipe(nullptr).started());
}

// What the caller's PATH (none: unset) becomes for the commands it runs.
TEST(CommandPath, TheFirmwaresProgramsComeFirst)
{
    const char *saved = getenv("PATH");
    const std::optional<std::string> callersPath =
        saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
    const std::string defaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    const std::string tooLong = "/usr/bin:" + std::string(5000, 'x');
    struct Case {
        std::optional<std::string> callers;
        std::string seen;
    };
    for (const Case &c : std::vector<Case>{
             {"/usr/bin:/bin", "/vyr/bin:/usr/bin:/bin"},
             {"/vyr/bin:/usr/bin", "/vyr/bin:/usr/bin"},
             {"/vyr/bin", "/vyr/bin"},
             {"/vyr/binaries:/bin", "/vyr/bin:/vyr/binaries:/bin"},
             {"/usr/bin:/vyr/bin", "/vyr/bin:/usr/bin:/vyr/bin"},
             {std::nullopt, "/vyr/bin:" + defaultPath},
             {"", "/vyr/bin:" + defaultPath},
             // Too long to lead with the firmware's directory: left as it is.
             {tooLong, tooLong},
         }) {
        if (c.callers)
            setenv("PATH", c.callers->c_str(), 1);
        else
            unsetenv("PATH");
        EXPECT_EQ(firstLine("/usr/bin/printf '%s\\n' \"$PATH\""), c.seen + "\n")
            << c.callers.value_or("(unset)");
        const int status = vyr::runShell(("/usr/bin/test \"$PATH\" = '" + c.seen + "'").c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.seen;
    }
    if (callersPath)
        setenv("PATH", callersPath->c_str(), 1);
    else
        unsetenv("PATH");
}

TEST(CommandPath, TheRestOfTheEnvironmentGoesAlong)
{
    setenv("VYR_RUNNER_MARK", "kept", 1);
    EXPECT_EQ(firstLine("echo \"$VYR_RUNNER_MARK\""), "kept\n");
    unsetenv("VYR_RUNNER_MARK");
    EXPECT_EQ(firstLine("echo \"${VYR_RUNNER_MARK-unset}\""), "unset\n");
}

}  // namespace
