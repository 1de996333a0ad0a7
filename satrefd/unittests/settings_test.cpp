// The "DEBUG", "PULSELINE" and "PULSEEDGE" settings at start-up and on SIGHUP, and
// SIGTERM ending the loop. Runs in a private root: the settings file has a fixed path.
#include "satrefd.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

class SettingsTest : public ::testing::Test {
protected:
    // Every test starts from the same globals: debug off, the assert edge and DSR line that the
    // cases below treat as defaults, the loop running and no signal pending. Without this, a value
    // one test leaves behind could make a later test pass or fail.
    void SetUp() override
    {
        g_debug = 0;
        g_pulseEdge = PulseEdge::kAssert;
        g_pulseLine = PulseLine::kDsr;
        g_running = 1;
        vyr::g_termRequested = 0;
        vyr::g_hupRequested = 0;
    }
    // Each test starts with no settings file, so a file left by one test never feeds another.
    void TearDown() override { unlink(VYR_CONFIG_PATH); }

    // The temporary stream truncates the file and is closed at the end of the statement, so the
    // text is on disk before the next read.
    static void writeSettings(const char *text) { std::ofstream(VYR_CONFIG_PATH) << text; }
    // Sets the hang-up flag and then services it, which is the path a real SIGHUP takes through
    // the loop.
    static void hangUp()
    {
        vyr::g_hupRequested = 1;
        serviceSignals();
    }
};

TEST_F(SettingsTest, StartUpTakesDebugWhenPresent)
{
    writeSettings("DEBUG=1\n");
    readSettings();
    EXPECT_EQ(g_debug, 1);

    // At start-up, a missing key or missing file leaves the debug value as it was. A value set by
    // "-d" therefore survives both cases.
    g_debug = 1;  // "-d" given, key missing: stays on
    writeSettings("OTHER=1\n");
    readSettings();
    EXPECT_EQ(g_debug, 1);

    unlink(VYR_CONFIG_PATH);
    readSettings();
    EXPECT_EQ(g_debug, 1);
}

TEST_F(SettingsTest, PulseEdgeIsAssertClearOrTheDefaultWithAWarning)
{
    struct Case {
        const char *file;
        PulseEdge edge;
        const char *unknownValue;  // what the warning names, or none is due
    };
    const Case cases[] = {
        {"PULSEEDGE=clear\n", PulseEdge::kClear, nullptr},
        {"pulseedge clear\n", PulseEdge::kClear, nullptr},
        {"PULSEEDGE=assert\n", PulseEdge::kAssert, nullptr},
        {"DEBUG=0\n", PulseEdge::kAssert, nullptr},
        {"PULSEEDGE=\n", PulseEdge::kAssert, nullptr},
        {"PULSEEDGE=CLEAR\n", PulseEdge::kAssert, "CLEAR"},
        {"PULSEEDGE=falling\n", PulseEdge::kAssert, "falling"},
        {"PULSEEDGE=clear2\n", PulseEdge::kAssert, "clear2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // Start from the other edge, so a setting left alone shows.
        g_pulseEdge = c.edge == PulseEdge::kClear ? PulseEdge::kAssert : PulseEdge::kClear;
        writeSettings(c.file);
        SettingsReading reading = readSettings();
        EXPECT_EQ(g_pulseEdge, c.edge);
        // A warning is due only for a value that is present but not recognised. Matching is exact
        // and case-sensitive: "CLEAR" and "clear2" are rejected. An empty value falls back to the
        // default silently. The key itself may be lower case and separated by a space instead of
        // "=".
        EXPECT_EQ(reading.unknownPulseEdge, c.unknownValue != nullptr);
        if (c.unknownValue != nullptr) {
            EXPECT_STREQ(reading.pulseEdgeValue.data(), c.unknownValue);
        }
    }
}

TEST_F(SettingsTest, PulseLineIsDsrDcdCtsOrTheDefaultWithAWarning)
{
    struct Case {
        const char *file;
        PulseLine line;
        const char *unknownValue;  // what the warning names, or none is due
    };
    const Case cases[] = {
        {"PULSELINE=dcd\n", PulseLine::kDcd, nullptr},
        {"PULSELINE cts\n", PulseLine::kCts, nullptr},
        {"PULSELINE=dsr\n", PulseLine::kDsr, nullptr},
        {"DEBUG=0\n", PulseLine::kDsr, nullptr},
        {"PULSELINE=\n", PulseLine::kDsr, nullptr},
        {"PULSELINE=DCD\n", PulseLine::kDsr, "DCD"},
        {"PULSELINE=ri\n", PulseLine::kDsr, "ri"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // Every case starts from CTS, so a default DSR result shows the value was reset. For the
        // "PULSELINE cts" case, this start cannot tell a reset from no change.
        g_pulseLine = PulseLine::kCts;
        writeSettings(c.file);
        SettingsReading reading = readSettings();
        EXPECT_EQ(g_pulseLine, c.line);
        EXPECT_EQ(reading.unknownPulseLine, c.unknownValue != nullptr);
        // A pulse-line value never raises the edge warning.
        EXPECT_FALSE(reading.unknownPulseEdge);
        if (c.unknownValue != nullptr) {
            EXPECT_STREQ(reading.pulseLineValue.data(), c.unknownValue);
        }
    }
}

TEST_F(SettingsTest, HangUpRereadsPulseLine)
{
    writeSettings("PULSELINE=dcd\nPULSEEDGE=clear\n");
    hangUp();
    EXPECT_EQ(g_pulseLine, PulseLine::kDcd);
    EXPECT_EQ(g_pulseEdge, PulseEdge::kClear);

    unlink(VYR_CONFIG_PATH);
    hangUp();
    // On hang-up, a missing file keeps every value, but a file without the key resets it.
    EXPECT_EQ(g_pulseLine, PulseLine::kDcd) << "a missing file changes nothing";

    writeSettings("DEBUG=1\n");
    hangUp();
    EXPECT_EQ(g_pulseLine, PulseLine::kDsr) << "a removed key gives the default";

    writeSettings("PULSELINE=cts\n");
    hangUp();
    // Setting CTS first makes the fallback visible: "pin8" is unknown, so DSR can only come from
    // the default.
    writeSettings("PULSELINE=pin8\n");
    hangUp();
    EXPECT_EQ(g_pulseLine, PulseLine::kDsr) << "an unknown value gives the default";
}

TEST_F(SettingsTest, HangUpRereadsDebug)
{
    writeSettings("DEBUG 1\n");
    hangUp();
    EXPECT_EQ(g_debug, 1);
    // Servicing the hang-up clears its flag, so the same SIGHUP is not acted on twice.
    EXPECT_EQ(vyr::g_hupRequested, 0);

    writeSettings("OTHER=1\n");
    hangUp();
    // On hang-up a missing DEBUG key turns debug off. This is unlike start-up, where a missing key
    // keeps the current value.
    EXPECT_EQ(g_debug, 0) << "a removed key switches debug output off, even after -d";

    g_debug = 1;
    unlink(VYR_CONFIG_PATH);
    hangUp();
    EXPECT_EQ(g_debug, 1) << "a missing file changes nothing";
    EXPECT_EQ(g_running, 1);
}

TEST_F(SettingsTest, HangUpRereadsPulseEdge)
{
    writeSettings("PULSEEDGE=clear\n");
    hangUp();
    EXPECT_EQ(g_pulseEdge, PulseEdge::kClear);

    unlink(VYR_CONFIG_PATH);
    hangUp();
    EXPECT_EQ(g_pulseEdge, PulseEdge::kClear) << "a missing file changes nothing";

    writeSettings("DEBUG=1\n");
    hangUp();
    EXPECT_EQ(g_pulseEdge, PulseEdge::kAssert) << "a removed key gives the default";

    writeSettings("PULSEEDGE=clear\n");
    hangUp();
    writeSettings("PULSEEDGE=trailing\n");
    hangUp();
    EXPECT_EQ(g_pulseEdge, PulseEdge::kAssert) << "an unknown value gives the default";
}

TEST_F(SettingsTest, TermEndsTheLoop)
{
    vyr::g_termRequested = 1;
    // A pending SIGTERM makes serviceSignals return 0 and clear g_running.
    EXPECT_EQ(serviceSignals(), 0);
    EXPECT_EQ(g_running, 0);
}

TEST_F(SettingsTest, LoopReturnsAtOnceWhenStopped)
{
    // With the loop already stopped, receiveLoop must return before reading. The pipe's write end
    // stays open and holds no data, so any read would block and hang the test.
    g_running = 0;
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe(fds), 0);
    g_portFd = fds[0];
    receiveLoop([](char *) { FAIL() << "no line expected"; });
    close(fds[0]);
    close(fds[1]);
    g_portFd = -1;
}

}  // namespace
