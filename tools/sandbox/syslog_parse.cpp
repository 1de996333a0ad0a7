// syslog_parse.cpp - the parts of a local syslog datagram.
#include "syslog_parse.h"

#include <cctype>

namespace vyrsim {
namespace {

// "Mmm dd hh:mm:ss " is 16 bytes including its closing space; isStamp checks each of them, and
// parseSyslog skips all 16 on a match.
constexpr size_t kStampLength = 16;  // "Mmm dd hh:mm:ss "
constexpr size_t kMaxTagLength = 64;
// Highest accepted priority; "<999>" is refused whole and stays in the text, as the tests check.
constexpr int kMaxPriority = 191;

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

bool isStamp(const char *p, size_t left)
{
    if (left < kStampLength)
        return false;
    // The day may be padded with a space, as in "Jan  5", but its second digit is required; the
    // three letters are not checked against month names.
    return isAlpha(p[0]) && isAlpha(p[1]) && isAlpha(p[2]) && p[3] == ' ' &&
           (p[4] == ' ' || isDigit(p[4])) && isDigit(p[5]) && p[6] == ' ' && isDigit(p[7]) &&
           isDigit(p[8]) && p[9] == ':' && isDigit(p[10]) && isDigit(p[11]) && p[12] == ':' &&
           isDigit(p[13]) && isDigit(p[14]) && p[15] == ' ';
}

// Length of "<PRI>" at p, or 0 when there is none; stores the priority.
size_t priorityLength(const char *p, size_t left, int &priority)
{
    // Needs at least '<', a digit and '>'; the loop reads at most four digits (i stops at 5), so
    // "<12345>" fails on the missing '>'.
    if (left < 3 || p[0] != '<')
        return 0;
    int value = 0;
    size_t i = 1;
    for (; i < left && i < 5 && isDigit(p[i]); ++i)
        value = value * 10 + (p[i] - '0');
    // i == 1 means no digit was read. Each failure returns 0 and leaves the caller's priority
    // untouched. For "<28>" the loop ends at i == 3, so 4 is returned.
    if (i == 1 || i >= left || p[i] != '>' || value > kMaxPriority)
        return 0;
    priority = value;
    return i + 1;
}

// Parses "ident[pid]: " or "ident: " at p; returns the length taken, 0 for no tag.
size_t tagLength(const char *p, size_t left, SyslogRecord &record)
{
    size_t i = 0;
    // The ident ends at the first ':', '[' or space; a space first means no tag, so "two words: x"
    // stays text.
    while (i < left && i < kMaxTagLength && p[i] != ':' && p[i] != '[' && p[i] != ' ')
        ++i;
    if (i == 0 || i >= left)
        return 0;
    size_t identLength = i;
    long pid = -1;
    if (p[i] == '[') {
        size_t digits = ++i;
        long value = 0;
        // At most ten pid digits. Anything but ']' after them, as in "ident[12x]", means no tag.
        for (; i < left && isDigit(p[i]) && i - digits < 10; ++i)
            value = value * 10 + (p[i] - '0');
        if (i == digits || i >= left || p[i] != ']')
            return 0;
        pid = value;
        ++i;
    }
    if (i >= left || p[i] != ':')
        return 0;
    // One space after the colon is consumed; any further spaces stay in the text.
    ++i;
    if (i < left && p[i] == ' ')
        ++i;
    // The record is changed only once the whole tag matched, so a failed tag leaves ident null and
    // pid -1.
    record.ident = p;
    record.identLength = identLength;
    record.pid = pid;
    return i;
}

}  // namespace

SyslogRecord parseSyslog(const char *data, size_t length)
{
    SyslogRecord record;
    // Trailing line feeds and NULs are dropped first, so none of the lengths below include them.
    while (length > 0 && (data[length - 1] == '\n' || data[length - 1] == '\0'))
        --length;
    // Seeding the priority from the defaults makes a datagram without one come back unchanged: 1 *
    // 8 + 5 = 13, then 13 / 8 = 1 and 13 % 8 = 5. With "<28>" the results are 3 and 4.
    int priority = record.facility * 8 + record.level;
    size_t at = priorityLength(data, length, priority);
    record.facility = priority / 8;
    record.level = priority % 8;
    // at never exceeds length, because priorityLength returns at most left, so length - at cannot
    // wrap.
    if (isStamp(data + at, length - at))
        at += kStampLength;
    at += tagLength(data + at, length - at, record);
    // The text is whatever the optional parts left over, possibly empty, as for "<6>".
    record.text = data + at;
    record.textLength = length - at;
    return record;
}

}  // namespace vyrsim
