// probes_fuzz.cpp - the probes' readings of /proc/uptime, /proc/loadavg, the
// host name, version and pid files, on arbitrary file content cut as the
// probes' read buffer cuts it.
#include "probes_internal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kReadBufferSize = 2048;  // the probes' one read buffer
// Output sizes of the text probes' callers, and the edges 0 and 1.
constexpr std::array<size_t, 5> kTextSizes = {0, 1, 2, 20, 256};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::array<char, kReadBufferSize> text{};
    memcpy(text.data(), data, std::min(size, text.size() - 1));

    int32_t days = 0;
    int32_t hours = 0;
    int32_t minutes = 0;
    if (vyr::probes::parseUptime(text.data(), &days, &hours, &minutes) &&
        (hours < -23 || hours > 23 || minutes < -59 || minutes > 59))
        __builtin_trap();

    float load[3] = {};
    vyr::probes::parseLoad(text.data(), &load[0], &load[1], &load[2]);

    for (size_t outSize : kTextSizes) {
        std::array<char, 256> out{};
        out.fill('x');
        vyr::probes::copyLessLastChar(out.data(), text.data(), outSize);
        // The copy is terminated within its size and one shorter than the text it took.
        if (outSize > 0) {
            const size_t length = strnlen(out.data(), outSize);
            const size_t taken = std::min(strlen(text.data()), outSize - 1);
            if (length == outSize || length != (taken > 0 ? taken - 1 : 0))
                __builtin_trap();
        } else if (out[0] != 'x') {
            __builtin_trap();
        }
    }

    unsigned pid = 0;
    if (vyr::probes::parsePid(text.data(), &pid) && pid == 0)
        __builtin_trap();
    return 0;
}
