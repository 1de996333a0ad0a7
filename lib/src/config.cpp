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

// The rewritten settings before they replace the file: every write, the
// flush to disk and the close are checked, and the file is removed again
// unless kept, so a failure leaves neither a partial file nor a stray one.
class TempFile {
public:
    explicit TempFile(const char *tempTemplate)
    {
        if (strnlen(tempTemplate, path_.size()) == path_.size())
            return;
        str_cpy(path_.data(), tempTemplate, path_.size());
        fd_.reset(mkostemp(path_.data(), O_CLOEXEC));
        created_ = fd_.valid();
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile()
    {
        fd_.reset();
        if (created_ && !kept_)
            unlink(path_.data());
    }

    bool created() const { return created_; }
    const char *path() const { return path_.data(); }

    bool write(const char *text, size_t length) { return vyr::writeAll(fd_.get(), text, length); }
    bool write(const char *text) { return write(text, strlen(text)); }

    // Some file systems report a full disk only at the flush or the close.
    bool finish()
    {
        const bool flushed = fsync(fd_.get()) == 0;
        return close(fd_.release()) == 0 && flushed;
    }
    void keep() { kept_ = true; }

private:
    std::array<char, kTempPathSize> path_{};
    vyr::UniqueFd fd_;
    bool created_ = false;
    bool kept_ = false;
};

bool writeEntry(TempFile &temp, const char *key, const char *value)
{
    return temp.write(key) && temp.write("=") && temp.write(value) && temp.write("\n");
}

// Copies the open settings file into temp with key's lines replaced by the
// entry, or the entry appended when none matched. False when a read or a
// write failed, so the copy is not whole.
bool copyWithEntry(TempFile &temp, const char *key, const char *value)
{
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
        bool written = false;
        if (entry.matches(key)) {
            written = (atLineStart || temp.write("\n")) && writeEntry(temp, key, value);
            found = true;
            atLineStart = true;
        } else {
            written = temp.write(piece.data(), length);
            atLineStart = length > 0 && piece[length - 1] == '\n';
        }
        if (!written)
            return false;
    }
    if (ferror(g_configFile) != 0)
        return false;
    if (found)
        return true;
    // The file's last line may lack its line end; the new entry gets a line of its own.
    return (atLineStart || temp.write("\n")) && writeEntry(temp, key, value);
}

// Flushes the directory holding path, so that a rename into it survives a
// power cut.
bool syncDirectoryOf(const char *path)
{
    std::array<char, VYR_CONFIG_NAME_SIZE> dir{};
    str_cpy(dir.data(), path, dir.size());
    char *slash = strrchr(dir.data(), '/');
    if (slash == nullptr)
        str_cpy(dir.data(), ".", dir.size());
    else if (slash == dir.data())
        slash[1] = '\0';  // a file in the root directory
    else
        *slash = '\0';
    vyr::UniqueFd fd(open(dir.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && fsync(fd.get()) == 0;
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
        return VYR_CONFIG_NOT_OPEN;
    TempFile temp(tempTemplate);
    if (!temp.created())
        return VYR_CONFIG_NO_TEMP_FILE;
    if (!copyWithEntry(temp, key, value) || !temp.finish())
        return VYR_CONFIG_NOT_WRITTEN;
    vyrconfig_close();

    if (rename(temp.path(), g_configFileName) != 0) {
        vyrconfig_open(g_configFileName);
        return VYR_CONFIG_NOT_REPLACED;
    }
    temp.keep();
    const bool durable = syncDirectoryOf(g_configFileName);
    if (vyrconfig_open(g_configFileName) != 0)
        return VYR_CONFIG_NOT_OPEN;
    return durable ? VYR_CONFIG_WRITTEN : VYR_CONFIG_NOT_WRITTEN;
}

}  // namespace vyr::config
