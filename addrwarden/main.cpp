// main.cpp - addrwarden: keeps the appliance's network address on display
// line 0, polling every 10 seconds until SIGTERM.
#include "addrwarden.h"
#include "vyrbase.h"
#include "vyrutil.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr unsigned kPollSeconds = 10;

int g_running = 1;
// The pipeline's output; zero-filled once, then overwritten by each poll.
char g_line[kLineSize] = {};

// The line must not keep an address that nobody watches any more.
void onExit() { addDisplayLine(0, kNoNetwork); }

}  // namespace

int main()
{
    atexit(onExit);
    // Installed without restart, so SIGTERM cuts the sleep short.
    vyr::recordSignals(vyr::Reload::kNone);
    addDisplayLine(0, kNoNetwork);

    int shownState = vyr::kNothingShown;
    while (vyr::keepRunning(g_running)) {
        bool found = readFirstAddress(g_line);
        const char *text = lineAfterPoll(found ? g_line : nullptr, &shownState);
        if (text != nullptr)
            addDisplayLine(0, text);
        sleep(kPollSeconds);
    }
    return 0;
}
