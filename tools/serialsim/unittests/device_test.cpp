// device_test.cpp - the simulated devices as the daemons meet them: the
// emulated modem-status ioctls, console tones and the receiver simulator.
// Runs in private namespaces, where it creates /dev/ttyS0, /dev/ttyS1 and
// /dev/tty0 with the real tools.
#include "simproc.h"
#include "simstate.h"
#include "simtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/kd.h>
#include <linux/serial.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn so each tool inherits this process's environment, including
// VYRSIM_SERIAL_STAT while a test has it set.
extern char **environ;

namespace {

constexpr int64_t kSecondNs = 1000000000;
// Time one byte takes on the wire: 10 bits at 4800 baud, about 2.08 ms, so an 80-byte sentence
// needs about 0.167 s.
constexpr double kByteSeconds = 10.0 / 4800;
// Generous: the machine is small and shared.
constexpr int kTimeoutMs = 10000;

// Reads CLOCK_REALTIME, the same clock as the stamps in the edge log, so a value divided by
// kSecondNs compares directly with an Edge's at.
int64_t nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kSecondNs + ts.tv_nsec;
}

// Runs a simulation tool and returns its exit status; its output goes to out.
int runTool(std::vector<std::string> args, std::string *out = nullptr)
{
    // posix_spawn does not search PATH, so the bare tool name is replaced by its full path under
    // VYR_SIM_DIR.
    args[0] = std::string(VYR_SIM_DIR) + "/" + args[0];
    std::vector<char *> argv;
    // argv points into the strings of args, which stay alive and unchanged until the spawn is
    // done.
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    // Both ends close on exec; the dup2 copy onto fd 1 does not carry the flag, so the child keeps
    // the pipe only as its stdout.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout is captured; the child's stderr stays the test's own.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read loop below would never see end of file.
    close(pipeFds[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    // Reads until every holder of the write end has closed it; skipped entirely when the spawn
    // failed.
    while (rc == 0 && (n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    // A failed spawn or failed reap gives -1 before out is touched, so out is only written for a
    // tool that really ran.
    if (rc != 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    if (out)
        *out = text;
    // A tool killed by a signal also reports -1, which no test expects as an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string &path)
{
    // A missing or unreadable file gives an empty string rather than an error.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs = kTimeoutMs)
{
    // Polls every 10 ms and checks once more after the time is up, so a condition met during the
    // last sleep still counts; a timeout of 0 means a single check.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (done())
            return true;
        usleep(10000);
    }
    return done();
}

// True while pid is blocked in a futex wait, which is where a modem-status
// wait sleeps.
bool blockedInFutex(pid_t pid)
{
    // /proc/<pid>/syscall starts with the number of the call the task is blocked in; rfind at
    // position 0 is a prefix test, and the trailing space keeps a longer number that merely starts
    // with the same digits from matching.
    std::string text = readFile("/proc/" + std::to_string(pid) + "/syscall");
    return text.rfind(std::to_string(SYS_futex) + " ", 0) == 0;
}

void setLines(const char *port, std::initializer_list<const char *> words)
{
    std::vector<std::string> args{"vyr-lines", port};
    args.insert(args.end(), words.begin(), words.end());
    // A fatal assertion here only leaves this helper; the calling test carries on after it.
    ASSERT_EQ(runTool(args), 0);
}

int openPort(const char *name, int flags = O_RDWR)
{
    // O_NOCTTY keeps a terminal opened by the tests from becoming their controlling terminal.
    return open((std::string("/dev/") + name).c_str(), flags | O_NOCTTY | O_CLOEXEC);
}

int modemBits(int fd)
{
    // Starts at -1 so a failed ioctl cannot be mistaken for a valid set of bits.
    int bits = -1;
    EXPECT_EQ(ioctl(fd, TIOCMGET, &bits), 0) << strerror(errno);
    return bits;
}

// The devices every test meets, made once for the whole program.
class Devices : public ::testing::Environment {
public:
    // Registers ttyS0 and ttyS1 as serial ports and tty0 as the console before the first test
    // runs.
    void SetUp() override
    {
        ASSERT_EQ(runTool({"vyr-port", "ttyS0"}), 0);
        ASSERT_EQ(runTool({"vyr-port", "ttyS1"}), 0);
        ASSERT_EQ(runTool({"vyr-port", "--console", "tty0"}), 0);
    }
};

// The initializer registers the environment while the program loads; googletest owns and deletes
// it.
const auto *g_devices = ::testing::AddGlobalTestEnvironment(new Devices);

// A child that does one modem-status wait on a port per request, the way
// the daemon does: optionally with a signal handler and an alarm.
class Waiter {
public:
    // kRestart installs the empty handler with SA_RESTART, kNoRestart installs it without, kNone
    // puts back the default action.
    enum Handler { kNone, kRestart, kNoRestart };
    struct Request {
        // Handed to TIOCMIWAIT by value, as that request expects.
        unsigned long mask;
        Handler handler;
        // Seconds until SIGALRM; 0 sets no alarm.
        unsigned alarmSeconds;
    };
    struct Result {
        int rc;
        // errno of a failed wait, 0 when rc is 0.
        int error;
        // TIOCMGET read just after the wait returned, showing the line levels the wake left
        // behind.
        int bitsAfter;
        int64_t endedNs;  // when the wait returned
    };

    // Requests travel down toChild and results come back up toParent.
    explicit Waiter(const char *port)
    {
        int toChild[2];
        int toParent[2];
        if (pipe(toChild) != 0 || pipe(toParent) != 0)
            return;
        // serve never returns, so everything below the if runs in the parent only.
        pid_ = fork();
        if (pid_ == 0) {
            close(toChild[1]);
            close(toParent[0]);
            serve(port, toChild[0], toParent[1]);
        }
        close(toChild[0]);
        close(toParent[1]);
        // The parent keeps only the write end for requests and the read end for results.
        requests_ = toChild[1];
        results_ = toParent[0];
    }
    ~Waiter()
    {
        // SIGKILL also ends a child still sleeping in a wait; it is reaped before the pipes close.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(requests_);
        close(results_);
    }

    pid_t pid() const { return pid_; }

    // Starts a wait and returns once the child sleeps in it.
    void start(Request request)
    {
        // A request is far smaller than PIPE_BUF, so one write delivers it whole.
        ASSERT_EQ(write(requests_, &request, sizeof request), static_cast<ssize_t>(sizeof request));
        // Before a request arrives the child sleeps in read, not in a futex, so this tells the two
        // apart; a line change made after start returns therefore cannot slip in before the wait.
        ASSERT_TRUE(waitUntil([this] { return blockedInFutex(pid_); })) << "the wait never began";
    }

    // The wait's result, or false when it has not ended within timeoutMs.
    bool result(Result *out, int timeoutMs = kTimeoutMs)
    {
        pollfd fd{results_, POLLIN, 0};
        // A short timeout is how a test checks that a wait still sleeps: no result within it means
        // false.
        if (poll(&fd, 1, timeoutMs) != 1)
            return false;
        return read(results_, out, sizeof *out) == static_cast<ssize_t>(sizeof *out);
    }

private:
    // Does nothing; having a handler makes the signal interrupt the wait instead of killing the
    // child.
    static void onSignal(int) {}

    [[noreturn]] static void serve(const char *port, int requests, int results)
    {
        // One descriptor, opened once, serves every request of this child.
        int fd = openPort(port);
        Request request{};
        // Ends when the parent closes its end and read returns 0 or less than a full request.
        while (read(requests, &request, sizeof request) == static_cast<ssize_t>(sizeof request)) {
            struct sigaction action {};
            // SIGUSR1 and SIGALRM share one disposition; with kNone either of them would kill the
            // child.
            action.sa_handler = request.handler == kNone ? SIG_DFL : onSignal;
            action.sa_flags = request.handler == kRestart ? SA_RESTART : 0;
            for (int sig : {SIGUSR1, SIGALRM})
                sigaction(sig, &action, nullptr);
            // Armed right before the wait and cancelled after it, so a leftover alarm never
            // reaches the next request.
            alarm(request.alarmSeconds);
            Result result{};
            result.rc = ioctl(fd, TIOCMIWAIT, request.mask);
            // Stamped first thing after the return so endedNs is close to the wake for comparison
            // with the edge log.
            result.endedNs = nowNs();
            // errno is saved before alarm and TIOCMGET have a chance to change it.
            result.error = result.rc == 0 ? 0 : errno;
            alarm(0);
            ioctl(fd, TIOCMGET, &result.bitsAfter);
            // Stops when the parent no longer reads results.
            if (write(results, &result, sizeof result) != static_cast<ssize_t>(sizeof result))
                break;
        }
        // _exit skips the parent's exit handlers and googletest's teardown inside the child.
        _exit(0);
    }

    pid_t pid_ = -1;
    int requests_ = -1;
    int results_ = -1;
};

TEST(Devices, ModemWaitEndsOnEveryChangeOfAMaskedLineOnly)
{
    // All four lines start off, so the first case's dsr=1 really changes DSR.
    setLines("ttyS1", {"dsr=0", "dcd=0", "cts=0", "ri=0"});
    Waiter waiter("ttyS1");
    struct Case {
        unsigned long mask;
        const char *change;
        bool wakes;
    } cases[] = {
        {TIOCM_DSR, "dsr=1", true},
        {TIOCM_DSR, "dsr=0", true},
        {TIOCM_DSR, "dcd=1", false},
        {TIOCM_DSR, "cts=1", false},
        {TIOCM_DSR, "ri=1", false},
        {TIOCM_DSR, "dsr=1", true},  // ends the wait the three changes above left asleep
        {TIOCM_CD, "dcd=0", true},
        {TIOCM_CD | TIOCM_CTS, "cts=0", true},
        // A 16550 counts the trailing edge of the ring indicator only.
        {TIOCM_RNG, "ri=0", true},
        {TIOCM_RNG, "ri=1", false},
        {TIOCM_RNG, "ri=0", true},
        {TIOCM_DSR, "dsr=1", false},  // already set: no change, no wake
        {TIOCM_DSR, "dsr=0", true},
    };
    // A wait that did not end stays pending into the next case, which then sends no new request:
    // the dcd, cts and ri=1 cases leave the DSR wait asleep until the following dsr=1 ends it.
    bool waiting = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        if (!waiting)
            waiter.start({c.mask, Waiter::kNone, 0});
        setLines("ttyS1", {c.change});
        Waiter::Result result{};
        // Cases that must not wake get only 300 ms to prove it.
        bool ended = waiter.result(&result, c.wakes ? kTimeoutMs : 300);
        ASSERT_EQ(ended, c.wakes);
        waiting = !ended;
        if (ended) {
            EXPECT_EQ(result.rc, 0) << strerror(result.error);
        }
    }
}

TEST(Devices, SignalsEndTheWaitOnlyWithoutRestart)
{
    // DSR starts off so the later dsr=1 is an edge.
    setLines("ttyS1", {"dsr=0"});
    Waiter waiter("ttyS1");
    Waiter::Result result{};

    // The handler allows restarting: the wait goes on until the edge.
    waiter.start({TIOCM_DSR, Waiter::kRestart, 0});
    // The handler runs with SA_RESTART, so the wait resumes instead of returning; 500 ms without a
    // result shows that.
    kill(waiter.pid(), SIGUSR1);
    EXPECT_FALSE(waiter.result(&result, 500));
    // The restarted wait has to be asleep again before the edge, or the change could land while no
    // wait is watching.
    ASSERT_TRUE(waitUntil([&] { return blockedInFutex(waiter.pid()); }));
    setLines("ttyS1", {"dsr=1"});
    ASSERT_TRUE(waiter.result(&result));
    EXPECT_EQ(result.rc, 0);
    EXPECT_TRUE(result.bitsAfter & TIOCM_DSR);

    // Without SA_RESTART the interrupted wait fails.
    waiter.start({TIOCM_DSR, Waiter::kNoRestart, 0});
    kill(waiter.pid(), SIGUSR1);
    ASSERT_TRUE(waiter.result(&result));
    EXPECT_EQ(result.rc, -1);
    EXPECT_EQ(result.error, EINTR);

    // The daemon's guard: a one-second alarm ends a wait that sees no edge.
    int64_t started = nowNs();
    // A one-second alarm with no edge; 900000000 ns, 0.9 s, leaves room for clock jitter.
    waiter.start({TIOCM_DSR, Waiter::kNoRestart, 1});
    ASSERT_TRUE(waiter.result(&result));
    EXPECT_EQ(result.rc, -1);
    EXPECT_EQ(result.error, EINTR);
    EXPECT_GE(nowNs() - started, 900000000);
}

TEST(Devices, ModemBitsFollowTheLineSetter)
{
    // A read-only descriptor is enough for TIOCMGET.
    int fd = openPort("ttyS1", O_RDONLY);
    ASSERT_GE(fd, 0);
    struct Case {
        std::initializer_list<const char *> words;
        int bits;
        const char *shown;
    } cases[] = {
        {{"dsr=0", "dcd=0", "cts=0", "ri=0"}, 0, "dsr=0 dcd=0 cts=0 ri=0"},
        {{"dsr=1", "dcd=1"}, TIOCM_DSR | TIOCM_CAR, "dsr=1 dcd=1 cts=0 ri=0"},
        {{"dsr=0"}, TIOCM_CAR, "dsr=0 dcd=1 cts=0 ri=0"},
        {{"cts=1", "ri=1", "dcd=0"}, TIOCM_CTS | TIOCM_RI, "dsr=0 dcd=0 cts=1 ri=1"},
    };
    for (const Case &c : cases) {
        setLines("ttyS1", c.words);
        EXPECT_EQ(modemBits(fd), c.bits);
        std::string shown;
        // With no words vyr-lines prints all four lines in the fixed order dsr, dcd, cts, ri.
        EXPECT_EQ(runTool({"vyr-lines", "ttyS1"}, &shown), 0);
        EXPECT_EQ(shown, std::string(c.shown) + "\n");
    }
    close(fd);

    std::string ignored;
    // An unregistered port exits with 1, a value other than 0 or 1 with 2.
    EXPECT_EQ(runTool({"vyr-lines", "ttyS9", "dsr=1"}, &ignored), 1);
    EXPECT_EQ(runTool({"vyr-lines", "ttyS1", "dsr=on"}, &ignored), 2);
}

TEST(Devices, ScenarioStepsHappenInOrderAndOnTime)
{
    setLines("ttyS1", {"dsr=0", "dcd=0", "cts=0", "ri=0"});
    // Each line of the script is a time in seconds followed by line words; the steps here come at
    // 0, 0.3 and 0.6 s.
    std::ofstream("/run/scenario") << "0 dsr=1 dcd=1\n0.3 dsr=0\n0.6 dsr=1\n";
    int fd = openPort("ttyS1", O_RDONLY);
    serial_icounter_struct before{};
    serial_icounter_struct after{};
    ASSERT_EQ(ioctl(fd, TIOCGICOUNT, &before), 0);
    int64_t started = nowNs();
    // runTool waits for the tool to exit, so the script has played through when it returns.
    ASSERT_EQ(runTool({"vyr-lines", "ttyS1", "--script", "/run/scenario"}), 0);
    EXPECT_GE(nowNs() - started, 600000000);
    ASSERT_EQ(ioctl(fd, TIOCGICOUNT, &after), 0);
    // DSR went 0→1→0→1, three transitions; DCD went 0→1 once.
    EXPECT_EQ(after.dsr - before.dsr, 3);
    EXPECT_EQ(after.dcd - before.dcd, 1);
    EXPECT_EQ(modemBits(fd), TIOCM_DSR | TIOCM_CAR);
    close(fd);
}

TEST(Devices, TransitionCountsFollowEveryChange)
{
    setLines("ttyS1", {"dsr=0", "dcd=0", "cts=0", "ri=0"});
    int fd = openPort("ttyS1");
    serial_icounter_struct before{};
    serial_icounter_struct after{};
    ASSERT_EQ(ioctl(fd, TIOCGICOUNT, &before), 0);
    // Trace: DSR 0→1 and RI up (a leading edge, not counted), DSR 1→0 and DCD 0→1, DSR 0→1 and RI
    // down (counted), then nothing changes; DSR 3, DCD 1, RI 1, CTS 0.
    for (auto words : {std::initializer_list<const char *>{"dsr=1", "ri=1"},
                       {"dsr=0", "dcd=1"},
                       {"dsr=1", "ri=0"},
                       {"dsr=1", "dcd=1"}})
        setLines("ttyS1", words);
    ASSERT_EQ(ioctl(fd, TIOCGICOUNT, &after), 0);
    EXPECT_EQ(after.dsr - before.dsr, 3);
    EXPECT_EQ(after.dcd - before.dcd, 1);
    EXPECT_EQ(after.rng - before.rng, 1);
    EXPECT_EQ(after.cts - before.cts, 0);
    close(fd);
}

// A pulse narrower than any reader: both transitions counted, the level as
// it was, and the wait ends.
TEST(Devices, FlashedLinesCountBothEdgesAndKeepTheirLevel)
{
    // CTS starts on so the flash also covers a line high before the pulse.
    setLines("ttyS1", {"dsr=0", "dcd=0", "cts=1", "ri=0"});
    // Maps the table that already exists without creating it, so this process changes the lines
    // itself.
    serialsim::Table *table = serialsim::attachTable(false);
    ASSERT_NE(table, nullptr);
    serialsim::PortEntry *port = serialsim::findPort(*table, "ttyS1");
    ASSERT_NE(port, nullptr);
    int fd = openPort("ttyS1");
    Waiter waiter("ttyS1");
    serial_icounter_struct before{};
    serial_icounter_struct after{};
    ASSERT_EQ(ioctl(fd, TIOCGICOUNT, &before), 0);

    waiter.start({TIOCM_DSR, Waiter::kNone, 0});
    // DCD is left out of the mask and must keep its count.
    serialsim::flashLines(*port, serialsim::kLineDsr | serialsim::kLineCts | serialsim::kLineRi);
    Waiter::Result result{};
    ASSERT_TRUE(waiter.result(&result));
    EXPECT_EQ(result.rc, 0);
    EXPECT_EQ(result.bitsAfter, TIOCM_CTS) << "every line back where it was";
    ASSERT_EQ(ioctl(fd, TIOCGICOUNT, &after), 0);
    EXPECT_EQ(after.dsr - before.dsr, 2);
    EXPECT_EQ(after.cts - before.cts, 2);
    // RI rises and falls in the same update, and only the falling edge adds to rng.
    EXPECT_EQ(after.rng - before.rng, 1) << "the trailing edge of RI only";
    EXPECT_EQ(after.dcd - before.dcd, 0);

    // A wait on a line the pulse left alone sleeps on.
    waiter.start({TIOCM_CD, Waiter::kNone, 0});
    // A flash of DSR alone must not end a wait on DCD; the later dcd=1 then does.
    serialsim::flashLines(*port, serialsim::kLineDsr);
    EXPECT_FALSE(waiter.result(&result, 300));
    setLines("ttyS1", {"dcd=1"});
    ASSERT_TRUE(waiter.result(&result));
    // Unmaps the table mapping made by attachTable above.
    munmap(table, sizeof *table);
    close(fd);
}

// Whatever the emulation does not own behaves as the kernel makes it.
TEST(Devices, OtherDescriptorsAndRequestsPassThrough)
{
    // An unregistered pty, a regular file, the console and a registered port: the emulation owns
    // only some requests on the last two.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int plainPty = open(ptsname(master), O_RDWR | O_NOCTTY);
    int file = open("/proc/self/stat", O_RDONLY);
    int console = openPort("tty0", O_WRONLY);
    int port = openPort("ttyS0");
    ASSERT_TRUE(plainPty >= 0 && file >= 0 && console >= 0 && port >= 0);

    struct Case {
        int fd;
        unsigned long request;
        const char *what;
    } cases[] = {
        {plainPty, TIOCMGET, "TIOCMGET on a plain pty"},
        {plainPty, TIOCGICOUNT, "TIOCGICOUNT on a plain pty"},
        {plainPty, TIOCMIWAIT, "TIOCMIWAIT on a plain pty"},
        {plainPty, KDMKTONE, "KDMKTONE on a plain pty"},
        {file, TIOCMGET, "TIOCMGET on a file"},
        {console, TIOCMGET, "TIOCMGET on the console"},
        {port, KDMKTONE, "KDMKTONE on a serial port"},
        {port, TIOCMSET, "TIOCMSET on a serial port"},
    };
    for (const Case &c : cases) {
        int bits = 0;
        errno = 0;
        // The raw system call goes past the emulation and gives the kernel's own answer, which the
        // libc call must then match in result and errno.
        long expected = syscall(SYS_ioctl, c.fd, c.request, &bits);
        int expectedErrno = errno;
        errno = 0;
        int rc = ioctl(c.fd, c.request, &bits);
        EXPECT_EQ(rc, expected) << c.what;
        EXPECT_EQ(errno, expectedErrno) << c.what;
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_EQ(errno, ENOTTY) << c.what;
    }

    // A request the pty itself knows reaches it on a simulated port.
    int peer = -1;
    char path[128];
    // Connects to ttyS0's "master" socket and receives the peer descriptor of the port's pty from
    // it.
    ASSERT_TRUE(serialsim::runPath("ttyS0", "master", path, sizeof path));
    int sock = serialsim::connectTo(path);
    ASSERT_GE(sock, 0);
    peer = serialsim::receiveFd(sock);
    ASSERT_GE(peer, 0);
    // Flushing first makes the count start from zero, so exactly the three bytes written must be
    // pending.
    tcflush(port, TCIFLUSH);
    ASSERT_EQ(write(peer, "abc", 3), 3);
    int pending = 0;
    // FIONREAD is no emulated request; it reaches the pty underneath.
    ASSERT_TRUE(waitUntil([&] { return ioctl(port, FIONREAD, &pending) == 0 && pending == 3; }));
    tcflush(port, TCIFLUSH);

    // A successful emulated request leaves errno alone.
    errno = 1234;
    int bits = 0;
    EXPECT_EQ(ioctl(port, TIOCMGET, &bits), 0);
    EXPECT_EQ(errno, 1234);

    for (int fd : {peer, sock, port, console, file, plainPty, master})
        close(fd);
}

// The kernel's own answer for path, past the emulation.
struct stat kernelStat(const char *path)
{
    // Flags 0 follow symbolic links, as stat does.
    struct stat st {};
    EXPECT_EQ(syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0), 0) << path;
    return st;
}

TEST(Devices, PortsLookSerialToStatOnlyWhenAsked)
{
    // Cleared first so the numbers stay real whatever the environment held.
    unsetenv("VYRSIM_SERIAL_STAT");
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string plainPty = ptsname(master);
    const std::string paths[] = {"/dev/ttyS0", "/dev/ttyS1", plainPty, "/dev/null", "/dev/tty0"};
    int port = openPort("ttyS0");
    ASSERT_GE(port, 0);

    for (const std::string &path : paths) {
        struct stat seen {};
        ASSERT_EQ(stat(path.c_str(), &seen), 0) << path;
        EXPECT_EQ(seen.st_rdev, kernelStat(path.c_str()).st_rdev)
            << path << " changed without being asked";
    }
    // The registered ports share the pty major number with the plain pty.
    EXPECT_EQ(major(kernelStat("/dev/ttyS0").st_rdev), major(kernelStat(plainPty.c_str()).st_rdev))
        << "the ports are pseudo-terminals underneath";

    // Set inside this process, it takes effect for the calls that follow.
    setenv("VYRSIM_SERIAL_STAT", "1", 1);
    struct stat viaStat {};
    struct stat viaLstat {};
    struct stat viaFstat {};
    struct stat viaFstatat {};
    struct stat other {};
    ASSERT_EQ(stat("/dev/ttyS0", &viaStat), 0);
    ASSERT_EQ(lstat("/dev/ttyS0", &viaLstat), 0);
    ASSERT_EQ(fstat(port, &viaFstat), 0);
    ASSERT_EQ(fstatat(AT_FDCWD, "/dev/ttyS0", &viaFstatat, 0), 0);
    ASSERT_EQ(stat("/dev/ttyS1", &other), 0);
    // Major 4 with minors from 64 is the Linux numbering for ttyS devices.
    EXPECT_EQ(major(viaStat.st_rdev), 4u);
    EXPECT_GE(minor(viaStat.st_rdev), 64u);
    for (const struct stat *st : {&viaLstat, &viaFstat, &viaFstatat})
        EXPECT_EQ(st->st_rdev, viaStat.st_rdev);
    EXPECT_EQ(major(other.st_rdev), 4u);
    EXPECT_NE(other.st_rdev, viaStat.st_rdev) << "each port has its own number";
    EXPECT_TRUE(S_ISCHR(viaStat.st_mode));
    // Only the device number changes; the inode stays the kernel's.
    EXPECT_EQ(viaStat.st_ino, kernelStat("/dev/ttyS0").st_ino);
    for (const char *path : {plainPty.c_str(), "/dev/null", "/dev/tty0", "/proc/self/stat"}) {
        struct stat seen {};
        ASSERT_EQ(stat(path, &seen), 0) << path;
        EXPECT_EQ(seen.st_rdev, kernelStat(path).st_rdev)
            << path << " is no registered serial port";
    }
    errno = 0;
    struct stat missing {};
    // A port never registered still gets ENOENT.
    EXPECT_EQ(stat("/dev/ttyS9", &missing), -1);
    EXPECT_EQ(errno, ENOENT);
    // The emulated modem lines still find the port.
    int bits = -1;
    // With the faked numbers in place, the emulated modem lines still recognise the descriptor.
    EXPECT_EQ(ioctl(port, TIOCMGET, &bits), 0) << strerror(errno);

    // Later tests expect real device numbers again.
    unsetenv("VYRSIM_SERIAL_STAT");
    close(port);
    close(master);
}

TEST(Devices, ConsoleTonesAreRecordedInOrder)
{
    int console = openPort("tty0", O_WRONLY);
    ASSERT_GE(console, 0);
    // Tones are appended to kTonesPath, so the check compares against what was there before.
    std::string before = readFile(serialsim::kTonesPath);
    EXPECT_EQ(ioctl(console, KDMKTONE, 0x00640F89), 0);
    EXPECT_EQ(ioctl(console, KDMKTONE, 0x00640254), 0);
    EXPECT_EQ(ioctl(console, KDMKTONE, 0), 0);
    close(console);
    // Each request's argument is written as 0x and eight lowercase hex digits, one per line in
    // call order, zero included.
    EXPECT_EQ(readFile(serialsim::kTonesPath), before + "0x00640f89\n0x00640254\n0x00000000\n");
}

TEST(Devices, PortsRefuseBadOrTakenNames)
{
    // ttyS0 is already taken; the others fail validPortName: '/' is not allowed, the empty name is
    // too short and a leading '.' is refused.
    for (const char *name : {"ttyS0", "../etc/x", "", ".hidden", "a/b"})
        EXPECT_EQ(runTool({"vyr-port", name}), 1) << name;
    // A missing name is a usage error, exit status 2.
    EXPECT_EQ(runTool({"vyr-port"}), 2);
}

// --- the receiver simulator ----------------------------------------------

struct Line {
    std::string text;
    int64_t endNs;  // when its last byte was read
};

struct Edge {
    // Seconds since the epoch on CLOCK_REALTIME.
    double at;
    std::string kind;
    // 1 only when the third field is exactly dsr=1; any other line name reads as 0.
    int level;
};

class ReceiverTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        std::string ignored;
        // Stops a receiver that may not be running, so the reply and status are ignored.
        runTool({"vyr-receiver", "--control", "ttyS0", "stop"}, &ignored);
        if (fd_ >= 0)
            close(fd_);
    }

    void start(std::initializer_list<const char *> options)
    {
        // Non-blocking so readLine's read returns at once and poll does the waiting.
        fd_ = openPort("ttyS0", O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd_, 0);
        // Drops bytes left over from earlier tests.
        tcflush(fd_, TCIFLUSH);
        std::vector<std::string> args{"vyr-receiver", "ttyS0"};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_EQ(runTool(args), 0);
    }

    void control(std::initializer_list<const char *> words)
    {
        std::vector<std::string> args{"vyr-receiver", "--control", "ttyS0"};
        args.insert(args.end(), words.begin(), words.end());
        std::string reply;
        // The tool's reply is shown when the command fails.
        ASSERT_EQ(runTool(args, &reply), 0) << reply;
    }

    // The next line from the port, up to and including its line feed.
    Line readLine(int timeoutMs = kTimeoutMs)
    {
        Line line;
        int64_t deadline = nowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
        for (;;) {
            char byte;
            // One byte at a time, so nothing after the line feed is consumed; a failed read falls
            // through to poll.
            ssize_t n = read(fd_, &byte, 1);
            if (n == 1) {
                line.text += byte;
                if (byte == '\n') {
                    line.endNs = nowNs();
                    return line;
                }
                continue;
            }
            // Milliseconds left before the deadline; at zero or on a poll timeout the partial line
            // is dropped and an empty Line returned.
            int left = static_cast<int>((deadline - nowNs()) / 1000000);
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) == 0)
                return {};
        }
    }

    // The next line that begins with prefix.
    Line readLineStarting(const char *prefix)
    {
        // Skips at most 50 other lines before giving up with an empty Line.
        for (int i = 0; i < 50; ++i) {
            Line line = readLine();
            // An empty line means a timeout and ends the search at once.
            if (line.text.empty() || line.text.rfind(prefix, 0) == 0)
                return line;
        }
        return {};
    }

    static std::vector<Edge> edges()
    {
        std::vector<Edge> out;
        // Each record is three whitespace-separated fields: a stamp, a kind such as start, end or
        // armed, and a line word.
        std::istringstream in(readFile(std::string(serialsim::kRunDir) + "/ttyS0.edges"));
        std::string stamp;
        std::string kind;
        std::string level;
        while (in >> stamp >> kind >> level)
            out.push_back({std::stod(stamp), kind, level == "dsr=1" ? 1 : 0});
        return out;
    }

    static std::vector<Edge> edgesOf(const char *kind)
    {
        std::vector<Edge> out;
        for (const Edge &edge : edges()) {
            if (edge.kind == kind)
                out.push_back(edge);
        }
        return out;
    }

    // The logged pulse that began the receiver's second whose time of day is
    // secondOfDay, with the edge that ended it.
    struct Pulse {
        std::vector<Edge> log;
        const Edge *start = nullptr;
        const Edge *end = nullptr;
    };
    // offset is how far the receiver's clock runs ahead of the system's; the 1e-6 lets a stamp
    // just short of a whole second count as that second, and start and end point into log, so a
    // copy of the Pulse would still point into the original vector.
    static Pulse pulseOf(int64_t secondOfDay, double offset)
    {
        Pulse pulse;
        pulse.log = edges();
        for (const Edge &edge : pulse.log) {
            if (edge.kind == "start" &&
                static_cast<int64_t>(std::floor(edge.at + offset + 1e-6)) % 86400 == secondOfDay)
                pulse.start = &edge;
            else if (pulse.start != nullptr && pulse.end == nullptr && edge.kind == "end")
                pulse.end = &edge;
        }
        return pulse;
    }

    // The port's transition counts before and after `pulses` more pulses
    // have begun.
    void countPulses(size_t pulses, serial_icounter_struct *before, serial_icounter_struct *after)
    {
        // Takes the counts first, then waits for the given number of new start records before
        // reading them again.
        ASSERT_EQ(ioctl(fd_, TIOCGICOUNT, before), 0);
        size_t logged = edgesOf("start").size();
        ASSERT_TRUE(waitUntil([&] { return edgesOf("start").size() >= logged + pulses; }));
        ASSERT_EQ(ioctl(fd_, TIOCGICOUNT, after), 0);
    }

    // Reads until the line has been quiet for quietMs.
    void drain(int quietMs)
    {
        while (!readLine(quietMs).text.empty()) {
        }
    }

    static bool checksumRight(const std::string &line)
    {
        size_t star = line.find('*');
        // Needs a leading '$', a '*' and two characters after it.
        if (line.empty() || line[0] != '$' || star == std::string::npos || star + 3 > line.size())
            return false;
        unsigned sum = 0;
        // XOR of every character between '$' and '*', compared as two uppercase hex digits:
        // "$XX*00" passes, since 'X' XOR 'X' is 0.
        for (size_t i = 1; i < star; ++i)
            sum ^= static_cast<unsigned char>(line[i]);
        char written[3];
        snprintf(written, sizeof written, "%02X", sum);
        return line.compare(star + 1, 2, written) == 0;
    }

    int fd_ = -1;
};

// The receiver's second in which the RMC was sent, from its time field.
int64_t secondOfDay(const std::string &rmc)
{
    size_t comma = rmc.find(',');
    // The field after the first comma begins with hhmmss: "123456" gives 12·3600 + 34·60 + 56 =
    // 45296.
    int hhmmss = std::stoi(rmc.substr(comma + 1, 6));
    return hhmmss / 10000 * 3600 + hhmmss / 100 % 100 * 60 + hhmmss % 100;
}

TEST_F(ReceiverTest, SentencesAreWellFormedPacedAndFollowThePulse)
{
    // extra=GGA,GSV makes each RMC followed by one GGA and two GSV sentences, in that order.
    start({"extra=GGA,GSV"});
    int counted = 0;
    for (int i = 0; i < 3; ++i) {
        Line rmc = readLineStarting("$GPRMC");
        ASSERT_FALSE(rmc.text.empty());
        SCOPED_TRACE(rmc.text);
        EXPECT_TRUE(checksumRight(rmc.text));
        // An RMC with a mode indicator has 12 commas; the fault test without one expects 11.
        EXPECT_EQ(std::count(rmc.text.begin(), rmc.text.end(), ','), 12);
        EXPECT_EQ(rmc.text.substr(rmc.text.size() - 2), "\r\n");
        counted += static_cast<int>(rmc.text.size());
        for (const char *prefix : {"$GPGGA", "$GPGSV", "$GPGSV"}) {
            Line extra = readLine();
            EXPECT_EQ(extra.text.rfind(prefix, 0), 0u) << extra.text;
            EXPECT_TRUE(checksumRight(extra.text)) << extra.text;
            counted += static_cast<int>(extra.text.size());
        }

        // The pulse that began the second the RMC names came before it, and
        // its trailing edge before the sentence's end: the daemon's wait
        // after this RMC ends on the next second's pulse.
        const double received = static_cast<double>(rmc.endNs) / kSecondNs;
        Pulse pulse = pulseOf(secondOfDay(rmc.text), 0.0);
        ASSERT_NE(pulse.start, nullptr) << "no pulse began the second the RMC names";
        ASSERT_NE(pulse.end, nullptr);
        EXPECT_LT(pulse.start->at, received);
        EXPECT_LT(pulse.end->at, received);
        EXPECT_EQ(pulse.start->level, 1);
        EXPECT_EQ(pulse.end->level, 0);
        // Never early: the first byte leaves 50 ms into the second and each
        // takes 10 bits at 4800 baud.
        EXPECT_GE(received - std::floor(pulse.start->at),
                  0.05 + rmc.text.size() * kByteSeconds - 1e-4);
    }
    serial_icounter_struct counts{};
    ASSERT_EQ(ioctl(fd_, TIOCGICOUNT, &counts), 0);
    // The receive counter covers at least every byte of these sentences.
    EXPECT_GE(counts.rx, counted);
    // Each of the three seconds raised and lowered DSR.
    EXPECT_GE(counts.dsr, 6);
}

// One pulse moves DSR and DCD together, so a daemon watching either line
// meets the same edges.
TEST_F(ReceiverTest, DcdFollowsDsrOnEveryEdge)
{
    start({});
    serial_icounter_struct before{};
    ASSERT_EQ(ioctl(fd_, TIOCGICOUNT, &before), 0);
    for (const char *kind : {"start", "end"}) {
        size_t logged = edgesOf(kind).size();
        // Two more records of this kind guarantee at least one full pulse since the counts were
        // taken.
        ASSERT_TRUE(waitUntil([&] { return edgesOf(kind).size() >= logged + 2; })) << kind;
        // Both lines move in one change of the lines word: whenever it is
        // read they agree.
        int bits = modemBits(fd_);
        EXPECT_EQ((bits & TIOCM_DSR) != 0, (bits & TIOCM_CAR) != 0) << kind;
        serial_icounter_struct after{};
        ASSERT_EQ(ioctl(fd_, TIOCGICOUNT, &after), 0);
        EXPECT_GE(after.dsr - before.dsr, 3) << kind;
        // DSR and DCD move in the same updates, so their counts grow equally.
        EXPECT_EQ(after.dcd - before.dcd, after.dsr - before.dsr) << kind;
        EXPECT_EQ(after.cts, before.cts);
        EXPECT_EQ(after.rng, before.rng);
    }
}

// A zero-width pulse is counted twice on each of its lines while their
// level never leaves rest; a 10-microsecond one is held by the clock, not by
// a timer's wake-up, and ends before the next edge is due.
TEST_F(ReceiverTest, NarrowPulsesAreCountedTwiceAndOverAtOnce)
{
    start({"pulse_width=0"});
    // Lets two pulses go by so the counts below start in steady running.
    ASSERT_TRUE(waitUntil([&] { return edgesOf("start").size() >= 2; }));
    serial_icounter_struct before{};
    serial_icounter_struct after{};
    countPulses(2, &before, &after);
    EXPECT_EQ(modemBits(fd_) & (TIOCM_DSR | TIOCM_CAR), 0);
    // A zero-width pulse changes a line twice in one update, so the count grows in steps of two.
    EXPECT_EQ((after.dsr - before.dsr) % 2, 0) << "both edges of a pulse in one change";
    EXPECT_GE(after.dsr - before.dsr, 4);
    EXPECT_EQ(after.dcd - before.dcd, after.dsr - before.dsr);
    std::vector<Edge> starts = edgesOf("start");
    std::vector<Edge> ends = edgesOf("end");
    ASSERT_EQ(starts.size(), ends.size());
    for (size_t i = 0; i < starts.size(); ++i) {
        // The start and end of a zero-width pulse carry the same stamp.
        EXPECT_EQ(starts[i].at, ends[i].at);
        EXPECT_EQ(starts[i].level, 1);
        EXPECT_EQ(ends[i].level, 0);
    }

    // The width changes while the receiver runs.
    control({"pulse_width=0.00001"});
    size_t logged = edgesOf("end").size();
    ASSERT_TRUE(waitUntil([&] { return edgesOf("end").size() >= logged + 2; }));
    std::vector<Edge> log = edges();
    int held = 0;
    for (size_t i = 1; i < log.size(); ++i) {
        // Skips the zero-width pulses logged before the change and checks only those that were
        // held.
        if (log[i].kind != "end" || log[i - 1].kind != "start" || log[i].at == log[i - 1].at)
            continue;
        ++held;
        // At least the 10 µs asked for, with 1 µs of slack.
        EXPECT_GE(log[i].at - log[i - 1].at, 0.00001 - 1e-6);
        EXPECT_LT(log[i].at - log[i - 1].at, 0.5) << "ended before the next edge was due";
    }
    EXPECT_GE(held, 2);
}

// Only the chosen line carries the pulse; the log names it.
TEST_F(ReceiverTest, ThePulseMovesTheChosenLineOnly)
{
    start({"pulse_line=cts"});
    ASSERT_TRUE(waitUntil([&] { return edgesOf("start").size() >= 1; }));
    serial_icounter_struct before{};
    serial_icounter_struct after{};
    countPulses(2, &before, &after);
    EXPECT_GE(after.cts - before.cts, 3);
    EXPECT_EQ(after.dsr, before.dsr);
    EXPECT_EQ(after.dcd, before.dcd);
    std::string log = readFile(std::string(serialsim::kRunDir) + "/ttyS0.edges");
    // Searched in the raw text because Edge records any line other than dsr=1 as level 0.
    EXPECT_NE(log.find(" start cts=1\n"), std::string::npos) << log;

    // Moving it to DCD leaves CTS off.
    control({"pulse_line=dcd"});
    size_t logged = edgesOf("start").size();
    ASSERT_TRUE(waitUntil([&] { return edgesOf("start").size() >= logged + 1; }));
    countPulses(2, &before, &after);
    // After the move, CTS rests off and stops counting.
    EXPECT_EQ(modemBits(fd_) & TIOCM_CTS, 0);
    EXPECT_EQ(after.cts, before.cts);
    EXPECT_GE(after.dcd - before.dcd, 2);
    EXPECT_EQ(after.dsr, before.dsr);
}

// The wake delay holds a wait's return back; the armed race makes a wait
// begun with the line at rest let the on-time edge pass and end at the
// pulse's end.
TEST_F(ReceiverTest, WaitHooksDelayTheWakeAndMissTheEdge)
{
    // A 0.5 s pulse lets a wait end on either edge, each return held back 50 ms.
    start({"pulse_width=0.5", "wake_delay=0.05"});
    Waiter waiter("ttyS0");
    Waiter::Result result{};
    for (int i = 0; i < 2; ++i) {
        waiter.start({TIOCM_DSR, Waiter::kNone, 0});
        ASSERT_TRUE(waiter.result(&result));
        ASSERT_EQ(result.rc, 0);
        const double returned = static_cast<double>(result.endedNs) / kSecondNs;
        const Edge *last = nullptr;
        std::vector<Edge> log = edges();
        for (const Edge &edge : log) {
            // The last edge at or before the return is the one that woke the wait.
            if (edge.at <= returned)
                last = &edge;
        }
        ASSERT_NE(last, nullptr);
        EXPECT_GE(returned - last->at, 0.05 - 1e-3);
        // The level after the wake matches that edge: high after a start, low after an end.
        EXPECT_EQ((result.bitsAfter & TIOCM_DSR) != 0, last->level == 1);
    }

    // A narrow pulse, a sentence after its end, every second armed: each
    // wait begun after the arming ends with the line back at rest.
    control({"wake_delay=0", "pulse_width=0.1", "sentence_delay=0.3", "race_every=1"});
    for (int i = 0; i < 2; ++i) {
        size_t armed = edgesOf("armed").size();
        // A new armed record marks the second in which the wait is started.
        ASSERT_TRUE(waitUntil([&] { return edgesOf("armed").size() > armed; }));
        double armedAt = edgesOf("armed").back().at;
        waiter.start({TIOCM_DSR, Waiter::kNone, 0});
        ASSERT_TRUE(waiter.result(&result));
        ASSERT_EQ(result.rc, 0);
        EXPECT_EQ(result.bitsAfter & TIOCM_DSR, 0) << "ended at the pulse's end";
        const double returned = static_cast<double>(result.endedNs) / kSecondNs;
        int passed = 0;
        for (const Edge &edge : edgesOf("start"))
            passed += edge.at > armedAt && edge.at < returned ? 1 : 0;
        EXPECT_GE(passed, 1) << "an on-time edge passed during the wait";
    }
}

TEST_F(ReceiverTest, FaultsComeAndGoOnCommand)
{
    // talker=GN changes the sentence prefix, and mode_indicator=0 drops one field, hence 11
    // commas.
    start({"talker=GN", "mode_indicator=0"});
    ASSERT_FALSE(readLineStarting("$GNRMC").text.empty());

    // A limited fault spoils exactly as many seconds as asked.
    control({"fault=checksum", "fault_count=2"});
    int bad = 0;
    for (int i = 0; i < 5; ++i) {
        Line rmc = readLineStarting("$GNRMC");
        ASSERT_FALSE(rmc.text.empty());
        EXPECT_EQ(std::count(rmc.text.begin(), rmc.text.end(), ','), 11);
        bad += checksumRight(rmc.text) ? 0 : 1;
    }
    EXPECT_EQ(bad, 2);

    // The second under way may still end its sentence with CR LF.
    control({"fault=nocr"});
    // The RMC of the second under way may still end in CR LF, so one is skipped.
    readLineStarting("$GNRMC");
    Line rmc = readLineStarting("$GNRMC");
    ASSERT_GE(rmc.text.size(), 2u);
    EXPECT_EQ(rmc.text.back(), '\n');
    EXPECT_NE(rmc.text[rmc.text.size() - 2], '\r');

    // Silence: no byte for two seconds while the pulse goes on. The second
    // under way may still bring its sentence.
    control({"fault=silent"});
    // Reads until the line stays quiet for 1.2 s, catching the last sentence under way.
    drain(1200);
    size_t pulses = edgesOf("start").size();
    // 2.5 s of silence in which at least two more pulses must begin.
    EXPECT_TRUE(readLine(2500).text.empty());
    EXPECT_GE(edgesOf("start").size(), pulses + 2);

    // No pulse: sentences go on, the line stays still.
    control({"fault=nopulse"});
    ASSERT_FALSE(readLineStarting("$GNRMC").text.empty());
    // Gives a pulse under way time to end before the level is sampled.
    usleep(300000);
    int bits = modemBits(fd_);
    pulses = edgesOf("start").size();
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(readLineStarting("$GNRMC").text.empty());
    EXPECT_EQ(edgesOf("start").size(), pulses);
    EXPECT_EQ(modemBits(fd_), bits);

    // Back to normal, with the GP prefix again.
    control({"fault=none", "talker=GP"});
    ASSERT_FALSE(readLineStarting("$GPRMC").text.empty());
}

TEST_F(ReceiverTest, OffsetAndInvertedPulseMoveTheEdges)
{
    // The receiver runs half a second ahead and its pulse drops DSR for 0.2 s instead of raising
    // it.
    start({"offset=0.5", "pulse_edge=deassert", "pulse_width=0.2"});
    // Between pulses the line rests asserted.
    ASSERT_TRUE(waitUntil([&] { return edgesOf("end").size() >= 2; }));
    usleep(100000);
    // Between pulses an inverted pulse rests asserted.
    EXPECT_TRUE(modemBits(fd_) & TIOCM_DSR);
    for (const Edge &edge : edgesOf("start")) {
        double fraction = edge.at - std::floor(edge.at);
        EXPECT_EQ(edge.level, 0);
        EXPECT_GE(fraction, 0.5) << "a receiver half a second ahead begins its seconds at the half";
    }
    std::vector<Edge> starts = edgesOf("start");
    std::vector<Edge> ends = edgesOf("end");
    ASSERT_FALSE(starts.empty());
    ASSERT_FALSE(ends.empty());
    // The pulse ends its width after the half second it was due at, however
    // late a loaded machine let its start be recorded.
    double dueAt = std::floor(starts[0].at - 0.5) + 0.5;
    EXPECT_GE(ends[0].at - dueAt, 0.2 - 1e-3);
    EXPECT_EQ(ends[0].level, 1);
    // The RMC names the receiver's second: the system's plus half a second.
    Line rmc = readLineStarting("$GPRMC");
    ASSERT_FALSE(rmc.text.empty());
    // The RMC's second is looked up on the receiver's clock, 0.5 s ahead.
    Pulse pulse = pulseOf(secondOfDay(rmc.text), 0.5);
    ASSERT_NE(pulse.start, nullptr) << "no pulse began the second the RMC names";
    EXPECT_LT(pulse.start->at, static_cast<double>(rmc.endNs) / kSecondNs);
}

TEST_F(ReceiverTest, CapturesPlayBackOnTheReceiversSeconds)
{
    // No live sentences or pulses, so everything read comes from the capture.
    start({"fault=silent", "pulse=0"});
    // A header, then after --- one record per line: a time in the receiver's seconds and a pulse,
    // a sentence that gets CR LF appended, or raw bytes with escapes sent as given.
    std::ofstream("/run/test.cap")
        << "vyr-capture 1\nreceiver: Test\npulse-width: 0.1\n---\n"
           "0.0 pulse\n0.05 $GPRMC,first*00\n1.0 pulse\n1.05 raw \\x01x\\n\n"
           "1.10 $GPRMC,second*00\n";
    control({"replay=/run/test.cap"});
    Line first = readLine();
    Line second = readLine();
    Line third = readLine();
    EXPECT_EQ(first.text, "$GPRMC,first*00\r\n");
    EXPECT_EQ(second.text, "\x01x\n");
    EXPECT_EQ(third.text, "$GPRMC,second*00\r\n");
    std::vector<Edge> starts = edgesOf("start");
    ASSERT_EQ(starts.size(), 2u);
    // The second pulse comes one whole second after the first.
    EXPECT_GE(starts[1].at - std::floor(starts[0].at), 1.0);
    EXPECT_EQ(std::floor(starts[1].at) - std::floor(starts[0].at), 1.0) << "one pulse a second";
    // The 18 bytes of "$GPRMC,second*00" with CR LF cannot end before 1.10 s + 18 × 2.08 ms.
    EXPECT_GE(static_cast<double>(third.endNs) / kSecondNs - std::floor(starts[0].at),
              1.10 + 18 * kByteSeconds - 1e-4);

    std::string reply;
    // Asks for status until the replay has finished.
    ASSERT_TRUE(waitUntil([&] {
        runTool({"vyr-receiver", "--control", "ttyS0", "status"}, &reply);
        return reply.find("replaying=0") != std::string::npos;
    }));
    // A capture that cannot be opened makes the command exit 1 with "error" in its reply.
    EXPECT_EQ(runTool({"vyr-receiver", "--control", "ttyS0", "replay=/run/missing.cap"}, &reply),
              1);
    EXPECT_NE(reply.find("error"), std::string::npos);
}

TEST_F(ReceiverTest, SendsRawBytesAndRefusesBadStarts)
{
    start({"fault=silent"});
    // Each pair of hex digits goes out as one byte, here the line $XX CR LF.
    control({"send=2458580d0a"});
    EXPECT_EQ(readLine().text, "$XX\r\n");

    std::string out;
    // A second receiver on a port that has one exits 1, as does an unregistered port.
    EXPECT_EQ(runTool({"vyr-receiver", "ttyS0"}, &out), 1) << "one receiver per port";
    EXPECT_EQ(runTool({"vyr-receiver", "ttyS9"}, &out), 1);
    // A bad option when starting is a usage error, status 2; bad control words give 1.
    EXPECT_EQ(runTool({"vyr-receiver", "ttyS1", "talker=XX"}, &out), 2);
    EXPECT_EQ(runTool({"vyr-receiver", "--control", "ttyS0", "send=123"}, &out), 1);
    EXPECT_EQ(runTool({"vyr-receiver", "--control", "ttyS0", "fault=bogus"}, &out), 1);
}

}  // namespace
