// main.cpp - supplyd: watches the two power supplies on a serial port's
// modem lines once a second and reports every change of their state.
#include "supplyd.h"
#include "vyrbase.h"
#include "vyrutil.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

namespace {

int g_verboseMode = 0;
int g_portFd = -1;
int g_running = 1;
int g_psuState = kNoState;

void onExit()
{
    vyr::closeFd(g_portFd);
    logger_print(LOG_INFO, "Supplyd stopped.");
    logger_close();
}

}  // namespace

int main(int argc, char **argv)
{
    CommandLine commandLine = scanCommandLine(argc, argv);
    if (commandLine.port == nullptr) {
        puts(kUsage);
        return 1;
    }
    g_verboseMode = commandLine.verbose ? 1 : 0;

    logger_init("supplyd");
    logger_print(LOG_INFO, "Supplyd started.");
    if (!g_verboseMode && !vyr::goBackground(logger_print))
        return 1;
    atexit(onExit);
    // Installed without restart, so SIGTERM cuts the poll's sleep short.
    vyr::recordSignals(vyr::Reload::kNone);

    vyr::PortPath portPath{};
    vyr::buildPortPath(commandLine.port, portPath);
    g_portFd = open(portPath.data(), O_RDONLY);
    if (g_portFd < 0) {
        fputs("Couldn't open port\n", stderr);
        logger_printf(LOG_ERR, "Unable to open port %s.", commandLine.port);
        return 1;
    }
    tcflush(g_portFd, TCIFLUSH);

    while (vyr::keepRunning(g_running)) {
        int state = readState(g_portFd);
        ShmPSU *psu = getShmPSU();
        if (state != g_psuState) {
            actOn(state, psu, g_verboseMode != 0);
            g_psuState = state;
        }
        sleep(1);
    }
    logger_print(LOG_INFO, "Supplyd received terminate signal.");
    return 0;
}
