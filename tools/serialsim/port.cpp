// port.cpp - creates a simulated device and holds its master side.
#include "port.h"

#include "simproc.h"
#include "simtable.h"
#include "vyrutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace serialsim {

namespace {

constexpr size_t kPathSize = 128;

// Owner and mode of the appliance's own nodes: serial ports for the dialout
// group, the console writable by the tty group.
void setAccess(int slave, uint32_t kind)
{
    const char *groupName = kind == kKindConsole ? "tty" : "dialout";
    const group *grp = getgrnam(groupName);
    int changed = grp != nullptr ? fchown(slave, 0, grp->gr_gid) : -1;
    (void)changed;  // without the group the device keeps its creator's
    fchmod(slave, kind == kKindConsole ? 0620 : 0660);
}

// A raw line from the start: with echo on, bytes sent before a program sets
// the port up would come back to the master.
void makeRaw(int slave)
{
    termios attrs{};
    if (tcgetattr(slave, &attrs) != 0)
        return;
    cfmakeraw(&attrs);
    cfsetspeed(&attrs, B4800);
    attrs.c_cflag |= CLOCAL | CREAD;
    tcsetattr(slave, TCSANOW, &attrs);
}

// Takes back what a failed creation made.
struct Cleanup {
    Cleanup(const char *device, const char *socket) : device_(device), socket_(socket) {}
    Cleanup(const Cleanup &) = delete;
    Cleanup &operator=(const Cleanup &) = delete;
    ~Cleanup()
    {
        if (done)
            return;
        if (mounted)
            umount2(device_, MNT_DETACH);
        unlink(device_);
        unlink(socket_);
    }
    bool mounted = false;
    bool done = false;

private:
    const char *device_;
    const char *socket_;
};

int fail(char *err, int errSize, const char *what, const char *path)
{
    snprintf(err, errSize, "%s %s: %s", what, path, strerror(errno));
    return -1;
}

}  // namespace

int createPort(const char *name, uint32_t kind, HeldPort *port, char *err, int errSize)
{
    if (!validPortName(name)) {
        snprintf(err, errSize, "invalid port name '%s'", name);
        return -1;
    }
    Table *table = attachTable(true);
    if (table == nullptr)
        return fail(err, errSize, "cannot create", kTablePath);

    // The device node claims the name: nothing of another port's is touched
    // before it exists.
    char device[kPathSize];
    char socket[kPathSize];
    snprintf(device, sizeof device, "/dev/%s", name);
    if (!runPath(name, "master", socket, sizeof socket)) {
        snprintf(err, errSize, "name too long: %s", name);
        return -1;
    }
    int placeholder = open(device, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (placeholder < 0)
        return fail(err, errSize, "cannot create", device);
    close(placeholder);
    Cleanup cleanup(device, socket);

    vyr::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0)
        return fail(err, errSize, "cannot open", "/dev/ptmx");
    char slavePath[kPathSize];
    if (ptsname_r(master.get(), slavePath, sizeof slavePath) != 0)
        return fail(err, errSize, "cannot name", "the pty slave");
    vyr::UniqueFd slave(open(slavePath, O_RDWR | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!slave.valid() || fstat(slave.get(), &st) != 0)
        return fail(err, errSize, "cannot open", slavePath);
    makeRaw(slave.get());
    setAccess(slave.get(), kind);

    vyr::UniqueFd listener(listenAt(socket));
    if (!listener.valid())
        return fail(err, errSize, "cannot listen at", socket);
    if (mount(slavePath, device, nullptr, MS_BIND, nullptr) != 0)
        return fail(err, errSize, "cannot bind the pty to", device);
    cleanup.mounted = true;
    if (registerPort(*table, name, kind, st.st_dev, st.st_rdev, err, errSize) == nullptr)
        return -1;
    cleanup.done = true;
    port->master = master.release();
    port->slave = slave.release();
    port->listener = listener.release();
    return 0;
}

void servePort(const HeldPort &port)
{
    pollfd fds[2] = {{port.master, POLLIN, 0}, {port.listener, POLLIN, 0}};
    char discard[512];
    for (;;) {
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            ssize_t ignored = read(port.master, discard, sizeof discard);
            (void)ignored;
        }
        if (fds[1].revents & POLLIN) {
            vyr::UniqueFd client(accept4(port.listener, nullptr, nullptr, SOCK_CLOEXEC));
            if (client.valid())
                sendFd(client.get(), port.master);
        }
    }
}

}  // namespace serialsim
