// System probes: parsing tables, the pid-file wait, versions and addresses.
// Runs in a private root with its own network namespace.
#include "probes_internal.h"
#include "vyrbase.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace vyr::probes;

// Only the first number counts as seconds; the second field is ignored. For example, 90061.90 =
// 86400 + 3600 + 60 + 1.9 gives 1 day, 1 hour and 1 minute. 1000000 gives 11 days (950400), then
// 49600 s = 13 h (46800) + 2800 s, which is 46 minutes.
TEST(Probes, UptimeSplitsIntoDaysHoursMinutes)
{
    struct Case {
        const char *text;
        int32_t days, hours, minutes;
    };
    for (const Case &c : std::vector<Case>{{"90061.90 100.00\n", 1, 1, 1},
                                           {"59.90 1.00\n", 0, 0, 0},
                                           {"86399.99 5\n", 0, 23, 59},
                                           {"1000000 0", 11, 13, 46}}) {
        int32_t d = -1, h = -1, m = -1;
        ASSERT_TRUE(parseUptime(c.text, &d, &h, &m)) << c.text;
        EXPECT_EQ(d, c.days) << c.text;
        EXPECT_EQ(h, c.hours) << c.text;
        EXPECT_EQ(m, c.minutes) << c.text;
    }
    int32_t d = -1, h = -1, m = -1;
    // Beyond 32 bits, or not a number: clamped, never undefined.
    for (const Case &c : std::vector<Case>{
             {"3.5e52 0\n", 24855, 3, 14}, {"-1e300 0\n", -24855, -3, -14}, {"nan 0\n", 0, 0, 0}}) {
        ASSERT_TRUE(parseUptime(c.text, &d, &h, &m)) << c.text;
        EXPECT_EQ(d, c.days) << c.text;
        EXPECT_EQ(h, c.hours) << c.text;
        EXPECT_EQ(m, c.minutes) << c.text;
    }
    d = -1;
    // A single number with no second field is rejected, just as empty text is.
    EXPECT_FALSE(parseUptime("123.4\n", &d, &h, &m));
    EXPECT_FALSE(parseUptime("", &d, &h, &m));
    EXPECT_EQ(d, -1) << "outputs untouched on bad data";
}

TEST(Probes, LoadNeedsThreeNumbers)
{
    float one = 0, five = 0, fifteen = 0;
    // Fields after the third number are ignored.
    ASSERT_TRUE(parseLoad("0.50 1.20 2.00 1/123 4567\n", &one, &five, &fifteen));
    EXPECT_FLOAT_EQ(one, 0.50f);
    EXPECT_FLOAT_EQ(five, 1.20f);
    EXPECT_FLOAT_EQ(fifteen, 2.00f);
    fifteen = -1;
    // With only two numbers the call fails, yet it still writes the two values it converted;
    // fifteen keeps its -1.
    EXPECT_FALSE(parseLoad("0.25 0.75\n", &one, &five, &fifteen));
    EXPECT_FLOAT_EQ(one, 0.25f) << "the numbers converted are kept";
    EXPECT_FLOAT_EQ(fifteen, -1);
    EXPECT_FALSE(parseLoad("", &one, &five, &fifteen));
}

// copyLessLastChar copies at most size-1 characters and then drops the last one copied. For
// example, "vyrbox\n" at size 4 gives "vyr", which becomes "vy". "1234567890\n" at size 8 gives
// "1234567", which becomes "123456". Size 0 leaves out untouched.
TEST(Probes, FileTextLosesItsLastCharacter)
{
    struct Case {
        const char *text;
        size_t size;
        const char *expected;
    };
    for (const Case &c : std::vector<Case>{{"vyrbox\n", 64, "vyrbox"},
                                           {"vyrbox\n", 4, "vy"},
                                           {"", 64, ""},
                                           {"7\n", 8, "7"},
                                           {"1234567890\n", 8, "123456"},
                                           {"vyrbox\n", 0, "junk"}}) {
        char out[64] = "junk";
        copyLessLastChar(out, c.text, c.size);
        EXPECT_STREQ(out, c.expected) << c.text << " at " << c.size;
    }
}

TEST(Probes, PidFileText)
{
    unsigned pid = 0;
    // Leading blanks and a trailing line feed are accepted. Empty text, zero and text that is not
    // a number are all rejected.
    EXPECT_TRUE(parsePid("1234", &pid));
    EXPECT_EQ(pid, 1234u);
    EXPECT_TRUE(parsePid("  42\n", &pid));
    EXPECT_EQ(pid, 42u);
    EXPECT_FALSE(parsePid("", &pid));
    EXPECT_FALSE(parsePid("0", &pid));
    EXPECT_FALSE(parsePid("none", &pid));
}

TEST(Probes, FileProbesReadTheLiveFiles)
{
    int32_t d = -1, h = -1, m = -1;
    // These probes read the live /proc files.
    EXPECT_EQ(getSystemUptime(&d, &h, &m), 0);
    EXPECT_GE(d, 0);
    // g_uptime_fd is the probe's cached descriptor, and the test can see it.
    int fd = g_uptime_fd;
    EXPECT_GE(fd, 0);
    EXPECT_EQ(getSystemUptime(&d, &h, &m), 0);
    EXPECT_EQ(g_uptime_fd, fd) << "opened once, rewound on every call";

    float a = -1, b = -1, c = -1;
    EXPECT_EQ(getSystemLoad(&a, &b, &c), 0);
    EXPECT_GE(a, 0);

    uint32_t total = 0, used = 0;
    EXPECT_EQ(getSystemMemoryUsage(&total, &used), 0);
    EXPECT_GT(total, 0u);
    EXPECT_LE(used, total);
}

TEST(Probes, HostNameAndVersionFiles)
{
    ASSERT_EQ(system("hostname vyrbox"), 0);  // private UTS namespace
    char name[64] = {};
    // The hostname file's "vyrbox\n" loses its line feed. At size 4 it follows the same rule as
    // the copyLessLastChar case and gives "vy".
    EXPECT_EQ(getSystemName(name, sizeof name), 0);
    EXPECT_STREQ(name, "vyrbox");
    EXPECT_EQ(getSystemName(name, 4), 0);
    EXPECT_STREQ(name, "vy");

    char version[8] = "keep";
    unlink("/etc/version");
    // With /etc/version missing, the probe returns 101 and prints the not-found line, and the
    // buffer is not written.
    testing::internal::CaptureStderr();
    EXPECT_EQ(getPatchVersion(version, sizeof version), 101);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: file not found.\n");
    EXPECT_STREQ(version, "keep");
    std::ofstream("/etc/version") << "7\n";
    EXPECT_EQ(getPatchVersion(version, sizeof version), 0) << "a failed open is retried";
    EXPECT_STREQ(version, "7");
    // An empty version file gives an empty string with status 0.
    std::ofstream("/etc/version", std::ios::trunc).close();
    EXPECT_EQ(getPatchVersion(version, sizeof version), 0);
    EXPECT_STREQ(version, "");
}

// Runs probe with its cached descriptor replaced by fd (closed afterwards);
// the status and what the probe wrote on standard error.
std::pair<int, std::string> withDescriptor(int &cached, int fd, const std::function<int()> &probe)
{
    // The probe's own cached descriptor is put back afterwards, and fd is closed whatever the
    // probe returned, so later tests see the real files again.
    int kept = cached;
    cached = fd;
    testing::internal::CaptureStderr();
    int status = probe();
    std::string said = testing::internal::GetCapturedStderr();
    cached = kept;
    close(fd);
    return {status, said};
}

int fileHolding(const char *text)
{
    // The text is written into an anonymous in-memory file. The write leaves the offset at the
    // end, so the probe sees the text only because it reads from the start.
    int fd = memfd_create("probe", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    return fd;
}

TEST(Probes, BadDataIsReportedExactly)
{
    int32_t d = -1, h = -1, m = -1;
    // Bad uptime text gives status 1 and a single line naming the file, and d stays -1.
    EXPECT_EQ(withDescriptor(g_uptime_fd, fileHolding("123.4\n"),
                             [&] { return getSystemUptime(&d, &h, &m); }),
              std::make_pair(1, std::string("bad data in uptime file\n")));
    EXPECT_EQ(d, -1);
    float a = -1, b = -1, c = -1;
    // Load text with only two numbers fails in the same way, and c stays -1.
    EXPECT_EQ(withDescriptor(g_loadavg_fd, fileHolding("0.25 0.75\n"),
                             [&] { return getSystemLoad(&a, &b, &c); }),
              std::make_pair(1, std::string("bad data in loadavg file\n")));
    EXPECT_FLOAT_EQ(c, -1);
}

TEST(Probes, UnreadableFileIsStatus102WithTheSystemsText)
{
    int32_t d = -1, h = -1, m = -1;
    float a = -1, b = -1, c = -1;
    char text[8] = "keep";
    struct Case {
        int &fd;
        std::string path;
        std::function<int()> probe;
    };
    // Each cached descriptor is paired with the path its probe names in its message.
    // g_modelName_fd goes with /etc/version and getPatchVersion.
    const Case cases[] = {
        {g_uptime_fd, "/proc/uptime", [&] { return getSystemUptime(&d, &h, &m); }},
        {g_loadavg_fd, "/proc/loadavg", [&] { return getSystemLoad(&a, &b, &c); }},
        {g_hostname_fd, "/proc/sys/kernel/hostname",
         [&] { return getSystemName(text, sizeof text); }},
        {g_modelName_fd, "/etc/version", [&] { return getPatchVersion(text, sizeof text); }},
    };
    for (const Case &one : cases) {
        // A directory opens for reading, and every read of it fails.
        EXPECT_EQ(withDescriptor(one.fd, open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC), one.probe),
                  std::make_pair(102, one.path + ": Is a directory\n"));
    }
    EXPECT_EQ(d, -1);
    EXPECT_FLOAT_EQ(a, -1);
    EXPECT_STREQ(text, "keep");

    testing::internal::CaptureStderr();
    // waitForPID reports an unreadable path in the same way: 102 with the path and the error text.
    EXPECT_EQ(waitForPID("/tmp", 5), 102);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "/tmp: Is a directory\n");
}

TEST(Probes, FailingSystemCallsAreReportedExactly)
{
    int said[2];
    ASSERT_EQ(pipe(said), 0);
    // The child's standard error goes into the pipe, so the parent can compare everything the
    // child printed.
    pid_t child = fork();
    if (child == 0) {
        dup2(said[1], STDERR_FILENO);
        // uname and sysinfo fail with EPERM from here on.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_uname, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sysinfo, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        };
        sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
        // The kernel accepts a filter from an unprivileged process only after no-new-privileges is
        // set. Exit 2 marks a setup failure, which the parent's check at exit rejects.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(2);
        char release[8] = "keep", version[8] = "keep";
        uint32_t total = 7, used = 7;
        // getKernelVersion and getModelName both go through uname, and getSystemMemoryUsage
        // through sysinfo. Each prints its line, returns 1 and leaves its outputs as they were.
        int statuses[] = {getKernelVersion(release, sizeof release),
                          getModelName(version, sizeof version),
                          getSystemMemoryUsage(&total, &used)};
        fprintf(stderr, "statuses %d %d %d, outputs %s %s %u %u\n", statuses[0], statuses[1],
                statuses[2], release, version, total, used);
        _exit(0);
    }
    // The parent must close its copy of the write end, or read would never see end of file after
    // the child exits.
    close(said[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = read(said[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    close(said[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no system-call filter";
    EXPECT_EQ(text, "unable to get system info\nunable to get system info\nunable to get sysinfo\n"
                    "statuses 1 1 1, outputs keep keep 7 7\n");
}

// /etc/version is written first so getPatchVersion has a file to open.
TEST(Probes, SizeZeroLeavesTheBufferAlone)
{
    std::ofstream("/etc/version", std::ios::trunc) << "7\n";
    struct Case {
        const char *name;
        int (*probe)(char *, uint32_t);
    };
    for (const Case &c : std::vector<Case>{{"getSystemName", getSystemName},
                                           {"getKernelVersion", getKernelVersion},
                                           {"getModelName", getModelName},
                                           {"getPatchVersion", getPatchVersion},
                                           {"getNTPVersion", getNTPVersion}}) {
        char text[8] = "abcdef";
        // Size 0 returns 0 and writes nothing, not even a terminator.
        EXPECT_EQ(c.probe(text, 0), 0) << c.name;
        EXPECT_STREQ(text, "abcdef") << c.name;
    }
}

TEST(Probes, KernelTexts)
{
    char release[64] = {}, version[64] = {};
    EXPECT_EQ(getKernelVersion(release, sizeof release), 0);
    EXPECT_EQ(getModelName(version, sizeof version), 0);
    EXPECT_NE(release[0], '\0');
    // getModelName returns uname's version field.
    EXPECT_EQ(version[0], '#') << "uname's version string";
}

TEST(Probes, NtpVersionKeepsItsLineFeed)
{
    char version[64] = {};
    ASSERT_EQ(getNTPVersion(version, sizeof version), 0);
    // Unlike the file probes, the NTP version keeps its trailing line feed. A 5-byte buffer holds
    // 4 characters plus the terminator.
    EXPECT_STREQ(version, "ntpsec-1.2.2\n");
    char small[5] = {};
    ASSERT_EQ(getNTPVersion(small, sizeof small), 0);
    EXPECT_STREQ(small, "ntps");
}

// Eight entries, each with VYR_IP_ENTRY_SIZE bytes, are offered to the probe. Only the first
// written entries, by its return value, are collected.
std::vector<std::string> addresses(uint32_t count)
{
    std::vector<std::string> storage(8, std::string(VYR_IP_ENTRY_SIZE, '\0'));
    std::vector<char *> entries;
    for (std::string &s : storage)
        entries.push_back(s.data());
    int written = getSystemIPsAndAdapterNames(entries.data(), count);
    std::vector<std::string> result;
    for (int i = 0; i < written; ++i)
        result.emplace_back(entries[static_cast<size_t>(i)]);
    return result;
}

TEST(Probes, AddressesOfUpInterfacesInListOrder)
{
    using Texts = std::vector<std::string>;
    // A fresh network namespace: lo up, plus veth ends with documentation addresses.
    ASSERT_EQ(
        system("ip link add eth0 type veth peer name peer0 && ip link add eth1 type veth peer name "
               "peer1 &&"
               " ip link add eth2 type veth peer name peer2 &&"
               " ip addr add 192.0.2.10/24 dev eth0 && ip addr add 198.51.100.7/24 dev eth1 &&"
               " ip addr add 192.0.2.99/24 dev eth2 && ip link set eth0 up && ip link set eth1 up"),
        0);
    // A count of 0 gives no entries. A count of 2 cuts the list after eth0, keeping interface
    // order.
    EXPECT_EQ(addresses(0), Texts{});
    // Each entry reads "name - address". lo is listed because a fresh namespace has it up.
    EXPECT_EQ(addresses(8), (Texts{"lo - 127.0.0.1", "eth0 - 192.0.2.10", "eth1 - 198.51.100.7"}))
        << "eth2 is down";
    EXPECT_EQ(addresses(2), (Texts{"lo - 127.0.0.1", "eth0 - 192.0.2.10"}));
}

// The address probe's entries; the entries after those written stay untouched.
class SystemIPs : public ::testing::Test {
protected:
    // Each entry is filled with '#' so that anything the probe touched beyond the entries it
    // reported shows up. The written entries are returned as C strings.
    std::vector<std::string> addresses(uint32_t count)
    {
        // VYR_IP_ENTRY_SIZE - 1 characters plus std::string's terminator give each entry exactly
        // VYR_IP_ENTRY_SIZE bytes.
        const std::string untouched(VYR_IP_ENTRY_SIZE - 1, '#');
        std::vector<std::string> storage(8, untouched);
        std::vector<char *> entries;
        for (std::string &s : storage)
            entries.push_back(s.data());
        auto written = static_cast<size_t>(getSystemIPs(entries.data(), count));
        for (size_t i = written; i < storage.size(); ++i)
            EXPECT_EQ(storage[i], untouched) << "entry " << i;
        return {entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(written)};
    }
};

// The real ifconfig, in a network namespace of the test's own for its length
// (the loopback up), so the links of other tests stay out of the list.
TEST_F(SystemIPs, ReadsTheAddressesDebiansIfconfigPrints)
{
    // This keeps a handle on the current network namespace so setns can come back after unshare.
    // Later tests in the process then run in the original namespace.
    const int outer = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(outer, 0);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    // 127 in an address or in its broadcast is no loopback.
    const int made = system(
        "ip link set lo up && ip link add eth0 type veth peer name peer0 &&"
        " ip link add eth1 type veth peer name peer1 && ip link set eth0 up && ip link set eth1 up "
        "&&"
        " ip addr add 192.0.2.10/25 brd + dev eth0 && ip addr add 198.51.100.127/24 dev eth1");
    std::string listing;
    // The listing is kept only for the format check below. The "e" mode closes the pipe on exec.
    if (FILE *ifconfig = popen("ifconfig", "re")) {
        std::array<char, 256> line{};
        while (fgets(line.data(), line.size(), ifconfig) != nullptr)
            listing += line.data();
        pclose(ifconfig);
    }
    const std::vector<std::string> found = addresses(8);
    // The process returns to the original namespace before any ASSERT. That is why the setup
    // result is checked only afterwards: a failing ASSERT would otherwise leave the process in the
    // new namespace.
    EXPECT_EQ(setns(outer, CLONE_NEWNET), 0);
    close(outer);

    ASSERT_EQ(made, 0);
    // This confirms the installed ifconfig prints the "inet X  netmask" layout, so the test really
    // exercises that format.
    ASSERT_NE(listing.find("inet 192.0.2.10  netmask 255.255.255.128  broadcast 192.0.2.127"),
              std::string::npos)
        << "ifconfig prints the bare address:\n"
        << listing;
    // Addresses come back with their line feed.
    EXPECT_EQ(found, (std::vector<std::string>{"192.0.2.10\n", "198.51.100.127\n"}))
        << "127.0.0.1 left out";
}

// The same command over a stand-in ifconfig that prints the older format,
// with the label "addr:".
class AddressCommand : public SystemIPs {
protected:
    // A script named ifconfig is placed first on PATH. It exits 2 when given any argument, so the
    // probe only gets output when it runs ifconfig with no arguments.
    void SetUp() override
    {
        mkdir("/tmp/standin", 0755);
        std::ofstream("/tmp/standin/ifconfig", std::ios::trunc) << R"(#!/bin/sh
[ "$#" -eq 0 ] || exit 2
cat <<'END'
eth0      Link encap:Ethernet  HWaddr 02:00:00:00:00:01
          inet addr:192.0.2.10  Bcast:192.0.2.255  Mask:255.255.255.0
lo        Link encap:Local Loopback
          inet addr:127.0.0.1  Mask:255.0.0.0
eth1      Link encap:Ethernet  HWaddr 02:00:00:00:00:02
          inet addr:198.51.100.123  Bcast:198.51.100.255  Mask:255.255.255.0
eth2      inet addr:abcdefghijklmnopqr  Mask:255.0.0.0
eth3      inet addr:abcdefghijklmnopqrs  Mask:255.0.0.0
eth4      inet addr:abcdefghijklmnopqrstuvwxyz  Mask:255.0.0.0
END
)";
        // The script needs execute permission to be found and run through PATH.
        chmod("/tmp/standin/ifconfig", 0755);
        path_ = getenv("PATH");
        // The directory is prepended so this ifconfig wins. TearDown restores the saved PATH.
        setenv("PATH", ("/tmp/standin:" + path_).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", path_.c_str(), 1); }

    std::string path_;
};

TEST_F(AddressCommand, LinesKeepTheirLineFeedWhenTheyFitInNineteenCharacters)
{
    using Texts = std::vector<std::string>;
    // Entries follow ifconfig's order with lo skipped. An entry holds at most 19 characters:
    // eth2's 18-character address keeps its line feed, eth3's 19 characters lose it, and eth4's 26
    // are cut to 19.
    EXPECT_EQ(addresses(8), (Texts{"192.0.2.10\n", "198.51.100.123\n", "abcdefghijklmnopqr\n",
                                   "abcdefghijklmnopqrs", "abcdefghijklmnopqrs"}))
        << "127.0.0.1 left out";
    EXPECT_EQ(addresses(2), (Texts{"192.0.2.10\n", "198.51.100.123\n"}));
    EXPECT_EQ(addresses(0), Texts{});
}

// TearDown kills and reaps every recorded child and removes the pid file.
class PidFile : public ::testing::Test {
protected:
    const char *path = "/tmp/probe.pid";
    void write(const std::string &text) { std::ofstream(path, std::ios::trunc) << text; }
    void TearDown() override
    {
        for (pid_t child : children_) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        unlink(path);
    }
    // The child sleeps in pause until a signal ends it. It is recorded so TearDown can kill and
    // reap it.
    pid_t startSleeper()
    {
        pid_t child = fork();
        if (child == 0) {
            pause();
            _exit(0);
        }
        children_.push_back(child);
        return child;
    }
    // Runs waitForPID, returning its status and the seconds it took.
    std::pair<int, double> timed(uint32_t attempts, const char *file = nullptr)
    {
        auto start = std::chrono::steady_clock::now();
        int status = waitForPID(file ? file : path, attempts);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return {status, took.count()};
    }
    std::vector<pid_t> children_;
};

TEST_F(PidFile, NoPathOrNoAttempts)
{
    // A null or empty path returns 0 at once. Zero attempts return 1. A missing file returns 101
    // with the not-found line.
    EXPECT_EQ(waitForPID(nullptr, 5), 0);
    EXPECT_EQ(waitForPID("", 5), 0);
    EXPECT_EQ(waitForPID("/tmp/does-not-exist.pid", 0), 1) << "0 attempts never touch the file";
    testing::internal::CaptureStderr();
    EXPECT_EQ(waitForPID("/tmp/does-not-exist.pid", 5), 101);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: file not found.\n");
}

TEST_F(PidFile, LiveProcessHoldsForEveryAttempt)
{
    // With a live pid, each attempt prints the two lines and then pauses about a second. Two
    // attempts take at least 1.9 s and end with status 1.
    pid_t live = startSleeper();
    write(std::to_string(live));
    testing::internal::CaptureStderr();
    auto [status, seconds] = timed(2);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_GE(seconds, 1.9);
    std::string probe =
        "Attempting to check if PID " + std::to_string(live) + " is running\nUm what? (0)\n";
    EXPECT_EQ(said, probe + probe);
}

TEST_F(PidFile, StaleOrOwnPidLetsTheCallerGoOn)
{
    pid_t gone = startSleeper();
    // The sleeper is killed and reaped so its pid is stale. The list is cleared so TearDown does
    // not signal a pid that may have been reused.
    kill(gone, SIGKILL);
    waitpid(gone, nullptr, 0);
    children_.clear();
    write(std::to_string(gone));
    testing::internal::CaptureStderr();
    // A stale pid returns 0 at the first attempt, with no pause.
    auto [status, seconds] = timed(5);
    EXPECT_EQ(status, 0);
    EXPECT_LT(seconds, 1.0) << "no pause after a stale pid";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Attempting to check if PID " +
                                                          std::to_string(gone) +
                                                          " is running\nError killing process\n");

    // The caller's own pid also returns 0, and nothing is printed.
    write(std::to_string(getpid()));
    testing::internal::CaptureStderr();
    EXPECT_EQ(waitForPID(path, 5), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PidFile, FileNamingNoProcessWaitsOutTheAttempts)
{
    // A file naming no process still costs a pause on every attempt and ends in status 1.
    for (const char *text : {"", "none", "0"}) {
        write(text);
        auto [status, seconds] = timed(2);
        EXPECT_EQ(status, 1) << '"' << text << '"';
        EXPECT_GE(seconds, 1.9) << '"' << text << '"';
    }
}

TEST_F(PidFile, ProcessEndingDuringTheWait)
{
    // The watched process belongs to a helper that reaps it, so once it is
    // killed no zombie of ours answers the probe.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t helper = fork();
    if (helper == 0) {
        pid_t watched = fork();
        if (watched == 0) {
            pause();
            _exit(0);
        }
        // This is the fixture's write, which creates the pid file. The pipe write below needs ::
        // because the member hides the system call.
        write(std::to_string(watched));
        char go = 1;
        (void)!::write(ready[1], &go, 1);
        // The watched process lives about 1.5 s into the parent's wait, and is then killed and
        // reaped by the helper.
        usleep(1500 * 1000);
        kill(watched, SIGKILL);
        waitpid(watched, nullptr, 0);
        _exit(0);
    }
    children_.push_back(helper);
    char go = 0;
    // Waiting for the helper's byte makes sure the pid file exists before the first attempt.
    ASSERT_EQ(read(ready[0], &go, 1), 1);
    testing::internal::CaptureStderr();
    // With 30 attempts available, the wait must end shortly after the process dies, with status 0.
    auto [status, seconds] = timed(30);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_GE(seconds, 1.4);
    // Every probe but the last found the process; the last found it gone.
    const std::string gone = "Error killing process\n";
    ASSERT_GE(said.size(), gone.size());
    EXPECT_EQ(said.substr(said.size() - gone.size()), gone)
        << "given up at the first probe after the end";
    // The error line appears only once, at the very end.
    EXPECT_EQ(said.find(gone), said.size() - gone.size()) << said;
    close(ready[0]);
    close(ready[1]);
}

TEST_F(PidFile, ProcessOfAnotherUserCountsAsRunning)
{
    passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    pid_t rootSleeper = startSleeper();
    write(std::to_string(rootSleeper));
    // 0644 lets nobody read a file written as root.
    chmod(path, 0644);
    pid_t checker = fork();
    if (checker == 0) {
        // Exit codes 98 and 99 mark setup failures, which the status check below rejects.
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(99);
        if (freopen("/dev/null", "w", stderr) == nullptr)
            _exit(98);
        // Signalling root's sleeper as nobody fails with EPERM, which counts as running. So two
        // attempts end in status 1.
        _exit(waitForPID(path, 2));
    }
    int status = 0;
    waitpid(checker, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "EPERM means the process is there";
}

}  // namespace
