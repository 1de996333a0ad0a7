// vyrutil.h - mechanisms shared inside the firmware (not exported): ordered
// access to shared records, descriptor and pipe guards, the shell-command
// runner, what every daemon does at start (background, port path, signals),
// the panel's tri-state and files created safely in world-writable
// directories.
#pragma once

#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <sys/types.h>

namespace vyr {

// Stores to and loads from the shared records go out one by one, in program
// order: the compiler may not merge, drop or reorder them, and a flag stored
// last is seen only after the payload before it.
template <typename T>
void publish(T &field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// A load never writes, so a record attached read-only is observed too.
template <typename T>
T observe(const T &field)
{
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_acquire);
}

// Closes a descriptor kept in a process-wide global and leaves it -1, so an
// exit handler closes only what was opened, and only once.
void closeFd(int &fd);

// Owns a file descriptor and closes it on scope exit.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Every command the firmware runs through the shell (Pipe, runShell) finds
// the firmware's own programs first: this directory leads the PATH it is
// given, and the rest of the caller's environment goes along unchanged. So
// the firmware's ntpq answers the firmware's pipelines, whoever started the
// process (an init system, a person's shell, the SNMP agent), while a
// person's own shell keeps the distribution's.
inline constexpr const char *kFirmwareBinDir = "/vyr/bin";

// A command's output read through a pipe, as popen reads it; the command is
// waited for on scope exit unless close() was called to collect its status.
class Pipe {
public:
    explicit Pipe(const char *command);
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    ~Pipe();

    bool started() const { return stream_ != nullptr; }
    // Reads one line (at most size - 1 bytes, fgets semantics); false at the end.
    bool readLine(char *buffer, int size);
    // Waits for the command; its wait status, or -1 when it never started.
    int close();

private:
    FILE *stream_ = nullptr;
    pid_t pid_ = -1;
};

// Result of runShell when it stopped waiting because a stop flag was raised.
inline constexpr int kShellAbandoned = -2;

// Runs command through /bin/sh -c and waits for it, as system() does, but
// without blocking or ignoring any signal in the caller. Returns the wait
// status, or -1 when the shell cannot be started. With a stop flag, a
// command is not started when *stop is already set, and a signal that sets
// *stop ends the wait early; both return kShellAbandoned, and a command
// already started then runs on.
int runShell(const char *command, const volatile sig_atomic_t *stop = nullptr);

// Whether a process named name runs, found the way the status tools find
// the daemons: a whole-word match in the process list ("ps -A | grep -w").
// A name that would not fit the command's 64-byte buffer is never run.
bool processRunning(const char *name);

// Installs handler for sig with sigaction and without SA_RESTART, so a
// blocking call that the signal interrupts returns EINTR to the main flow.
void catchSignal(int sig, void (*handler)(int));

// Handlers only record their signal here; each program's main flow tests the
// flags at points of its own choosing and decides what the signal does, so
// no handler ever breaks into a library call halfway.
extern volatile sig_atomic_t g_termRequested;
extern volatile sig_atomic_t g_hupRequested;
void onSigTerm(int);
void onSigHup(int);

enum class Reload { kNone, kOnHup };
// Installs onSigTerm for SIGTERM and, with Reload::kOnHup, then onSigHup for
// SIGHUP, both through catchSignal.
void recordSignals(Reload reload);

// The test point of a loop that SIGTERM only ends: running is cleared once
// SIGTERM has been recorded. Whether the loop goes on.
bool keepRunning(int &running);

// Forks into the background: the parent ends at once with status 0, and the
// child goes on in a session of its own, keeping the working directory, the
// file-creation mask and the standard streams. False, in the starting
// process, when the fork failed. log receives "forking failed" (error) or,
// in the child, "Entering daemon mode" (info).
bool goBackground(void (*log)(int level, const char *text));

// Device path of a serial-port argument, zero-filled: a path beginning with
// "/" is kept (at most 63 characters), a name is put under "/dev/" (at most
// 62 characters in all, as the bounded append of the text utilities leaves it).
inline constexpr size_t kPortPathSize = 64;
using PortPath = std::array<char, kPortPathSize>;
void buildPortPath(const char *port, PortPath &path);

// The modem-status line of the receiver's port that carries its pulse, and
// the edge of the pulse that starts a second: the settings "PULSELINE"
// ("dsr", "dcd", "cts") and "PULSEEDGE" ("assert", "clear"). A missing or
// unknown value means DSR and the asserting edge.
enum class PulseLine { kDsr, kDcd, kCts };
enum class PulseEdge { kAssert, kClear };
// false, with line or edge untouched, for a value that names none.
bool parsePulseLine(const char *value, PulseLine &line);
bool parsePulseEdge(const char *value, PulseEdge &edge);
// "DSR", "DCD" or "CTS".
const char *pulseLineName(PulseLine line);
// The setting's value: "assert" or "clear".
const char *pulseEdgeSetting(PulseEdge edge);

// What a status line of the panel last showed: the line is rewritten only on
// a change, and an alert is due only when a positive state shown is lost.
inline constexpr int kNothingShown = -1;
inline constexpr int kNegativeShown = 0;
inline constexpr int kPositiveShown = 1;

// ---- Flag files ------------------------------------------------------------
// The flag files live in /tmp, where anyone may plant a symlink, a FIFO, a
// directory, a hard link or a file of their own under a flag's name before the
// firmware writes it. Nothing planted is ever followed, opened for writing,
// stamped or moved: it is removed as "rm -f" would remove it, and a regular
// file of this process's own takes its place. A name that someone plants again
// between the removal and the creation fails the call; it is never retried.

enum class FlagStatus {
    kDone,
    kAbsent,          // moveFlag: nothing at the source
    kPlanted,         // moveFlag: no flag file at the source; the entry was removed
    kUnusable,        // the directory refused (missing, full, read-only, name too long)
    kNotReplaceable,  // a directory, or an entry this process may not remove, holds the name
    kReplanted,       // something took the name between its removal and the creation
    kWriteFailed,     // writeFlag: the content was not written whole
};

// Flag files are readable by all: their readers (the SNMP agent among them)
// run as other users.
inline constexpr mode_t kFlagMode = 0644;

// Opens the flag file at path for writing, created empty when missing, and
// tells whether it was created. Anything planted there is replaced first.
FlagStatus openFlag(const char *path, mode_t mode, UniqueFd &fd, bool &created);

// Creates path as an empty flag file or, when it is one already, sets its
// access and modification times to now ("touch").
FlagStatus touchFlag(const char *path, mode_t mode = kFlagMode);

// Creates path as an empty flag file; a flag file already there is left as it is.
FlagStatus ensureFlag(const char *path, mode_t mode = kFlagMode);

// Replaces path by a new flag file holding data and exactly mode, whatever
// the umask, in one step: a reader finds the old content or the new, never
// part of it. The new file is written beside path first.
FlagStatus writeFlag(const char *path, const char *data, size_t length, mode_t mode = kFlagMode);

// Moves the flag file at from to to, as "mv" moves a regular file, so the
// flag's next appearance proves fresh contact and to keeps the time of the
// last one. Anything else at from (a link, a FIFO, a hard link) is removed
// and not moved (kPlanted). An entry at to is replaced, never followed or
// entered; when to cannot be replaced (a directory), the flag at from is
// removed all the same and the result is kNotReplaceable.
FlagStatus moveFlag(const char *from, const char *to);

// Writes all of data to fd, going on where a signal or a partial write (a
// disk filling up) stopped it; false when a write fails or writes nothing.
bool writeAll(int fd, const char *data, size_t length);

// Removes whatever is at path, as "rm -f" does: a symlink itself, never its
// target. Returns 0 when removed or absent, -1 otherwise.
int removeFile(const char *path);

// Whether a flag file is present: path opens for reading. A symlink planted
// under the flag's name is not followed and counts as absent; a FIFO counts
// as present at once instead of blocking the caller until someone writes to it.
bool flagPresent(const char *path);

}  // namespace vyr
