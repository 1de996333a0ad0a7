// edge_latency.cpp - how late the pulse daemon's stamp follows a DSR edge on
// a simulated port: the floor of the whole simulation, measured with the
// daemon's own wait sequence (a one-second alarm without SA_RESTART,
// TIOCMIWAIT on DSR, the alarm's default restored and cancelled, then
// gettimeofday), at normal and at real-time priority, idle and with both
// cores busy. Runs in private namespaces (it creates /dev/ttyS0); use
// bench/edge_latency/run.
#include "simtable.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr char kPort[] = "ttyS0";
constexpr int kMaxEdges = 1 << 16;
// Edges come at random 30 to 70 ms apart by default, so no wake-up is ever
// mistaken for the next edge's and the pulse's phase against the scheduler's
// tick varies. A mean gap given on the command line (satrefd sleeps about a
// second between pulses) varies by a fifth either way.
struct Gaps {
    long minUs = 30000;
    long spreadUs = 40000;
};
// The edge source stands in for hardware: above everything measured.
constexpr int kGeneratorPriority = 98;
constexpr int kBusyProcesses = 2;

// Edge k (the k-th change of DSR) happened at edges[k], CLOCK_REALTIME in ns.
struct EdgeLog {
    volatile int64_t edges[kMaxEdges];
};

void onAlarm(int) {}

int64_t toNs(const timeval &tv)
{
    return static_cast<int64_t>(tv.tv_sec) * 1000000000 + static_cast<int64_t>(tv.tv_usec) * 1000;
}

void setPriority(int policy, int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    if (sched_setscheduler(0, policy, &param) != 0)
        perror("edge-latency: sched_setscheduler");
}

[[noreturn]] void generate(serialsim::PortEntry &port, EdgeLog *log, Gaps gaps)
{
    setPriority(SCHED_FIFO, kGeneratorPriority);
    srand(static_cast<unsigned>(getpid()));
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (uint32_t level = 0;; level ^= serialsim::kLineDsr) {
        long gap = gaps.minUs + rand() % gaps.spreadUs;
        next.tv_nsec += gap * 1000;
        next.tv_sec += next.tv_nsec / 1000000000;
        next.tv_nsec %= 1000000000;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        uint32_t count = port.dsr.load() + 1;
        log->edges[count % kMaxEdges] = serialsim::realtimeNs();
        serialsim::setLines(port, serialsim::kLineDsr, level ^ serialsim::kLineDsr);
    }
}

pid_t startProcess(void (*body)())
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

void spin()
{
    for (;;)
        asm volatile("" ::: "memory");
}

// One wait as the daemon does it; the stamp, or -1 when the alarm ended it.
int64_t waitForEdge(int fd)
{
    struct sigaction action {};
    action.sa_handler = onAlarm;
    sigaction(SIGALRM, &action, nullptr);
    alarm(1);
    int rc = ioctl(fd, TIOCMIWAIT, TIOCM_DSR);
    signal(SIGALRM, SIG_DFL);
    alarm(0);
    timeval now{};
    gettimeofday(&now, nullptr);
    return rc == 0 ? toNs(now) : -1;
}

struct Figures {
    double median, p99, max;
    int samples, missed;
};

Figures measure(int fd, const EdgeLog *log, int samples)
{
    std::vector<double> latencies;
    int missed = 0;
    while (static_cast<int>(latencies.size()) < samples) {
        int64_t stamp = waitForEdge(fd);
        serial_icounter_struct counts{};
        if (stamp < 0 || ioctl(fd, TIOCGICOUNT, &counts) != 0) {
            ++missed;
            continue;
        }
        // The edge that woke us, unless another has come since: then the one before.
        int64_t edge = log->edges[static_cast<uint32_t>(counts.dsr) % kMaxEdges];
        if (edge > stamp)
            edge = log->edges[static_cast<uint32_t>(counts.dsr - 1) % kMaxEdges];
        latencies.push_back(static_cast<double>(stamp - edge) / 1e6);
    }
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
        return latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))];
    };
    return {.median = at(0.5),
            .p99 = at(0.99),
            .max = latencies.back(),
            .samples = samples,
            .missed = missed};
}

int runPortTool()
{
    char path[] = VYR_SIM_DIR "/vyr-port";
    char name[sizeof kPort];
    memcpy(name, kPort, sizeof kPort);
    char *argv[] = {path, name, nullptr};
    pid_t pid = -1;
    int status = 0;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    int samples = argc > 1 ? atoi(argv[1]) : 500;
    long meanGapMs = argc > 2 ? atol(argv[2]) : 0;
    if (samples < 10 || argc > 3 || (argc > 2 && (meanGapMs < 10 || meanGapMs > 10000))) {
        fprintf(stderr, "usage: edge-latency [SAMPLES >= 10 [MEAN_GAP_MS 10..10000]]"
                        "  (inside private namespaces: bench/edge_latency/run)\n");
        return 2;
    }
    Gaps gaps;
    if (meanGapMs > 0)
        gaps = Gaps{meanGapMs * 800, meanGapMs * 400};
    if (runPortTool() != 0)
        return 1;
    serialsim::Table *table = serialsim::attachTable(false);
    serialsim::PortEntry *port = table ? serialsim::findPort(*table, kPort) : nullptr;
    int fd = open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    auto *log = static_cast<EdgeLog *>(
        mmap(nullptr, sizeof(EdgeLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (port == nullptr || fd < 0 || log == MAP_FAILED) {
        fprintf(stderr, "edge-latency: no simulated port: %s\n", strerror(errno));
        return 1;
    }
    pid_t generator = fork();
    if (generator == 0)
        generate(*port, log, gaps);

    printf("edge to gettimeofday after TIOCMIWAIT, %d samples each, gaps %ld-%ld ms, ms\n", samples,
           gaps.minUs / 1000, (gaps.minUs + gaps.spreadUs) / 1000);
    printf("%-10s %-5s %8s %8s %8s %7s\n", "priority", "load", "median", "p99", "max", "missed");
    const struct {
        const char *name;
        int policy;
        int priority;
    } priorities[] = {{"normal", SCHED_OTHER, 0},
                      {"SCHED_FIFO", SCHED_FIFO, sched_get_priority_max(SCHED_FIFO)}};
    for (bool busy : {false, true}) {
        std::vector<pid_t> load;
        for (int i = 0; busy && i < kBusyProcesses; ++i)
            load.push_back(startProcess(spin));
        for (const auto &p : priorities) {
            setPriority(p.policy, p.priority);
            Figures f = measure(fd, log, samples);
            printf("%-10s %-5s %8.3f %8.3f %8.3f %7d\n", p.name, busy ? "busy" : "idle", f.median,
                   f.p99, f.max, f.missed);
            fflush(stdout);
        }
        setPriority(SCHED_OTHER, 0);
        for (pid_t pid : load) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    kill(generator, SIGKILL);
    waitpid(generator, nullptr, 0);
    return 0;
}
