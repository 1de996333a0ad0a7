// syslog_parse_test.cpp - the listener's reading of syslog datagrams.
#include "syslog_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Holds owned copies of the parsed parts, because SyslogRecord only points into the datagram.
struct Parsed {
    int facility;
    int level;
    std::string ident;
    long pid;
    std::string text;
};

Parsed parse(const std::string &datagram)
{
    vyrsim::SyslogRecord r = vyrsim::parseSyslog(datagram.data(), datagram.size());
    // A record without a tag has a null ident, read here as "".
    return {r.facility, r.level, std::string(r.ident != nullptr ? r.ident : "", r.identLength),
            r.pid, std::string(r.text, r.textLength)};
}

TEST(SyslogParse, GlibcFormWithPid)
{
    // LOG_DAEMON (3) | LOG_WARNING (4) = 28
    Parsed p = parse("<28>Dec 15 11:48:02 satrefd[42]: Unable to set realtime scheduling");
    // 28 = 3 * 8 + 4, which gives facility 3 and level 4.
    EXPECT_EQ(p.facility, 3);
    EXPECT_EQ(p.level, 4);
    EXPECT_EQ(p.ident, "satrefd");
    EXPECT_EQ(p.pid, 42);
    EXPECT_EQ(p.text, "Unable to set realtime scheduling");
}

TEST(SyslogParse, SingleDigitDayAndNoPid)
{
    // The space-padded day still matches the 16-byte stamp. 30 = 3 * 8 + 6 gives level 6, and
    // without brackets pid stays -1.
    Parsed p = parse("<30>Jan  5 01:02:03 syncwarden: Sync Warden started.");
    EXPECT_EQ(p.level, 6);
    EXPECT_EQ(p.ident, "syncwarden");
    EXPECT_EQ(p.pid, -1);
    EXPECT_EQ(p.text, "Sync Warden started.");
}

TEST(SyslogParse, TextKeepsColonsAndBracketsAndLosesTrailingLineFeeds)
{
    // The length is given because the literal holds NULs: 41 bytes of message, then two line feeds
    // and two NULs, all of which are stripped.
    Parsed p = parse(std::string("<31>Jan 15 01:02:03 clockset[7]: a: [b] c\n\n\0\0", 45));
    EXPECT_EQ(p.ident, "clockset");
    EXPECT_EQ(p.pid, 7);
    // Only the first colon closes the tag, so the later colon and brackets stay in the text.
    EXPECT_EQ(p.text, "a: [b] c");
}

TEST(SyslogParse, MissingOrBrokenPartsLeaveTheRestAsText)
{
    struct Case {
        const char *datagram;
        int level;
        const char *ident;
        long pid;
        const char *text;
    };
    // Each broken part consumes nothing. A missing priority leaves level 5, "<999>" stays in the
    // text, and a tag with a space, a non-digit pid or no colon after ']' stays text too.
    const Case cases[] = {
        {"no priority at all", 5, "", -1, "no priority at all"},
        {"<999>too big: x", 5, "", -1, "<999>too big: x"},
        {"<3>Jan 15 01:02:03 two words: x", 3, "", -1, "two words: x"},
        {"<3>ident[12x]: x", 3, "", -1, "ident[12x]: x"},
        {"<3>ident[12]", 3, "", -1, "ident[12]"},
        {"<6>", 6, "", -1, ""},
        {"<6>x:", 6, "x", -1, ""},
    };
    // Each failed expectation also prints the datagram, to name the case.
    for (const Case &c : cases) {
        Parsed p = parse(c.datagram);
        EXPECT_EQ(p.level, c.level) << c.datagram;
        EXPECT_EQ(p.ident, c.ident) << c.datagram;
        EXPECT_EQ(p.pid, c.pid) << c.datagram;
        EXPECT_EQ(p.text, c.text) << c.datagram;
    }
}

}  // namespace
