// jsonline.h - one JSON object per line, built in a fixed buffer: the record
// format that the simulation tools hand to the Python harness.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vyrtools {

// Builds {"name": value, ...} and writes it out in one piece, so records
// appended by one process to a shared file never interleave. Texts are
// taken as bytes: bytes above 0x7f come out as \u00XX (Latin-1), so any
// record stays valid JSON whatever a writer put into a shared field.
class JsonLine {
public:
    JsonLine();
    void field(const char *name, int64_t value);
    void field(const char *name, double value);
    // At most size bytes of text, up to its first NUL.
    void field(const char *name, const char *text, size_t size);
    void boolField(const char *name, bool value);
    void nullField(const char *name);
    // Closes the object; false when the buffer ran out and the record is unusable.
    bool finish(bool newline);
    const char *data() const { return buffer_.data(); }
    size_t size() const { return length_; }

    // Upper bound of a record: a syslog datagram of 8 KiB escapes to at most 48 KiB.
    static constexpr size_t kCapacity = 65536;

private:
    void put(char c);
    void puts(const char *text);
    void key(const char *name);

    std::array<char, kCapacity> buffer_{};
    size_t length_ = 0;
    bool first_ = true;
    bool overflow_ = false;
};

// Writes the whole record to fd (one write call for a short record); 0 or -1.
int writeRecord(int fd, const JsonLine &line);

}  // namespace vyrtools
