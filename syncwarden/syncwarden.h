// syncwarden.h - the boot supervisor's shared state, its start and stop steps and the monitor's
// decisions.
#pragma once

#include "vyrutil.h"

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Process-wide state ------------------------------------------------------

// 1 while the monitor loop is to go on; the SIGTERM steps clear it.
extern int g_running;
// The pipe ntpd was started through; held, never read. Null while no start is held.
extern FILE *g_pNtpdPipe;
// What display lines 3, 1 and 2 last showed (vyr::kNothingShown and on).
extern int g_syncState;
extern int g_gpsAntennaState;
extern int g_radioAntennaState;

inline constexpr char kPidFile[] = "/var/run/syncwarden.pid";
// ntpd is taken as synchronised, and the name of its source.
inline constexpr char kSyncFlag[] = "/tmp/ntpsync";
inline constexpr char kSourceFlag[] = "/tmp/ntpsyncsrc";
inline constexpr char kAlertSource[] = "NTP Server";
// Writes /etc/ntp.conf in the background.
inline constexpr char kCfgforgeCmd[] = "/vyr/sbin/cfgforge &";

inline constexpr uint32_t kStartLine = 0;
inline constexpr uint32_t kGpsLine = 1;
inline constexpr uint32_t kRadioLine = 2;
inline constexpr uint32_t kSyncLine = 3;
inline constexpr uint32_t kVersionLine = 4;

// ---- Start, stop and reload (lifecycle.cpp) -----------------------------------

// Once a stop is requested, nothing more of the start-up, of a pass or of a
// reload happens: every step below that shows, alerts or starts a command
// first acts on a SIGTERM that has arrived (its steps end the process unless
// SIGALRM is ignored or blocked) and is skipped when the stop has been made.
// Only the stop's and the exit handler's own commands run after that.
bool stopRequested();

// Logs text at info level and shows it on a display line.
void reportStatus(uint32_t line, const char *text);
// Shows text on a display line without logging it.
void showLine(uint32_t line, const char *text);
// Posts an alert from the supervisor. A busy mailbox is waited for here, in
// steps that a SIGTERM cuts short, and the alert is dropped when it stays busy.
void raiseAlert(int32_t level, const char *message);

// atexit handler: removes the pid file and the flag files, logs the stop.
void onExit();

// Writes the own process id; a pid file that cannot be written is skipped.
void writePidFile(const char *path);

// Shows the firmware version line on display line 4 (empty without a version).
void showFirmwareVersion();

// Runs a command through the shell; a SIGTERM ends the wait (the command runs on).
int runCommand(const char *command);

// Removes the antenna contact flags and the two synchronisation files.
void removeFlagFiles();

// Starts ntpd through the held pipe and shows the outcome; a failure also
// alerts. False when ntpd was not started, a stop being requested included.
bool startNtpService();
// Closes the held pipe, which waits for the command started through it.
void closeNtpdPipe();

// Sleeps, ending early on SIGTERM, and on SIGHUP too when wakeOnHup is set.
// True when the whole time passed.
bool pauseFor(unsigned seconds, bool wakeOnHup);

// The monitor loop's test point: runs the SIGTERM steps, or the reload of a
// SIGHUP recorded since the last call. The start-up leaves a SIGHUP recorded
// until the loop runs, since it starts ntpd itself once clockset is done.
void actOnSignals();

// ---- Monitor loop (monitor.cpp) ----------------------------------------------

inline constexpr size_t kPollLineSize = 64;
inline constexpr size_t kSourceSize = 32;
inline constexpr size_t kStatusSize = 32;
// The source file holds the name cut to 16 characters.
inline constexpr size_t kSourceFileTextSize = 17;

using SourceText = std::array<char, kSourceSize>;

// What a pass does to a tri-state display line.
struct Transition {
    bool rewrite;  // show the new text (and log it)
    bool alert;    // something shown as present was lost
    int after;     // the flag's new value
};

// The one rule of every tri-state line: show a state unless it is already
// shown; alert only on a loss of what was shown as present.
Transition enterState(int before, bool positive);

// Source name from the first poll line ("*SHM(1)-.GPS." gives "GPS").
void deriveSourceName(const char *line, char *name, size_t size);

struct SyncDecision {
    bool synchronised;
    Transition shown;                                // display line 3
    SourceText source;                               // currentSource after the pass
    std::array<char, kSourceFileTextSize> fileText;  // the source file's line
    std::array<char, kStatusSize> status;            // line 3 text
};

// Outcome of one poll. pollLine is null when ntpq listed no system or PPS
// peer, or the poll could not be started: ntpd is then not synchronised.
SyncDecision decideSync(const char *pollLine, const char *currentSource, int syncState);

// Polls ntpd and the antenna flags every 5 seconds until g_running is 0.
void runMonitorLoop();
