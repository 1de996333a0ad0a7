// preload.cpp - libvyrserialsim.so: gives the simulated serial ports the
// modem-status ioctls that a pseudo-terminal refuses, and records console
// tones instead of sounding them. Every other call passes straight through.
//
// Loaded into every process of the sandbox, so it has no constructor, takes
// no lock and allocates nothing: the table is mapped on the first modem-status
// or tone request and every path is safe inside a signal handler.
//
// On request (VYRSIM_SERIAL_STAT=1 in a process's environment) the stat
// family reports a registered port with the device number of a real serial
// port, major 4 as a ttyS, for programs that tell a serial line from a
// pseudo-terminal by that number and would otherwise not watch its modem
// lines. Without the variable, and for every other path, the kernel's answer
// is returned as it is.
//
// TIOCMIWAIT sleeps on the port's futex word without a timeout. The kernel
// ends such a sleep on a signal with -ERESTARTSYS, so the interrupted wait is
// restarted when the handler was installed with SA_RESTART and fails with
// EINTR otherwise, decided by the kernel from the handler's real flags, the
// same as for the serial core's wait. One difference stays: a restarted wait
// keeps the counts it started from, so a change that fell into the handler
// still ends it, where the serial core would have taken new counts.
//
// Two hooks for tests, set by the receiver simulator in the port's entry: a
// delay of every wait's return, for a wake-up that comes after a short pulse
// is over, and a race that makes a wait miss the edge it was meant for.
#include "simstate.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/kd.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using serialsim::PortEntry;
using serialsim::Table;

std::atomic<const Table *> g_table{nullptr};

constexpr char kSerialStatVariable[] = "VYRSIM_SERIAL_STAT";
// ttyS0 is 4:64; port slot i reports 4:(64 + i).
constexpr unsigned kSerialMajor = 4;
constexpr unsigned kSerialMinorBase = 64;

// The C library's struct stat is the kernel's on 64-bit Linux, so the
// system call fills it directly and the emulation's own look-ups never pass
// through the replaced stat functions.
static_assert(sizeof(long) == 8, "struct stat must be the kernel's");

long rawIoctl(int fd, unsigned long request, unsigned long arg)
{
    return syscall(SYS_ioctl, fd, request, arg);
}

int rawStatAt(int dirfd, const char *path, struct stat *st, int flags)
{
    return static_cast<int>(syscall(SYS_newfstatat, dirfd, path, st, flags));
}

int rawFstat(int fd, struct stat *st) { return rawStatAt(fd, "", st, AT_EMPTY_PATH); }

// The table, mapped read-only on first use. While no port exists yet the
// file is looked for again on the next request.
const Table *table()
{
    const Table *mapped = g_table.load(std::memory_order_acquire);
    if (mapped != nullptr)
        return mapped;
    int fd = open(serialsim::kTablePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    void *map = MAP_FAILED;
    if (rawFstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(sizeof(Table)))
        map = mmap(nullptr, sizeof(Table), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return nullptr;
    auto *candidate = static_cast<const Table *>(map);
    if (candidate->magic.load(std::memory_order_acquire) != serialsim::kTableMagic) {
        munmap(map, sizeof(Table));
        return nullptr;
    }
    // Another thread or a signal handler may have mapped it meanwhile.
    if (!g_table.compare_exchange_strong(mapped, candidate, std::memory_order_acq_rel)) {
        munmap(map, sizeof(Table));
        return mapped;
    }
    return candidate;
}

const PortEntry *deviceOf(int fd, uint32_t kind)
{
    const Table *t = table();
    struct stat st {};
    if (t == nullptr || rawFstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return nullptr;
    return serialsim::findDevice(*t, st.st_dev, st.st_rdev, kind);
}

struct Counts {
    uint32_t cts, dsr, rng, dcd;
};

Counts countsOf(const PortEntry &port)
{
    return {port.cts.load(std::memory_order_acquire), port.dsr.load(std::memory_order_acquire),
            port.rng.load(std::memory_order_acquire), port.dcd.load(std::memory_order_acquire)};
}

// The serial core's test: a masked line has moved since the wait began.
bool maskedChange(const Counts &before, const Counts &now, unsigned long mask)
{
    return ((mask & TIOCM_RNG) && now.rng != before.rng) ||
           ((mask & TIOCM_DSR) && now.dsr != before.dsr) ||
           ((mask & TIOCM_CD) && now.dcd != before.dcd) ||
           ((mask & TIOCM_CTS) && now.cts != before.cts);
}

// Sleeps until a masked line has moved since before was taken.
int waitFrom(const PortEntry &port, const Counts &before, unsigned long mask)
{
    auto *word = reinterpret_cast<const uint32_t *>(&port.seq);
    for (;;) {
        uint32_t seq = port.seq.load(std::memory_order_acquire);
        if (maskedChange(before, countsOf(port), mask))
            return 0;
        if (syscall(SYS_futex, word, FUTEX_WAIT, seq, nullptr, nullptr, 0) != 0 && errno == EINTR)
            return -1;
    }
}

// The race ticket each port had at this process's last wait on it. The
// tickets issued before a process's first wait count as served.
struct RaceSeen {
    std::atomic<bool> known;
    std::atomic<uint32_t> ticket;
};
RaceSeen g_raceSeen[serialsim::kMaxPorts];

bool takeRace(const PortEntry &port, int slot)
{
    uint32_t ticket = port.raceTicket.load(std::memory_order_acquire);
    RaceSeen &seen = g_raceSeen[slot];
    if (!seen.known.exchange(true)) {
        seen.ticket.store(ticket);
        return false;
    }
    return seen.ticket.exchange(ticket) != ticket;
}

// Lets pass the next change of a masked line that brings the pulse to its
// on-time level.
int missOnTimeEdge(const PortEntry &port, unsigned long mask)
{
    const uint32_t lines = port.raceLines.load(std::memory_order_acquire);
    const uint32_t level = port.raceLevel.load(std::memory_order_acquire);
    do {
        if (waitFrom(port, countsOf(port), mask) != 0)
            return -1;
    } while ((port.lines.load(std::memory_order_acquire) & lines) != level);
    return 0;
}

void delayWake(const PortEntry &port)
{
    const uint32_t delayUs = port.wakeDelayUs.load(std::memory_order_relaxed);
    if (delayUs == 0)
        return;
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    const long nanoseconds = until.tv_nsec + static_cast<long>(delayUs % 1000000) * 1000;
    until.tv_sec += static_cast<time_t>(delayUs / 1000000) + nanoseconds / 1000000000;
    until.tv_nsec = nanoseconds % 1000000000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// The armed race first lets the edge this wait was meant for pass, as if it
// had come between the caller's last look at the line and the wait, which
// then ends at the change after it.
int waitForChange(const PortEntry &port, int slot, unsigned long mask)
{
    if (takeRace(port, slot) && missOnTimeEdge(port, mask) != 0)
        return -1;
    if (waitFrom(port, countsOf(port), mask) != 0)
        return -1;
    delayWake(port);
    return 0;
}

int getCounts(const PortEntry &port, unsigned long arg)
{
    auto *out = reinterpret_cast<serial_icounter_struct *>(arg);
    if (out == nullptr) {
        errno = EFAULT;
        return -1;
    }
    *out = serial_icounter_struct{};
    const Counts counts = countsOf(port);
    out->cts = static_cast<int>(counts.cts);
    out->dsr = static_cast<int>(counts.dsr);
    out->rng = static_cast<int>(counts.rng);
    out->dcd = static_cast<int>(counts.dcd);
    out->rx = static_cast<int>(port.rx.load(std::memory_order_relaxed));
    out->tx = static_cast<int>(port.tx.load(std::memory_order_relaxed));
    return 0;
}

int getLines(const PortEntry &port, unsigned long arg)
{
    auto *out = reinterpret_cast<int *>(arg);
    if (out == nullptr) {
        errno = EFAULT;
        return -1;
    }
    *out = static_cast<int>(port.lines.load(std::memory_order_acquire));
    return 0;
}

// Appends "0x%08lx\n" of the tone's argument to the tones file.
int recordTone(unsigned long arg)
{
    char line[2 + 16 + 1];
    int length = 0;
    line[length++] = '0';
    line[length++] = 'x';
    int digits = 8;
    while (digits < 16 && (arg >> (4 * digits)) != 0)
        ++digits;
    for (int i = digits - 1; i >= 0; --i)
        line[length++] = "0123456789abcdef"[(arg >> (4 * i)) & 0xf];
    line[length++] = '\n';
    int fd = open(serialsim::kTonesPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t written = write(fd, line, length);
        (void)written;
        close(fd);
    }
    return 0;
}

// Handles request when fd is a simulated device; false passes it through.
bool emulate(int fd, unsigned long request, unsigned long arg, int *result)
{
    const PortEntry *port = nullptr;
    switch (request) {
    case TIOCMGET:
    case TIOCMIWAIT:
    case TIOCGICOUNT:
        port = deviceOf(fd, serialsim::kKindSerial);
        break;
    case KDMKTONE:
        port = deviceOf(fd, serialsim::kKindConsole);
        break;
    default:
        return false;
    }
    if (port == nullptr)
        return false;
    switch (request) {
    case TIOCMGET:
        *result = getLines(*port, arg);
        break;
    case TIOCMIWAIT:
        *result = waitForChange(*port, static_cast<int>(port - g_table.load()->ports), arg);
        break;
    case TIOCGICOUNT:
        *result = getCounts(*port, arg);
        break;
    default:
        *result = recordTone(arg);
        break;
    }
    return true;
}

// A stat result as the caller should see it: a registered port's device
// number becomes a serial port's when the process asked for that.
int asSerialPort(int rc, struct stat *st)
{
    const char *wanted = getenv(kSerialStatVariable);
    if (rc != 0 || wanted == nullptr || strcmp(wanted, "1") != 0 || !S_ISCHR(st->st_mode))
        return rc;
    const Table *t = table();
    const PortEntry *port =
        t ? serialsim::findDevice(*t, st->st_dev, st->st_rdev, serialsim::kKindSerial) : nullptr;
    if (port != nullptr)
        st->st_rdev =
            makedev(kSerialMajor, kSerialMinorBase + static_cast<unsigned>(port - t->ports));
    return rc;
}

}  // namespace

// The C library's stat family, for every process that loads this library.
// The 64 forms are the same functions on 64-bit Linux.
#define VYR_EXPORT extern "C" __attribute__((visibility("default")))

VYR_EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags) noexcept
{
    return asSerialPort(rawStatAt(dirfd, path, st, flags), st);
}

VYR_EXPORT int stat(const char *path, struct stat *st) noexcept
{
    return fstatat(AT_FDCWD, path, st, 0);
}

VYR_EXPORT int lstat(const char *path, struct stat *st) noexcept
{
    return fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}

VYR_EXPORT int fstat(int fd, struct stat *st) noexcept
{
    return fstatat(fd, "", st, AT_EMPTY_PATH);
}

VYR_EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) noexcept
    __attribute__((alias("fstatat")));
VYR_EXPORT int stat64(const char *path, struct stat64 *st) noexcept __attribute__((alias("stat")));
VYR_EXPORT int lstat64(const char *path, struct stat64 *st) noexcept
    __attribute__((alias("lstat")));
VYR_EXPORT int fstat64(int fd, struct stat64 *st) noexcept __attribute__((alias("fstat")));

// The C library's ioctl, for every process that loads this library.
VYR_EXPORT int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    unsigned long arg = va_arg(args, unsigned long);
    va_end(args);

    // Looking a descriptor up must not leave a trace in errno.
    int savedErrno = errno;
    int result = 0;
    if (emulate(fd, request, arg, &result)) {
        if (result == 0)
            errno = savedErrno;
        return result;
    }
    errno = savedErrno;
    return static_cast<int>(rawIoctl(fd, request, arg));
}
