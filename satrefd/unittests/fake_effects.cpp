// fake_effects.cpp - the recording effects table for the unit tests.
#include "fake_effects.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

// The one recorder that every fake effect writes into. resetDaemonState replaces it with a fresh
// Recorder, so events, samples and scripted waits from one test never reach the next.
Recorder g_record;

namespace {

// Every text event goes through here, so events keeps the exact order in which the daemon called
// its effects. Tests can then compare whole sequences, such as "log6 ..." before "line1 ...".
void add(std::string event) { g_record.events.push_back(std::move(event)); }

void runShell(const char *command) { add(std::string("shell ") + command); }
// The line number and log level are folded into the prefix, as in "line1 GPS ..." or "log4 ...".
// This lets Recorder::with pick out one panel line or one log level by prefix alone.
void showLine(uint32_t line, const char *text) { add("line" + std::to_string(line) + " " + text); }
void log(int level, const char *text) { add("log" + std::to_string(level) + " " + text); }
void printOut(const char *text) { add(std::string("stdout ") + text); }
void printErr(const char *text) { add(std::string("stderr ") + text); }
// The fake clock never moves on its own. It stays at Recorder's start value unless a test sets
// g_record.now.
time_t now() { return g_record.now; }
// Flag effects leave no event. They act on real files through the vyr helpers, under the test's
// own directory, so a test checks "/tmp/gpsant" by looking at flagPath("/tmp/gpsant").
bool flagPresent(const char *path) { return vyr::flagPresent(flagPath(path).c_str()); }
void touchFlag(const char *path) { vyr::touchFlag(flagPath(path).c_str()); }
void createEmptyFlag(const char *path) { vyr::writeFlag(flagPath(path).c_str(), "", 0); }
void removeFlag(const char *path) { vyr::removeFile(flagPath(path).c_str()); }
void recordRejection(const char *entry) { add(std::string("reject ") + entry); }
void flush() { add("flush"); }
// Counts every attempt and answers with attachable, so a test can refuse the reference clock once
// and then see that it was tried again.
bool attach()
{
    ++g_record.attachCalls;
    return g_record.attachable;
}
// Consumes one scripted wait per call, front first. With nothing scripted it returns a default
// EdgeWait: a failed wait that saw nothing. A scripted stamp is written through the pointer and
// reported as stamped, with seen set to its wake's bit. For example, ScriptedWait(stampAt(t))
// yields kOnTime with seen = wakeBit(kOnTime).
EdgeWait waitForEdge(timeval *stamp)
{
    ++g_record.waits;
    if (g_record.edges.empty())
        return {};
    ScriptedWait next = g_record.edges.front();
    g_record.edges.pop_front();
    // A stampless wait leaves *stamp untouched and passes on only the seen bits the test chose.
    if (!next.stamp)
        return {.seen = next.seen};
    *stamp = *next.stamp;
    return {.stamped = true, .wake = next.wake, .seen = wakeBit(next.wake)};
}
void writeSample(timeval clockTime, timeval receiveTime, int32_t leap, float precision)
{
    g_record.samples.push_back({clockTime, receiveTime, leap, precision});
    // Only the whole seconds go into the event text; the full sample stays in samples. Ordering
    // tests can therefore check for "sample 1718452801".
    add("sample " + std::to_string(clockTime.tv_sec));
}
void postAlert(int32_t level, const char *source, const char *message)
{
    // Level 2 from source "GPS Lost fix" becomes "alert2 GPS Lost fix: " followed by the message.
    add("alert" + std::to_string(level) + " " + source + ": " + message);
}

}  // namespace

// This table is what tests hand to feedFix, countNoFix and handleSentence. flushPort is recorded
// as the bare event "flush".
const SatrefdEffects kFakeEffects = {
    .runShell = runShell,
    .showLine = showLine,
    .log = log,
    .printOut = printOut,
    .printErr = printErr,
    .now = now,
    .flagPresent = flagPresent,
    .touchFlag = touchFlag,
    .createEmptyFlag = createEmptyFlag,
    .removeFlag = removeFlag,
    .recordRejection = recordRejection,
    .flushPort = flush,
    .attachRefClock = attach,
    .waitForEdge = waitForEdge,
    .writeSample = writeSample,
    .postAlert = postAlert,
};

// Matches by prefix, keeping the order of events. compare clamps to the event's length, so an
// event shorter than the prefix simply fails to match. An empty prefix returns every event.
std::vector<std::string> Recorder::with(const std::string &prefix) const
{
    std::vector<std::string> found;
    for (const std::string &event : events) {
        if (event.compare(0, prefix.size(), prefix) == 0)
            found.push_back(event);
    }
    return found;
}

// Matches the whole string exactly, so the expected text must include any trailing "\n".
bool Recorder::has(const std::string &event) const
{
    for (const std::string &e : events) {
        if (e == event)
            return true;
    }
    return false;
}

namespace {

// Deletes depth first, removing children before the directory itself. lstat means a symlink is
// unlinked rather than followed. A path that does not exist returns quietly, and failed removals
// are ignored.
void removeTree(const std::string &path)
{
    struct stat info = {};
    if (lstat(path.c_str(), &info) != 0)
        return;
    if (S_ISDIR(info.st_mode)) {
        if (DIR *dir = opendir(path.c_str())) {
            while (dirent *entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    removeTree(path + "/" + name);
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Made at the first use, removed when the test program ends.
const char *flagRoot()
{
    // The array is static so mkdtemp can fill in the X's in place and the pointer stays valid for
    // the whole program.
    static char root[] = "/tmp/satrefd-flags.XXXXXX";
    // The static initialiser runs the lambda exactly once. The program aborts if no directory can
    // be made, because every flag path depends on it.
    static const bool made = [] {
        if (mkdtemp(root) == nullptr)
            abort();
        // The handler captures nothing; it reaches root because root is static.
        atexit([] { removeTree(root); });
        return true;
    }();
    static_cast<void>(made);
    return root;
}

}  // namespace

// This is plain concatenation, so only a path starting with "/" lands inside the root, for example
// root + "/tmp/gpsant".
std::string flagPath(const std::string &path) { return flagRoot() + path; }

void resetDaemonState()
{
    // The daemon's /tmp is emptied and made again, so flag files from earlier tests are gone while
    // the directory that flags go into still exists.
    removeTree(flagPath("/tmp"));
    mkdir(flagPath("/tmp").c_str(), 0755);
    // A fresh Recorder drops events, samples and scripted waits. It also restores attachable to
    // true and now to its start value.
    g_record = Recorder{};
    g_running = 1;
    g_debug = 0;
    g_verboseMode = 0;
    g_portFd = -1;
    g_pulseEdge = PulseEdge::kAssert;
    g_pulseLine = PulseLine::kDsr;
    vyr::g_termRequested = 0;
    vyr::g_hupRequested = 0;
    resetDecoding();
}

std::string withChecksum(const std::string &body)
{
    // The checksum is the XOR of every body byte. For body "AB", 0x41 ^ 0x42 = 0x03, giving
    // "$AB*03". The sum never exceeds 0xFF, so two hex digits plus the terminator fit in digits.
    unsigned char sum = 0;
    for (char c : body)
        sum = static_cast<unsigned char>(sum ^ static_cast<unsigned char>(c));
    char digits[3] = {};
    snprintf(digits, sizeof digits, "%02X", sum);
    return "$" + body + "*" + digits;
}

void feedLine(const std::string &sentence)
{
    // handleSentence takes a char pointer, so it gets its own writable, NUL-terminated copy and
    // the test's string is left as it was.
    std::vector<char> line(sentence.begin(), sentence.end());
    line.push_back('\0');
    handleSentence(line.data(), kFakeEffects);
}

timeval stampAt(double t)
{
    // Splits t into floor seconds plus rounded microseconds. 1718452801.000123 becomes
    // {1718452801, 123}; rounding rather than truncating keeps 123 even though the double holds
    // slightly less.
    double whole = std::floor(t);
    return {static_cast<time_t>(whole), static_cast<suseconds_t>(std::lround((t - whole) * 1e6))};
}
