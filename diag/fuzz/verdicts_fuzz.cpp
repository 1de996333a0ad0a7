// verdicts_fuzz.cpp - the report's judgements on outside text: the network
// settings of a settings file with the input as content, and the input's
// first line read as the operstate, ping summary, gateway and time-source
// commands' output is read.
#include "diag.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t kCommandSize = 128;    // the operstate, ping and gateway readings
constexpr size_t kTimeSourceSize = 32;  // the time-source reading

std::string g_path;

void removeFile() { unlink(g_path.c_str()); }

void makeFile()
{
    char path[] = "/tmp/vyr-verdicts-fuzz.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        abort();
    close(fd);
    g_path = path;
    atexit(removeFile);
}

void check(bool holds)
{
    if (!holds)
        __builtin_trap();
}

bool isOneOf(const char *text, std::initializer_list<const char *> choices)
{
    for (const char *choice : choices) {
        if (strcmp(text, choice) == 0)
            return true;
    }
    return false;
}

// The first line of the output, as fgets reads it at size; false without one.
template <size_t N>
bool firstLine(const uint8_t *data, size_t size, std::array<char, N> &line)
{
    FILE *stream = size > 0 ? fmemopen(const_cast<uint8_t *>(data), size, "r") : nullptr;
    if (stream == nullptr)
        return false;
    const bool read = fgets(line.data(), static_cast<int>(N), stream) != nullptr;
    fclose(stream);
    return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_path.empty())
        makeFile();
    FILE *file = fopen(g_path.c_str(), "wbe");
    check(file != nullptr && fwrite(data, 1, size, file) == size && fclose(file) == 0);
    check(isOneOf(networkSettingsVerdict(g_path.c_str()),
                  {"OK\n", "Bad IP setting\n", "Bad subnet mask\n"}));

    std::array<char, kCommandSize> line{};
    if (firstLine(data, size, line)) {
        pingAnswered(line.data());
        std::array<char, kCommandSize> gateway = line;
        const size_t length = strlen(gateway.data());
        if (length > 0)
            gateway[length - 1] = '\0';
        // An address is all that reaches a command line: no blank, quote or separator.
        if (isAddressText(gateway.data()))
            check(strpbrk(gateway.data(), " \t\n;|&`$'\"<>()") == nullptr);
        operstateIsUp(line.data());
    }
    std::array<char, kTimeSourceSize> source{};
    if (firstLine(data, size, source) && timeSourceUsable(source.data()))
        check(source[0] != '\0' && source[0] != '\n');
    return 0;
}
