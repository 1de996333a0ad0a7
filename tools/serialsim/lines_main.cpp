// lines_main.cpp - vyr-lines: shows or sets the modem-status lines of a
// simulated serial port, at once or as a timed scenario.
#include "lines.h"
#include "simtable.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// One byte is kept for the terminator, so a script may hold at most 65534 bytes; readScript
// rejects a file that fills the rest.
constexpr size_t kScriptSize = size_t{64} * 1024;
serialsim::ScriptStep g_steps[serialsim::kMaxScriptSteps];
char g_script[kScriptSize];

int usage()
{
    fprintf(stderr,
            "usage: vyr-lines PORT                   show dsr, dcd, cts, ri\n"
            "       vyr-lines PORT LINE=0|1...       set lines (dsr, dcd, cts, ri)\n"
            "       vyr-lines PORT --script FILE|-   run timed steps '<seconds> LINE=0|1...'\n");
    return 2;
}

int readScript(const char *path)
{
    FILE *file = strcmp(path, "-") == 0 ? stdin : fopen(path, "r");
    if (file == nullptr)
        return -1;
    size_t length = fread(g_script, 1, sizeof g_script - 1, file);
    // fread stops at the buffer's limit without looking further, so a file that exactly fills it
    // is still reported as EFBIG.
    bool complete = feof(file) != 0;
    // Standard input, read for "-", is left open.
    if (file != stdin)
        fclose(file);
    g_script[length] = '\0';
    if (!complete) {
        errno = EFBIG;
        return -1;
    }
    return 0;
}

int runScript(serialsim::PortEntry &port, const char *path)
{
    char err[256];
    if (readScript(path) != 0) {
        fprintf(stderr, "vyr-lines: cannot read %s: %s\n", path, strerror(errno));
        return 1;
    }
    int count =
        serialsim::parseScript(g_script, g_steps, serialsim::kMaxScriptSteps, err, sizeof err);
    if (count < 0) {
        fprintf(stderr, "vyr-lines: %s: %s\n", path, err);
        return 2;
    }
    // Each step's deadline is its offset from this one monotonic start, so time spent on earlier
    // steps does not delay later ones and wall-clock changes do not move them.
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 0; i < count; ++i) {
        int64_t at =
            static_cast<int64_t>(start.tv_sec) * 1000000000 + start.tv_nsec + g_steps[i].atNs;
        timespec when{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
        // clock_nanosleep returns the error number instead of setting errno; the sleep restarts
        // after a signal, and a deadline already past returns at once.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
        }
        serialsim::setLines(port, g_steps[i].change.mask, g_steps[i].change.value);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    serialsim::Table *table = serialsim::attachTable(false);
    // A missing table and an unknown port get the same message and exit status 1.
    serialsim::PortEntry *port = table ? serialsim::findPort(*table, argv[1]) : nullptr;
    if (port == nullptr) {
        fprintf(stderr, "vyr-lines: no simulated serial port %s\n", argv[1]);
        return 1;
    }
    if (argc == 2) {
        char text[64];
        serialsim::formatLines(port->lines.load(), text, sizeof text);
        printf("%s\n", text);
        return 0;
    }
    // --script must be the only word after the port.
    if (strcmp(argv[2], "--script") == 0)
        return argc == 4 ? runScript(*port, argv[3]) : usage();
    serialsim::LineChange change;
    char err[256];
    // Every word is parsed before any line changes, so one bad word leaves the port as it was.
    for (int i = 2; i < argc; ++i) {
        if (serialsim::parseAssignment(argv[i], &change, err, sizeof err) != 0) {
            fprintf(stderr, "vyr-lines: %s\n", err);
            return 2;
        }
    }
    serialsim::setLines(*port, change.mask, change.value);
    return 0;
}
