// supplyd.h - the power-supply monitor's decisions: its command line, the
// supply state from the port's modem lines, and what each state change does.
#pragma once

#include "vyrbase.h"

// No state: the first poll always acts.
inline constexpr int kNoState = 4;

inline constexpr const char *kUsage = "Usage: supplyd [-dv] tty\n"
                                      " -v: verbose mode - Runs in the foreground\n"
                                      " tty - Serial port for the psu monitoring";

struct CommandLine {
    bool verbose;
    const char *port;  // the last argument that is no option; null when none
};

// What a change into a state does besides publishing it.
enum class FlagFiles { kKeep, kCreateBoth, kRemoveFirst, kRemoveSecond };
struct StateAction {
    const char *logText;
    const char *verboseText;
    FlagFiles files;
    unsigned long tone;  // KDMKTONE argument; 0 sounds nothing
};

// Scans the arguments first to last: "-v" and "-d" exactly are options.
CommandLine scanCommandLine(int argc, const char *const *argv);
// Supply 1 is wired to DSR, supply 2 to DCD.
int stateOf(bool supply1On, bool supply2On);
const StateAction &actionFor(int state);
// The state from two modem-status readings of the port; a reading that fails
// counts as that supply off.
int readState(int portFd);
// Reports a change into state, publishes it in psu (when attached), keeps
// the flag files and sounds the state's tone.
void actOn(int state, ShmPSU *psu, bool verbose);
