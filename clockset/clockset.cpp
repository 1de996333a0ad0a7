// clockset.cpp - the one-shot clock setter: first valid reference-clock
// sample, carried forward to now, becomes the system time.
#include "clockset.h"

#include "vyrutil.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
// ctime_r needs 26 bytes.
constexpr size_t kTimeTextSize = 32;

int readSystemClock(timeval *now) { return gettimeofday(now, nullptr); }
int writeSystemClock(const timeval *time) { return settimeofday(time, nullptr); }

// The writers in other processes store valid last; reading it with acquire
// order makes the stamps read after it belong to that sample.
int32_t validOf(ShmTime *unit) { return vyr::observe(unit->valid); }

// The new time as one ctime line and an empty line. A time too far out for
// ctime leaves only the empty line rather than passing null to puts.
void printTime(time_t seconds)
{
    char text[kTimeTextSize] = {};
    if (ctime_r(&seconds, text) == nullptr)
        text[0] = '\0';
    puts(text);
    fflush(stdout);
}

}  // namespace

ClockAccess g_clock = {.read = readSystemClock, .write = writeSystemClock};

Units attachUnits()
{
    Units units{};
    for (int unit = 0; unit < kUnits; ++unit)
        units[unit] = getShmTime(unit);
    return units;
}

bool noneAttached(const Units &units)
{
    for (ShmTime *unit : units)
        if (unit != nullptr)
            return false;
    return true;
}

int chooseUnit(const Units &units)
{
    for (int unit = 0; unit < kUnits; ++unit)
        if (units[unit] != nullptr && validOf(units[unit]) != 0)
            return unit;
    return -1;
}

int waitForValidUnit(const Units &units)
{
    int chosen;
    while ((chosen = chooseUnit(units)) < 0)
        sleep(1);
    return chosen;
}

timeval carryForward(const ShmTime &sample, timeval now)
{
    int64_t offsetSeconds = sample.clockTimeStampSec - sample.receiveTimeStampSec;
    int64_t offsetMicros = static_cast<int64_t>(sample.clockTimeStampUSec) -
                           static_cast<int64_t>(sample.receiveTimeStampUSec);
    if (offsetMicros < 0) {
        offsetMicros += kMicrosPerSecond;
        offsetSeconds -= 1;
    }
    int64_t seconds = now.tv_sec + offsetSeconds;
    int64_t micros = now.tv_usec + offsetMicros;
    if (micros >= kMicrosPerSecond) {
        micros -= kMicrosPerSecond;
        seconds += 1;
    }
    timeval result = {};
    result.tv_sec = seconds;
    result.tv_usec = micros;
    return result;
}

int setClockFrom(ShmTime *unit)
{
    timeval now = {};
    if (g_clock.read(&now) != 0) {
        perror("Couldn't get the time");
        return 1;
    }
    timeval newTime = carryForward(*unit, now);
    printTime(newTime.tv_sec);
    if (g_clock.write(&newTime) != 0) {
        perror("Couldn't set the time.");
        return 1;
    }
    vyr::publish(unit->valid, 0);
    return 0;
}
