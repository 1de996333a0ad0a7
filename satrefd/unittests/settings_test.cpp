// The "DEBUG" setting at start-up and on SIGHUP, and SIGTERM ending the
// loop. Runs in a private root: the settings file has a fixed path.
#include "satrefd.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_debug = 0;
        g_running = 1;
        vyr::g_termRequested = 0;
        vyr::g_hupRequested = 0;
    }
    void TearDown() override { unlink(VYR_CONFIG_PATH); }

    static void writeSettings(const char *text) { std::ofstream(VYR_CONFIG_PATH) << text; }
    static void hangUp()
    {
        vyr::g_hupRequested = 1;
        serviceSignals();
    }
};

TEST_F(SettingsTest, StartUpTakesDebugWhenPresent)
{
    writeSettings("DEBUG=1\n");
    readDebugSetting();
    EXPECT_EQ(g_debug, 1);

    g_debug = 1;  // "-d" given, key missing: stays on
    writeSettings("OTHER=1\n");
    readDebugSetting();
    EXPECT_EQ(g_debug, 1);

    unlink(VYR_CONFIG_PATH);
    readDebugSetting();
    EXPECT_EQ(g_debug, 1);
}

TEST_F(SettingsTest, HangUpRereadsDebug)
{
    writeSettings("DEBUG 1\n");
    hangUp();
    EXPECT_EQ(g_debug, 1);
    EXPECT_EQ(vyr::g_hupRequested, 0);

    writeSettings("OTHER=1\n");
    hangUp();
    EXPECT_EQ(g_debug, 0) << "a removed key switches debug output off, even after -d";

    g_debug = 1;
    unlink(VYR_CONFIG_PATH);
    hangUp();
    EXPECT_EQ(g_debug, 1) << "a missing file changes nothing";
    EXPECT_EQ(g_running, 1);
}

TEST_F(SettingsTest, TermEndsTheLoop)
{
    vyr::g_termRequested = 1;
    EXPECT_EQ(serviceSignals(), 0);
    EXPECT_EQ(g_running, 0);
}

TEST_F(SettingsTest, LoopReturnsAtOnceWhenStopped)
{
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
