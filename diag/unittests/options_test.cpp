// The report's options: settings file, command line and the output stream they choose.
#include "diag.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Fresh options over settings in a private temporary directory.
class Options : public ::testing::Test {
protected:
    // Each test gets a fresh directory and fresh options whose settings file lives there.
    void SetUp() override
    {
        dir_ = ::testing::TempDir() + "diag-options-XXXXXX";
        // mkdtemp replaces the X's in dir_'s own buffer, so dir_ names the created directory
        // afterwards.
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        settingsPath_ = path("diag.conf");
        initDiagOptions(&options_, &settings_);
        // settings_ keeps only the pointer, so settingsPath_ must stay alive as a member for the
        // whole test.
        settings_.settingsPath = settingsPath_.c_str();
    }
    void TearDown() override
    {
        // The output is closed first so that no report file is still open when it is unlinked.
        // rmdir succeeds only if every file made in dir_ was named through path().
        closeDiagOutput(&settings_);
        for (const std::string &name : created_)
            unlink(name.c_str());
        rmdir(dir_.c_str());
    }

    std::string path(const char *name)
    {
        // Records the name so that TearDown deletes it.
        std::string full = dir_ + "/" + name;
        created_.push_back(full);
        return full;
    }
    void writeSettings(const std::string &text) { std::ofstream(settingsPath_) << text; }
    int commandLine(std::vector<std::string> args)
    {
        // getopt_long starts at argv[1], so a program name goes first.
        args.insert(args.begin(), "diag");
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        // argv must end with a null pointer; its entries point into args, which lives until the
        // call returns.
        argv.push_back(nullptr);
        return options_.applyCommandLine(&options_, static_cast<int>(args.size()), argv.data());
    }
    // What the report would write into the chosen output, read back from its file.
    static std::string contentOf(const std::string &file)
    {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static bool exists(const std::string &file)
    {
        struct stat info = {};
        return stat(file.c_str(), &info) == 0;
    }

    std::string dir_;
    std::string settingsPath_;
    std::vector<std::string> created_;
    DiagSettings settings_{};
    DiagOptions options_{};
};

TEST_F(Options, DefaultsAndAbsentObjects)
{
    DiagSettings settings{};
    DiagOptions options{};
    initDiagOptions(&options, &settings);
    EXPECT_EQ(options.settings, &settings);
    EXPECT_EQ(settings.output, stdout);
    EXPECT_EQ(options.getFormatFlags(&options), 0);
    EXPECT_STREQ(options.getSettingsPath(&options), "/vyr/etc/diag.conf");

    EXPECT_EQ(getFormatFlags(nullptr), 0);
    EXPECT_STREQ(getSettingsPath(nullptr), "/vyr/etc/diag.conf");
    DiagOptions bare{
        .loadSettings = loadSettings,
        .applyCommandLine = applyCommandLine,
        .getFormatFlags = getFormatFlags,
        .getSettingsPath = getSettingsPath,
        .settings = nullptr,
    };
    EXPECT_EQ(bare.getFormatFlags(&bare), 0);
    EXPECT_STREQ(bare.getSettingsPath(&bare), "/vyr/etc/diag.conf");
    EXPECT_EQ(bare.applyCommandLine(&bare, 0, nullptr), 0);

    EXPECT_STREQ(options_.getSettingsPath(&options_), settingsPath_.c_str());
}

TEST_F(Options, CommandLineFlags)
{
    struct Case {
        std::vector<std::string> args;
        int flags;
    };
    // "-q" and "--help" are unknown and skipped, "extra" is no option at all, and "-x" given twice
    // sets its bit once.
    for (const Case &c :
         std::vector<Case>{{{}, 0},
                           {{"-x"}, kFormatXml},
                           {{"--xml"}, kFormatXml},
                           {{"-h"}, kFormatHtml},
                           {{"--html"}, kFormatHtml},
                           {{"-xh"}, kFormatXml | kFormatHtml},
                           {{"-q", "--help", "-x", "extra", "--html"}, kFormatXml | kFormatHtml},
                           {{"-x", "-x"}, kFormatXml}}) {
        // applyCommandLine only sets bits, so each case starts again from zero.
        settings_.formatFlags = 0;
        EXPECT_EQ(commandLine(c.args), 0);
        EXPECT_EQ(options_.getFormatFlags(&options_), c.flags) << ::testing::PrintToString(c.args);
        EXPECT_EQ(settings_.output, stdout);
    }
}

TEST_F(Options, LongAndShortFileOptionsAreTheSame)
{
    for (const char *option : {"-f", "--file"}) {
        // option[1] is '-' only for "--file", so each form gets its own report file.
        std::string report = path(option[1] == '-' ? "long.txt" : "short.txt");
        // Old content that must be gone afterwards shows that the file is emptied when opened.
        std::ofstream(report) << "old report\n";
        commandLine({option, report});
        ASSERT_NE(settings_.output, stdout) << option;
        fputs("report\n", settings_.output);
        // Closing flushes the report and puts stdout back before the next option.
        closeDiagOutput(&settings_);
        EXPECT_EQ(contentOf(report), "report\n")
            << option << " empties the file and takes the report";
    }
    std::string joined = path("joined.txt");
    // The long option also takes its argument after an '='.
    commandLine({"--file=" + joined});
    EXPECT_NE(settings_.output, stdout);
    EXPECT_TRUE(exists(joined));
}

TEST_F(Options, UnopenableReportFileFallsBackToStandardOutput)
{
    commandLine({"-f", dir_ + "/no/such/dir/report.txt"});
    EXPECT_EQ(settings_.output, stdout);
    // The second -f closes the first file before failing to open its own, which leaves stdout.
    commandLine({"-f", path("first.txt"), "-f", dir_ + "/no/such/dir/report.txt"});
    EXPECT_EQ(settings_.output, stdout) << "the last file named counts";
}

TEST_F(Options, SettingsFile)
{
    struct Case {
        const char *text;
        int flags;
    };
    // "html 1" sets html with a blank as separator, and "html=0" then clears it. "xml=10" counts
    // because only the first character is looked at. "\n \t=\n" yields no key and is skipped. Keys
    // are compared exactly. A lone "xml" ends the reading before "xml=1", and so does "xml=",
    // which has no value. Words past the value are ignored.
    for (const Case &c : std::vector<Case>{{"html=1\nxml=1\n", kFormatXml | kFormatHtml},
                                           {"html 1\nhtml=0\n", 0},
                                           {"xml=10\n", kFormatXml},
                                           {"xml=yes\n", 0},
                                           {"# xml=1\nhtml=1\n", kFormatHtml},
                                           {"\n \t=\nxml=1\n", kFormatXml},
                                           {"XML=1\nHtml=1\nhtmlx=1\n", 0},
                                           {"html=1\nxml\nxml=1\n", kFormatHtml},
                                           {"xml=\nhtml=1\n", 0},
                                           {"html=1 trailing words\r\n", kFormatHtml}}) {
        writeSettings(c.text);
        // loadSettings only touches the flags it reads, so each case starts from zero.
        settings_.formatFlags = 0;
        EXPECT_EQ(options_.loadSettings(&options_), 1) << c.text;
        EXPECT_EQ(options_.getFormatFlags(&options_), c.flags) << c.text;
    }
}

TEST_F(Options, LongSettingsLinesAreReadInPieces)
{
    // The 255 characters of the first piece hold no value; the rest of the
    // line is a line of its own.
    writeSettings(std::string(255, 'k') + " xml=1\n");
    EXPECT_EQ(options_.loadSettings(&options_), 1);
    EXPECT_EQ(options_.getFormatFlags(&options_), 0) << "a key alone ends the reading";

    // "key " is 4 characters, and the 251 v's fill the 255-character piece, so that piece has a
    // key and a value; "xml=1" then starts the next piece as a line of its own.
    writeSettings("key " + std::string(251, 'v') + "xml=1\n");
    settings_.formatFlags = 0;
    options_.loadSettings(&options_);
    EXPECT_EQ(options_.getFormatFlags(&options_), kFormatXml);
}

TEST_F(Options, MissingSettingsFileLeavesTheDefaults)
{
    // A settings file that cannot be opened gives 0.
    EXPECT_EQ(options_.loadSettings(&options_), 0);
    EXPECT_EQ(options_.getFormatFlags(&options_), 0);
    EXPECT_EQ(settings_.output, stdout);
}

TEST_F(Options, CommandLineAddsToTheSettingsAndItsFileWins)
{
    std::string fromSettings = path("settings-report.txt");
    std::string fromCommandLine = path("command-line-report.txt");
    std::ofstream(fromSettings) << "old report\n";
    writeSettings("html=1\nfile=" + fromSettings + "\n");

    // The settings file opens its report file, emptying it. The command line's -f closes that file
    // and opens its own, and -x adds to the html flag the file set.
    options_.loadSettings(&options_);
    commandLine({"-x", "-f", fromCommandLine});

    EXPECT_EQ(options_.getFormatFlags(&options_), kFormatXml | kFormatHtml);
    fputs("report\n", settings_.output);
    closeDiagOutput(&settings_);
    EXPECT_EQ(contentOf(fromSettings), "") << "still created or emptied";
    EXPECT_EQ(contentOf(fromCommandLine), "report\n");
}

TEST_F(Options, SettingsFileThatCannotBeOpenedMeansStandardOutput)
{
    // The settings file names a report path inside a directory that does not exist.
    writeSettings("file=" + dir_ + "/no/such/dir/report.txt\n");
    options_.loadSettings(&options_);
    EXPECT_EQ(settings_.output, stdout);
}

}  // namespace
