// rxoptions.cpp - parsing the receiver simulator's options.
#include "rxoptions.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace serialsim {

namespace {

struct FaultName {
    const char *name;
    Fault fault;
};

// The accepted spellings of fault=, matched exactly and case-sensitively.
constexpr std::array<FaultName, 9> kFaults{{{"none", Fault::None},
                                            {"checksum", Fault::Checksum},
                                            {"lowercase", Fault::Lowercase},
                                            {"fields", Fault::Fields},
                                            {"stray", Fault::Stray},
                                            {"long", Fault::Long},
                                            {"nocr", Fault::NoCr},
                                            {"silent", Fault::Silent},
                                            {"nopulse", Fault::NoPulse}}};

struct LineName {
    const char *name;
    uint32_t lines;
};

// The first of a set names it in the edge log.
constexpr std::array<LineName, 4> kPulseLineNames{
    {{"dsr+dcd", kLineDsr | kLineDcd}, {"dsr", kLineDsr}, {"dcd", kLineDcd}, {"cts", kLineCts}}};

// A key of 32 or more characters cannot be copied here and is reported as not key=value.
constexpr size_t kKeySize = 32;

// Four spellings each for true and false; anything else returns -1 and leaves *out untouched.
int parseBool(const char *value, bool *out)
{
    for (const char *yes : {"1", "true", "yes", "on"}) {
        if (strcmp(value, yes) == 0) {
            *out = true;
            return 0;
        }
    }
    for (const char *no : {"0", "false", "no", "off"}) {
        if (strcmp(value, no) == 0) {
            *out = false;
            return 0;
        }
    }
    return -1;
}

// Seconds within [low, high) as nanoseconds.
int parseSeconds(const char *value, double low, double high, int64_t *out)
{
    char *end = nullptr;
    double seconds = strtod(value, &end);
    // The whole string must be a finite number in the half-open range; for example "0.05" becomes
    // 50000000 ns, while pulse_width=1 is refused because 1.0 is the excluded top.
    if (end == value || *end != '\0' || !std::isfinite(seconds) || seconds < low || seconds >= high)
        return -1;
    *out = std::llround(seconds * 1e9);
    return 0;
}

int parseDate(const char *value, char *date)
{
    // "none" or an empty value clears the date, meaning the receiver's own date is used.
    if (strcmp(value, "none") == 0 || value[0] == '\0') {
        date[0] = '\0';
        return 0;
    }
    // Only six digits are checked, not whether they form a real day and month.
    if (strlen(value) != 6 || strspn(value, "0123456789") != 6)
        return -1;
    // Copies the terminator as well.
    memcpy(date, value, 7);
    return 0;
}

int parseExtra(const char *value, ReceiverOptions *options)
{
    bool gga = false;
    bool gsv = false;
    const char *cursor = value;
    // A comma list of GGA and GSV in any order; "none" or an empty value turns both off. An empty
    // item, as in "GGA,,GSV", has length 0 and fails, while a trailing comma ends the loop and is
    // accepted.
    while (*cursor != '\0' && strcmp(value, "none") != 0) {
        size_t length = strcspn(cursor, ",");
        if (length == 3 && strncmp(cursor, "GGA", 3) == 0)
            gga = true;
        else if (length == 3 && strncmp(cursor, "GSV", 3) == 0)
            gsv = true;
        else
            return -1;
        cursor += length;
        if (*cursor == ',')
            ++cursor;
    }
    // Written only after the whole list parsed, so a bad item leaves both flags as they were.
    options->gga = gga;
    options->gsv = gsv;
    return 0;
}

int parseFault(const char *value, Fault *fault)
{
    for (const FaultName &entry : kFaults) {
        if (strcmp(value, entry.name) == 0) {
            *fault = entry.fault;
            return 0;
        }
    }
    return -1;
}

int parsePulseLines(const char *value, uint32_t *lines)
{
    for (const LineName &entry : kPulseLineNames) {
        if (strcmp(value, entry.name) == 0) {
            *lines = entry.lines;
            return 0;
        }
    }
    return -1;
}

int parseCount(const char *value, int *count)
{
    char *end = nullptr;
    long n = strtol(value, &end, 10);
    // Decimal from 0 to 1000000; a sign, trailing text or a larger number fails.
    if (end == value || *end != '\0' || n < 0 || n > 1000000)
        return -1;
    *count = static_cast<int>(n);
    return 0;
}

int applyKey(const char *key, const char *value, ReceiverOptions *o)
{
    if (strcmp(key, "talker") == 0) {
        if (strcmp(value, "GP") != 0 && strcmp(value, "GN") != 0)
            return -1;
        // The 3 bytes include the terminator of the two-letter talker.
        memcpy(o->talker, value, 3);
        return 0;
    }
    if (strcmp(key, "status") == 0) {
        if (strcmp(value, "A") != 0 && strcmp(value, "V") != 0)
            return -1;
        o->status = value[0];
        return 0;
    }
    if (strcmp(key, "pulse_edge") == 0) {
        if (strcmp(value, "assert") != 0 && strcmp(value, "deassert") != 0)
            return -1;
        // Only "assert" and "deassert" reach here, so the first letter tells them apart.
        o->pulseAsserts = value[0] == 'a';
        return 0;
    }
    if (strcmp(key, "mode_indicator") == 0)
        return parseBool(value, &o->modeIndicator);
    if (strcmp(key, "pulse") == 0)
        return parseBool(value, &o->pulse);
    if (strcmp(key, "offset") == 0)
        return parseSeconds(value, -1e9, 1e9, &o->offsetNs);
    if (strcmp(key, "pulse_width") == 0)
        return parseSeconds(value, 0.0, 1.0, &o->pulseWidthNs);
    if (strcmp(key, "pulse_line") == 0)
        return parsePulseLines(value, &o->pulseLines);
    // Up to a tenth of a second: longer holds the pulse wait past the
    // sentence that follows it.
    if (strcmp(key, "wake_delay") == 0)
        return parseSeconds(value, 0.0, 0.1, &o->wakeDelayNs);
    if (strcmp(key, "race_every") == 0)
        return parseCount(value, &o->raceEvery);
    if (strcmp(key, "sentence_delay") == 0)
        return parseSeconds(value, 0.0, 1.0, &o->sentenceDelayNs);
    if (strcmp(key, "date") == 0)
        return parseDate(value, o->date);
    if (strcmp(key, "extra") == 0)
        return parseExtra(value, o);
    if (strcmp(key, "extra_first") == 0)
        return parseBool(value, &o->extraFirst);
    if (strcmp(key, "fault") == 0)
        return parseFault(value, &o->fault);
    if (strcmp(key, "fault_count") == 0)
        return parseCount(value, &o->faultCount);
    // -2 separates an unknown key from a bad value so applyOption can word its error.
    return -2;
}

}  // namespace

int applyOption(const char *word, ReceiverOptions *options, char *err, size_t errSize)
{
    const char *equals = strchr(word, '=');
    char key[kKeySize];
    // The key ends at the first '=', so a value may itself contain '=': "date=a=b" gives key
    // "date" and value "a=b".
    size_t keyLength = equals ? static_cast<size_t>(equals - word) : 0;
    if (equals == nullptr || keyLength == 0 || keyLength >= sizeof key) {
        snprintf(err, errSize, "'%s' is not key=value", word);
        return -1;
    }
    memcpy(key, word, keyLength);
    key[keyLength] = '\0';
    // Changes go to a copy and are committed only on success, which keeps the promise that a
    // failing word leaves options unchanged.
    ReceiverOptions changed = *options;
    int result = applyKey(key, equals + 1, &changed);
    if (result == -2) {
        snprintf(err, errSize, "unknown option '%s'", key);
        return -1;
    }
    if (result != 0) {
        snprintf(err, errSize, "bad value for %s: '%s'", key, equals + 1);
        return -1;
    }
    *options = changed;
    return 0;
}

int OptionCommand::apply(const char *word, char *err, size_t errSize)
{
    if (applyOption(word, &options_, err, errSize) != 0)
        return -1;
    // "fault_count=" does not match "fault=", since its sixth character is '_', so the two flags
    // stay apart.
    newFault_ = newFault_ || strncmp(word, "fault=", 6) == 0;
    newCount_ = newCount_ || strncmp(word, "fault_count=", 12) == 0;
    return 0;
}

ReceiverOptions OptionCommand::result() const
{
    ReceiverOptions options = options_;
    // A fault named without a count lasts until changed: with fault_count=5 running, the command
    // "fault=stray" yields faultCount 0.
    if (newFault_ && !newCount_)
        options.faultCount = 0;
    return options;
}

const char *pulseLineName(uint32_t lines)
{
    // DSR wins over DCD and DCD over CTS; an empty set falls through to "cts".
    if (lines & kLineDsr)
        return "dsr";
    return lines & kLineDcd ? "dcd" : "cts";
}

bool restartsFault(const ReceiverOptions &before, const ReceiverOptions &after)
{
    return after.fault != before.fault || after.faultCount != before.faultCount;
}

Fault takeFault(ReceiverOptions *options, int *left)
{
    Fault fault = options->fault;
    // Example: with faultCount 3 and *left starting at 3, the first two seconds leave 2 and 1, the
    // third reaches 0 and clears the fault, and all three return it.
    if (fault != Fault::None && options->faultCount > 0 && --*left <= 0)
        options->fault = Fault::None;
    return fault;
}

}  // namespace serialsim
