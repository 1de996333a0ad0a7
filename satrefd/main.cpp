// main.cpp - satrefd: turns the satellite receiver on a serial port into a
// reference clock for ntpd.
#include "effects.h"

#include <cstdio>
#include <cstdlib>
#include <syslog.h>

namespace {
constexpr const char *kUsage = "Usage: satrefd [-d] tty\n\t-d: debug mode - Runs in the "
                               "foreground\n\ttty - Serial port for the clock";
}

int main(int argc, char **argv)
{
    CommandLine options = parseCommandLine(argc, argv);
    if (options.usage) {
        puts(kUsage);
        return 1;
    }
    SettingsReading settings = readSettings();
    if (options.debug)
        g_debug = 1;
    if (options.verbose)
        g_verboseMode = 1;

    logger_init("satrefd");
    logger_print(LOG_INFO, "Satrefd started.");
    reportSettings(settings);
    if (!g_verboseMode && !goBackground())
        return 1;
    atexit(onExit);
    vyr::recordSignals(vyr::Reload::kOnHup);

    // A unit that cannot be attached now is tried again at the next fix.
    kSystemEffects.attachRefClock();

    logger_print(LOG_DEBUG, "Opening port...");
    vyr::PortPath path{};
    vyr::buildPortPath(options.port, path);
    if (!openPort(path.data()))
        return 1;

    receiveLoop(handleSentenceWithSystemEffects);
    return 0;
}
