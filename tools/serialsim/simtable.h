// simtable.h - the simulation tools' access to the shared port table:
// registering ports, finding them by name and changing their lines.
#pragma once

#include "simstate.h"

#include <cstdint>

namespace serialsim {

// CLOCK_REALTIME in nanoseconds since the epoch.
int64_t realtimeNs();

// 1 when name can name a port: 1 to 31 characters of letters, digits, '_',
// '-' and '.', not starting with '.'; it becomes part of paths.
int validPortName(const char *name);

// Maps the table read-write, creating the run directory and the file when
// create is set. Null (errno set) when it does not exist or is not a table.
Table *attachTable(bool create);

// Adds a port under name for the slave (dev, rdev), all lines off. Returns
// the entry, or null with a reason in err (name taken, table full).
PortEntry *registerPort(Table &table, const char *name, uint32_t kind, uint64_t dev, uint64_t rdev,
                        char *err, int errSize);

// The serial port registered under name, or null.
PortEntry *findPort(Table &table, const char *name);

// Sets the lines in mask to the bits of value, counts each transition as a
// serial driver does and wakes every modem-status waiter if anything
// changed. When stampNs is given it receives CLOCK_REALTIME read just
// before the lines change. Returns the lines as they were before.
uint32_t setLines(PortEntry &port, uint32_t mask, uint32_t value, int64_t *stampNs = nullptr);

// A pulse narrower than any reader can look: every line in mask changes and
// changes back in one update, so its two transitions are counted (for RI
// the trailing one) while its level stays as it was, and the waiters are
// woken once. stampNs as for setLines.
void flashLines(PortEntry &port, uint32_t mask, int64_t *stampNs = nullptr);

}  // namespace serialsim
