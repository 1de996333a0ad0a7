// Rejection log: the first entry, the copy of the last lines, and files
// never written or read through a planted symlink.
#include "satrefd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each test gets its own fresh temporary directory, so the log and copy paths never meet files
// from another test or from the daemon.
class GpsLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // TMPDIR overrides /tmp as the parent; mkdtemp rewrites the trailing XXXXXX in place, so
        // it needs this writable, NUL-terminated buffer rather than the string's own storage.
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/satrefd-log-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        dir_ = buffer.data();
        log_ = dir_ + "/GPSLogFile";
        copy_ = dir_ + "/GPSLogFile.txt";
    }
    void TearDown() override
    {
        // Only the names a test may create are unlinked; anything else left behind makes rmdir
        // fail, and that result is ignored.
        for (const char *name : {"/GPSLogFile", "/GPSLogFile.txt", "/target", "/secret"})
            unlink((dir_ + name).c_str());
        rmdir(dir_.c_str());
    }

    // Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
    static std::string read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void write(const std::string &path, const std::string &text)
    {
        // Creates or truncates; the temporary stream flushes and closes at the end of the
        // statement.
        std::ofstream(path, std::ios::binary) << text;
    }
    bool exists(const std::string &path) const { return access(path.c_str(), F_OK) == 0; }
    // Passes this test's paths, so nothing outside the temporary directory is written.
    void record(const std::string &entry)
    {
        recordRejectionIn(log_.c_str(), copy_.c_str(), entry.c_str());
    }

    std::string dir_, log_, copy_;
};

// Ten entries, yet the log keeps only the first, and the copy repeats that one line.
TEST_F(GpsLogTest, TheLogKeepsTheFirstEntryAndTheCopyFollowsIt)
{
    for (int n = 0; n < 10; ++n)
        record("[2024-06-15 12:00] $GPRMC," + std::to_string(n) + "\n");
    EXPECT_EQ(read(log_), "[2024-06-15 12:00] $GPRMC,0\n");
    EXPECT_EQ(read(copy_), "[2024-06-15 12:00] $GPRMC,0\n");
}

TEST_F(GpsLogTest, FirstEntryLeavesNoCopy)
{
    record("one\n");
    EXPECT_EQ(read(log_), "one\n");
    EXPECT_FALSE(exists(copy_));
}

TEST_F(GpsLogTest, CopyHoldsTheLastNineLinesOldestFirst)
{
    std::string text;
    for (int n = 1; n <= 12; ++n)
        text += "line " + std::to_string(n) + "\n";
    write(log_, text);
    write(copy_, "old content that must go\n");
    rotateGpsLog(log_.c_str(), copy_.c_str());
    std::string expected;
    for (int n = 4; n <= 12; ++n)
        expected += "line " + std::to_string(n) + "\n";
    EXPECT_EQ(read(copy_), expected);
}

TEST_F(GpsLogTest, CarriageReturnEndsAPieceAndLongLinesAreSplit)
{
    const std::string longLine(600, 'x');
    // The expected copy shows three things: "def" after the carriage return does not reach it, the
    // 600 x's come back in one piece, and the last line keeps no line feed.
    write(log_, "abc\rdef\n" + longLine + "\nlast");
    rotateGpsLog(log_.c_str(), copy_.c_str());
    EXPECT_EQ(read(copy_), "abc\n" + longLine + "\nlast");
}

TEST_F(GpsLogTest, MissingLogWritesNoCopy)
{
    rotateGpsLog(log_.c_str(), copy_.c_str());
    EXPECT_FALSE(exists(copy_));
}

// First half: a link stands in place of the log. Second half: a link stands in place of the copy.
// In both, the link's target must stay untouched and the link must give way to a regular file.
TEST_F(GpsLogTest, PlantedSymlinksAreNotFollowed)
{
    const std::string target = dir_ + "/target";
    write(target, "precious\n");
    ASSERT_EQ(symlink(target.c_str(), log_.c_str()), 0);
    record("entry\n");
    EXPECT_EQ(read(target), "precious\n") << "log appended through a symlink";
    EXPECT_EQ(read(log_), "entry\n") << "the link is replaced by the log";
    EXPECT_FALSE(exists(copy_)) << "log read through a symlink";
    // Removes the log made in the first half so the second half starts from a one-line log of its
    // own.
    unlink(log_.c_str());

    write(log_, "first\n");
    ASSERT_EQ(symlink(target.c_str(), copy_.c_str()), 0);
    // A second record over a one-line log makes a copy, as in the first test, but here the copy
    // must land in a new file where the link was.
    record("entry\n");
    EXPECT_EQ(read(target), "precious\n") << "copy written through a symlink";
    EXPECT_EQ(read(copy_), "first\n") << "the link is replaced by the copy";
}

TEST_F(GpsLogTest, PlantedFifosAreNeverWaitedFor)
{
    alarm(60);  // a blocking open ends the test program instead of hanging it
    // Opening a FIFO waits for a peer unless the open is non-blocking, so the test only finishes
    // if the log code neither waits on the FIFO nor keeps it.
    ASSERT_EQ(mkfifo(log_.c_str(), 0666), 0);
    record("entry\n");
    EXPECT_EQ(read(log_), "entry\n") << "the FIFO is replaced by the log";
    EXPECT_FALSE(exists(copy_)) << "a FIFO is no log to copy";
    unlink(log_.c_str());

    write(log_, "first\n");
    ASSERT_EQ(mkfifo(copy_.c_str(), 0666), 0);
    record("entry\n");
    EXPECT_EQ(read(copy_), "first\n");
    // Cancels the pending alarm so it cannot end a later test.
    alarm(0);
}

}  // namespace
