// effects.cpp - the daemon's real effects: shell commands, panel, syslog,
// flag and log files, the pulse wait and NTP shared-memory unit 1.
#include "effects.h"

#include "vyrutil.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

ShmTime *g_pRefClock = nullptr;

namespace {

constexpr int32_t kRefClockUnit = 1;
constexpr unsigned kPulseWaitSeconds = 1;

void onSigAlrm(int) {}

// Bounds the pulse wait: the alarm's signal, caught without SA_RESTART,
// makes the wait return EINTR instead of being restarted by the kernel.
class PulseAlarm {
public:
    PulseAlarm()
    {
        vyr::catchSignal(SIGALRM, onSigAlrm);
        alarm(kPulseWaitSeconds);
    }
    ~PulseAlarm()
    {
        alarm(0);
        signal(SIGALRM, SIG_DFL);
    }
    PulseAlarm(const PulseAlarm &) = delete;
    PulseAlarm &operator=(const PulseAlarm &) = delete;
};

void runCommand(const char *command) { vyr::runShell(command, &vyr::g_termRequested); }

void printOut(const char *text)
{
    fputs(text, stdout);
    fflush(stdout);
}

void printErr(const char *text) { fputs(text, stderr); }

time_t now() { return time(nullptr); }

// A flag file that cannot be written is passed over, as a failed command was.
void touchFlag(const char *path) { vyr::touchFlag(path); }

void createEmptyFlag(const char *path) { vyr::writeFlag(path, "", 0); }

void removeFlag(const char *path) { vyr::removeFile(path); }

void recordRejection(const char *entry) { recordRejectionIn(kGpsLogPath, kGpsLogCopyPath, entry); }

bool attachRefClock()
{
    if (g_pRefClock == nullptr)
        g_pRefClock = getShmTime(kRefClockUnit);
    return g_pRefClock != nullptr;
}

bool waitForEdge(timeval *stamp)
{
    PulseAlarm alarmGuard;
    if (ioctl(g_portFd, TIOCMIWAIT, TIOCM_DSR) != 0)
        return false;
    gettimeofday(stamp, nullptr);
    return true;
}

void writeSample(timeval clockTime, timeval receiveTime, int32_t leap, float precision)
{
    setShmTimeS(g_pRefClock, clockTime, receiveTime, leap, precision);
}

}  // namespace

const SatrefdEffects kSystemEffects = {
    .runShell = runCommand,
    .showLine = addDisplayLine,
    .log = logger_print,
    .printOut = printOut,
    .printErr = printErr,
    .now = now,
    .flagPresent = vyr::flagPresent,
    .touchFlag = touchFlag,
    .createEmptyFlag = createEmptyFlag,
    .removeFlag = removeFlag,
    .recordRejection = recordRejection,
    .flushPort = flushPort,
    .attachRefClock = attachRefClock,
    .waitForEdge = waitForEdge,
    .writeSample = writeSample,
    .postAlert = addAlert,
};

void handleSentenceWithSystemEffects(char *line) { handleSentence(line, kSystemEffects); }
