// billboard.cpp - the peers billboard, laid out column for column as the
// distribution's ntpq prints it, so that every pipeline reading it finds
// the same fields.
#include "ntpq.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The select field of the peer status word, in code order.
constexpr std::array<char, 8> kTallyCodes = {' ', 'x', '.', '-', '+', '#', '*', 'o'};

// Seconds from the NTP era's start (1900) to the Unix epoch.
constexpr long long kNtpToUnix = 2208988800LL;

// Intervals up to this many seconds are shown in seconds.
constexpr long long kSecondsShown = 2048;
constexpr long long kMinutesShown = 300;
constexpr long long kHoursShown = 96;

// Polls beyond 2^17 s are outside the protocol.
constexpr int kMaxPollExponent = 17;

bool referenceClock(const PeerVariables &peer)
{
    return peer.srchost[0] != '\0' || strncmp(peer.srcadr.data(), "127.127.", 8) == 0;
}

// A kiss code or a clock's identifier stands between dots; an upstream
// server's address stands as it is.
void refidText(const PeerVariables &peer, char *out, size_t size)
{
    if (referenceClock(peer) || peer.stratum <= 1 || peer.stratum >= 16)
        snprintf(out, size, ".%s.", peer.refid.data());
    else
        snprintf(out, size, "%s", peer.refid.data());
}

char typeCode(const PeerVariables &peer)
{
    if (referenceClock(peer))
        return 'l';
    if (peer.ntscookies > 0)
        return static_cast<char>('0' + std::min(peer.ntscookies, 8));
    switch (peer.hmode) {
    case 1:
    case 2:
        return 's';
    case 3:
        return strcmp(peer.refid.data(), "POOL") == 0 ? 'p' : 'u';
    case 5:
        return 'B';
    case 6:
        return 'b';
    default:
        return '-';
    }
}

// Seconds since the peer's reference time (its "when"), from the
// timestamps' low 32 bits, which wrap with the NTP era; 0 without one.
long long secondsSince(const PeerVariables &peer, time_t now)
{
    if (peer.reftime == 0)
        return 0;
    const auto nowNtp = static_cast<uint32_t>(static_cast<long long>(now) + kNtpToUnix);
    return static_cast<int32_t>(nowNtp - peer.reftime);
}

}  // namespace

char tallyCode(uint16_t status) { return kTallyCodes[(status >> 8) & 0x7]; }

void formatMilliseconds(double value, bool fine, char *out, size_t size)
{
    if (std::isnan(value)) {
        snprintf(out, size, "%8s", "nan");
        return;
    }
    // The decimals that still fit eight characters, a minus sign included:
    // the most below the first bound, one fewer past each further bound,
    // and a whole number from a million on.
    const double magnitude = value >= 0 ? value : -value * 10;
    int decimals = fine ? 4 : 3;
    for (double bound = fine ? 1e3 : 1e4; decimals > 0 && magnitude >= bound; bound *= 10)
        --decimals;
    if (decimals > 0)
        snprintf(out, size, "%8.*f", decimals, value);
    else
        snprintf(out, size, "%8.0f", std::trunc(value));
}

void formatInterval(long long seconds, char *out, size_t size)
{
    if (seconds <= 0) {
        snprintf(out, size, "-");
        return;
    }
    if (seconds <= kSecondsShown) {
        snprintf(out, size, "%lld", seconds);
        return;
    }
    const long long minutes = (seconds + 29) / 60;
    if (minutes <= kMinutesShown) {
        snprintf(out, size, "%lldm", minutes);
        return;
    }
    const long long hours = (minutes + 29) / 60;
    if (hours <= kHoursShown) {
        snprintf(out, size, "%lldh", hours);
        return;
    }
    snprintf(out, size, "%lldd", (hours + 11) / 24);
}

void billboardHeading(Line &heading, Line &rule)
{
    snprintf(heading.data(), heading.size(), "%s\n",
             "     remote           refid      st t when poll reach   delay   offset   jitter");
    const size_t width = strlen(heading.data()) - 1;
    memset(rule.data(), '=', width);
    rule[width] = '\n';
    rule[width + 1] = '\0';
}

void peerLine(uint16_t status, const PeerVariables &peer, time_t now, Line &line)
{
    std::array<char, kNameSize + 2> refid{};
    refidText(peer, refid.data(), refid.size());
    std::array<char, 16> when{};
    formatInterval(secondsSince(peer, now), when.data(), when.size());
    const int exponent = std::clamp(std::min(peer.hpoll, peer.ppoll), 0, kMaxPollExponent);
    std::array<char, 16> poll{};
    formatInterval(1LL << exponent, poll.data(), poll.size());
    std::array<char, 32> delay{};
    std::array<char, 32> offset{};
    std::array<char, 32> jitter{};
    formatMilliseconds(peer.delay, peer.fine, delay.data(), delay.size());
    formatMilliseconds(peer.offset, peer.fine, offset.data(), offset.size());
    formatMilliseconds(peer.jitter, peer.fine, jitter.data(), jitter.size());
    // Network peers by address: a name would cost a lookup per line.
    const char *remote =
        referenceClock(peer) && peer.srchost[0] != '\0' ? peer.srchost.data() : peer.srcadr.data();
    snprintf(line.data(), line.size(), "%c%-15.15s %-16.16s%2d %c %4s %4s%5o %8s %8s %8s\n",
             tallyCode(status), remote, refid.data(), peer.stratum, typeCode(peer), when.data(),
             poll.data(), peer.reach, delay.data(), offset.data(), jitter.data());
}
