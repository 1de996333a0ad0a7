// probes.cpp - the plug-in's status probes: flag files and their times, asked
// on every request, the antenna flags also sampled in the background so that
// their window needs no waiting; ntpq and ps pipelines, whose runs the
// requests of about one second share.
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

// The runs behind the tree's objects. The probes that no object serves run
// their commands every time.
vyr::snmp::SharedRun<vyr::snmp::FirstLine> g_refidRun;
vyr::snmp::SharedRun<vyr::snmp::FirstLine> g_versionRun;
vyr::snmp::SharedRun<bool> g_ntpdRun;
vyr::snmp::SharedRun<bool> g_satrefdRun;
vyr::snmp::SharedRun<bool> g_lfrefdRun;

bool happenedWithin(vyr::snmp::Stamp moment, vyr::snmp::MonotonicClock::time_point now,
                    vyr::snmp::MonotonicClock::duration span)
{
    return moment.has_value() && now - *moment < span;
}

// A link planted in /tmp is not followed, and tells of no contact.
time_t modificationTime(const char *path)
{
    struct stat info = {};
    return lstat(path, &info) == 0 && S_ISREG(info.st_mode) ? info.st_mtime : 0;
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

// The run's result, from a new run unless the last one is still fresh. The
// age counts from the run's end: a run slowed down by a busy machine still
// serves the requests queued behind it.
template <typename Result, typename Command>
const Result &shared(vyr::snmp::SharedRun<Result> &run, vyr::snmp::MonotonicClock::time_point now,
                     Command command)
{
    if (!vyr::snmp::runIsFresh(run.endedAt, now)) {
        run.result = command();
        run.endedAt = vyr::snmp::MonotonicClock::now();
    }
    return run.result;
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

bool runIsFresh(Stamp endedAt, MonotonicClock::time_point now)
{
    return happenedWithin(endedAt, now, kSharedRunLifetime);
}

int sharedFirstLine(SharedRun<FirstLine> &run, const char *command, char *buffer, int size,
                    MonotonicClock::time_point now)
{
    const FirstLine &line = shared(run, now, [command] {
        FirstLine read;
        read.status = readFirstLine(command, read.text.data(), static_cast<int>(read.text.size()));
        return read;
    });
    if (line.status != 0)
        return line.status;
    // What reading the line into a buffer of this size would have left there.
    str_cpy(buffer, line.text.data(), static_cast<size_t>(size));
    return buffer[0] == '\0' ? 2 : 0;
}

bool sharedProcessRunning(SharedRun<bool> &run, const char *name, MonotonicClock::time_point now)
{
    return shared(run, now, [name] { return vyr::processRunning(name); });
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

namespace {

// 1 while a process of that name runs, as the tree's daemon objects answer.
int daemonState(vyr::snmp::SharedRun<bool> &run, const char *name)
{
    return vyr::snmp::sharedProcessRunning(run, name, vyr::snmp::MonotonicClock::now()) ? 1 : 0;
}

}  // namespace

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
    int status = vyr::snmp::sharedFirstLine(g_refidRun, VYR_NTPQ_SYSPEER_REFID_CMD, buffer, size,
                                            vyr::snmp::MonotonicClock::now());
    if (status == 0)
        vyr::snmp::dropLastChar(buffer);
    return status;
}

int getNTPVersion(char *buffer, int size)
{
    return vyr::snmp::sharedFirstLine(g_versionRun, VYR_NTPQ_VERSION_FIRST_LINE_CMD, buffer, size,
                                      vyr::snmp::MonotonicClock::now());
}

int getNTPCurrentState(void)
{
    std::array<char, kRefidBufferSize> refid{};
    if (checkNTPRefTimeSource(refid.data(), static_cast<int>(refid.size())) != 0)
        return kStateUnsynchronised;
    return vyr::snmp::stateOfReferenceId(refid.data());
}

int checkSyncWarden(void) { return vyr::processRunning("syncwarden") ? 1 : 0; }

int checkNTPDaemon(void) { return daemonState(g_ntpdRun, "ntpd"); }

int checkGPSDaemon(void) { return daemonState(g_satrefdRun, "satrefd"); }

int checkRadioDaemon(void) { return daemonState(g_lfrefdRun, "lfrefd"); }

int checkHeraldDaemon(void) { return vyr::processRunning("herald") ? 1 : 0; }

int checkPanelDaemon(void) { return vyr::processRunning("paneld") ? 1 : 0; }

int checkWebDaemon(void) { return vyr::processRunning("lighttpd") ? 1 : 0; }

}  // extern "C"
