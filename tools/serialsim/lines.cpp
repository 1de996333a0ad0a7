// lines.cpp - parsing the line setter's assignments and scenario scripts.
#include "lines.h"

#include "simstate.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace serialsim {

namespace {

struct LineName {
    const char *name;
    uint32_t bit;
};

// The order here is the order formatLines prints the lines in.
constexpr std::array<LineName, 4> kLineNames{
    {{"dsr", kLineDsr}, {"dcd", kLineDcd}, {"cts", kLineCts}, {"ri", kLineRi}}};

constexpr size_t kScriptLineSize = 512;

// Takes a whole word of decimal seconds from 0 to 1e6 and rounds it to nanoseconds: "1.5" gives
// 1500000000, while "1.5s", "", "inf" and "-1" return -1 and leave *ns as it was.
int parseSeconds(const char *text, int64_t *ns)
{
    char *end = nullptr;
    double seconds = strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 1e6)
        return -1;
    *ns = std::llround(seconds * 1e9);
    return 0;
}

}  // namespace

int parseAssignment(const char *word, LineChange *change, char *err, size_t errSize)
{
    const char *equals = strchr(word, '=');
    for (const LineName &line : kLineNames) {
        size_t length = strlen(line.name);
        // The '=' must come right after the full name, so "ds=1" and "dsrx=1" match no entry and
        // fall through to the error.
        if (equals == word + length && strncmp(word, line.name, length) == 0) {
            // Only exactly "0" or "1" is a level; "01" or "" breaks out to the same error as an
            // unknown name.
            if (strcmp(equals + 1, "0") != 0 && strcmp(equals + 1, "1") != 0)
                break;
            // Bits add into change, so a second assignment to the same line overrides the first.
            change->mask |= line.bit;
            if (equals[1] == '1')
                change->value |= line.bit;
            else
                change->value &= ~line.bit;
            return 0;
        }
    }
    snprintf(err, errSize, "'%s' is not LINE=0|1 with LINE one of dsr, dcd, cts, ri", word);
    return -1;
}

void formatLines(uint32_t lines, char *out, size_t size)
{
    size_t used = 0;
    out[0] = '\0';
    for (const LineName &line : kLineNames) {
        int n = snprintf(out + used, size - used, "%s%s=%d", used ? " " : "", line.name,
                         (lines & line.bit) ? 1 : 0);
        // When out is too small, snprintf leaves the assignment cut short and the loop stops
        // there.
        if (n < 0 || static_cast<size_t>(n) >= size - used)
            return;
        used += n;
    }
}

int parseScript(const char *text, ScriptStep *steps, int maxSteps, char *err, size_t errSize)
{
    int count = 0;
    int lineNumber = 0;
    int64_t last = 0;
    const char *cursor = text;
    while (*cursor != '\0') {
        const char *end = strchr(cursor, '\n');
        size_t length = end ? static_cast<size_t>(end - cursor) : strlen(cursor);
        ++lineNumber;
        char line[kScriptLineSize];
        if (length >= sizeof line) {
            snprintf(err, errSize, "line %d: longer than %zu characters", lineNumber,
                     sizeof line - 1);
            return -1;
        }
        memcpy(line, cursor, length);
        line[length] = '\0';
        // A last line without '\n' moves the cursor onto the terminator, which ends the loop.
        cursor = end ? end + 1 : cursor + length;

        char *save = nullptr;
        // '\r' is a separator so CRLF scripts parse; a '#' later in a line goes to parseAssignment
        // and fails.
        char *word = strtok_r(line, " \t\r", &save);
        if (word == nullptr || word[0] == '#')
            continue;
        ScriptStep step;
        // Equal times are allowed, and the first step may be at 0 since last starts there.
        if (parseSeconds(word, &step.atNs) != 0 || step.atNs < last) {
            snprintf(err, errSize,
                     "line %d: '%s' is not a time in seconds at or after the step before",
                     lineNumber, word);
            return -1;
        }
        char reason[160];
        while ((word = strtok_r(nullptr, " \t\r", &save)) != nullptr) {
            if (parseAssignment(word, &step.change, reason, sizeof reason) != 0) {
                snprintf(err, errSize, "line %d: %s", lineNumber, reason);
                return -1;
            }
        }
        if (step.change.mask == 0) {
            snprintf(err, errSize, "line %d: no line is set", lineNumber);
            return -1;
        }
        // Checked only once a line has parsed, so blank and comment lines past the limit are still
        // accepted.
        if (count == maxSteps) {
            snprintf(err, errSize, "line %d: more than %d steps", lineNumber, maxSteps);
            return -1;
        }
        last = step.atNs;
        steps[count++] = step;
    }
    // Text with only blank and comment lines gives 0.
    return count;
}

}  // namespace serialsim
