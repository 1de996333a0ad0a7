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

// A command's output read through popen; pclose runs on scope exit unless
// close() was called to collect the command's status.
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
    FILE *stream_;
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

// What a status line of the panel last showed: the line is rewritten only on
// a change, and an alert is due only when a positive state shown is lost.
inline constexpr int kNothingShown = -1;
inline constexpr int kNegativeShown = 0;
inline constexpr int kPositiveShown = 1;

// Creates or opens path for writing without following a symlink planted in
// its place, with the given extra open flags and mode, and closes it again.
// Returns 0, or -1 with errno set.
int createFileNoFollow(const char *path, int extraFlags, mode_t mode);

// Removes whatever is at path, as "rm -f" does: a symlink itself, never its
// target. Returns 0 when removed or absent, -1 otherwise.
int removeFile(const char *path);

// Whether a flag file is present: path opens for reading. A FIFO planted under
// the flag's name counts as present at once instead of blocking the caller
// until someone writes to it.
bool flagPresent(const char *path);

}  // namespace vyr
