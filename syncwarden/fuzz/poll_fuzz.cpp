// poll_fuzz.cpp - the supervisor's reading of ntpd's peer poll: the first
// output line, read as the monitor reads it, decides the synchronisation
// state and names the source, from every earlier state and source.
#include "syncwarden.h"

#include "vyrbase.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using vyr::kNegativeShown;
using vyr::kNothingShown;
using vyr::kPositiveShown;

constexpr std::array<int, 3> kStates = {kNothingShown, kNegativeShown, kPositiveShown};
constexpr std::array<const char *, 4> kSources = {"", "GPS", "NTP", "Unknown"};

void check(bool holds)
{
    if (!holds)
        __builtin_trap();
}

// Terminated within its buffer.
template <size_t N>
bool terminated(const std::array<char, N> &text)
{
    return memchr(text.data(), '\0', N) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The poll's output, read through a stream as from the pipe.
    std::array<char, kPollLineSize> line{};
    // No output at all reads as the end at once.
    bool read = false;
    if (FILE *stream = size > 0 ? fmemopen(const_cast<uint8_t *>(data), size, "r") : nullptr) {
        read = fgets(line.data(), static_cast<int>(line.size()), stream) != nullptr;
        fclose(stream);
    }

    for (int state : kStates) {
        for (const char *source : kSources) {
            const SyncDecision decision = decideSync(read ? line.data() : nullptr, source, state);
            check(terminated(decision.source) && terminated(decision.fileText) &&
                  terminated(decision.status));
            check(decision.synchronised == read);
            // The file holds the source's name cut to its size.
            check(!read || strncmp(decision.fileText.data(), decision.source.data(),
                                   kSourceFileTextSize - 1) == 0);
            check(decision.shown.after == (read ? kPositiveShown : kNegativeShown));
        }
    }
    if (read && line[0] != '\0') {
        std::array<char, kSourceSize> name{};
        deriveSourceName(line.data(), name.data(), name.size());
        check(terminated(name));
    }
    return 0;
}
