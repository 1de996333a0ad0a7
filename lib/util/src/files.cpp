// files.cpp - flag files in world-writable directories: created, stamped,
// rewritten and moved never through anything planted under their names,
// tested never blocking on a FIFO, removed whatever was planted.
#include "vyrutil.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyr {

namespace {

// O_NONBLOCK: opening the write end of a FIFO without a reader fails at once
// instead of waiting for one. O_CREAT goes only with O_EXCL: the
// fs.protected_regular and fs.protected_fifos settings of Debian's hosts
// refuse, even to root, an O_CREAT open that finds another user's file or
// FIFO in a sticky directory.
constexpr int kFlagOpen = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr size_t kTempPathSize = 256;

// A file this process may write and stamp: a regular file it owns, with no
// other name. A hard link would carry the stamp to a file elsewhere.
bool ownFlagFile(const struct stat &info)
{
    return S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1;
}

// A flag file with nothing else at the path: neither a link nor a FIFO nor a
// file that also lives under another name.
bool movableFlagFile(const struct stat &info)
{
    return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

}  // namespace

bool writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

FlagStatus openFlag(const char *path, mode_t mode, UniqueFd &fd, bool &created)
{
    created = true;
    fd.reset(open(path, kFlagOpen | O_EXCL, mode));
    if (fd.valid())
        return FlagStatus::kDone;
    if (errno != EEXIST)
        return FlagStatus::kUnusable;
    // Opening changes nothing of a regular file, so what the open finds is
    // checked before anything is written or stamped; a link or a directory
    // does not open at all.
    fd.reset(open(path, kFlagOpen & ~O_CREAT));
    struct stat info = {};
    if (fd.valid() && fstat(fd.get(), &info) == 0 && ownFlagFile(info)) {
        created = false;
        return FlagStatus::kDone;
    }
    fd.reset();
    if (removeFile(path) != 0)
        return FlagStatus::kNotReplaceable;
    // O_EXCL: whatever appears at the name from now on is someone else's.
    fd.reset(open(path, kFlagOpen | O_EXCL, mode));
    if (fd.valid())
        return FlagStatus::kDone;
    return errno == EEXIST ? FlagStatus::kReplanted : FlagStatus::kUnusable;
}

FlagStatus touchFlag(const char *path, mode_t mode)
{
    UniqueFd fd;
    bool created = false;
    const FlagStatus status = openFlag(path, mode, fd, created);
    if (status != FlagStatus::kDone)
        return status;
    return futimens(fd.get(), nullptr) == 0 ? FlagStatus::kDone : FlagStatus::kUnusable;
}

FlagStatus ensureFlag(const char *path, mode_t mode)
{
    UniqueFd fd;
    bool created = false;
    return openFlag(path, mode, fd, created);
}

FlagStatus writeFlag(const char *path, const char *data, size_t length, mode_t mode)
{
    std::array<char, kTempPathSize> temp{};
    const int size = snprintf(temp.data(), temp.size(), "%s.XXXXXX", path);
    if (size < 0 || static_cast<size_t>(size) >= temp.size())
        return FlagStatus::kUnusable;
    // mkostemp creates a new name with O_EXCL: nothing planted is opened.
    UniqueFd file(mkostemp(temp.data(), O_CLOEXEC));
    if (!file.valid())
        return FlagStatus::kUnusable;
    const bool written = writeAll(file.get(), data, length) && fchmod(file.get(), mode) == 0 &&
                         close(file.release()) == 0;
    if (!written) {
        unlink(temp.data());
        return FlagStatus::kWriteFailed;
    }
    // rename replaces a link or FIFO at path itself, never what it leads to.
    if (rename(temp.data(), path) != 0) {
        unlink(temp.data());
        return FlagStatus::kNotReplaceable;
    }
    return FlagStatus::kDone;
}

FlagStatus moveFlag(const char *from, const char *to)
{
    struct stat info = {};
    if (lstat(from, &info) != 0)
        return FlagStatus::kAbsent;
    if (!movableFlagFile(info)) {
        removeFile(from);
        return FlagStatus::kPlanted;
    }
    if (rename(from, to) == 0)
        return FlagStatus::kDone;
    // The flag is consumed all the same, so that it does not tell of the
    // same contact again.
    removeFile(from);
    return FlagStatus::kNotReplaceable;
}

int removeFile(const char *path) { return unlink(path) == 0 || errno == ENOENT ? 0 : -1; }

bool flagPresent(const char *path)
{
    UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    return fd.valid();
}

}  // namespace vyr
