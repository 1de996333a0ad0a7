// report.cpp - the sections of the self-diagnostics report and the checks behind them.
#include "diag.h"
#include "vyrbase.h"
#include "vyrutil.h"

#include <array>
#include <cstring>
#include <string_view>
#include <unistd.h>

#ifndef VYR_DIAG_INTERNET_HOST
#error "VYR_DIAG_INTERNET_HOST names the host of the internet check"
#endif

namespace {

// Holds the system name, kernel version, memory text, pulse description and NTP version; each
// probe writes into a buffer of this size.
constexpr size_t kTextSize = 64;
constexpr size_t kLineSize = 128;  // room for the longest uptime line
// Each command is formatted into a buffer of this size, and its first reply line is read back into
// the same buffer; formatCommand refuses any command that would need more.
constexpr size_t kCommandSize = 128;
constexpr size_t kTimeSourceSize = 32;
// Upper bound on the addresses fetched: writeIdentity hands getSystemIPsAndAdapterNames exactly
// this many entry buffers.
constexpr uint32_t kMaxAddresses = 8;
// checkAntenna looks for its flag file up to this many times, one second apart.
constexpr int kAntennaAttempts = 5;

// Takes the field after the first comma of ping's "received" line and keeps its first word, the
// count of packets received, which pingAnswered then judges.
constexpr const char *kPingCommand =
    "ping -c 3 %s 2>/dev/null | grep received | awk -F',' '{ print $2 }' | awk '{ print $1 }'";
// Prints the third word of the default route line; checkGateway reads only its first line.
constexpr const char *kGatewayCommand = "ip route | grep default | awk '{ print $3 }'";
constexpr const char *kOperstateCommand = "cat /sys/class/net/%s/operstate";
constexpr const char *kInternetHost = VYR_DIAG_INTERNET_HOST;

// The internet host is built into a shell command: only host-name characters,
// no leading dash that ping would take for an option, and short enough for
// the command's buffer.
constexpr bool isHostName(std::string_view name)
{
    if (name.empty() || name.front() == '-')
        return false;
    for (char c : name) {
        bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '.' && c != '-')
            return false;
    }
    return true;
}
static_assert(isHostName(kInternetHost), "the internet check host must be a plain host name");
// The format's "%s" is two characters that give way to the host, so the formatted length is the
// format's length minus 2 plus the host's; it must stay below kCommandSize to leave room for the
// terminator.
static_assert(std::string_view(kPingCommand).size() - 2 + std::string_view(kInternetHost).size() <
                  kCommandSize,
              "the internet check host must fit the ping command");

// One line of the services section: the label that is printed and the process name that
// checkProcess looks for.
struct ProcessRow {
    const char *label;
    const char *name;
};

constexpr std::array<ProcessRow, 8> kProcesses{{
    {"Sync Warden running: ", "syncwarden"},
    {"NTP Daemon running: ", "ntpd"},
    {"GPS Daemon running: ", "satrefd"},
    {"Radio Daemon running: ", "lfrefd"},
    {"Herald Daemon running: ", "herald"},
    {"Display Daemon running: ", "paneld"},
    {"Web Daemon running: ", "lighttpd"},
    {"Http Warden running: ", "httpwarden"},
}};

// Both answers carry their own line feed, so each one ends its report line.
const char *yesNo(bool yes) { return yes ? "Yes\n" : "No\n"; }
const char *okFail(bool ok) { return ok ? "OK\n" : "Fail\n"; }

// The first output line of command, at most size - 1 characters; false when
// the command cannot be started or prints nothing.
bool readFirstLine(const char *command, char *line, size_t size)
{
    vyr::Pipe pipe(command);
    return pipe.readLine(line, static_cast<int>(size));
}

// Formats a command; false when it would not fit, so that nothing cut short
// is ever run.
template <typename... Args>
bool formatCommand(char *command, size_t size, const char *format, Args... args)
{
    // snprintf returns the length it would have written, so a length of size or more means the
    // text was cut. For example, 128 with a 128-byte buffer keeps only 127 characters and is
    // refused.
    int length = snprintf(command, size, format, args...);
    return length >= 0 && static_cast<size_t>(length) < size;
}

bool linkUp(const char *name)
{
    std::array<char, kCommandSize> text{};
    if (!formatCommand(text.data(), text.size(), kOperstateCommand, name))
        return false;
    // The buffer first holds the operstate command and then its reply. operstateIsUp gets the
    // reply with its line feed still on and drops the last character before comparing with "up".
    return readFirstLine(text.data(), text.data(), text.size()) && operstateIsUp(text.data());
}

void writeIdentity(FILE *out)
{
    std::array<char, kTextSize> text{};
    if (getSystemName(text.data(), text.size()) == VYR_PROBE_OK)
        fprintf(out, "System name: %s\n", text.data());
    // Cleared so that the kernel version is read into an empty buffer, as the system name was.
    text.fill('\0');
    if (getKernelVersion(text.data(), text.size()) == VYR_PROBE_OK)
        fprintf(out, "System Version: %s\n", text.data());

    std::array<std::array<char, VYR_IP_ENTRY_SIZE>, kMaxAddresses> entries{};
    std::array<char *, kMaxAddresses> pointers{};
    for (size_t i = 0; i < kMaxAddresses; ++i)
        pointers[i] = entries[i].data();
    // Only as many entries as the probe returns are printed, the last one fetched first.
    writeAddresses(out, pointers.data(),
                   getSystemIPsAndAdapterNames(pointers.data(), kMaxAddresses));

    int32_t days = 0, hours = 0, minutes = 0;
    if (getSystemUptime(&days, &hours, &minutes) == VYR_PROBE_OK) {
        std::array<char, kLineSize> line{};
        formatUptime(line.data(), line.size(), static_cast<uint32_t>(days),
                     static_cast<uint32_t>(hours), static_cast<uint32_t>(minutes));
        fputs(line.data(), out);
    }
}

void writeHealth(FILE *out)
{
    fputs("\nChecking system health...\n", out);
    float load1 = 0, load5 = 0, load15 = 0;
    // The verdict is printed even when the probe fails; the verdict tests show any status but
    // VYR_PROBE_OK giving "Error!". Each verdict carries its own line feed.
    int status = getSystemLoad(&load1, &load5, &load15);
    fprintf(out, "System Load: %s", loadVerdict(status, load1, load5, load15));

    // A failed probe leaves the label alone; the next section's line feed ends it.
    fputs("Memory Usage: ", out);
    uint32_t total = 0, used = 0;
    if (getSystemMemoryUsage(&total, &used) == VYR_PROBE_OK) {
        std::array<char, kTextSize> text{};
        formatMemoryUsage(text.data(), text.size(), total, used);
        fputs(text.data(), out);
    }
}

void writeAntennas(FILE *out)
{
    fputs("\nChecking antenna statuses...\n", out);
    fputs("GPS Antenna Connected: ", out);
    fputs(yesNo(checkAntenna("/tmp/gpsant")), out);
    fputs("Radio Antenna Connected: ", out);
    fputs(yesNo(checkAntenna("/tmp/radant")), out);
    std::array<char, kTextSize> pulse{};
    // The pulse description is read from the appliance settings file and ends with its own line
    // feed.
    describePulse(VYR_CONFIG_PATH, pulse.data(), pulse.size());
    fprintf(out, "GPS Pulse: %s", pulse.data());
}

void writeServices(FILE *out)
{
    fputs("\nChecking system services...\n", out);
    for (const ProcessRow &row : kProcesses) {
        fputs(row.label, out);
        fputs(yesNo(checkProcess(row.name)), out);
    }
}

void writeNetwork(FILE *out)
{
    fputs("\nChecking network connectivity...\n", out);
    fprintf(out, "Network configuration: %s", networkSettingsVerdict(VYR_CONFIG_PATH));
    bool eth0Up = linkUp("eth0");  // eth0 first: argument order is unspecified
    bool eth1Up = linkUp("eth1");
    fprintf(out, "Checking Physical Connections: %s", linkVerdict(eth0Up, eth1Up));
    // The gateway is pinged only when the route command yields a plain address.
    fprintf(out, "Can ping gateway: %s", okFail(checkGateway(kGatewayCommand)));
    fprintf(out, "Can ping internet: %s", okFail(checkPing(kInternetHost)));
}

void writeNtp(FILE *out)
{
    fputs("\nChecking NTP status...\n", out);
    std::array<char, kTextSize> version{};
    if (getNTPVersion(version.data(), version.size()) == VYR_PROBE_OK)
        fprintf(out, "NTP Version: %s", version.data());  // the version keeps its line feed
    fputs("NTP Status: ", out);
    // Only an exit status of 0 counts as synchronised.
    fputs(vyr::runShell(VYR_NTPDIG_LOCAL_CMD) == 0 ? "Synchronised\n" : "Unsynchronised\n", out);
    fputs("NTP Time Source: ", out);
    writeTimeSource(out, VYR_NTPQ_TIME_SOURCE_CMD);
}

}  // namespace

// The checks tests expect a whole-name match: a part of a name, or the search itself, does not
// count.
bool checkProcess(const char *name) { return vyr::processRunning(name); }

bool checkPing(const char *host)
{
    std::array<char, kCommandSize> text{};
    // A host too long for the buffer fails the check without any command being run.
    if (!formatCommand(text.data(), text.size(), kPingCommand, host))
        return false;
    return readFirstLine(text.data(), text.data(), text.size()) && pingAnswered(text.data());
}

bool checkGateway(const char *routeCommand)
{
    std::array<char, kCommandSize> gateway{};
    if (!readFirstLine(routeCommand, gateway.data(), gateway.size()))
        return false;
    size_t length = strlen(gateway.data());
    // The last character is dropped whatever it is, so a reply without a line feed loses the end
    // of its address and then fails isAddressText.
    if (length > 0)
        gateway[length - 1] = '\0';  // the line feed
    // The routing table's text reaches the shell only as a plain address.
    return isAddressText(gateway.data()) && checkPing(gateway.data());
}

bool checkAntenna(const char *path)
{
    // Each miss sleeps a second, the last one too, so an absent flag holds the report up about
    // five seconds per antenna.
    for (int attempt = 0; attempt < kAntennaAttempts; ++attempt) {
        if (vyr::flagPresent(path))
            return true;
        sleep(1);
    }
    return false;
}

void writeAddresses(FILE *out, char *const *entries, int count)
{
    // Counting down prints entries[count - 1] first; a count of zero or less prints nothing.
    for (int i = count - 1; i >= 0; --i)
        fprintf(out, "System IP: %s\n", entries[i]);
}

void writeTimeSource(FILE *out, const char *command)
{
    std::array<char, kTimeSourceSize> source{};
    // At most 31 characters are kept. A source that still has its line feed is printed with a
    // second one, giving a blank line, while a longer source is cut and gets a single line feed.
    if (readFirstLine(command, source.data(), source.size()) && timeSourceUsable(source.data()))
        fprintf(out, "%s\n", source.data());
    else
        fputs("Fail\n", out);
}

void writeReport(FILE *out)
{
    // The sections run in this order. Each later section opens with a line feed, which also ends
    // the "Memory Usage:" label when its probe failed.
    fputs("Starting self-diagnostics...\n", out);
    writeIdentity(out);
    writeHealth(out);
    writeAntennas(out);
    writeServices(out);
    writeNetwork(out);
    writeNtp(out);
}
