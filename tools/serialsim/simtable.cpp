// simtable.cpp - the simulation tools' access to the shared port table.
#include "simtable.h"

#include "vyrutil.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace serialsim {

namespace {

// Holds the table file's lock: registrations and the first initialisation
// must not interleave between two port holders starting at once.
class TableLock {
public:
    // Blocks until the exclusive lock is held; a failed flock leaves locked_ false, and the
    // destructor then does not unlock.
    explicit TableLock(int fd) : fd_(fd) { locked_ = flock(fd_, LOCK_EX) == 0; }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
    ~TableLock()
    {
        if (locked_)
            flock(fd_, LOCK_UN);
    }
    bool locked() const { return locked_; }

private:
    int fd_;
    bool locked_;
};

void wakeWaiters(PortEntry &port)
{
    // The release bump comes before the wake, so a woken waiter that reads seq sees the change,
    // and one about to wait on the old value fails its FUTEX_WAIT at once instead of sleeping
    // through it.
    port.seq.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&port.seq), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
}

// Counted like a 16550's delta bits: every change of CTS, DSR and DCD
// (edges of each line in changed), but only the trailing edge of RI.
void countTransitions(PortEntry &port, uint32_t changed, uint32_t edges, bool riTrailing)
{
    if (changed & kLineCts)
        port.cts.fetch_add(edges);
    if (changed & kLineDsr)
        port.dsr.fetch_add(edges);
    if (changed & kLineDcd)
        port.dcd.fetch_add(edges);
    if ((changed & kLineRi) && riTrailing)
        port.rng.fetch_add(1);
}

}  // namespace

int64_t realtimeNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // For example 12 s and 5 ns become 12000000005 ns.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int validPortName(const char *name)
{
    size_t length = name ? strlen(name) : 0;
    // The name must be one non-empty path component that does not start with a dot and leaves room
    // for its terminator in PortEntry::name.
    if (length == 0 || length >= kPortNameSize || name[0] == '.')
        return 0;
    for (size_t i = 0; i < length; ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok)
            return 0;
    }
    return 1;
}

Table *attachTable(bool create)
{
    // Only a creating caller makes the run directory; an existing one is fine.
    if (create && mkdir(kRunDir, 0755) != 0 && errno != EEXIST)
        return nullptr;
    vyr::UniqueFd fd(open(kTablePath, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644));
    if (!fd.valid())
        return nullptr;
    TableLock lock(fd.get());
    struct stat st {};
    if (!lock.locked() || fstat(fd.get(), &st) != 0)
        return nullptr;
    // An empty file is sized to one table only when creating; any other size is refused with
    // EINVAL.
    if (st.st_size == 0 && create) {
        if (ftruncate(fd.get(), sizeof(Table)) != 0)
            return nullptr;
        st.st_size = sizeof(Table);
    }
    if (st.st_size != static_cast<off_t>(sizeof(Table))) {
        errno = EINVAL;
        return nullptr;
    }
    void *map = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED)
        return nullptr;
    auto *table = static_cast<Table *>(map);
    // A table without the magic is initialised under the lock when creating, and the magic is
    // stored last with release so readers never see it before the size; a non-creating caller
    // unmaps and refuses instead.
    if (table->magic.load(std::memory_order_acquire) != kTableMagic) {
        if (!create) {
            munmap(map, sizeof(Table));
            errno = EINVAL;
            return nullptr;
        }
        table->size = sizeof(Table);
        table->magic.store(kTableMagic, std::memory_order_release);
    }
    // The mapping outlives the descriptor and the lock, both of which end when this function
    // returns.
    return table;
}

PortEntry *registerPort(Table &table, const char *name, uint32_t kind, uint64_t dev, uint64_t rdev,
                        char *err, int errSize)
{
    vyr::UniqueFd fd(open(kTablePath, O_RDWR | O_CLOEXEC));
    TableLock lock(fd.get());
    if (!fd.valid() || !lock.locked()) {
        snprintf(err, errSize, "cannot lock %s: %s", kTablePath, strerror(errno));
        return nullptr;
    }
    PortEntry *slot = nullptr;
    // Scans every slot: a live entry with the same name is refused, and the first free slot is
    // kept for reuse.
    for (PortEntry &port : table.ports) {
        uint32_t k = port.kind.load(std::memory_order_acquire);
        if (k != kKindFree && strcmp(port.name, name) == 0) {
            snprintf(err, errSize, "port %s exists", name);
            return nullptr;
        }
        if (k == kKindFree && slot == nullptr)
            slot = &port;
    }
    if (slot == nullptr) {
        snprintf(err, errSize, "no room for port %s (at most %d)", name, kMaxPorts);
        return nullptr;
    }
    // Counters and test hooks are zeroed and the identity filled in before kind is published with
    // release, so a reader that loads kind with acquire sees a complete entry.
    slot->lines.store(0);
    for (auto *word : {&slot->cts, &slot->dsr, &slot->rng, &slot->dcd, &slot->rx, &slot->tx,
                       &slot->raceTicket, &slot->raceLines, &slot->raceLevel, &slot->wakeDelayUs})
        word->store(0);
    slot->dev = dev;
    slot->rdev = rdev;
    snprintf(slot->name, sizeof slot->name, "%s", name);
    slot->kind.store(kind, std::memory_order_release);
    return slot;
}

PortEntry *findPort(Table &table, const char *name)
{
    for (PortEntry &port : table.ports) {
        // Only serial ports are found by name; console entries are skipped.
        if (port.kind.load(std::memory_order_acquire) == kKindSerial &&
            strcmp(port.name, name) == 0)
            return &port;
    }
    return nullptr;
}

uint32_t setLines(PortEntry &port, uint32_t mask, uint32_t value, int64_t *stampNs)
{
    mask &= kInputLines;
    if (stampNs)
        *stampNs = realtimeNs();
    uint32_t old = port.lines.load(std::memory_order_relaxed);
    uint32_t next = 0;
    // Retries until no other writer changed the lines in between; on failure compare_exchange_weak
    // reloads old.
    do {
        next = (old & ~mask) | (value & mask);
    } while (!port.lines.compare_exchange_weak(old, next, std::memory_order_acq_rel));
    uint32_t changed = old ^ next;
    if (changed == 0)
        return old;
    // Each changed line counts one edge; RI counts only when it falls, since next then has RI
    // clear. The previous lines are returned either way.
    countTransitions(port, changed, 1, (next & kLineRi) == 0);
    wakeWaiters(port);
    return old;
}

void flashLines(PortEntry &port, uint32_t mask, int64_t *stampNs)
{
    // Lines outside kInputLines are dropped, and the stored lines stay as they are: each masked
    // line counts two edges, as a rise and a fall, RI counts once, and waiters are woken. The
    // timestamp is taken even when the mask ends up empty.
    mask &= kInputLines;
    if (stampNs)
        *stampNs = realtimeNs();
    if (mask == 0)
        return;
    countTransitions(port, mask, 2, true);
    wakeWaiters(port);
}

}  // namespace serialsim
