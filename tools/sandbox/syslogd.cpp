// syslogd.cpp - the sandbox's /dev/log: records every message as one JSON
// line (receive time, facility, level, ident, pid, text) for the harness.
#include "jsonline.h"
#include "syslog_parse.h"
#include "vyrutil.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Longer datagrams are cut; glibc's syslog() sends far less in practice.
constexpr size_t kDatagramSize = 8192;
// Requests a 1 MiB receive queue so more unread datagrams can wait while a record is written. The
// setsockopt result is not checked, so a refused size leaves the default.
constexpr int kReceiveBuffer = 1 << 20;

// Cleared only by onStop; the receive loop tests it before each recv.
volatile sig_atomic_t g_running = 1;

void onStop(int) { g_running = 0; }

double now()
{
    timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Receive time as seconds since the epoch with a fraction; it becomes the "time" field of each
    // record.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int openSocket(const char *path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Paths that would not fit with their NUL are refused, so the strcpy below stays inside
    // sun_path.
    if (strlen(path) >= sizeof(address.sun_path))
        return -1;
    strcpy(address.sun_path, path);
    vyr::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return -1;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
    // A socket file left behind by an earlier run would make bind fail, so the path is removed
    // first.
    unlink(path);
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        return -1;
    // Mode 0666 lets processes of any user send to the socket.
    chmod(path, 0666);
    // Ownership passes to the caller; on every failure above, UniqueFd closes the socket.
    return fd.release();
}

void record(int out, const char *datagram, size_t length, double received)
{
    vyrsim::SyslogRecord parsed = vyrsim::parseSyslog(datagram, length);
    vyrtools::JsonLine line;
    line.field("time", received);
    line.field("facility", static_cast<int64_t>(parsed.facility));
    line.field("level", static_cast<int64_t>(parsed.level));
    // A datagram without a tag has a null ident, written as an empty string; a pid of -1 is
    // written as JSON null.
    line.field("ident", parsed.ident != nullptr ? parsed.ident : "", parsed.identLength);
    if (parsed.pid >= 0)
        line.field("pid", static_cast<int64_t>(parsed.pid));
    else
        line.nullField("pid");
    line.field("text", parsed.text, parsed.textLength);
    // A line that overflows JsonLine is dropped, not written cut off.
    if (line.finish(true))
        vyrtools::writeRecord(out, line);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: vyr-syslogd SOCKET RECORD-FILE\n");
        return 2;
    }
    vyr::catchSignal(SIGTERM, onStop);
    vyr::catchSignal(SIGINT, onStop);
    // O_APPEND places every record at the current end of the file.
    vyr::UniqueFd out(open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    vyr::UniqueFd sock(openSocket(argv[1]));
    if (!out.valid() || !sock.valid()) {
        fprintf(stderr, "vyr-syslogd: cannot listen on %s or write %s: %s\n", argv[1], argv[2],
                strerror(errno));
        return 1;
    }
    std::array<char, kDatagramSize> datagram{};
    while (g_running) {
        // A datagram longer than kDatagramSize is cut to that size; n counts the part kept.
        ssize_t n = recv(sock.get(), datagram.data(), datagram.size(), 0);
        if (n < 0) {
            // An interrupted recv returns to the loop test, which ends the loop once onStop has
            // run.
            if (errno == EINTR)
                continue;
            perror("vyr-syslogd: recv");
            return 1;
        }
        record(out.get(), datagram.data(), static_cast<size_t>(n), now());
    }
    // The socket file is removed only on a clean stop; error exits leave it in place.
    unlink(argv[1]);
    return 0;
}
