// The report's checks that run commands: processes, pings, the gateway, the
// time source and the default settings path. Runs in a private root with its
// own network namespace, where only the loopback interface answers.
#include "diag.h"
#include "vyrbase.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Declared for posix_spawn, which hands the test's environment on to the spawned copy.
extern char **environ;

namespace {

// Runs a writer into an in-memory stream; buffer and size are only complete after fclose, so the
// text is copied only then.
std::string capture(void (*write)(FILE *, const char *), const char *command)
{
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    write(out, command);
    fclose(out);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

bool exists(const char *path)
{
    struct stat info = {};
    return stat(path, &info) == 0;
}

// A process that ps lists under the given name, ended when the guard goes.
class NamedProcess {
public:
    // ps lists a process by its executable's name, so sleep is copied under the wanted name and
    // run from that copy.
    explicit NamedProcess(const std::string &name) : path_("/tmp/" + name)
    {
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream(path_, std::ios::binary) << in.rdbuf();
        chmod(path_.c_str(), 0755);
        // posix_spawn takes non-const argument strings, hence the writable array; 600 seconds
        // outlasts any test.
        char seconds[] = "600";
        char *argv[] = {path_.data(), seconds, nullptr};
        // On failure pid_ stays -1, which running() reports and the destructor skips.
        if (posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    ~NamedProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // The killed process is reaped so that no leftover entry of it is listed to later
            // checks.
            waitpid(pid_, nullptr, 0);
        }
        unlink(path_.c_str());
    }
    bool running() const { return pid_ > 0; }

private:
    std::string path_;
    pid_t pid_ = -1;
};

TEST(Checks, ProcessesAreFoundByWholeName)
{
    NamedProcess gps("satrefd");
    ASSERT_TRUE(gps.running());
    EXPECT_TRUE(checkProcess("satrefd"));
    EXPECT_FALSE(checkProcess("satref")) << "a part of a name is no match";
    EXPECT_FALSE(checkProcess("lfrefd"));
    EXPECT_FALSE(checkProcess("grep")) << "the search itself does not count";
}

TEST(Checks, PingNeedsThreeAnswers)
{
    EXPECT_TRUE(checkPing("127.0.0.1"));
    EXPECT_FALSE(checkPing("192.0.2.1")) << "no route in this namespace";
    // Sixty characters push the ping command past kCommandSize, so formatCommand refuses it.
    EXPECT_FALSE(checkPing(std::string(60, '1').c_str()))
        << "a host that does not fit is never pinged";
}

TEST(Checks, GatewayIsPingedOnlyAsAPlainAddress)
{
    EXPECT_TRUE(checkGateway("echo 127.0.0.1"));
    EXPECT_TRUE(checkGateway("echo ::1"));
    EXPECT_FALSE(checkGateway("echo 192.0.2.1"));
    EXPECT_FALSE(checkGateway("true")) << "no default route";
    EXPECT_FALSE(checkGateway("printf 127.0.0.1"))
        << "the last character is taken for the line feed";

    // Text of the routing table that would run as a command were it pasted
    // into the ping command line.
    for (const char *line :
         {"echo '127.0.0.1;touch /tmp/gateway-ran'", "echo '$(touch /tmp/gateway-ran)'",
          "echo '127.0.0.1 `touch /tmp/gateway-ran`'"}) {
        // Each line either fails isAddressText or is cut, so no shell receives it, and the marker
        // file must not appear.
        EXPECT_FALSE(checkGateway(line)) << line;
        EXPECT_FALSE(exists("/tmp/gateway-ran")) << line;
    }
    std::string longLine = "echo " + std::string(200, '1');
    // The line is cut to 127 characters and the last of them is dropped as the line feed, leaving
    // 126 digits that are no address.
    EXPECT_FALSE(checkGateway(longLine.c_str()));
}

TEST(Checks, TimeSourceIsTheFirstLineCutTo31Characters)
{
    struct Case {
        const char *command;
        const char *text;
    };
    // A 40-character line keeps 31 characters and gets one line feed. A 31-character line leaves
    // its line feed unread and gets one. A 30-character line keeps its own and gets a second. An
    // empty first line or no output fails.
    for (const Case &c : std::vector<Case>{
             {"printf '.GPS.\\n.PPS.\\n'", ".GPS.\n\n"},
             {"printf '0123456789012345678901234567890123456789\\n'",
              "0123456789012345678901234567890\n"},
             {"printf '0123456789012345678901234567890\\n'", "0123456789012345678901234567890\n"},
             {"printf '012345678901234567890123456789\\n'", "012345678901234567890123456789\n\n"},
             {"printf '.GPS.'", ".GPS.\n"},
             {"true", "Fail\n"},
             {"printf '\\n.GPS.\\n'", "Fail\n"},
             {"exit 1", "Fail\n"}})
        EXPECT_EQ(capture(writeTimeSource, c.command), c.text) << c.command;
}

TEST(Checks, SettingsComeFromTheApplianceFileByDefault)
{
    DiagSettings settings{};
    DiagOptions options{};
    // settingsPath stays null after init, so getSettingsPath falls back to the appliance path.
    initDiagOptions(&options, &settings);
    unlink("/vyr/etc/diag.conf");
    // With the file removed, loadSettings returns 0 and changes nothing.
    EXPECT_EQ(options.loadSettings(&options), 0);
    std::ofstream("/vyr/etc/diag.conf") << "xml=1\n";
    EXPECT_EQ(options.loadSettings(&options), 1);
    EXPECT_EQ(options.getFormatFlags(&options), kFormatXml);
    unlink("/vyr/etc/diag.conf");
}

TEST(Checks, MissingApplianceSettingsAreAnError)
{
    unlink(VYR_CONFIG_PATH);
    EXPECT_STREQ(networkSettingsVerdict(VYR_CONFIG_PATH), "Error\n");
}

}  // namespace
