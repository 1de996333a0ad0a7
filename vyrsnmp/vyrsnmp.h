// vyrsnmp.h - the agent plug-in's exported interface: module entry points,
// string registrations, node handlers and the status probes behind them.
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <array>
#include <chrono>
#include <ctime>
#include <optional>

// libvyrbase has a getNTPVersion of its own (another command, an unsigned
// size). The plug-in defines its own, which its handler must reach, so the
// library's declaration is kept out of this plug-in's sight.
#define getNTPVersion vyrbase_getNTPVersion_unused
#include "vyrbase.h"
#undef getNTPVersion

static_assert(sizeof(time_t) == 8, "last-contact times are answered as 8 octets");

// Octets of the answered model-name, reference-clock and version texts.
inline constexpr int kVyrSnmpTextSize = 64;

extern "C" {

// ---- Module entry points and registrations --------------------------------

// Registers the sixteen read-only objects of the appliance's subtree.
VYR_EXPORT void init_morvaneVYRAgentPluginObject(void);
// Unregisters every object that init registered.
VYR_EXPORT void deinit_morvaneVYRAgentPluginObject(void);

// A read-only string scalar over data, answered as its first data_len octets.
VYR_EXPORT int netsnmp_register_read_only_string_instance(const char *name, const oid *reg_oid,
                                                          size_t reg_oid_len, char *data,
                                                          size_t data_len,
                                                          Netsnmp_Node_Handler *subhandler);
// A writable string scalar over data; new values may be at most data_len octets.
VYR_EXPORT int netsnmp_register_string_instance(const char *name, const oid *reg_oid,
                                                size_t reg_oid_len, char *data, size_t data_len,
                                                Netsnmp_Node_Handler *subhandler);

// ---- Node handlers: each runs its probe and answers a GET ------------------

VYR_EXPORT Netsnmp_Node_Handler handle_morvaneVYRModelName;
VYR_EXPORT Netsnmp_Node_Handler handle_morvaneVYRNTPRefclockName;
VYR_EXPORT Netsnmp_Node_Handler handle_morvaneVYRNTPCurrentStateString;
VYR_EXPORT Netsnmp_Node_Handler handle_morvaneVYRNTPCurrentState;
VYR_EXPORT Netsnmp_Node_Handler handle_morvaneVYRNTPVersion;
VYR_EXPORT Netsnmp_Node_Handler handle_morvaneVYRGpsAntennaState;
VYR_EXPORT Netsnmp_Node_Handler handle_morvaneVYRGpsLastContact;
VYR_EXPORT Netsnmp_Node_Handler handle_morvaneVYRGpsDataStatus;
VYR_EXPORT Netsnmp_Node_Handler handle_morvaneVYRRadioAntennaState;
VYR_EXPORT Netsnmp_Node_Handler handle_morvaneVYRRadioLastContact;
VYR_EXPORT Netsnmp_Node_Handler handle_morvaneVYRDaemonGPSState;
VYR_EXPORT Netsnmp_Node_Handler handle_morvaneVYRDaemonRadioState;
VYR_EXPORT Netsnmp_Node_Handler handle_morvaneVYRDaemonNTPState;
VYR_EXPORT Netsnmp_Node_Handler handle_morvaneVYRPSUState;

// ---- Status probes ----------------------------------------------------------

// 1 when the receiver's flag file was seen within the last three seconds:
// looked for now and by the agent's sampler every second, never waited for.
VYR_EXPORT unsigned int checkGPSAntenna(void);
VYR_EXPORT unsigned int checkRadioAntenna(void);
// Modification time of the receiver's last-contact file, or 0 without one.
VYR_EXPORT time_t lastContactGPS(void);
VYR_EXPORT time_t lastContactRadio(void);
// 1 while the receiver reports a valid fix.
VYR_EXPORT int checkGPSDataValid(void);
// 0 when the local NTP server answers, 1 otherwise.
VYR_EXPORT int checkNTPSyncStatus(void);
// The system peer's reference identifier: 0 read, 1 no command, 2 no line.
// Its ntpq run, like the version's and the three daemon objects' ps runs,
// serves the requests of the next second too (kSharedRunLifetime).
VYR_EXPORT int checkNTPRefTimeSource(char *buffer, int size);
// ntpq's version line, line feed kept: 0 read, 1 no command, 2 no line.
VYR_EXPORT int getNTPVersion(char *buffer, int size);
// 0 unsynchronised, 1 satellite, 2 radio, 3 another NTP source.
VYR_EXPORT int getNTPCurrentState(void);
// 1 while a process of that name runs.
VYR_EXPORT int checkSyncWarden(void);
VYR_EXPORT int checkNTPDaemon(void);
VYR_EXPORT int checkGPSDaemon(void);
VYR_EXPORT int checkRadioDaemon(void);
VYR_EXPORT int checkHeraldDaemon(void);
VYR_EXPORT int checkPanelDaemon(void);
VYR_EXPORT int checkWebDaemon(void);

}  // extern "C"

namespace vyr::snmp {

// Windows and ages are measured on a clock that setting the system time
// leaves alone.
using MonotonicClock = std::chrono::steady_clock;
static_assert(MonotonicClock::is_steady);
// A moment on that clock; empty: never.
using Stamp = std::optional<MonotonicClock::time_point>;

// ---- Antenna flags: sampled in the background, judged over a window -------

// A receiver touches its flag file about once a second and the supervisor
// moves it away at every poll: a flag counts as present for this long after
// it was last seen, and the agent looks for it once per period.
inline constexpr std::chrono::seconds kAntennaWindow{3};
inline constexpr unsigned int kAntennaSamplePeriodSeconds = 1;

// A receiver's flag file and when it was last seen.
struct FlagWatch {
    const char *path;
    Stamp lastSeen;
};

// Whether a flag last seen at lastSeen still counts as present at now.
bool seenWithinWindow(Stamp lastSeen, MonotonicClock::time_point now);

// Looks for the flag once, without blocking, and remembers now if it is there.
void sampleFlag(FlagWatch &watch, MonotonicClock::time_point now);

// The antenna state at now: 1 when the flag, looked for once more, was seen
// within the window.
unsigned int antennaState(FlagWatch &watch, MonotonicClock::time_point now);

// Looks for both receivers' flags: at load, then every sample period while
// the module is loaded (an agent alarm).
void sampleAntennaFlags();

// ---- Commands shared by the objects of one walk --------------------------

// A walk asks three objects of one ntpq run and several managers may walk at
// once: a command's result serves every request that comes less than this
// long after the run ended.
inline constexpr std::chrono::seconds kSharedRunLifetime{1};

// Whether the result of a run that ended at endedAt may still serve at now.
bool runIsFresh(Stamp endedAt, MonotonicClock::time_point now);

// A command's first output line as one run read it, at most the handlers'
// text size less one: 0 read, 1 no command, 2 no line.
struct FirstLine {
    int status = 2;
    std::array<char, kVyrSnmpTextSize> text{};
};

// The last run of a command and its result.
template <typename Result>
struct SharedRun {
    Stamp endedAt;
    Result result{};
};

// The command's first line into buffer (at most size - 1 characters, and no
// more than a run keeps; left untouched without a line), from a run still
// fresh at now or else from a new one: 0 read, 1 no command, 2 no line.
int sharedFirstLine(SharedRun<FirstLine> &run, const char *command, char *buffer, int size,
                    MonotonicClock::time_point now);

// Whether a process of that name runs, from a run still fresh at now or a new one.
bool sharedProcessRunning(SharedRun<bool> &run, const char *name, MonotonicClock::time_point now);

// Drops a first output line's last character, its line feed when the whole
// line fitted; line is not empty.
void dropLastChar(char *line);

// Synchronisation state of a system peer's reference identifier (1, 2 or 3).
int stateOfReferenceId(const char *refid);

// The text answered for a synchronisation state.
const char *stateText(int state);

}  // namespace vyr::snmp
