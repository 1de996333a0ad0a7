// What the daemons share around their main loops: the port path, going into
// the background, signals that are only recorded and the port closed at exit.
#include "vyrutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

TEST(PortPath, NamesGoUnderDevAndPathsStay)
{
    const std::string longName(70, 'x');
    const std::string longPath = "/" + std::string(69, 'y');
    const std::pair<std::string, std::string> cases[] = {
        {"ttyS1", "/dev/ttyS1"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"-dv", "/dev/-dv"},  // an option-like word is a name like any other
        // An appended name keeps the path at 62 characters, a copied one at 63.
        {longName, "/dev/" + longName.substr(0, 57)},
        {longPath, longPath.substr(0, 63)},
    };
    for (const auto &[port, expected] : cases) {
        vyr::PortPath path;
        path.fill('z');
        vyr::buildPortPath(port.c_str(), path);
        EXPECT_EQ(std::string(path.data()), expected) << port;
        // The rest of the buffer is zero-filled, not left as it was.
        for (size_t i = expected.size(); i < path.size(); ++i)
            ASSERT_EQ(path[i], '\0') << port << " at " << i;
    }
}

// The log lines of goBackground, for the process that made them.
int g_logFd = -1;

void logToPipe(int level, const char *text)
{
    std::string line = std::to_string(level) + " " + text + "\n";
    EXPECT_EQ(write(g_logFd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

TEST(GoBackground, ParentEndsAndChildGoesOnInASessionOfItsOwn)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe(fds), 0);
    char startDir[PATH_MAX] = {};
    ASSERT_NE(getcwd(startDir, sizeof startDir), nullptr);
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        close(fds[0]);
        g_logFd = fds[1];
        if (!vyr::goBackground(logToPipe))
            _exit(2);
        // Only the background process comes here.
        char dir[PATH_MAX] = {};
        std::string facts =
            std::string("session leader ") + (getsid(0) == getpid() ? "yes" : "no") +
            ", same directory " +
            (getcwd(dir, sizeof dir) != nullptr && std::string(dir) == startDir ? "yes" : "no") +
            "\n";
        ssize_t written = write(fds[1], facts.data(), facts.size());
        _exit(written == static_cast<ssize_t>(facts.size()) ? 0 : 3);
    }
    close(fds[1]);
    int status = -1;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // Read until the background process, the last writer, has closed the pipe.
    std::string output;
    char chunk[256];
    for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;)
        output.append(chunk, static_cast<size_t>(got));
    close(fds[0]);
    EXPECT_EQ(output, std::to_string(LOG_INFO) +
                          " Entering daemon mode\nsession leader yes, same directory yes\n");
}

TEST(RecordedSignals, HandlersOnlyRaiseFlagsAndTheLoopDecides)
{
    vyr::g_termRequested = 0;
    vyr::g_hupRequested = 0;
    vyr::recordSignals(vyr::Reload::kNone);
    struct sigaction hup = {};
    sigaction(SIGHUP, nullptr, &hup);
    EXPECT_EQ(hup.sa_handler, SIG_DFL) << "without reload SIGHUP keeps its default action";

    int running = 1;
    EXPECT_TRUE(vyr::keepRunning(running));
    raise(SIGTERM);
    EXPECT_EQ(vyr::g_termRequested, 1);
    EXPECT_EQ(running, 1) << "the handler leaves the loop's state to the loop";
    EXPECT_FALSE(vyr::keepRunning(running));
    EXPECT_EQ(running, 0);

    vyr::recordSignals(vyr::Reload::kOnHup);
    raise(SIGHUP);
    EXPECT_EQ(vyr::g_hupRequested, 1);

    // Without SA_RESTART, so a signal cuts a blocking call short.
    struct sigaction term = {};
    sigaction(SIGTERM, nullptr, &term);
    EXPECT_EQ(term.sa_flags & SA_RESTART, 0);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    vyr::g_termRequested = 0;
    vyr::g_hupRequested = 0;
}

TEST(CloseFd, ClosesWhatWasOpenedOnlyOnce)
{
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe(fds), 0);
    int port = fds[0];
    vyr::closeFd(port);
    EXPECT_EQ(port, -1);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "closed";
    // A second exit handler run must not close whatever took the number since.
    int reused = open("/dev/null", O_RDONLY);
    ASSERT_GE(reused, 0);
    vyr::closeFd(port);
    EXPECT_NE(fcntl(reused, F_GETFD), -1) << "still open";
    close(reused);
    close(fds[1]);
}

}  // namespace
