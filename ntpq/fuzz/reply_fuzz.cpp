// reply_fuzz.cpp - what a hostile or broken server may send: datagrams cut
// from the input, each taken into a reply as the tool takes them, then the
// association list and the peer variables read from whatever completed and
// drawn as billboard lines.
#include "ntpq.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

void check(bool holds)
{
    if (!holds)
        __builtin_trap();
}

// Two bytes before each datagram give its length.
size_t nextDatagram(const uint8_t *&data, size_t &size)
{
    if (size < 2)
        return 0;
    const size_t length = std::min<size_t>((data[0] << 8 | data[1]) % (kMaxDatagram + 1), size - 2);
    data += 2;
    size -= 2;
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Reply reply;
    // The first byte chooses the request answered: READSTAT, or READVAR of
    // association 0x4567; both with sequence 1.
    if (size == 0)
        return 0;
    const bool status = (data[0] & 1) != 0;
    ++data;
    --size;
    expectReply(reply, status ? kOpReadStatus : kOpReadVariables, 1, status ? 0 : 0x4567);
    Accepted accepted = Accepted::kIgnored;
    while (size > 0 && (accepted == Accepted::kIgnored || accepted == Accepted::kIncomplete)) {
        const size_t length = nextDatagram(data, size);
        if (length == 0)
            break;
        accepted = acceptDatagram(reply, data, length);
        data += length;
        size -= length;
        check(reply.fragmentCount <= kMaxFragments && reply.end <= kMaxReplySize);
    }
    if (accepted != Accepted::kComplete)
        return 0;
    if (status) {
        static std::array<Association, kMaxReplySize / 4> list;
        const int count = parseAssociations(reply, list.data(), static_cast<int>(list.size()));
        check(count == static_cast<int>(reply.end / 4) || count == -1);
        return 0;
    }
    PeerVariables peer;
    parsePeerVariables(reply.data.data(), reply.end, peer);
    check(memchr(peer.srcadr.data(), '\0', kNameSize) &&
          memchr(peer.srchost.data(), '\0', kNameSize) &&
          memchr(peer.refid.data(), '\0', kNameSize));
    Line line{};
    peerLine(0x961b, peer, 1797449575, line);
    const size_t length = strlen(line.data());
    check(length > 0 && length < kLineSize && line[length - 1] == '\n');
    return 0;
}
