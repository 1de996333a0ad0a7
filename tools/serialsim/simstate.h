// simstate.h - the table of simulated ports shared by the port holders, the
// line setters, the receiver simulator and the ioctl emulation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace serialsim {

inline constexpr char kRunDir[] = "/run/vyrserialsim";
inline constexpr char kTablePath[] = "/run/vyrserialsim/lines";
inline constexpr char kTonesPath[] = "/run/vyrserialsim/tones";

inline constexpr uint32_t kTableMagic = 0x56535332u;  // "VSS2"
inline constexpr int kMaxPorts = 16;
inline constexpr int kPortNameSize = 32;

// Modem-status lines as the kernel numbers them (TIOCM_*), repeated here so
// the layout does not depend on which terminal header a user includes.
inline constexpr uint32_t kLineCts = 0x020;
inline constexpr uint32_t kLineDcd = 0x040;
inline constexpr uint32_t kLineRi = 0x080;
inline constexpr uint32_t kLineDsr = 0x100;
inline constexpr uint32_t kInputLines = kLineCts | kLineDcd | kLineRi | kLineDsr;

enum PortKind : uint32_t { kKindFree = 0, kKindSerial = 1, kKindConsole = 2 };

static_assert(std::atomic<uint32_t>::is_always_lock_free, "the table is shared between processes");

// One simulated device. A device is recognised by the device number of its
// pseudo-terminal slave together with the devpts instance holding it, since
// a pty of another instance (a terminal passed in from outside) can carry
// the same number.
struct PortEntry {
    std::atomic<uint32_t> kind;   // PortKind; published last
    std::atomic<uint32_t> seq;    // futex word: bumped after every change of the lines
    std::atomic<uint32_t> lines;  // kLine* bits
    // Transition counters as a serial driver keeps them for TIOCGICOUNT.
    std::atomic<uint32_t> cts, dsr, rng, dcd, rx, tx;
    // Test hooks of the modem-status wait, set by the receiver simulator.
    // Bumping raceTicket makes each process's next wait on the port first
    // let pass the next change that brings raceLines to raceLevel (the edge
    // that wait was meant for, as if it had come between the caller's probe
    // and its wait); wakeDelayUs holds every wait's return back that long.
    std::atomic<uint32_t> raceTicket;
    std::atomic<uint32_t> raceLines, raceLevel;
    std::atomic<uint32_t> wakeDelayUs;
    uint64_t dev;   // st_dev of the slave
    uint64_t rdev;  // st_rdev of the slave
    char name[kPortNameSize];
};

struct Table {
    std::atomic<uint32_t> magic;  // set once the file is initialised
    uint32_t size;
    PortEntry ports[kMaxPorts];
};

// The entry whose slave device is (dev, rdev) and whose kind is kind, or
// null. Safe in a signal handler.
inline const PortEntry *findDevice(const Table &table, uint64_t dev, uint64_t rdev, uint32_t kind)
{
    for (const PortEntry &port : table.ports) {
        if (port.kind.load(std::memory_order_acquire) == kind && port.dev == dev &&
            port.rdev == rdev)
            return &port;
    }
    return nullptr;
}

}  // namespace serialsim
