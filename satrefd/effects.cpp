// effects.cpp - the daemon's real effects: shell commands, panel, syslog,
// flag and log files, the pulse wait and NTP shared-memory unit 1.
#include "effects.h"

#include "vyrutil.h"

#include <array>
#include <cstdio>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

ShmTime *g_pRefClock = nullptr;

namespace {

constexpr int32_t kRefClockUnit = 1;
constexpr unsigned kPulseWaitSeconds = 1;
constexpr int kMaxWakesPerWait = 4;  // per one-second alarm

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

// How the pulse line is waited on, read and counted.
struct LineAccess {
    int modemBit;                        // TIOCMIWAIT's mask and TIOCMGET's bit
    int serial_icounter_struct::*count;  // its field of TIOCGICOUNT
};
constexpr std::array<LineAccess, 3> kLineAccess{{
    {TIOCM_DSR, &serial_icounter_struct::dsr},
    {TIOCM_CD, &serial_icounter_struct::dcd},
    {TIOCM_CTS, &serial_icounter_struct::cts},
}};
static_assert(static_cast<size_t>(PulseLine::kDsr) == 0 &&
              static_cast<size_t>(PulseLine::kDcd) == 1 &&
              static_cast<size_t>(PulseLine::kCts) == 2);

enum class ProbeOrder { kCountFirst, kLevelFirst };

// The reads are ordered so that a transition falling between them shows as
// one more transition, never as a level that belongs to another count.
LineProbe probeLine(const LineAccess &line, ProbeOrder order)
{
    LineProbe probe;
    auto readCount = [&probe, &line] {
        serial_icounter_struct counts = {};
        probe.countKnown = ioctl(g_portFd, TIOCGICOUNT, &counts) == 0;
        probe.count = static_cast<uint32_t>(counts.*line.count);
    };
    auto readLevel = [&probe, &line] {
        int lines = 0;
        probe.levelKnown = ioctl(g_portFd, TIOCMGET, &lines) == 0;
        probe.level = (lines & line.modemBit) != 0;
    };
    if (order == ProbeOrder::kCountFirst) {
        readCount();
        readLevel();
    } else {
        readLevel();
        readCount();
    }
    return probe;
}

EdgeWait waitForEdge(timeval *stamp)
{
    PulseAlarm alarmGuard;
    const LineAccess &line = kLineAccess[static_cast<size_t>(g_pulseLine)];
    EdgeWait result;
    // The other edge is dropped and the wait goes on under the same alarm.
    // A pulse changes the line twice a second, so a few wake-ups suffice; a
    // port whose wait returned without a change would otherwise keep the
    // daemon spinning at real-time priority until the alarm.
    for (int wake = 0; wake < kMaxWakesPerWait; ++wake) {
        LineProbe before = probeLine(line, ProbeOrder::kCountFirst);
        if (ioctl(g_portFd, TIOCMIWAIT, line.modemBit) != 0)
            break;
        gettimeofday(stamp, nullptr);
        LineProbe after = probeLine(line, ProbeOrder::kLevelFirst);
        Wake seen = judgeWake(before, after, g_pulseEdge);
        result.seen |= wakeBit(seen);
        if (seen == Wake::kOnTime || seen == Wake::kAmbiguous) {
            result.stamped = true;
            result.wake = seen;
            break;
        }
    }
    return result;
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
