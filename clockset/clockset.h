// clockset.h - decisions of the one-shot clock setter: which reference-clock
// unit to trust and the time its sample gives now.
#pragma once

#include "vyrbase.h"

#include <array>
#include <sys/time.h>

inline constexpr int kUnits = 4;
using Units = std::array<ShmTime *, kUnits>;

// The system clock as the setter sees it. Tests put fakes here, so nothing
// they run can set the host's clock.
struct ClockAccess {
    int (*read)(timeval *now);
    int (*write)(const timeval *time);
};
extern ClockAccess g_clock;

// Attaches units 0 to 3 in order; a unit that cannot be attached stays null.
Units attachUnits();
// True when not one unit could be attached.
bool noneAttached(const Units &units);
// Index of the lowest attached unit holding a valid sample, or -1.
int chooseUnit(const Units &units);
// Tests the units once a second until one holds a valid sample; its index.
int waitForValidUnit(const Units &units);
// The sample's reference time carried forward by the time passed since it was taken.
timeval carryForward(const ShmTime &sample, timeval now);
// Sets the clock from the unit's sample and takes the sample; the exit status.
int setClockFrom(ShmTime *unit);
