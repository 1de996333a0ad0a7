// A C++ program linked against the shared library: every exported global
// holds what the library's own functions return and work with.
#include "vyrbase.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

TEST(ExportedData, AttachmentsShowThroughTheGlobals)
{
    // Checked before any getter runs; each getter must then store its pointer in the matching
    // global.
    EXPECT_EQ(g_pAlertMem, nullptr);
    EXPECT_EQ(g_pPSUMem, nullptr);
    for (ShmDisplayLine *cached : g_pDisplayMem)
        EXPECT_EQ(cached, nullptr);

    ShmAlert *alert = getShmAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(g_pAlertMem, alert);
    ShmPSU *psu = getShmPSU();
    ASSERT_NE(psu, nullptr);
    EXPECT_EQ(g_pPSUMem, psu);
    for (uint32_t line = 0; line < VYR_DISPLAY_LINES; ++line) {
        ShmDisplayLine *shown = getShmDisp(line);
        ASSERT_NE(shown, nullptr) << line;
        EXPECT_EQ(g_pDisplayMem[line], shown) << line;
    }

    // Display slot 3 is written through the library and read back through the global, so both must
    // name one record.
    addDisplayLine(3, "through the global");
    EXPECT_STREQ(g_pDisplayMem[3]->text, "through the global");
}

TEST(ExportedData, SettingsStateShowsThroughTheGlobals)
{
    EXPECT_EQ(g_configFile, nullptr);
    EXPECT_STREQ(g_configFileName, "");

    const std::string path = "/vyr/etc/exported.conf";
    std::ofstream(path) << "KEY=value\n";
    // After the open the global name equals the path as given, and the stream yields its first
    // line. Closing must make the stream null again.
    ASSERT_EQ(vyrconfig_open(path.c_str()), 0);
    EXPECT_EQ(std::string(g_configFileName), path);
    ASSERT_NE(g_configFile, nullptr);
    char line[32] = {};
    ASSERT_NE(fgets(line, sizeof line, g_configFile), nullptr);
    EXPECT_STREQ(line, "KEY=value\n");
    vyrconfig_close();
    EXPECT_EQ(g_configFile, nullptr);
}

}  // namespace
