// fd.cpp - descriptor and pipe guards.
#include "vyrutil.h"

#include <sys/wait.h>
#include <unistd.h>

namespace vyr {

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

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

// "e": the read end must not leak into the commands started later.
Pipe::Pipe(const char *command) : stream_(command ? popen(command, "re") : nullptr) {}

Pipe::~Pipe() { close(); }

bool Pipe::readLine(char *buffer, int size)
{
    return stream_ != nullptr && fgets(buffer, size, stream_) != nullptr;
}

int Pipe::close()
{
    if (stream_ == nullptr)
        return -1;
    int status = pclose(stream_);
    stream_ = nullptr;
    return status;
}

}  // namespace vyr
