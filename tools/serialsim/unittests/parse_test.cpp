// parse_test.cpp - the receiver simulator's sentences, options and
// captures, and the line setter's scripts.
#include "capture.h"
#include "lines.h"
#include "nmea.h"
#include "rxoptions.h"
#include "simstate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace serialsim;

namespace {

// 2024-03-09 16:00:00 UTC.
constexpr int64_t kSecond = 1710000000;

std::vector<std::string> sentencesOf(const ReceiverOptions &options, Fault fault = Fault::None)
{
    // The buffer is sized by kSecondBytes, the same bound the generated-capture test uses, so one
    // built second is expected to fit in it whatever the options and fault.
    char out[kSecondBytes];
    size_t length = buildSecond(options, kSecond, fault, out, sizeof out);
    std::vector<std::string> lines;
    std::string text(out, length);
    size_t start = 0;
    // Each piece keeps its '\n' (end + 1 - start), so callers can still check the "\r\n" ending;
    // "ab\ncd\n" yields "ab\n" and "cd\n" and leaves start at 6, the text's size.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end + 1 - start));
    // Bytes after the last '\n' are left out of the result; this check makes them a test failure
    // instead of a silent loss.
    EXPECT_EQ(start, text.size()) << "every line ends";
    return lines;
}

int commas(const std::string &line)
{
    // The comma count stands in for the field layout: a sentence with n fields before the '*' has
    // n - 1 commas, and the checksum after '*' adds none.
    return static_cast<int>(std::count(line.begin(), line.end(), ','));
}

// The checksum as written and as computed over the text between '$' and '*'.
struct Checksum {
    std::string written;
    unsigned computed;
};

// Gives an empty written value and 0 when the line lacks a leading '$' or a '*'. Such a line fails
// expectValid because "" never equals upperHex(0), which is "00".
Checksum checksumOf(const std::string &line)
{
    size_t star = line.find('*');
    if (line.empty() || line[0] != '$' || star == std::string::npos)
        return {"", 0};
    // With no CR or LF after the '*', end is npos and the huge count makes substr take the rest of
    // the line.
    size_t end = line.find_first_of("\r\n", star);
    // The XOR covers the star - 1 bytes after the '$', so neither the '$' nor the '*' is included.
    return {line.substr(star + 1, end - star - 1), nmeaChecksum(line.data() + 1, star - 1)};
}

std::string upperHex(unsigned value)
{
    // Two digits and the terminator fill the array, so only values up to 0xFF print whole; a
    // checksum never goes above that.
    char text[3];
    snprintf(text, sizeof text, "%02X", value);
    return text;
}

void expectValid(const std::string &line)
{
    Checksum sum = checksumOf(line);
    EXPECT_EQ(sum.written, upperHex(sum.computed)) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << line;
}

// Words are applied in order to default options, so a later word overrides an earlier one. Any
// word that applyOption refuses fails the calling test, with its error text attached.
ReceiverOptions optionsFrom(std::initializer_list<const char *> words)
{
    ReceiverOptions options;
    char err[256];
    for (const char *word : words)
        EXPECT_EQ(applyOption(word, &options, err, sizeof err), 0) << word << ": " << err;
    return options;
}

// The captures kept for regression: (file name, text).
std::vector<std::pair<std::string, std::string>> keptCaptures()
{
    std::vector<std::pair<std::string, std::string>> kept;
    // When the directory cannot be opened the list is empty; KeptCapturesParseAndCarryExpectations
    // turns that into a failure rather than a pass that checks nothing.
    DIR *dir = opendir(VYR_CAPTURE_DIR);
    if (dir == nullptr)
        return kept;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Needing at least five characters skips a bare ".cap" name as well as "." and "..".
        if (name.size() < 5 || name.substr(name.size() - 4) != ".cap")
            continue;
        std::ifstream in(std::string(VYR_CAPTURE_DIR) + "/" + name);
        std::stringstream text;
        // The whole file is copied through its stream buffer, so the text keeps its bytes exactly,
        // which the byte-for-byte regeneration test relies on.
        text << in.rdbuf();
        kept.emplace_back(name, text.str());
    }
    closedir(dir);
    return kept;
}

}  // namespace

TEST(Sentences, DefaultReceiverSendsOneRmcNamingItsSecond)
{
    auto lines = sentencesOf(ReceiverOptions{});
    ASSERT_EQ(lines.size(), 1u);
    // Every field of the default sentence is pinned here, including the date taken from kSecond
    // and the checksum, so any change to the layout or to the checksum shows up.
    EXPECT_EQ(lines[0], "$GPRMC,160000.00,A,5107.0382,N,00042.3981,W,0.0,0.0,090324,,,A*48\r\n");
}

TEST(Sentences, LayoutFollowsTheOptions)
{
    struct Case {
        std::initializer_list<const char *> words;
        const char *prefix;
        int commas;
        const char *contains;
    } cases[] = {
        {{"talker=GN"}, "$GNRMC,160000.00,A,", 12, ",090324,,,A*"},
        {{"mode_indicator=0"}, "$GPRMC,160000.00,A,", 11, ",090324,,*"},
        // Without a fix the position, speed and course stay empty.
        {{"status=V"}, "$GPRMC,160000.00,V,,,,,,,090324,,,N*", 12, ",N*"},
        {{"status=V", "mode_indicator=no"}, "$GPRMC,160000.00,V,,,,,,,090324,,*", 11, ",,*"},
        {{"date=010122"}, "$GPRMC,160000.00,A,", 12, ",010122,,,A*"},
        {{"date=311299", "date=none"}, "$GPRMC,", 12, ",090324,"},
    };
    for (const Case &c : cases) {
        auto lines = sentencesOf(optionsFrom(c.words));
        ASSERT_EQ(lines.size(), 1u);
        SCOPED_TRACE(lines[0]);
        // rfind with position 0 can only match at the very start, so this is a starts-with test.
        EXPECT_EQ(lines[0].rfind(c.prefix, 0), 0u);
        // Turning the mode indicator off drops one field, so the count goes from 12 to 11; the
        // final case shows that "date=none" after another date brings back the simulated second's
        // own date.
        EXPECT_EQ(commas(lines[0]), c.commas);
        EXPECT_NE(lines[0].find(c.contains), std::string::npos);
        expectValid(lines[0]);
    }
}

TEST(Sentences, ExtraSentencesFollowTheRmc)
{
    // The GGA takes the GN talker while the GSV lines keep GP, as the expected prefixes show.
    auto lines = sentencesOf(optionsFrom({"talker=GN", "extra=GGA,GSV"}));
    ASSERT_EQ(lines.size(), 4u);
    const std::pair<const char *, int> expected[] = {
        {"$GNRMC,", 12}, {"$GNGGA,160000.00,", 14}, {"$GPGSV,2,1,06,", 19}, {"$GPGSV,2,2,06,", 11}};
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(expected[i].first, 0), 0u) << lines[i];
        EXPECT_EQ(commas(lines[i]), expected[i].second) << lines[i];
        expectValid(lines[i]);
    }
}

TEST(Sentences, ExtraSentencesComeFirstOnRequest)
{
    auto lines = sentencesOf(optionsFrom({"extra=GGA,GSV", "extra_first=1"}));
    ASSERT_EQ(lines.size(), 4u);
    const char *expected[] = {"$GPGGA,160000.00,", "$GPGSV,2,1,06,", "$GPGSV,2,2,06,", "$GPRMC,"};
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
    // Both list orders give identical output, so the emitted order is fixed as GGA then GSV,
    // whatever order the word names them in.
    EXPECT_EQ(lines, sentencesOf(optionsFrom({"extra=GSV,GGA", "extra_first=1"})))
        << "the order of the list does not matter";
}

TEST(Sentences, FaultsSpoilOnlyTheRmcAndOnlyAsNamed)
{
    ReceiverOptions options = optionsFrom({"extra=GGA"});
    // The clean RMC is the reference; each fault below is compared against it.
    auto good = sentencesOf(options)[0];

    auto bad = sentencesOf(options, Fault::Checksum);
    ASSERT_EQ(bad.size(), 2u);
    Checksum sum = checksumOf(bad[0]);
    EXPECT_NE(sum.written, upperHex(sum.computed));
    // A checksum fault changes only the digits after the '*', and the GGA that follows stays
    // valid.
    EXPECT_EQ(bad[0].substr(0, bad[0].find('*')), good.substr(0, good.find('*')));
    expectValid(bad[1]);

    // Lower-case hexadecimal must differ from upper case to be a fault.
    for (const char *talker : {"talker=GP", "talker=GN"}) {
        for (const char *status : {"status=A", "status=V"}) {
            // All four talker and status combinations must yield a checksum containing a hex
            // letter, otherwise the lower-case text would equal the upper case and the EXPECT_NE
            // below would fail.
            auto lower = sentencesOf(optionsFrom({talker, status}), Fault::Lowercase)[0];
            Checksum lowerSum = checksumOf(lower);
            std::string expected = upperHex(lowerSum.computed);
            std::transform(expected.begin(), expected.end(), expected.begin(), ::tolower);
            EXPECT_EQ(lowerSum.written, expected) << lower;
            EXPECT_NE(lowerSum.written, upperHex(lowerSum.computed)) << lower;
        }
    }

    for (const char *mode : {"mode_indicator=1", "mode_indicator=0"}) {
        auto extra = sentencesOf(optionsFrom({mode}), Fault::Fields)[0];
        // The field fault gives 13 commas whether the mode indicator is on (normally 12) or off
        // (normally 11), and it keeps a correct checksum, so only the field count is wrong.
        EXPECT_EQ(commas(extra), 13) << extra;
        expectValid(extra);
    }

    auto stray = sentencesOf(options, Fault::Stray);
    // A stray line that does not start with '$' but ends in CR LF comes first, then the untouched
    // RMC, then the GGA.
    ASSERT_EQ(stray.size(), 3u);
    EXPECT_NE(stray[0][0], '$');
    EXPECT_EQ(stray[0].substr(stray[0].size() - 2), "\r\n");
    EXPECT_EQ(stray[1], good);

    for (const char *status : {"status=A", "status=V"}) {
        auto longLine = sentencesOf(optionsFrom({status}), Fault::Long)[0];
        // The line reaches exactly kLongLine characters plus CR LF, both with a fix and without
        // one, when the empty fields make the normal line shorter; its field count and checksum
        // stay normal.
        EXPECT_EQ(longLine.size(), kLongLine + 2) << longLine;
        EXPECT_EQ(commas(longLine), 12);
        expectValid(longLine);
    }

    auto noCr = sentencesOf(options, Fault::NoCr)[0];
    // Apart from its last byte, the NoCr sentence equals the good one without "\r\n", so only the
    // '\r' is missing.
    EXPECT_EQ(noCr.substr(0, noCr.size() - 1), good.substr(0, good.size() - 2));
    EXPECT_EQ(noCr.back(), '\n');
}

TEST(Options, BadWordsAreRefusedAndChangeNothing)
{
    // These words sit just past the accepted limits: pulse_width=1 is refused while 0.999 passes,
    // wake_delay=0.1 is refused while 0.099 passes, and sentence_delay=1 is refused while 0.6
    // passes. A date needs six digits, RMC is not an extra, and a word needs both a name and an
    // '='.
    const char *bad[] = {"talker=GL",
                         "status=a",
                         "offset=abc",
                         "pulse_width=-0.001",
                         "pulse_width=1",
                         "pulse_line=ri",
                         "pulse_line=dsr+cts",
                         "wake_delay=0.1",
                         "wake_delay=-0.001",
                         "race_every=-1",
                         "race_every=x",
                         "sentence_delay=-1",
                         "sentence_delay=1",
                         "date=1234567",
                         "date=12345x",
                         "extra=GGA,RMC",
                         "fault=noise",
                         "fault_count=-1",
                         "pulse_edge=both",
                         "pulse=maybe",
                         "colour=red",
                         "talker",
                         "=GP"};
    for (const char *word : bad) {
        // Fresh options for each word stop an earlier word's partial change from hiding a later
        // one; 0.25 seconds is stored as 250000000 ns.
        ReceiverOptions options = optionsFrom({"talker=GN", "offset=0.25"});
        // Starting the buffer empty lets the next check prove that applyOption wrote a reason.
        char err[256] = "";
        EXPECT_EQ(applyOption(word, &options, err, sizeof err), -1) << word;
        EXPECT_NE(err[0], '\0') << word;
        EXPECT_STREQ(options.talker, "GN") << word;
        EXPECT_EQ(options.offsetNs, 250000000) << word;
    }
}

TEST(Options, ValuesAreTakenAsGiven)
{
    ReceiverOptions o =
        optionsFrom({"offset=-10.5", "pulse_width=0.4", "pulse_edge=deassert", "sentence_delay=0.6",
                     "extra=GSV", "fault=nocr", "fault_count=3", "pulse=off"});
    // Seconds become signed nanoseconds, so -10.5 is stored as -10500000000.
    EXPECT_EQ(o.offsetNs, -10500000000);
    EXPECT_EQ(o.pulseWidthNs, 400000000);
    EXPECT_FALSE(o.pulseAsserts);
    EXPECT_EQ(o.sentenceDelayNs, 600000000);
    EXPECT_FALSE(o.gga);
    EXPECT_TRUE(o.gsv);
    EXPECT_EQ(o.fault, Fault::NoCr);
    EXPECT_EQ(o.faultCount, 3);
    EXPECT_FALSE(o.pulse);
    // "extra=none" clears both extras, even though no extra was set beforehand.
    o = optionsFrom({"extra=none"});
    EXPECT_FALSE(o.gga || o.gsv);
}

TEST(Options, PulseShapeAndWaitHooks)
{
    ReceiverOptions o;
    // pulseLineName reports "dsr" for the default pair; the table below shows the same name for
    // "dsr+dcd", the only combination that is accepted, since "dsr+cts" is refused.
    EXPECT_EQ(o.pulseLines, serialsim::kLineDsr | serialsim::kLineDcd) << "DCD moves with DSR";
    EXPECT_EQ(o.wakeDelayNs, 0);
    EXPECT_EQ(o.raceEvery, 0);
    EXPECT_STREQ(pulseLineName(o.pulseLines), "dsr");

    struct Case {
        const char *line;
        uint32_t lines;
        const char *name;
    } lines[] = {{"pulse_line=dsr", serialsim::kLineDsr, "dsr"},
                 {"pulse_line=dcd", serialsim::kLineDcd, "dcd"},
                 {"pulse_line=cts", serialsim::kLineCts, "cts"},
                 {"pulse_line=dsr+dcd", serialsim::kLineDsr | serialsim::kLineDcd, "dsr"}};
    for (const Case &c : lines) {
        o = optionsFrom({c.line});
        EXPECT_EQ(o.pulseLines, c.lines) << c.line;
        EXPECT_STREQ(pulseLineName(o.pulseLines), c.name) << c.line;
    }

    // Down to a pulse with no width at all: both edges in one change.
    EXPECT_EQ(optionsFrom({"pulse_width=0"}).pulseWidthNs, 0);
    // Ten microseconds survive the conversion: 0.00001 s gives 10000 ns.
    EXPECT_EQ(optionsFrom({"pulse_width=0.00001"}).pulseWidthNs, 10000);
    EXPECT_EQ(optionsFrom({"pulse_width=0.999"}).pulseWidthNs, 999000000);
    // race_every is taken as a whole count, while wake_delay is converted from seconds, so 0.003
    // gives 3000000 ns.
    o = optionsFrom({"wake_delay=0.003", "race_every=3"});
    EXPECT_EQ(o.wakeDelayNs, 3000000);
    EXPECT_EQ(o.raceEvery, 3);
    EXPECT_EQ(optionsFrom({"wake_delay=0.099"}).wakeDelayNs, 99000000);
}

TEST(Capture, EventsKeepTheirTimesAndBytes)
{
    // The capture is kept in static storage rather than on the stack and is refilled by each
    // parse.
    static Capture capture;
    char err[256] = "";
    // The header needs the "vyr-capture 1" line and a receiver. Key lines and '#' comments come
    // before "---", and each event line after it is a time followed by "pulse", a sentence or
    // "raw".
    const char *text = "vyr-capture 1\n"
                       "receiver: Test receiver\n"
                       "source: written by hand\n"
                       "pulse-width: 0.2\n"
                       "# a comment\n"
                       "---\n"
                       "0.000 pulse\n"
                       "\n"
                       "0.05 $GPRMC,1*00\n"
                       "1.5 raw \\xf3~\\r\\n\\\\\n";
    ASSERT_EQ(parseCapture(text, &capture, err, sizeof err), 0) << err;
    EXPECT_STREQ(capture.receiver, "Test receiver");
    EXPECT_STREQ(capture.source, "written by hand");
    EXPECT_EQ(capture.pulseWidthNs, 200000000);
    // The blank line and the comment add no events, so only pulse, sentence and raw count.
    ASSERT_EQ(capture.count, 3);
    EXPECT_EQ(capture.events[0].kind, CaptureKind::Pulse);
    EXPECT_EQ(capture.events[1].atNs, 50000000);
    // A sentence event gets "\r\n" appended, while a raw event holds only its decoded escapes;
    // "\\\\" gives a single backslash.
    EXPECT_EQ(std::string(capture.pool + capture.events[1].offset, capture.events[1].length),
              "$GPRMC,1*00\r\n");
    EXPECT_EQ(capture.events[2].atNs, 1500000000);
    EXPECT_EQ(std::string(capture.pool + capture.events[2].offset, capture.events[2].length),
              "\xf3~\r\n\\");
}

TEST(Capture, FaultsAreReportedWithTheirLine)
{
    static Capture capture;
    // The reasons cover a wrong first line, a missing receiver reported at "---", an event before
    // "---", no separator, time going backwards, a bad escape, a one-digit \x, a sentence without
    // '$', a missing time and a pulse width of a second or more.
    const std::pair<const char *, const char *> cases[] = {
        {"capture 1\nreceiver: x\n---\n", "line 1:"},
        {"vyr-capture 1\nnote: no receiver\n---\n", "line 3:"},
        {"vyr-capture 1\nreceiver: x\n0.0 pulse\n", "line 3:"},
        {"vyr-capture 1\nreceiver: x\n", "no '---'"},
        {"vyr-capture 1\nreceiver: x\n---\n1.0 pulse\n0.5 pulse\n", "line 5: time goes back"},
        {"vyr-capture 1\nreceiver: x\n---\n0.5 raw \\q\n", "line 4:"},
        {"vyr-capture 1\nreceiver: x\n---\n0.5 raw \\x4\n", "line 4:"},
        {"vyr-capture 1\nreceiver: x\n---\n0.5 GPRMC\n", "line 4:"},
        {"vyr-capture 1\nreceiver: x\n---\npulse\n", "line 4:"},
        {"vyr-capture 1\nreceiver: x\npulse-width: 1.5\n---\n", "line 3:"},
    };
    for (const auto &[text, reason] : cases) {
        char err[256] = "";
        EXPECT_EQ(parseCapture(text, &capture, err, sizeof err), -1) << text;
        EXPECT_NE(strstr(err, reason), nullptr) << text << " gave: " << err;
    }
}

// Every capture kept for regression parses, says where it came from, names
// the talker of each of its RMC sentences and has its expected results beside it.
TEST(Capture, KeptCapturesParseAndCarryExpectations)
{
    static Capture capture;
    auto kept = keptCaptures();
    EXPECT_FALSE(kept.empty());
    for (const auto &[name, text] : kept) {
        char err[256] = "";
        EXPECT_EQ(parseCapture(text.c_str(), &capture, err, sizeof err), 0) << name << ": " << err;
        EXPECT_GT(capture.count, 0) << name;
        EXPECT_NE(capture.source[0], '\0') << name << ": no source";
        std::string receiver = capture.receiver;
        std::string pool(capture.pool, capture.used);
        // For each talker whose RMC appears in the pool bytes, the receiver header must hold
        // "talker " with that talker code somewhere after it.
        for (const char *talker : {"GP", "GN"}) {
            size_t named = receiver.find("talker ");
            if (pool.find(std::string("$") + talker + "RMC") != std::string::npos) {
                EXPECT_TRUE(named != std::string::npos &&
                            receiver.find(talker, named) != std::string::npos)
                    << name << ": " << receiver;
            }
        }
        // The ".expected" name replaces the four-character ".cap" suffix; only the file's
        // existence is checked here.
        std::string expected =
            std::string(VYR_CAPTURE_DIR) + "/" + name.substr(0, name.size() - 4) + ".expected";
        EXPECT_TRUE(std::ifstream(expected).good()) << expected;
    }
}

// A generated capture replays the bytes the live receiver sends, second by
// second, with the faults the words set and for as long as they last.
TEST(Capture, GeneratedCapturesCarryTheReceiversSeconds)
{
    constexpr int64_t kFirst = 1717405200;  // 2024-06-03 09:00:00 UTC
    constexpr int64_t kNs = 1000000000;
    // A bare number in words runs that many seconds, and each other word is an option; options
    // repeats the words that stay in force, so that expected can be rebuilt with buildSecond.
    struct Case {
        std::vector<const char *> words;
        std::initializer_list<const char *> options;  // in force throughout
        std::vector<Fault> faults;                    // per second
        const char *receiver;
    } cases[] = {
        {{"2", "fault=checksum", "fault_count=1", "2"},
         {},
         {Fault::None, Fault::None, Fault::Checksum, Fault::None},
         "talker GP,"},
        // A fault set alone lasts until the next one; raw bytes survive the text form.
        {{"fault=stray", "1", "fault=nocr", "1", "fault=long", "fault_count=1", "2"},
         {},
         {Fault::Stray, Fault::NoCr, Fault::Long, Fault::None},
         "talker GP,"},
        {{"fault=nopulse", "fault_count=1", "2", "fault=silent", "1"},
         {},
         {Fault::NoPulse, Fault::None, Fault::Silent},
         "talker GP,"},
        {{"talker=GN", "status=V", "date=010122", "1", "fault=lowercase", "1"},
         {"talker=GN", "status=V", "date=010122"},
         {Fault::None, Fault::Lowercase},
         "talker GN,"},
    };
    static Capture capture;
    static char text[kCapturePool];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[0]);
        char err[256] = "";
        // The returned length is a byte count without a terminator, so the text is ended here
        // before parsing.
        int length = generateCapture(kFirst, c.words.data(), static_cast<int>(c.words.size()),
                                     "the command", text, sizeof text, err, sizeof err);
        ASSERT_GT(length, 0) << err;
        text[length] = '\0';
        ASSERT_EQ(parseCapture(text, &capture, err, sizeof err), 0) << err << "\n" << text;
        EXPECT_STREQ(capture.source, "the command");
        EXPECT_NE(strstr(capture.receiver, c.receiver), nullptr) << capture.receiver;

        // (time, "pulse" or the bytes sent then), bytes at one time joined.
        std::vector<std::pair<int64_t, std::string>> expected;
        std::vector<std::pair<int64_t, std::string>> played;
        ReceiverOptions options = optionsFrom(c.options);
        // at is nanoseconds since kFirst; in the first case the third second has at = 2000000000,
        // so it is built for kFirst + 2 with the checksum fault.
        int64_t at = 0;
        for (Fault fault : c.faults) {
            // A NoPulse second only loses its pulse, and a Silent second only loses its bytes.
            if (fault != Fault::NoPulse)
                expected.emplace_back(at, "pulse");
            if (fault != Fault::Silent) {
                char bytes[kSecondBytes];
                size_t n = buildSecond(options, kFirst + at / kNs, fault, bytes, sizeof bytes);
                expected.emplace_back(at + options.sentenceDelayNs, std::string(bytes, n));
            }
            at += kNs;
        }
        // A closing pulse follows the last second, for example at 4000000000 ns after four
        // seconds.
        expected.emplace_back(at, "pulse");
        for (int i = 0; i < capture.count; ++i) {
            const CaptureEvent &event = capture.events[i];
            std::string bytes(capture.pool + event.offset, event.length);
            // Byte events at the same time are joined because one second's output can be stored as
            // several events; a pulse is never merged, even when sentenceDelayNs puts bytes at its
            // time.
            if (event.kind == CaptureKind::Pulse)
                played.emplace_back(event.atNs, "pulse");
            else if (!played.empty() && played.back().first == event.atNs &&
                     played.back().second != "pulse")
                played.back().second += bytes;
            else
                played.emplace_back(event.atNs, bytes);
        }
        EXPECT_EQ(played, expected);
    }

    const std::vector<const char *> bad[] = {
        {"fault=checksum"}, {"0"}, {"2s"}, {"fault=noise", "1"}, {"1", "x=1"}};
    for (const auto &words : bad) {
        char err[256] = "";
        EXPECT_EQ(generateCapture(kFirst, words.data(), static_cast<int>(words.size()), "", text,
                                  sizeof text, err, sizeof err),
                  -1)
            << words[0];
        EXPECT_NE(err[0], '\0') << words[0];
    }
    char small[64];
    char err[256] = "";
    const char *words[] = {"3"};
    // Three seconds do not fit in 64 bytes, so the call fails instead of writing a partial
    // capture.
    EXPECT_EQ(generateCapture(kFirst, words, 1, "", small, sizeof small, err, sizeof err), -1);
}

// A capture the simulator wrote is exactly what the command in its source
// line writes, so that line says how to make it again.
TEST(Capture, SimulatorCapturesAreWhatTheirSourceWrites)
{
    static Capture capture;
    static char generated[kCapturePool];
    // Only captures whose source begins with this command are regenerated. After it come the start
    // time and then the same words that generateCapture takes.
    const std::string kCommand = "vyr-receiver --capture ";
    int seen = 0;
    for (const auto &[name, text] : keptCaptures()) {
        char err[256] = "";
        ASSERT_EQ(parseCapture(text.c_str(), &capture, err, sizeof err), 0) << name << ": " << err;
        if (std::string(capture.source).rfind(kCommand, 0) != 0)
            continue;
        ++seen;
        std::istringstream command(capture.source + kCommand.size());
        std::string start;
        command >> start;
        // The tm is zeroed before strptime, and timegm reads the fields as UTC, matching the
        // second numbers that generateCapture is given.
        tm t{};
        ASSERT_NE(strptime(start.c_str(), "%Y-%m-%dT%H:%M:%S", &t), nullptr) << name;
        std::vector<std::string> words;
        for (std::string word; command >> word;)
            words.push_back(word);
        std::vector<const char *> argv;
        for (const std::string &word : words)
            argv.push_back(word.c_str());
        int length = generateCapture(timegm(&t), argv.data(), static_cast<int>(argv.size()),
                                     capture.source, generated, sizeof generated, err, sizeof err);
        ASSERT_GT(length, 0) << name << ": " << err;
        EXPECT_EQ(std::string(generated, static_cast<size_t>(length)), text) << name;
    }
    // At least one such capture must exist, otherwise the loop would check nothing.
    EXPECT_GT(seen, 0);
}

TEST(Script, StepsAndTheirFaults)
{
    ScriptStep steps[8];
    char err[256] = "";
    const char *script = "# supply 1 fails for a while\n"
                         "0 dsr=1 dcd=1\n"
                         "\n"
                         "2.5 dsr=0\n"
                         "2.5 ri=1 cts=1 ri=0\n";
    // Blank lines and '#' lines are skipped, and lines sharing a time stay separate steps, so five
    // lines give three steps.
    ASSERT_EQ(parseScript(script, steps, 8, err, sizeof err), 3) << err;
    // mask holds the lines named in a step and value holds those set to 1; dsr=0 leaves value at
    // 0.
    EXPECT_EQ(steps[0].change.mask, kLineDsr | kLineDcd);
    EXPECT_EQ(steps[0].change.value, kLineDsr | kLineDcd);
    EXPECT_EQ(steps[1].atNs, 2500000000);
    EXPECT_EQ(steps[1].change.value, 0u);
    EXPECT_EQ(steps[2].change.mask, kLineRi | kLineCts);
    EXPECT_EQ(steps[2].change.value, kLineCts) << "the last assignment of a line wins";

    // The reasons cover a time going backwards (equal times pass above), a value other than 0 or
    // 1, an unknown line, a time with no assignment, a time that is not a number, and more steps
    // than the capacity of 2.
    const std::pair<const char *, const char *> cases[] = {
        {"1 dsr=1\n0.5 dsr=0\n", "line 2:"},
        {"0 dsr=2\n", "line 1:"},
        {"0 rts=1\n", "line 1:"},
        {"0\n", "line 1: no line"},
        {"soon dsr=1\n", "line 1:"},
        {"0 dsr=1\n1 dsr=0\n2 dsr=1\n", "more than 2"},
    };
    for (const auto &[text, reason] : cases) {
        EXPECT_EQ(parseScript(text, steps, 2, err, sizeof err), -1) << text;
        EXPECT_NE(strstr(err, reason), nullptr) << text << " gave: " << err;
    }
}

TEST(Lines, FormatNamesEveryLine)
{
    char text[64];
    formatLines(kLineDsr | kLineRi, text, sizeof text);
    // All four lines are written in a fixed order with 0 or 1, including those not in the mask.
    EXPECT_STREQ(text, "dsr=1 dcd=0 cts=0 ri=1");
}
