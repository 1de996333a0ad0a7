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
    vyr::recordSignals(vyr::Reload::kOnHup);
    reportStatus(kStartLine, "Sync Warden started.");
    writePidFile(kPidFile);

    // Each step below acts first on a SIGTERM that has arrived, and does
    // nothing once the stop has been made; a SIGHUP waits for the loop.
    runCommand(kCfgforgeCmd);
    pauseFor(kCfgforgeSeconds, false);
    runCommand("/vyr/bin/addrwarden &");
    showLine(kRadioLine, "Waiting for Antenna");
    showLine(kGpsLine, "Waiting for Antenna");
    showFirmwareVersion();
    reportStatus(kSyncLine, "Waiting for 1st sync");

    // clockset may wait long for a first reference-clock sample; a SIGTERM
    // ends the wait and the supervisor with it.
    runCommand("/vyr/bin/clockset");
    pauseFor(kNtpdStartDelaySeconds, false);

    if (startNtpService()) {
        removeFlagFiles();
        runMonitorLoop();
        closeNtpdPipe();
    }
    logger_close();
    return EXIT_SUCCESS;
}
