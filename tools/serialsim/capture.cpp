// capture.cpp - parsing captured receiver output.
#include "capture.h"

#include "nmea.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace serialsim {

namespace {

// The first line must be exactly this text, apart from leading blanks and a trailing CR.
constexpr char kMagic[] = "vyr-capture 1";
// This line ends the header; every line after it is an event.
constexpr char kSeparator[] = "---";
// parseCapture rejects a line of 1024 characters or more, counting a trailing CR; 1023 is the most
// accepted.
constexpr size_t kLineSize = 1024;

// Returns -1 for anything that is not a hexadecimal digit, so decodeEscapes can reject "\x4g".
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
    // The line runs to the next '\n' or to the end of the text. tooLong is set when the line
    // cannot fit with its NUL, and only size - 1 characters are then copied.
    size_t length = strcspn(*cursor, "\n");
    *tooLong = length >= size;
    size_t kept = *tooLong ? size - 1 : length;
    memcpy(line, *cursor, kept);
    line[kept] = '\0';
    // One CR before the line feed is dropped, so CRLF files read the same as LF files.
    if (kept > 0 && line[kept - 1] == '\r')
        line[kept - 1] = '\0';
    *cursor += length + ((*cursor)[length] == '\n' ? 1 : 0);
    return true;
}

class Parser {
public:
    Parser(Capture *capture, char *err, size_t errSize) : c_(capture), err_(err), errSize_(errSize)
    {}

    int header(const char *line)
    {
        if (lineNumber_ == 1)
            return strcmp(line, kMagic) == 0
                       ? 0
                       : fail("not a capture (the first line must be '%s')", kMagic);
        if (strcmp(line, kSeparator) == 0) {
            inBody_ = true;
            // The separator ends the header only if a receiver line came before it.
            return c_->receiver[0] != '\0' ? 0 : fail("the header names no receiver");
        }
        const char *colon = strchr(line, ':');
        if (colon == nullptr)
            return fail("header lines are 'key: value'");
        const char *value = skipSpace(colon + 1);
        // The key is everything before the first colon, compared at its exact length; any key but
        // the three below is accepted and ignored.
        size_t keyLength = static_cast<size_t>(colon - line);
        if (keyLength == 8 && strncmp(line, "receiver", 8) == 0) {
            // snprintf cuts a value longer than the field instead of overrunning it.
            snprintf(c_->receiver, sizeof c_->receiver, "%s", value);
            return 0;
        }
        if (keyLength == 6 && strncmp(line, "source", 6) == 0) {
            snprintf(c_->source, sizeof c_->source, "%s", value);
            return 0;
        }
        if (keyLength == 11 && strncmp(line, "pulse-width", 11) == 0) {
            char *end = nullptr;
            double seconds = strtod(value, &end);
            // The negated test also rejects NaN. "0.1" becomes 100000000 ns.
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
        // The time must be followed by a space or tab and lie between 0 and 1e6 seconds, so
        // "1.5pulse" fails.
        if (end == line || (*end != ' ' && *end != '\t') || !std::isfinite(seconds) ||
            seconds < 0 || seconds > 1e6)
            return fail("expected '<seconds> pulse|$sentence|raw bytes'");
        // Rounded to whole nanoseconds: "1.5" becomes 1500000000.
        int64_t at = std::llround(seconds * 1e9);
        // Equal times are allowed, so several events may share one instant.
        if (c_->count > 0 && at < c_->events[c_->count - 1].atNs)
            return fail("time goes back");
        if (c_->count == kMaxCaptureEvents)
            return fail("more than %d events", kMaxCaptureEvents);
        const char *rest = skipSpace(end);
        CaptureEvent &event = c_->events[c_->count];
        // The event takes its pool offset now. If a check below fails, count is not advanced and
        // the next event reuses the slot.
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
            // A sentence is stored with CR LF appended. snprintf also needs room for its NUL, so a
            // sentence that would exactly fill the pool is refused.
            length = snprintf(room, free, "%s\r\n", rest);
            if (length < 0 || static_cast<size_t>(length) >= free)
                return fail("captures hold at most %zu bytes", sizeof c_->pool);
        } else if (strncmp(rest, "raw ", 4) == 0) {
            // Raw bytes are decoded straight into the free part of the pool.
            length = decodeEscapes(rest + 4, room, free);
            if (length < 0)
                return fail("bad escape, or more than %zu bytes", sizeof c_->pool);
        } else {
            return fail("expected pulse, a sentence starting with '$' or raw bytes");
        }
        event.length = static_cast<uint32_t>(length);
        // used and count advance only once the event is complete.
        c_->used += static_cast<size_t>(length);
        ++c_->count;
        return 0;
    }

    int line(const char *text)
    {
        // The line is counted before anything else, so fail() reports 1-based numbers.
        ++lineNumber_;
        const char *start = skipSpace(text);
        if (lineNumber_ > 1 && (start[0] == '\0' || start[0] == '#'))
            return 0;
        return inBody_ ? body(start) : header(start);
    }

    // Text that never reaches the separator is not a capture.
    int finish() { return inBody_ ? 0 : fail("no '%s' line ends the header", kSeparator); }

    int fail(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        char reason[256];
        va_list args;
        va_start(args, format);
        vsnprintf(reason, sizeof reason, format, args);
        va_end(args);
        // The reason is cut at 255 characters and the whole message at errSize; returning -1 lets
        // callers pass the result straight on.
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

constexpr int64_t kSecondNs = 1000000000;
constexpr long kMaxGeneratedSeconds = 3600;

// Text appended piece by piece; remembers running out of room.
class TextOut {
public:
    TextOut(char *out, size_t size) : out_(out), size_(size) {}

    void add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        // Once full, nothing more is formatted. vsnprintf may have written a cut piece past used_,
        // but used_ still marks the end of the last complete piece.
        int length = full_ ? -1 : vsnprintf(out_ + used_, size_ - used_, format, args);
        va_end(args);
        if (length < 0 || static_cast<size_t>(length) >= size_ - used_)
            full_ = true;
        else
            used_ += static_cast<size_t>(length);
    }

    bool full() const { return full_; }
    size_t used() const { return used_; }

private:
    char *out_;
    size_t size_;
    size_t used_ = 0;
    bool full_ = false;
};

// Milliseconds where they suffice, so times read as a person would write them.
void addTime(TextOut &out, int64_t atNs)
{
    long long seconds = atNs / kSecondNs;
    long long rest = atNs % kSecondNs;
    // Whole milliseconds print with three decimals, anything finer with nine: 1500000000 gives
    // "1.500 " and 1000000001 gives "1.000000001 ".
    if (rest % 1000000 == 0)
        out.add("%lld.%03lld ", seconds, rest / 1000000);
    else
        out.add("%lld.%09lld ", seconds, rest);
}

bool isPlainSentence(const char *line, size_t length)
{
    // A plain sentence starts with '$', ends in CR LF, holds only printable ASCII in between and
    // does not end in a space. body() appends CR LF again, so writing the sentence without them
    // reads back as the same bytes. Sentences starting with '!' always go out raw here.
    if (length < 4 || line[0] != '$' || line[length - 2] != '\r' || line[length - 1] != '\n')
        return false;
    for (size_t i = 1; i < length - 2; ++i) {
        if (line[i] < 0x20 || line[i] > 0x7e)
            return false;
    }
    return line[length - 3] != ' ';
}

// One event per line sent: a sentence as text where it is one, else raw.
void addBytes(TextOut &out, int64_t atNs, const char *data, size_t length)
{
    size_t end = 0;
    for (size_t start = 0; start < length; start = end) {
        // end moves past each '\n', so every piece keeps its line feed; a last piece without one
        // runs to length.
        while (end < length && data[end++] != '\n') {
        }
        const char *line = data + start;
        size_t lineLength = end - start;
        // Every piece of one send carries the same time, atNs.
        addTime(out, atNs);
        if (isPlainSentence(line, lineLength)) {
            out.add("%.*s\n", static_cast<int>(lineLength - 2), line);
            continue;
        }
        out.add("raw ");
        for (size_t i = 0; i < lineLength; ++i) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            // These are exactly the escapes decodeEscapes reads, so a raw line parses back to the
            // same bytes.
            if (c == '\r' || c == '\n' || c == '\t' || c == '\\')
                out.add("\\%c", c == '\r' ? 'r' : c == '\n' ? 'n' : c == '\t' ? 't' : '\\');
            else if (c < 0x20 || c > 0x7e)
                out.add("\\x%02x", c);
            else
                out.add("%c", c);
        }
        out.add("\n");
    }
}

// What the receiver sends in its second `second`, the index-th of the capture.
void addSecond(TextOut &out, ReceiverOptions *options, int *faultLeft, int64_t second,
               int64_t index)
{
    // takeFault is called once for each second played.
    Fault fault = takeFault(options, faultLeft);
    // second is the receiver's time, passed to buildSecond; index places the second in the
    // capture, so the third second played starts at 2.000.
    int64_t at = index * kSecondNs;
    // Fault::NoPulse drops only the pulse and Fault::Silent only the bytes.
    if (options->pulse && fault != Fault::NoPulse) {
        addTime(out, at);
        out.add("pulse\n");
    }
    if (fault != Fault::Silent) {
        char bytes[kSecondBytes];
        size_t length = buildSecond(*options, second, fault, bytes, sizeof bytes);
        // The bytes are stamped sentenceDelayNs after the start of the second.
        addBytes(out, at + options->sentenceDelayNs, bytes, length);
    }
}

// Any word containing '=' counts as an option; every other word must be a count of seconds.
bool isOptionWord(const char *word) { return strchr(word, '=') != nullptr; }

// Names the talker of the first second and each one the words change to later.
void addReceiver(TextOut &out, const char *const *words, int count)
{
    const ReceiverOptions defaults;
    const char *talker = defaults.talker;
    int i = 0;
    // Option words before the first count set the first second's talker, and the last talker=
    // among them wins; later talker= words are listed in order. For "talker=GN 5 talker=GP 3" this
    // gives "talker GN, then GP".
    for (; i < count && isOptionWord(words[i]); ++i) {
        if (strncmp(words[i], "talker=", 7) == 0)
            talker = words[i] + 7;
    }
    out.add("receiver: vyr-receiver simulator, talker %s", talker);
    for (; i < count; ++i) {
        if (strncmp(words[i], "talker=", 7) == 0)
            out.add(", then %s", words[i] + 7);
    }
    out.add(", 4800 baud\n");
}

}  // namespace

int decodeEscapes(const char *text, char *out, size_t size)
{
    size_t used = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        char c = *p;
        if (c == '\\') {
            ++p;
            switch (*p) {
            case 'r':
                c = '\r';
                break;
            case 'n':
                c = '\n';
                break;
            case 't':
                c = '\t';
                break;
            case '\\':
                c = '\\';
                break;
            case 'x': {
                int high = hexDigit(p[1]);
                int low = high < 0 ? -1 : hexDigit(p[2]);
                // Both hex digits are required, so "\x4" fails; "\x41" yields 'A', and p moves
                // past both digits.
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
        // Running past size returns -1 rather than a cut result.
        if (used == size)
            return -1;
        out[used++] = c;
    }
    // Returns the number of bytes written; no NUL is added.
    return static_cast<int>(used);
}

int parseCapture(const char *text, Capture *capture, char *err, size_t errSize)
{
    // The counts start from zero on every call, whatever the capture held before.
    capture->receiver[0] = '\0';
    capture->source[0] = '\0';
    capture->pulseWidthNs = 0;
    capture->count = 0;
    capture->used = 0;
    Parser parser(capture, err, errSize);
    const char *cursor = text;
    char line[kLineSize];
    bool tooLong = false;
    while (nextLine(&cursor, line, sizeof line, &tooLong)) {
        if (tooLong) {
            // parser.lineNumber() has not counted this line yet, hence the + 1.
            snprintf(err, errSize, "line %d: longer than %zu characters", parser.lineNumber() + 1,
                     kLineSize - 1);
            return -1;
        }
        if (parser.line(line) != 0)
            return -1;
    }
    // Returns 0 once the separator has been seen, otherwise the missing-separator error.
    return parser.finish();
}

int generateCapture(int64_t firstSecond, const char *const *words, int count, const char *source,
                    char *out, size_t size, char *err, size_t errSize)
{
    ReceiverOptions options;
    int faultLeft = 0;
    int64_t played = 0;
    TextOut text(out, size);
    text.add("vyr-capture 1\n");
    addReceiver(text, words, count);
    // A capture has one pulse width: the last one the words give.
    ReceiverOptions lastWidth = options;
    for (int i = 0; i < count; ++i) {
        if (strncmp(words[i], "pulse_width=", 12) == 0)
            applyOption(words[i], &lastWidth, err, errSize);
    }
    text.add("source: %s\npulse-width: %.9g\n---\n", source,
             static_cast<double>(lastWidth.pulseWidthNs) / 1e9);
    for (int i = 0; i < count; ++i) {
        if (!isOptionWord(words[i])) {
            char *end = nullptr;
            long seconds = strtol(words[i], &end, 10);
            // A count word plays 1 to 3600 seconds; "0", "5s" or "x" fails.
            if (end == words[i] || *end != '\0' || seconds < 1 || seconds > kMaxGeneratedSeconds) {
                snprintf(err, errSize, "'%s' is neither KEY=VALUE nor 1 to %ld seconds", words[i],
                         kMaxGeneratedSeconds);
                return -1;
            }
            // played keeps counting across count words, so the receiver's time runs on: the words
            // "2 3" play firstSecond through firstSecond + 4.
            for (long k = 0; k < seconds; ++k, ++played)
                addSecond(text, &options, &faultLeft, firstSecond + played, played);
            continue;
        }
        // Option words in a row are one command, as sent to a running receiver.
        OptionCommand command(options);
        for (; i < count && isOptionWord(words[i]); ++i) {
            if (command.apply(words[i], err, errSize) != 0)
                return -1;
        }
        // The inner loop stopped on a non-option word or at the end; stepping back lets the outer
        // ++i land on that word.
        --i;
        ReceiverOptions changed = command.result();
        // faultLeft is reloaded from faultCount only when restartsFault accepts the change;
        // otherwise it keeps its value.
        if (restartsFault(options, changed))
            faultLeft = changed.faultCount;
        options = changed;
    }
    if (played == 0) {
        snprintf(err, errSize, "no seconds to play");
        return -1;
    }
    // With pulses on, one more pulse follows the last second at played seconds: after the word "3"
    // it falls at 3.000.
    if (options.pulse) {
        addTime(text, played * kSecondNs);
        text.add("pulse\n");
    }
    // Overflow is checked once, at the end, because TextOut stops writing after the first
    // overflow.
    if (text.full()) {
        snprintf(err, errSize, "the capture takes more than %zu bytes", size);
        return -1;
    }
    // Returns the bytes written, not counting the NUL that vsnprintf leaves after them.
    return static_cast<int>(text.used());
}

}  // namespace serialsim
