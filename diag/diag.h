// diag.h - internals of the self-diagnostics report, shared by the program and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Options and settings ---------------------------------------------------

inline constexpr const char *kDiagSettingsPath = "/vyr/etc/diag.conf";
inline constexpr int kFormatXml = 2;
inline constexpr int kFormatHtml = 4;

struct DiagSettings {
    const char *settingsPath;  // none: the default path
    int formatFlags;
    FILE *output;
};

struct DiagOptions {
    int (*loadSettings)(DiagOptions *options);
    int (*applyCommandLine)(DiagOptions *options, int argc, char **argv);
    int (*getFormatFlags)(DiagOptions *options);
    const char *(*getSettingsPath)(DiagOptions *options);
    DiagSettings *settings;
};

// The options of this run.
extern DiagOptions *g_diagOptions;

// Wires the four operations and gives the settings their defaults.
void initDiagOptions(DiagOptions *options, DiagSettings *settings);
// Closes the report file, if one was opened.
void closeDiagOutput(DiagSettings *settings);

// Reads the settings file: 1 when it was read, 0 when it cannot be opened.
int loadSettings(DiagOptions *options);
// Applies -x/--xml, -h/--html and -f/--file; always 0.
int applyCommandLine(DiagOptions *options, int argc, char **argv);
// The format flags; 0 without options or settings.
int getFormatFlags(DiagOptions *options);
// The settings path, or the default path when none is known.
const char *getSettingsPath(DiagOptions *options);

// ---- Verdicts ---------------------------------------------------------------

inline constexpr size_t kSettingValueSize = 20;

// The appliance's network settings as read, each at most 19 characters.
struct NetworkSettings {
    char inetType0[kSettingValueSize];
    char ipAddr0[kSettingValueSize];
    char netmask0[kSettingValueSize];
    char inetType1[kSettingValueSize];
    char ipAddr1[kSettingValueSize];
    char netmask1[kSettingValueSize];
    char bondType[kSettingValueSize];
    char bondIp[kSettingValueSize];
    char bondMask[kSettingValueSize];
};

// "System uptime: ..." with a plural s on every count but exactly one.
int formatUptime(char *text, size_t size, uint32_t days, uint32_t hours, uint32_t minutes);
// "OK\n" to "Very Heavy\n" from the three load averages, "Error!\n" when the probe failed.
const char *loadVerdict(int probeStatus, float load1, float load5, float load15);
// "used/total KB\n" in whole KiB; returns snprintf's result.
int formatMemoryUsage(char *text, size_t size, uint32_t total, uint32_t used);
// "OK\n", "Bad IP setting\n" or "Bad subnet mask\n".
const char *judgeNetworkSettings(const NetworkSettings &settings);
// Reads the network keys of the settings file at path and judges them; "Error\n"
// when the file cannot be opened.
const char *networkSettingsVerdict(const char *path);
// The pulse line and edge satrefd waits for, from the settings file at path:
// "DSR, asserting edge\n" and the like. A missing file, key or unknown value
// means what satrefd takes then: DSR and its asserting edge.
void describePulse(const char *path, char *text, size_t size);
// Whether a line of an interface's operstate file says "up".
bool operstateIsUp(char *line);
// "OK\n" or which of eth0 and eth1 are unplugged.
const char *linkVerdict(bool eth0Up, bool eth1Up);
// Whether the ping summary line shows all three echo requests answered.
bool pingAnswered(const char *line);
// Whether text is a plain IPv4 or IPv6 address, and so safe on a command line.
bool isAddressText(const char *text);
// Whether text read as the time source carries a name.
bool timeSourceUsable(const char *text);

// ---- Checks and report ------------------------------------------------------

// Whether a process of that name runs, as ps shows it.
bool checkProcess(const char *name);
// Whether host answers all three echo requests.
bool checkPing(const char *host);
// Whether the gateway that routeCommand prints answers; only an address is pinged.
bool checkGateway(const char *routeCommand);
// Whether the flag file can be opened, within five attempts a second apart.
bool checkAntenna(const char *path);
// The address entries, last first.
void writeAddresses(FILE *out, char *const *entries, int count);
// The first line of command as the time source, or "Fail\n".
void writeTimeSource(FILE *out, const char *command);
// The whole report, top to bottom.
void writeReport(FILE *out);
