// main.cpp - clockset: waits at boot for a valid reference-clock sample and
// sets the system clock from it once.
#include "clockset.h"

#include <cstdio>

int main()
{
    Units units = attachUnits();
    if (noneAttached(units)) {
        fputs("Couldn't attach any NTP shared-memory unit.\n", stderr);
        return 1;
    }
    int chosen = waitForValidUnit(units);
    return setClockFrom(units[chosen]);
}
