// init.cpp - PID 1 of the sandbox: prepares the appliance's boot-time
// surroundings (serial-line simulation preload, syslog listener), then reaps
// every orphan, as init does on the appliance.
//
//   vyr-init               run until killed; "ready" on stdout once set up
//   vyr-init command...    run command, end with its status (and the sandbox)
#include "vyrutil.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr const char *kPreloadLibrary = "/vyr/sim/libvyrserialsim.so";
constexpr const char *kPreloadList = "/etc/ld.so.preload";
constexpr const char *kStateDir = "/run/sandbox";
constexpr const char *kSyslogd = "/vyr/sim/vyr-syslogd";
constexpr const char *kSyslogSocket = "/dev/log";
constexpr const char *kSyslogRecords = "/run/sandbox/syslog.jsonl";
constexpr int kSocketWaitMs = 5000;
constexpr int kPollMs = 10;

// Every process started later loads the simulation of the serial ports'
// modem lines; a list naming a missing library would make the loader
// complain in every process, so it is written only when the library exists.
int writePreloadList()
{
    if (access(kPreloadLibrary, R_OK) != 0)
        return 0;
    vyr::UniqueFd fd(open(kPreloadList, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid())
        return -1;
    char line[64];
    int length = snprintf(line, sizeof(line), "%s\n", kPreloadLibrary);
    return write(fd.get(), line, static_cast<size_t>(length)) == length ? 0 : -1;
}

// Starts argv with standard input and output on /dev/null; the signals that
// init ignores get their default action back.
pid_t start(char *const argv[], bool quietOutput)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (quietOutput) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        fprintf(stderr, "vyr-init: cannot start %s: %s\n", argv[0], strerror(error));
        return -1;
    }
    return pid;
}

bool waitForSocket(const char *path)
{
    struct stat info = {};
    for (int waited = 0; waited < kSocketWaitMs; waited += kPollMs) {
        if (stat(path, &info) == 0 && S_ISSOCK(info.st_mode))
            return true;
        timespec pause = {0, kPollMs * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// Reaps children until `until` ends (never when it is -1); returns its
// status in the form a shell reports.
int reap(pid_t until)
{
    for (;;) {
        int status = 0;
        pid_t pid = wait(&status);
        if (pid < 0 && errno == ECHILD) {
            // Nothing to wait for yet; orphans may still be handed over.
            timespec pause = {0, 100 * 1000000L};
            nanosleep(&pause, nullptr);
        }
        if (pid >= 0 && pid == until)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    // Keyboard signals are meant for the command, not for the sandbox.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    if (mkdir(kStateDir, 0755) != 0 && errno != EEXIST) {
        perror("vyr-init: /run/sandbox");
        return 1;
    }
    if (writePreloadList() != 0)
        perror("vyr-init: /etc/ld.so.preload");
    char *syslogd[] = {const_cast<char *>(kSyslogd), const_cast<char *>(kSyslogSocket),
                       const_cast<char *>(kSyslogRecords), nullptr};
    if (start(syslogd, true) < 0 || !waitForSocket(kSyslogSocket)) {
        fprintf(stderr, "vyr-init: no syslog listener on %s\n", kSyslogSocket);
        return 1;
    }
    if (argc > 1) {
        pid_t command = start(argv + 1, false);
        return command < 0 ? 127 : reap(command);
    }
    // The harness waits for this line; nothing is written to its pipe after it.
    fputs("ready\n", stdout);
    fflush(stdout);
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
    return reap(-1);
}
