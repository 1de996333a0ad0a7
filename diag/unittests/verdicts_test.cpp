// The report's verdicts and line formats, as tables of cases.
#include "diag.h"
#include "vyrbase.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The averages are taken in order. load1 below 1.0 gives OK; otherwise load5 below 1.0 gives
// Medium; otherwise load15 below 1.0 gives Heavy; all three at 1.0 or above give Very Heavy.
TEST(Verdicts, LoadMovesOnAtExactlyOne)
{
    struct Case {
        float load1, load5, load15;
        const char *verdict;
    };
    for (const Case &c : std::vector<Case>{{0.5f, 2.0f, 2.0f, "OK\n"},
                                           {1.0f, 0.9f, 3.0f, "Medium\n"},
                                           {2.0f, 1.5f, 0.99f, "Heavy\n"},
                                           {1.0f, 1.0f, 1.0f, "Very Heavy\n"},
                                           {0.0f, 0.0f, 0.0f, "OK\n"}}) {
        EXPECT_STREQ(loadVerdict(VYR_PROBE_OK, c.load1, c.load5, c.load15), c.verdict)
            << c.load1 << " " << c.load5 << " " << c.load15;
    }
    // Any status but VYR_PROBE_OK gives "Error!", whatever the loads.
    for (int status : {VYR_PROBE_UNUSABLE, VYR_PROBE_NO_FILE, VYR_PROBE_READ_FAILED})
        EXPECT_STREQ(loadVerdict(status, 0.1f, 0.1f, 0.1f), "Error!\n") << status;
}

TEST(Verdicts, MemoryIsUsedOverTotalInWholeKiB)
{
    struct Case {
        uint32_t total, used;
        const char *text;
    };
    // Bytes are divided by 1024 and truncated, with used printed first: 512 << 20 bytes are 524288
    // KB, 2047 bytes are 1 KB and 1023 bytes are 0 KB.
    for (const Case &c : std::vector<Case>{{512u << 20, 256u << 20, "262144/524288 KB\n"},
                                           {2047, 1023, "0/1 KB\n"},
                                           {0xFFFFFFFFu, 0, "0/4194303 KB\n"}}) {
        std::array<char, 64> text{};
        formatMemoryUsage(text.data(), text.size(), c.total, c.used);
        EXPECT_STREQ(text.data(), c.text);
    }
}

TEST(Verdicts, UptimeHasNoPluralSForExactlyOne)
{
    struct Case {
        uint32_t days, hours, minutes;
        const char *text;
    };
    // Each unit is singular only at exactly 1; zero takes the plural.
    for (const Case &c :
         std::vector<Case>{{1, 1, 1, "System uptime: 1 day, 1 hour, 1 minute\n"},
                           {0, 5, 0, "System uptime: 0 days, 5 hours, 0 minutes\n"},
                           {2, 1, 59, "System uptime: 2 days, 1 hour, 59 minutes\n"},
                           {24855, 23, 1, "System uptime: 24855 days, 23 hours, 1 minute\n"}}) {
        std::array<char, 128> text{};
        formatUptime(text.data(), text.size(), c.days, c.hours, c.minutes);
        EXPECT_STREQ(text.data(), c.text);
    }
}

TEST(Verdicts, AddressesArePrintedLastFirst)
{
    // Three entries in the order they would be fetched.
    std::array<char, 64> lo{"lo - 127.0.0.1"}, eth0{"eth0 - 192.0.2.10"},
        eth1{"eth1 - 198.51.100.7"};
    std::array<char *, 3> entries{lo.data(), eth0.data(), eth1.data()};
    struct Case {
        int count;
        std::string text;
    };
    // count limits printing to the first count entries, the last of them printed first; 0 prints
    // nothing.
    for (const Case &c : std::vector<Case>{{3, "System IP: eth1 - 198.51.100.7\nSystem IP: eth0 - "
                                               "192.0.2.10\nSystem IP: lo - 127.0.0.1\n"},
                                           {1, "System IP: lo - 127.0.0.1\n"},
                                           {0, ""}}) {
        char *buffer = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&buffer, &size);
        ASSERT_NE(out, nullptr);
        writeAddresses(out, entries.data(), c.count);
        fclose(out);
        EXPECT_EQ(std::string(buffer, size), c.text) << c.count;
        free(buffer);
    }
}

struct SettingsCase {
    const char *name;
    // The cases fill the nine strings as type, address and mask of interface 0, then of interface
    // 1, then of the bond.
    NetworkSettings settings;
    const char *verdict;
};

TEST(Verdicts, NetworkSettings)
{
    // Only the number of dot-separated parts is checked, four each, and the address before the
    // mask. The bond cases show a bond marker handing the verdict to the bond's settings: a static
    // bond is judged by its own address and mask, and a DHCP bond passes. Without a marker, the
    // bond type is ignored.
    const std::vector<SettingsCase> cases{
        {"both static",
         {"ETHERNET_STATIC", "192.0.2.10", "255.255.255.0", "ETHERNET_STATIC", "198.51.100.7",
          "255.255.255.0", "", "", ""},
         "OK\n"},
        {"both dhcp", {"ETHERNET_DHCP", "", "", "ETHERNET_DHCP", "", "", "", "", ""}, "OK\n"},
        {"dhcp and a three-part mask",
         {"ETHERNET_DHCP", "", "", "ETHERNET_STATIC", "198.51.100.7", "255.255.0", "", "", ""},
         "Bad subnet mask\n"},
        {"missing mask of interface 0",
         {"ETHERNET_STATIC", "192.0.2.10", "", "ETHERNET_DHCP", "", "", "", "", ""},
         "Bad subnet mask\n"},
        {"interface 1 without a type",
         {"ETHERNET_DHCP", "", "", "", "198.51.100.7", "255.255.255.0", "", "", ""},
         "Bad IP setting\n"},
        {"unknown type",
         {"ETHERNET_DHCP", "", "", "ethernet_dhcp", "", "", "", "", ""},
         "Bad IP setting\n"},
        {"five-part address",
         {"ETHERNET_STATIC", "1.2.3.4.5", "255.0.0.0", "ETHERNET_DHCP", "", "", "", "", ""},
         "Bad IP setting\n"},
        {"parts are not examined",
         {"ETHERNET_STATIC", "a.b.c.d", ".1..x", "ETHERNET_DHCP", "", "", "", "", ""},
         "OK\n"},
        {"a trailing dot opens no part",
         {"ETHERNET_STATIC", "192.0.2.10", "255.255.255.", "ETHERNET_DHCP", "", "", "", "", ""},
         "Bad subnet mask\n"},
        {"bad address before bad mask",
         {"ETHERNET_STATIC", "", "", "ETHERNET_DHCP", "", "", "", "", ""},
         "Bad IP setting\n"},
        {"static bond over bad interfaces",
         {"ETHERNET_BOND", "junk", "", "ETHERNET_STATIC", "1.2", "", "ETHERNET_STATIC",
          "203.0.113.5", "255.255.255.0"},
         "OK\n"},
        {"static bond with a bad mask",
         {"ETHERNET_BOND", "", "", "ETHERNET_BOND", "", "", "ETHERNET_STATIC", "203.0.113.5",
          "255.255"},
         "Bad subnet mask\n"},
        {"static bond without an address clears good interfaces",
         {"ETHERNET_STATIC", "192.0.2.10", "255.255.255.0", "ETHERNET_BOND", "", "",
          "ETHERNET_STATIC", "", "255.255.255.0"},
         "Bad IP setting\n"},
        {"dhcp bond whatever else",
         {"ETHERNET_BOND", "", "", "", "", "", "ETHERNET_DHCP", "", ""},
         "OK\n"},
        {"unknown bond type keeps the interfaces",
         {"ETHERNET_BOND", "", "", "ETHERNET_DHCP", "", "", "OTHER", "", ""},
         "Bad IP setting\n"},
        {"bond type without a bond marker",
         {"ETHERNET_DHCP", "", "", "ETHERNET_STATIC", "", "", "ETHERNET_DHCP", "", ""},
         "Bad IP setting\n"},
    };
    // Each case names itself in the failure message.
    for (const SettingsCase &c : cases)
        EXPECT_STREQ(judgeNetworkSettings(c.settings), c.verdict) << c.name;
}

// A settings file in a private temporary directory.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = ::testing::TempDir() + "diag-verdicts-XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        path_ = dir_ + "/tembor.conf";
    }
    void TearDown() override
    {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void write(const std::string &text) { std::ofstream(path_) << text; }

    // Whether this process still holds a descriptor of the settings file.
    bool heldOpen() const
    {
        // When the descriptors cannot be listed the answer is "held", so the checks fail rather
        // than pass unseen.
        DIR *fds = opendir("/proc/self/fd");
        if (fds == nullptr)
            return true;
        bool held = false;
        while (dirent *entry = readdir(fds)) {
            // readlink writes no terminator; the zeroed array, filled with at most size - 1 bytes,
            // supplies one.
            std::array<char, 4096> target{};
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            ssize_t length = readlink(link.c_str(), target.data(), target.size() - 1);
            // Entries whose link cannot be read, such as "." and "..", give -1 and never count.
            held = held || (length > 0 && path_ == target.data());
        }
        closedir(fds);
        return held;
    }

    std::string dir_;
    std::string path_;
};

TEST_F(SettingsFile, IsReadThroughTheSettingsReader)
{
    struct Case {
        const char *text;
        const char *verdict;
    };
    // A blank, an '=' and a tab each separate key from value. An empty NETMASK0 is a bad mask, and
    // a commented-out INETTYPE0 leaves interface 0 without a type. An empty file gives a bad IP
    // setting, not an error.
    for (const Case &c : std::vector<Case>{
             {"INETTYPE0=ETHERNET_STATIC\nIPADDR0 = 192.0.2.10\nNETMASK0\t255.255.255.0\n"
              "INETTYPE1=ETHERNET_DHCP\n",
              "OK\n"},
             {"INETTYPE0=ETHERNET_STATIC\nIPADDR0=192.0.2.10\nNETMASK0=\nINETTYPE1=ETHERNET_DHCP\n",
              "Bad subnet mask\n"},
             {"# INETTYPE0=ETHERNET_DHCP\nINETTYPE1=ETHERNET_DHCP\n", "Bad IP setting\n"},
             {"INETTYPE0=ETHERNET_BOND\nINETTYPE1=ETHERNET_BOND\nBONDTYPE=ETHERNET_DHCP\n", "OK\n"},
             {"", "Bad IP setting\n"}}) {
        write(c.text);
        EXPECT_STREQ(networkSettingsVerdict(path_.c_str()), c.verdict) << c.text;
        // g_configFile is the settings reader's shared handle, and it must be null again after
        // each verdict.
        EXPECT_EQ(g_configFile, nullptr) << "closed again";
        EXPECT_FALSE(heldOpen()) << "closed again";
    }
}

TEST_F(SettingsFile, MissingFileIsAnError)
{
    // The file was never written in this test, so reading it fails.
    EXPECT_STREQ(networkSettingsVerdict(path_.c_str()), "Error\n");
}

TEST_F(SettingsFile, PulseAsTheDaemonTakesIt)
{
    struct Case {
        const char *text;  // none: no settings file
        const char *pulse;
    };
    // No file, or an empty one, gives DSR with the asserting edge. Values match only in lower
    // case, so "DCD" and "falling" leave the defaults. An empty PULSELINE keeps DSR, yet the
    // PULSEEDGE after it is still read.
    for (const Case &c :
         std::vector<Case>{{nullptr, "DSR, asserting edge\n"},
                           {"", "DSR, asserting edge\n"},
                           {"PULSELINE=dcd\nPULSEEDGE=clear\n", "DCD, clearing edge\n"},
                           {"PULSELINE cts\n", "CTS, asserting edge\n"},
                           {"PULSELINE=dsr\nPULSEEDGE=assert\n", "DSR, asserting edge\n"},
                           {"PULSELINE=DCD\nPULSEEDGE=falling\n", "DSR, asserting edge\n"},
                           {"PULSELINE=\nPULSEEDGE=clear\n", "DSR, clearing edge\n"}}) {
        SCOPED_TRACE(c.text == nullptr ? "(no file)" : c.text);
        if (c.text != nullptr)
            write(c.text);
        std::array<char, 64> text{};
        describePulse(path_.c_str(), text.data(), text.size());
        EXPECT_STREQ(text.data(), c.pulse);
        EXPECT_FALSE(heldOpen()) << "closed again";
    }
}

TEST(Verdicts, Links)
{
    struct Case {
        bool eth0, eth1;
        const char *verdict;
    };
    // Each unplugged interface is named, eth0 first.
    for (const Case &c : std::vector<Case>{{true, true, "OK\n"},
                                           {true, false, "eth1 unplugged\n"},
                                           {false, true, "eth0 unplugged\n"},
                                           {false, false, "eth0 unplugged, eth1 unplugged\n"}})
        EXPECT_STREQ(linkVerdict(c.eth0, c.eth1), c.verdict) << c.eth0 << c.eth1;
}

TEST(Verdicts, OperstateLosesItsLastCharacterBeforeTheComparison)
{
    struct Case {
        const char *line;
        bool up;
    };
    // The last character is dropped before the comparison with "up": "up\n" matches, "up" becomes
    // "u", "up \n" becomes "up ", and an empty line never matches.
    for (const Case &c : std::vector<Case>{{"up\n", true},
                                           {"down\n", false},
                                           {"lowerlayerdown\n", false},
                                           {"up", false},
                                           {"UP\n", false},
                                           {"up \n", false},
                                           {"", false}}) {
        std::array<char, 32> line{};
        // Each case line is copied into a writable buffer of its own.
        snprintf(line.data(), line.size(), "%s", c.line);
        EXPECT_EQ(operstateIsUp(line.data()), c.up) << c.line;
    }
}

TEST(Verdicts, PingNeedsAllThreeAnswers)
{
    struct Case {
        const char *line;
        bool answered;
    };
    // Three received packets pass and fewer fail, and "30\n" passes as well; an empty line or a
    // lone line feed fails.
    for (const Case &c : std::vector<Case>{{"3\n", true},
                                           {"2\n", false},
                                           {"0\n", false},
                                           {"\n", false},
                                           {"", false},
                                           {"30\n", true}})
        EXPECT_EQ(pingAnswered(c.line), c.answered) << c.line;
}

TEST(Verdicts, OnlyPlainAddressesAreSafeToPing)
{
    struct Case {
        const char *text;
        bool address;
    };
    // IPv4 and IPv6 text pass. An octet over 255, a zone suffix, a blank, a separator or a
    // trailing line feed fails, which is why checkGateway drops the line feed before asking.
    for (const Case &c : std::vector<Case>{{"192.0.2.1", true},
                                           {"2001:db8::1", true},
                                           {"::ffff:192.0.2.1", true},
                                           {"", false},
                                           {"dev", false},
                                           {"192.0.2.1;reboot", false},
                                           {"$(reboot)", false},
                                           {"`reboot`", false},
                                           {"192.0.2.1 -f", false},
                                           {"192.0.2.256", false},
                                           {"fe80::1%eth0", false},
                                           {"192.0.2.1\n", false}})
        EXPECT_EQ(isAddressText(c.text), c.address) << c.text;
}

TEST(Verdicts, TimeSourceNeedsAName)
{
    EXPECT_TRUE(timeSourceUsable(".GPS.\n"));
    // Thirty-one characters with no line feed are accepted, the form writeTimeSource gets when a
    // line is cut to its buffer.
    EXPECT_TRUE(timeSourceUsable("0123456789012345678901234567890"));
    // A lone line feed or an empty text names no source.
    EXPECT_FALSE(timeSourceUsable("\n"));
    EXPECT_FALSE(timeSourceUsable(""));
}

}  // namespace
