// lifecycle.cpp - the supervisor's pid file, exit handler, signals and the ntpd start, stop and
// reload.
#include "syncwarden.h"

#include "vyrbase.h"
#include "vyrutil.h"

#include <array>
#include <ctime>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

int g_running = 1;
FILE *g_pNtpdPipe = nullptr;
int g_syncState = vyr::kNothingShown;
int g_gpsAntennaState = vyr::kNothingShown;
int g_radioAntennaState = vyr::kNothingShown;

namespace {

// No stale contact or synchronisation survives a start, reload or stop.
constexpr std::array<const char *, 4> kCleanedFlags = {"/tmp/radant", "/tmp/gpsant", kSyncFlag,
                                                       kSourceFlag};
constexpr char kRemovePidFileCmd[] = "rm -f /var/run/syncwarden.pid";
constexpr char kKillAddrwardenCmd[] = VYR_KILL_BY_NAME_CMD("addrwarden");
constexpr char kKillClocksetCmd[] = VYR_KILL_BY_NAME_CMD("clockset");

// The new ntpd reads the configuration that cfgforge writes meanwhile.
constexpr unsigned kReloadSettleSeconds = 5;

constexpr size_t kPatchVersionSize = 8;
constexpr long long kNanosecondsPerSecond = 1000000000LL;
constexpr long long kNanosecondsPerMillisecond = 1000000LL;

// A busy alert mailbox is tested as often, and as far apart, as addAlert
// tests it, so an alert is dropped where addAlert would drop it.
constexpr int kBusyMailboxTests = 4;
constexpr long long kBusyMailboxPauseMs = 500;

// Blocks SIGTERM and SIGHUP for its lifetime, so that a flag test and the
// wait that follows it cannot miss a signal arriving in between.
class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGTERM);
        sigaddset(&held, SIGHUP);
        sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

    // The mask to wait under: the signals come through only while waiting.
    const sigset_t *waitMask() const { return &previous_; }

private:
    sigset_t previous_;
};

long long monotonicNanoseconds()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * kNanosecondsPerSecond + now.tv_nsec;
}

// Sleeps, ending early on SIGTERM, and on SIGHUP too when wakeOnHup is set.
bool pauseNanoseconds(long long duration, bool wakeOnHup)
{
    const long long deadline = monotonicNanoseconds() + duration;
    SignalsHeld held;
    for (;;) {
        if (vyr::g_termRequested || (wakeOnHup && vyr::g_hupRequested))
            return false;
        const long long left = deadline - monotonicNanoseconds();
        if (left <= 0)
            return true;
        const timespec wait = {static_cast<time_t>(left / kNanosecondsPerSecond),
                               static_cast<long>(left % kNanosecondsPerSecond)};
        ppoll(nullptr, 0, &wait, held.waitMask());
    }
}

// The stop's and the exit handler's clean-up, which runs whatever was asked.
void cleanUpFlagFiles()
{
    for (const char *flag : kCleanedFlags)
        vyr::removeFile(flag);
}

// The SIGTERM steps: end the companions, clear the flags and end by SIGALRM,
// leaving ntpd running and the pid file in place.
void stopOnSigTerm()
{
    logger_print(LOG_INFO, "SIGTERM received.");
    vyr::runShell(kKillAddrwardenCmd);
    vyr::runShell(kKillClocksetCmd);
    cleanUpFlagFiles();
    g_running = 0;
    raise(SIGALRM);
}

// The SIGHUP steps: a fresh configuration and a new ntpd; the next pass then
// shows every line anew. A SIGTERM during the wait abandons the reload.
void reloadNtpService()
{
    logger_print(LOG_INFO, "Reloading NTP service...");
    closeNtpdPipe();
    runCommand(VYR_NTPD_KILL_CMD);
    runCommand(kCfgforgeCmd);
    if (!pauseFor(kReloadSettleSeconds, false))
        return;
    startNtpService();
    removeFlagFiles();
    g_syncState = vyr::kNothingShown;
    g_gpsAntennaState = vyr::kNothingShown;
    g_radioAntennaState = vyr::kNothingShown;
}

}  // namespace

bool stopRequested()
{
    if (vyr::g_termRequested) {
        vyr::g_termRequested = 0;
        stopOnSigTerm();
    }
    return g_running == 0;
}

void reportStatus(uint32_t line, const char *text)
{
    if (stopRequested())
        return;
    logger_print(LOG_INFO, text);
    addDisplayLine(line, text);
}

void showLine(uint32_t line, const char *text)
{
    if (!stopRequested())
        addDisplayLine(line, text);
}

void raiseAlert(int32_t level, const char *message)
{
    ShmAlert *mailbox = getShmAlert();
    if (mailbox == nullptr)
        return;
    for (int test = 0; test < kBusyMailboxTests && vyr::observe(mailbox->pending) != 0; ++test) {
        if (!pauseNanoseconds(kBusyMailboxPauseMs * kNanosecondsPerMillisecond, false))
            break;
    }
    if (stopRequested() || vyr::observe(mailbox->pending) != 0)
        return;
    addAlert(level, kAlertSource, message);
}

void onExit()
{
    vyr::runShell(kRemovePidFileCmd);
    cleanUpFlagFiles();
    logger_print(LOG_INFO, "Sync Warden stopped.");
    logger_close();
}

void writePidFile(const char *path)
{
    FILE *file = fopen(path, "w+e");
    if (file == nullptr)
        return;
    fprintf(file, "%u", static_cast<unsigned>(getpid()));
    fclose(file);
}

void showFirmwareVersion()
{
    if (stopRequested())
        return;
    std::array<char, kPatchVersionSize> version{};
    if (getPatchVersion(version.data(), version.size()) == VYR_PROBE_OK)
        addDisplayLinef(kVersionLine, "MorvaneOS V13.%s", version.data());
    else
        addDisplayLine(kVersionLine, "");
}

int runCommand(const char *command)
{
    if (stopRequested())
        return vyr::kShellAbandoned;
    return vyr::runShell(command, &vyr::g_termRequested);
}

void removeFlagFiles()
{
    if (!stopRequested())
        cleanUpFlagFiles();
}

bool startNtpService()
{
    if (stopRequested())
        return false;
    // "e": no command started later inherits the read end, so closing the
    // pipe really lets go of ntpd's output.
    g_pNtpdPipe = popen(VYR_NTPD_START_CMD, "re");
    if (g_pNtpdPipe != nullptr) {
        reportStatus(kSyncLine, "NTPd Started");
        return true;
    }
    reportStatus(kSyncLine, "Unable to start NTPd");
    raiseAlert(VYR_ALERT_FAILURE, "NTP server failed to start");
    return false;
}

void closeNtpdPipe()
{
    if (g_pNtpdPipe == nullptr)
        return;
    pclose(g_pNtpdPipe);
    g_pNtpdPipe = nullptr;
}

bool pauseFor(unsigned seconds, bool wakeOnHup)
{
    return pauseNanoseconds(seconds * kNanosecondsPerSecond, wakeOnHup);
}

void actOnSignals()
{
    while (!stopRequested() && vyr::g_hupRequested) {
        vyr::g_hupRequested = 0;
        reloadNtpService();
    }
}
