// lines.h - the line setter's language: assignments such as "dsr=1 dcd=0"
// and scenario scripts of timed assignments.
#pragma once

#include <cstddef>
#include <cstdint>

namespace serialsim {

// Lines to change (mask) and their new levels (value), kLine* bits.
struct LineChange {
    uint32_t mask = 0;
    uint32_t value = 0;
};

// Adds one assignment "dsr=1" (lines dsr, dcd, cts, ri; levels 0 and 1) to
// change. Returns 0, or -1 with a reason in err.
int parseAssignment(const char *word, LineChange *change, char *err, size_t errSize);

// "dsr=1 dcd=0 cts=0 ri=0" for the levels in lines.
void formatLines(uint32_t lines, char *out, size_t size);

// One step of a scenario: at seconds after the start, apply change.
struct ScriptStep {
    int64_t atNs = 0;
    LineChange change;
};

inline constexpr int kMaxScriptSteps = 1024;

// Parses a scenario, one step a line: "<seconds> <assignment>...", times
// counted from the start and never going back; blank lines and lines
// starting with '#' are skipped. Returns the number of steps, or -1 with
// "line N: reason" in err.
int parseScript(const char *text, ScriptStep *steps, int maxSteps, char *err, size_t errSize);

}  // namespace serialsim
