// mode6_test.cpp - control messages: requests, replies from their fragments,
// and every way a broken or hostile reply is turned away.
#include "ntpq.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Tests how control requests are built and how replies are rebuilt from their fragments, then how
// association lists and peer variables are read out of a finished reply. Datagram describes one
// reply fragment field by field, and encode lays it out as a big-endian header followed by data,
// zero padding and an optional cut-off tail. feed arms a Reply with expectReply for a READVAR
// reply to kSequence and kAssociation, then passes each encoded datagram to acceptDatagram and
// collects one outcome per datagram. Each test uses a fresh Reply, so no reassembly state carries
// from one case to the next.
constexpr uint16_t kSequence = 0x1234;
constexpr uint16_t kAssociation = 17767;

struct Datagram {
    // The top three bits are response, error and more; the low bits carry the opcode, so more()
    // and the error test set single bits on top of this.
    uint8_t flags = 0x80 | kOpReadVariables;  // response, no error, no more
    uint16_t sequence = kSequence;
    uint16_t association = kAssociation;
    uint16_t status = 0x961b;
    uint16_t offset = 0;
    // Any value other than -1 goes into the header's count field as given, so a datagram can claim
    // more or less data than it carries.
    int count = -1;  // -1: the data's length
    std::string data;
    // Zero bytes added after the data and left out of the count, standing where an authenticator
    // would follow the data.
    size_t padding = 0;
    // Must be no larger than the encoded size, or the resize in encode wraps around.
    int cut = 0;  // bytes missing at the end
};

Datagram more(Datagram d)
{
    d.flags |= 0x20;
    return d;
}

// Header bytes: first the version-and-mode byte, then flags, sequence, status, association, offset
// and count at bytes 2, 4, 6, 8 and 10. The count is written before the cut, so a cut datagram
// claims bytes it no longer has.
std::vector<uint8_t> encode(const Datagram &d)
{
    std::vector<uint8_t> out(kHeaderSize + d.data.size() + d.padding, 0);
    // Version 3 with mode 6, the NTP control mode; the stray test swaps this byte to show other
    // modes are ignored.
    out[0] = (3 << 3) | 6;
    out[1] = d.flags;
    auto put = [&](size_t at, uint16_t value) {
        out[at] = static_cast<uint8_t>(value >> 8);
        out[at + 1] = static_cast<uint8_t>(value);
    };
    put(2, d.sequence);
    put(4, d.status);
    put(6, d.association);
    put(8, d.offset);
    put(10, static_cast<uint16_t>(d.count < 0 ? d.data.size() : static_cast<size_t>(d.count)));
    memcpy(out.data() + kHeaderSize, d.data.data(), d.data.size());
    out.resize(out.size() - static_cast<size_t>(d.cut));
    return out;
}

// The outcome of each datagram in turn, into a reply expected to READVAR.
std::vector<Accepted> feed(Reply &reply, const std::vector<Datagram> &datagrams)
{
    expectReply(reply, kOpReadVariables, kSequence, kAssociation);
    std::vector<Accepted> outcomes;
    for (const Datagram &d : datagrams) {
        const std::vector<uint8_t> bytes = encode(d);
        outcomes.push_back(acceptDatagram(reply, bytes.data(), bytes.size()));
    }
    return outcomes;
}

// reply.end is the length of the data assembled so far, so this reads only the part already filled
// in.
std::string text(const Reply &reply) { return std::string(reply.data.data(), reply.end); }

TEST(RequestTest, HeaderAndDataPaddedToWholeWords)
{
    std::array<uint8_t, 64> out{};
    const size_t length =
        buildRequest(out.data(), out.size(), kOpReadVariables, 0xbeef, 0x4567, "srcadr", 6);
    // Six data bytes are padded to eight, while the count field at the end of the header still
    // says 6.
    ASSERT_EQ(length, kHeaderSize + 8);
    const std::array<uint8_t, kHeaderSize> header = {0x16, 0x02, 0xbe, 0xef, 0, 0,
                                                     0x45, 0x67, 0,    0,    0, 6};
    EXPECT_EQ(0, memcmp(out.data(), header.data(), header.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()) + kHeaderSize, 8),
              std::string("srcadr\0\0", 8));
}

TEST(RequestTest, DataThatDoesNotFitBuildsNothing)
{
    std::array<uint8_t, kHeaderSize + 4> out{};
    // Five bytes pad to eight and overflow the four bytes of room, so nothing is built; four bytes
    // fit exactly.
    EXPECT_EQ(buildRequest(out.data(), out.size(), kOpReadStatus, 1, 0, "12345", 5), 0u);
    EXPECT_EQ(buildRequest(out.data(), out.size(), kOpReadStatus, 1, 0, "1234", 4),
              kHeaderSize + 4);
    const std::string tooLong(kMaxFragmentData + 1, 'a');
    std::array<uint8_t, kMaxDatagram> big{};
    // One byte over a fragment's data limit is refused whatever the size of the buffer.
    EXPECT_EQ(buildRequest(big.data(), big.size(), 2, 1, 0, tooLong.data(), tooLong.size()), 0u);
}

TEST(ReplyTest, OneDatagramWithPaddingAndAuthenticatorIsComplete)
{
    Reply reply;
    Datagram d;
    d.data = "srcadr=192.0.2.1";
    // 4 + 20 = 24 zero bytes follow the 16 counted ones; the count of 16 keeps them out of the
    // text.
    d.padding = 4 + 20;
    EXPECT_EQ(feed(reply, {d}), std::vector<Accepted>{Accepted::kComplete});
    EXPECT_EQ(text(reply), "srcadr=192.0.2.1");
    EXPECT_EQ(reply.status, 0x961b);
}

TEST(ReplyTest, FragmentsInAnyOrderMakeTheWhole)
{
    Datagram first = more({});
    first.data = "aaaa";
    Datagram second = more({});
    second.offset = 4;
    second.data = "bbbb";
    Datagram last;
    last.offset = 8;
    last.data = "cc";
    Reply reply;
    // The last fragment comes first and sets the end at 10; only the third datagram fills bytes 0
    // to 10 completely.
    EXPECT_EQ(
        feed(reply, {last, first, second}),
        (std::vector<Accepted>{Accepted::kIncomplete, Accepted::kIncomplete, Accepted::kComplete}));
    EXPECT_EQ(text(reply), "aaaabbbbcc");
}

TEST(ReplyTest, AnEmptyReplyIsComplete)
{
    Reply reply;
    // A lone datagram with no data and no more bit is a whole reply; the same datagram with the
    // more bit set is malformed below.
    EXPECT_EQ(feed(reply, {Datagram{}}), std::vector<Accepted>{Accepted::kComplete});
    EXPECT_EQ(reply.end, 0u);
}

TEST(ReplyTest, RepeatedFragmentsAreIgnored)
{
    Datagram first = more({});
    first.data = "aaaa";
    Datagram last;
    last.offset = 4;
    last.data = "bb";
    Reply reply;
    // The repeat of last arrives after the reply is complete and is still only ignored, not
    // malformed.
    EXPECT_EQ(feed(reply, {first, first, last, last}),
              (std::vector<Accepted>{Accepted::kIncomplete, Accepted::kIgnored, Accepted::kComplete,
                                     Accepted::kIgnored}));
    EXPECT_EQ(text(reply), "aaaabb");
}

TEST(ReplyTest, AMissingFragmentLeavesTheReplyIncomplete)
{
    Datagram first = more({});
    first.data = "aaaa";
    Datagram last;
    last.offset = 8;
    last.data = "cc";
    Reply reply;
    // Bytes 4 to 8 never arrive, so the reply stays open even though its final fragment has been
    // seen.
    EXPECT_EQ(feed(reply, {first, last}),
              (std::vector<Accepted>{Accepted::kIncomplete, Accepted::kIncomplete}));
}

TEST(ReplyTest, DatagramsOfAnotherRequestAreIgnored)
{
    const std::vector<Datagram> strays = [] {
        std::vector<Datagram> list(6);
        list[0].sequence = kSequence - 1;             // the previous request's late reply
        list[1].association = kAssociation + 1;       // another association
        list[2].flags = kOpReadVariables;             // a request, not a response
        list[3].flags = 0x80 | kOpReadStatus;         // another operation
        // With empty data the encoded size is exactly kHeaderSize, so this cut leaves zero bytes
        // and the next one leaves a single byte.
        list[4].cut = static_cast<int>(kHeaderSize);  // no header at all
        list[5].cut = static_cast<int>(kHeaderSize) - 1;
        return list;
    }();
    for (const Datagram &stray : strays) {
        Reply reply;
        EXPECT_EQ(feed(reply, {stray}), std::vector<Accepted>{Accepted::kIgnored});
    }
    Reply reply;
    Datagram notControl;
    std::vector<uint8_t> bytes = encode(notControl);
    bytes[0] = (4 << 3) | 4;  // a server's time packet
    // encode is called directly here, so the reply has to be armed by hand, as feed would do.
    expectReply(reply, kOpReadVariables, kSequence, kAssociation);
    EXPECT_EQ(acceptDatagram(reply, bytes.data(), bytes.size()), Accepted::kIgnored);
}

TEST(ReplyTest, TheServersErrorIsReported)
{
    Datagram error;
    error.flags |= 0x40;
    error.status = 0x0400;  // unknown association
    Reply reply;
    EXPECT_EQ(feed(reply, {error}), std::vector<Accepted>{Accepted::kRefused});
    // The high byte of the status carries the error code 4 set above.
    EXPECT_EQ(reply.status >> 8, 4);
}

// Each row: the datagrams of one reply; the last must be turned away.
struct MalformedCase {
    const char *name;
    std::vector<Datagram> datagrams;
};

std::vector<MalformedCase> malformedCases()
{
    Datagram shortData;
    shortData.data = "abcdefgh";
    shortData.count = 9;  // the count claims more than arrived
    Datagram cut;
    cut.data = "abcdefgh";
    // Dropping the last data byte leaves 7 bytes under a count of 8.
    cut.cut = 1;
    Datagram countOverLimit;
    countOverLimit.data = std::string(kMaxFragmentData + 4, 'a');
    Datagram offsetBeyond;
    // 4 bytes at kMaxReplySize - 2 end two bytes past the limit.
    offsetBeyond.offset = static_cast<uint16_t>(kMaxReplySize - 2);
    offsetBeyond.data = "abcd";
    Datagram offsetFar;
    // 0xfffc + 4 = 0x10000, one past what a 16-bit offset can hold.
    offsetFar.offset = 0xfffc;
    offsetFar.data = "abcd";
    Datagram emptyWithMore = more({});
    Datagram first = more({});
    first.data = "aaaa";
    Datagram overlapping = more({});
    // Starts at 2 while first covers 0 to 4, so bytes 2 and 3 would arrive twice.
    overlapping.offset = 2;
    overlapping.data = "bbbb";
    Datagram last;
    last.offset = 4;
    last.data = "cc";
    Datagram secondLast;
    // last already ends the reply at 6, so a second final fragment at 8 conflicts with it.
    secondLast.offset = 8;
    secondLast.data = "dd";
    Datagram beyondLast = more({});
    beyondLast.offset = 8;
    beyondLast.data = "dd";
    Datagram earlyLast;
    // last has fixed the end at 6; a final fragment ending at 1 would move the end backwards.
    earlyLast.offset = 0;
    earlyLast.data = "a";
    std::vector<Datagram> tooMany;
    // i runs from 0 to kMaxFragments, giving kMaxFragments + 1 one-byte pieces, so only the final
    // one crosses the limit.
    for (int i = 0; i <= kMaxFragments; ++i) {
        Datagram piece = more({});
        piece.offset = static_cast<uint16_t>(i);
        piece.data = "x";
        tooMany.push_back(piece);
    }
    return {
        {"count beyond the datagram", {shortData}},
        {"datagram cut short", {cut}},
        {"count over a fragment's limit", {countOverLimit}},
        {"offset and count beyond the reply's limit", {offsetBeyond}},
        {"offset far beyond", {offsetFar}},
        {"empty fragment with more to come", {emptyWithMore}},
        {"overlapping fragments", {first, overlapping}},
        {"a second last fragment", {first, last, secondLast}},
        {"a fragment beyond the last", {first, last, beyondLast}},
        {"a last fragment before the end already seen", {last, earlyLast}},
        {"more fragments than a reply may have", tooMany},
    };
}

TEST(ReplyTest, MalformedRepliesAreTurnedAway)
{
    for (const MalformedCase &row : malformedCases()) {
        Reply reply;
        const std::vector<Accepted> outcomes = feed(reply, row.datagrams);
        // Checking that only the last outcome is kMalformed shows the rejection comes from that
        // datagram and not from an earlier one.
        EXPECT_EQ(outcomes.back(), Accepted::kMalformed) << row.name;
        for (size_t i = 0; i + 1 < outcomes.size(); ++i)
            EXPECT_NE(outcomes[i], Accepted::kMalformed) << row.name << " at " << i;
    }
}

// Builds a finished READSTAT reply to association 0 with the given data and checks that a single
// datagram completes it.
Reply completeReply(const std::string &data)
{
    Reply reply;
    expectReply(reply, kOpReadStatus, kSequence, 0);
    Datagram d;
    d.flags = 0x80 | kOpReadStatus;
    d.association = 0;
    d.data = data;
    const std::vector<uint8_t> bytes = encode(d);
    EXPECT_EQ(acceptDatagram(reply, bytes.data(), bytes.size()), Accepted::kComplete);
    return reply;
}

TEST(AssociationsTest, PairsOfIdAndStatus)
{
    // Each entry is four bytes: a big-endian id, then a big-endian status.
    const Reply reply = completeReply(std::string("\x45\x67\x96\x1b\x45\x69\x80\x11", 8));
    std::array<Association, 4> list{};
    ASSERT_EQ(parseAssociations(reply, list.data(), 4), 2);
    EXPECT_EQ(list[0].id, 0x4567);
    EXPECT_EQ(list[0].status, 0x961b);
    EXPECT_EQ(list[1].id, 0x4569);
    EXPECT_EQ(list[1].status, 0x8011);
    EXPECT_EQ(parseAssociations(completeReply(""), list.data(), 4), 0);
}

TEST(AssociationsTest, APartEntryOrMoreThanRoomIsNoList)
{
    std::array<Association, 2> list{};
    // Six bytes hold one and a half entries.
    EXPECT_EQ(parseAssociations(completeReply("abcdef"), list.data(), 2), -1);
    EXPECT_EQ(parseAssociations(completeReply("abcdefgh"), list.data(), 2), 2);
    // Three entries in room for two is refused outright, not cut to two.
    EXPECT_EQ(parseAssociations(completeReply("abcdefghijkl"), list.data(), 2), -1);
}

// The return value of parsePeerVariables is dropped, so tests see only the fields it set.
PeerVariables parsed(const std::string &textIn)
{
    PeerVariables peer;
    parsePeerVariables(textIn.data(), textIn.size(), peer);
    return peer;
}

TEST(VariablesTest, TheBillboardsVariablesAreRead)
{
    // Both ", " and "\r\n" separate entries; rec is not checked, and fine comes from the six
    // decimals of delay.
    const PeerVariables peer =
        parsed("srcadr=127.127.28.1, refid=GPS, stratum=0, hmode=3,\r\nreach=0xff, hpoll=4, "
               "ppoll=6, rec=0xeecd65e7.13282706, reftime=eecd65e6.c0b91f55, delay=0.000000, "
               "offset=-0.001234, jitter=0.000119, srchost=\"SHM(1)\", ntscookies=-1\r\n");
    EXPECT_STREQ(peer.srcadr.data(), "127.127.28.1");
    EXPECT_STREQ(peer.srchost.data(), "SHM(1)");
    EXPECT_STREQ(peer.refid.data(), "GPS");
    EXPECT_EQ(peer.stratum, 0);
    EXPECT_EQ(peer.hmode, 3);
    // 0xff read as hex is 255, written here in octal as 0377.
    EXPECT_EQ(peer.reach, 0377u);
    EXPECT_EQ(peer.hpoll, 4);
    EXPECT_EQ(peer.ppoll, 6);
    EXPECT_EQ(peer.reftime, 0xeecd65e6u);
    EXPECT_TRUE(peer.fine);
    EXPECT_DOUBLE_EQ(peer.offset, -0.001234);
    EXPECT_DOUBLE_EQ(peer.jitter, 0.000119);
    EXPECT_EQ(peer.ntscookies, -1);
}

TEST(VariablesTest, TheSystemsVersionLineIsReadWhole)
{
    EXPECT_STREQ(parsed("version=\"ntpd ntpsec-1.2.2\"\r\n").version.data(), "ntpd ntpsec-1.2.2");
    // Longer than a value holds: cut, and still terminated.
    const std::string longLine(200, 'v');
    // kNameSize - 1 characters are kept and the last slot holds the terminator.
    EXPECT_EQ(strlen(parsed("version=\"" + longLine + "\"").version.data()), kNameSize - 1);
}

TEST(VariablesTest, BadValuesKeepTheDefaults)
{
    const PeerVariables defaults;
    const PeerVariables peer =
        parsed("stratum=999, hmode=x, reach=0x100, hpoll=, reftime=123456789ab.0, delay=ms, "
               "unknown=1, =5, ,,,, noequals, srchost=\"unterminated, refid");
    EXPECT_EQ(peer.stratum, defaults.stratum);
    EXPECT_EQ(peer.hmode, defaults.hmode);
    EXPECT_EQ(peer.reach, defaults.reach);
    EXPECT_EQ(peer.hpoll, defaults.hpoll);
    EXPECT_EQ(peer.reftime, defaults.reftime);
    EXPECT_EQ(peer.delay, defaults.delay);
    // The quote runs to the end of the text.
    EXPECT_STREQ(peer.srchost.data(), "unterminated, refid");
    EXPECT_STREQ(peer.refid.data(), "");
}

// Four decimals are shown when the delay comes with ntpd's six or more.
TEST(VariablesTest, TheDelaysDecimalsSetThePrecision)
{
    // The third row shows that only the decimals of delay count: offset's six do not set fine.
    struct Case {
        const char *text;
        bool fine;
    };
    for (const Case &c : std::vector<Case>{{"delay=0.000000", true},
                                           {"delay=1234.5678901", true},
                                           {"delay=0.12345, offset=0.123456", false},
                                           {"delay=1", false},
                                           {"offset=0.000000", false},
                                           {"delay=.000000", true}})
        EXPECT_EQ(parsed(c.text).fine, c.fine) << c.text;
}

TEST(VariablesTest, LongValuesAreCutAndEmbeddedNulsRefused)
{
    const std::string longName(200, 'n');
    PeerVariables peer = parsed("srcadr=" + longName);
    EXPECT_EQ(strlen(peer.srcadr.data()), kNameSize - 1);
    // The explicit length of 21 keeps the embedded NUL; refid is refused, but parsing still goes
    // on to stratum.
    peer = parsed(std::string("refid=GP\0S, stratum=1", 21));
    EXPECT_STREQ(peer.refid.data(), "");
    EXPECT_EQ(peer.stratum, 1);
}

}  // namespace
