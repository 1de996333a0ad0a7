// files.cpp - flag files in world-writable directories: created never through
// a symlink, tested never blocking on a FIFO.
#include "vyrutil.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyr {

int createFileNoFollow(const char *path, int extraFlags, mode_t mode)
{
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extraFlags, mode));
    return fd.valid() ? 0 : -1;
}

int removeRegularFile(const char *path)
{
    struct stat info = {};
    if (lstat(path, &info) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid())
        return -1;
    return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

bool flagPresent(const char *path)
{
    UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return fd.valid();
}

}  // namespace vyr
