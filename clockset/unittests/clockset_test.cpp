// clockset: choice of unit, the carried-forward time and setting the clock
// through a fake clock, so the host's clock is never touched.
#include "clockset.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Returns a sample with valid set to 1 and every other field zero.
ShmTime sample(int64_t clockSec, int32_t clockUsec, int64_t receiveSec, int32_t receiveUsec)
{
    ShmTime shm = {};
    shm.clockTimeStampSec = clockSec;
    shm.clockTimeStampUSec = clockUsec;
    shm.receiveTimeStampSec = receiveSec;
    shm.receiveTimeStampUSec = receiveUsec;
    shm.valid = 1;
    return shm;
}

// Unattached units are null even when their valid flag is set. "nothing attached" shows those
// flags are ignored and the result is -1.
TEST(Clockset, LowestAttachedValidUnitWins)
{
    struct Case {
        const char *name;
        std::vector<int> valid;      // valid flag per unit
        std::vector<bool> attached;  // whether the unit could be attached
        int chosen;
    };
    const std::vector<Case> cases = {
        {"none valid", {0, 0, 0, 0}, {true, true, true, true}, -1},
        {"units 1 and 3 valid", {0, 1, 0, 1}, {true, true, true, true}, 1},
        {"all valid", {1, 1, 1, 1}, {true, true, true, true}, 0},
        {"only the last", {0, 0, 0, 1}, {true, true, true, true}, 3},
        {"valid counts as any non-zero", {0, 0, -1, 0}, {true, true, true, true}, 2},
        {"unattached units are skipped", {1, 1, 0, 0}, {false, true, true, true}, 1},
        {"nothing attached", {1, 1, 1, 1}, {false, false, false, false}, -1},
    };
    for (const Case &c : cases) {
        ShmTime shm[kUnits] = {};
        Units units{};
        for (int i = 0; i < kUnits; ++i) {
            shm[i].valid = c.valid[i];
            units[i] = c.attached[i] ? &shm[i] : nullptr;
        }
        EXPECT_EQ(chooseUnit(units), c.chosen) << c.name;
        EXPECT_EQ(noneAttached(units),
                  !c.attached[0] && !c.attached[1] && !c.attached[2] && !c.attached[3])
            << c.name;
    }
}

// Tracing the first case: the offset is 1000-990 = 10 s and 900000-950000 = -50000 µs. The borrow
// makes that 9 s and 950000 µs. Added to now: 5009 s and 1150000 µs, and the carry gives 5010 s
// and 150000 µs. In "reference behind", -60 s and -250000 µs borrow to -61 s and 750000 µs, giving
// 939 s.
TEST(Clockset, SampleIsCarriedForwardToNow)
{
    struct Case {
        const char *name;
        ShmTime shm;
        timeval now;
        timeval expected;
    };
    const std::vector<Case> cases = {
        {"borrow in the offset, carry in the sum",
         sample(1000, 900000, 990, 950000),
         {5000, 200000},
         {5010, 150000}},
        {"equal stamps give now", sample(1234, 500, 1234, 500), {5000, 999999}, {5000, 999999}},
        {"no borrow, no carry", sample(2000, 300000, 1000, 100000), {10, 100000}, {1010, 300000}},
        {"reference behind the system clock",
         sample(100, 0, 160, 250000),
         {1000, 0},
         {939, 750000}},
        {"sum reaching exactly one second carries", sample(1, 500000, 1, 0), {0, 500000}, {1, 0}},
    };
    for (const Case &c : cases) {
        timeval got = carryForward(c.shm, c.now);
        EXPECT_EQ(got.tv_sec, c.expected.tv_sec) << c.name;
        EXPECT_EQ(got.tv_usec, c.expected.tv_usec) << c.name;
    }
}

// Replaces the system clock with a fake for one test.
class FakeClock : public ::testing::Test {
protected:
    // These are static because ClockAccess holds plain function pointers, which cannot capture a
    // fixture. SetUp resets them for every test.
    static inline timeval s_now = {};
    static inline int s_readErrno = 0;
    static inline int s_writeErrno = 0;
    static inline std::vector<timeval> s_written;

    static int fakeRead(timeval *now)
    {
        if (s_readErrno != 0) {
            errno = s_readErrno;
            return -1;
        }
        *now = s_now;
        return 0;
    }
    // Every attempt is recorded before it fails, so a refused set still counts as one write.
    static int fakeWrite(const timeval *time)
    {
        s_written.push_back(*time);
        if (s_writeErrno != 0) {
            errno = s_writeErrno;
            return -1;
        }
        return 0;
    }

    // g_clock is saved for TearDown to restore. With TZ set to UTC, 5010 s always prints as
    // 01:23:30 on 1 January 1970.
    void SetUp() override
    {
        saved_ = g_clock;
        g_clock = {.read = fakeRead, .write = fakeWrite};
        s_now = {5000, 200000};
        s_readErrno = 0;
        s_writeErrno = 0;
        s_written.clear();
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override { g_clock = saved_; }

    // Runs setClockFrom, keeping what it printed on each stream.
    int run(ShmTime *unit)
    {
        // printTime writes to stdout and perror to stderr; both are captured so each can be
        // compared.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = setClockFrom(unit);
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
        return status;
    }

    ClockAccess saved_ = {};
    std::string out_;
    std::string err_;
};

TEST_F(FakeClock, SetsTheClockAndTakesTheSample)
{
    ShmTime unit = sample(1000, 900000, 990, 950000);
    EXPECT_EQ(run(&unit), 0);
    ASSERT_EQ(s_written.size(), 1u);
    EXPECT_EQ(s_written[0].tv_sec, 5010);
    EXPECT_EQ(s_written[0].tv_usec, 150000);
    // ctime_r's line ends in a newline and puts adds another, which gives the empty line.
    EXPECT_EQ(out_, "Thu Jan  1 01:23:30 1970\n\n");
    EXPECT_EQ(err_, "");
    EXPECT_EQ(unit.valid, 0);
}

// Both failures return 1 and leave valid at 1. A refused set has already printed, because
// printTime runs before the write. An unreadable clock stops before anything is printed or
// written.
TEST_F(FakeClock, FailuresLeaveTheSampleValid)
{
    struct Case {
        const char *name;
        int readErrno, writeErrno;
        size_t writes;
        const char *out, *err;
    };
    const std::vector<Case> cases = {
        {"set refused", 0, EPERM, 1, "Thu Jan  1 01:23:30 1970\n\n",
         "Couldn't set the time.: Operation not permitted\n"},
        {"clock unreadable", EINVAL, 0, 0, "", "Couldn't get the time: Invalid argument\n"},
    };
    for (const Case &c : cases) {
        s_readErrno = c.readErrno;
        s_writeErrno = c.writeErrno;
        s_written.clear();
        ShmTime unit = sample(1000, 900000, 990, 950000);
        EXPECT_EQ(run(&unit), 1) << c.name;
        EXPECT_EQ(s_written.size(), c.writes) << c.name;
        EXPECT_EQ(out_, c.out) << c.name;
        EXPECT_EQ(err_, c.err) << c.name;
        EXPECT_EQ(unit.valid, 1) << c.name;
    }
}

TEST_F(FakeClock, TimeBeyondCtimePrintsOnlyTheEmptyLine)
{
    // A year beyond what ctime can show: the setter must not crash on it.
    ShmTime unit = sample(int64_t{1} << 60, 0, 0, 0);
    // The fake write is made to fail, so the test expects status 1 while the out-of-range time
    // still reaches it as 2^60 + 5000.
    s_writeErrno = EINVAL;
    EXPECT_EQ(run(&unit), 1);
    EXPECT_EQ(out_, "\n");
    ASSERT_EQ(s_written.size(), 1u);
    EXPECT_EQ(s_written[0].tv_sec, (int64_t{1} << 60) + 5000);
    EXPECT_EQ(err_, "Couldn't set the time.: Invalid argument\n");
}

}  // namespace
