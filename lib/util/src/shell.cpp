// shell.cpp - running shell commands and installing signal handlers.
#include "vyrutil.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vyr {

int runShell(const char *command, const volatile sig_atomic_t *stop)
{
    if (command == nullptr)
        return -1;
    char shell[] = "sh";
    char dashC[] = "-c";
    char *argv[] = {shell, dashC, const_cast<char *>(command), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0)
        return -1;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, 0);
        if (done == pid)
            return status;
        if (done < 0 && errno == EINTR) {
            if (stop != nullptr && *stop)
                return kShellAbandoned;
            continue;
        }
        return -1;
    }
}

bool processRunning(const char *name)
{
    // The line read goes into the command's own buffer, as the status tools' checks do.
    std::array<char, 64> buffer{};
    int length = snprintf(buffer.data(), buffer.size(), "ps -A | grep -w %s | grep -v grep", name);
    if (length < 0 || static_cast<size_t>(length) >= buffer.size())
        return false;
    Pipe pipe(buffer.data());
    return pipe.started() && pipe.readLine(buffer.data(), static_cast<int>(buffer.size()));
}

void catchSignal(int sig, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(sig, &action, nullptr);
}

}  // namespace vyr
