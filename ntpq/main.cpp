// main.cpp - ntpq: the peers billboard and the version line answered here,
// from the local ntpd's control messages; every other use handed on to the
// distribution's ntpq with the same arguments.
#include "ntpq.h"
#include "vyrutil.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char *kDistributionNtpq = "/usr/bin/ntpq";
constexpr uint16_t kNtpPort = 123;

// A request is sent at most twice; a silent or absent ntpd is reported well
// within a second.
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kAttemptWait{400};
constexpr int kAttempts = 2;
// Datagrams read per attempt: a flood of strays cannot hold the tool.
constexpr int kMaxDatagramsPerAttempt = 4 * kMaxFragments;

constexpr int kMaxAssociations = static_cast<int>(kMaxReplySize / 4);

enum class Outcome { kDone, kTimedOut, kSocketError, kRefused, kMalformed };

// Replaces the process by the distribution's ntpq with the same arguments.
[[noreturn]] void handOn(char **argv)
{
    execv(kDistributionNtpq, argv);
    fprintf(stderr, "ntpq: %s: %s\n", kDistributionNtpq, strerror(errno));
    _exit(127);
}

// "-p", "-n" and clusters of the two, with at least one p: the billboard
// (network peers are always shown by address).
bool peersOnly(int argc, char **argv)
{
    bool peers = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0')
            return false;
        for (const char *c = arg + 1; *c != '\0'; ++c) {
            if (*c == 'p')
                peers = true;
            else if (*c != 'n')
                return false;
        }
    }
    return peers;
}

int openSocket()
{
    vyr::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(kNtpPort);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr *>(&server), sizeof server) != 0)
        return -1;
    return fd.release();
}

// One attempt's wait for the reply's fragments.
Outcome awaitReply(int fd, Reply &reply, Clock::time_point deadline)
{
    std::array<uint8_t, kMaxDatagram + 1> datagram{};
    for (int read = 0; read < kMaxDatagramsPerAttempt; ++read) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return Outcome::kTimedOut;
        pollfd ready = {fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return polled == 0 ? Outcome::kTimedOut : Outcome::kSocketError;
        const ssize_t length = recv(fd, datagram.data(), datagram.size(), 0);
        if (length < 0)
            return errno == EINTR ? Outcome::kTimedOut : Outcome::kSocketError;
        // Longer than any reply: not one.
        if (static_cast<size_t>(length) > kMaxDatagram)
            continue;
        switch (acceptDatagram(reply, datagram.data(), static_cast<size_t>(length))) {
        case Accepted::kComplete:
            return Outcome::kDone;
        case Accepted::kMalformed:
            return Outcome::kMalformed;
        case Accepted::kRefused:
            return Outcome::kRefused;
        case Accepted::kIgnored:
        case Accepted::kIncomplete:
            break;
        }
    }
    return Outcome::kTimedOut;
}

Outcome query(int fd, uint16_t sequence, uint8_t opcode, uint16_t association, const char *data,
              Reply &reply)
{
    std::array<uint8_t, kHeaderSize + kMaxFragmentData> request{};
    const size_t length = buildRequest(request.data(), request.size(), opcode, sequence,
                                       association, data, strlen(data));
    if (length == 0)
        return Outcome::kMalformed;
    expectReply(reply, opcode, sequence, association);
    Outcome outcome = Outcome::kTimedOut;
    // The retry keeps the sequence: fragments answering either send fit together.
    for (int attempt = 0; attempt < kAttempts && outcome == Outcome::kTimedOut; ++attempt) {
        if (send(fd, request.data(), length, 0) != static_cast<ssize_t>(length))
            return Outcome::kSocketError;
        outcome = awaitReply(fd, reply, Clock::now() + kAttemptWait);
    }
    return outcome;
}

// ntpq and ntpd come from one package and print the same version, which the
// running ntpd tells in a system variable. Running "ntpd --version" instead
// would put a second process named ntpd beside the daemon for a moment,
// where the firmware's and the operators' process checks would count it.
// Without an answering ntpd the distribution's ntpq tells.
int version(char **argv)
{
    vyr::UniqueFd fd(openSocket());
    static Reply reply;
    PeerVariables system;
    if (fd.valid() && query(fd.get(), static_cast<uint16_t>(getpid() ^ time(nullptr)),
                            kOpReadVariables, 0, kSystemVersionVariable, reply) == Outcome::kDone)
        parsePeerVariables(reply.data.data(), reply.end, system);
    if (strncmp(system.version.data(), "ntpd ", 5) != 0)
        handOn(argv);
    printf("ntpq %s\n", system.version.data() + 5);
    return 0;
}

// What the distribution's ntpq says when a query fails; nothing reaches
// standard output.
int report(Outcome outcome, const Reply &reply)
{
    switch (outcome) {
    case Outcome::kTimedOut:
        fputs("***Request timed out\n\n", stderr);
        return 0;
    case Outcome::kSocketError:
        fputs("***Socket error; probably ntpd is not running\n\n", stderr);
        return 0;
    case Outcome::kRefused:
        fprintf(stderr, "***Server error code %d\n", reply.status >> 8);
        return 1;
    case Outcome::kMalformed:
    case Outcome::kDone:
        break;
    }
    fputs("***Malformed reply\n", stderr);
    return 1;
}

int peers()
{
    vyr::UniqueFd fd(openSocket());
    if (!fd.valid())
        return report(Outcome::kSocketError, Reply{});
    static Reply reply;
    auto sequence = static_cast<uint16_t>(getpid() ^ time(nullptr));
    Outcome outcome = query(fd.get(), ++sequence, kOpReadStatus, 0, "", reply);
    static std::array<Association, kMaxAssociations> associations;
    const int count = outcome == Outcome::kDone
                          ? parseAssociations(reply, associations.data(), kMaxAssociations)
                          : 0;
    if (outcome != Outcome::kDone || count < 0)
        return report(outcome == Outcome::kDone ? Outcome::kMalformed : outcome, reply);
    // No heading then, and the distribution's line on standard output.
    if (count == 0) {
        fputs("server=localhost No association IDs returned\n", stdout);
        return 0;
    }
    // In the order of their ids, as the distribution's ntpq lists them.
    std::sort(associations.begin(), associations.begin() + count,
              [](const Association &a, const Association &b) { return a.id < b.id; });

    Line heading{};
    Line rule{};
    billboardHeading(heading, rule);
    fputs(heading.data(), stdout);
    fputs(rule.data(), stdout);
    for (int i = 0; i < count; ++i) {
        const Association &association = associations[static_cast<size_t>(i)];
        outcome =
            query(fd.get(), ++sequence, kOpReadVariables, association.id, kPeerVariables, reply);
        // An association that went away since the list was read has no line.
        if (outcome == Outcome::kRefused)
            continue;
        if (outcome != Outcome::kDone)
            return report(outcome, reply);
        PeerVariables peer;
        parsePeerVariables(reply.data.data(), reply.end, peer);
        Line line{};
        peerLine(association.status, peer, time(nullptr), line);
        fputs(line.data(), stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--version") == 0)
        return version(argv);
    if (peersOnly(argc, argv))
        return peers();
    handOn(argv);
}
