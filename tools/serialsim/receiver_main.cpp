// receiver_main.cpp - vyr-receiver: starts the simulated satellite receiver
// on a simulated serial port, or sends a command to a running one.
#include "capture.h"
#include "receiver.h"
#include "simproc.h"
#include "simtable.h"
#include "vyrutil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Every path built by runPath must fit in this size, or runPath reports 0 and the caller gives up.
constexpr size_t kPathSize = 128;
constexpr size_t kMessageSize = 8192;
// Above every normal process, below the daemon that waits for the pulse.
constexpr int kPriority = 50;

// Returns 2, the exit status for a bad command line, so callers can write "return usage();".
int usage()
{
    fprintf(
        stderr,
        "usage: vyr-receiver PORT [KEY=VALUE...]       start a receiver on a simulated port\n"
        "       vyr-receiver --control PORT WORD...    command a running one\n"
        "keys: talker=GP|GN mode_indicator=0|1 status=A|V offset=S date=ddmmyy|none pulse=0|1\n"
        "      pulse_width=S pulse_edge=assert|deassert pulse_line=dsr+dcd|dsr|dcd|cts\n"
        "      wake_delay=S race_every=N sentence_delay=S extra=GGA,GSV|none\n"
        "      extra_first=0|1 fault_count=N\n"
        "      fault=none|checksum|lowercase|fields|stray|long|nocr|silent|nopulse\n"
        "commands: KEY=VALUE, send=HEX, replay=CAPTURE, status, stop\n"
        "       vyr-receiver --capture YYYY-MM-DDTHH:MM:SS WORD...\n"
        "                                              write as a capture what a receiver sends "
        "from\n"
        "                                              that UTC second: KEY=VALUE as commands, N "
        "to\n"
        "                                              play N seconds\n");
    return 2;
}

// Joins the words with single spaces into one message, sends it to the port's receiver socket and
// prints the answer; the exit status is 0 only for a reply that begins with "ok".
int control(const char *port, int count, char **words)
{
    char path[kPathSize];
    char message[kMessageSize] = "";
    for (int i = 0; i < count; ++i) {
        // The 2 covers the joining space and the terminator, so the check rejects a word before
        // strcat could run past the buffer.
        if (strlen(message) + strlen(words[i]) + 2 > sizeof message) {
            fprintf(stderr, "vyr-receiver: command too long\n");
            return 2;
        }
        if (i > 0)
            strcat(message, " ");
        strcat(message, words[i]);
    }
    char reply[512];
    // A path that does not fit and a socket that does not answer are reported alike, since either
    // way no receiver can be reached.
    if (!serialsim::runPath(port, "receiver", path, sizeof path) ||
        serialsim::request(path, message, reply, sizeof reply) != 0) {
        fprintf(stderr, "vyr-receiver: no receiver runs on %s\n", port);
        return 1;
    }
    printf("%s\n", reply);
    return strncmp(reply, "ok", 2) == 0 ? 0 : 1;
}

// Writes the capture to standard output; its source is this command line.
int capture(const char *start, int count, char **words)
{
    tm t{};
    // The whole argument must match the format, and at least one word must follow; a trailing
    // character or no words is a usage error.
    const char *end = strptime(start, "%Y-%m-%dT%H:%M:%S", &t);
    if (end == nullptr || *end != '\0' || count == 0)
        return usage();
    char source[serialsim::kCaptureSourceSize];
    // snprintf returns the length it wanted to write, so once used reaches the buffer size the
    // text was cut, and the loop stops adding words.
    int used = snprintf(source, sizeof source, "vyr-receiver --capture %s", start);
    for (int i = 0; i < count && used >= 0 && static_cast<size_t>(used) < sizeof source; ++i)
        used += snprintf(source + used, sizeof source - static_cast<size_t>(used), " %s", words[i]);
    if (used < 0 || static_cast<size_t>(used) >= sizeof source) {
        fprintf(stderr, "vyr-receiver: command too long for a capture's source\n");
        return 2;
    }
    // Static, so the pool-sized buffer does not live on the stack.
    static char text[serialsim::kCapturePool];
    char err[256];
    // timegm reads the broken-down time as UTC, matching the UTC second the usage text promises.
    int length = serialsim::generateCapture(timegm(&t), words, count, source, text, sizeof text,
                                            err, sizeof err);
    if (length < 0) {
        fprintf(stderr, "vyr-receiver: %s\n", err);
        return 2;
    }
    return fwrite(text, 1, static_cast<size_t>(length), stdout) == static_cast<size_t>(length) ? 0
                                                                                               : 1;
}

// The port's master side, from the process that holds it.
int masterOf(const char *port)
{
    // Connects to the socket of the process holding the port and takes the master descriptor it
    // passes over SCM_RIGHTS; -1 when either step fails.
    char path[kPathSize];
    if (!serialsim::runPath(port, "master", path, sizeof path))
        return -1;
    vyr::UniqueFd sock(serialsim::connectTo(path));
    return sock.valid() ? serialsim::receiveFd(sock.get()) : -1;
}

int start(const char *name, int count, char **words)
{
    serialsim::ReceiverOptions options;
    char err[256];
    // Every word is parsed before anything is opened, so one bad option exits with 2 and starts
    // nothing.
    for (int i = 0; i < count; ++i) {
        if (serialsim::applyOption(words[i], &options, err, sizeof err) != 0) {
            fprintf(stderr, "vyr-receiver: %s\n", err);
            return 2;
        }
    }
    // false: the table is only attached, never created, so a port must already be registered by
    // its holder.
    serialsim::Table *table = serialsim::attachTable(false);
    serialsim::ReceiverLinks links;
    links.port = table ? serialsim::findPort(*table, name) : nullptr;
    if (links.port == nullptr) {
        fprintf(stderr, "vyr-receiver: no simulated serial port %s\n", name);
        return 1;
    }
    char controlPath[kPathSize];
    char edgesPath[kPathSize];
    char reply[512];
    if (!serialsim::runPath(name, "receiver", controlPath, sizeof controlPath) ||
        !serialsim::runPath(name, "edges", edgesPath, sizeof edgesPath))
        return 1;
    // Must come before listenAt, which unlinks any existing socket at the path; without this
    // probe, a second start would take over the socket of a receiver that is still running.
    if (serialsim::request(controlPath, "status", reply, sizeof reply) == 0) {
        fprintf(stderr, "vyr-receiver: a receiver already runs on %s\n", name);
        return 1;
    }
    links.master = masterOf(name);
    // Non-blocking so a write to a port nobody reads fails instead of stalling the receiver's
    // timing.
    if (links.master < 0 ||
        fcntl(links.master, F_SETFL, fcntl(links.master, F_GETFL) | O_NONBLOCK) != 0) {
        fprintf(stderr, "vyr-receiver: cannot take the master side of %s: %s\n", name,
                strerror(errno));
        return 1;
    }
    // O_TRUNC starts a fresh edge log on each start; O_APPEND keeps every write at the end.
    links.edges = open(edgesPath, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    links.control = serialsim::listenAt(controlPath);
    if (links.edges < 0 || links.control < 0) {
        fprintf(stderr, "vyr-receiver: cannot set up %s: %s\n",
                links.edges < 0 ? edgesPath : controlPath, strerror(errno));
        return 1;
    }
    // Edges on time: a real-time class where allowed, and no timer slack.
    sched_param param{};
    param.sched_priority = kPriority;
    // The result is ignored: without privilege the process keeps the normal class and still runs.
    // Both this and the timer slack carry across fork to the background child.
    sched_setscheduler(0, SCHED_FIFO, &param);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Backgrounding comes after every setup step, so errors still reach the terminal and the
    // invoker's exit status.
    if (serialsim::goBackground() != 0) {
        perror("vyr-receiver: fork");
        return 1;
    }
    serialsim::runReceiver(options, links);
    // Reached after the "stop" command; the control socket's path is removed so a later status
    // probe finds nothing.
    unlink(controlPath);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // argc >= 3 guarantees a port argument; the words after it may be none, which sends an empty
    // command.
    if (argc >= 3 && strcmp(argv[1], "--control") == 0)
        return control(argv[2], argc - 3, argv + 3);
    if (argc >= 3 && strcmp(argv[1], "--capture") == 0)
        return capture(argv[2], argc - 3, argv + 3);
    // Any other leading dash is an unknown flag rather than a port name.
    if (argc < 2 || argv[1][0] == '-')
        return usage();
    return start(argv[1], argc - 2, argv + 2);
}
