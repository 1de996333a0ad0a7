// Intake: command line, port attributes, line framing and the
// receive loop's pause after a failed read.
#include "satrefd.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

TEST(CommandLine, ArgumentsAndOptions)
{
    struct Case {
        std::vector<const char *> args;
        bool usage;
        const char *port;
        bool debug, verbose;
    };
    // One argument is the port even when it looks like an option. An option counts only in first
    // place and only as exactly -d or -v. -x and -dv set nothing but still leave the next argument
    // as the port, and options after the port set nothing.
    const Case cases[] = {
        {{"satrefd"}, true, nullptr, false, false},
        {{"satrefd", "ttyS1"}, false, "ttyS1", false, false},
        {{"satrefd", "-d"}, false, "-d", false, false},
        {{"satrefd", "-d", "ttyS1"}, false, "ttyS1", true, false},
        {{"satrefd", "-v", "ttyS1"}, false, "ttyS1", false, true},
        {{"satrefd", "-x", "ttyS1"}, false, "ttyS1", false, false},
        {{"satrefd", "-dv", "ttyS1"}, false, "ttyS1", false, false},
        {{"satrefd", "ttyS1", "-d", "-v"}, false, "ttyS1", false, false},
    };
    for (const Case &c : cases) {
        CommandLine result = parseCommandLine(static_cast<int>(c.args.size()), c.args.data());
        SCOPED_TRACE(c.args.size());
        EXPECT_EQ(result.usage, c.usage);
        // Usage cases give no port, so none is compared.
        if (c.port != nullptr) {
            EXPECT_STREQ(result.port, c.port);
        }
        EXPECT_EQ(result.debug, c.debug);
        EXPECT_EQ(result.verbose, c.verbose);
    }
}

// Starts from a cooked, 7-bit, odd-parity, two-stop-bit port at 9600 with flow control and
// hang-up. setPortAttributes must clear each framing and processing flag yet leave CRTSCTS and
// HUPCL.
TEST(Port, RawEightNoneOneAtFortyEightHundredKeepingTheRest)
{
    termios attributes = {};
    attributes.c_iflag = IXON | ICRNL | IGNBRK;
    attributes.c_oflag = OPOST | ONLCR;
    attributes.c_lflag = ISIG | ICANON | ECHO | ECHOE | IEXTEN;
    attributes.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
    cfsetispeed(&attributes, B9600);
    cfsetospeed(&attributes, B9600);
    setPortAttributes(attributes);

    EXPECT_EQ(cfgetispeed(&attributes), static_cast<speed_t>(B4800));
    EXPECT_EQ(cfgetospeed(&attributes), static_cast<speed_t>(B4800));
    EXPECT_EQ(attributes.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(attributes.c_cflag & (PARENB | CSTOPB), 0u);
    // CREAD enables the receiver and CLOCAL ignores the modem control lines; both must be set.
    EXPECT_EQ(attributes.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(attributes.c_cflag & (CRTSCTS | HUPCL), static_cast<tcflag_t>(CRTSCTS | HUPCL))
        << "flow control and hang-up stay as the port had them";
    EXPECT_EQ(attributes.c_lflag & (ISIG | ICANON | ECHO | ECHOE | IEXTEN), 0u);
    EXPECT_EQ(attributes.c_oflag & OPOST, 0u);
    EXPECT_EQ(attributes.c_iflag & (IXON | ICRNL | IGNBRK), 0u);
    // VMIN 1 with VTIME 0 makes each read wait for at least one byte, with no timer.
    EXPECT_EQ(attributes.c_cc[VMIN], 1);
    EXPECT_EQ(attributes.c_cc[VTIME], 0);
}

// Every line the framer completes from the stream.
std::vector<std::string> frame(const std::string &stream)
{
    LineFramer framer;
    std::vector<std::string> lines;
    for (char byte : stream) {
        // push reports a completed line, and line() is copied into a std::string at once.
        if (framer.push(byte))
            lines.emplace_back(framer.line());
    }
    return lines;
}

TEST(Framer, Lines)
{
    const std::string sentence = "$GPRMC,120000,A*00";
    const std::string long200(200, 'L');
    struct Case {
        const char *name;
        std::string stream;
        std::vector<std::string> lines;
    };
    // The expected lists show the framing rules. A line feed arms the framer. Once armed, bytes
    // collect until a carriage return (dropped), a line feed (kept) or the 127th byte. After any
    // completion, bytes are skipped until the next line feed, which is why the second sentence in
    // the fifth case and the rest of the 200-byte line vanish.
    const Case cases[] = {
        {"stray bytes before the first line feed", "ab\r\n" + sentence + "\r\n", {sentence}},
        {"nothing before the first line feed", sentence + "\r\n", {}},
        {"consecutive sentences",
         "\n" + sentence + "\r\n" + sentence + "\r\n",
         {sentence, sentence}},
        {"a 200-byte line is cut after 127",
         "\n" + long200 + "\r\n" + sentence + "\r\n",
         {long200.substr(0, 127), sentence}},
        {"a line ended by a line feed alone keeps it and hides the next",
         "\n" + sentence + "\n" + sentence + "\r\n" + sentence + "\r\n",
         {sentence + "\n", sentence}},
        {"a line feed as the 127th byte",
         "\n" + std::string(126, 'x') + "\n",
         {std::string(126, 'x') + "\n"}},
        {"an empty line", "\n\r\n" + sentence + "\r", {"", sentence}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame(c.stream), c.lines);
    }
}

TEST(Framer, AbandonedLineIsDropped)
{
    LineFramer framer;
    for (char byte : std::string("\n$GPRMC,1"))
        framer.push(byte);
    // abandon drops "$GPRMC,1" and returns the framer to waiting for a line feed, so "23" and its
    // carriage return produce nothing.
    framer.abandon();
    std::vector<std::string> lines;
    for (char byte : std::string("23\r\n$GN\r"))
        if (framer.push(byte))
            lines.emplace_back(framer.line());
    EXPECT_EQ(lines, std::vector<std::string>{"$GN"});
}

// The receive loop's seams: the lines it hands over and the pauses it takes.
std::vector<std::string> g_handedLines;
// Seconds passed to each pause, in call order.
std::vector<unsigned> g_pauses;
constexpr size_t kPausesBeforeStop = 3;

void recordLine(char *line) { g_handedLines.emplace_back(line); }

// Stops the loop after a few pauses, the way SIGTERM would, without logging.
void recordPause(unsigned seconds)
{
    g_pauses.push_back(seconds);
    // Clearing g_running is the only thing that ends receiveLoop here; a loop fed nothing but
    // failures would otherwise keep pausing.
    if (g_pauses.size() == kPausesBeforeStop)
        g_running = 0;
}

// A pipe's read end whose writer has closed yields the buffered bytes and then end of file on
// every read, while reads on a write end always fail. Either way each failure costs one pause, and
// the third pause stops the loop.
TEST(ReceiveLoop, EveryFailedReadPausesTenSecondsBeforeTheNext)
{
    struct Case {
        const char *name;
        bool readEnd;  // the pipe's read end after the writer left: end of file;
                       // its write end: every read fails
        std::vector<std::string> lines;
    };
    const std::string stream = "x\r\n$GPRMC,1*00\r\n$GPX";
    for (const Case &c :
         {Case{"end of the line", true, {"$GPRMC,1*00"}}, Case{"read error", false, {}}}) {
        SCOPED_TRACE(c.name);
        int fds[2] = {-1, -1};
        ASSERT_EQ(pipe(fds), 0);
        // Twenty-odd bytes fit in any pipe buffer, so the write completes before anything reads.
        ASSERT_EQ(write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
        const int kept = c.readEnd ? fds[0] : fds[1];
        close(c.readEnd ? fds[1] : fds[0]);
        // These globals are what receiveLoop reads, so each case resets them before the loop
        // starts.
        g_portFd = kept;
        g_running = 1;
        g_handedLines.clear();
        g_pauses.clear();
        // A loop that retried without its pause would never stop: end the
        // test process instead of hanging.
        alarm(30);
        receiveLoop(recordLine, recordPause);
        alarm(0);
        close(kept);
        g_portFd = -1;
        // Restores a running daemon for later tests.
        g_running = 1;
        // One pause per failed read; the line cut short by the end is dropped.
        EXPECT_EQ(g_pauses, std::vector<unsigned>(kPausesBeforeStop, kReadFailurePauseSeconds));
        // In the end-of-file case only one line arrives: "x" comes before the first line feed, and
        // "$GPX" never ends.
        EXPECT_EQ(g_handedLines, c.lines);
    }
}

// An empty handler replaces SIGALRM's default action of ending the process, so the alarm only
// interrupts the sleep.
void onlyWake(int) {}

TEST(ReceiveLoop, ASignalCutsThePauseShort)
{
    signal(SIGALRM, onlyWake);
    timespec before = {};
    clock_gettime(CLOCK_MONOTONIC, &before);
    alarm(1);
    pauseAfterReadFailure(kReadFailurePauseSeconds);
    timespec after = {};
    clock_gettime(CLOCK_MONOTONIC, &after);
    signal(SIGALRM, SIG_DFL);
    // With a one-second alarm the whole-second difference is about 1, below the ten-second pause
    // the test names.
    EXPECT_LT(after.tv_sec - before.tv_sec, static_cast<time_t>(kReadFailurePauseSeconds));
}

}  // namespace
