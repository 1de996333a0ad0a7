// capture_fuzz.cpp - the simulator's capture parser on arbitrary text. A
// capture it accepts must be one the player can trust: times that never go
// back, and every event's bytes inside the pool.
#include "capture.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

serialsim::Capture g_capture;  // too big for the stack

void check(bool holds)
{
    if (!holds)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);  // terminated
    char err[128] = {};
    if (serialsim::parseCapture(text.c_str(), &g_capture, err, sizeof err) != 0) {
        check(strncmp(err, "line ", 5) == 0);
        return 0;
    }
    check(g_capture.receiver[0] != '\0');
    check(g_capture.count >= 0 && g_capture.count <= serialsim::kMaxCaptureEvents);
    check(g_capture.used <= sizeof g_capture.pool);
    for (int i = 0; i < g_capture.count; ++i) {
        const serialsim::CaptureEvent &event = g_capture.events[i];
        check(event.atNs >= 0 && (i == 0 || event.atNs >= g_capture.events[i - 1].atNs));
        check(event.offset + static_cast<size_t>(event.length) <= g_capture.used);
        check(event.kind == serialsim::CaptureKind::Bytes || event.length == 0);
    }
    return 0;
}
