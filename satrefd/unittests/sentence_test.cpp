// Sentence handler: field count, checksum, identifier, talker markers,
// field extraction, the date rules and the effects that follow.
#include "fake_effects.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 15 June 2024, 12:00:00 UTC.
constexpr time_t kNoon = 1718452800;
// An RMC body with eleven commas, lacking the "$" and the checksum; the checksum cases below build
// the same sentence by hand from "$" and kFull.
const std::string kFull = "GPRMC,120000,A,4807.038,N,01131.000,E,022.4,084.4,150624,003.1,W";

// The daemon's flag paths. Tests reach them only through flagPath, which maps each into the test's
// own area, as the "/etc" use further down shows.
constexpr char kContact[] = "/tmp/gpsant";
constexpr char kValid[] = "/tmp/gpsvalid";
constexpr char kFixSeen[] = "/tmp/_gps";
constexpr char kGpMarker[] = "/tmp/_GPRMC";
constexpr char kGnMarker[] = "/tmp/_GNRMC";
// Long ago: a flag file stamped now is told apart from one left this old.
constexpr time_t kStale = 1000000000;

// A file of the daemon's own at a flag's path, as an earlier line left it.
void plantStale(const char *flag, const std::string &text = "")
{
    // Writes the text (empty by default), then sets both access and modification times back to
    // kStale, so touched can see any later stamp. A failing ASSERT here returns only from this
    // helper.
    const std::string path = flagPath(flag);
    std::ofstream(path) << text;
    const timespec times[2] = {{kStale, 0}, {kStale, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A regular file of the daemon's own, stamped since it was planted.
bool touched(const char *flag)
{
    struct stat info = {};
    // lstat does not follow links, so a link at the path never counts as touched, even if its
    // target was stamped. The file must also be regular, owned by the effective user and newer
    // than kStale.
    return lstat(flagPath(flag).c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           info.st_uid == geteuid() && info.st_mtime > kStale;
}

bool absent(const char *flag)
{
    struct stat info = {};
    // Any lstat failure counts as absent; a dangling link is present.
    return lstat(flagPath(flag).c_str(), &info) != 0;
}

// A marker's content, or nothing when it is absent.
std::optional<std::string> marker(const char *flag)
{
    if (absent(flag))
        return std::nullopt;
    std::ifstream in(flagPath(flag));
    std::stringstream text;
    text << in.rdbuf();
    // A present but empty marker yields "", which the tests read as rewritten.
    return text.str();
}

class SentenceTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }

    // A fresh daemon, with a valid-fix flag left from before: the tests see
    // it refreshed by a fix and removed by anything else.
    static void reset()
    {
        // reset also clears g_debug and g_verboseMode, as the quiet-mode tests rely on.
        resetDaemonState();
        plantStale(kValid);
    }

    // A valid fix whose pulse comes right on time.
    void expectEdgeAfter(time_t fixSeconds)
    {
        // The edge lands 1.0002 s after the fix second. The valid-fix test then expects a sample
        // clock time of exactly kNoon + 1 with 0 microseconds.
        g_record.edges.push_back(stampAt(static_cast<double>(fixSeconds) + 1.0002));
    }

    // Any rejection has three consequences checked together: the valid flag is gone, a log6 line
    // names the shown text, and no sample is fed.
    void expectRejected(const std::string &shown)
    {
        EXPECT_TRUE(absent(kValid));
        EXPECT_TRUE(g_record.has("log6 Invalid GPS data received (" + shown + ")"))
            << ::testing::PrintToString(g_record.events);
        EXPECT_TRUE(g_record.samples.empty());
    }
};

TEST_F(SentenceTest, EveryLineTouchesTheAntennaFlag)
{
    feedLine("garbage");
    EXPECT_TRUE(touched(kContact)) << "created";
    plantStale(kContact);
    feedLine("garbage");
    EXPECT_TRUE(touched(kContact)) << "stamped";
}

TEST_F(SentenceTest, OnlyTheTwoRmcFieldCountsAreDecoded)
{
    struct Case {
        const char *name;
        std::string body;
        bool accepted;
    };
    // Only 11 or 12 commas are decoded. Other counts get the panel error, exactly one
    // rejection-log entry and the usual rejection consequences.
    const Case cases[] = {
        {"11 commas, no mode indicator", kFull, true},
        {"12 commas, mode indicator", kFull + ",A", true},
        {"13 commas, navigational status", kFull + ",A,V", false},
        {"10 commas", "GPRMC,120000,A,4807.038,N,01131.000,E,022.4,084.4,150624,003.1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh daemon, since an accepted case leaves flags and a sample behind.
        reset();
        expectEdgeAfter(kNoon);
        std::string sentence = withChecksum(c.body);
        feedLine(sentence);
        if (c.accepted) {
            ASSERT_EQ(g_record.samples.size(), 1u);
            EXPECT_TRUE(g_record.with("line5 GPS Data Error").empty());
        } else {
            EXPECT_TRUE(g_record.has("line5 GPS Data Error"));
            EXPECT_EQ(g_record.with("reject ").size(), 1u);
            expectRejected(sentence);
        }
    }
}

TEST_F(SentenceTest, TrailingCommaOpensNoField)
{
    // A trailing comma with nothing after it opens no field. Twelve commas ending in one count as
    // 11 and pass, while eleven ending in one count as 10 and fail.
    EXPECT_TRUE(hasRmcFieldCount("$GPRMC,a,b,c,d,e,f,g,h,i,j,k,"));
    EXPECT_TRUE(hasRmcFieldCount("$GPRMC,a,b,c,d,e,f,g,h,i,j,k"));
    EXPECT_FALSE(hasRmcFieldCount("$GPRMC,a,b,c,d,e,f,g,h,i,j,"));
}

TEST_F(SentenceTest, ChecksumForms)
{
    // Lower-cases everything, then restores the body, so only the hex digits differ; the ASSERT
    // makes sure at least one digit is a letter.
    const std::string good = withChecksum(kFull);
    std::string lower = good;
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lower.replace(0, lower.find('*'), good.substr(0, good.find('*')));
    ASSERT_NE(lower, good) << "the checksum needs a letter digit";
    struct Case {
        const char *name;
        std::string sentence;
        bool matches;
    };
    // A body with a byte of 128 or more whose true sum is stated correctly.
    std::string high = "GPRMC,120000,A,4807.038,N,01131.000,E,022.4,084.4,150624,003.1,\xC1";
    const Case cases[] = {
        {"upper-case digits", good, true},
        {"extra characters after the digits", good + "XYZ", true},
        {"lower-case digits", lower, false},
        {"no asterisk", "$" + kFull, false},
        {"asterisk without digits", "$" + kFull + "*", false},
        {"wrong digits", "$" + kFull + "*00", false},
        {"sum of 128 or more never matches", withChecksum(high), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // checksumMatches takes a non-const char*, so each case gets its own NUL-terminated copy.
        std::vector<char> line(c.sentence.begin(), c.sentence.end());
        line.push_back('\0');
        EXPECT_EQ(checksumMatches(line.data()), c.matches);
    }
}

TEST_F(SentenceTest, ChecksumDigitValues)
{
    // Only '0'-'9' and 'A'-'F' have values; lower-case hex, other letters, space and NUL all give
    // 0.
    const std::pair<char, int> cases[] = {{'0', 0}, {'1', 1}, {'9', 9}, {'A', 10}, {'F', 15},
                                          {'G', 0}, {'a', 0}, {'f', 0}, {' ', 0},  {'\0', 0}};
    for (auto [c, value] : cases)
        EXPECT_EQ(checksumDigit(c), value) << static_cast<int>(c);
}

TEST_F(SentenceTest, ChecksumFailureIsLoggedUpToTheAsteriskWithoutPanelOrLogEntry)
{
    g_debug = 1;
    feedLine("$" + kFull + "*00");
    expectRejected("$" + kFull);
    EXPECT_TRUE(g_record.has("log7 Invalid checksum for GPS string."));
    // A checksum failure writes no panel line and no rejection-log entry, unlike a field-count
    // failure.
    EXPECT_TRUE(g_record.with("line").empty());
    EXPECT_TRUE(g_record.with("reject").empty());

    // Without an asterisk the whole line is shown.
    reset();
    // After reset g_debug is 0 again, so no log7 text is expected.
    feedLine("$" + kFull);
    expectRejected("$" + kFull);
    EXPECT_TRUE(g_record.with("log7").empty()) << "checksum detail only in debug mode";
}

TEST_F(SentenceTest, IdentifierMustBeAnRmcOfEitherTalker)
{
    const std::string gsv = "GPGSV,3,1,11,03,03,111,00,04,15,270,00";
    // Twelve fields means eleven commas, so the GSV sentence passes the count check and only its
    // identifier rejects it.
    ASSERT_EQ(numtok(gsv.c_str(), ','), 12u);
    for (const std::string &body :
         {gsv, std::string("gprmc") + kFull.substr(5), std::string("GPRMCX") + kFull.substr(5)}) {
        SCOPED_TRACE(body);
        reset();
        feedLine(withChecksum(body));
        // Both the rejection entry and the log show only the identifier, the text before the first
        // comma.
        std::string identifier = "$" + body.substr(0, body.find(','));
        EXPECT_TRUE(g_record.has("line5 GPS String Error"));
        auto entries = g_record.with("reject ");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_NE(entries[0].find("] " + identifier + "\n"), std::string::npos) << entries[0];
        expectRejected(identifier);
        // A rejected sentence writes no talker marker.
        EXPECT_TRUE(g_record.with("marker").empty());
    }
}

TEST_F(SentenceTest, TalkerMarkersFollowTheTalker)
{
    const std::string gn = "GN" + kFull.substr(2);
    struct Step {
        std::string body;
        std::optional<std::string> gp, gn;  // the markers afterwards; "" rewritten, "x" kept
    };
    const Step steps[] = {
        {kFull, "", std::nullopt},  // the first always writes its marker
        {kFull, "x", std::nullopt}, {gn, std::nullopt, ""},
        {gn, std::nullopt, "x"},    {kFull, "", std::nullopt},
    };
    plantStale(kGpMarker);
    plantStale(kGnMarker);
    // Every marker still present is re-planted as a stale "x" first. Afterwards, "" means the step
    // rewrote it, "x" means it was left alone, and nullopt means it was removed. The steps show a
    // marker rewritten only when the talker changes, with the other talker's marker removed.
    for (const Step &step : steps) {
        for (const char *flag : {kGpMarker, kGnMarker}) {
            if (!absent(flag))
                plantStale(flag, "x");
        }
        feedLine(withChecksum(step.body));
        EXPECT_EQ(marker(kGpMarker), step.gp) << step.body;
        EXPECT_EQ(marker(kGnMarker), step.gn) << step.body;
    }
    // The last accepted talker's identifier, held across sentences.
    EXPECT_STREQ(g_lastTalker, "GPRMC");
}

TEST_F(SentenceTest, StatusLineNamesTheTalkerForCurrentDates)
{
    feedLine(withChecksum("GN" + kFull.substr(2)));
    EXPECT_TRUE(g_record.has("line5 GPS GNRMC Data OK"));
    feedLine(withChecksum(kFull));
    EXPECT_TRUE(g_record.has("line5 GPS GPRMC Data OK"));
}

TEST_F(SentenceTest, DateRules)
{
    struct Case {
        const char *date;
        int year, month, day;  // as the broken-down time holds them
        bool old;
    };
    // tm_year counts from 1900 and tm_mon from 0. Years 80 to 99 map to the 1900s and 00 to 79 to
    // the 2000s. In these cases year fields 00 and 22 are old, while 23, 79, 80 and 99 are not.
    const Case cases[] = {
        {"311299", 99, 11, 31, false},  // 31 December 1999
        {"010100", 100, 0, 1, true},    // 1 January 2000
        {"150679", 179, 5, 15, false},  // 15 June 2079
        {"010180", 80, 0, 1, false},    // 1 January 1980
        {"010122", 122, 0, 1, true},   {"010123", 123, 0, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.date);
        uint64_t date = 0;
        ASSERT_TRUE(parseFixDate(c.date, date));
        struct tm fix = buildFixTime(date, 0.0f);
        EXPECT_EQ(fix.tm_year, c.year);
        EXPECT_EQ(fix.tm_mon, c.month);
        EXPECT_EQ(fix.tm_mday, c.day);

        reset();
        // The queued edge lets a current date go on to wait for the pulse once; an old date never
        // waits.
        g_record.edges.push_back(stampAt(1e9));
        // Two empty variation fields keep the body at eleven commas.
        std::string body =
            "GPRMC,120000,A,4807.038,N,01131.000,E,022.4,084.4," + std::string(c.date) + ",,";
        feedLine(withChecksum(body));
        if (c.old) {
            EXPECT_TRUE(g_record.has("line5 GPS Data OLD"));
            // An old date runs the command that stops clockset, sets status 'V' and removes the
            // valid flag, and it is counted as a sentence without a lock.
            EXPECT_TRUE(g_record.has("shell " VYR_KILL_BY_NAME_CMD("clockset")));
            EXPECT_EQ(g_fixStatus, 'V');
            EXPECT_TRUE(absent(kValid));
            EXPECT_TRUE(g_record.has("log6 No GPS lock.")) << "counted as a sentence without a fix";
            EXPECT_EQ(g_record.waits, 0);
        } else {
            EXPECT_TRUE(g_record.has("line5 GPS GPRMC Data OK"));
            EXPECT_TRUE(g_record.with("shell").empty());
            EXPECT_TRUE(touched(kValid));
            EXPECT_EQ(g_record.waits, 1);
        }
    }
}

// Each time field becomes hour, minute and second, dropping the fraction. In single precision,
// floats near 90503 lie 1/128 apart, so 90503.999 is stored as 90504 and yields second 4.
TEST_F(SentenceTest, TimeBreakdown)
{
    struct Case {
        const char *field;
        int hour, minute, second;
    };
    const Case cases[] = {
        {"235959.00", 23, 59, 59},
        {"000000", 0, 0, 0},
        {"123456.78", 12, 34, 56},
        {"090503.5", 9, 5, 3},
        {"090503.999", 9, 5, 4} /* single precision rounds up */,
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        float time = 0;
        ASSERT_TRUE(parseFixTime(c.field, time));
        struct tm fix = buildFixTime(150624, time);
        EXPECT_EQ(fix.tm_hour, c.hour);
        EXPECT_EQ(fix.tm_min, c.minute);
        EXPECT_EQ(fix.tm_sec, c.second);
    }
}

TEST_F(SentenceTest, FieldsThatDoNotParseKeepTheLastValue)
{
    float time = 42;
    uint64_t date = 7;
    // A failed parse leaves the output as it was; NaN, infinity and values too large or negative
    // for a time are refused.
    for (const char *field : {"abc", "-", "nan", "inf", "1e30", "-3e9"}) {
        EXPECT_FALSE(parseFixTime(field, time)) << field;
    }
    EXPECT_EQ(time, 42.0f);
    for (const char *field : {"abc", "-", "V"})
        EXPECT_FALSE(parseFixDate(field, date)) << field;
    EXPECT_EQ(date, 7u);
    // The string is one past UINT64_MAX; it is accepted and clamped to UINT64_MAX.
    EXPECT_TRUE(parseFixDate("18446744073709551616", date)) << "saturates as %lu does";
    EXPECT_EQ(date, UINT64_MAX);
}

TEST_F(SentenceTest, SkipRuleFindsTheDate)
{
    struct Case {
        const char *name;
        const char *body;
        uint64_t date;
        char status;
    };
    const Case cases[] = {
        {"full", "GPRMC,120000,A,4807.038,N,01131.000,E,022.4,084.4,150624,003.1,W", 150624, 'A'},
        {"course empty", "GPRMC,120000,A,4807.038,N,01131.000,E,022.4,,150624,,,A", 150624, 'A'},
        {"speed and course empty", "GPRMC,120000,A,4807.038,N,01131.000,E,,,150624,,,A", 150624,
         'A'},
        {"no fix, position empty", "GPRMC,120000,V,,,,,,,150624,,,N", 150624, 'V'},
        {"speed empty, course taken as date",
         "GPRMC,120000,A,4807.038,N,01131.000,E,,084.4,150624,,,A", 84, 'A'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        feedLine(withChecksum(c.body));
        EXPECT_EQ(g_fixDate, c.date);
        EXPECT_EQ(g_fixStatus, c.status);
        EXPECT_FLOAT_EQ(g_fixTime, 120000.0f);
        EXPECT_TRUE(g_record.with("log6 Invalid").empty());
    }
}

TEST_F(SentenceTest, EmptyDateBeforeModeIndicatorKeepsThePreviousDate)
{
    // Ten empty fields before the mode indicator leave the date field empty; the earlier date
    // stays while the time still updates.
    feedLine(withChecksum("GPRMC,120000,V,,,,,,,150624,,,N"));
    EXPECT_EQ(g_fixDate, 150624u);
    g_record.events.clear();
    feedLine(withChecksum("GPRMC,120001,V,,,,,,,,,,N"));
    EXPECT_EQ(g_fixDate, 150624u);
    EXPECT_FLOAT_EQ(g_fixTime, 120001.0f);
    EXPECT_TRUE(g_record.has("line5 GPS GPRMC Data OK"));

    // With no earlier date, 0 counts as the year 2000.
    reset();
    feedLine(withChecksum("GPRMC,120001,V,,,,,,,,,,N"));
    // A date of 0 falls in the year 2000, which the date rules treat as old.
    EXPECT_EQ(g_fixDate, 0u);
    EXPECT_TRUE(g_record.has("line5 GPS Data OLD"));
}

TEST_F(SentenceTest, TooFewFieldsAreRejectedWithTheIdentifier)
{
    const char *bodies[] = {
        "GPRMC,,,,,,,,,,,",         // nothing at all
        "GPRMC,120000,,,,,,,,,,",   // no status
        "GPRMC,120000,A,,,,,,,,,",  // no date
        "GPRMC,,,,,,,,,,,,",        // 12 commas, all empty
    };
    // Each body lacks a time, status or date. It is rejected with only "$GPRMC" shown, never waits
    // for a pulse and writes no panel line.
    for (const char *body : bodies) {
        SCOPED_TRACE(body);
        reset();
        g_record.edges.push_back(stampAt(1e9));
        feedLine(withChecksum(body));
        expectRejected("$GPRMC");
        EXPECT_EQ(g_record.waits, 0);
        EXPECT_TRUE(g_record.with("line5").empty());
    }
}

TEST_F(SentenceTest, ValidFixTouchesItsFlagsAndFeedsTheSample)
{
    // Debug and verbose are both on, so each message must reach both syslog and standard output.
    g_debug = 1;
    g_verboseMode = 1;
    // The marker found decides the text, not the sentence's talker.
    g_lastTalker = "GPRMC";
    // A planted GN marker makes the text read $GNRMC even though the sentence and g_lastTalker are
    // GPRMC.
    plantStale(kGnMarker);
    plantStale(kFixSeen);
    expectEdgeAfter(kNoon);
    std::string sentence = withChecksum(kFull + ",A");
    feedLine(sentence);

    for (const char *flag : {kContact, kValid, kFixSeen})
        EXPECT_TRUE(touched(flag)) << flag;
    EXPECT_TRUE(g_record.with("shell ").empty()) << "no command runs";
    EXPECT_TRUE(g_record.has("log7 Decoding NMEA string: " + sentence));
    EXPECT_TRUE(g_record.has("stdout Decoding NMEA string: " + sentence + "\n"));
    EXPECT_TRUE(g_record.has("log7 Received $GNRMC data 2024/6/15 12:00:00 UTC\n"));
    EXPECT_TRUE(g_record.has("stdout Received $GNRMC data 2024/6/15 12:00:00 UTC\n"));
    ASSERT_EQ(g_record.samples.size(), 1u);
    // The 0.0002 s after the whole second does not reach the sample, which holds kNoon + 1 and 0
    // microseconds.
    EXPECT_EQ(g_record.samples[0].clockTime.tv_sec, kNoon + 1);
    EXPECT_EQ(g_record.samples[0].clockTime.tv_usec, 0);
    // The panel shows the fix date and time to the minute.
    EXPECT_TRUE(g_record.has("line1 GPS 2024-06-15 12:00"));
}

TEST_F(SentenceTest, QuietModesPrintNothing)
{
    expectEdgeAfter(kNoon);
    feedLine(withChecksum(kFull));
    EXPECT_TRUE(g_record.with("log7").empty());
    EXPECT_TRUE(g_record.with("stdout").empty());
    EXPECT_TRUE(g_record.with("stderr").empty());
}

TEST_F(SentenceTest, DebugGoesOnlyToSyslogAndVerboseOnlyToStandardOutput)
{
    const std::string sentence = withChecksum(kFull);
    const std::string received = "Received $GPRMC data 2024/6/15 12:00:00 UTC\n";
    // Each mode is tried alone, with a reset in between, so neither run sees the other's output.
    for (const bool debug : {true, false}) {
        SCOPED_TRACE(debug ? "debug alone" : "verbose alone");
        reset();
        g_debug = debug ? 1 : 0;
        g_verboseMode = debug ? 0 : 1;
        expectEdgeAfter(kNoon);
        feedLine(sentence);
        feedLine("$" + kFull + "*00");  // a checksum failure has debug text of its own

        EXPECT_EQ(g_record.has("log7 Decoding NMEA string: " + sentence), debug);
        EXPECT_EQ(g_record.has("log7 " + received), debug);
        EXPECT_EQ(g_record.has("log7 Invalid checksum for GPS string."), debug);
        EXPECT_EQ(g_record.has("stdout Decoding NMEA string: " + sentence + "\n"), !debug);
        EXPECT_EQ(g_record.has("stdout " + received), !debug);
        if (debug) {
            EXPECT_TRUE(g_record.with("stdout").empty());
            EXPECT_TRUE(g_record.with("stderr").empty());
        } else {
            EXPECT_TRUE(g_record.with("log7").empty());
        }
    }
}

TEST_F(SentenceTest, RejectionEntryUsesLocalArrivalTime)
{
    setenv("TZ", "XST-5:30", 1);  // 5 hours 30 minutes east of UTC
    tzset();
    // kNoon is 12:00 UTC, which is 17:30 at +5:30; the entry shows local arrival time to the
    // minute.
    std::array<char, kRejectionEntrySize> entry{};
    formatRejectionEntry(entry, kNoon, "$GPXYZ");
    EXPECT_STREQ(entry.data(), "[2024-06-15 17:30] $GPXYZ\n");
    unsetenv("TZ");
    tzset();
}

TEST_F(SentenceTest, FieldCountRejectionLogsTheWholeLine)
{
    // Sets the fake clock that stamps the arrival; TZ=UTC keeps the entry at 12:00.
    g_record.now = kNoon;
    setenv("TZ", "UTC", 1);
    tzset();
    // Only two commas and a wrong checksum, yet a rejection entry is written with the whole line.
    // This shows the field count is checked before the checksum, whose failure would write no
    // entry.
    feedLine("$GPRMC,1,2*00");
    EXPECT_TRUE(g_record.has("reject [2024-06-15 12:00] $GPRMC,1,2*00\n"));
    unsetenv("TZ");
    tzset();
}

TEST_F(SentenceTest, PlantedLinksAndFifosAtTheFlagsAreReplacedNeverFollowed)
{
    alarm(60);  // a blocking open ends the test program instead of hanging it
    // "/etc" of the test's own, where the planted links lead.
    const std::string etc = flagPath("/etc");
    ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
    std::ofstream(etc + "/precious") << "keep\n";
    // Backdating precious makes any write through a link show up as a newer mtime.
    const timespec times[2] = {{kStale, 0}, {kStale, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (etc + "/precious").c_str(), times, 0), 0);
    ASSERT_EQ(symlink((etc + "/precious").c_str(), flagPath(kContact).c_str()), 0);
    // The valid flag planted by reset must go to make room for the FIFO.
    ASSERT_EQ(unlink(flagPath(kValid).c_str()), 0);
    ASSERT_EQ(mkfifo(flagPath(kValid).c_str(), 0666), 0);
    ASSERT_EQ(symlink((etc + "/planted_gps").c_str(), flagPath(kFixSeen).c_str()), 0);
    ASSERT_EQ(mkfifo(flagPath(kGpMarker).c_str(), 0666), 0);
    ASSERT_EQ(symlink((etc + "/precious").c_str(), flagPath(kGnMarker).c_str()), 0);

    expectEdgeAfter(kNoon);
    feedLine(withChecksum(kFull));
    ASSERT_EQ(g_record.samples.size(), 1u) << "the fix is fed as ever";
    // Each of the three flags must end as a fresh regular file in place of the link or FIFO. The
    // GP marker becomes an empty file, and the GN link is removed rather than followed.
    for (const char *flag : {kContact, kValid, kFixSeen})
        EXPECT_TRUE(touched(flag)) << flag;
    EXPECT_EQ(marker(kGpMarker), "");
    EXPECT_TRUE(absent(kGnMarker));

    // A FIFO planted again is removed by the next sentence without a fix.
    ASSERT_EQ(unlink(flagPath(kValid).c_str()), 0);
    ASSERT_EQ(mkfifo(flagPath(kValid).c_str(), 0666), 0);
    feedLine(withChecksum("GPRMC,120001,V,,,,,,,150624,,,N"));
    EXPECT_TRUE(absent(kValid));

    struct stat info = {};
    // stat on the target itself confirms it was neither stamped nor rewritten, and the dangling
    // link's destination was never created.
    ASSERT_EQ(stat((etc + "/precious").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, kStale);
    EXPECT_EQ(marker("/etc/precious"), "keep\n");
    EXPECT_TRUE(absent("/etc/planted_gps"));
    alarm(0);
}

}  // namespace
