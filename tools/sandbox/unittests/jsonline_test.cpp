// jsonline_test.cpp - the JSON records the tools hand to the harness.
#include "jsonline.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonLine, FieldsInOrderWithEscapes)
{
    vyrtools::JsonLine line;
    line.field("n", int64_t{-3});
    line.field("t", 1.5);
    const char text[] = "a\"b\\c\n\x01\xe9";
    line.field("s", text, sizeof(text));
    line.nullField("p");
    line.boolField("b", true);
    // finish(true) closes the brace and adds a line feed; the expected text shows the double
    // printed with six decimals.
    ASSERT_TRUE(line.finish(true));
    EXPECT_EQ(std::string(line.data(), line.size()),
              "{\"n\":-3,\"t\":1.500000,\"s\":\"a\\\"b\\\\c\\u000a\\u0001\\u00e9\",\"p\":null,"
              "\"b\":true}\n");
}

TEST(JsonLine, TextStopsAtSizeOrNul)
{
    vyrtools::JsonLine line;
    // Length 3 cuts "abcdef" to "abc". The NUL in "xy\0z" ends that field before its size does.
    line.field("a", "abcdef", 3);
    line.field("b", "xy\0z", 4);
    ASSERT_TRUE(line.finish(false));
    EXPECT_EQ(std::string(line.data(), line.size()), "{\"a\":\"abc\",\"b\":\"xy\"}");
}

TEST(JsonLine, OverflowIsReported)
{
    // A value of kCapacity bytes cannot fit alongside the braces and key, so finish must report
    // failure.
    static std::string big(vyrtools::JsonLine::kCapacity, 'x');
    static vyrtools::JsonLine line;  // 64 KiB: kept off the stack
    line.field("big", big.data(), big.size());
    EXPECT_FALSE(line.finish(true));
}

}  // namespace
