// jsonline.cpp - fixed-buffer JSON records for the simulation tools.
#include "jsonline.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <unistd.h>

namespace vyrtools {

// The opening brace is written at construction. Fields then follow in call order, and finish adds
// the closing brace.
JsonLine::JsonLine() { put('{'); }

void JsonLine::put(char c)
{
    // One byte stays free for the terminating NUL.
    if (length_ + 1 < buffer_.size())
        buffer_[length_++] = c;
    else
        overflow_ = true;
}

void JsonLine::puts(const char *text)
{
    for (; *text != '\0'; ++text)
        put(*text);
}

void JsonLine::key(const char *name)
{
    // first_ puts a comma before every key except the first.
    if (!first_)
        put(',');
    first_ = false;
    put('"');
    puts(name);
    puts("\":");
}

void JsonLine::field(const char *name, int64_t value)
{
    key(name);
    // Twenty-four bytes hold any int64_t in decimal: the 20 characters of the most negative value
    // plus the NUL.
    std::array<char, 24> number{};
    snprintf(number.data(), number.size(), "%" PRId64, value);
    puts(number.data());
}

void JsonLine::field(const char *name, double value)
{
    key(name);
    std::array<char, 40> number{};
    snprintf(number.data(), number.size(), "%.6f", value);
    puts(number.data());
}

void JsonLine::field(const char *name, const char *text, size_t size)
{
    key(name);
    put('"');
    for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            put('\\');
            put(static_cast<char>(byte));
        } else if (byte >= 0x20 && byte < 0x7f) {
            put(static_cast<char>(byte));
        } else {
            std::array<char, 8> escape{};
            snprintf(escape.data(), escape.size(), "\\u%04x", byte);
            puts(escape.data());
        }
    }
    put('"');
}

void JsonLine::boolField(const char *name, bool value)
{
    key(name);
    puts(value ? "true" : "false");
}

void JsonLine::nullField(const char *name)
{
    key(name);
    puts("null");
}

bool JsonLine::finish(bool newline)
{
    put('}');
    if (newline)
        put('\n');
    // put never lets length_ reach the capacity, so this NUL always lands inside buffer_. size()
    // leaves it out.
    buffer_[length_] = '\0';
    return !overflow_;
}

int writeRecord(int fd, const JsonLine &line)
{
    size_t done = 0;
    // Short writes are continued from where they stopped, and EINTR is retried. Any other error
    // returns -1, possibly after part of the record has already been written.
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace vyrtools
