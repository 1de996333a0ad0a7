// herald.cpp - vyr-herald, stand-in for the alert daemon: takes each alert
// from the mailbox as soon as it is posted, prints its time, level, source
// and message, optionally appends it as a JSON line to a file, and frees the
// mailbox (pending = 0) so the posting daemon never waits.
//
//   vyr-herald [-f FILE] [--interval MS]     until SIGTERM/SIGINT
#include "jsonline.h"
#include "vyrbase.h"
#include "vyrutil.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr long kDefaultIntervalMs = 50;

volatile sig_atomic_t g_running = 1;

void onStop(int) { g_running = 0; }

struct Taken {
    double time;
    int32_t level;
    std::array<char, VYR_ALERT_SOURCE_SIZE> source;
    std::array<char, VYR_ALERT_MESSAGE_SIZE> message;
};

// Copies a pending alert and frees the mailbox; false when none is pending.
bool take(ShmAlert *mailbox, Taken &alert)
{
    if (vyr::observe(mailbox->pending) == 0)
        return false;
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    alert.time = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    alert.level = vyr::observe(mailbox->level);
    for (size_t i = 0; i < alert.source.size(); ++i)
        alert.source[i] = vyr::observe(mailbox->source[i]);
    for (size_t i = 0; i < alert.message.size(); ++i)
        alert.message[i] = vyr::observe(mailbox->message[i]);
    alert.source.back() = '\0';
    alert.message.back() = '\0';
    vyr::publish(mailbox->pending, 0);
    return true;
}

void report(const Taken &alert, int recordFd)
{
    std::array<char, 32> when{};
    auto seconds = static_cast<time_t>(alert.time);
    tm local = {};
    localtime_r(&seconds, &local);
    strftime(when.data(), when.size(), "%Y-%m-%d %H:%M:%S", &local);
    printf("%s level %d %s: %s\n", when.data(), alert.level, alert.source.data(),
           alert.message.data());
    fflush(stdout);
    if (recordFd < 0)
        return;
    vyrtools::JsonLine line;
    line.field("time", alert.time);
    line.field("level", static_cast<int64_t>(alert.level));
    line.field("source", alert.source.data(), alert.source.size());
    line.field("message", alert.message.data(), alert.message.size());
    if (line.finish(true))
        vyrtools::writeRecord(recordFd, line);
}

}  // namespace

int main(int argc, char **argv)
{
    const char *recordPath = nullptr;
    long intervalMs = kDefaultIntervalMs;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-f") == 0 && i + 1 < argc) {
            recordPath = argv[++i];
        } else if (strcmp(argv[i], "--interval") == 0 && i + 1 < argc && atol(argv[i + 1]) > 0) {
            intervalMs = atol(argv[++i]);
        } else {
            fprintf(stderr, "usage: vyr-herald [-f FILE] [--interval MS]\n");
            return 2;
        }
    }
    vyr::UniqueFd records;
    if (recordPath != nullptr) {
        records.reset(open(recordPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!records.valid()) {
            fprintf(stderr, "vyr-herald: %s: %s\n", recordPath, strerror(errno));
            return 1;
        }
    }
    ShmAlert *mailbox = getShmAlert();
    if (mailbox == nullptr) {
        fprintf(stderr, "vyr-herald: cannot attach the alert mailbox\n");
        return 1;
    }
    vyr::catchSignal(SIGTERM, onStop);
    vyr::catchSignal(SIGINT, onStop);
    Taken alert{};
    while (g_running) {
        if (take(mailbox, alert)) {
            report(alert, records.get());
            continue;
        }
        timespec pause = {intervalMs / 1000, (intervalMs % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return 0;
}
