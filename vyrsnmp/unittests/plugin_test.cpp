// plugin_test.cpp - the plug-in's handlers against constructed requests, with
// the agent library's value and log calls recorded, and its state decisions.
#include "vyrsnmp.h"

#include "vyrutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace {

// One recorded call to the value setter: how often it ran, the type code, and the exact octets it
// was handed.
struct ValueCall {
    int count = 0;
    u_char type = 0;
    std::vector<unsigned char> octets;
};

// Written by the two recorders below and cleared by SetUp before each handler case.
ValueCall g_valueCall;
std::string g_agentLog;
int g_agentLogPriority = -1;

}  // namespace

// The agent library's two calls that the handlers make, recorded here so the
// tests see the exact type code, width and octets handed over.
extern "C" int snmp_set_var_typed_value(netsnmp_variable_list *, u_char type, const void *value,
                                        size_t len)
{
    // Counting lets a test tell one value call from none, and catches a handler that sets the
    // value twice.
    ++g_valueCall.count;
    g_valueCall.type = type;
    const auto *bytes = static_cast<const unsigned char *>(value);
    // The octets are copied at once, because the handlers pass the address of a local that is gone
    // once they return.
    g_valueCall.octets.assign(bytes, bytes + len);
    return 0;
}

extern "C" int snmp_log(int priority, const char *format, ...)
{
    // A formatted message of more than 511 characters is cut by vsnprintf to fit.
    std::array<char, 512> text{};
    va_list args;
    va_start(args, format);
    vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    g_agentLogPriority = priority;
    // Appended rather than replaced, so two log lines from one call would show up as both and fail
    // the whole-string comparison.
    g_agentLog += text.data();
    return 0;
}

namespace {

constexpr const char *kStandInDir = "/tmp/vyrsnmp-standins";
// An arbitrary epoch second set as the GPS contact file's modification time; the GpsLastContact
// case expects exactly this value back.
constexpr time_t kGpsContact = 1600000000;

// With --version it prints one line; on any other call it prints a peer table whose system peer,
// the row marked with a star, has refid .GPS., the source of the expected refclock name and state
// 1.
constexpr const char *kNtpqStandIn = R"(#!/bin/sh
if [ "$1" = "--version" ]; then
    echo "ntpq ntpsec-1.2.2 2023-05-18T06:55:54Z"
    exit 0
fi
echo "     remote           refid      st t when poll reach   delay   offset   jitter"
echo "==============================================================================="
echo "*SHM(1)          .GPS.            0 l    3   16  377   0.0000   0.0012   0.0021"
)";

constexpr const char *kNtpdateArgs = "/tmp/ntpdate.args";
constexpr const char *kNtpdateStatus = "/tmp/ntpdate.status";
// Records its arguments and exits with the status stored in the status file, so a test chooses the
// result and then checks what was asked.
constexpr const char *kNtpdateStandIn = R"(#!/bin/sh
echo "$@" > /tmp/ntpdate.args
exit $(cat /tmp/ntpdate.status)
)";

void writeFile(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // chmod and before anything runs it.
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

template <typename T>
std::vector<unsigned char> octetsOf(T value)
{
    // Host byte order, the same as a handler passing the address of its own local of that type.
    std::vector<unsigned char> octets(sizeof value);
    memcpy(octets.data(), &value, sizeof value);
    return octets;
}

std::vector<unsigned char> paddedText(const std::string &text)
{
    // Zero-filled, then at most size minus one octets copied, so the last octet always stays zero,
    // as a C string written into the handler's buffer would leave it.
    std::vector<unsigned char> octets(kVyrSnmpTextSize, 0);
    memcpy(octets.data(), text.data(), std::min(text.size(), octets.size() - 1));
    return octets;
}

// ntpq and ntpdate stand-ins ahead of the real ones on the probes' PATH.
void installStandIns()
{
    // When the directory already exists the call returns at once, neither rewriting the scripts
    // nor prepending PATH again.
    if (mkdir(kStandInDir, 0755) != 0)
        return;
    writeFile(std::string(kStandInDir) + "/ntpq", kNtpqStandIn, 0755);
    writeFile(std::string(kStandInDir) + "/ntpdate", kNtpdateStandIn, 0755);
    // Prepended, so the probes' commands find these scripts before any other ntpq or ntpdate on
    // PATH.
    std::string path = std::string(kStandInDir) + ":" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    // The whole file including newlines; a file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string kernelVersion()
{
    // The version field, not the release, is what the model-name handler is expected to answer.
    utsname names = {};
    uname(&names);
    return names.version;
}

// One row per handler: the type code and octets a GET must hand over, and the name expected in the
// refusal's log line.
struct HandlerCase {
    const char *name;
    Netsnmp_Node_Handler *handler;
    u_char type;
    std::vector<unsigned char> octets;
    const char *loggedName;
};

// Runs in a private root: /tmp is its own, the only processes are the test's
// and no supply record exists.
class PluginHandlers : public ::testing::TestWithParam<HandlerCase> {
protected:
    // Runs once, before any case of the suite, laying out the files each expected answer in
    // kHandlerCases depends on.
    static void SetUpTestSuite()
    {
        installStandIns();
        // A satellite receiver and no radio receiver.
        writeFile("/tmp/gpsant", "");
        unlink("/tmp/radant");
        writeFile("/tmp/ogpsant", "");
        // utime sets both the access and modification time to kGpsContact; only the latter is read
        // back.
        utimbuf times = {kGpsContact, kGpsContact};
        utime("/tmp/ogpsant", &times);
        // Without these two files the radio contact answers 0 and the GPS data status 0.
        unlink("/tmp/oradant");
        unlink("/tmp/gpsvalid");
    }

    void SetUp() override
    {
        // Each case starts from no recorded call, so a count of 1 proves exactly one value was
        // set.
        g_valueCall = ValueCall{};
        g_agentLog.clear();
        g_agentLogPriority = -1;
    }

    // Builds the smallest request a handler reads: a zeroed request info with only the mode set
    // and one empty binding; handler and registration are null since no handler uses them.
    int call(int mode)
    {
        netsnmp_agent_request_info reqinfo = {};
        reqinfo.mode = mode;
        netsnmp_variable_list binding = {};
        netsnmp_request_info request = {};
        request.requestvb = &binding;
        return GetParam().handler(nullptr, nullptr, &reqinfo, &request);
    }
};

TEST_P(PluginHandlers, GetAnswersTheValueAtItsTypeAndWidth)
{
    EXPECT_EQ(call(MODE_GET), SNMP_ERR_NOERROR);
    ASSERT_EQ(g_valueCall.count, 1);
    EXPECT_EQ(g_valueCall.type, GetParam().type);
    EXPECT_EQ(g_valueCall.octets, GetParam().octets);
    EXPECT_EQ(g_agentLog, "");
}

TEST_P(PluginHandlers, OtherModesAreLoggedAndRefused)
{
    // Both are modes other than GET; the log is cleared on each pass so the comparison sees only
    // this mode's line.
    for (int mode : std::initializer_list<int>{MODE_SET_RESERVE1, MODE_GETNEXT}) {
        g_agentLog.clear();
        EXPECT_EQ(call(mode), SNMP_ERR_GENERR);
        EXPECT_EQ(g_agentLog,
                  "unknown mode (" + std::to_string(mode) + ") in " + GetParam().loggedName + "\n");
        EXPECT_EQ(g_agentLogPriority, LOG_ERR);
    }
    // Checked after both modes: a refused request never sets a value.
    EXPECT_EQ(g_valueCall.count, 0);
}

const std::vector<HandlerCase> kHandlerCases = {
    {"ModelName", handle_morvaneVYRModelName, ASN_OCTET_STR, paddedText(kernelVersion()),
     "handle_morvaneVYRModelName"},
    {"NTPRefclockName", handle_morvaneVYRNTPRefclockName, ASN_OCTET_STR, paddedText(".GPS."),
     "handle_morvaneVYRNTPRefclockName"},
    {"NTPVersion", handle_morvaneVYRNTPVersion, ASN_OCTET_STR, paddedText("ntpsec-1.2.2\n"),
     "handle_morvaneVYRNTPVersion"},
    {"NTPCurrentStateString",
     handle_morvaneVYRNTPCurrentStateString,
     ASN_OCTET_STR,
     {'S', 'y', 'n', 'c', 'h', 'r', 'o', 'n', 'i', 's', 'e', 'd', ' ', '(', 'G', 'P', 'S', ')'},
     "handle_morvaneVYRNTPCurrentStateString"},
    {"NTPCurrentState", handle_morvaneVYRNTPCurrentState, ASN_INTEGER, octetsOf<int32_t>(1),
     "handle_morvaneVYRNTPCurrentState"},
    {"GpsAntennaState", handle_morvaneVYRGpsAntennaState, ASN_INTEGER, octetsOf<uint64_t>(1),
     "handle_morvaneVYRGpsAntennaState"},
    {"RadioAntennaState", handle_morvaneVYRRadioAntennaState, ASN_INTEGER, octetsOf<uint64_t>(0),
     "handle_morvaneVYRRadioAntennaState"},
    {"GpsLastContact", handle_morvaneVYRGpsLastContact, ASN_TIMETICKS,
     octetsOf<int64_t>(kGpsContact), "handle_morvaneVYRGpsLastContact"},
    {"RadioLastContact", handle_morvaneVYRRadioLastContact, ASN_TIMETICKS, octetsOf<int64_t>(0),
     "handle_morvaneVYRRadioLastContact"},
    {"GpsDataStatus", handle_morvaneVYRGpsDataStatus, ASN_INTEGER, octetsOf<int32_t>(0),
     "handle_morvaneGpsDataValid"},
    {"DaemonNTPState", handle_morvaneVYRDaemonNTPState, ASN_INTEGER, octetsOf<int32_t>(0),
     "handle_morvaneVYRDaemonNTPState"},
    {"DaemonGPSState", handle_morvaneVYRDaemonGPSState, ASN_INTEGER, octetsOf<int32_t>(0),
     "handle_morvaneVYRDaemonGPSState"},
    {"DaemonRadioState", handle_morvaneVYRDaemonRadioState, ASN_INTEGER, octetsOf<int32_t>(0),
     "handle_morvaneVYRDaemonRadioState"},
    {"PSUState", handle_morvaneVYRPSUState, ASN_INTEGER, octetsOf<int32_t>(-1),
     "handle_morvaneVYRPSUState"},
};

// Each case is named after its row's name field, e.g.
// EveryHandler/PluginHandlers.GetAnswersTheValueAtItsTypeAndWidth/ModelName.
INSTANTIATE_TEST_SUITE_P(EveryHandler, PluginHandlers, ::testing::ValuesIn(kHandlerCases),
                         [](const auto &test) { return std::string(test.param.name); });

TEST(SyncStatusProbe, IsZeroOnlyWhenTheLocalServerAnswers)
{
    installStandIns();
    // For status 0 the probe answers 0; for 1 and 2 it answers 1, since any nonzero exit of the
    // command counts as unanswered.
    for (const char *status : {"0", "1", "2"}) {
        writeFile(kNtpdateStatus, status);
        EXPECT_EQ(checkNTPSyncStatus(), std::string(status) == "0" ? 0 : 1) << status;
        // Rewritten on every run, so this shows each call queried the local server with the same
        // options.
        EXPECT_EQ(readFile(kNtpdateArgs), "-u -q 127.0.0.1\n");
    }
}

// A copy of sleep under the given name, running until the guard ends.
class NamedProcess {
public:
    explicit NamedProcess(const std::string &name)
    {
        mkdir("/tmp/vyrsnmp-procs", 0755);
        std::string program = "/tmp/vyrsnmp-procs/" + name;
        // A copy of the sleep binary under the wanted name, so the process list shows that name
        // rather than sleep.
        writeFile(program, readFile("/bin/sleep"), 0755);
        pid_ = fork();
        if (pid_ == 0) {
            // argv[0] is the name as well; if exec fails the child leaves with 127 at once.
            execl(program.c_str(), name.c_str(), "600", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    NamedProcess(const NamedProcess &) = delete;
    NamedProcess &operator=(const NamedProcess &) = delete;
    ~NamedProcess()
    {
        // Killed and reaped, so the probe after the guard no longer finds a process of that name.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_;
};

// The probe's answer once it is the expected one, or its last after about
// 5 s: a child takes its name a moment after the fork, and the daemon
// objects' probes answer from a run of the last second.
int settledAnswer(int (*probe)(void), int expected)
{
    // Up to 100 more tries 50 ms apart, about 5 s in all.
    int answer = probe();
    for (int tries = 0; tries < 100 && answer != expected; ++tries) {
        usleep(50000);
        answer = probe();
    }
    return answer;
}

// Every case leaves its probe answering 0 again, as the handlers' cases
// after it expect.
TEST(ProcessProbes, EachWatchesItsOwnProcessName)
{
    struct Case {
        int (*probe)(void);
        const char *name;
    };
    const Case cases[] = {{checkSyncWarden, "syncwarden"}, {checkNTPDaemon, "ntpd"},
                          {checkGPSDaemon, "satrefd"},     {checkRadioDaemon, "lfrefd"},
                          {checkHeraldDaemon, "herald"},   {checkPanelDaemon, "paneld"},
                          {checkWebDaemon, "lighttpd"}};
    for (const Case &c : cases) {
        // Nothing of that name runs yet, so the probe starts at 0.
        EXPECT_EQ(c.probe(), 0) << c.name;
        {
            NamedProcess process(c.name);
            EXPECT_EQ(settledAnswer(c.probe, 1), 1) << c.name;
        }
        // For the shared-run probes this needs up to a second after the kill, until a run newer
        // than the process's exit answers.
        EXPECT_EQ(settledAnswer(c.probe, 0), 0) << c.name << " gone";
    }
}

using vyr::snmp::MonotonicClock;
using namespace std::chrono_literals;

// Any point of the monotonic clock will do: the window only compares two.
const MonotonicClock::time_point kSomeTime = MonotonicClock::time_point{} + 1000s;

TEST(AntennaWindow, CountsAFlagSeenWithinTheLastThreeSeconds)
{
    struct Case {
        const char *name;
        vyr::snmp::Stamp lastSeen;
        bool present;
    };
    // The boundary is strict: 3 s minus 1 ms still counts, exactly 3 s does not, and a flag never
    // seen never counts.
    for (const Case &c :
         std::initializer_list<Case>{{"seen now", kSomeTime, true},
                                     {"seen 2 s ago", kSomeTime - 2s, true},
                                     {"seen just under 3 s ago", kSomeTime - 3s + 1ms, true},
                                     {"seen 3 s ago", kSomeTime - 3s, false},
                                     {"seen an hour ago", kSomeTime - 1h, false},
                                     {"never seen", std::nullopt, false}})
        EXPECT_EQ(vyr::snmp::seenWithinWindow(c.lastSeen, kSomeTime), c.present) << c.name;
}

// The answer looks for the flag once more and counts every earlier sighting,
// the background sampler's as well as its own.
TEST(AntennaWindow, AnswersFromTheFlagsSightingsWithoutWaitingForIt)
{
    constexpr const char *kFlag = "/tmp/vyrsnmp-antenna";
    enum class Look { kSampler, kAnswer };
    struct Step {
        int second;
        bool flagThere;
        Look look;
        unsigned int answer;  // of a Look::kAnswer
    };
    // Seconds count from kSomeTime; e.g. the sampler sees the flag at 10 s, so the answer at 12 s,
    // 2 s later, is 1, and at 13 s, 3 s later, is 0.
    const Step steps[] = {
        {0, false, Look::kAnswer, 0},   // never seen
        {1, true, Look::kAnswer, 1},    // there now
        {3, false, Look::kAnswer, 1},   // gone, seen 2 s ago
        {4, false, Look::kAnswer, 0},   // 3 s since
        {10, true, Look::kSampler, 0},  // only the sampler saw it...
        {12, false, Look::kAnswer, 1},  // ...which counts
        {13, false, Look::kAnswer, 0},
        {20, false, Look::kSampler, 0},  // a sampler that misses it changes nothing
        {20, false, Look::kAnswer, 0},
    };
    // Removes any flag left behind by an earlier run, so the first step really finds none.
    unlink(kFlag);
    vyr::snmp::FlagWatch watch = {kFlag, std::nullopt};
    for (const Step &step : steps) {
        if (step.flagThere)
            writeFile(kFlag, "");
        else
            unlink(kFlag);
        const MonotonicClock::time_point now = kSomeTime + std::chrono::seconds(step.second);
        if (step.look == Look::kSampler)
            vyr::snmp::sampleFlag(watch, now);
        else
            EXPECT_EQ(vyr::snmp::antennaState(watch, now), step.answer) << step.second << " s";
    }
    unlink(kFlag);
}

// A run 999 ms old still serves; at exactly 1 s it is stale; a run never made is never fresh.
TEST(SharedRuns, AResultServesUntilItIsASecondOld)
{
    struct Case {
        const char *name;
        vyr::snmp::Stamp endedAt;
        bool fresh;
    };
    for (const Case &c : std::initializer_list<Case>{{"just ended", kSomeTime, true},
                                                     {"999 ms ago", kSomeTime - 999ms, true},
                                                     {"1 s ago", kSomeTime - 1s, false},
                                                     {"never run", std::nullopt, false}})
        EXPECT_EQ(vyr::snmp::runIsFresh(c.endedAt, kSomeTime), c.fresh) << c.name;
}

size_t linesOf(const std::string &path)
{
    const std::string text = readFile(path);
    // Every run of the command appends one line, so the newline count is the number of runs.
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The state probe reads a 16-octet buffer, the reference-clock name 64
// octets: one run serves both as reading into each would have.
TEST(SharedRuns, OneRunServesEveryBufferSizeUntilItIsASecondOld)
{
    constexpr const char *kCalls = "/tmp/vyrsnmp-shared.calls";
    const std::string command = std::string("echo run >> ") + kCalls + "; echo 203.000.113.254";
    unlink(kCalls);
    vyr::snmp::SharedRun<vyr::snmp::FirstLine> run;
    std::array<char, kVyrSnmpTextSize> wide{};
    EXPECT_EQ(vyr::snmp::sharedFirstLine(run, command.c_str(), wide.data(),
                                         static_cast<int>(wide.size()), MonotonicClock::now()),
              0);
    // The wide buffer keeps the line's newline.
    EXPECT_STREQ(wide.data(), "203.000.113.254\n");
    ASSERT_TRUE(run.endedAt.has_value());
    const MonotonicClock::time_point ended = *run.endedAt;

    std::array<char, 16> narrow{};
    // At 999 ms the cached line is copied again: its 15 characters before the newline fill the
    // 16-octet buffer, so the newline falls off, as reading the line into 16 octets would leave
    // it.
    EXPECT_EQ(vyr::snmp::sharedFirstLine(run, command.c_str(), narrow.data(),
                                         static_cast<int>(narrow.size()), ended + 999ms),
              0);
    EXPECT_STREQ(narrow.data(), "203.000.113.254");
    // Still one line: the second request ran no command.
    EXPECT_EQ(linesOf(kCalls), 1U);

    EXPECT_EQ(vyr::snmp::sharedFirstLine(run, command.c_str(), narrow.data(),
                                         static_cast<int>(narrow.size()), ended + 1s),
              0);
    // At 1 s the result is stale and the command ran a second time.
    EXPECT_EQ(linesOf(kCalls), 2U);
}

TEST(SharedRuns, WithoutALineTheBufferIsLeftAlone)
{
    vyr::snmp::SharedRun<vyr::snmp::FirstLine> run;
    std::array<char, 4> buffer = {'x', 'x', 'x', '\0'};
    // true prints nothing, so the status is 2 and the buffer keeps its earlier text.
    EXPECT_EQ(vyr::snmp::sharedFirstLine(run, "true", buffer.data(),
                                         static_cast<int>(buffer.size()), MonotonicClock::now()),
              2);
    EXPECT_STREQ(buffer.data(), "xxx");
}

TEST(SharedRuns, AProcessSeenMissingStaysMissingUntilTheRunIsASecondOld)
{
    constexpr const char *kName = "vyrsnmpshared";
    vyr::snmp::SharedRun<bool> run;
    // Records a run that found no such process.
    EXPECT_FALSE(vyr::snmp::sharedProcessRunning(run, kName, MonotonicClock::now()));
    ASSERT_TRUE(run.endedAt.has_value());
    const MonotonicClock::time_point ended = *run.endedAt;
    NamedProcess process(kName);
    // The child may not have taken its name yet.
    for (int tries = 0; tries < 100 && !vyr::processRunning(kName); ++tries)
        usleep(50000);
    ASSERT_TRUE(vyr::processRunning(kName));
    // Within 999 ms the recorded answer stands even though the process now runs.
    EXPECT_FALSE(vyr::snmp::sharedProcessRunning(run, kName, ended + 999ms));
    EXPECT_TRUE(vyr::snmp::sharedProcessRunning(run, kName, ended + 1s));
}

TEST(SyncState, ComesFromTheExactReferenceId)
{
    struct Case {
        const char *refid;
        int state;
    };
    // Only an exact, case-sensitive match picks satellite or radio; a missing dot, trailing text,
    // lowercase or an empty identifier all give 3.
    for (const Case &c : std::initializer_list<Case>{{".GPS.", 1},
                                                     {".DCF.", 2},
                                                     {".MSF.", 2},
                                                     {".WWVB.", 2},
                                                     {"192.0.2.1", 3},
                                                     {".gps.", 3},
                                                     {".GPS", 3},
                                                     {".GPS.x", 3},
                                                     {".DCF.GPS.", 3},
                                                     {"", 3}})
        EXPECT_EQ(vyr::snmp::stateOfReferenceId(c.refid), c.state) << c.refid;
}

TEST(SyncState, TextNamesEveryStateAndNothingElse)
{
    struct Case {
        int state;
        const char *text;
    };
    // Out-of-range states on both sides, -1 and 4, give "Unknown".
    for (const Case &c : std::initializer_list<Case>{{0, "Unsynchronised"},
                                                     {1, "Synchronised (GPS)"},
                                                     {2, "Synchronised (Radio)"},
                                                     {3, "Synchronised (NTP)"},
                                                     {4, "Unknown"},
                                                     {-1, "Unknown"}})
        EXPECT_STREQ(vyr::snmp::stateText(c.state), c.text) << c.state;
}

}  // namespace
