// Flag files in a world-writable directory: what counts as present, and
// creating, stamping, rewriting, moving and removing them whatever someone
// planted under their names, never touching anything the plant leads to.
#include "vyrutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using vyr::FlagStatus;

// Someone else: any account but the one the test runs as.
constexpr uid_t kOtherUser = 65534;
// Long ago, so that a stamp of now is told apart from it.
constexpr time_t kStale = 1000000000;

enum class Kind {
    kAbsent,
    kOwnFile,         // a flag file left by an earlier pass
    kOtherUsersFile,  // a regular file of another account
    kFifo,            // with no reader
    kDanglingLink,    // to a path outside that does not exist
    kLinkToFile,      // to a file outside
    kLinkToDir,       // to the directory outside
    kHardLink,        // a second name of a file outside
    kDirectory,
};

std::string contentOf(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a file outside the flag directory looks like; it must never change.
struct Snapshot {
    std::string content;
    ino_t inode;
    time_t modified;
    bool operator==(const Snapshot &) const = default;
};

// A scratch tree: "tmp", world-writable and sticky like /tmp, where the flags
// go, and "outside", standing for /etc, where planted links lead.
class FlagDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vyrutil-files.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_EQ(mkdir(tmp("").c_str(), 0755), 0);
        ASSERT_EQ(chmod(tmp("").c_str(), 01777), 0);
        ASSERT_EQ(mkdir(outside("").c_str(), 0755), 0);
        writeStale(outside("target"), "precious\n");
        writeStale(outside("linked"), "precious\n");
        ASSERT_EQ(utimensat(AT_FDCWD, outside("").c_str(), staleTimes(), 0), 0);
        before_ = outsideNow();
    }
    void TearDown() override
    {
        removeTree(root_);
        alarm(0);
    }

    std::string tmp(const std::string &name) const { return root_ + "/tmp/" + name; }
    std::string outside(const std::string &name) const { return root_ + "/outside/" + name; }

    static const timespec *staleTimes()
    {
        static const timespec times[2] = {{kStale, 0}, {kStale, 0}};
        return times;
    }

    static void writeStale(const std::string &path, const std::string &text)
    {
        std::ofstream(path) << text;
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), staleTimes(), AT_SYMLINK_NOFOLLOW), 0);
    }

    // Plants name in tmp as kind.
    void plant(const std::string &name, Kind kind) { plantAt(tmp(name), kind); }

    // Plants path as kind, made by another user (a hard link keeps its file's owner).
    void plantAsOther(const std::string &path, Kind kind)
    {
        plantAt(path, kind);
        if (kind != Kind::kAbsent && kind != Kind::kHardLink) {
            ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0);
        }
    }

    void plantAt(const std::string &path, Kind kind)
    {
        switch (kind) {
        case Kind::kAbsent:
            break;
        case Kind::kOwnFile:
            writeStale(path, "own\n");
            break;
        case Kind::kOtherUsersFile:
            writeStale(path, "theirs\n");
            ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
            break;
        case Kind::kFifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
            break;
        case Kind::kDanglingLink:
            ASSERT_EQ(symlink(outside("nowhere").c_str(), path.c_str()), 0);
            break;
        case Kind::kLinkToFile:
            ASSERT_EQ(symlink(outside("target").c_str(), path.c_str()), 0);
            break;
        case Kind::kLinkToDir:
            ASSERT_EQ(symlink(outside("").c_str(), path.c_str()), 0);
            break;
        case Kind::kHardLink:
            ASSERT_EQ(link(outside("linked").c_str(), path.c_str()), 0);
            break;
        case Kind::kDirectory:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            break;
        }
    }

    // Everything outside, by name: nothing may be created, written, stamped
    // or renamed there. (Removing a hard link changes its file's link count
    // and status time, as "rm -f" does.)
    std::map<std::string, Snapshot> outsideNow() const
    {
        std::map<std::string, Snapshot> found;
        for (const std::string &name : entries(outside(""))) {
            struct stat info = {};
            EXPECT_EQ(lstat(outside(name).c_str(), &info), 0);
            found[name] = {contentOf(outside(name)), info.st_ino, info.st_mtime};
        }
        struct stat dir = {};
        EXPECT_EQ(stat(outside("").c_str(), &dir), 0);
        found["."] = {"", dir.st_ino, dir.st_mtime};
        return found;
    }

    void expectOutsideUntouched() const { EXPECT_EQ(outsideNow(), before_); }

    // A regular file of the test's own, with no other name.
    void expectOwnFlagFile(const std::string &path, struct stat &info) const
    {
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, geteuid());
        EXPECT_EQ(info.st_nlink, 1u);
    }

    static std::vector<std::string> entries(const std::string &dirPath)
    {
        std::vector<std::string> names;
        DIR *dir = opendir(dirPath.c_str());
        if (dir == nullptr)
            return names;
        while (dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
        return names;
    }

    static void removeTree(const std::string &path)
    {
        struct stat info = {};
        if (lstat(path.c_str(), &info) != 0)
            return;
        if (S_ISDIR(info.st_mode)) {
            for (const std::string &name : entries(path))
                removeTree(path + "/" + name);
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }

    std::string root_;
    std::map<std::string, Snapshot> before_;
};

struct Planted {
    const char *name;
    Kind kind;
};

// Every kind of entry someone may leave under a flag's name. A directory is
// the one thing "rm -f" leaves, and so does the helper.
std::vector<Planted> plantedKinds()
{
    std::vector<Planted> kinds = {
        {"absent", Kind::kAbsent},     {"own", Kind::kOwnFile},
        {"fifo", Kind::kFifo},         {"dangling", Kind::kDanglingLink},
        {"link", Kind::kLinkToFile},   {"dirlink", Kind::kLinkToDir},
        {"hardlink", Kind::kHardLink}, {"directory", Kind::kDirectory},
    };
    // Only root may give a file away.
    if (geteuid() == 0)
        kinds.push_back({"theirs", Kind::kOtherUsersFile});
    return kinds;
}

TEST_F(FlagDir, EveryWriterLeavesAFlagFileOfItsOwnWhateverWasPlanted)
{
    struct Writer {
        const char *name;
        std::function<FlagStatus(const char *path)> write;
        // What the flag file holds, given what was planted and the file's status.
        std::function<void(Kind planted, const struct stat &before, const struct stat &after,
                           const std::string &path, time_t start)>
            check;
    };
    const std::vector<Writer> writers = {
        {"touch", [](const char *path) { return vyr::touchFlag(path); },
         [](Kind planted, const struct stat &before, const struct stat &after,
            const std::string &path, time_t start) {
             EXPECT_GE(after.st_mtime, start);
             EXPECT_GE(after.st_atime, start);
             if (planted == Kind::kOwnFile) {
                 EXPECT_EQ(after.st_ino, before.st_ino) << "stamped in place";
                 EXPECT_EQ(contentOf(path), "own\n");
             } else {
                 EXPECT_EQ(after.st_size, 0);
             }
         }},
        {"ensure", [](const char *path) { return vyr::ensureFlag(path, 0600); },
         [](Kind planted, const struct stat &, const struct stat &after, const std::string &path,
            time_t) {
             if (planted == Kind::kOwnFile) {
                 EXPECT_EQ(after.st_mtime, kStale) << "an existing flag file is left untouched";
                 EXPECT_EQ(contentOf(path), "own\n");
             } else {
                 EXPECT_EQ(after.st_mode & 07777, 0600u);
                 EXPECT_EQ(after.st_size, 0);
             }
         }},
        // The mode is the flag's whatever the umask: its readers run as other users.
        {"write", [](const char *path) { return vyr::writeFlag(path, "GPS\n", 4); },
         [](Kind, const struct stat &, const struct stat &after, const std::string &path, time_t) {
             EXPECT_EQ(after.st_mode & 07777, 0644u);
             EXPECT_EQ(contentOf(path), "GPS\n");
         }},
    };
    alarm(60);  // a call stuck in open ends the test program instead of hanging it
    const mode_t umaskBefore = umask(077);
    std::vector<std::string> expected;
    for (const Writer &w : writers) {
        for (const Planted &p : plantedKinds()) {
            const std::string name = std::string(w.name) + "-" + p.name;
            SCOPED_TRACE(name);
            expected.push_back(name);
            plant(name, p.kind);
            struct stat before = {};
            lstat(tmp(name).c_str(), &before);
            const time_t start = time(nullptr);

            const FlagStatus status = w.write(tmp(name).c_str());
            if (p.kind == Kind::kDirectory) {
                EXPECT_EQ(status, FlagStatus::kNotReplaceable);
                continue;
            }
            EXPECT_EQ(status, FlagStatus::kDone);
            struct stat after = {};
            expectOwnFlagFile(tmp(name), after);
            w.check(p.kind, before, after, tmp(name), start);
        }
    }
    umask(umaskBefore);
    expectOutsideUntouched();
    // No temporary file is left behind, not even beside the directory.
    std::vector<std::string> names = entries(tmp(""));
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST_F(FlagDir, WriteReplacesTheFileInOneStep)
{
    const std::string path = tmp("ntpsyncsrc");
    ASSERT_EQ(vyr::writeFlag(path.c_str(), "GPS\n", 4), FlagStatus::kDone);
    struct stat before = {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // A reader holding the old file keeps reading all of it.
    std::ifstream reader(path);
    ASSERT_EQ(vyr::writeFlag(path.c_str(), "PPS\n", 4), FlagStatus::kDone);
    struct stat after = {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(contentOf(path), "PPS\n");
    std::string old;
    std::getline(reader, old);
    EXPECT_EQ(old, "GPS");
    EXPECT_EQ(vyr::writeFlag(path.c_str(), "", 0), FlagStatus::kDone);
    EXPECT_EQ(contentOf(path), "");
}

TEST_F(FlagDir, WriteFailsWithoutLeavingATemporaryFile)
{
    EXPECT_EQ(vyr::writeFlag(tmp("missing/ntpsyncsrc").c_str(), "GPS\n", 4), FlagStatus::kUnusable);
    const std::string tooLong = tmp(std::string(300, 'x'));
    EXPECT_EQ(vyr::writeFlag(tooLong.c_str(), "GPS\n", 4), FlagStatus::kUnusable);
    EXPECT_TRUE(entries(tmp("")).empty());
}

TEST_F(FlagDir, MoveTakesOnlyAFlagFileAndRemovesAnythingElse)
{
    alarm(60);
    struct Case {
        const char *name;
        Kind kind;
        FlagStatus status;
    };
    std::vector<Case> cases = {
        {"absent", Kind::kAbsent, FlagStatus::kAbsent},
        {"own", Kind::kOwnFile, FlagStatus::kDone},
        {"fifo", Kind::kFifo, FlagStatus::kPlanted},
        {"dangling", Kind::kDanglingLink, FlagStatus::kPlanted},
        {"link", Kind::kLinkToFile, FlagStatus::kPlanted},
        {"dirlink", Kind::kLinkToDir, FlagStatus::kPlanted},
        {"hardlink", Kind::kHardLink, FlagStatus::kPlanted},
    };
    // The contact flag of another daemon may belong to another account.
    if (geteuid() == 0)
        cases.push_back({"theirs", Kind::kOtherUsersFile, FlagStatus::kDone});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        plant(c.name, c.kind);
        struct stat planted = {};
        lstat(tmp(c.name).c_str(), &planted);
        const std::string to = tmp(std::string("o") + c.name);

        EXPECT_EQ(vyr::moveFlag(tmp(c.name).c_str(), to.c_str()), c.status);
        struct stat info = {};
        EXPECT_NE(lstat(tmp(c.name).c_str(), &info), 0) << "the flag is consumed";
        if (c.status == FlagStatus::kDone) {
            ASSERT_EQ(lstat(to.c_str(), &info), 0);
            EXPECT_EQ(info.st_ino, planted.st_ino);
            EXPECT_EQ(info.st_mtime, kStale) << "the time of the contact is kept";
        } else {
            EXPECT_NE(lstat(to.c_str(), &info), 0) << "nothing planted is moved";
        }
    }
    expectOutsideUntouched();
}

TEST_F(FlagDir, MoveReplacesWhateverIsAtTheDestinationWithoutEnteringIt)
{
    alarm(60);
    std::vector<Planted> destinations = plantedKinds();
    for (const Planted &d : destinations) {
        SCOPED_TRACE(d.name);
        const std::string to = tmp(std::string("o") + d.name);
        plant(std::string("o") + d.name, d.kind);
        ASSERT_EQ(vyr::touchFlag(tmp("flag").c_str()), FlagStatus::kDone);
        struct stat flag = {};
        ASSERT_EQ(lstat(tmp("flag").c_str(), &flag), 0);

        const FlagStatus status = vyr::moveFlag(tmp("flag").c_str(), to.c_str());
        struct stat info = {};
        EXPECT_NE(lstat(tmp("flag").c_str(), &info), 0) << "the flag is consumed";
        ASSERT_EQ(lstat(to.c_str(), &info), 0);
        if (d.kind == Kind::kDirectory) {
            EXPECT_EQ(status, FlagStatus::kNotReplaceable);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_TRUE(entries(to).empty()) << "mv would have moved the flag into it";
        } else {
            EXPECT_EQ(status, FlagStatus::kDone);
            EXPECT_EQ(info.st_ino, flag.st_ino);
        }
    }
    expectOutsideUntouched();
}

// From here on an open with O_CREAT but without O_EXCL fails with EACCES,
// whatever is at the name: stricter than fs.protected_regular and
// fs.protected_fifos, which refuse it, even to root, where it finds another
// user's file or FIFO in a sticky directory. (glibc's open and mkostemp both
// call openat.)
bool refuseOpensThatMayFindAFile()
{
    constexpr uint32_t kLowWord = std::endian::native == std::endian::little ? 0 : 4;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2]) + kLowWord),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, O_CREAT | O_EXCL),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, O_CREAT, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool dropEveryCapability()
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> none{};
    return syscall(SYS_capset, &header, none.data()) == 0;
}

// A daemon under its hardened unit on a Debian host: root without a single
// capability, with the sysctls above set. Runs each call in one such child
// process; what each returned, or nothing when the child could not be made so.
std::vector<FlagStatus> asHardenedRoot(const std::vector<std::function<FlagStatus()>> &calls,
                                       const std::string &unusedPath)
{
    int results[2];
    if (pipe(results) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(results[0]);
        if (!dropEveryCapability() || !refuseOpensThatMayFindAFile())
            _exit(1);
        // The refusal is in force: not even a new name opens without O_EXCL.
        const int probe = open(unusedPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (probe >= 0 || errno != EACCES)
            _exit(1);
        for (const auto &call : calls) {
            const auto status = static_cast<unsigned char>(call());
            if (write(results[1], &status, 1) != 1)
                _exit(1);
        }
        _exit(0);
    }
    close(results[1]);
    std::vector<FlagStatus> statuses;
    unsigned char status = 0;
    while (child > 0 && read(results[0], &status, 1) == 1)
        statuses.push_back(static_cast<FlagStatus>(status));
    close(results[0]);
    int ended = -1;
    if (child < 0 || waitpid(child, &ended, 0) != child || !WIFEXITED(ended) ||
        WEXITSTATUS(ended) != 0)
        return {};
    return statuses;
}

TEST_F(FlagDir, RootWithoutCapabilitiesReplacesWhatOthersPlantedInTheStickyDirectoryItOwns)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root may give a file away";
    alarm(60);
    // Removing, or renaming over, another user's entry in a sticky directory
    // takes owning the entry, owning the directory or CAP_FOWNER: root owns
    // /tmp, and the flag calls need nothing else there.
    const std::vector<Planted> theirs = {
        {"file", Kind::kOtherUsersFile}, {"fifo", Kind::kFifo},         {"link", Kind::kLinkToFile},
        {"dirlink", Kind::kLinkToDir},   {"hardlink", Kind::kHardLink},
    };
    struct Writer {
        const char *name;
        std::function<FlagStatus(const std::string &path)> write;
    };
    const std::vector<Writer> writers = {
        {"touch", [](const std::string &path) { return vyr::touchFlag(path.c_str()); }},
        {"write", [](const std::string &path) { return vyr::writeFlag(path.c_str(), "GPS\n", 4); }},
        {"move",
         [](const std::string &path) {
             return vyr::moveFlag((path + "-own").c_str(), path.c_str());
         }},
    };
    ASSERT_EQ(chown(outside("linked").c_str(), kOtherUser, kOtherUser), 0);
    before_ = outsideNow();
    std::vector<std::string> paths;
    std::vector<std::function<FlagStatus()>> calls;
    for (const Writer &w : writers) {
        for (const Planted &p : theirs) {
            const std::string path = tmp(std::string(w.name) + "-" + p.name);
            plantAsOther(path, p.kind);
            // What a move takes from.
            ASSERT_EQ(vyr::touchFlag((path + "-own").c_str()), FlagStatus::kDone);
            paths.push_back(path);
            calls.emplace_back([&w, path] { return w.write(path); });
        }
    }
    // Where someone else owns the sticky directory, their entries stay: the
    // child really has no CAP_FOWNER.
    const std::string others = root_ + "/others/";
    ASSERT_EQ(mkdir(others.c_str(), 0755), 0);
    ASSERT_EQ(chmod(others.c_str(), 01777), 0);
    ASSERT_EQ(chown(others.c_str(), kOtherUser, kOtherUser), 0);
    plantAsOther(others + "fifo", Kind::kFifo);
    calls.emplace_back([&others] { return vyr::touchFlag((others + "fifo").c_str()); });

    const std::vector<FlagStatus> statuses = asHardenedRoot(calls, tmp("unused"));
    ASSERT_EQ(statuses.size(), calls.size()) << "no child without capabilities";
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(statuses[i], FlagStatus::kDone);
        struct stat info = {};
        expectOwnFlagFile(paths[i], info);
    }
    EXPECT_EQ(statuses.back(), FlagStatus::kNotReplaceable);
    struct stat info = {};
    ASSERT_EQ(lstat((others + "fifo").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_uid, kOtherUser);
    expectOutsideUntouched();
}

TEST_F(FlagDir, SomeoneReplantingAllTheTimeIsNeverFollowedAndNeverWaitedFor)
{
    const std::string path = tmp("gpsant");
    const pid_t planter = fork();
    ASSERT_GE(planter, 0);
    if (planter == 0) {
        for (;;) {
            unlink(path.c_str());
            // A plant that loses the race is simply made again.
            const int planted = symlink(outside("nowhere").c_str(), path.c_str());
            (void)planted;
        }
    }
    alarm(120);
    int done = 0;
    int replanted = 0;
    for (int call = 0; call < 2000; ++call) {
        const FlagStatus status = vyr::touchFlag(path.c_str());
        EXPECT_TRUE(status == FlagStatus::kDone || status == FlagStatus::kReplanted)
            << static_cast<int>(status);
        done += status == FlagStatus::kDone ? 1 : 0;
        replanted += status == FlagStatus::kReplanted ? 1 : 0;
    }
    kill(planter, SIGKILL);
    waitpid(planter, nullptr, 0);
    RecordProperty("done", done);
    RecordProperty("replanted", replanted);
    expectOutsideUntouched();
}

TEST_F(FlagDir, FlagPresentWhenThePathOpensForReadingWithoutFollowingALink)
{
    struct Case {
        const char *name;
        Kind kind;
        bool present;
    };
    const std::vector<Case> cases = {
        {"absent", Kind::kAbsent, false},
        {"own", Kind::kOwnFile, true},
        // With no writer, a blocking open of a FIFO would never return.
        {"fifo", Kind::kFifo, true},
        {"link", Kind::kLinkToFile, false},
        {"dangling", Kind::kDanglingLink, false},
    };
    alarm(60);
    for (const Case &c : cases) {
        plant(c.name, c.kind);
        EXPECT_EQ(vyr::flagPresent(tmp(c.name).c_str()), c.present) << c.name;
    }
}

TEST_F(FlagDir, RemoveFileRemovesWhateverIsPlantedButNeverALinksTarget)
{
    for (const Planted &p : plantedKinds()) {
        SCOPED_TRACE(p.name);
        plant(p.name, p.kind);
        struct stat info = {};
        if (p.kind == Kind::kDirectory) {
            EXPECT_EQ(vyr::removeFile(tmp(p.name).c_str()), -1) << "a directory is no flag file";
            EXPECT_EQ(lstat(tmp(p.name).c_str(), &info), 0);
            continue;
        }
        EXPECT_EQ(vyr::removeFile(tmp(p.name).c_str()), 0);
        EXPECT_NE(lstat(tmp(p.name).c_str(), &info), 0) << "still there";
    }
    expectOutsideUntouched();
}

}  // namespace
