// supplyd: command-line scan, the state and its effects for each
// pair of supply readings, and the order of its stores into the supply record.
#include "store_trace.h"
#include "supplyd.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

TEST(Supplyd, CommandLineScan)
{
    struct Case {
        std::vector<const char *> args;  // after the program name
        bool verbose;
        const char *port;  // null: usage
    };
    const std::vector<Case> cases = {
        {{}, false, nullptr},
        {{"ttyS1"}, false, "ttyS1"},
        {{"/dev/ttyUSB0"}, false, "/dev/ttyUSB0"},
        {{"ttyS0", "-d", "ttyS1"}, false, "ttyS1"},
        {{"-v"}, true, nullptr},
        {{"-d"}, false, nullptr},
        {{"-d", "-v"}, true, nullptr},
        {{"-v", "ttyS1"}, true, "ttyS1"},
        {{"ttyS1", "-v"}, true, "ttyS1"},
        {{"-dv"}, false, "-dv"},
        {{"-V", "ttyS1"}, false, "ttyS1"},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv = {"supplyd"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string name;
        for (const char *arg : c.args)
            name += std::string(arg) + " ";
        CommandLine line = scanCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(line.verbose, c.verbose) << name;
        if (c.port == nullptr)
            EXPECT_EQ(line.port, nullptr) << name;
        else
            EXPECT_STREQ(line.port, c.port) << name;
    }
}

TEST(Supplyd, StatesAndTheirEffects)
{
    struct Case {
        bool dsr, dcd;
        int state;
        const char *logText;
        const char *verboseText;
        FlagFiles files;
        unsigned long tone;
    };
    const std::vector<Case> cases = {
        {false, false, 0, "Single PSU mode.", "Single PSU mode.", FlagFiles::kKeep, 0},
        {true, true, 1, "PSU 1: On, PSU 2: On", "PSU 1: On\n PSU 2: On", FlagFiles::kCreateBoth,
         0x00640F89},
        {false, true, 2, "PSU 1: Off", "PSU 1: Off", FlagFiles::kRemoveFirst, 0x00640254},
        {true, false, 3, "PSU 2: Off", "PSU 2: Off", FlagFiles::kRemoveSecond, 0x00640254},
    };
    for (const Case &c : cases) {
        int state = stateOf(c.dsr, c.dcd);
        EXPECT_EQ(state, c.state) << "DSR " << c.dsr << " DCD " << c.dcd;
        const StateAction &action = actionFor(c.state);
        EXPECT_STREQ(action.logText, c.logText) << c.state;
        EXPECT_STREQ(action.verboseText, c.verboseText) << c.state;
        EXPECT_EQ(action.files, c.files) << c.state;
        EXPECT_EQ(action.tone, c.tone) << c.state;
    }
}

TEST(Supplyd, FailedReadingsCountAsSuppliesOff)
{
    // /dev/null has no modem lines: both readings fail.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readState(fd), VYR_PSU_SINGLE);
    close(fd);
    EXPECT_EQ(readState(-1), VYR_PSU_SINGLE);
}

#if VYR_STORE_TRACE

TEST(Supplyd, EveryChangeStoresUpdatedThenState)
{
    // Acting on a state is the only write into the record, whatever else the
    // state does; updated is stored once, state once, in that order.
    const std::vector<size_t> expected = {offsetof(ShmPSU, updated), offsetof(ShmPSU, state)};
    StoreTrace trace;
    ShmPSU *psu = trace.record<ShmPSU>();
    for (int state : {VYR_PSU_BOTH_ON, VYR_PSU_1_OFF, VYR_PSU_2_OFF, VYR_PSU_SINGLE}) {
        psu->updated = 0;
        EXPECT_EQ(trace.stores([&] { actOn(state, psu, false); }), expected) << state;
        EXPECT_EQ(psu->updated, 1) << state;
        EXPECT_EQ(psu->state, state);
    }
}

#endif  // VYR_STORE_TRACE

}  // namespace
