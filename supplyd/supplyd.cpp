// supplyd.cpp - power-supply states from the supply port's modem lines and
// their effects: log, shared record, flag files and console tone.
#include "supplyd.h"

#include "vyrutil.h"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <syslog.h>

namespace {

constexpr const char *kFlagFile1 = "/tmp/_psu1";
constexpr const char *kFlagFile2 = "/tmp/_psu2";
constexpr const char *kConsole = "/dev/tty0";

// Upper 16 bits: milliseconds; lower 16: period in 1193180 Hz timer cycles.
constexpr unsigned long kToneBothOn = 0x00640F89;     // 100 ms, about 300 Hz
constexpr unsigned long kToneSupplyOff = 0x00640254;  // 100 ms, about 2 kHz

constexpr std::array<StateAction, 4> kActions = {{
    {.logText = "Single PSU mode.",
     .verboseText = "Single PSU mode.",
     .files = FlagFiles::kKeep,
     .tone = 0},
    {.logText = "PSU 1: On, PSU 2: On",
     .verboseText = "PSU 1: On\n PSU 2: On",
     .files = FlagFiles::kCreateBoth,
     .tone = kToneBothOn},
    {.logText = "PSU 1: Off",
     .verboseText = "PSU 1: Off",
     .files = FlagFiles::kRemoveFirst,
     .tone = kToneSupplyOff},
    {.logText = "PSU 2: Off",
     .verboseText = "PSU 2: Off",
     .files = FlagFiles::kRemoveSecond,
     .tone = kToneSupplyOff},
}};
static_assert(kActions.size() == kNoState);

bool lineOn(int portFd, int line)
{
    int bits = 0;
    return ioctl(portFd, TIOCMGET, &bits) == 0 && (bits & line) != 0;
}

// A flag file already there is left as it is; whatever else someone planted
// under the name is replaced, never followed.
void createFlagFile(const char *path)
{
    if (vyr::ensureFlag(path) != vyr::FlagStatus::kDone)
        logger_printf(LOG_INFO, "Failed to create %s", path);
}

void soundTone(unsigned long tone)
{
    vyr::UniqueFd console(open(kConsole, O_WRONLY | O_CLOEXEC));
    if (console.valid())
        ioctl(console.get(), KDMKTONE, tone);
}

}  // namespace

CommandLine scanCommandLine(int argc, const char *const *argv)
{
    CommandLine line = {false, nullptr};
    for (int i = 1; i < argc; ++i) {
        if (str_equal(argv[i], "-v"))
            line.verbose = true;
        else if (!str_equal(argv[i], "-d"))
            line.port = argv[i];
    }
    return line;
}

int stateOf(bool supply1On, bool supply2On)
{
    if (supply1On && supply2On)
        return VYR_PSU_BOTH_ON;
    if (supply2On)
        return VYR_PSU_1_OFF;
    if (supply1On)
        return VYR_PSU_2_OFF;
    return VYR_PSU_SINGLE;
}

const StateAction &actionFor(int state) { return kActions.at(static_cast<size_t>(state)); }

int readState(int portFd)
{
    // Two readings, as the supplies may change between them.
    bool supply1On = lineOn(portFd, TIOCM_DSR);
    bool supply2On = lineOn(portFd, TIOCM_CAR);
    return stateOf(supply1On, supply2On);
}

void actOn(int state, ShmPSU *psu, bool verbose)
{
    const StateAction &action = actionFor(state);
    if (verbose) {
        puts(action.verboseText);
        fflush(stdout);
    }
    logger_print(LOG_INFO, action.logText);
    if (psu != nullptr) {
        // The record's fixed store order, which outside readers rely on:
        // updated first, then state.
        vyr::publish(psu->updated, 1);
        vyr::publish(psu->state, state);
    }
    switch (action.files) {
    case FlagFiles::kCreateBoth:
        createFlagFile(kFlagFile1);
        createFlagFile(kFlagFile2);
        break;
    case FlagFiles::kRemoveFirst:
        vyr::removeFile(kFlagFile1);
        break;
    case FlagFiles::kRemoveSecond:
        vyr::removeFile(kFlagFile2);
        break;
    case FlagFiles::kKeep:
        break;
    }
    if (action.tone != 0)
        soundTone(action.tone);
}
