// port.h - a simulated device: a pseudo-terminal whose slave appears as
// /dev/<name>, registered in the port table, with a holder that keeps the
// master side open for as long as the device exists.
#pragma once

#include <cstdint>

namespace serialsim {

struct HeldPort {
    int master = -1;    // the far end of the cable
    int slave = -1;     // kept open so the master never sees a hang-up
    int listener = -1;  // hands the master to the simulators
};

// Creates the device name of the given kind (kKindSerial or kKindConsole).
// Returns 0, or -1 with a reason in err; nothing is left behind on failure.
int createPort(const char *name, uint32_t kind, HeldPort *port, char *err, int errSize);

// Keeps the device alive: discards what programs write to it and gives the
// master side to every simulator that asks. Does not return.
[[noreturn]] void servePort(const HeldPort &port);

}  // namespace serialsim
