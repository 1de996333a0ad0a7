// Feed: stamp judgement, re-basing, the no-lock counter and the effects of
// feedFix and countNoFix.
#include "fake_effects.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

namespace {

constexpr double kBase = 1718452801.0;  // a fix's clock time

class FeedTest : public ::testing::Test {
protected:
    void SetUp() override { resetDaemonState(); }
};

// 15 June 2024 at hh:mm:ss UTC.
struct tm fixAt(int hour, int minute, int second)
{
    struct tm fix = {};
    fix.tm_year = 124;
    fix.tm_mon = 5;
    fix.tm_mday = 15;
    fix.tm_hour = hour;
    fix.tm_min = minute;
    fix.tm_sec = second;
    return fix;
}

TEST_F(FeedTest, FirstStampIsAcceptedWhenTheClockAgrees)
{
    FeedState state;
    StampVerdict verdict = judgeStamp(state, kBase, kBase + 0.3);
    EXPECT_TRUE(verdict.accepted);
    EXPECT_NEAR(verdict.difference, -0.3, 1e-6);
    EXPECT_EQ(state.refClockTime, kBase);
    EXPECT_EQ(state.refSystemTime, kBase + 0.3);
}

TEST_F(FeedTest, ClockTenSecondsOffRebasesThenAccepts)
{
    FeedState state;
    EXPECT_FALSE(judgeStamp(state, kBase, kBase - 10.0).accepted);
    EXPECT_EQ(state.suspectCount, 1);
    EXPECT_EQ(state.refClockTime, kBase) << "the first stamp becomes the reference";
    EXPECT_EQ(state.refSystemTime, kBase - 10.0);
    EXPECT_TRUE(judgeStamp(state, kBase + 1, kBase - 9.0).accepted);
    EXPECT_EQ(state.suspectCount, 0);
}

TEST_F(FeedTest, DisagreementOfHalfASecondIsSuspect)
{
    const std::pair<double, bool> cases[] = {
        {0.49, true}, {-0.49, true}, {0.5, false}, {-0.5, false}, {0.51, false}, {3.0, false},
    };
    for (auto [offset, accepted] : cases) {
        SCOPED_TRACE(offset);
        FeedState state;
        state.refClockTime = kBase;
        state.refSystemTime = kBase + 0.0001;
        // Five seconds later by the receiver, offset more by the system clock.
        StampVerdict verdict = judgeStamp(state, kBase + 5, kBase + 0.0001 + 5 + offset);
        EXPECT_EQ(verdict.accepted, accepted);
        EXPECT_EQ(state.refClockTime, accepted ? kBase + 5 : kBase);
    }
}

TEST_F(FeedTest, TheHundredAndTwentyFirstSuspectBecomesTheReference)
{
    FeedState state;
    state.refClockTime = kBase;
    state.refSystemTime = kBase;
    // The system clock has been stepped 2 seconds: every stamp disagrees.
    double t = kBase;
    for (int n = 1; n <= 120; ++n) {
        t += 1;
        ASSERT_FALSE(judgeStamp(state, t, t + 2).accepted) << n;
        ASSERT_EQ(state.refClockTime, kBase) << "no re-basing before the 121st, at " << n;
    }
    t += 1;
    EXPECT_FALSE(judgeStamp(state, t, t + 2).accepted);
    EXPECT_EQ(state.suspectCount, 121);
    EXPECT_EQ(state.refClockTime, t);
    EXPECT_EQ(state.refSystemTime, t + 2);
    t += 1;
    EXPECT_TRUE(judgeStamp(state, t, t + 2).accepted);
    EXPECT_EQ(state.suspectCount, 0);
}

TEST_F(FeedTest, RegainedNeedsMoreThanSixtySentencesWithoutFixAndAReference)
{
    struct Case {
        uint32_t noLock;
        bool haveReference;
        bool regained;
    };
    const Case cases[] = {
        {61, true, true},
        {60, true, false},
        {600, true, true},
        {600, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.noLock);
        FeedState state;
        state.noLockCount = c.noLock;
        if (c.haveReference) {
            state.refClockTime = kBase - 1;
            state.refSystemTime = kBase - 1;
        }
        // Ten seconds off, so only a reference set before this stamp counts.
        StampVerdict verdict = judgeStamp(state, kBase, kBase + 10);
        EXPECT_EQ(verdict.regained, c.regained);
        EXPECT_EQ(state.noLockCount, c.regained ? 0u : c.noLock);
    }
}

LineProbe lines(bool dsr, uint32_t count)
{
    return {.levelKnown = true, .dsr = dsr, .countKnown = true, .dsrCount = count};
}

// A port that refuses TIOCGICOUNT.
LineProbe levelOnly(bool dsr) { return {.levelKnown = true, .dsr = dsr}; }

TEST_F(FeedTest, OnlyTheOnTimeEdgeEndsTheWait)
{
    struct Case {
        const char *what;
        LineProbe before;
        LineProbe after;
        PulseEdge edge;
        bool onTime;
    };
    constexpr bool kLow = false;
    constexpr bool kHigh = true;
    const Case cases[] = {
        {"the pulse raises DSR", lines(kLow, 10), lines(kHigh, 11), PulseEdge::kAssert, true},
        {"the wait began inside the pulse: its end", lines(kHigh, 11), lines(kLow, 12),
         PulseEdge::kAssert, false},
        {"a 1-ms pulse, already over when the counts are read", lines(kLow, 10), lines(kLow, 12),
         PulseEdge::kAssert, false},
        {"a change before the wait began, then the pulse", lines(kLow, 10), lines(kHigh, 13),
         PulseEdge::kAssert, false},
        {"the count wraps", lines(kLow, UINT32_MAX), lines(kHigh, 0), PulseEdge::kAssert, true},
        {"woken without a counted change", lines(kLow, 10), lines(kHigh, 10), PulseEdge::kAssert,
         false},
        {"one change counted, but the level did not move", lines(kLow, 10), lines(kLow, 11),
         PulseEdge::kAssert, false},
        {"the pulse lowers DSR", lines(kHigh, 20), lines(kLow, 21), PulseEdge::kClear, true},
        {"the lowered pulse's end", lines(kLow, 21), lines(kHigh, 22), PulseEdge::kClear, false},
        {"a raising pulse when the clearing edge is asked for", lines(kLow, 10), lines(kHigh, 11),
         PulseEdge::kClear, false},
        {"a short lowered pulse, already over", lines(kHigh, 20), lines(kHigh, 22),
         PulseEdge::kClear, false},
        {"no counts: the level rose", levelOnly(kLow), levelOnly(kHigh), PulseEdge::kAssert, true},
        {"no counts: the level fell", levelOnly(kHigh), levelOnly(kLow), PulseEdge::kAssert, false},
        {"no counts: a pulse over by the wake-up", levelOnly(kLow), levelOnly(kLow),
         PulseEdge::kAssert, false},
        {"no counts: the level fell, clearing edge", levelOnly(kHigh), levelOnly(kLow),
         PulseEdge::kClear, true},
        {"counts refused after the wake-up only", lines(kLow, 10), levelOnly(kHigh),
         PulseEdge::kAssert, true},
        {"levels refused", LineProbe{}, LineProbe{}, PulseEdge::kAssert, false},
        {"level refused before the wait", LineProbe{.countKnown = true, .dsrCount = 10},
         lines(kHigh, 11), PulseEdge::kAssert, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isOnTimeEdge(c.before, c.after, c.edge), c.onTime);
    }
}

TEST_F(FeedTest, NoLockIsReportedAtTheFirstAndEvery601st)
{
    FeedState state;
    EXPECT_EQ(countNoFixStep(state), NoFixReport::kNoLock);
    for (int n = 1; n <= 600; ++n)
        ASSERT_EQ(countNoFixStep(state), NoFixReport::kNone) << n;
    EXPECT_EQ(countNoFixStep(state), NoFixReport::kNoLock);
    state.refClockTime = kBase;
    for (int n = 1; n <= 600; ++n)
        ASSERT_EQ(countNoFixStep(state), NoFixReport::kNone) << n;
    EXPECT_EQ(countNoFixStep(state), NoFixReport::kLostFix);
}

TEST_F(FeedTest, CountNoFixEffects)
{
    g_verboseMode = 1;
    countNoFix(kFakeEffects);
    EXPECT_EQ(g_record.events,
              (std::vector<std::string>{"log6 No GPS lock.", "line1 Waiting for GPS lock",
                                        "stdout No GPS Lock"}));
    g_record.events.clear();
    g_feed.refClockTime = kBase;
    g_feed.noLockCount = 600;
    countNoFix(kFakeEffects);
    const char *lost = "The GPS antenna has lost its fix on the satellites";
    EXPECT_TRUE(g_record.has(std::string("log4 ") + lost));
    EXPECT_TRUE(g_record.has(std::string("alert2 GPS Lost fix: ") + lost));
}

TEST_F(FeedTest, SampleIsTheFixPlusOneSecondStampedAtTheEdge)
{
    struct tm fix = fixAt(12, 0, 0);
    timeval edge = stampAt(1718452801.000123);
    g_record.edges.push_back(edge);
    feedFix(&fix, kFakeEffects);
    ASSERT_EQ(g_record.samples.size(), 1u);
    const Sample &sample = g_record.samples[0];
    EXPECT_EQ(sample.clockTime.tv_sec, 1718452801);
    EXPECT_EQ(sample.clockTime.tv_usec, 0);
    EXPECT_EQ(sample.receiveTime.tv_sec, edge.tv_sec);
    EXPECT_EQ(sample.receiveTime.tv_usec, edge.tv_usec);
    EXPECT_EQ(sample.leap, 0);
    EXPECT_FLOAT_EQ(sample.precision, 0.000001f);
    EXPECT_TRUE(g_record.has("line1 GPS 2024-06-15 12:00"));
    EXPECT_TRUE(g_record.has("log6 The GPS antenna has regained its fix on the satellites"))
        << "the count starts above 60";
}

TEST_F(FeedTest, FixIsReadAsUtcWhateverTheZone)
{
    setenv("TZ", "XST-5:30", 1);
    tzset();
    struct tm fix = fixAt(12, 0, 0);
    g_record.edges.push_back(stampAt(1718452801.0001));
    feedFix(&fix, kFakeEffects);
    unsetenv("TZ");
    tzset();
    ASSERT_EQ(g_record.samples.size(), 1u);
    EXPECT_EQ(g_record.samples[0].clockTime.tv_sec, 1718452801);
}

TEST_F(FeedTest, PanelShowsTheNormalisedTime)
{
    // 23:59:60 on 31 December 1999 rolls over into the next year.
    struct tm fix = {};
    fix.tm_year = 99;
    fix.tm_mon = 11;
    fix.tm_mday = 31;
    fix.tm_hour = 23;
    fix.tm_min = 59;
    fix.tm_sec = 60;
    g_record.edges.push_back(stampAt(946684801.0001));
    feedFix(&fix, kFakeEffects);
    ASSERT_EQ(g_record.samples.size(), 1u);
    EXPECT_EQ(g_record.samples[0].clockTime.tv_sec, 946684801);
    EXPECT_TRUE(g_record.has("line1 GPS 2000-01-01 00:00"));
}

TEST_F(FeedTest, NoEdgeNoSample)
{
    struct tm fix = fixAt(12, 0, 0);
    g_record.edges.push_back(std::nullopt);
    feedFix(&fix, kFakeEffects);
    fix = fixAt(12, 0, 1);
    feedFix(&fix, kFakeEffects);  // no edge scripted: the wait fails
    EXPECT_EQ(g_record.waits, 2);
    EXPECT_EQ(g_record.with("flush").size(), 2u) << "input flushed once per fix";
    EXPECT_TRUE(g_record.samples.empty());
    EXPECT_TRUE(g_record.with("line1").empty());
    EXPECT_EQ(g_feed.refSystemTime, 0);
}

TEST_F(FeedTest, UnconvertibleFixFlushesWithoutWaiting)
{
    struct tm fix = fixAt(12, 0, 0);
    fix.tm_year = INT_MAX;
    fix.tm_mon = INT_MAX;  // the year no longer fits
    g_record.edges.push_back(stampAt(kBase));
    feedFix(&fix, kFakeEffects);
    EXPECT_EQ(g_record.waits, 0);
    EXPECT_EQ(g_record.events, std::vector<std::string>{"flush"});
}

TEST_F(FeedTest, MissingUnitIsRetriedAtEachFixAndNeverWritten)
{
    g_record.attachable = false;
    struct tm fix = fixAt(12, 0, 0);
    g_record.edges.push_back(stampAt(1718452801.0001));
    feedFix(&fix, kFakeEffects);
    EXPECT_EQ(g_record.waits, 0);
    EXPECT_TRUE(g_record.samples.empty());
    EXPECT_TRUE(g_record.has("flush"));

    g_record.attachable = true;
    fix = fixAt(12, 0, 0);
    feedFix(&fix, kFakeEffects);
    EXPECT_EQ(g_record.attachCalls, 2);
    EXPECT_EQ(g_record.samples.size(), 1u);
}

TEST_F(FeedTest, VerboseReportsTheDifferenceAndSuspects)
{
    g_verboseMode = 1;
    struct tm fix = fixAt(12, 0, 0);
    g_record.edges.push_back(stampAt(1718452801.25));
    feedFix(&fix, kFakeEffects);
    EXPECT_TRUE(g_record.has("stderr Clock elapsed - pc elapsed = -0.250000\n"));

    // Two seconds later by the receiver but three by the system clock.
    fix = fixAt(12, 0, 2);
    g_record.edges.push_back(stampAt(1718452804.25));
    feedFix(&fix, kFakeEffects);
    EXPECT_TRUE(g_record.has("stderr Clock elapsed - pc elapsed = -1.000000\n"));
    EXPECT_TRUE(g_record.has("log7 Timestamp is suspect (1718452803.000000), not used"));
    EXPECT_EQ(g_record.samples.size(), 1u);
    EXPECT_EQ(g_feed.suspectCount, 1);
}

TEST_F(FeedTest, NothingButTheStoreFollowsTheEdgeDirectly)
{
    struct tm fix = fixAt(12, 0, 0);
    g_verboseMode = 1;
    g_record.edges.push_back(stampAt(1718452801.0001));
    feedFix(&fix, kFakeEffects);
    ASSERT_FALSE(g_record.events.empty());
    EXPECT_EQ(g_record.events.front(), "sample 1718452801");
}

}  // namespace
