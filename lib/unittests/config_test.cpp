// Settings file reader and writer; runs in a private root where /vyr exists.
#include "vyrbase.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Every fixture case reads and rewrites this file. Its rewrite goes through a temporary file in
// /vyr/tmp that is renamed over it, so the private root must keep /vyr/etc and /vyr/tmp on one
// file system.
const std::string kPath = "/vyr/etc/test.conf";

void writeFile(const std::string &path, const std::string &text)
{
    // Truncates and rewrites the whole file. The temporary stream is flushed and closed when the
    // statement ends, before the library opens the path.
    std::ofstream(path, std::ios::trunc) << text;
}

std::string readFile(const std::string &path)
{
    std::ostringstream text;
    // Streaming the rdbuf copies every byte, embedded NULs included, which the NUL test relies on.
    // A file that cannot be read gives an empty string.
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// Counts the entries of /vyr/tmp whose names do not start with a dot; this skips . and .. and also
// any hidden file. A directory that will not open counts as zero.
int tempFilesLeft()
{
    int count = 0;
    if (DIR *dir = opendir("/vyr/tmp")) {
        while (dirent *entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// TearDown closes whatever a case left open, so the next case starts with no settings file open.
class Config : public ::testing::Test {
protected:
    void TearDown() override { vyrconfig_close(); }

    // A failed ASSERT here only returns from this helper, so the calling test goes on after a
    // failed open.
    void open(const std::string &text)
    {
        writeFile(kPath, text);
        ASSERT_EQ(vyrconfig_open(kPath.c_str()), 0);
    }
    // The buffer starts as "untouched", which shows whether the library wrote into it on failure.
    // A nonzero status is shown as <status:buffer>; for example <1:untouched> means a missing key.
    // size goes to the library and must not exceed the real 64 bytes.
    std::string get(const char *key, uint32_t size = 64)
    {
        char value[64] = "untouched";
        int status = vyrconfig_get_string(key, value, size);
        return status == 0 ? value : "<" + std::to_string(status) + ":" + value + ">";
    }
    // -7 marks an untouched int the same way, so <1:-7> means status 1 with nothing stored.
    std::string getInt(const char *key)
    {
        int value = -7;
        int status = vyrconfig_get_int(key, &value);
        return status == 0 ? std::to_string(value)
                           : "<" + std::to_string(status) + ":" + std::to_string(value) + ">";
    }
};

TEST_F(Config, NothingWorksWithoutAnOpenFile)
{
    // With no file open, both getters and the setter return 1 and leave their outputs as they
    // were.
    EXPECT_EQ(get("DEBUG"), "<1:untouched>");
    EXPECT_EQ(getInt("DEBUG"), "<1:-7>");
    EXPECT_EQ(vyrconfig_set_string("DEBUG", "1"), 1);
    vyrconfig_close();  // closing twice is harmless
}

TEST_F(Config, OpenFailuresKeepTheCurrentFile)
{
    open("DEBUG=4\n");
    // Empty and null paths give 1 and a missing file gives 2. Each of them leaves the name and the
    // open file of the earlier call in place.
    EXPECT_EQ(vyrconfig_open(""), 1);
    EXPECT_EQ(vyrconfig_open(nullptr), 1);
    EXPECT_EQ(vyrconfig_open("/vyr/etc/missing.conf"), 2);
    EXPECT_STREQ(g_configFileName, kPath.c_str());
    EXPECT_EQ(getInt("DEBUG"), "4");
}

TEST_F(Config, PathTooLongToKeepIsRefused)
{
    const std::string dir = "/vyr/etc/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // dir is 9 + 200 = 209 characters, so longest is dir, a slash and VYR_CONFIG_NAME_SIZE - 211
    // f's. That makes it NAME_SIZE - 1 characters, which fills the name buffer with its NUL;
    // tooLong needs one byte more.
    const std::string longest = dir + "/" + std::string(VYR_CONFIG_NAME_SIZE - 2 - dir.size(), 'f');
    const std::string tooLong = longest + "f";
    ASSERT_EQ(longest.size(), VYR_CONFIG_NAME_SIZE - 1u);
    writeFile(longest, "DEBUG=1\n");
    writeFile(tooLong, "DEBUG=2\n");

    open("DEBUG=4\n");
    // The too-long path is refused with 1 before the current file is given up.
    EXPECT_EQ(vyrconfig_open(tooLong.c_str()), 1);
    EXPECT_STREQ(g_configFileName, kPath.c_str());
    EXPECT_EQ(getInt("DEBUG"), "4") << "the file open before stays";

    ASSERT_EQ(vyrconfig_open(longest.c_str()), 0);
    EXPECT_EQ(g_configFileName, longest);
    ASSERT_EQ(vyrconfig_set_string("DEBUG", "5"), 0);
    EXPECT_EQ(readFile(longest), "DEBUG=5\n");
    // tooLong begins with all of longest, so a name cut to the buffer would have written into
    // longest. The refused path itself must keep its old content.
    EXPECT_EQ(readFile(tooLong), "DEBUG=2\n");
}

TEST_F(Config, LinesAndKeys)
{
    struct Case {
        const char *file, *key, *string, *number;
    };
    // Each row gives file text, key, and the expected string and int results. An empty value, a
    // longer key and a commented line all count as missing. The value stops at the first blank,
    // tabs and CR around it are dropped, and a doubled '=' is skipped. The int getter refuses -1
    // and dotted values that the string getter returns, and it reaches DEBUG=3 where the string
    // getter stops at yes.
    const Case cases[] = {
        {"debug 1\n", "DEBUG", "1", "1"},
        {"DEB=2\ndebug=1\n", "DEBUG", "2", "2"},
        {"DEBUG =\n", "DEBUG", "<1:untouched>", "<1:-7>"},
        {"DEBUGGING=1\n", "DEBUG", "<1:untouched>", "<1:-7>"},
        {"DEBUG=yes\nDEBUG=3\n", "DEBUG", "yes", "3"},
        {"#DEBUG=1\n", "DEBUG", "<1:untouched>", "<1:-7>"},
        {" #DEBUG=1\n", "DEBUG", "<1:untouched>", "<1:-7>"},
        {"DEBUG = 5 trailing words\n", "DEBUG", "5", "5"},
        {"\t DEBUG\t=\t 6\r\n", "DEBUG", "6", "6"},
        {"\n\nKEY\nDEBUG==7", "DEBUG", "7", "7"},
        {"DEBUG=-1\n", "DEBUG", "-1", "<1:-7>"},
        {"IPADDR0=192.0.2.1\n", "IPADDR0", "192.0.2.1", "<1:-7>"},
    };
    // Each row reopens over the previous row's file without a close in between.
    for (const Case &c : cases) {
        open(c.file);
        EXPECT_EQ(get(c.key), c.string) << c.file;
        EXPECT_EQ(getInt(c.key), c.number) << c.file;
    }
}

TEST_F(Config, LongLinesReadAsSeveralPieces)
{
    // These two rows pin the piece length at 255. After 255 x's the next piece is "DEBUG=8" and
    // matches. After 300 x's the next piece begins with 45 x's and holds no key.
    open(std::string(300, 'x') + " DEBUG=8\n");
    EXPECT_EQ(getInt("DEBUG"), "<1:-7>") << "the tail of a long line starts a piece of its own";
    open(std::string(255, 'x') + "DEBUG=8\n");
    EXPECT_EQ(getInt("DEBUG"), "8");
}

TEST_F(Config, ValueIsCutToTheOutputSize)
{
    open("NAME=abcdef\n");
    // A size of 4 leaves room for three characters and the NUL, so abcdef comes back as abc, still
    // with status 0.
    EXPECT_EQ(get("NAME", 4), "abc");
}

TEST_F(Config, SetRewritesEveryMatchingLineAndKeepsComments)
{
    // Matching lines are rewritten whatever their case or separator, and their trailing words are
    // dropped. Commented lines and other keys are copied unchanged.
    open("# settings\nDeBuG = 0 old\nOTHER=x\n#DEBUG=9\ndebug 5\n");
    ASSERT_EQ(vyrconfig_set_string("DEBUG", "1"), 0);
    EXPECT_EQ(readFile(kPath), "# settings\nDEBUG=1\nOTHER=x\n#DEBUG=9\nDEBUG=1\n");
    EXPECT_EQ(getInt("DEBUG"), "1") << "the rewritten file is open again";
    struct stat info = {};
    ASSERT_EQ(stat(kPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file is the owner-only temporary file";
    // After a successful rename, no temporary file is left in /vyr/tmp.
    EXPECT_EQ(tempFilesLeft(), 0);
}

TEST_F(Config, SetAppendsAMissingKeyOnALineOfItsOwn)
{
    open("A=1\n\n");
    ASSERT_EQ(vyrconfig_set_string("DEBUG", "1"), 0);
    // A key that no line holds is appended after the last line, and the blank line before it
    // stays.
    EXPECT_EQ(readFile(kPath), "A=1\n\nDEBUG=1\n");

    // A last line without a newline gets one first, so the entry does not run into A=1.
    open("A=1");
    ASSERT_EQ(vyrconfig_set_string("DEBUG", "2"), 0);
    EXPECT_EQ(readFile(kPath), "A=1\nDEBUG=2\n");
}

TEST_F(Config, SetKeepsNulBytesOfTheLinesItCopies)
{
    // The literal is split after \0 so that the 3 is not read as a further octal digit. Taking
    // sizeof minus one keeps the embedded NULs in the std::string.
    constexpr char kBefore[] = "# DEBUG\0"
                               "3\0e settings\nA=\0x\nDEBUG=0\n";
    constexpr char kAfter[] = "# DEBUG\0"
                              "3\0e settings\nA=\0x\nDEBUG=1\n";
    open(std::string(kBefore, sizeof kBefore - 1));
    ASSERT_EQ(vyrconfig_set_string("DEBUG", "1"), 0);
    EXPECT_EQ(readFile(kPath), std::string(kAfter, sizeof kAfter - 1));
}

TEST_F(Config, SetWithoutATemporaryDirectoryChangesNothing)
{
    open("DEBUG=0\n");
    // Without /vyr/tmp no temporary file can be made. set returns 2 and neither the file nor the
    // open settings change.
    ASSERT_EQ(rename("/vyr/tmp", "/vyr/tmp.away"), 0);
    EXPECT_EQ(vyrconfig_set_string("DEBUG", "1"), 2);
    ASSERT_EQ(rename("/vyr/tmp.away", "/vyr/tmp"), 0);
    EXPECT_EQ(readFile(kPath), "DEBUG=0\n");
    EXPECT_EQ(getInt("DEBUG"), "0");
}

TEST_F(Config, SetAcrossFileSystemsKeepsTheOldSettings)
{
    // /tmp is another file system than /vyr/tmp, so the rename must fail.
    const std::string elsewhere = "/tmp/test.conf";
    writeFile(elsewhere, "DEBUG=0\n");
    ASSERT_EQ(vyrconfig_open(elsewhere.c_str()), 0);
    EXPECT_EQ(vyrconfig_set_string("DEBUG", "1"), VYR_CONFIG_NOT_REPLACED);
    EXPECT_EQ(readFile(elsewhere), "DEBUG=0\n");
    // After the failed rename, the original file is reopened, so reads still give the old value.
    EXPECT_EQ(getInt("DEBUG"), "0") << "the old file is open again";
    EXPECT_EQ(tempFilesLeft(), 0) << "the temporary file is removed";
}

// A disk that fills up while the settings are rewritten: /vyr/tmp becomes a
// 64-KiB file system of this test's own, holding the settings file as well,
// so that the rename stays on one file system.
class FullDisk : public Config {
protected:
    static constexpr const char *kSmallPath = "/vyr/tmp/tembor.conf";
    static constexpr const char *kFillerPath = "/vyr/tmp/filler";
    // freePages checks that the block size equals this value, so page counts convert to bytes by
    // it.
    static constexpr size_t kPage = 4096;

    void SetUp() override
    {
        // Each case gets a fresh 64-KiB tmpfs, which hides the real /vyr/tmp until TearDown
        // unmounts it.
        ASSERT_EQ(mount("vyr-small", "/vyr/tmp", "tmpfs", 0, "size=64k,mode=0755"), 0)
            << strerror(errno);
    }
    void TearDown() override
    {
        // The settings file is closed first, since umount fails with EBUSY while a file on the
        // mount is open.
        vyrconfig_close();
        EXPECT_EQ(umount("/vyr/tmp"), 0) << strerror(errno);
    }

    static size_t freePages()
    {
        struct statvfs fs = {};
        EXPECT_EQ(statvfs("/vyr/tmp", &fs), 0);
        EXPECT_EQ(fs.f_bsize, kPage);
        // f_bavail is counted in f_bsize units, which is kPage here.
        return fs.f_bavail;
    }
    // Takes every free page, then gives back `left` of them.
    static void fillLeaving(size_t left)
    {
        const int fd = ::open(kFillerPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(kPage, 'f');
        off_t size = 0;
        ssize_t written = 0;
        // Writes whole pages until write fails with ENOSPC. It then shortens the filler by left
        // pages, which tmpfs frees at once, as the final check confirms.
        while ((written = write(fd, block.data(), block.size())) > 0)
            size += written;
        EXPECT_EQ(errno, ENOSPC);
        ASSERT_EQ(ftruncate(fd, size - static_cast<off_t>(left * kPage)), 0);
        close(fd);
        ASSERT_EQ(freePages(), left);
    }
    // Names in /vyr/tmp besides the settings file and the filler.
    static int strayFiles() { return tempFilesLeft() - 1 - (access(kFillerPath, F_OK) == 0); }
};

TEST_F(FullDisk, FailedRewriteLeavesTheSettingsAsTheyWere)
{
    // About 40,000 bytes of settings in lines of 40, the key among them.
    std::string many;
    // Each line is SETTING, a five-digit number and '=' (13 characters), then 26 v's and a
    // newline, 40 bytes in all. The loop stops at 999 lines, 39960 bytes.
    for (int i = 0; many.size() < 40000 - 40; ++i) {
        const std::string line = "SETTING" + std::to_string(10000 + i) + "=";
        many += line + std::string(39 - line.size(), 'v') + "\n";
    }
    struct Case {
        std::string file;
        size_t freeLeft;  // pages; 0: whatever the settings file leaves
        const char *why;
    };
    // In case one the file takes 10 of the 16 pages and leaves 6 for a 10-page copy. In case two
    // the file is 8184 + 8 = 8192 bytes, and DEBUG is absent, so the copy fills both free pages
    // and the appended line needs a third.
    const Case cases[] = {
        {many.substr(0, 20000) + "DEBUG=0\n" + many.substr(20000), 0,
         "the copy runs out of space halfway"},
        {many.substr(0, 2 * kPage - 8) + "A=12345\n", 2,
         "two pages exactly: the copy fits, the appended entry does not"},
    };
    for (const Case &c : cases) {
        writeFile(kSmallPath, c.file);
        ASSERT_EQ(readFile(kSmallPath), c.file) << c.why;
        if (c.freeLeft > 0) {
            ASSERT_NO_FATAL_FAILURE(fillLeaving(c.freeLeft));
        }
        // freeBefore is read after filling, so the later check shows that the failed rewrite gave
        // back every page it took.
        const size_t freeBefore = freePages();
        ASSERT_EQ(vyrconfig_open(kSmallPath), 0);

        EXPECT_EQ(vyrconfig_set_string("DEBUG", "1"), VYR_CONFIG_NOT_WRITTEN) << c.why;
        EXPECT_EQ(readFile(kSmallPath), c.file) << c.why;
        EXPECT_EQ(strayFiles(), 0) << c.why;
        EXPECT_EQ(freePages(), freeBefore) << "no space stays taken: " << c.why;
        EXPECT_EQ(get("SETTING10000"), std::string(26, 'v'))
            << "the old file stays open: " << c.why;
        vyrconfig_close();  // an open file would keep its pages after the unlink
        // Removing both files empties the small file system for the next case.
        unlink(kFillerPath);
        unlink(kSmallPath);
    }
}

}  // namespace
