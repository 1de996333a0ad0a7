// shell.cpp - running shell commands and finding processes by name.
#include "vyrutil.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vyr {

namespace {

pid_t spawnShell(const char *command, const posix_spawnattr_t *attributes)
{
    char shell[] = "sh";
    char dashC[] = "-c";
    char *argv[] = {shell, dashC, const_cast<char *>(command), nullptr};
    pid_t pid = 0;
    return posix_spawn(&pid, "/bin/sh", nullptr, attributes, argv, environ) == 0 ? pid : -1;
}

int waitForExit(pid_t pid)
{
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, 0);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            return -1;
    }
}

// Waits for the command with every signal blocked except while ppoll
// sleeps, so a signal that sets *stop can never slip in between the test
// of the flag and the wait and leave the caller waiting for the command.
int waitUnlessStopped(pid_t pid, const volatile sig_atomic_t *stop, const sigset_t &callerMask)
{
    // The C library's pidfd_open declaration lacks C linkage in C++ here.
    UniqueFd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidFd.valid())
        return waitForExit(pid);
    pollfd exited = {pidFd.get(), POLLIN, 0};
    for (;;) {
        if (*stop)
            return kShellAbandoned;
        if (ppoll(&exited, 1, nullptr, &callerMask) > 0)
            return waitForExit(pid);
        if (errno != EINTR)
            return waitForExit(pid);
    }
}

}  // namespace

int runShell(const char *command, const volatile sig_atomic_t *stop)
{
    if (command == nullptr)
        return -1;
    if (stop == nullptr) {
        pid_t pid = spawnShell(command, nullptr);
        return pid < 0 ? -1 : waitForExit(pid);
    }
    sigset_t all;
    sigset_t callerMask;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &callerMask);
    // Tested with the signals held: a stop raised before this point starts
    // nothing, one raised later ends the wait.
    if (*stop) {
        sigprocmask(SIG_SETMASK, &callerMask, nullptr);
        return kShellAbandoned;
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setsigmask(&attributes, &callerMask);
    pid_t pid = spawnShell(command, &attributes);
    posix_spawnattr_destroy(&attributes);
    int result = pid < 0 ? -1 : waitUnlessStopped(pid, stop, callerMask);
    sigprocmask(SIG_SETMASK, &callerMask, nullptr);
    return result;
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

}  // namespace vyr
