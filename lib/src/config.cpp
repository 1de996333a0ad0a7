// config.cpp - reader and writer of key/value settings files.
#include "config_internal.h"
#include "vyrbase.h"
#include "vyrutil.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

FILE *g_configFile = nullptr;
char g_configFileName[VYR_CONFIG_NAME_SIZE] = {};

namespace {

constexpr int kLineSize = 256;  // pieces of at most 255 bytes
constexpr const char *kSeparators = "\t =\r\n";
constexpr char kTempTemplate[] = "/vyr/tmp/tmpXXXXXX";
constexpr size_t kTempPathSize = 260;

using Line = std::array<char, kLineSize>;

// Key and value tokens of one piece; tokenizes a copy so the piece stays intact.
struct Entry {
    Line scratch{};
    const char *key = nullptr;
    const char *value = nullptr;

    explicit Entry(const char *piece)
    {
        str_cpy(scratch.data(), piece, scratch.size());
        if (scratch[0] == '#')
            return;
        char *save = nullptr;
        key = strtok_r(scratch.data(), kSeparators, &save);
        if (key != nullptr)
            value = strtok_r(nullptr, kSeparators, &save);
    }
    bool matches(const char *wanted) const
    {
        return key != nullptr && str_nocase_equal(key, wanted);
    }
};

// Scans the open file from its start for the first usable entry of key.
template <typename Accept>
int findValue(const char *key, Accept accept)
{
    if (g_configFile == nullptr)
        return 1;
    rewind(g_configFile);
    Line piece{};
    while (fgets(piece.data(), piece.size(), g_configFile) != nullptr) {
        Entry entry(piece.data());
        if (entry.value != nullptr && entry.matches(key) && accept(entry.value))
            return 0;
    }
    return 1;
}

void writeAll(int fd, const char *text, size_t length)
{
    // A short write leaves a truncated file behind; the result is not checked.
    [[maybe_unused]] ssize_t written = write(fd, text, length);
}

void writeAll(int fd, const char *text) { writeAll(fd, text, strlen(text)); }

void writeEntry(int fd, const char *key, const char *value)
{
    writeAll(fd, key);
    writeAll(fd, "=");
    writeAll(fd, value);
    writeAll(fd, "\n");
}

}  // namespace

extern "C" {

int vyrconfig_open(const char *path)
{
    if (path == nullptr || *path == '\0')
        return 1;
    // A path too long for g_configFileName is refused: kept cut, it would
    // send the writer's rename onto another file.
    if (strnlen(path, sizeof g_configFileName) == sizeof g_configFileName)
        return 1;
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return 2;
    vyrconfig_close();
    g_configFile = file;
    if (path != g_configFileName)
        str_cpy(g_configFileName, path, sizeof g_configFileName);
    return 0;
}

void vyrconfig_close(void)
{
    if (g_configFile != nullptr) {
        fclose(g_configFile);
        g_configFile = nullptr;
    }
}

int vyrconfig_get_string(const char *key, char *value, uint32_t size)
{
    return findValue(key, [&](const char *found) {
        str_cpy(value, found, size);
        return true;
    });
}

int vyrconfig_get_int(const char *key, int *value)
{
    return findValue(key, [&](const char *found) {
        if (!isnum(found))
            return false;
        *value = atoi(found);
        return true;
    });
}

int vyrconfig_set_string(const char *key, const char *value)
{
    return vyr::config::setStringThrough(kTempTemplate, key, value);
}

}  // extern "C"

namespace vyr::config {

int setStringThrough(const char *tempTemplate, const char *key, const char *value)
{
    if (g_configFile == nullptr)
        return 1;
    std::array<char, kTempPathSize> tempPath{};
    if (strnlen(tempTemplate, tempPath.size()) == tempPath.size())
        return 2;
    str_cpy(tempPath.data(), tempTemplate, tempPath.size());
    int tempFd = mkostemp(tempPath.data(), O_CLOEXEC);
    if (tempFd < 0)
        return 2;

    rewind(g_configFile);
    Line piece{};
    bool found = false;
    bool atLineStart = true;
    long start = 0;
    while (fgets(piece.data(), piece.size(), g_configFile) != nullptr) {
        // A piece's length comes from the stream position: a NUL byte ends
        // its tokens, but the copy keeps it and every byte after it.
        const long end = ftell(g_configFile);
        const size_t length = end > start ? static_cast<size_t>(end - start) : strlen(piece.data());
        start = end;
        Entry entry(piece.data());
        if (entry.matches(key)) {
            if (!atLineStart)
                writeAll(tempFd, "\n");
            writeEntry(tempFd, key, value);
            found = true;
            atLineStart = true;
            continue;
        }
        writeAll(tempFd, piece.data(), length);
        atLineStart = length > 0 && piece[length - 1] == '\n';
    }
    if (!found) {
        // The file's last line may lack its line end; the new entry gets a line of its own.
        if (!atLineStart)
            writeAll(tempFd, "\n");
        writeEntry(tempFd, key, value);
    }
    close(tempFd);
    vyrconfig_close();

    if (rename(tempPath.data(), g_configFileName) != 0) {
        vyrconfig_open(g_configFileName);
        return 3;
    }
    return vyrconfig_open(g_configFileName) == 0 ? 0 : 1;
}

}  // namespace vyr::config
