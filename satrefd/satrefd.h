// satrefd.h - the satellite reference-clock daemon's state, decisions and the
// table of effects through which its handlers reach the outside world.
#pragma once

#include "vyrbase.h"
#include "vyrutil.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/time.h>
#include <termios.h>

// ---- Process-wide state ---------------------------------------------------

extern int g_running;             // the receive loop goes on while not 0
extern int g_debug;               // debug output to syslog
extern int g_verboseMode;         // foreground, progress text on stdout/stderr
extern int g_portFd;              // the receiver's port, -1 when closed
extern float g_fixTime;           // hhmmss.ss of the last sentence whose time parsed
extern char g_fixStatus;          // status character of the last decoded sentence
extern uint64_t g_fixDate;        // ddmmyy of the last sentence whose date parsed
extern const char *g_lastTalker;  // "GPRMC"/"GNRMC" the markers were written for
extern ShmTime *g_pRefClock;      // NTP shared-memory unit 1, or null

// The line the receiver's pulse is wired to, and the pulse edge that starts
// a second: the one that asserts the line or, for a receiver whose pulse
// clears it, the one that clears it.
using vyr::PulseEdge;
using vyr::PulseLine;
extern PulseEdge g_pulseEdge;  // from the setting "PULSEEDGE"
extern PulseLine g_pulseLine;  // from the setting "PULSELINE"

// The modem line the pulse is wired to, as read around a pulse wait; a read
// the port refused leaves its part unknown.
struct LineProbe {
    bool levelKnown = false;
    bool level = false;  // the line asserted
    bool countKnown = false;
    uint32_t count = 0;  // the line's transitions the driver has counted
};

// What one wake-up of the pulse wait saw, from the line read right before
// the wait (count, then level) and right after the stamp (level, then count).
// Every pulse edge that may be the on-time one finds the line at its resting
// level before the wait.
enum class Wake : uint8_t {
    // The line left its resting level for the on-time one between the reads
    // around the wait (a narrow pulse's end may already be counted): the
    // on-time edge, certain.
    kOnTime,
    // Back at rest, with two transitions counted (one, where the UART merged
    // them; or the port gives levels only): either a pulse narrower than the
    // wake-up, stamped at its on-time edge, or an on-time edge that fell
    // between the reads and the start of the wait, which then ended at the
    // pulse's end, one pulse width late. Only the stamp's timing can tell.
    kAmbiguous,
    // Not the on-time edge: the line was at the on-time level before the
    // wait, so this is the pulse's return to rest...
    kOtherEdge,
    // ...or anything else: more transitions than one pulse makes, none
    // counted, a line that could not be read.
    kUnclear,
};
Wake judgeWake(const LineProbe &before, const LineProbe &after, PulseEdge edge);

constexpr uint8_t wakeBit(Wake wake)
{
    return static_cast<uint8_t>(1u << static_cast<unsigned>(wake));
}

// What one pulse wait brought.
struct EdgeWait {
    bool stamped = false;        // it ended at a kOnTime or kAmbiguous wake-up, stamped
    Wake wake = Wake::kUnclear;  // the verdict on that wake-up
    uint8_t seen = 0;            // wakeBit of every wake-up of the wait
};

// ---- Effects ----------------------------------------------------------------

// Everything the sentence handler and the feed do to the world goes through
// this table, so tests and the fuzzer can observe or neutralise it. Tables
// name each member (several share a type, so a swap would compile); gcc's
// -Wmissing-field-initializers reports a member left out.
struct SatrefdEffects {
    void (*runShell)(const char *command);
    void (*showLine)(uint32_t line, const char *text);
    void (*log)(int level, const char *text);
    void (*printOut)(const char *text);  // verbose progress on standard output
    void (*printErr)(const char *text);  // verbose progress on standard error
    time_t (*now)();
    // Flag files: never through anything planted under their names (vyr::touchFlag...).
    bool (*flagPresent)(const char *path);
    void (*touchFlag)(const char *path);
    void (*createEmptyFlag)(const char *path);  // truncated when it exists
    void (*removeFlag)(const char *path);
    // Appends a rejection entry to the log, or rotates it when it exists.
    void (*recordRejection)(const char *entry);
    void (*flushPort)();
    // Makes sure NTP unit 1 is attached; false when it cannot be.
    bool (*attachRefClock)();
    // Waits at most about a second on g_pulseLine for the next pulse edge
    // that may be the on-time one (g_pulseEdge) and stamps it; not stamped
    // when none came, the wait failed or was interrupted.
    EdgeWait (*waitForEdge)(timeval *stamp);
    void (*writeSample)(timeval clockTime, timeval receiveTime, int32_t leap, float precision);
    void (*postAlert)(int32_t level, const char *source, const char *message);
};

// ---- Intake: command line, port, framing ----------------------------------

inline constexpr size_t kLineBufferSize = 128;

struct CommandLine {
    bool usage = false;  // no argument at all
    const char *port = nullptr;
    bool debug = false;    // "-d"
    bool verbose = false;  // "-v"
};

// How the arguments of `satrefd [-d|-v] tty` are taken.
CommandLine parseCommandLine(int argc, const char *const *argv);

// Cuts the receiver's byte stream into lines, one byte at a time: a line
// starts after a line feed and ends at a carriage return (dropped), a line
// feed (kept) or after 127 bytes.
class LineFramer {
public:
    // True when byte completed a line, which line() then holds.
    bool push(char byte);
    // A read failed in the middle of a line: drop it and hunt again.
    void abandon() { collecting_ = false; }
    char *line() { return buffer_.data(); }

private:
    std::array<char, kLineBufferSize> buffer_{};
    size_t length_ = 0;
    bool collecting_ = false;
};

// 4800 baud, 8 data bits, no parity, one stop bit, raw, carrier ignored;
// every other attribute as the port had it.
void setPortAttributes(struct termios &attributes);
void configurePort(int fd);
// Discards the port's pending input when the port is open.
void flushPort();
// What one reading of the settings file found that must be reported.
inline constexpr size_t kSettingValueSize = 64;
struct SettingsReading {
    bool unknownPulseEdge = false;  // "PULSEEDGE" holds neither "assert" nor "clear"
    std::array<char, kSettingValueSize> pulseEdgeValue{};
    bool unknownPulseLine = false;  // "PULSELINE" holds none of "dsr", "dcd", "cts"
    std::array<char, kSettingValueSize> pulseLineValue{};
};
// Reads the settings at start-up, before the logger is started: "DEBUG" is
// kept as it is when the file or key is missing, "PULSELINE" and "PULSEEDGE"
// fall back to DSR and the asserting edge. The caller reports the reading
// once it can log.
SettingsReading readSettings();
// Logs the warning a reading calls for.
void reportSettings(const SettingsReading &reading);
// The receive loop's test point: acts on the SIGTERM and SIGHUP recorded
// (vyr::recordSignals) since the last call; returns g_running.
int serviceSignals();
// Exit handler: closes the port and logs the stop.
void onExit();
// Forks into the background (vyr::goBackground) and asks for real-time
// scheduling there; false when the fork failed.
bool goBackground();
// Opens the port at path and configures it; false when it cannot be opened.
bool openPort(const char *path);
// A read that fails, or finds the end of a hung-up line, is tried again only
// after this pause: at real-time priority a retry at once would starve the host.
inline constexpr unsigned kReadFailurePauseSeconds = 10;
// Sleeps the pause after a failed read; a signal cuts it short.
void pauseAfterReadFailure(unsigned seconds);
// Frames lines from g_portFd and hands each to onLine until g_running clears;
// after each failed read it calls pause with kReadFailurePauseSeconds.
void receiveLoop(void (*onLine)(char *line),
                 void (*pause)(unsigned seconds) = pauseAfterReadFailure);

// ---- Sentences --------------------------------------------------------------

// A syslog-sized message (255 characters and the terminator).
using LogText = std::array<char, 256>;
LogText formatText(const char *format, ...) __attribute__((format(printf, 1, 2)));

inline constexpr size_t kRejectionEntrySize = 512;

// True when the line has the comma count of an RMC sentence with or without
// the mode indicator.
bool hasRmcFieldCount(const char *line);
// Splits the line at its asterisks and compares the checksum; the line ends
// at its first asterisk afterwards.
bool checksumMatches(char *line);
// The stated checksum digit: "1"-"9" and "A"-"F", everything else 0.
int checksumDigit(char c);
// "%f" and "%lu" of one field; false leaves the value alone.
bool parseFixTime(const char *field, float &value);
bool parseFixDate(const char *field, uint64_t &value);
// The broken-down UTC time of a fix from ddmmyy and hhmmss.ss.
struct tm buildFixTime(uint64_t date, float time);
// "[yyyy-mm-dd hh:mm] line\n" with the local time of arrival.
void formatRejectionEntry(std::array<char, kRejectionEntrySize> &entry, time_t arrival,
                          const char *line);

// Validates and decodes one framed line and acts on it.
void handleSentence(char *line, const SatrefdEffects &fx);
// Forgets every sentence and stamp seen: the decoding and feed state of a
// fresh process (for tests and the fuzzer, which run many streams in one).
void resetDecoding();

// ---- Feed -----------------------------------------------------------------------

// A stamp taken for the on-time edge of a second.
struct EdgeStamp {
    int64_t second = 0;  // the second the edge starts (a sample's clock time); 0: none
    double stamp = 0;    // the system clock at the wake-up
};

// Watches for stretches of valid fixes without a sample, so that the reason
// is logged once instead of the appliance going silent.
struct PulseWatch {
    int64_t since = 0;       // the second the stretch began (the last sample, or its first fix)
    int64_t lastFix = 0;     // the second of the last valid fix's wait
    uint8_t seen = 0;        // wakeBit of every wake-up in the stretch
    bool edgeTaken = false;  // an edge was taken whose sample the time check refused
    bool warned = false;     // the stretch has been reported
};

struct FeedState {
    double refClockTime = 0;   // reference time of the last accepted sample or re-basing
    double refSystemTime = 0;  // the system-clock stamp that went with it
    int suspectCount = 0;
    uint32_t noLockCount = 600;
    EdgeStamp edgeReference;  // the last stamp taken for an on-time edge
    EdgeStamp unconfirmed;    // an ambiguous stamp awaiting one that agrees, without a reference
    PulseWatch watch;
};
extern FeedState g_feed;

struct StampVerdict {
    double difference = 0;  // clock elapsed minus system elapsed
    bool accepted = false;
    bool regained = false;
};
// Judges one stamped fix against the references and moves them on.
StampVerdict judgeStamp(FeedState &state, double clockTime, double receiveTime);

// Whether the stamp of a wake-up judged kOnTime or kAmbiguous is taken for
// the on-time edge of second; moves the edge references on.
bool takeEdge(FeedState &state, Wake wake, int64_t second, double stamp);

enum class NoFixReport { kNone, kNoLock, kLostFix };
// Counts one sentence without a fix; says which report is due.
NoFixReport countNoFixStep(FeedState &state);

// What went wrong in a stretch without samples, most telling first.
enum class PulseTrouble {
    kClockDisagrees,  // edges were taken, but their stamps disagree with the receiver's time
    kUnconfirmed,     // ambiguous stamps, none agreeing with a reference or each other
    kOtherEdge,       // the line only ever returned to rest
    kUnclear,         // changes that are no pulse
    kNoChange,        // the line never changed
};
enum class PulseReport { kNone, kOutage, kRecovered };
// One valid fix's pulse wait, at the second its edge starts: says when a
// stretch without samples has lasted long enough to report, once, and when
// samples flow again after that.
PulseReport watchPulse(PulseWatch &watch, int64_t second, const EdgeWait &wait, bool edgeTaken,
                       bool sampled);
PulseTrouble pulseTrouble(const PulseWatch &watch);

// A valid fix: stamp the next pulse and feed ntpd.
void feedFix(struct tm *fix, const SatrefdEffects &fx);
// A decoded sentence without a valid fix.
void countNoFix(const SatrefdEffects &fx);

// ---- Rejection log --------------------------------------------------------

inline constexpr const char *kGpsLogPath = "/tmp/GPSLogFile";
inline constexpr const char *kGpsLogCopyPath = "GPSLogFile.txt";

// Appends entry to logPath while it does not exist; otherwise copies its last
// lines into copyPath. Both are flag files (vyr::openFlag, vyr::writeFlag):
// whatever was planted in their place is replaced, never followed.
void recordRejectionIn(const char *logPath, const char *copyPath, const char *entry);
// Copies the last 9 lines of a regular file at logPath into copyPath, which
// is replaced as a whole (vyr::writeFlag).
void rotateGpsLog(const char *logPath, const char *copyPath);
