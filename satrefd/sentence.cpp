// sentence.cpp - validation and decoding of RMC sentences: field count,
// checksum, identifier, time, status and date, and the receiver flag files
// and panel texts that follow from them.
#include "satrefd.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <syslog.h>

float g_fixTime = 0;
char g_fixStatus = 0;
uint64_t g_fixDate = 0;
const char *g_lastTalker = nullptr;

namespace {

constexpr uint32_t kStatusLine = 5;
constexpr unsigned kFieldsWithoutModeIndicator = 12;
constexpr unsigned kFieldsWithModeIndicator = 13;
// Latitude, its hemisphere, longitude, its hemisphere, speed and course.
constexpr int kFieldsBeforeDate = 6;
// Receivers whose week counter has rolled over report years up to this one.
constexpr uint64_t kLastOldYear = 22;
// Two-digit years below this are 20yy, the others 19yy.
constexpr uint64_t kCenturyPivot = 80;
// A time field must fit the integer arithmetic of the break-down.
constexpr float kTimeLimit = 2147483520.0f;

struct Talker {
    const char *identifier;
    const char *name;
    const char *marker;
    const char *otherMarker;
};

// Receiver flags: contact (every framed line), a valid fix now, a valid fix
// seen at all; the markers of a GPS-only and of a multi-constellation receiver.
constexpr char kContactFlag[] = "/tmp/gpsant";
constexpr char kValidFixFlag[] = "/tmp/gpsvalid";
constexpr char kFixSeenFlag[] = "/tmp/_gps";
constexpr char kGpsMarker[] = "/tmp/_GPRMC";
constexpr char kGnssMarker[] = "/tmp/_GNRMC";

constexpr std::array<Talker, 2> kTalkers = {{
    {"$GPRMC", "GPRMC", kGpsMarker, kGnssMarker},
    {"$GNRMC", "GNRMC", kGnssMarker, kGpsMarker},
}};

const Talker *findTalker(const char *identifier)
{
    for (const Talker &talker : kTalkers) {
        if (identifier != nullptr && str_equal(identifier, talker.identifier))
            return &talker;
    }
    return nullptr;
}

// The marker files tell outside readers which kind of receiver is attached;
// they are rewritten only when the talker changes.
void markTalker(const Talker &talker, const SatrefdEffects &fx)
{
    if (g_lastTalker != nullptr && str_equal(g_lastTalker, talker.name))
        return;
    fx.createEmptyFlag(talker.marker);
    fx.removeFlag(talker.otherMarker);
    g_lastTalker = talker.name;
}

// Debug output goes to syslog, verbose output to standard output.
void trace(const char *text, const char *verboseText, const SatrefdEffects &fx)
{
    if (g_debug)
        fx.log(LOG_DEBUG, text);
    if (g_verboseMode)
        fx.printOut(verboseText);
}

void reject(const char *line, const SatrefdEffects &fx)
{
    fx.removeFlag(kValidFixFlag);
    fx.log(LOG_INFO, formatText("Invalid GPS data received (%s)", line).data());
}

void logRejected(time_t arrival, const char *line, const SatrefdEffects &fx)
{
    std::array<char, kRejectionEntrySize> entry{};
    formatRejectionEntry(entry, arrival, line);
    fx.recordRejection(entry.data());
}

// Takes time, status and date from the fields after the identifier. The
// tokenizer skips empty fields, so the position fields are skipped only
// while the next field is not empty. False when a field the decoding needs
// is not there at all.
bool decodeFields(char *pos)
{
    const char *time = safe_strtok(nullptr, ',', &pos);
    if (time == nullptr)
        return false;
    parseFixTime(time, g_fixTime);
    const char *status = safe_strtok(nullptr, ',', &pos);
    if (status == nullptr)
        return false;
    g_fixStatus = status[0];
    for (int skipped = 0; skipped < kFieldsBeforeDate; ++skipped) {
        if (pos == nullptr || *pos == ',' || *pos == '\0')
            break;
        safe_strtok(nullptr, ',', &pos);
    }
    const char *date = safe_strtok(nullptr, ',', &pos);
    if (date == nullptr)
        return false;
    parseFixDate(date, g_fixDate);
    return true;
}

void reportFix(const struct tm &fix, const SatrefdEffects &fx)
{
    if (!g_debug && !g_verboseMode)
        return;
    const char *talker = fx.flagPresent(kGnssMarker) ? "$GNRMC" : "$GPRMC";
    LogText text =
        formatText("Received %s data %d/%d/%d %02d:%02d:%02d UTC\n", talker, fix.tm_year + 1900,
                   fix.tm_mon + 1, fix.tm_mday, fix.tm_hour, fix.tm_min, fix.tm_sec);
    trace(text.data(), text.data(), fx);
}

}  // namespace

void resetDecoding()
{
    g_fixTime = 0;
    g_fixStatus = 0;
    g_fixDate = 0;
    g_lastTalker = nullptr;
    g_feed = FeedState{};
}

LogText formatText(const char *format, ...)
{
    LogText text{};
    va_list args;
    va_start(args, format);
    vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    return text;
}

bool hasRmcFieldCount(const char *line)
{
    unsigned fields = numtok(line, ',');
    return fields == kFieldsWithoutModeIndicator || fields == kFieldsWithModeIndicator;
}

int checksumDigit(char c)
{
    if (c >= '1' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

bool checksumMatches(char *line)
{
    if (line[0] == '\0')
        return false;
    char *pos = nullptr;
    const char *body = safe_strtok(line + 1, '*', &pos);
    const char *digits = safe_strtok(nullptr, '*', &pos);
    if (body == nullptr || digits == nullptr)
        return false;
    // Summed as a signed byte, as receivers of this kind have always been
    // checked: a sum of 128 or more never matches.
    signed char sum = 0;
    for (const char *p = body; *p != '\0'; ++p)
        sum = static_cast<signed char>(sum ^ *p);
    // The tokenizer never returns an empty field: digits[1] is at worst its end.
    int stated = 16 * checksumDigit(digits[0]) + checksumDigit(digits[1]);
    return sum == stated;
}

bool parseFixTime(const char *field, float &value)
{
    char *end = nullptr;
    float parsed = strtof(field, &end);
    if (end == field)
        return false;
    // Beyond this the break-down into hours, minutes and seconds would not
    // fit an int; such a field counts as one that does not parse.
    if (!std::isfinite(parsed) || std::fabs(parsed) >= kTimeLimit)
        return false;
    value = parsed;
    return true;
}

bool parseFixDate(const char *field, uint64_t &value)
{
    char *end = nullptr;
    unsigned long long parsed = strtoull(field, &end, 10);
    if (end == field)
        return false;
    value = parsed;
    return true;
}

struct tm buildFixTime(uint64_t date, float time)
{
    struct tm fix = {};
    uint64_t yy = date % 100;
    fix.tm_mday = static_cast<int>(date / 10000);
    fix.tm_mon = static_cast<int>((date % 10000) / 100) - 1;
    fix.tm_year = static_cast<int>(yy < kCenturyPivot ? yy + 100 : yy);
    int whole = static_cast<int>(time);
    fix.tm_hour = static_cast<int>(time / 10000.0f);
    fix.tm_min = (whole % 10000) / 100;
    fix.tm_sec = whole % 100;
    return fix;
}

void formatRejectionEntry(std::array<char, kRejectionEntrySize> &entry, time_t arrival,
                          const char *line)
{
    struct tm local = {};
    localtime_r(&arrival, &local);
    entry.fill('\0');
    snprintf(entry.data(), entry.size(), "[%04d-%02d-%02d %02d:%02d] %s\n", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, line);
}

void handleSentence(char *line, const SatrefdEffects &fx)
{
    fx.touchFlag(kContactFlag);
    time_t arrival = fx.now();

    if (!hasRmcFieldCount(line)) {
        fx.showLine(kStatusLine, "GPS Data Error");
        logRejected(arrival, line, fx);
        reject(line, fx);
        return;
    }
    if (g_debug || g_verboseMode) {
        trace(formatText("Decoding NMEA string: %s", line).data(),
              formatText("Decoding NMEA string: %s\n", line).data(), fx);
    }

    if (!checksumMatches(line)) {
        if (g_debug)
            fx.log(LOG_DEBUG, "Invalid checksum for GPS string.");
        reject(line, fx);
        return;
    }

    // From here on the line reads as its identifier alone.
    char *pos = nullptr;
    const Talker *talker = findTalker(safe_strtok(line, ',', &pos));
    if (talker == nullptr) {
        fx.showLine(kStatusLine, "GPS String Error");
        logRejected(arrival, line, fx);
        reject(line, fx);
        return;
    }
    markTalker(*talker, fx);

    if (!decodeFields(pos)) {
        reject(line, fx);
        return;
    }

    if (g_fixDate % 100 <= kLastOldYear) {
        fx.showLine(kStatusLine, "GPS Data OLD");
        g_fixStatus = 'V';
        fx.runShell(VYR_KILL_BY_NAME_CMD("clockset"));
    } else {
        fx.showLine(kStatusLine, formatText("GPS %s Data OK", talker->name).data());
    }

    if (g_fixStatus != 'A') {
        fx.removeFlag(kValidFixFlag);
        countNoFix(fx);
        return;
    }
    fx.touchFlag(kValidFixFlag);
    fx.touchFlag(kFixSeenFlag);
    struct tm fix = buildFixTime(g_fixDate, g_fixTime);
    reportFix(fix, fx);
    feedFix(&fix, fx);
}
