// mode6.cpp - NTP control messages: requests built, replies checked and put
// together from their fragments, association lists and peer variables read.
#include "ntpq.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// First octet: no leap warning, version 2, mode 6 (control).
constexpr uint8_t kRequestLiVnMode = (2 << 3) | 6;
// Only the low three bits of the first octet (the mode) are checked on a reply; its version bits
// may be anything.
constexpr uint8_t kModeMask = 0x07;
constexpr uint8_t kModeControl = 6;
// In a reply's second octet, the response, error and more bits sit above the five-bit opcode,
// which must equal the request's.
constexpr uint8_t kResponseBit = 0x80;
constexpr uint8_t kErrorBit = 0x40;
constexpr uint8_t kMoreBit = 0x20;
constexpr uint8_t kOpcodeMask = 0x1f;

// Control message fields are big-endian: the octets 0x01 0x02 read as 258.
uint16_t read16(const uint8_t *at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

void write16(uint8_t *at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value & 0xff);
}

// ntpd sends its delay, offset and jitter with six decimals.
constexpr size_t kFineDecimals = 6;

// A value's text, NUL-terminated and cut to the buffer.
using Value = std::array<char, kNameSize>;

// Takes the leading number and ignores anything after it, so "12abc" reads as 12. It fails on no
// digits or on overflow and leaves out untouched; base 0 lets "0x" select hexadecimal.
bool readLong(const Value &value, int base, long &out)
{
    char *end = nullptr;
    errno = 0;
    const long read = strtol(value.data(), &end, base);
    if (end == value.data() || errno != 0)
        return false;
    out = read;
    return true;
}

// An unreadable or out-of-range value keeps the default: stratum "300" leaves 16.
void readInt(const Value &value, int low, int high, int &out)
{
    long read = 0;
    if (readLong(value, 10, read) && read >= low && read <= high)
        out = static_cast<int>(read);
}

// Text with no leading number leaves out unchanged.
void readDouble(const Value &value, double &out)
{
    char *end = nullptr;
    const double read = strtod(value.data(), &end);
    if (end != value.data())
        out = read;
}

// The seconds of an NTP timestamp written as hex seconds, a dot and hex
// fraction, with or without "0x".
void readTimestamp(const Value &value, NtpSeconds &out)
{
    // For example, "1f.80000000" and "0x1f.8" both give 31. The fraction is never read.
    const char *text = value.data();
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    char *end = nullptr;
    errno = 0;
    const unsigned long long read = strtoull(text, &end, 16);
    // The seconds must fit 32 bits and stop at the dot or at the end of the text. Otherwise out
    // keeps its value, 0 meaning never.
    if (end != text && errno == 0 && read <= UINT32_MAX && (*end == '.' || *end == '\0'))
        out = static_cast<NtpSeconds>(read);
}

// name points into the reply text and has no NUL, so names are compared by length and bytes.
// Unknown names change nothing.
void assign(PeerVariables &peer, const char *name, size_t nameLength, const Value &value)
{
    auto is = [&](const char *known) {
        return strlen(known) == nameLength && memcmp(known, name, nameLength) == 0;
    };
    long reach = 0;
    if (is("srcadr"))
        peer.srcadr = value;
    else if (is("srchost"))
        peer.srchost = value;
    else if (is("refid"))
        peer.refid = value;
    else if (is("stratum"))
        readInt(value, 0, 255, peer.stratum);
    else if (is("hmode"))
        readInt(value, 0, 7, peer.hmode);
    else if (is("reach")) {
        // Sent in hexadecimal ("0xff"); shown in octal.
        if (readLong(value, 0, reach) && reach >= 0 && reach <= 0xff)
            peer.reach = static_cast<unsigned>(reach);
    } else if (is("hpoll"))
        readInt(value, -128, 127, peer.hpoll);
    else if (is("ppoll"))
        readInt(value, -128, 127, peer.ppoll);
    else if (is("reftime"))
        readTimestamp(value, peer.reftime);
    else if (is("delay")) {
        // The delay's decimals alone set fine, for offset and jitter too. "0.412000" has six
        // decimals and sets fine; "0.412" clears it.
        readDouble(value, peer.delay);
        const char *point = strchr(value.data(), '.');
        peer.fine = point != nullptr && strspn(point + 1, "0123456789") >= kFineDecimals;
    } else if (is("offset"))
        readDouble(value, peer.offset);
    else if (is("jitter"))
        readDouble(value, peer.jitter);
    else if (is("ntscookies"))
        readInt(value, -1, 255, peer.ntscookies);
    else if (is(kSystemVersionVariable))
        peer.version = value;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Header octets as written: 0 LI/VN/mode, 1 opcode, 2 sequence, 6 association, 10 data count.
// Status (4) and offset (8) stay zero.
size_t buildRequest(uint8_t *out, size_t size, uint8_t opcode, uint16_t sequence,
                    uint16_t association, const char *data, size_t dataLength)
{
    // Control messages are padded to a whole number of 32-bit words.
    const size_t padded = (dataLength + 3) & ~static_cast<size_t>(3);
    // The data limit is checked on the unpadded length, the buffer on the padded one. For example,
    // 13 bytes pad to 16 and the request is 28 long.
    if (dataLength > kMaxFragmentData || kHeaderSize + padded > size)
        return 0;
    memset(out, 0, kHeaderSize + padded);
    out[0] = kRequestLiVnMode;
    out[1] = static_cast<uint8_t>(opcode & kOpcodeMask);
    write16(out + 2, sequence);
    write16(out + 6, association);
    // The count is the unpadded length; the pad shows only in the datagram's length.
    write16(out + 10, static_cast<uint16_t>(dataLength));
    if (dataLength > 0)
        memcpy(out + kHeaderSize, data, dataLength);
    return kHeaderSize + padded;
}

// data is not cleared; only data[0, end) counts, once acceptDatagram reports kComplete.
void expectReply(Reply &reply, uint8_t opcode, uint16_t sequence, uint16_t association)
{
    reply.opcode = opcode;
    reply.sequence = sequence;
    reply.association = association;
    reply.status = 0;
    reply.fragmentCount = 0;
    reply.lastSeen = false;
    reply.end = 0;
}

Accepted acceptDatagram(Reply &reply, const uint8_t *datagram, size_t length)
{
    if (length < kHeaderSize)
        return Accepted::kIgnored;
    const uint8_t flags = datagram[1];
    // Strays are ignored: a datagram from another mode, opcode, sequence or association, or one
    // that is not a response.
    if ((datagram[0] & kModeMask) != kModeControl || (flags & kResponseBit) == 0 ||
        (flags & kOpcodeMask) != reply.opcode || read16(datagram + 2) != reply.sequence ||
        read16(datagram + 6) != reply.association)
        return Accepted::kIgnored;
    if ((flags & kErrorBit) != 0) {
        // An error reply ends the wait at once; main prints this status's upper octet as the
        // server's error code.
        reply.status = read16(datagram + 4);
        return Accepted::kRefused;
    }
    const size_t offset = read16(datagram + 8);
    const size_t count = read16(datagram + 10);
    const bool more = (flags & kMoreBit) != 0;
    // These checks keep the memcpy below inside both datagram and data. A fragment flagged "more"
    // but empty could never finish the reply.
    if (count > kMaxFragmentData || kHeaderSize + count > length ||
        offset + count > kMaxReplySize || (more && count == 0))
        return Accepted::kMalformed;
    const size_t fragmentEnd = offset + count;
    // For example, after [0,468), a new [400,500) overlaps and is malformed, while [0,468) again
    // is ignored. A last fragment ending before an earlier one ends is malformed too.
    for (int i = 0; i < reply.fragmentCount; ++i) {
        const Fragment &seen = reply.fragments[static_cast<size_t>(i)];
        if (seen.offset == offset && seen.count == count)
            return Accepted::kIgnored;  // sent twice, or the retry's answer
        if (offset < static_cast<size_t>(seen.offset) + seen.count && seen.offset < fragmentEnd)
            return Accepted::kMalformed;
        if (!more && static_cast<size_t>(seen.offset) + seen.count > fragmentEnd)
            return Accepted::kMalformed;
    }
    // Once the last fragment is in, a second last one or any fragment past end is malformed. A
    // full fragment table is malformed as well.
    if ((reply.lastSeen && (!more || fragmentEnd > reply.end)) ||
        reply.fragmentCount == kMaxFragments)
        return Accepted::kMalformed;

    reply.fragments[static_cast<size_t>(reply.fragmentCount++)] = {static_cast<uint16_t>(offset),
                                                                   static_cast<uint16_t>(count)};
    memcpy(reply.data.data() + offset, datagram + kHeaderSize, count);
    if (!more) {
        reply.lastSeen = true;
        reply.end = fragmentEnd;
        // Only the last fragment sets end and status.
        reply.status = read16(datagram + 4);
    }
    if (!reply.lastSeen)
        return Accepted::kIncomplete;
    // No two fragments overlap, so they cover the reply when their lengths add up to it.
    size_t covered = 0;
    // For example, [0,468) plus a last fragment [468,600): 468 + 132 = 600 is complete. The last
    // fragment alone, 132, waits.
    for (int i = 0; i < reply.fragmentCount; ++i)
        covered += reply.fragments[static_cast<size_t>(i)].count;
    return covered == reply.end ? Accepted::kComplete : Accepted::kIncomplete;
}

int parseAssociations(const Reply &reply, Association *out, int max)
{
    // Entries are four octets each, id then status; end 12 gives three entries, an empty reply
    // none.
    if (reply.end % 4 != 0 || reply.end / 4 > static_cast<size_t>(max))
        return -1;
    const auto *data = reinterpret_cast<const uint8_t *>(reply.data.data());
    const size_t count = reply.end / 4;
    for (size_t i = 0; i < count; ++i)
        out[i] = {read16(data + 4 * i), read16(data + 4 * i + 2)};
    return static_cast<int>(count);
}

// Pairs are split at commas and blanks around them are skipped; a name without '=' gets an empty
// value. A quoted value runs to its closing quote and may hold commas. An unquoted value ends at a
// comma, with trailing blanks trimmed.
void parsePeerVariables(const char *text, size_t length, PeerVariables &peer)
{
    size_t at = 0;
    while (at < length) {
        while (at < length && (blank(text[at]) || text[at] == ','))
            ++at;
        const size_t nameStart = at;
        while (at < length && text[at] != '=' && text[at] != ',')
            ++at;
        size_t nameEnd = at;
        while (nameEnd > nameStart && blank(text[nameEnd - 1]))
            --nameEnd;
        Value value{};
        size_t kept = 0;
        if (at < length && text[at] == '=') {
            ++at;
            while (at < length && blank(text[at]))
                ++at;
            const bool quoted = at < length && text[at] == '"';
            at += quoted ? 1 : 0;
            const size_t valueStart = at;
            while (at < length && (quoted ? text[at] != '"' : text[at] != ','))
                ++at;
            size_t valueEnd = at;
            while (!quoted && valueEnd > valueStart && blank(text[valueEnd - 1]))
                --valueEnd;
            // The last byte of value stays the NUL, so a 100-character value keeps 63.
            kept = std::min(valueEnd - valueStart, value.size() - 1);
            memcpy(value.data(), text + valueStart, kept);
            // Past the closing quote; an unterminated one ends the text.
            at += quoted && at < length ? 1 : 0;
        }
        // An empty name is skipped, and so is a value with a NUL among its kept bytes, which would
        // otherwise cut it short.
        if (nameEnd > nameStart && memchr(value.data(), '\0', kept) == nullptr)
            assign(peer, text + nameStart, nameEnd - nameStart, value);
    }
}
