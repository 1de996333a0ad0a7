// Flag files in a world-writable directory: what counts as present, and
// removing whatever was planted there.
#include "vyrutil.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A scratch directory standing in for /tmp, removed with everything in it.
class FlagDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vyrutil-files.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        for (const std::string &name : planted_)
            unlink(path(name).c_str());
        rmdir(dir_.c_str());
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    enum class Kind { kRegular, kFifo, kLinkToRegular, kDanglingLink };

    // Plants name as kind; a link's target is the regular file "target".
    void plant(const std::string &name, Kind kind)
    {
        planted_.push_back(name);
        switch (kind) {
        case Kind::kRegular:
            ASSERT_EQ(vyr::createFileNoFollow(path(name).c_str(), 0, 0644), 0);
            break;
        case Kind::kFifo:
            ASSERT_EQ(mkfifo(path(name).c_str(), 0644), 0);
            break;
        case Kind::kLinkToRegular:
            plant("target", Kind::kRegular);
            ASSERT_EQ(symlink(path("target").c_str(), path(name).c_str()), 0);
            break;
        case Kind::kDanglingLink:
            ASSERT_EQ(symlink(path("nowhere").c_str(), path(name).c_str()), 0);
            break;
        }
    }

    std::string dir_;

private:
    std::vector<std::string> planted_;
};

TEST_F(FlagDir, FlagPresentWhenThePathOpensForReading)
{
    struct Case {
        const char *name;
        Kind kind;
        bool present;
    };
    const std::vector<Case> cases = {
        {"regular", Kind::kRegular, true},
        // With no writer, a blocking open of a FIFO would never return.
        {"fifo", Kind::kFifo, true},
        {"link", Kind::kLinkToRegular, true},
        {"dangling", Kind::kDanglingLink, false},
    };
    // A call stuck in open ends the test program rather than hanging it.
    alarm(60);
    EXPECT_FALSE(vyr::flagPresent(path("absent").c_str()));
    for (const Case &c : cases) {
        plant(c.name, c.kind);
        EXPECT_EQ(vyr::flagPresent(path(c.name).c_str()), c.present) << c.name;
    }
    alarm(0);
}

TEST_F(FlagDir, RemoveFileRemovesWhateverIsPlantedButNeverALinksTarget)
{
    struct Case {
        const char *name;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"regular", Kind::kRegular},
        {"fifo", Kind::kFifo},
        {"link", Kind::kLinkToRegular},
        {"dangling", Kind::kDanglingLink},
    };
    struct stat info = {};
    for (const Case &c : cases) {
        plant(c.name, c.kind);
        EXPECT_EQ(vyr::removeFile(path(c.name).c_str()), 0) << c.name;
        EXPECT_NE(lstat(path(c.name).c_str(), &info), 0) << c.name << " is still there";
    }
    EXPECT_EQ(lstat(path("target").c_str(), &info), 0) << "the link's target is kept";
    EXPECT_EQ(vyr::removeFile(path("absent").c_str()), 0);
    EXPECT_EQ(vyr::removeFile(dir_.c_str()), -1) << "a directory is no flag file";
}

}  // namespace
