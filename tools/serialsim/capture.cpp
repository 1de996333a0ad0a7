// capture.cpp - parsing captured receiver output.
#include "capture.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace serialsim {

namespace {

constexpr char kMagic[] = "vyr-capture 1";
constexpr char kSeparator[] = "---";
constexpr size_t kLineSize = 1024;

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const char *skipSpace(const char *text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    return text;
}

// Copies the next line of *cursor into line without its end; false at the end.
bool nextLine(const char **cursor, char *line, size_t size, bool *tooLong)
{
    if (**cursor == '\0')
        return false;
    size_t length = strcspn(*cursor, "\n");
    *tooLong = length >= size;
    size_t kept = *tooLong ? size - 1 : length;
    memcpy(line, *cursor, kept);
    line[kept] = '\0';
    if (kept > 0 && line[kept - 1] == '\r')
        line[kept - 1] = '\0';
    *cursor += length + ((*cursor)[length] == '\n' ? 1 : 0);
    return true;
}

class Parser {
public:
    Parser(Capture *capture, char *err, size_t errSize) : c_(capture), err_(err), errSize_(errSize) {}

    int header(const char *line)
    {
        if (lineNumber_ == 1)
            return strcmp(line, kMagic) == 0 ? 0 : fail("not a capture (the first line must be '%s')", kMagic);
        if (strcmp(line, kSeparator) == 0) {
            inBody_ = true;
            return c_->receiver[0] != '\0' ? 0 : fail("the header names no receiver");
        }
        const char *colon = strchr(line, ':');
        if (colon == nullptr)
            return fail("header lines are 'key: value'");
        const char *value = skipSpace(colon + 1);
        size_t keyLength = static_cast<size_t>(colon - line);
        if (keyLength == 8 && strncmp(line, "receiver", 8) == 0) {
            snprintf(c_->receiver, sizeof c_->receiver, "%s", value);
            return 0;
        }
        if (keyLength == 11 && strncmp(line, "pulse-width", 11) == 0) {
            char *end = nullptr;
            double seconds = strtod(value, &end);
            if (end == value || *end != '\0' || !(seconds > 0 && seconds < 1))
                return fail("pulse-width must lie between 0 and 1 second");
            c_->pulseWidthNs = std::llround(seconds * 1e9);
        }
        return 0;
    }

    int body(const char *line)
    {
        char *end = nullptr;
        double seconds = strtod(line, &end);
        if (end == line || (*end != ' ' && *end != '\t') || !std::isfinite(seconds) || seconds < 0 || seconds > 1e6)
            return fail("expected '<seconds> pulse|$sentence|raw bytes'");
        int64_t at = std::llround(seconds * 1e9);
        if (c_->count > 0 && at < c_->events[c_->count - 1].atNs)
            return fail("time goes back");
        if (c_->count == kMaxCaptureEvents)
            return fail("more than %d events", kMaxCaptureEvents);
        const char *rest = skipSpace(end);
        CaptureEvent &event = c_->events[c_->count];
        event = CaptureEvent{.atNs = at,
                             .kind = CaptureKind::Bytes,
                             .offset = static_cast<uint32_t>(c_->used),
                             .length = 0};
        char *room = c_->pool + c_->used;
        size_t free = sizeof c_->pool - c_->used;
        int length = -1;
        if (strcmp(rest, "pulse") == 0) {
            event.kind = CaptureKind::Pulse;
            length = 0;
        } else if (rest[0] == '$' || rest[0] == '!') {
            length = snprintf(room, free, "%s\r\n", rest);
            if (length < 0 || static_cast<size_t>(length) >= free)
                return fail("captures hold at most %zu bytes", sizeof c_->pool);
        } else if (strncmp(rest, "raw ", 4) == 0) {
            length = decodeEscapes(rest + 4, room, free);
            if (length < 0)
                return fail("bad escape, or more than %zu bytes", sizeof c_->pool);
        } else {
            return fail("expected pulse, a sentence starting with '$' or raw bytes");
        }
        event.length = static_cast<uint32_t>(length);
        c_->used += static_cast<size_t>(length);
        ++c_->count;
        return 0;
    }

    int line(const char *text)
    {
        ++lineNumber_;
        const char *start = skipSpace(text);
        if (lineNumber_ > 1 && (start[0] == '\0' || start[0] == '#'))
            return 0;
        return inBody_ ? body(start) : header(start);
    }

    int finish() { return inBody_ ? 0 : fail("no '%s' line ends the header", kSeparator); }

    int fail(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        char reason[256];
        va_list args;
        va_start(args, format);
        vsnprintf(reason, sizeof reason, format, args);
        va_end(args);
        snprintf(err_, errSize_, "line %d: %s", lineNumber_, reason);
        return -1;
    }

    int lineNumber() const { return lineNumber_; }

private:
    Capture *c_;
    char *err_;
    size_t errSize_;
    int lineNumber_ = 0;
    bool inBody_ = false;
};

}  // namespace

int decodeEscapes(const char *text, char *out, size_t size)
{
    size_t used = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        char c = *p;
        if (c == '\\') {
            ++p;
            switch (*p) {
            case 'r': c = '\r'; break;
            case 'n': c = '\n'; break;
            case 't': c = '\t'; break;
            case '\\': c = '\\'; break;
            case 'x': {
                int high = hexDigit(p[1]);
                int low = high < 0 ? -1 : hexDigit(p[2]);
                if (low < 0)
                    return -1;
                c = static_cast<char>(high * 16 + low);
                p += 2;
                break;
            }
            default:
                return -1;
            }
        }
        if (used == size)
            return -1;
        out[used++] = c;
    }
    return static_cast<int>(used);
}

int parseCapture(const char *text, Capture *capture, char *err, size_t errSize)
{
    capture->receiver[0] = '\0';
    capture->pulseWidthNs = 0;
    capture->count = 0;
    capture->used = 0;
    Parser parser(capture, err, errSize);
    const char *cursor = text;
    char line[kLineSize];
    bool tooLong = false;
    while (nextLine(&cursor, line, sizeof line, &tooLong)) {
        if (tooLong) {
            snprintf(err, errSize, "line %d: longer than %zu characters", parser.lineNumber() + 1, kLineSize - 1);
            return -1;
        }
        if (parser.line(line) != 0)
            return -1;
    }
    return parser.finish();
}

}  // namespace serialsim
