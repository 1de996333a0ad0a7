// simproc.cpp - background start and local sockets of the simulation tools.
#include "simproc.h"

#include "simstate.h"
#include "vyrutil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace serialsim {

namespace {

int fillAddress(const char *path, sockaddr_un *address)
{
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    // sun_path must also hold the terminator, so a path exactly its size is refused.
    if (strlen(path) >= sizeof address->sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address->sun_path, path, strlen(path) + 1);
    return 0;
}

// A one-byte message with room for one descriptor.
struct FdMessage {
    // header points at this object's own byte, iov and control buffer, which is why copying is
    // deleted: a copy would still point into the original.
    FdMessage()
    {
        header.msg_iov = &iov;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage &) = delete;
    FdMessage &operator=(const FdMessage &) = delete;

    char byte = 'F';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
};

}  // namespace

int goBackground()
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    // The parent leaves with _exit, skipping exit handlers and stdio flushing.
    if (pid > 0)
        _exit(0);
    setsid();
    if (chdir("/") != 0)
        return -1;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        // Standard input, output and error all go to /dev/null; the extra descriptor is closed
        // unless it already is one of them.
        for (int fd = 0; fd <= 2; ++fd)
            dup2(null, fd);
        if (null > 2)
            close(null);
    }
    return 0;
}

int runPath(const char *port, const char *kind, char *out, size_t size)
{
    int length = snprintf(out, size, "%s/%s.%s", kRunDir, port, kind);
    // Returns 1 when the text fits; for example port "ttyS0" and kind "receiver" give
    // "/run/vyrserialsim/ttyS0.receiver".
    return length > 0 && static_cast<size_t>(length) < size;
}

int listenAt(const char *path)
{
    sockaddr_un address;
    if (fillAddress(path, &address) != 0)
        return -1;
    vyr::UniqueFd sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!sock.valid())
        return -1;
    // bind fails on an existing path, so a socket file left by an earlier run is removed first.
    unlink(path);
    if (bind(sock.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(sock.get(), 8) != 0)
        return -1;
    return sock.release();
}

int connectTo(const char *path)
{
    sockaddr_un address;
    if (fillAddress(path, &address) != 0)
        return -1;
    vyr::UniqueFd sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!sock.valid() ||
        connect(sock.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return -1;
    return sock.release();
}

int sendFd(int sock, int fd)
{
    FdMessage message;
    cmsghdr *header = CMSG_FIRSTHDR(&message.header);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
    // The descriptor rides as SCM_RIGHTS ancillary data on the one-byte payload; success means
    // that byte was sent.
    return sendmsg(sock, &message.header, MSG_NOSIGNAL) == 1 ? 0 : -1;
}

int receiveFd(int sock)
{
    FdMessage message;
    // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec. Anything but the one byte is a
    // failure.
    if (recvmsg(sock, &message.header, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    cmsghdr *header = CMSG_FIRSTHDR(&message.header);
    if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len != CMSG_LEN(sizeof(int))) {
        errno = EPROTO;
        return -1;
    }
    int fd = -1;
    memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

int request(const char *path, const char *message, char *reply, size_t replySize)
{
    vyr::UniqueFd sock(connectTo(path));
    if (!sock.valid() || send(sock.get(), message, strlen(message), MSG_NOSIGNAL) < 0)
        return -1;
    // One recv takes one whole packet on this sequenced-packet socket; one byte is kept back for
    // the terminator, so replySize must be at least 1.
    ssize_t length = recv(sock.get(), reply, replySize - 1, 0);
    if (length <= 0) {
        // A zero-length read means the peer closed without answering, which is reported as
        // ECONNRESET.
        if (length == 0)
            errno = ECONNRESET;
        return -1;
    }
    reply[length] = '\0';
    return 0;
}

}  // namespace serialsim
