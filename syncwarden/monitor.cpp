// monitor.cpp - the 5-second watch over ntpd's synchronisation and the receivers' antennas.
#include "syncwarden.h"

#include "vyrbase.h"
#include "vyrutil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned kPollSeconds = 5;

constexpr char kNetworkSource[] = "NTP";
constexpr char kPpsSource[] = "PPS";
constexpr char kUnknownSource[] = "Unknown";
constexpr char kLostSyncAlert[] = "NTP server has lost synchronisation";

// A receiver whose daemon touches a contact flag for every line it receives.
struct Antenna {
    const char *contactFlag;
    const char *lastContactFlag;  // where the flag is moved, so only fresh contact counts next pass
    const char *silentFlag;       // removed on every pass without contact, or null
    uint32_t line;
    int *state;
    const char *presentText;
    const char *missingText;
    const char *lostAlert;
};

constexpr Antenna kGpsAntenna = {
    .contactFlag = "/tmp/gpsant",
    .lastContactFlag = "/tmp/ogpsant",
    .silentFlag = "/tmp/gpsvalid",
    .line = kGpsLine,
    .state = &g_gpsAntennaState,
    .presentText = "GPS Antenna OK",
    .missingText = "No GPS Antenna",
    .lostAlert = "GPS antenna has been disconnected",
};
constexpr Antenna kRadioAntenna = {
    .contactFlag = "/tmp/radant",
    .lastContactFlag = "/tmp/oradant",
    .silentFlag = nullptr,
    .line = kRadioLine,
    .state = &g_radioAntennaState,
    .presentText = "Radio Antenna OK",
    .missingText = "No Radio Antenna",
    .lostAlert = "Radio antenna has been disconnected",
};

enum class PollRead { kLine, kNoPeer, kStopped };

// Reads the first line of the poll. A read that a signal cut short is tried
// again, unless it was SIGTERM.
PollRead readPoll(std::array<char, kPollLineSize> &line)
{
    if (stopRequested())
        return PollRead::kStopped;
    vyr::Pipe poll(VYR_NTPQ_SYNC_POLL_CMD);
    if (!poll.started())
        return PollRead::kNoPeer;
    for (;;) {
        errno = 0;
        if (poll.readLine(line.data(), static_cast<int>(line.size())))
            return PollRead::kLine;
        if (errno != EINTR)
            return PollRead::kNoPeer;
        // The stop is made here, with the pipe still open: closing it waits
        // for the poll to end.
        if (stopRequested())
            return PollRead::kStopped;
    }
}

void showTransition(uint32_t line, const Transition &transition, const char *text,
                    const char *lostAlert)
{
    if (transition.rewrite)
        reportStatus(line, text);
    if (transition.alert)
        raiseAlert(VYR_ALERT_LOSS, lostAlert);
}

// Touches the synchronisation flag and replaces the source file by one line,
// the source's name, which reaches the file only as data.
void writeSyncFlags(const char *source)
{
    vyr::touchFlag(kSyncFlag);
    std::array<char, kSourceFileTextSize + 1> line{};
    const int length = snprintf(line.data(), line.size(), "%s\n", source);
    vyr::writeFlag(kSourceFlag, line.data(), static_cast<size_t>(length));
}

void checkSynchronisation(SourceText &currentSource)
{
    std::array<char, kPollLineSize> line{};
    const PollRead read = readPoll(line);
    if (read == PollRead::kStopped)
        return;
    const SyncDecision decision = decideSync(read == PollRead::kLine ? line.data() : nullptr,
                                             currentSource.data(), g_syncState);
    if (decision.synchronised && !stopRequested())
        writeSyncFlags(decision.fileText.data());
    showTransition(kSyncLine, decision.shown, decision.status.data(), kLostSyncAlert);
    if (!decision.synchronised && decision.shown.rewrite && !stopRequested()) {
        vyr::removeFile(kSyncFlag);
        vyr::removeFile(kSourceFlag);
    }
    currentSource = decision.source;
    g_syncState = decision.shown.after;
}

void checkAntenna(const Antenna &antenna)
{
    if (stopRequested())
        return;
    // Only a file the receiver's daemon left is contact; anything planted
    // in its place is removed and tells nothing.
    const vyr::FlagStatus moved = vyr::moveFlag(antenna.contactFlag, antenna.lastContactFlag);
    const bool contact =
        moved == vyr::FlagStatus::kDone || moved == vyr::FlagStatus::kNotReplaceable;
    if (!contact && antenna.silentFlag != nullptr)
        vyr::removeFile(antenna.silentFlag);
    const Transition transition = enterState(*antenna.state, contact);
    showTransition(antenna.line, transition, contact ? antenna.presentText : antenna.missingText,
                   antenna.lostAlert);
    *antenna.state = transition.after;
}

}  // namespace

Transition enterState(int before, bool positive)
{
    if (positive)
        return {
            .rewrite = before != vyr::kPositiveShown, .alert = false, .after = vyr::kPositiveShown};
    return {.rewrite = before != vyr::kNegativeShown,
            .alert = before == vyr::kPositiveShown,
            .after = vyr::kNegativeShown};
}

void deriveSourceName(const char *line, char *name, size_t size)
{
    std::array<char, kPollLineSize> pieces{};
    str_cpy(pieces.data(), line, pieces.size());
    char *rest = nullptr;
    const char *remote = safe_strtok(pieces.data(), '-', &rest);
    const char *refid = remote != nullptr ? safe_strtok(nullptr, '-', &rest) : nullptr;
    if (remote != nullptr && remote[1] == 'S') {
        // A shared-memory reference clock: its refid stands between dots,
        // ".GPS." or ".WWVB."; a short one ends where the piece ends.
        if (refid == nullptr || refid[0] != '.') {
            str_cpy(name, kNetworkSource, size);
            return;
        }
        const int length = strnlen(refid, 5) == 5 && refid[4] == '.' ? 3 : 4;
        snprintf(name, size, "%.*s", length, refid + 1);
        return;
    }
    if (remote != nullptr && strncmp(remote + 1, kPpsSource, 3) == 0) {
        str_cpy(name, kPpsSource, size);
        return;
    }
    str_cpy(name, kNetworkSource, size);
}

SyncDecision decideSync(const char *pollLine, const char *currentSource, int syncState)
{
    SyncDecision decision{};
    if (pollLine == nullptr) {
        decision.synchronised = false;
        decision.shown = enterState(syncState, false);
        // Once the loss is shown, the source is forgotten.
        if (!decision.shown.rewrite)
            str_cpy(decision.source.data(), currentSource, decision.source.size());
        str_cpy(decision.status.data(), "Unsynchronised", decision.status.size());
        return decision;
    }
    decision.synchronised = true;
    if (pollLine[0] == '\0') {
        str_cpy(decision.source.data(), kUnknownSource, decision.source.size());
        str_cpy(decision.fileText.data(), kUnknownSource, decision.fileText.size());
        str_cpy(decision.status.data(), "Synchronised", decision.status.size());
        decision.shown = enterState(syncState, true);
        return decision;
    }
    deriveSourceName(pollLine, decision.source.data(), decision.source.size());
    str_cpy(decision.fileText.data(), decision.source.data(), decision.fileText.size());
    // The name as the file holds it: a status line never outgrows its buffer.
    snprintf(decision.status.data(), decision.status.size(), "Synchronised (%s)",
             decision.fileText.data());
    // A new source is shown whatever line 3 showed before.
    const bool sameSource = str_equal(decision.source.data(), currentSource) != 0;
    decision.shown = enterState(sameSource ? syncState : vyr::kNegativeShown, true);
    return decision;
}

void runMonitorLoop()
{
    SourceText currentSource{};
    for (;;) {
        actOnSignals();
        if (g_running == 0)
            return;
        pauseFor(kPollSeconds, true);
        actOnSignals();
        if (g_running == 0)
            return;
        // A reload that could not start ntpd leaves nothing to watch.
        if (g_pNtpdPipe == nullptr)
            continue;
        checkSynchronisation(currentSource);
        runCommand(VYR_HWCLOCK_WRITE_CMD);
        checkAntenna(kGpsAntenna);
        checkAntenna(kRadioAntenna);
    }
}
