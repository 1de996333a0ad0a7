// Text utilities: the edge behaviour the settings reader and satrefd rely on.
#include "vyrbase.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

TEST(Text, EqualityIsExactAndCaseSensitive)
{
    // Results are 1 or 0, and a strict prefix is unequal in either direction.
    EXPECT_EQ(str_equal("", ""), 1);
    EXPECT_EQ(str_equal("a", "A"), 0);
    EXPECT_EQ(str_equal("abc", "abc"), 1);
    EXPECT_EQ(str_equal("abc", "abcd"), 0);
    EXPECT_EQ(str_equal("abcd", "abc"), 0);
}

TEST(Text, NoCaseEqualIsAPrefixRule)
{
    struct Case {
        const char *first, *second;
        int expected;
    };
    // The first argument must be a non-empty, case-insensitive prefix of the second. "ip" matches
    // "IPADDR0" but not the reverse, and an empty first argument never matches. '[' and '{' differ
    // by the same bit as the two cases of a letter, yet they do not match, so only letters are
    // folded.
    for (const Case &c : std::vector<Case>{{"", "", 0},
                                           {"", "abc", 0},
                                           {"ip", "IPADDR0", 1},
                                           {"IPADDR0", "ip", 0},
                                           {"abc", "ABCDEF", 1},
                                           {"ABCDEF", "abc", 0},
                                           {"deb", "DEBUG", 1},
                                           {"debugx", "DEBUG", 0},
                                           {"a[", "A{", 0}})
        EXPECT_EQ(str_nocase_equal(c.first, c.second), c.expected) << c.first << " / " << c.second;
}

TEST(Text, CopyIsBoundedAndTerminated)
{
    std::array<char, 8> out{};
    out.fill('x');
    // A null source yields an empty string, and size 1 leaves room only for the terminator.
    str_cpy(out.data(), nullptr, out.size());
    EXPECT_STREQ(out.data(), "");
    str_cpy(out.data(), "abcdef", 1);
    EXPECT_STREQ(out.data(), "");
    // The size counts the terminator, so size 4 copies three characters and out[4] keeps its 'x'.
    str_cpy(out.data(), "abcdef", 4);
    EXPECT_STREQ(out.data(), "abc");
    EXPECT_EQ(out[4], 'x') << "nothing written past the size";
    str_cpy(out.data(), "abcdef", out.size());
    EXPECT_STREQ(out.data(), "abcdef");
}

TEST(Text, AppendKeepsOneMoreByteFree)
{
    struct Case {
        const char *start, *tail;
        size_t size;
        const char *expected;
    };
    // The size is that of the whole buffer, and the result stays at most size - 2 characters long.
    // With size 4, an empty start gains "ab" and "xy" gains nothing.
    for (const Case &c : std::vector<Case>{{"/dev/", "ttyS0", 64, "/dev/ttyS0"},
                                           {"", "abc", 3, "a"},
                                           {"", "abc", 4, "ab"},
                                           {"xy", "abc", 4, "xy"},
                                           {"xyz", "abc", 4, "xyz"},
                                           {"/dev/", nullptr, 64, ""}}) {
        std::array<char, 64> out{};
        str_cpy(out.data(), c.start, out.size());
        str_cat(out.data(), c.tail, c.size);
        EXPECT_STREQ(out.data(), c.expected) << c.start << " + " << (c.tail ? c.tail : "(null)");
    }
    std::array<char, 64> longest{};
    // A 64-byte buffer takes 62 characters.
    str_cat(longest.data(), std::string(100, 'a').c_str(), longest.size());
    EXPECT_EQ(std::string(longest.data()).size(), 62u);
}

TEST(Text, NumtokCountsFieldsNotTrailingDelimiter)
{
    struct Case {
        const char *text;
        unsigned expected;
    };
    // The count is the number of delimiters plus one, except that a trailing delimiter adds
    // nothing: "," gives 1 and ",," gives 2.
    for (const Case &c : std::vector<Case>{{"", 1},
                                           {"a", 1},
                                           {",", 1},
                                           {"a,b", 2},
                                           {"a,b,", 2},
                                           {",a", 2},
                                           {"a,,b", 3},
                                           {",,", 2},
                                           {"$GPRMC,1,2,3,4,5,6,7,8,9,10,11*00", 12}})
        EXPECT_EQ(numtok(c.text, ','), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(numtok("$GPRMC,a,b,", ','), numtok("$GPRMC,a,b", ','));
}

// text is taken by value because the tokenizer writes terminators into the buffer it splits.
std::vector<std::string> splitAll(std::string text, char delim)
{
    std::vector<std::string> fields;
    char *pos = nullptr;
    for (char *field = safe_strtok(text.data(), delim, &pos); field != nullptr;
         field = safe_strtok(nullptr, delim, &pos))
        fields.emplace_back(field);
    return fields;
}

TEST(Text, TokenizerMergesEmptyFields)
{
    using Fields = std::vector<std::string>;
    // A run of delimiters acts as one, and leading or trailing ones yield no empty fields.
    EXPECT_EQ(splitAll("a,,b", ','), (Fields{"a", "b"}));
    EXPECT_EQ(splitAll(",,a,b,,", ','), (Fields{"a", "b"}));
    EXPECT_EQ(splitAll(",,,", ','), Fields{});
    EXPECT_EQ(splitAll("", ','), Fields{});
    EXPECT_EQ(splitAll("$GPRMC*4F", '*'), (Fields{"$GPRMC", "4F"}));
}

TEST(Text, TokenizerStateLivesInThePositionPointer)
{
    char commas[] = ",,,";
    char *pos = commas;
    // A text made only of delimiters returns null at once and sets the position to null.
    EXPECT_EQ(safe_strtok(commas, ',', &pos), nullptr);
    EXPECT_EQ(pos, nullptr);

    char text[] = "a,b";
    EXPECT_STREQ(safe_strtok(text, ',', &pos), "a");
    // Each field is ended by overwriting its delimiter in the caller's buffer.
    EXPECT_STREQ(text, "a") << "the first field reads as a string by itself";
    EXPECT_STREQ(safe_strtok(nullptr, ',', &pos), "b");
    // Once the text is used up, every further call returns null.
    EXPECT_EQ(safe_strtok(nullptr, ',', &pos), nullptr);
    EXPECT_EQ(safe_strtok(nullptr, ',', &pos), nullptr);

    // Two splits interleaved do not disturb each other.
    char one[] = "1,2";
    char two[] = "x;y";
    char *posOne = nullptr;
    char *posTwo = nullptr;
    // Each split keeps its own position pointer, so calls on two buffers can alternate.
    EXPECT_STREQ(safe_strtok(one, ',', &posOne), "1");
    EXPECT_STREQ(safe_strtok(two, ';', &posTwo), "x");
    EXPECT_STREQ(safe_strtok(nullptr, ',', &posOne), "2");
    EXPECT_STREQ(safe_strtok(nullptr, ';', &posTwo), "y");
}

TEST(Text, IsnumAcceptsOnlyDigitRuns)
{
    // Only a non-empty run of digits passes, and leading zeros are fine. Null, empty, signs,
    // spaces and decimal points are refused.
    EXPECT_EQ(isnum(nullptr), 0);
    EXPECT_EQ(isnum(""), 0);
    EXPECT_EQ(isnum("007"), 1);
    EXPECT_EQ(isnum("-1"), 0);
    EXPECT_EQ(isnum("1 "), 0);
    EXPECT_EQ(isnum("1.5"), 0);
    EXPECT_EQ(isnum("+1"), 0);
}

}  // namespace
