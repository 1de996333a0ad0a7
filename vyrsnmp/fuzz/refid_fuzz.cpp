// refid_fuzz.cpp - the plug-in's reading of the system peer's reference
// identifier: the first output line, read into the current-state probe's
// buffer, its last character dropped, judged and named.
#include "vyrsnmp.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kRefidBufferSize = 16;  // the current-state probe's buffer

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::array<char, kRefidBufferSize> refid{};
    FILE *stream = size > 0 ? fmemopen(const_cast<uint8_t *>(data), size, "r") : nullptr;
    if (stream == nullptr)
        return 0;
    const bool read = fgets(refid.data(), static_cast<int>(refid.size()), stream) != nullptr;
    fclose(stream);
    // The probe answers unsynchronised without a line or with an empty one.
    if (!read || refid[0] == '\0')
        return 0;
    vyr::snmp::dropLastChar(refid.data());
    const int state = vyr::snmp::stateOfReferenceId(refid.data());
    if (state < 1 || state > 3)
        __builtin_trap();
    const char *text = vyr::snmp::stateText(state);
    if (text == nullptr || strncmp(text, "Synchronised (", 14) != 0)
        __builtin_trap();
    return 0;
}
