// ntpq.h - the firmware's query tool for the local ntpd: NTP control messages
// (mode 6) built and checked, replies reassembled from their fragments, and
// the peers billboard in the distribution's ntpq layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- Control messages -------------------------------------------------------

inline constexpr size_t kHeaderSize = 12;
// The most data one control message carries.
inline constexpr size_t kMaxFragmentData = 468;
// A datagram longer than header, data and an authenticator is not a reply.
inline constexpr size_t kMaxDatagram = 1024;
// What one reply may hold in all and in how many fragments: ample for the
// variables asked and for an association list of 2048 entries.
inline constexpr size_t kMaxReplySize = 8192;
inline constexpr int kMaxFragments = 32;

inline constexpr uint8_t kOpReadStatus = 1;
inline constexpr uint8_t kOpReadVariables = 2;

// The system variable whose value is ntpd's version line, as ntpd --version
// prints it ("ntpd ntpsec-1.2.2").
inline constexpr const char *kSystemVersionVariable = "version";
// The variables of a peer that the billboard shows, asked by name.
inline constexpr const char *kPeerVariables =
    "srcadr,srchost,refid,stratum,hmode,reach,hpoll,ppoll,reftime,delay,offset,jitter,ntscookies";

// A request into out (at least kHeaderSize plus the padded data): its length,
// or 0 when it does not fit.
size_t buildRequest(uint8_t *out, size_t size, uint8_t opcode, uint16_t sequence,
                    uint16_t association, const char *data, size_t dataLength);

struct Fragment {
    uint16_t offset;
    uint16_t count;
};

// A reply being put together from its fragments.
struct Reply {
    uint8_t opcode = 0;
    uint16_t sequence = 0;
    uint16_t association = 0;
    uint16_t status = 0;
    std::array<Fragment, kMaxFragments> fragments{};
    int fragmentCount = 0;
    // The end of the last fragment (the one without the more bit), once seen.
    bool lastSeen = false;
    size_t end = 0;
    std::array<char, kMaxReplySize> data{};
};

// Starts the reply expected to a request.
void expectReply(Reply &reply, uint8_t opcode, uint16_t sequence, uint16_t association);

enum class Accepted {
    kIgnored,     // not a reply to the request (another sequence, mode, opcode...), or a repeat
    kIncomplete,  // a fragment taken; more are due
    kComplete,    // every fragment is in: data[0, end) is the reply
    kMalformed,   // lengths, offsets or fragments that no sound reply has
    kRefused,     // the server answered with an error
};

// Takes one received datagram into the reply. Only kIncomplete and kIgnored
// let the caller wait for more.
Accepted acceptDatagram(Reply &reply, const uint8_t *datagram, size_t length);

// One entry of the association list.
struct Association {
    uint16_t id;
    uint16_t status;
};

// The association list of a complete READSTAT reply: the number of entries
// written (at most max), or -1 when the data is not a whole list.
int parseAssociations(const Reply &reply, Association *out, int max);

// ---- A peer's variables -------------------------------------------------

inline constexpr size_t kNameSize = 64;
using Name = std::array<char, kNameSize>;

// An NTP timestamp's seconds; 0 stands for "never".
using NtpSeconds = uint32_t;

struct PeerVariables {
    Name srcadr{};
    Name srchost{};
    Name refid{};
    int stratum = 16;
    int hmode = 0;
    unsigned reach = 0;
    int hpoll = 0;
    int ppoll = 0;
    NtpSeconds reftime = 0;
    double delay = 0.0;
    // The delay came with six decimals or more, as ntpd sends its values:
    // delay, offset and jitter are then shown with four decimals, else three.
    bool fine = false;
    double offset = 0.0;
    double jitter = 0.0;
    int ntscookies = -1;
    // The system's own variables (association 0): ntpd's version line.
    Name version{};
};

// The variables of a READVAR reply's text ("name=value, name=value, ...");
// names it does not know, and values it cannot read, leave the defaults.
void parsePeerVariables(const char *text, size_t length, PeerVariables &peer);

// ---- The billboard ----------------------------------------------------------

// Every line of the billboard, its line feed and the NUL fit, however wild
// the values: each number is cut to 31 characters.
inline constexpr size_t kLineSize = 192;
using Line = std::array<char, kLineSize>;

// The heading and the line of '=' under it, each with its line feed.
void billboardHeading(Line &heading, Line &rule);

// One association's line, with its line feed: the tally code of its status
// word, then remote, refid, stratum, type, when, poll, reach, delay, offset
// and jitter. now: the current time in seconds since the Unix epoch.
void peerLine(uint16_t status, const PeerVariables &peer, time_t now, Line &line);

// ntpq's eight-character rendering of a value in milliseconds: four decimals
// (three unless fine) while they fit, fewer as the value grows, none beyond.
void formatMilliseconds(double value, bool fine, char *out, size_t size);

// An interval in seconds as ntpq shows "when" and "poll": seconds up to 2048,
// then minutes, hours and days; "-" for none.
void formatInterval(long long seconds, char *out, size_t size);

// The tally code of a peer status word.
char tallyCode(uint16_t status);
