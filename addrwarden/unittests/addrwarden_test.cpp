// addrwarden: the address pipeline against canned ifconfig output, and what
// each poll leaves on display line 0.
#include "addrwarden.h"
#include "vyrutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using vyr::kNegativeShown;
using vyr::kNothingShown;
using vyr::kPositiveShown;

// Each case starts from stateBefore and makes one call. An address comes back on every poll,
// whatever was shown before. kNoNetwork comes back only when the state was not already negative,
// so a run of empty polls writes the line once and then leaves it alone.
TEST(Addrwarden, LineFollowsWhatEachPollFinds)
{
    struct Case {
        const char *name;
        const char *piece;  // first piece of the poll's output, or null
        int stateBefore;
        const char *written;  // text written to line 0, or null
        int stateAfter;
    };
    // Shaped as the pipeline prints it: ten characters padded with spaces to the 20 of one display
    // line.
    const char *address = "192.0.2.10          ";
    const std::vector<Case> cases = {
        {"first poll finds an address", address, kNothingShown, address, kPositiveShown},
        {"address rewritten on every poll", address, kPositiveShown, address, kPositiveShown},
        {"address back after none", address, kNegativeShown, address, kPositiveShown},
        {"first poll finds none", nullptr, kNothingShown, kNoNetwork, kNegativeShown},
        {"address gone", nullptr, kPositiveShown, kNoNetwork, kNegativeShown},
        {"still none: nothing written", nullptr, kNegativeShown, nullptr, kNegativeShown},
    };
    for (const Case &c : cases) {
        int state = c.stateBefore;
        const char *written = lineAfterPoll(c.piece, &state);
        // A null expectation is checked as a null pointer, because null from lineAfterPoll means
        // main makes no addDisplayLine call at all.
        if (c.written == nullptr)
            EXPECT_EQ(written, nullptr) << c.name;
        else
            EXPECT_STREQ(written, c.written) << c.name;
        EXPECT_EQ(state, c.stateAfter) << c.name;
    }
}

// Puts a fake ifconfig that prints a canned text first on PATH.
class FakeIfconfig : public ::testing::Test {
protected:
    // mkdtemp rewrites its argument in place, so the pattern is copied into a writable,
    // NUL-terminated vector. The temporary directory goes first on PATH so the shell running the
    // pipeline finds the fake ifconfig before the real one. With PATH unset, /usr/bin:/bin is used
    // so grep and awk can still be found.
    void SetUp() override
    {
        std::string pattern = testing::TempDir() + "addrwarden.XXXXXX";
        dir_.assign(pattern.begin(), pattern.end());
        dir_.push_back('\0');
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        const char *path = getenv("PATH");
        savedPath_ = path != nullptr ? path : "/usr/bin:/bin";
        setenv("PATH", (std::string(dir_.data()) + ":" + savedPath_).c_str(), 1);
    }
    // The two files are unlinked before rmdir, which only removes an empty directory.
    void TearDown() override
    {
        setenv("PATH", savedPath_.c_str(), 1);
        unlink((std::string(dir_.data()) + "/ifconfig").c_str());
        unlink((std::string(dir_.data()) + "/output").c_str());
        rmdir(dir_.data());
    }

    // Rewrites both files on each call, so one directory serves every case of a test. The script
    // cats the canned text and then exits with status; chmod 0755 lets the shell run it.
    void ifconfigPrints(const std::string &text, int status = 0)
    {
        std::string dir(dir_.data());
        std::ofstream(dir + "/output") << text;
        std::string script = dir + "/ifconfig";
        std::ofstream(script) << "#!/bin/sh\ncat '" << dir << "/output'\nexit " << status << "\n";
        chmod(script.c_str(), 0755);
    }

    std::vector<char> dir_;
    std::string savedPath_;
};

constexpr const char *kLoopback = "lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n"
                                  "        inet 127.0.0.1  netmask 255.0.0.0\n"
                                  "        inet6 ::1  prefixlen 128  scopeid 0x10<host>\n\n";

// The newer net-tools layout, where the bare address is awk's second field of the inet line.
std::string ethernet(const char *name, const char *address, const char *broadcast)
{
    return std::string(name) + ": flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n" +
           "        inet " + address + "  netmask 255.255.255.0  broadcast " + broadcast +
           "\n        inet6 fe80::1  prefixlen 64  scopeid 0x20<link>\n\n";
}

// Example for the 63-character case: four addresses give 80 characters of output. The expected
// piece holds three 20-character fields plus "192", which is 63, one less than kLineSize.
TEST_F(FakeIfconfig, FirstPieceOfTheAddressFields)
{
    struct Case {
        const char *name;
        std::string output;
        const char *firstPiece;  // null: no address found
    };
    const std::vector<Case> cases = {
        {"one address padded to 20", ethernet("eth0", "192.168.1.10", "192.168.1.255") + kLoopback,
         "192.168.1.10        "},
        {"two addresses run together",
         ethernet("eth0", "192.0.2.10", "192.0.2.255") +
             ethernet("eth1", "198.51.100.7", "198.51.100.255"),
         "192.0.2.10          198.51.100.7        "},
        {"127 inside an address or its broadcast is no loopback",
         ethernet("eth0", "192.0.2.127", "192.0.2.255") +
             ethernet("eth1", "198.51.100.10", "198.51.100.127"),
         "192.0.2.127         198.51.100.10       "},
        {"every address in 127.0.0.0/8 is skipped",
         kLoopback + ethernet("lo:1", "127.1.2.3", "127.255.255.255") +
             ethernet("eth0", "192.0.2.10", "192.0.2.255"),
         "192.0.2.10          "},
        {"loopback only", kLoopback, nullptr},
        {"older ifconfig shows the labelled field",
         "eth0      Link encap:Ethernet\n"
         "          inet addr:192.168.1.10  Bcast:192.168.1.255  Mask:255.255.255.0\n",
         "addr:192.168.1.10   "},
        {"older ifconfig: the loopback skipped, 127 elsewhere kept",
         "lo        Link encap:Local Loopback\n"
         "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
         "eth0      Link encap:Ethernet\n"
         "          inet addr:192.0.2.127  Bcast:192.0.2.127  Mask:255.255.255.128\n",
         "addr:192.0.2.127    "},
        {"a piece holds at most 63 characters",
         ethernet("eth0", "192.0.2.1", "192.0.2.255") +
             ethernet("eth1", "192.0.2.2", "192.0.2.255") +
             ethernet("eth2", "192.0.2.3", "192.0.2.255") +
             ethernet("eth3", "192.0.2.4", "192.0.2.255"),
         "192.0.2.1           192.0.2.2           192.0.2.3           192"},
        {"no output", "", nullptr},
    };
    for (const Case &c : cases) {
        ifconfigPrints(c.output);
        // A fresh zeroed buffer for each case, so no earlier case's text can satisfy the
        // comparison.
        char line[kLineSize] = {};
        bool found = readFirstAddress(line);
        if (c.firstPiece == nullptr) {
            EXPECT_FALSE(found) << c.name;
        } else {
            EXPECT_TRUE(found) << c.name;
            EXPECT_STREQ(line, c.firstPiece) << c.name;
        }
    }
}

// The error text holds no "inet ", so grep passes nothing on and the pipeline prints nothing. The
// false result comes from that empty output, not from the exit status of 1.
TEST_F(FakeIfconfig, FailingIfconfigFindsNoAddress)
{
    ifconfigPrints("ifconfig: socket: Address family not supported\n", 1);
    char line[kLineSize] = {};
    EXPECT_FALSE(readFirstAddress(line));
}

}  // namespace
