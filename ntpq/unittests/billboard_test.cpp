// billboard_test.cpp - the peers billboard, column for column as the
// distribution's ntpq lays it out.
#include "ntpq.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// 2026-12-16 19:32:55 UTC, and the same moment as an NTP timestamp's seconds.
constexpr time_t kNow = 1797449575;
// kNow and kNowNtp name the same moment, so a reftime of kNowNtp - n is n seconds old and "when"
// shows n.
constexpr NtpSeconds kNowNtp = 0xeecd65e7;

std::string ms(double value, bool fine)
{
    std::array<char, 32> out{};
    formatMilliseconds(value, fine, out.data(), out.size());
    return out.data();
}

std::string interval(long long seconds)
{
    std::array<char, 32> out{};
    formatInterval(seconds, out.data(), out.size());
    return out.data();
}

// Builds a reference clock: stratum 0, hmode 3, fine set. The expected lines show srchost as
// remote and 'l' as its type.
PeerVariables clock(const char *host, const char *refid)
{
    PeerVariables peer;
    snprintf(peer.srcadr.data(), peer.srcadr.size(), "127.127.28.1");
    snprintf(peer.srchost.data(), peer.srchost.size(), "%s", host);
    snprintf(peer.refid.data(), peer.refid.size(), "%s", refid);
    peer.stratum = 0;
    peer.hmode = 3;
    peer.fine = true;
    return peer;
}

// The unreachable case built here expects poll 64 from hpoll 6 with ppoll 99.
PeerVariables server(const char *address, const char *refid, int stratum)
{
    PeerVariables peer;
    snprintf(peer.srcadr.data(), peer.srcadr.size(), "%s", address);
    snprintf(peer.refid.data(), peer.refid.size(), "%s", refid);
    peer.stratum = stratum;
    peer.hmode = 3;
    peer.hpoll = 6;
    peer.ppoll = 99;
    return peer;
}

std::string lineOf(uint16_t status, const PeerVariables &peer)
{
    Line line{};
    peerLine(status, peer, kNow, line);
    return line.data();
}

// Heading and rule are both 79 characters before the line feed.
TEST(BillboardTest, HeadingAndRule)
{
    Line heading{};
    Line rule{};
    billboardHeading(heading, rule);
    EXPECT_STREQ(
        heading.data(),
        "     remote           refid      st t when poll reach   delay   offset   jitter\n");
    EXPECT_EQ(std::string(rule.data()), std::string(79, '=') + "\n");
}

// The select field is bits 8 to 10 of the status word: select 6 gives '*', 0 a blank.
TEST(BillboardTest, TallyCodesFromTheSelectField)
{
    const std::string codes = " x.-+#*o";
    for (uint16_t select = 0; select < 8; ++select)
        EXPECT_EQ(tallyCode(static_cast<uint16_t>(0x9014 | (select << 8))), codes[select]);
}

// By the select bits, 0x961b gives '*', 0x971b 'o', 0x9424 '+', and 0x801b and 0x8011 a blank.
// Refids of stratum 0 and 16 are shown between dots; stratum 2's is shown plain.
TEST(BillboardTest, LinesAsTheDistributionsNtpqPrintsThem)
{
    PeerVariables gps = clock("SHM(1)", "GPS");
    // Octal 0377 is printed as "377", 017 as "17".
    gps.reach = 0377;
    gps.reftime = kNowNtp - 1;
    gps.offset = 0.0012;
    gps.jitter = 0.000119;
    PeerVariables silentClock = clock("SHM(1)", "GPS");
    silentClock.jitter = 0.000119;
    PeerVariables pps = clock("PPS(0)", "PPS");
    pps.hpoll = 4;
    pps.ppoll = 4;
    pps.reach = 017;
    pps.reftime = kNowNtp - 9;
    pps.offset = -0.000421;
    PeerVariables unreachable = server("192.0.2.77", "INIT", 16);
    unreachable.jitter = 0.000119;
    unreachable.fine = true;
    PeerVariables upstream = server("198.51.100.9", "203.0.113.5", 2);
    upstream.reach = 0377;
    upstream.hpoll = 10;
    upstream.ppoll = 10;
    // 3100 seconds is past 2048, so "when" is given in minutes, and this line expects "52m".
    upstream.reftime = kNowNtp - 3100;
    // fine stays false here, so the values get three decimals: 0.412 as "0.412", -12.3456 as
    // "-12.346".
    upstream.delay = 0.412;
    upstream.offset = -12.3456;
    upstream.jitter = 1234.5678;

    struct Case {
        uint16_t status;
        PeerVariables peer;
        const char *line;
    };
    for (const Case &c : std::vector<Case>{
             {0x961b, gps,
              "*SHM(1)          .GPS.            0 l    1    1  377   0.0000   0.0012   0.0001\n"},
             {0x801b, silentClock,
              " SHM(1)          .GPS.            0 l    -    1    0   0.0000   0.0000   0.0001\n"},
             {0x971b, pps,
              "oPPS(0)          .PPS.            0 l    9   16   17   0.0000  -0.0004   0.0000\n"},
             {0x8011, unreachable,
              " 192.0.2.77      .INIT.          16 u    -   64    0   0.0000   0.0000   0.0001\n"},
             {0x9424, upstream,
              "+198.51.100.9    203.0.113.5      2 u  52m 1024  377    0.412  -12.346 1234.568\n"},
         })
        EXPECT_EQ(lineOf(c.status, c.peer), c.line);
}

// Index 36 is the type column. POOL as refid gives 'p', and an NTS cookie count shows as a digit,
// 12 expecting '8'.
TEST(BillboardTest, TypeColumn)
{
    struct Case {
        int hmode;
        int cookies;
        const char *refid;
        char type;
    };
    for (const Case &c : std::vector<Case>{{1, -1, "INIT", 's'},
                                           {2, -1, "INIT", 's'},
                                           {3, -1, "INIT", 'u'},
                                           {3, -1, "POOL", 'p'},
                                           {3, 4, "INIT", '4'},
                                           {3, 12, "INIT", '8'},
                                           {5, -1, "INIT", 'B'},
                                           {6, -1, "INIT", 'b'},
                                           {0, -1, "INIT", '-'}}) {
        PeerVariables peer = server("192.0.2.1", c.refid, 16);
        peer.hmode = c.hmode;
        peer.ntscookies = c.cookies;
        EXPECT_EQ(lineOf(0x8011, peer)[36], c.type) << c.hmode << " " << c.cookies;
    }
    EXPECT_EQ(lineOf(0x8011, clock("SHM(1)", "GPS"))[36], 'l');
}

// Every text is filled to 63 characters and the numbers are extreme. Only the line feed and the
// length below kLineSize are checked.
TEST(BillboardTest, HostileValuesKeepTheLineWithinItsBuffer)
{
    PeerVariables peer = server("", "", 255);
    peer.srcadr.fill('a');
    peer.srcadr.back() = '\0';
    peer.refid.fill('r');
    peer.refid.back() = '\0';
    peer.hpoll = -128;
    peer.ppoll = 127;
    peer.reftime = 1;
    peer.delay = std::numeric_limits<double>::infinity();
    peer.offset = -1e300;
    peer.jitter = std::nan("");
    const std::string line = lineOf(0xffff, peer);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_LT(line.size(), kLineSize);
}

// Four decimals (three unless fine) while they fit, fewer as the value grows.
TEST(FormatTest, MillisecondsKeepEightCharacters)
{
    struct Case {
        double value;
        const char *fine;
        const char *coarse;
    };
    // The eight-character width sets the decimals. 999.99994 fine is "999.9999", but coarse it
    // rounds to 1000.000. Past six integer digits no point is left, and NaN is "nan",
    // right-aligned.
    for (const Case &c : std::vector<Case>{
             {0.0, "  0.0000", "   0.000"},       {0.00005, "  0.0001", "   0.000"},
             {0.412, "  0.4120", "   0.412"},     {999.99994, "999.9999", "1000.000"},
             {1000.0, "1000.000", "1000.000"},    {9999.9994, "9999.999", "9999.999"},
             {10000.0, "10000.00", "10000.00"},   {99999.994, "99999.99", "99999.99"},
             {100000.0, "100000.0", "100000.0"},  {999999.94, "999999.9", "999999.9"},
             {1000000.0, " 1000000", " 1000000"}, {1234567.8, " 1234567", " 1234567"},
             {-0.0001, " -0.0001", "  -0.000"},   {-12.3456, "-12.3456", " -12.346"},
             {-99.99994, "-99.9999", "-100.000"}, {-100.5, "-100.500", "-100.500"},
             {-999.9994, "-999.999", "-999.999"}, {-1000.0, "-1000.00", "-1000.00"},
             {-9999.994, "-9999.99", "-9999.99"}, {-10000.0, "-10000.0", "-10000.0"},
             {-99999.94, "-99999.9", "-99999.9"}, {-100000.0, " -100000", " -100000"},
             {-123456.7, " -123456", " -123456"}, {std::nan(""), "     nan", "     nan"},
         }) {
        EXPECT_EQ(ms(c.value, true), c.fine) << c.value;
        EXPECT_EQ(ms(c.value, false), c.coarse) << c.value;
    }
}

TEST(FormatTest, IntervalsInSecondsMinutesHoursAndDays)
{
    struct Case {
        long long seconds;
        const char *text;
    };
    // 2048 is the last value shown in seconds. 347430 is the last shown in hours; one second more
    // gives days. Zero and negative values give "-".
    for (const Case &c : std::vector<Case>{{-5, "-"},
                                           {0, "-"},
                                           {1, "1"},
                                           {2048, "2048"},
                                           {2049, "34m"},
                                           {17999, "300m"},
                                           {18060, "5h"},
                                           {347430, "96h"},
                                           {347431, "4d"},
                                           {131072, "36h"},
                                           {100LL * 86400, "100d"}})
        EXPECT_EQ(interval(c.seconds), c.text) << c.seconds;
}

}  // namespace
