// capture.h - captured receiver output that the simulator plays back.
//
// A capture is text:
//
//   vyr-capture 1
//   receiver: <make and model of the receiver it came from>
//   pulse-width: 0.1            (optional, seconds)
//   <other "key: value" notes>
//   ---
//   0.000 pulse                 the edge that starts a second
//   0.052 $GPRMC,...*hh         a sentence, sent with CR LF
//   0.300 raw \xf3~q\n          bytes as they are (\r \n \t \\ \xHH)
//
// Times are seconds from the start of the playback, which begins on a
// second of the receiver's clock, and never go back. '#' starts a comment
// line; blank lines are skipped.
#pragma once

#include <cstddef>
#include <cstdint>

namespace serialsim {

enum class CaptureKind { Pulse, Bytes };

struct CaptureEvent {
    int64_t atNs;
    CaptureKind kind;
    uint32_t offset; // bytes: where they start in the pool
    uint32_t length;
};

inline constexpr int kMaxCaptureEvents = 4096;
inline constexpr size_t kCapturePool = size_t{128} * 1024;
inline constexpr size_t kReceiverNameSize = 128;

struct Capture {
    char receiver[kReceiverNameSize];
    int64_t pulseWidthNs; // 0 when the capture does not say
    int count;
    CaptureEvent events[kMaxCaptureEvents];
    size_t used;
    char pool[kCapturePool];
};

// Parses text into capture. Returns 0, or -1 with "line N: reason" in err.
int parseCapture(const char *text, Capture *capture, char *err, size_t errSize);

// Decodes the escapes \r \n \t \\ \xHH of text into out. Returns the
// number of bytes, or -1 for a bad escape or too little room.
int decodeEscapes(const char *text, char *out, size_t size);

}  // namespace serialsim
