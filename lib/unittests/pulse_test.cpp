// The pulse settings' values: what each names, and what names nothing.
#include "vyrutil.h"

#include <gtest/gtest.h>

namespace {

using vyr::PulseEdge;
using vyr::PulseLine;

// Each case starts the line at CTS, so a refused value must return false and also leave the output
// as it was. Matching is exact and case-sensitive: "DCD", "cd", "dcd " with a trailing space, the
// empty string and "ri" are all refused.
TEST(PulseSettings, LineValues)
{
    struct Case {
        const char *value;
        bool known;
        PulseLine line;  // what line holds afterwards, starting from CTS
    };
    const Case cases[] = {
        {"dsr", true, PulseLine::kDsr}, {"dcd", true, PulseLine::kDcd},
        {"cts", true, PulseLine::kCts}, {"DCD", false, PulseLine::kCts},
        {"cd", false, PulseLine::kCts}, {"dcd ", false, PulseLine::kCts},
        {"", false, PulseLine::kCts},   {"ri", false, PulseLine::kCts},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        PulseLine line = PulseLine::kCts;
        EXPECT_EQ(vyr::parsePulseLine(c.value, line), c.known);
        EXPECT_EQ(line, c.line);
    }
    // The display names are upper case, unlike the lower-case values the parser accepts.
    EXPECT_STREQ(vyr::pulseLineName(PulseLine::kDsr), "DSR");
    EXPECT_STREQ(vyr::pulseLineName(PulseLine::kDcd), "DCD");
    EXPECT_STREQ(vyr::pulseLineName(PulseLine::kCts), "CTS");
}

TEST(PulseSettings, EdgeValues)
{
    PulseEdge edge = PulseEdge::kAssert;
    EXPECT_TRUE(vyr::parsePulseEdge("clear", edge));
    EXPECT_EQ(edge, PulseEdge::kClear);
    EXPECT_TRUE(vyr::parsePulseEdge("assert", edge));
    EXPECT_EQ(edge, PulseEdge::kAssert);
    // After the "assert" parse, edge holds kAssert, so each unknown value must return false and
    // keep it. "CLEAR" shows that matching is case-sensitive, and "clear2" shows that a known
    // prefix is not enough.
    for (const char *unknown : {"CLEAR", "falling", "clear2", ""}) {
        SCOPED_TRACE(unknown);
        EXPECT_FALSE(vyr::parsePulseEdge(unknown, edge));
        EXPECT_EQ(edge, PulseEdge::kAssert);
    }
    // The setting strings are the same lower-case words the parser takes, so they parse back to
    // the same edge.
    EXPECT_STREQ(vyr::pulseEdgeSetting(PulseEdge::kAssert), "assert");
    EXPECT_STREQ(vyr::pulseEdgeSetting(PulseEdge::kClear), "clear");
}

}  // namespace
