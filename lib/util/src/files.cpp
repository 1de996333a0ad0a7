// files.cpp - flag files in world-writable directories: created never through
// a symlink, tested never blocking on a FIFO, removed whatever was planted.
#include "vyrutil.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vyr {

int createFileNoFollow(const char *path, int extraFlags, mode_t mode)
{
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extraFlags, mode));
    return fd.valid() ? 0 : -1;
}

int removeFile(const char *path) { return unlink(path) == 0 || errno == ENOENT ? 0 : -1; }

bool flagPresent(const char *path)
{
    UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return fd.valid();
}

}  // namespace vyr
