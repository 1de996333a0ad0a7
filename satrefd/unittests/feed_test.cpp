// Feed: stamp judgement, re-basing, the no-lock counter and the effects of
// feedFix and countNoFix.
#include "fake_effects.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// This equals fixAt(12, 0, 0) plus one second: 2024-06-15 12:00:00 UTC is 1718452800, and a fix's
// sample is stamped one second on.
constexpr double kBase = 1718452801.0;  // a fix's clock time

class FeedTest : public ::testing::Test {
protected:
    // feedFix and countNoFix work on global state (g_feed, g_record and the settings), so each
    // test starts from resetDaemonState.
    void SetUp() override { resetDaemonState(); }
};

// 15 June 2024 at hh:mm:ss UTC.
struct tm fixAt(int hour, int minute, int second)
{
    struct tm fix = {};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 5 mean 2024 and June.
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
    // With no reference yet, the first agreeing stamp is accepted and becomes the reference. The
    // difference is clock minus system time: kBase - (kBase + 0.3) = -0.3.
    StampVerdict verdict = judgeStamp(state, kBase, kBase + 0.3);
    EXPECT_TRUE(verdict.accepted);
    EXPECT_NEAR(verdict.difference, -0.3, 1e-6);
    EXPECT_EQ(state.refClockTime, kBase);
    EXPECT_EQ(state.refSystemTime, kBase + 0.3);
}

TEST_F(FeedTest, ClockTenSecondsOffRebasesThenAccepts)
{
    FeedState state;
    // A first stamp 10 s off is refused and counted as suspect, yet it still sets the reference.
    // The next stamp is one second later on both clocks, so the elapsed times agree, it is
    // accepted, and suspectCount returns to 0.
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
    // These cases probe the limit. Elapsed times that differ by 0.49 s either way are accepted,
    // while 0.5 s or more is refused. An accepted stamp moves the reference to itself; a refused
    // one leaves it alone.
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
    // With a steady 2 s step, stamps 1 to 120 are all refused and the reference never moves.
    for (int n = 1; n <= 120; ++n) {
        t += 1;
        ASSERT_FALSE(judgeStamp(state, t, t + 2).accepted) << n;
        ASSERT_EQ(state.refClockTime, kBase) << "no re-basing before the 121st, at " << n;
    }
    t += 1;
    // The 121st suspect is still refused, but it becomes the new reference. The next stamp, also 2
    // s ahead, then agrees with it and clears the count.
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
    // Regaining needs noLockCount above 60 and a reference from an earlier stamp: 61 and 600
    // qualify, 60 does not. Without a reference, even 600 is no regain. A regain resets the count
    // to 0; otherwise the count is left untouched.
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

LineProbe lines(bool level, uint32_t count)
{
    // This probe reads both the line level and the transition count.
    return {.levelKnown = true, .level = level, .countKnown = true, .count = count};
}

// A port that refuses TIOCGICOUNT.
LineProbe levelOnly(bool level) { return {.levelKnown = true, .level = level}; }

TEST_F(FeedTest, EachWakeUpIsJudgedByTheLineAroundIt)
{
    struct Case {
        const char *what;
        LineProbe before;
        LineProbe after;
        PulseEdge edge;
        Wake wake;
    };
    constexpr bool kLow = false;
    constexpr bool kHigh = true;
    constexpr PulseEdge kAssert = PulseEdge::kAssert;
    constexpr PulseEdge kClear = PulseEdge::kClear;
    // Each case pairs the line as read before and after the wait. The count difference (unsigned,
    // so UINT32_MAX to 0 is one) and the two levels decide the verdict. One counted change landing
    // on the wanted edge's level is on time; ending at the other level is the other edge. Two
    // changes that end back at rest are ambiguous. Missing levels, or counts that make no sense,
    // are unclear.
    const Case cases[] = {
        // Wide pulses: the line still at the on-time level when read.
        {"the pulse raises the line", lines(kLow, 10), lines(kHigh, 11), kAssert, Wake::kOnTime},
        {"the count wraps", lines(kLow, UINT32_MAX), lines(kHigh, 0), kAssert, Wake::kOnTime},
        {"the pulse lowers the line", lines(kHigh, 20), lines(kLow, 21), kClear, Wake::kOnTime},
        {"the wait began inside the pulse: its end", lines(kHigh, 11), lines(kLow, 12), kAssert,
         Wake::kOtherEdge},
        {"the lowered pulse's end", lines(kLow, 21), lines(kHigh, 22), kClear, Wake::kOtherEdge},
        {"a raising pulse when the clearing edge is asked for", lines(kLow, 10), lines(kHigh, 11),
         kClear, Wake::kOtherEdge},
        {"a change before the wait began, then the pulse", lines(kLow, 10), lines(kHigh, 13),
         kAssert, Wake::kUnclear},
        // Two transitions counted, but only one between the level reads.
        {"a narrow pulse over between the level and the count read (or the last pulse's end "
         "between the count and the level read before the wait)",
         lines(kLow, 10), lines(kHigh, 12), kAssert, Wake::kOnTime},
        {"a narrow lowered pulse over between the reads", lines(kHigh, 20), lines(kLow, 22), kClear,
         Wake::kOnTime},
        {"woken without a counted change", lines(kLow, 10), lines(kHigh, 10), kAssert,
         Wake::kUnclear},
        // Narrow pulses, or the race: over again before the line is read.
        {"a narrow pulse, already over when the line is read", lines(kLow, 10), lines(kLow, 12),
         kAssert, Wake::kAmbiguous},
        {"a UART merged the narrow pulse's two transitions", lines(kLow, 10), lines(kLow, 11),
         kAssert, Wake::kAmbiguous},
        {"a narrow lowered pulse, already over", lines(kHigh, 20), lines(kHigh, 22), kClear,
         Wake::kAmbiguous},
        {"a narrow raising pulse when the clearing edge is asked for", lines(kLow, 10),
         lines(kLow, 12), kClear, Wake::kOtherEdge},
        {"a narrow lowered pulse when the asserting edge is asked for", lines(kHigh, 10),
         lines(kHigh, 12), kAssert, Wake::kOtherEdge},
        {"back at rest after three transitions", lines(kLow, 10), lines(kLow, 13), kAssert,
         Wake::kUnclear},
        {"back at rest without a counted change", lines(kLow, 10), lines(kLow, 10), kAssert,
         Wake::kUnclear},
        // Ports that give levels only.
        {"no counts: the level rose", levelOnly(kLow), levelOnly(kHigh), kAssert, Wake::kOnTime},
        {"no counts: the level fell", levelOnly(kHigh), levelOnly(kLow), kAssert, Wake::kOtherEdge},
        {"no counts: a pulse over by the wake-up", levelOnly(kLow), levelOnly(kLow), kAssert,
         Wake::kAmbiguous},
        {"no counts: the level fell, clearing edge", levelOnly(kHigh), levelOnly(kLow), kClear,
         Wake::kOnTime},
        {"counts refused after the wake-up only", lines(kLow, 10), levelOnly(kHigh), kAssert,
         Wake::kOnTime},
        {"counts refused after the wake-up, back at rest", lines(kLow, 10), levelOnly(kLow),
         kAssert, Wake::kAmbiguous},
        {"levels refused", LineProbe{}, LineProbe{}, kAssert, Wake::kUnclear},
        {"level refused before the wait", LineProbe{.countKnown = true, .count = 10},
         lines(kHigh, 11), kAssert, Wake::kUnclear},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // judgeWake is pure, so each case is checked on its own without any feed state.
        EXPECT_EQ(judgeWake(c.before, c.after, c.edge), c.wake);
    }
}

TEST_F(FeedTest, AnAmbiguousStampIsTakenOnlyWhereTheEdgesBeforeItPutIt)
{
    struct Step {
        Wake wake;
        int64_t second;  // after kSecond
        double late;     // the stamp's distance after that second
        bool taken;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
    };
    constexpr Wake kOnTime = Wake::kOnTime;
    constexpr Wake kAmbiguous = Wake::kAmbiguous;
    // An ambiguous stamp is taken only if its offset past its second is within about 2 ms of the
    // reference's. The reference must be at most 10 s old and not later than the stamp. Taken
    // stamps, certain or ambiguous, become the next reference; refused ones do not. Without a
    // reference, two successive ambiguous stamps that agree form a pair and the second is taken.
    // For example, offsets of 0.1 ms and 2.6 ms differ by 2.5 ms, so the stamp is refused.
    const Case cases[] = {
        {"certain edges are always taken", {{kOnTime, 0, 0.0001, true}, {kOnTime, 1, 0.3, true}}},
        {"900-ms pulses: certain every second",
         {{kOnTime, 0, 0.0001, true}, {kOnTime, 1, 0.0002, true}, {kOnTime, 2, 0.0001, true}}},
        {"a zero-width pulse after a certain edge",
         {{kOnTime, 0, 0.0001, true}, {kAmbiguous, 1, 0.00005, true}}},
        {"10-us pulses, one after another",
         {{kOnTime, 0, 0.0001, true},
          {kAmbiguous, 1, 0.00012, true},
          {kAmbiguous, 2, 0.00009, true},
          {kAmbiguous, 3, 0.00011, true}}},
        {"a 1-ms pulse whose wake-up comes 1.5 ms late, past its end",
         {{kOnTime, 0, 0.0001, true}, {kAmbiguous, 1, 0.0015, true}}},
        {"a wake-up 2.6 ms late", {{kOnTime, 0, 0.0001, true}, {kAmbiguous, 1, 0.0026, false}}},
        {"a stamp 2.6 ms early", {{kOnTime, 0, 0.003, true}, {kAmbiguous, 1, 0.0004, false}}},
        {"the race with a 100-ms pulse: its end",
         {{kOnTime, 0, 0.0001, true}, {kAmbiguous, 1, 0.1001, false}, {kOnTime, 2, 0.0001, true}}},
        {"the race with a 500-ms pulse",
         {{kOnTime, 0, 0.0001, true}, {kAmbiguous, 1, 0.5001, false}}},
        {"the race with a 900-ms pulse",
         {{kOnTime, 0, 0.0001, true}, {kAmbiguous, 1, 0.9001, false}}},
        {"the race with a 1-ms pulse passes, late by its width",
         {{kOnTime, 0, 0.0001, true}, {kAmbiguous, 1, 0.0011, true}}},
        {"a refused race stamp is no reference",
         {{kOnTime, 0, 0.0001, true},
          {kAmbiguous, 1, 0.1001, false},
          {kAmbiguous, 2, 0.0002, true}}},
        {"a taken ambiguous stamp is the next one's reference",
         {{kOnTime, 0, 0.0001, true},
          {kAmbiguous, 1, 0.0015, true},
          {kAmbiguous, 2, 0.0029, true}}},
        {"a reference 10 s old still judges",
         {{kOnTime, 0, 0.0001, true}, {kAmbiguous, 10, 0.1001, false}}},
        {"a reference 11 s old is too old: a pair is needed",
         {{kOnTime, 0, 0.0001, true},
          {kAmbiguous, 11, 0.0002, false},
          {kAmbiguous, 12, 0.00025, true}}},
        {"the receiver's time going back leaves no reference",
         {{kOnTime, 5, 0.0001, true}, {kAmbiguous, 3, 0.0001, false}}},
        {"no reference: the first of two agreeing stamps only waits",
         {{kAmbiguous, 0, 0.0001, false},
          {kAmbiguous, 1, 0.00013, true},
          {kAmbiguous, 2, 0.00011, true}}},
        {"no reference: stamps that disagree are never taken",
         {{kAmbiguous, 0, 0.0001, false},
          {kAmbiguous, 1, 0.1001, false},
          {kAmbiguous, 2, 0.0001, false},
          {kAmbiguous, 3, 0.0002, true}}},
        {"no reference: a pair seconds apart",
         {{kAmbiguous, 0, 0.0001, false}, {kAmbiguous, 3, 0.0002, true}}},
        {"no reference: a pair 11 s apart is none",
         {{kAmbiguous, 0, 0.0001, false},
          {kAmbiguous, 11, 0.0001, false},
          {kAmbiguous, 12, 0.0001, true}}},
        // The rule's worst case: with no reference, two races running are taken
        // for a pair, and the second is late by the pulse's width.
        {"no reference: two races in a row",
         {{kAmbiguous, 0, 0.1001, false}, {kAmbiguous, 1, 0.1001, true}}},
        {"other wake-ups are never taken",
         {{kOnTime, 0, 0.0001, true},
          {Wake::kOtherEdge, 1, 0.0001, false},
          {Wake::kUnclear, 2, 0.0001, false}}},
    };
    constexpr int64_t kSecond = 1718452801;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FeedState state;
        for (const Step &step : c.steps) {
            SCOPED_TRACE(step.second);
            int64_t second = kSecond + step.second;
            // Stamps are built as whole second plus offset, matching what feedFix passes: the
            // receiver's second and the system stamp.
            EXPECT_EQ(takeEdge(state, step.wake, second, static_cast<double>(second) + step.late),
                      step.taken);
        }
    }
}

TEST_F(FeedTest, AnOutageIsReportedOnceAndItsEnd)
{
    constexpr int64_t kStart = 1718452801;
    const EdgeWait nothing;
    PulseWatch watch;
    // The first call, with both flags true, records a sample at kStart. Waits that find nothing
    // report kOutage once 10 s pass without another sample, at kStart + 10. Two-second gaps
    // between fixes do not restart that count.
    EXPECT_EQ(watchPulse(watch, kStart, nothing, true, true), PulseReport::kNone);
    // Waits that find no pulse cost the next sentence: fixes two seconds apart.
    for (int64_t s = 2; s < 10; s += 2)
        ASSERT_EQ(watchPulse(watch, kStart + s, nothing, false, false), PulseReport::kNone) << s;
    EXPECT_EQ(watchPulse(watch, kStart + 10, nothing, false, false), PulseReport::kOutage);
    for (int64_t s = 11; s < 40; ++s)
        ASSERT_EQ(watchPulse(watch, kStart + s, nothing, false, false), PulseReport::kNone) << s;
    // A new sample ends the outage and reports kRecovered once. A fresh 10 s stretch then begins
    // from the last sample at 41, so second 51 is a new outage.
    EXPECT_EQ(watchPulse(watch, kStart + 40, nothing, true, true), PulseReport::kRecovered);
    EXPECT_EQ(watchPulse(watch, kStart + 41, nothing, true, true), PulseReport::kNone);
    for (int64_t s = 42; s < 51; ++s)
        ASSERT_EQ(watchPulse(watch, kStart + s, nothing, false, false), PulseReport::kNone) << s;
    EXPECT_EQ(watchPulse(watch, kStart + 51, nothing, false, false), PulseReport::kOutage)
        << "a new outage after samples flowed";
}

TEST_F(FeedTest, AnOutageCountsOnlyWhileFixesAreValid)
{
    constexpr int64_t kStart = 1718452801;
    const EdgeWait nothing;
    PulseWatch watch;
    // From start-up without any sample.
    for (int64_t s = 0; s < 10; ++s)
        ASSERT_EQ(watchPulse(watch, kStart + s, nothing, false, false), PulseReport::kNone) << s;
    // Six seconds without a valid fix: the stretch starts afresh.
    for (int64_t s = 16; s < 26; ++s)
        ASSERT_EQ(watchPulse(watch, kStart + s, nothing, false, false), PulseReport::kNone) << s;
    EXPECT_EQ(watchPulse(watch, kStart + 26, nothing, false, false), PulseReport::kOutage);
    // Reported once, whatever gaps follow, until a sample comes.
    for (int64_t s = 40; s < 60; ++s)
        ASSERT_EQ(watchPulse(watch, kStart + s, nothing, false, false), PulseReport::kNone) << s;
    EXPECT_EQ(watchPulse(watch, kStart + 60, nothing, true, true), PulseReport::kRecovered);
}

TEST_F(FeedTest, TheOutageNamesTheMostTellingThingSeen)
{
    struct Case {
        uint8_t seen;
        bool edgeTaken;
        PulseTrouble trouble;
    };
    const uint8_t kOther = wakeBit(Wake::kOtherEdge);
    const uint8_t kUnclear = wakeBit(Wake::kUnclear);
    const uint8_t kAmbiguous = wakeBit(Wake::kAmbiguous);
    // The verdict is drawn from the seen bits in order of weight: ambiguous wakes (unconfirmed),
    // then the other edge, then unclear changes, then no change. A taken edge that still produced
    // no sample means the clocks disagreed, whatever was seen.
    const Case cases[] = {
        {0, false, PulseTrouble::kNoChange},
        {kUnclear, false, PulseTrouble::kUnclear},
        {kOther, false, PulseTrouble::kOtherEdge},
        {kOther | kUnclear, false, PulseTrouble::kOtherEdge},
        {kAmbiguous | kOther, false, PulseTrouble::kUnconfirmed},
        {kAmbiguous, true, PulseTrouble::kClockDisagrees},
        {wakeBit(Wake::kOnTime), true, PulseTrouble::kClockDisagrees},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.seen));
        PulseWatch watch;
        watchPulse(watch, 1718452801, EdgeWait{.seen = c.seen}, c.edgeTaken, false);
        EXPECT_EQ(pulseTrouble(watch), c.trouble);
    }
}

TEST_F(FeedTest, NoLockIsReportedAtTheFirstAndEvery601st)
{
    FeedState state;
    // The first no-fix call reports, then 600 stay silent, so the 602nd call reports again. Once a
    // reference exists, the same step reports kLostFix instead of kNoLock.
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
    // Verbose mode adds the stdout line. The order is log, then panel line, then stdout.
    countNoFix(kFakeEffects);
    EXPECT_EQ(g_record.events,
              (std::vector<std::string>{"log6 No GPS lock.", "line1 Waiting for GPS lock",
                                        "stdout No GPS Lock"}));
    g_record.events.clear();
    g_feed.refClockTime = kBase;
    // A count of 600 puts the next call on a reporting step, per the test above. Because
    // refClockTime is set, that step reports the lost fix.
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
    // The fix at 12:00:00 yields clock time 1718452801 with zero microseconds: the second the
    // following pulse marks. The edge stamp becomes the receive time unchanged. The reset leaves
    // noLockCount above 60, so the regain is logged.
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
    // The zone is five and a half hours off UTC. The clock time is still 1718452801, so the fix is
    // not read as local time.
    setenv("TZ", "XST-5:30", 1);
    tzset();
    struct tm fix = fixAt(12, 0, 0);
    g_record.edges.push_back(stampAt(1718452801.0001));
    feedFix(&fix, kFakeEffects);
    // TZ is restored before any ASSERT can return early and leave the zone changed for later
    // tests.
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
    // The seconds field 60 carries over through minute, hour, day and month: 2000-01-01 00:00:00
    // is 946684800, and the sample is one second on. The panel shows the carried date.
    feedFix(&fix, kFakeEffects);
    ASSERT_EQ(g_record.samples.size(), 1u);
    EXPECT_EQ(g_record.samples[0].clockTime.tv_sec, 946684801);
    EXPECT_TRUE(g_record.has("line1 GPS 2000-01-01 00:00"));
}

TEST_F(FeedTest, NoEdgeNoSample)
{
    struct tm fix = fixAt(12, 0, 0);
    // Two kinds of failure are covered: a scripted stampless wait, and then an empty queue. Each
    // fix flushes once and writes neither a sample nor a panel line. The reference's system time
    // stays 0.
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
    // Normalising INT_MAX months into an INT_MAX year overflows, so the fix cannot be converted.
    // feedFix then only flushes and never waits, and the scripted edge stays unused.
    fix.tm_year = INT_MAX;
    fix.tm_mon = INT_MAX;  // the year no longer fits
    g_record.edges.push_back(stampAt(kBase));
    feedFix(&fix, kFakeEffects);
    EXPECT_EQ(g_record.waits, 0);
    EXPECT_EQ(g_record.events, std::vector<std::string>{"flush"});
}

TEST_F(FeedTest, MissingUnitIsRetriedAtEachFixAndNeverWritten)
{
    // With no reference clock to attach, the fix flushes without waiting. The next fix attaches
    // again and uses the edge left over in the queue.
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
    // The edge comes 0.25 s after the clock time, so the first difference is -0.25 s.
    feedFix(&fix, kFakeEffects);
    EXPECT_TRUE(g_record.has("stderr Clock elapsed - pc elapsed = -0.250000\n"));

    // Two seconds later by the receiver but three by the system clock.
    fix = fixAt(12, 0, 2);
    // The receiver advances 2 s, to 1718452803, while the stamp advances 3 s. The difference is -1
    // s, past the limit, so the stamp is logged at level 7 with the receiver's time and written
    // nowhere.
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
    // writeSample is the very first event. No log, flush or panel line is emitted between the edge
    // and the store.
    EXPECT_EQ(g_record.events.front(), "sample 1718452801");
}

TEST_F(FeedTest, NarrowPulsesAreSampledFromTheSecondOn)
{
    // Each wait ends back at rest: nothing but the timing tells a narrow
    // pulse from the race, so the first stamp waits for one that agrees.
    for (int second = 0; second < 4; ++second) {
        struct tm fix = fixAt(12, 0, second);
        // Each stamp is 40 µs late and ambiguous. The first has no reference and only waits; each
        // later one agrees with the one before. That gives samples for seconds 1 to 3, at clock
        // times 1718452802 to 1718452804.
        g_record.edges.emplace_back(stampAt(1718452801.00004 + second), Wake::kAmbiguous);
        feedFix(&fix, kFakeEffects);
    }
    ASSERT_EQ(g_record.samples.size(), 3u);
    EXPECT_EQ(g_record.samples[0].clockTime.tv_sec, 1718452802);
    EXPECT_EQ(g_record.samples[2].clockTime.tv_sec, 1718452804);
    EXPECT_EQ(g_record.samples[2].receiveTime.tv_usec, 40);
    // A refused ambiguous stamp still counts as a pulse, so no flush follows it.
    EXPECT_TRUE(g_record.with("flush").empty()) << "a pulse came each time";
}

TEST_F(FeedTest, ALateRaceStampIsNeverWritten)
{
    struct tm fix = fixAt(12, 0, 0);
    g_record.edges.emplace_back(stampAt(1718452801.0001));
    feedFix(&fix, kFakeEffects);
    // The edge fell just before the wait began; it ended at the 100-ms pulse's end.
    fix = fixAt(12, 0, 1);
    // This stamp is 100 ms late, against a reference 0.1 ms late, so it is refused. The on-time
    // edge after it is written, with 100 µs in its receive time.
    g_record.edges.emplace_back(stampAt(1718452802.1001), Wake::kAmbiguous);
    feedFix(&fix, kFakeEffects);
    fix = fixAt(12, 0, 2);
    g_record.edges.emplace_back(stampAt(1718452803.0001));
    feedFix(&fix, kFakeEffects);
    ASSERT_EQ(g_record.samples.size(), 2u);
    EXPECT_EQ(g_record.samples[1].clockTime.tv_sec, 1718452803);
    EXPECT_EQ(g_record.samples[1].receiveTime.tv_usec, 100);
}

// Eleven valid fixes, a second apart, whose waits all bring what wait says.
void elevenFixesWithout(const std::function<ScriptedWait(int second)> &wait)
{
    // Seconds 0 to 10 put the last fix 10 s after the first: the span at which an outage is
    // reported.
    for (int second = 0; second <= 10; ++second) {
        struct tm fix = fixAt(12, 0, second);
        g_record.edges.push_back(wait(second));
        feedFix(&fix, kFakeEffects);
    }
}

TEST_F(FeedTest, AnOutageIsLoggedOnceWithWhatWasSeen)
{
    struct Case {
        const char *what;
        PulseLine line;
        PulseEdge edge;
        std::function<ScriptedWait(int second)> wait;
        const char *warning;
    };
    const Case cases[] = {
        {"no pulse", PulseLine::kDsr, PulseEdge::kAssert,
         [](int) { return ScriptedWait(std::nullopt); },
         "No pulse stamped for 10 s on DSR at its asserting edge: no change on DSR: check "
         "PULSELINE"},
        {"only the other edge", PulseLine::kCts, PulseEdge::kClear,
         [](int) { return ScriptedWait(std::nullopt, wakeBit(Wake::kOtherEdge)); },
         "No pulse stamped for 10 s on CTS at its clearing edge: pulse seen only at its other "
         "edge: set PULSEEDGE=assert?"},
        {"only the other edge, asserting", PulseLine::kDcd, PulseEdge::kAssert,
         [](int) { return ScriptedWait(std::nullopt, wakeBit(Wake::kOtherEdge)); },
         "No pulse stamped for 10 s on DCD at its asserting edge: pulse seen only at its other "
         "edge: set PULSEEDGE=clear?"},
        {"changes that are no pulse", PulseLine::kDsr, PulseEdge::kAssert,
         [](int) { return ScriptedWait(std::nullopt, wakeBit(Wake::kUnclear)); },
         "No pulse stamped for 10 s on DSR at its asserting edge: changes on DSR that are no "
         "pulse: check the wiring"},
        {"ambiguous stamps that never agree", PulseLine::kDsr, PulseEdge::kAssert,
         [](int second) {
             // Offsets alternate between 0.1 ms and 50 ms, so successive ambiguous stamps never
             // agree within 2 ms and there is never a reference.
             double late = second % 2 == 0 ? 0.0001 : 0.05;
             return ScriptedWait(stampAt(1718452801 + second + late), Wake::kAmbiguous);
         },
         "No pulse stamped for 10 s on DSR at its asserting edge: stamps of a narrow pulse "
         "disagree by more than 2 ms: none confirmed"},
        {"edges whose stamps disagree with the receiver", PulseLine::kDsr, PulseEdge::kAssert,
         [](int second) { return ScriptedWait(stampAt(1718452811.0001 + second * 1.7)); },
         "No pulse stamped for 10 s on DSR at its asserting edge: stamps disagree with the "
         "receiver's time: system clock stepped?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs fresh state and a fresh recorder, but SetUp runs only once per test.
        resetDaemonState();
        g_pulseLine = c.line;
        g_pulseEdge = c.edge;
        elevenFixesWithout(c.wait);
        EXPECT_TRUE(g_record.samples.empty());
        // Exactly one level-4 warning is expected, naming the line, the edge and the trouble.
        EXPECT_EQ(g_record.with("log4"),
                  std::vector<std::string>{std::string("log4 ") + c.warning});
    }
}

TEST_F(FeedTest, TheEndOfAnOutageIsLogged)
{
    // Eleven failed waits give one warning. Nineteen more failures add nothing. A stamp at second
    // 30 then writes a sample and logs the recovery at level 6, naming the default DSR and
    // asserting edge.
    elevenFixesWithout([](int) { return ScriptedWait(std::nullopt); });
    ASSERT_EQ(g_record.with("log4").size(), 1u);
    for (int second = 11; second < 30; ++second) {
        struct tm fix = fixAt(12, 0, second);
        g_record.edges.emplace_back(std::nullopt);
        feedFix(&fix, kFakeEffects);
    }
    EXPECT_EQ(g_record.with("log4").size(), 1u) << "once per outage";
    struct tm fix = fixAt(12, 0, 30);
    g_record.edges.emplace_back(stampAt(1718452831.0001));
    feedFix(&fix, kFakeEffects);
    EXPECT_EQ(g_record.samples.size(), 1u);
    EXPECT_EQ(g_record.with("log6 Pulse"),
              std::vector<std::string>{"log6 Pulse stamped again on DSR at its asserting edge"});
}

}  // namespace
