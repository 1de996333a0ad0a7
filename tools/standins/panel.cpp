// panel.cpp - vyr-panel, stand-in for the front-panel daemon: draws the six
// display lines as the 6x20 panel and takes each new text (clears updated).
//
//   vyr-panel --once            draw the panel once
//   vyr-panel [--interval MS]   redraw on every change until SIGTERM/SIGINT;
//                               in place on a terminal, else a time-stamped
//                               snapshot per change
#include "vyrbase.h"
#include "vyrutil.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

constexpr int kWidth = VYR_DISPLAY_TEXT_SIZE - 1;
constexpr long kDefaultIntervalMs = 200;

using Panel = std::array<std::array<char, VYR_DISPLAY_TEXT_SIZE>, VYR_DISPLAY_LINES>;

volatile sig_atomic_t g_running = 1;

void onStop(int) { g_running = 0; }

// Takes every line: a new text's flag is cleared before its text is read, so
// a text written meanwhile is flagged again and drawn next time. Returns
// whether any line was new.
bool takeLines(Panel &panel)
{
    bool changed = false;
    for (uint32_t i = 0; i < VYR_DISPLAY_LINES; ++i) {
        ShmDisplayLine *line = getShmDisp(i);
        if (line == nullptr)
            continue;
        if (vyr::observe(line->updated) != 0) {
            vyr::publish(line->updated, 0);
            changed = true;
        }
        for (int c = 0; c < kWidth; ++c)
            panel[i][c] = vyr::observe(line->text[c]);
        panel[i][kWidth] = '\0';
    }
    return changed;
}

void draw(const Panel &panel)
{
    std::array<char, kWidth + 1> border{};
    border.fill('-');
    border[kWidth] = '\0';
    printf("+%s+\n", border.data());
    for (const auto &text : panel) {
        std::array<char, kWidth + 1> shown{};
        shown.fill(' ');
        shown[kWidth] = '\0';
        for (int c = 0; c < kWidth && text[c] != '\0'; ++c) {
            auto byte = static_cast<unsigned char>(text[c]);
            shown[c] = byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '?';
        }
        printf("|%s|\n", shown.data());
    }
    printf("+%s+\n", border.data());
}

void stamp()
{
    std::array<char, 32> when{};
    time_t now = time(nullptr);
    tm local = {};
    localtime_r(&now, &local);
    strftime(when.data(), when.size(), "%Y-%m-%d %H:%M:%S", &local);
    printf("%s\n", when.data());
}

void sleepMs(long ms)
{
    timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

}  // namespace

int main(int argc, char **argv)
{
    bool once = false;
    long intervalMs = kDefaultIntervalMs;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--once") == 0) {
            once = true;
        } else if (strcmp(argv[i], "--interval") == 0 && i + 1 < argc && atol(argv[i + 1]) > 0) {
            intervalMs = atol(argv[++i]);
        } else {
            fprintf(stderr, "usage: vyr-panel [--once] [--interval MS]\n");
            return 2;
        }
    }
    Panel panel{};
    if (once) {
        takeLines(panel);
        draw(panel);
        return 0;
    }
    vyr::catchSignal(SIGTERM, onStop);
    vyr::catchSignal(SIGINT, onStop);
    bool terminal = isatty(STDOUT_FILENO) != 0;
    bool first = true;
    while (g_running) {
        if (takeLines(panel) || first) {
            if (terminal)
                fputs("\033[H\033[J", stdout);
            else
                stamp();
            draw(panel);
            fflush(stdout);
            first = false;
        }
        sleepMs(intervalMs);
    }
    return 0;
}
