// shell.cpp - running shell commands, with the firmware's programs first on
// their PATH, and finding processes by name.
#include "vyrutil.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vyr {

namespace {

// The PATH a command finds when the caller has none.
constexpr const char *kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr size_t kMaxEnvironment = 256;
constexpr size_t kPathEntrySize = 4096;

// The caller's environment with kFirmwareBinDir leading its PATH.
struct CommandEnvironment {
    std::array<char *, kMaxEnvironment + 1> entries{};
    std::array<char, kPathEntrySize> path{};
};

bool leadsPath(const char *path)
{
    const size_t length = strlen(kFirmwareBinDir);
    return strncmp(path, kFirmwareBinDir, length) == 0 &&
           (path[length] == ':' || path[length] == '\0');
}

// The environment for a command: the caller's own when its PATH already
// leads with the firmware's directory, or when the new one would not fit
// (the distribution's programs then answer, only more slowly).
char **commandEnvironment(CommandEnvironment &built)
{
    const char *inherited = getenv("PATH");
    if (inherited == nullptr || inherited[0] == '\0')
        inherited = kDefaultPath;
    else if (leadsPath(inherited))
        return environ;
    const int length =
        snprintf(built.path.data(), built.path.size(), "PATH=%s:%s", kFirmwareBinDir, inherited);
    if (length < 0 || static_cast<size_t>(length) >= built.path.size())
        return environ;
    size_t count = 0;
    built.entries[count++] = built.path.data();
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (strncmp(*entry, "PATH=", 5) == 0)
            continue;
        if (count == kMaxEnvironment)
            return environ;
        built.entries[count++] = *entry;
    }
    built.entries[count] = nullptr;
    return built.entries.data();
}

pid_t spawnShell(const char *command, const posix_spawnattr_t *attributes,
                 const posix_spawn_file_actions_t *actions = nullptr)
{
    char shell[] = "sh";
    char dashC[] = "-c";
    char *argv[] = {shell, dashC, const_cast<char *>(command), nullptr};
    CommandEnvironment environment;
    pid_t pid = 0;
    return posix_spawn(&pid, "/bin/sh", actions, attributes, argv,
                       commandEnvironment(environment)) == 0
               ? pid
               : -1;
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

Pipe::Pipe(const char *command)
{
    std::array<int, 2> ends{};
    // Close-on-exec: the read end must not leak into the commands started later.
    if (command == nullptr || pipe2(ends.data(), O_CLOEXEC) != 0)
        return;
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    pid_ = spawnShell(command, nullptr, &actions);
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset();
    if (pid_ < 0)
        return;
    stream_ = fdopen(readEnd.get(), "r");
    if (stream_ != nullptr) {
        readEnd.release();
        return;
    }
    readEnd.reset();
    waitForExit(pid_);
    pid_ = -1;
}

Pipe::~Pipe() { close(); }

bool Pipe::readLine(char *buffer, int size)
{
    return stream_ != nullptr && fgets(buffer, size, stream_) != nullptr;
}

int Pipe::close()
{
    if (stream_ == nullptr)
        return -1;
    fclose(stream_);
    stream_ = nullptr;
    return waitForExit(pid_);
}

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
