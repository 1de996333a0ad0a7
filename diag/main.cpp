// main.cpp - diag: writes the appliance's self-diagnostics report.
#include "diag.h"

#include <new>

int main(int argc, char **argv)
{
    // The run's one allocation: the options and their settings.
    auto *options = new (std::nothrow) DiagOptions;
    auto *settings = new (std::nothrow) DiagSettings;
    if (options == nullptr || settings == nullptr) {
        fputs("Unable to allocate memory for configuration. Exiting...\n", stderr);
        delete options;
        delete settings;
        g_diagOptions = nullptr;
        return 1;
    }
    initDiagOptions(options, settings);
    g_diagOptions = options;

    // The settings file first, so that the command line overrides its file.
    g_diagOptions->loadSettings(g_diagOptions);
    g_diagOptions->applyCommandLine(g_diagOptions, argc, argv);

    writeReport(settings->output);

    closeDiagOutput(settings);
    g_diagOptions = nullptr;
    delete options;
    delete settings;
    return 0;
}
