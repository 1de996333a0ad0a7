// daemon.cpp - what every daemon does around its main loop: going into the
// background, its port's device path and signals recorded for the main flow.
#include "vyrutil.h"

#include <syslog.h>
#include <unistd.h>

namespace vyr {

volatile sig_atomic_t g_termRequested = 0;
volatile sig_atomic_t g_hupRequested = 0;

void catchSignal(int sig, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(sig, &action, nullptr);
}

void onSigTerm(int) { g_termRequested = 1; }

void onSigHup(int) { g_hupRequested = 1; }

void recordSignals(Reload reload)
{
    catchSignal(SIGTERM, onSigTerm);
    if (reload == Reload::kOnHup)
        catchSignal(SIGHUP, onSigHup);
}

bool keepRunning(int &running)
{
    if (g_termRequested)
        running = 0;
    return running != 0;
}

bool goBackground(void (*log)(int level, const char *text))
{
    pid_t child = fork();
    if (child < 0) {
        log(LOG_ERR, "forking failed");
        return false;
    }
    // No exit handler, and no buffered output, of the starting process is the
    // parent's to run or write: the child carries them on.
    if (child > 0)
        _exit(0);
    log(LOG_INFO, "Entering daemon mode");
    setsid();
    return true;
}

void buildPortPath(const char *port, PortPath &path)
{
    path.fill('\0');
    if (port[0] == '/')
        snprintf(path.data(), path.size(), "%s", port);
    else
        snprintf(path.data(), path.size() - 1, "/dev/%s", port);
}

}  // namespace vyr
