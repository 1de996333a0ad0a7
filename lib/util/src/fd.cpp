// fd.cpp - descriptor and pipe guards.
#include "vyrutil.h"

#include <unistd.h>

namespace vyr {

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

// Hands over ownership without closing; the caller must close what it gets.
int UniqueFd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closing is skipped for a negative value, and fd ends at -1 either way, so a second call does
// nothing.
void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void UniqueFd::reset(int fd)
{
    closeFd(fd_);
    fd_ = fd;
}

}  // namespace vyr
