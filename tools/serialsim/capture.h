// capture.h - captured receiver output that the simulator plays back.
//
// A capture is text:
//
//   vyr-capture 1
//   receiver: <make and model of the receiver it came from, its talker>
//   source: <how it was made: the recording, or the command that wrote it>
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

#include "rxoptions.h"

#include <cstddef>
#include <cstdint>

namespace serialsim {

enum class CaptureKind { Pulse, Bytes };

struct CaptureEvent {
    int64_t atNs;
    CaptureKind kind;
    uint32_t offset;  // bytes: where they start in the pool
    uint32_t length;
};

inline constexpr int kMaxCaptureEvents = 4096;
inline constexpr size_t kCapturePool = size_t{128} * 1024;
inline constexpr size_t kReceiverNameSize = 128;
inline constexpr size_t kCaptureSourceSize = 256;

struct Capture {
    char receiver[kReceiverNameSize];
    char source[kCaptureSourceSize];  // empty when the capture does not say
    int64_t pulseWidthNs;             // 0 when the capture does not say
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

// Writes as a capture what the simulated receiver sends from second
// firstSecond of its clock (seconds since the epoch) when driven by words:
// KEY=VALUE words change its options as a command to a running receiver
// does, a number N plays N seconds. A last pulse ends it. The header names
// the receiver and gives source as its source. Returns the length, or -1
// with the reason in err.
int generateCapture(int64_t firstSecond, const char *const *words, int count, const char *source,
                    char *out, size_t size, char *err, size_t errSize);

}  // namespace serialsim
