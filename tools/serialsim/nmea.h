// nmea.h - the sentences the simulated receiver sends in one second.
#pragma once

#include "rxoptions.h"

#include <cstddef>
#include <cstdint>

namespace serialsim {

// Room for everything one second can bring.
inline constexpr size_t kSecondBytes = 1024;

// Length of the line the "long" fault makes, without its line end.
inline constexpr size_t kLongLine = 200;

// The NMEA checksum: exclusive-or of the bytes between '$' and '*'.
unsigned nmeaChecksum(const char *body, size_t length);

// Writes what the receiver sends during its second `second` (seconds since
// the epoch, receiver time): the RMC naming that second, then the extra
// sentences, each with its line end; the RMC carries fault (the options'
// own fault is not looked at). Returns the number of bytes.
size_t buildSecond(const ReceiverOptions &options, int64_t second, Fault fault, char *out,
                   size_t size);

}  // namespace serialsim
