// verdicts.cpp - the report's judgements on what the probes and commands found.
#include "diag.h"
#include "vyrbase.h"
#include "vyrutil.h"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

namespace {

// Validity bits of the network settings.
constexpr int kAddress0 = 2;
// Each field that reads as usable sets its own bit; the address bits and the mask bits are tested
// as two separate pairs once both interfaces and any bond are judged.
constexpr int kMask0 = 4;
constexpr int kAddress1 = 8;
constexpr int kMask1 = 16;

// Types are compared byte for byte with str_equal. Any other type, an empty one included, sets no
// bit, so that interface's address counts as bad unless a static bond sets the bits again.
constexpr const char *kStatic = "ETHERNET_STATIC";
constexpr const char *kDhcp = "ETHERNET_DHCP";
constexpr const char *kBond = "ETHERNET_BOND";

// Four dot-separated parts; the parts themselves are not examined.
bool dottedQuad(const char *value) { return value[0] != '\0' && numtok(value, '.') == 4; }

// Applies one interface's type to the validity bits.
void judgeInterface(const char *type, const char *address, const char *mask, int addressBit,
                    int maskBit, int &bits, bool &bonded)
{
    if (str_equal(type, kStatic)) {
        if (dottedQuad(address))
            bits |= addressBit;
        if (dottedQuad(mask))
            bits |= maskBit;
    } else if (str_equal(type, kDhcp)) {
        // DHCP counts both fields as valid without looking at them.
        bits |= addressBit | maskBit;
    } else if (str_equal(type, kBond)) {
        // A bond sets no bits here; bonded tells the caller to judge the bond's own settings.
        bonded = true;
    }
}

// Only exactly 1 is singular, so 0 prints as "0 days".
const char *plural(uint32_t count) { return count == 1 ? "" : "s"; }

void setBits(int &bits, int mask, bool on) { bits = on ? bits | mask : bits & ~mask; }

// A key that is missing or has no value reads as empty.
void readSetting(const char *key, char *value)
{
    // value must hold kSettingValueSize bytes.
    value[0] = '\0';
    vyrconfig_get_string(key, value, kSettingValueSize);
}

}  // namespace

// Returns snprintf's count, the full length even when the text was cut to size. For example, 1, 2,
// 0 gives "System uptime: 1 day, 2 hours, 0 minutes".
int formatUptime(char *text, size_t size, uint32_t days, uint32_t hours, uint32_t minutes)
{
    return snprintf(text, size, "System uptime: %u day%s, %u hour%s, %u minute%s\n", days,
                    plural(days), hours, plural(hours), minutes, plural(minutes));
}

// The shortest average below 1.0 decides the verdict. Loads 1.5, 0.8, 2.0 give "Medium", because
// load5 is tested before load15.
const char *loadVerdict(int probeStatus, float load1, float load5, float load15)
{
    if (probeStatus != VYR_PROBE_OK)
        return "Error!\n";
    if (load1 < 1.0f)
        return "OK\n";
    if (load5 < 1.0f)
        return "Medium\n";
    if (load15 < 1.0f)
        return "Heavy\n";
    return "Very Heavy\n";
}

int formatMemoryUsage(char *text, size_t size, uint32_t total, uint32_t used)
{
    // The shift divides by 1024 and drops the remainder, so 3000 prints as 2.
    return snprintf(text, size, "%u/%u KB\n", used >> 10, total >> 10);
}

const char *judgeNetworkSettings(const NetworkSettings &s)
{
    int bits = 0;
    bool bonded = false;
    judgeInterface(s.inetType0, s.ipAddr0, s.netmask0, kAddress0, kMask0, bits, bonded);
    judgeInterface(s.inetType1, s.ipAddr1, s.netmask1, kAddress1, kMask1, bits, bonded);
    // A static bond overwrites all address bits from the bond IP and all mask bits from the bond
    // mask, whatever the interfaces set. A DHCP bond passes at once. Any other bond type keeps the
    // interface bits.
    if (bonded) {
        if (str_equal(s.bondType, kStatic)) {
            setBits(bits, kAddress0 | kAddress1, dottedQuad(s.bondIp));
            setBits(bits, kMask0 | kMask1, dottedQuad(s.bondMask));
        } else if (str_equal(s.bondType, kDhcp)) {
            return "OK\n";
        }
    }
    constexpr int kAddresses = kAddress0 | kAddress1;
    constexpr int kMasks = kMask0 | kMask1;
    // Addresses are tested first, so a bad address hides a bad mask. Example: eth0 DHCP and eth1
    // static with a three-part mask gives 2|4|8 = 14, and 14 & 20 is 4, so the verdict is "Bad
    // subnet mask".
    if ((bits & kAddresses) != kAddresses)
        return "Bad IP setting\n";
    if ((bits & kMasks) == kMasks)
        return "OK\n";
    return "Bad subnet mask\n";
}

const char *networkSettingsVerdict(const char *path)
{
    // A failed open returns before any lookup and before vyrconfig_close, so a file that was
    // already open stays open.
    if (vyrconfig_open(path) != 0)
        return "Error\n";
    // Keys that the judgement does not need are read all the same: a lookup
    // changes nothing, and one reading keeps the judgement a pure function.
    NetworkSettings s{};
    readSetting("INETTYPE0", s.inetType0);
    readSetting("IPADDR0", s.ipAddr0);
    readSetting("NETMASK0", s.netmask0);
    readSetting("INETTYPE1", s.inetType1);
    readSetting("IPADDR1", s.ipAddr1);
    readSetting("NETMASK1", s.netmask1);
    readSetting("BONDTYPE", s.bondType);
    readSetting("BONDIP", s.bondIp);
    readSetting("BONDMASK", s.bondMask);
    // The file is closed before judging; the judgement sees only the copies in s.
    vyrconfig_close();
    return judgeNetworkSettings(s);
}

void describePulse(const char *path, char *text, size_t size)
{
    // These defaults stand when the file cannot be opened or a key is not found.
    vyr::PulseLine line = vyr::PulseLine::kDsr;
    vyr::PulseEdge edge = vyr::PulseEdge::kAssert;
    if (vyrconfig_open(path) == 0) {
        std::array<char, kSettingValueSize> value{};
        if (vyrconfig_get_string("PULSELINE", value.data(), value.size()) == 0)
            vyr::parsePulseLine(value.data(), line);
        value.fill('\0');
        if (vyrconfig_get_string("PULSEEDGE", value.data(), value.size()) == 0)
            vyr::parsePulseEdge(value.data(), edge);
        vyrconfig_close();
    }
    snprintf(text, size, "%s, %s edge\n", vyr::pulseLineName(line),
             edge == vyr::PulseEdge::kAssert ? "asserting" : "clearing");
}

bool operstateIsUp(char *line)
{
    // The last character is dropped whatever it is, and the line is changed in place. "up\n"
    // matches, and an empty line stays empty and is false.
    size_t length = strlen(line);
    if (length > 0)
        line[length - 1] = '\0';  // the line feed
    return str_equal(line, "up") != 0;
}

const char *linkVerdict(bool eth0Up, bool eth1Up)
{
    if (eth0Up && eth1Up)
        return "OK\n";
    if (eth0Up)
        return "eth1 unplugged\n";
    if (eth1Up)
        return "eth0 unplugged\n";
    return "eth0 unplugged, eth1 unplugged\n";
}

// Only the first character is tested; an empty line fails.
bool pingAnswered(const char *line) { return line[0] == '3'; }

bool isAddressText(const char *text)
{
    std::array<unsigned char, sizeof(in6_addr)> address{};
    return inet_pton(AF_INET, text, address.data()) == 1 ||
           inet_pton(AF_INET6, text, address.data()) == 1;
}

// Empty output, or output that starts with a line feed, is unusable; anything else counts, even
// blanks.
bool timeSourceUsable(const char *text) { return text[0] != '\0' && text[0] != '\n'; }
