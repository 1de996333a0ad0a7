// probes.cpp - one fact about the running appliance per call: uptime, load,
// memory, names and versions, addresses, and the pid-file liveness wait.
#include "probes_internal.h"
#include "vyrbase.h"
#include "vyrutil.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace vyr::probes {

constexpr size_t kReadBufferSize = 2048;
constexpr uint32_t kAddressLineSize = 20;
constexpr const char *kUptimePath = "/proc/uptime";
constexpr const char *kLoadavgPath = "/proc/loadavg";
constexpr const char *kHostnamePath = "/proc/sys/kernel/hostname";
constexpr const char *kVersionPath = "/etc/version";
// The address after "inet " on each of ifconfig's IPv4 lines, behind the
// "addr:" label of older net-tools ("inet addr:192.0.2.10  Bcast:...") or bare
// as Debian's prints it ("inet 192.0.2.10  netmask ..."); the loopback
// address is left out.
constexpr const char *kAddressCommand =
    "ifconfig | grep 'inet ' | awk '{ sub(/.*inet (addr:)?/, \"\"); "
    "if ($1 != \"127.0.0.1\") print $1 }'";

// The one read buffer of the file probes, and their descriptors, kept open
// and rewound for every read.
char buf[kReadBufferSize] = {};
int g_uptime_fd = -1;
int g_loadavg_fd = -1;
int g_hostname_fd = -1;
int g_modelName_fd = -1;

bool parseUptime(const char *text, int32_t *days, int32_t *hours, int32_t *minutes)
{
    double uptime = 0;
    double idle = 0;
    if (sscanf(text, "%lf %lf", &uptime, &idle) < 2)
        return false;
    // Truncated toward zero; a number beyond 32 bits, or none at all
    // ("nan"), has no such value and is clamped instead.
    int32_t seconds = 0;
    if (uptime >= 2147483648.0)
        seconds = INT32_MAX;
    else if (uptime <= -2147483649.0)
        seconds = INT32_MIN;
    else if (!std::isnan(uptime))
        seconds = static_cast<int32_t>(uptime);
    *days = seconds / 86400;
    *hours = (seconds / 60 / 60) % 24;
    *minutes = (seconds / 60) % 60;
    return true;
}

bool parseLoad(const char *text, float *load1, float *load5, float *load15)
{
    return sscanf(text, "%f %f %f", load1, load5, load15) == 3;
}

void copyLessLastChar(char *dest, const char *text, size_t size)
{
    if (size == 0)
        return;  // no room, and the caller's text is not ours to trim
    str_cpy(dest, text, size);
    size_t length = strlen(dest);
    if (length > 0)
        dest[length - 1] = '\0';
}

bool parsePid(const char *text, unsigned *pid)
{
    return text[0] != '\0' && sscanf(text, "%u", pid) == 1 && *pid != 0;
}

namespace {

int reportMissingFile()
{
    fputs("Error: file not found.\n", stderr);
    fflush(nullptr);
    return VYR_PROBE_NO_FILE;
}

int reportReadFailure(const char *path)
{
    perror(path);
    fflush(nullptr);
    return VYR_PROBE_READ_FAILED;
}

// Rewinds fd and reads the file's current content into buf, terminated.
int readInto(int fd, const char *path)
{
    ssize_t count = -1;
    if (lseek(fd, 0, SEEK_SET) >= 0)
        count = read(fd, buf, kReadBufferSize - 1);
    if (count < 0)
        return reportReadFailure(path);
    buf[count] = '\0';
    return VYR_PROBE_OK;
}

// Opens the probe's file on first use (retrying after a failure) and reads it.
int readCached(int &fd, const char *path)
{
    if (fd == -1)
        fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return reportMissingFile();
    return readInto(fd, path);
}

int readCachedText(int &fd, const char *path, char *out, uint32_t size)
{
    int status = readCached(fd, path);
    if (status == VYR_PROBE_OK)
        copyLessLastChar(out, buf, size);
    return status;
}

using UtsField = char (utsname::*)[sizeof utsname::release];

int unameMember(char *out, uint32_t size, UtsField member)
{
    utsname names = {};
    if (uname(&names) == -1) {
        fputs("unable to get system info\n", stderr);
        return VYR_PROBE_UNUSABLE;
    }
    str_cpy(out, names.*member, size);
    return VYR_PROBE_OK;
}

// Whether the process named p still answers; 0 when the caller may go on.
int probeProcess(unsigned pid)
{
    fprintf(stderr, "Attempting to check if PID %u is running\n", pid);
    int result = kill(static_cast<pid_t>(pid), 0);
    if (result != 0) {
        int error = errno;
        fputs("Error killing process\n", stderr);
        return error == ESRCH ? 0 : 1;  // EPERM and the like: still running
    }
    fprintf(stderr, "Um what? (%i)\n", result);
    return 1;
}

}  // namespace
}  // namespace vyr::probes

using namespace vyr::probes;

extern "C" {

int getSystemUptime(int32_t *days, int32_t *hours, int32_t *minutes)
{
    int status = readCached(g_uptime_fd, kUptimePath);
    if (status != VYR_PROBE_OK)
        return status;
    if (!parseUptime(buf, days, hours, minutes)) {
        fputs("bad data in uptime file\n", stderr);
        return VYR_PROBE_UNUSABLE;
    }
    return VYR_PROBE_OK;
}

int getSystemLoad(float *load1, float *load5, float *load15)
{
    int status = readCached(g_loadavg_fd, kLoadavgPath);
    if (status != VYR_PROBE_OK)
        return status;
    if (!parseLoad(buf, load1, load5, load15)) {
        fputs("bad data in loadavg file\n", stderr);
        return VYR_PROBE_UNUSABLE;
    }
    return VYR_PROBE_OK;
}

int getSystemMemoryUsage(uint32_t *total, uint32_t *used)
{
    struct sysinfo info = {};
    if (sysinfo(&info) < 0) {
        fputs("unable to get sysinfo\n", stderr);
        return VYR_PROBE_UNUSABLE;
    }
    *total = static_cast<uint32_t>(info.totalram);
    *used = static_cast<uint32_t>(info.totalram - info.freeram);
    return VYR_PROBE_OK;
}

int getSystemName(char *name, uint32_t size)
{
    return readCachedText(g_hostname_fd, kHostnamePath, name, size);
}

int getPatchVersion(char *version, uint32_t size)
{
    return readCachedText(g_modelName_fd, kVersionPath, version, size);
}

int getKernelVersion(char *version, uint32_t size)
{
    return unameMember(version, size, &utsname::release);
}

int getModelName(char *name, uint32_t size) { return unameMember(name, size, &utsname::version); }

int getNTPVersion(char *version, uint32_t size)
{
    vyr::Pipe pipe(VYR_NTPQ_VERSION_CMD);
    if (!pipe.started())
        return VYR_PROBE_UNUSABLE;
    std::array<char, 64> line{};
    if (!pipe.readLine(line.data(), static_cast<int>(line.size())))
        return VYR_PROBE_UNUSABLE;
    str_cpy(version, line.data(), size);
    return VYR_PROBE_OK;
}

int getSystemIPsAndAdapterNames(char **entries, uint32_t count)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    uint32_t written = 0;
    for (ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
            entry->ifa_addr->sa_family != AF_INET)
            continue;
        std::array<char, INET_ADDRSTRLEN> address{};
        const auto *ipv4 = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        inet_ntop(AF_INET, &ipv4->sin_addr, address.data(), address.size());
        if (written == count)
            break;
        snprintf(entries[written], VYR_IP_ENTRY_SIZE, "%s - %s", entry->ifa_name, address.data());
        ++written;
    }
    freeifaddrs(list);
    return static_cast<int>(written);
}

int getSystemIPs(char **entries, uint32_t count)
{
    vyr::Pipe pipe(kAddressCommand);
    if (!pipe.started())
        return 0;
    uint32_t written = 0;
    for (;;) {
        std::array<char, 64> line{};
        bool read = pipe.readLine(line.data(), static_cast<int>(line.size()));
        if (written == count || !read)
            break;
        str_cpy(entries[written], line.data(), kAddressLineSize);
        ++written;
    }
    return static_cast<int>(written);
}

int waitForPID(const char *path, uint32_t attempts)
{
    if (path == nullptr || *path == '\0')
        return 0;
    if (attempts == 0)
        return 1;
    vyr::UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return reportMissingFile();
    for (uint32_t attempt = 1;; ++attempt) {
        int status = readInto(file.get(), path);
        if (status != VYR_PROBE_OK)
            return status;
        unsigned pid = 0;
        if (parsePid(buf, &pid)) {
            if (pid == static_cast<unsigned>(getpid()))
                return 0;
            if (probeProcess(pid) == 0)
                return 0;
        }
        sleep(1);
        if (attempt == attempts)
            return 1;
    }
}

}  // extern "C"
