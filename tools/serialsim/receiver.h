// receiver.h - the simulated satellite receiver: NMEA sentences paced at
// 4800 baud on a port's master side and the pulse on its DSR line, on the
// seconds of a receiver clock that runs at a set offset from the system
// clock; driven by commands while it runs.
#pragma once

#include "rxoptions.h"
#include "simstate.h"

#include <cstddef>
#include <cstdint>

namespace serialsim {

// Time one character takes at 4800 baud with a start and a stop bit.
inline constexpr int64_t kBitsPerByte = 10;
inline constexpr int64_t kBaud = 4800;

// Where the receiver is attached and where it reports.
struct ReceiverLinks {
    PortEntry *port = nullptr;
    int master = -1;   // non-blocking: an unread port loses bytes, as a UART overruns
    int control = -1;  // listening socket for commands
    int edges = -1;    // log of every pulse edge
};

// Runs the receiver until a "stop" command. Each pulse edge is logged as
// "<seconds>.<nanoseconds> start|end dsr=0|1": CLOCK_REALTIME read just
// before the line changes, "start" for the edge that begins a second.
void runReceiver(const ReceiverOptions &options, const ReceiverLinks &links);

}  // namespace serialsim
