// probes.cpp - the plug-in's status probes: flag files, their times, ntpq and
// ps pipelines, each asked afresh on every request; the antenna flags are
// also sampled in the background, so that their window needs no waiting.
#include "vyrsnmp.h"
#include "vyrutil.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr int kRefidBufferSize = 16;

constexpr const char *kGpsAntennaFlag = "/tmp/gpsant";
constexpr const char *kRadioAntennaFlag = "/tmp/radant";
constexpr const char *kGpsLastContactFile = "/tmp/ogpsant";
constexpr const char *kRadioLastContactFile = "/tmp/oradant";
constexpr const char *kGpsValidFlag = "/tmp/gpsvalid";

// Sync states and their texts, in state order.
constexpr std::array<const char *, 4> kStateTexts = {"Unsynchronised", "Synchronised (GPS)",
                                                     "Synchronised (Radio)", "Synchronised (NTP)"};
constexpr const char *kUnknownStateText = "Unknown";
constexpr int kStateUnsynchronised = 0;
constexpr int kStateSatellite = 1;
constexpr int kStateRadio = 2;
constexpr int kStateOtherSource = 3;

constexpr std::array<const char *, 3> kRadioReferenceIds = {".MSF.", ".DCF.", ".WWVB."};

vyr::snmp::FlagWatch g_gpsAntennaWatch = {kGpsAntennaFlag, std::nullopt};
vyr::snmp::FlagWatch g_radioAntennaWatch = {kRadioAntennaFlag, std::nullopt};

bool happenedWithin(vyr::snmp::Stamp moment, vyr::snmp::MonotonicClock::time_point now,
                    vyr::snmp::MonotonicClock::duration span)
{
    return moment.has_value() && now - *moment < span;
}

time_t modificationTime(const char *path)
{
    struct stat info = {};
    return stat(path, &info) == 0 ? info.st_mtime : 0;
}

// Reads the command's first line into buffer: 0 read, 1 no command, 2 no line.
int readFirstLine(const char *command, char *buffer, int size)
{
    vyr::Pipe pipe(command);
    if (!pipe.started())
        return 1;
    if (!pipe.readLine(buffer, size) || buffer[0] == '\0')
        return 2;
    return 0;
}

}  // namespace

namespace vyr::snmp {

bool seenWithinWindow(Stamp lastSeen, MonotonicClock::time_point now)
{
    return happenedWithin(lastSeen, now, kAntennaWindow);
}

void sampleFlag(FlagWatch &watch, MonotonicClock::time_point now)
{
    if (vyr::flagPresent(watch.path))
        watch.lastSeen = now;
}

unsigned int antennaState(FlagWatch &watch, MonotonicClock::time_point now)
{
    sampleFlag(watch, now);
    return seenWithinWindow(watch.lastSeen, now) ? 1 : 0;
}

void sampleAntennaFlags()
{
    const MonotonicClock::time_point now = MonotonicClock::now();
    sampleFlag(g_gpsAntennaWatch, now);
    sampleFlag(g_radioAntennaWatch, now);
}

void dropLastChar(char *line) { line[strlen(line) - 1] = '\0'; }

int stateOfReferenceId(const char *refid)
{
    if (str_equal(refid, ".GPS."))
        return kStateSatellite;
    for (const char *radio : kRadioReferenceIds) {
        if (str_equal(refid, radio))
            return kStateRadio;
    }
    return kStateOtherSource;
}

const char *stateText(int state)
{
    if (state < 0 || state >= static_cast<int>(kStateTexts.size()))
        return kUnknownStateText;
    return kStateTexts[static_cast<size_t>(state)];
}

}  // namespace vyr::snmp

extern "C" {

unsigned int checkGPSAntenna(void)
{
    return vyr::snmp::antennaState(g_gpsAntennaWatch, vyr::snmp::MonotonicClock::now());
}

unsigned int checkRadioAntenna(void)
{
    return vyr::snmp::antennaState(g_radioAntennaWatch, vyr::snmp::MonotonicClock::now());
}

time_t lastContactGPS(void) { return modificationTime(kGpsLastContactFile); }

time_t lastContactRadio(void) { return modificationTime(kRadioLastContactFile); }

int checkGPSDataValid(void) { return vyr::flagPresent(kGpsValidFlag) ? 1 : 0; }

int checkNTPSyncStatus(void)
{
    vyr::Pipe pipe(VYR_NTPDATE_LOCAL_CMD);
    if (!pipe.started())
        return 1;
    return pipe.close() == 0 ? 0 : 1;
}

int checkNTPRefTimeSource(char *buffer, int size)
{
    int status = readFirstLine(VYR_NTPQ_SYSPEER_REFID_CMD, buffer, size);
    if (status == 0)
        vyr::snmp::dropLastChar(buffer);
    return status;
}

int getNTPVersion(char *buffer, int size)
{
    return readFirstLine(VYR_NTPQ_VERSION_FIRST_LINE_CMD, buffer, size);
}

int getNTPCurrentState(void)
{
    std::array<char, kRefidBufferSize> refid{};
    if (checkNTPRefTimeSource(refid.data(), static_cast<int>(refid.size())) != 0)
        return kStateUnsynchronised;
    return vyr::snmp::stateOfReferenceId(refid.data());
}

int checkSyncWarden(void) { return vyr::processRunning("syncwarden") ? 1 : 0; }

int checkNTPDaemon(void) { return vyr::processRunning("ntpd") ? 1 : 0; }

int checkGPSDaemon(void) { return vyr::processRunning("satrefd") ? 1 : 0; }

int checkRadioDaemon(void) { return vyr::processRunning("lfrefd") ? 1 : 0; }

int checkHeraldDaemon(void) { return vyr::processRunning("herald") ? 1 : 0; }

int checkPanelDaemon(void) { return vyr::processRunning("paneld") ? 1 : 0; }

int checkWebDaemon(void) { return vyr::processRunning("lighttpd") ? 1 : 0; }

}  // extern "C"
