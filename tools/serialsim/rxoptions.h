// rxoptions.h - what the simulated satellite receiver sends and when: its
// options and their "key=value" form, the same on the command line and in
// commands to a running receiver.
#pragma once

#include "simstate.h"

#include <cstddef>
#include <cstdint>

namespace serialsim {

enum class Fault {
    None,
    Checksum,   // a wrong checksum
    Lowercase,  // the right checksum in lower-case hexadecimal
    Fields,     // one field too many
    Stray,      // a line of noise before the sentence
    Long,       // a 200-character sentence
    NoCr,       // the sentence ends with a line feed alone
    Silent,     // nothing is sent (antenna or cable unplugged)
    NoPulse,    // the pulse stays away
};

struct ReceiverOptions {
    char talker[3] = "GP";
    bool modeIndicator = true;
    char status = 'A';
    int64_t offsetNs = 0;  // receiver time minus system time
    char date[7] = "";     // fixed "ddmmyy"; empty: the receiver's own date
    bool pulse = true;
    int64_t pulseWidthNs = 100000000;  // 0: both edges in one change, over before anyone looks
    bool pulseAsserts = true;          // the edge that starts a second raises the pulse lines
    // The lines the pulse moves: by default DSR, where the appliance takes
    // it, and DCD in the same change, where common time daemons take it.
    uint32_t pulseLines = kLineDsr | kLineDcd;
    int64_t wakeDelayNs = 0;             // every modem-status wait on the port returns this late
    int raceEvery = 0;                   // every Nth second the next wait misses its edge; 0: never
    int64_t sentenceDelayNs = 50000000;  // from the start of the second to the first byte
    bool gga = false;                    // extra sentences after the RMC
    bool gsv = false;
    bool extraFirst = false;  // the extra sentences come before the RMC instead
    Fault fault = Fault::None;
    int faultCount = 0;  // seconds the fault lasts; 0: until changed. A
                         // command that sets a fault without a count sets 0.
};

// Applies one word "key=value" (keys: talker, mode_indicator, status,
// offset, date, pulse, pulse_width, pulse_edge, pulse_line, wake_delay,
// race_every, sentence_delay, extra, extra_first, fault, fault_count). Returns 0, or -1 with a
// reason in err and options unchanged.
int applyOption(const char *word, ReceiverOptions *options, char *err, size_t errSize);

// The option words of one command, applied in turn to a copy of the options.
// A count belongs to the fault it came with: a fault set alone lasts.
class OptionCommand {
public:
    explicit OptionCommand(const ReceiverOptions &from) : options_(from) {}
    int apply(const char *word, char *err, size_t errSize);
    ReceiverOptions result() const;

private:
    ReceiverOptions options_;
    bool newFault_ = false;
    bool newCount_ = false;
};

// The name of the pulse's first line, as the edge log writes it: "dsr",
// "dcd" or "cts".
const char *pulseLineName(uint32_t lines);

// Whether changing from before to after starts the fault's count afresh.
bool restartsFault(const ReceiverOptions &before, const ReceiverOptions &after);

// The fault of the coming second; a limited one counts down in *left and
// clears itself when that runs out.
Fault takeFault(ReceiverOptions *options, int *left);

}  // namespace serialsim
