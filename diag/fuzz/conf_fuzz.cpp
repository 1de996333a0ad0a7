// conf_fuzz.cpp - the report's settings file, diag.conf, with arbitrary
// content. A "file" setting creates the report file it names; the run works
// in a directory of its own and leaves out inputs with a '/', so that every
// file named lands in it, and empties it after each input.
#include "diag.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace {

constexpr char kSettingsName[] = "diag.conf";

std::string g_dir;

void emptyDir()
{
    DIR *dir = opendir(".");
    if (dir == nullptr)
        __builtin_trap();
    while (const dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            unlink(entry->d_name);
    }
    closedir(dir);
}

void removeDir()
{
    emptyDir();
    rmdir(g_dir.c_str());
}

void enterDir()
{
    char dir[] = "/tmp/vyr-diag-fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0)
        abort();
    g_dir = dir;
    atexit(removeDir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (memchr(data, '/', size) != nullptr)
        return 0;
    if (g_dir.empty())
        enterDir();
    FILE *file = fopen(kSettingsName, "wbe");
    if (file == nullptr || fwrite(data, 1, size, file) != size || fclose(file) != 0)
        __builtin_trap();

    DiagOptions options{};
    DiagSettings settings{};
    initDiagOptions(&options, &settings);
    settings.settingsPath = kSettingsName;
    if (options.loadSettings(&options) != 1)
        __builtin_trap();
    const int flags = options.getFormatFlags(&options);
    if ((flags & ~(kFormatXml | kFormatHtml)) != 0 || settings.output == nullptr)
        __builtin_trap();
    closeDiagOutput(&settings);
    emptyDir();
    return 0;
}
