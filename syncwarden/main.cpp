// main.cpp - syncwarden, the boot supervisor: starts the companions and ntpd, then watches them.
#include "syncwarden.h"

#include "vyrbase.h"

#include <cstdlib>
#include <syslog.h>

namespace {

constexpr unsigned kInstanceChecks = 5;
// cfgforge writes the configuration in the background meanwhile.
constexpr unsigned kCfgforgeSeconds = 2;
constexpr unsigned kNtpdStartDelaySeconds = 5;

}  // namespace

int main()
{
    logger_init("syncwarden");
    if (waitForPID(kPidFile, kInstanceChecks) == 1) {
        logger_print(LOG_ERR, "Sync Warden is already running.");
        logger_close();
        return EXIT_FAILURE;
    }
    atexit(onExit);
    installSignalHandlers();
    reportStatus(kStartLine, "Sync Warden started.");
    writePidFile(kPidFile);

    runCommand(kCfgforgeCmd);
    pauseFor(kCfgforgeSeconds, false);
    actOnSignals(Phase::Starting);
    runCommand("/vyr/bin/addrwarden &");
    addDisplayLine(kRadioLine, "Waiting for Antenna");
    addDisplayLine(kGpsLine, "Waiting for Antenna");
    showFirmwareVersion();
    reportStatus(kSyncLine, "Waiting for 1st sync");

    // clockset may wait long for a first reference-clock sample; a SIGTERM
    // ends the wait and the supervisor with it.
    runCommand("/vyr/bin/clockset");
    actOnSignals(Phase::Starting);
    pauseFor(kNtpdStartDelaySeconds, false);
    actOnSignals(Phase::Starting);

    if (!startNtpService()) {
        logger_close();
        return EXIT_SUCCESS;
    }
    removeFlagFiles();
    runMonitorLoop();
    closeNtpdPipe();
    logger_close();
    return EXIT_SUCCESS;
}
