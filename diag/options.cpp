// options.cpp - the report's options: settings file, command line and output stream.
#include "diag.h"
#include "vyrbase.h"

#include <array>
#include <cstring>
#include <getopt.h>

DiagOptions *g_diagOptions = nullptr;

namespace {

constexpr int kLineSize = 256;  // lines are read in pieces of at most 255 characters
constexpr const char *kSeparators = "\t =\r\n";

constexpr std::array<option, 4> kLongOptions{{
    {"xml", no_argument, nullptr, 'x'},
    {"html", no_argument, nullptr, 'h'},
    {"file", required_argument, nullptr, 'f'},
    {nullptr, 0, nullptr, 0},
}};

// The report goes to path, created or emptied; to standard output when it
// cannot be opened. A file named before is closed: only the last one counts.
void openOutput(DiagSettings *settings, const char *path)
{
    closeDiagOutput(settings);
    FILE *file = fopen(path, "w+e");
    settings->output = file != nullptr ? file : stdout;
}

void setFlag(DiagSettings *settings, int flag, bool on)
{
    settings->formatFlags = on ? settings->formatFlags | flag : settings->formatFlags & ~flag;
}

void applySetting(DiagSettings *settings, const char *key, const char *value)
{
    if (str_equal(key, "html"))
        setFlag(settings, kFormatHtml, value[0] == '1');
    else if (str_equal(key, "xml"))
        setFlag(settings, kFormatXml, value[0] == '1');
    else if (str_equal(key, "file"))
        openOutput(settings, value);
}

}  // namespace

void initDiagOptions(DiagOptions *options, DiagSettings *settings)
{
    *settings = DiagSettings{.settingsPath = nullptr, .formatFlags = 0, .output = stdout};
    *options = DiagOptions{
        .loadSettings = loadSettings,
        .applyCommandLine = applyCommandLine,
        .getFormatFlags = getFormatFlags,
        .getSettingsPath = getSettingsPath,
        .settings = settings,
    };
}

void closeDiagOutput(DiagSettings *settings)
{
    if (settings->output != nullptr && settings->output != stdout)
        fclose(settings->output);
    settings->output = stdout;
}

int loadSettings(DiagOptions *options)
{
    FILE *file = fopen(getSettingsPath(options), "re");
    if (file == nullptr)
        return 0;
    std::array<char, kLineSize> line{};
    while (fgets(line.data(), line.size(), file) != nullptr) {
        if (line[0] == '#')
            continue;
        char *save = nullptr;
        const char *key = strtok_r(line.data(), kSeparators, &save);
        if (key == nullptr)
            continue;
        const char *value = strtok_r(nullptr, kSeparators, &save);
        if (value == nullptr)
            break;  // a key without a value ends the settings
        if (options != nullptr && options->settings != nullptr)
            applySetting(options->settings, key, value);
    }
    fclose(file);
    return 1;
}

int applyCommandLine(DiagOptions *options, int argc, char **argv)
{
    if (options == nullptr || options->settings == nullptr)
        return 0;
    DiagSettings *settings = options->settings;
    optind = 0;  // a fresh scan, whatever was parsed before
    int option = 0;
    while ((option = getopt_long(argc, argv, "xhf:", kLongOptions.data(), nullptr)) != -1) {
        switch (option) {
        case 'x':
            settings->formatFlags |= kFormatXml;
            break;
        case 'h':
            settings->formatFlags |= kFormatHtml;
            break;
        case 'f':
            openOutput(settings, optarg);
            break;
        default:
            break;  // getopt_long has reported it; parsing goes on
        }
    }
    return 0;
}

int getFormatFlags(DiagOptions *options)
{
    if (options == nullptr || options->settings == nullptr)
        return 0;
    return options->settings->formatFlags;
}

const char *getSettingsPath(DiagOptions *options)
{
    if (options == nullptr || options->settings == nullptr ||
        options->settings->settingsPath == nullptr)
        return kDiagSettingsPath;
    return options->settings->settingsPath;
}
