// feed.cpp - joins each valid fix to the next pulse edge, judges the stamp
// against the last accepted one and feeds NTP shared-memory unit 1; tracks
// how long the fix has been missing.
#include "satrefd.h"

#include <cmath>
#include <syslog.h>

FeedState g_feed;

namespace {

constexpr uint32_t kFixLine = 1;
// A stamp whose elapsed time disagrees with the receiver's by this much is
// not a pulse of the second the sentence named.
constexpr double kMaxDisagreement = 0.5;
// After this many suspect stamps in a row the receiver is believed again.
constexpr int kSuspectsBeforeRebase = 120;
constexpr uint32_t kNoLockReportEvery = 601;
constexpr uint32_t kNoFixBeforeRegained = 60;
constexpr float kSamplePrecision = 0.000001f;
constexpr const char *kLostFixText = "The GPS antenna has lost its fix on the satellites";

// An ambiguous stamp is taken for the on-time edge only when it lies within
// this much of where the last edge taken puts it, whole seconds later. A
// stamp of the race (the wait ended at the pulse's end) lies one pulse width
// late, so only a pulse narrower than about 2 ms can pass that way, and it is
// then off by its width.
//
// Worst case: a stamp taken this way is off its edge by at most the 2 ms
// tolerance, plus the reference's own wake-up latency, plus the system
// clock's drift over the reference's age (at most 10 s: 1 ms at 100 ppm).
// Without a reference, two ambiguous stamps in a row that agree with each
// other are taken; were both race stamps, the second would be written late by
// the whole pulse width. That needs the on-time edge to fall twice running
// into the few microseconds between the reads of the line and the start of
// the wait, while no edge has been taken for 10 s (start-up, or an outage):
// at most one late sample per such pair of races, since the next certain or
// agreeing edge replaces the reference.
constexpr double kAmbiguousTolerance = 0.002;
// The system clock is not yet disciplined while the appliance starts: an old
// reference would let its drift eat the tolerance.
constexpr int64_t kMaxReferenceAge = 10;

// Valid fixes without a sample for this long are an outage worth a warning.
constexpr int64_t kOutageSeconds = 10;
// Valid fixes further apart than this (a lost fix, a silent receiver) start
// a stretch afresh. A wait that finds no pulse costs the next sentence, so
// fixes then come two seconds apart.
constexpr int64_t kMaxFixGap = 5;

double toSeconds(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1000000.0;
}

}  // namespace

StampVerdict judgeStamp(FeedState &state, double clockTime, double receiveTime)
{
    StampVerdict verdict;
    verdict.difference = (clockTime - state.refClockTime) - (receiveTime - state.refSystemTime);
    verdict.accepted =
        verdict.difference > -kMaxDisagreement && verdict.difference < kMaxDisagreement;
    if (verdict.accepted) {
        state.refClockTime = clockTime;
        state.refSystemTime = receiveTime;
        state.suspectCount = 0;
    } else {
        ++state.suspectCount;
    }
    if (state.noLockCount > kNoFixBeforeRegained && state.refClockTime != 0) {
        verdict.regained = true;
        state.noLockCount = 0;
    }
    // Without a reference, or after a long run of suspects, this stamp
    // becomes the one the next is judged against.
    if (state.refSystemTime == 0 || state.suspectCount > kSuspectsBeforeRebase) {
        state.refClockTime = clockTime;
        state.refSystemTime = receiveTime;
    }
    return verdict;
}

Wake judgeWake(const LineProbe &before, const LineProbe &after, PulseEdge edge)
{
    const bool onTimeLevel = edge == PulseEdge::kAssert;
    if (!before.levelKnown || !after.levelKnown)
        return Wake::kUnclear;
    if (before.level == onTimeLevel)
        return Wake::kOtherEdge;
    // A port that refuses the counts leaves the levels alone to decide.
    const bool counted = before.countKnown && after.countKnown;
    const uint32_t transitions = after.count - before.count;
    if (after.level == onTimeLevel) {
        // The level is read before the wait after the count and after the
        // wake-up before the count, so the reads in between saw the line go
        // from rest to the on-time level by an odd number of transitions. With
        // two counted, exactly one fell between them, the on-time edge that
        // ended the wait; the other is a pulse's end read before the wait, or
        // a pulse narrower than the wake-up ending between the level's and
        // the count's read after it. Three or more may mean the first on-time
        // edge came before the wait began, which then ended at a later one.
        return !counted || transitions == 1 || transitions == 2 ? Wake::kOnTime : Wake::kUnclear;
    }
    // Back at rest: a whole pulse came and went, or the UART merged its two
    // transitions into one.
    return !counted || transitions == 1 || transitions == 2 ? Wake::kAmbiguous : Wake::kUnclear;
}

namespace {

// Whether reference is recent enough to judge a stamp of second by.
bool usable(const EdgeStamp &reference, int64_t second)
{
    int64_t elapsed = second - reference.second;
    return reference.second != 0 && elapsed > 0 && elapsed <= kMaxReferenceAge;
}

bool agrees(const EdgeStamp &reference, int64_t second, double stamp)
{
    double expected = reference.stamp + static_cast<double>(second - reference.second);
    return std::fabs(stamp - expected) <= kAmbiguousTolerance;
}

}  // namespace

bool takeEdge(FeedState &state, Wake wake, int64_t second, double stamp)
{
    bool taken = false;
    if (wake == Wake::kOnTime) {
        taken = true;
    } else if (wake == Wake::kAmbiguous) {
        if (usable(state.edgeReference, second)) {
            taken = agrees(state.edgeReference, second, stamp);
        } else {
            taken = usable(state.unconfirmed, second) && agrees(state.unconfirmed, second, stamp);
            // The first of a pair is never written: it only waits for the next.
            if (!taken)
                state.unconfirmed = {second, stamp};
        }
    }
    if (taken) {
        state.edgeReference = {second, stamp};
        state.unconfirmed = {};
    }
    return taken;
}

PulseReport watchPulse(PulseWatch &watch, int64_t second, const EdgeWait &wait, bool edgeTaken,
                       bool sampled)
{
    if (sampled) {
        PulseReport report = watch.warned ? PulseReport::kRecovered : PulseReport::kNone;
        watch = PulseWatch{.since = second, .lastFix = second};
        return report;
    }
    if (watch.lastFix == 0 || second <= watch.lastFix || second - watch.lastFix > kMaxFixGap) {
        // Fixes only now (again): the stretch starts here; an outage already
        // reported stays reported.
        watch = PulseWatch{.since = second, .warned = watch.warned};
    }
    watch.lastFix = second;
    watch.seen |= wait.seen;
    watch.edgeTaken = watch.edgeTaken || edgeTaken;
    if (watch.warned || second - watch.since < kOutageSeconds)
        return PulseReport::kNone;
    watch.warned = true;
    return PulseReport::kOutage;
}

PulseTrouble pulseTrouble(const PulseWatch &watch)
{
    if (watch.edgeTaken)
        return PulseTrouble::kClockDisagrees;
    if ((watch.seen & wakeBit(Wake::kAmbiguous)) != 0)
        return PulseTrouble::kUnconfirmed;
    if ((watch.seen & wakeBit(Wake::kOtherEdge)) != 0)
        return PulseTrouble::kOtherEdge;
    if ((watch.seen & wakeBit(Wake::kUnclear)) != 0)
        return PulseTrouble::kUnclear;
    return PulseTrouble::kNoChange;
}

NoFixReport countNoFixStep(FeedState &state)
{
    if (++state.noLockCount != kNoLockReportEvery)
        return NoFixReport::kNone;
    state.noLockCount = 0;
    return state.refClockTime != 0 ? NoFixReport::kLostFix : NoFixReport::kNoLock;
}

namespace {

const char *edgeWord(PulseEdge edge)
{
    return edge == PulseEdge::kAssert ? "asserting" : "clearing";
}

// What the warning says was seen, and what to do about it.
LogText troubleText(PulseTrouble trouble)
{
    const char *line = vyr::pulseLineName(g_pulseLine);
    switch (trouble) {
    case PulseTrouble::kClockDisagrees:
        return formatText("stamps disagree with the receiver's time: system clock stepped?");
    case PulseTrouble::kUnconfirmed:
        return formatText("stamps of a narrow pulse disagree by more than 2 ms: none confirmed");
    case PulseTrouble::kOtherEdge:
        return formatText("pulse seen only at its other edge: set PULSEEDGE=%s?",
                          vyr::pulseEdgeSetting(g_pulseEdge == PulseEdge::kAssert
                                                    ? PulseEdge::kClear
                                                    : PulseEdge::kAssert));
    case PulseTrouble::kUnclear:
        return formatText("changes on %s that are no pulse: check the wiring", line);
    case PulseTrouble::kNoChange:
        break;
    }
    return formatText("no change on %s: check PULSELINE", line);
}

void reportPulse(PulseReport report, const SatrefdEffects &fx)
{
    const char *line = vyr::pulseLineName(g_pulseLine);
    const char *edge = edgeWord(g_pulseEdge);
    if (report == PulseReport::kOutage) {
        fx.log(LOG_WARNING, formatText("No pulse stamped for %d s on %s at its %s edge: %s",
                                       static_cast<int>(kOutageSeconds), line, edge,
                                       troubleText(pulseTrouble(g_feed.watch)).data())
                                .data());
    } else if (report == PulseReport::kRecovered) {
        fx.log(LOG_INFO, formatText("Pulse stamped again on %s at its %s edge", line, edge).data());
    }
}

}  // namespace

void feedFix(struct tm *fix, const SatrefdEffects &fx)
{
    // The receiver's date and time are UTC, whatever zone the appliance is in.
    time_t fixSeconds = timegm(fix);
    if (fixSeconds == static_cast<time_t>(-1) || !fx.attachRefClock()) {
        fx.flushPort();
        return;
    }
    timeval receiveTime = {};
    EdgeWait wait = fx.waitForEdge(&receiveTime);
    // The edge starts the second after the one the sentence names.
    timeval clockTime = {fixSeconds + 1, 0};
    const bool edgeTaken =
        wait.stamped && takeEdge(g_feed, wait.wake, clockTime.tv_sec, toSeconds(receiveTime));
    StampVerdict verdict;
    if (edgeTaken) {
        verdict = judgeStamp(g_feed, static_cast<double>(clockTime.tv_sec), toSeconds(receiveTime));
        if (verdict.accepted)
            fx.writeSample(clockTime, receiveTime, 0, kSamplePrecision);
    }

    // Everything else comes after the sample is stored, so nothing that can
    // block lies between the edge and the store.
    if (!wait.stamped)
        fx.flushPort();
    PulseReport report =
        watchPulse(g_feed.watch, clockTime.tv_sec, wait, edgeTaken, verdict.accepted);
    if (edgeTaken && g_verboseMode) {
        fx.printErr(formatText("Clock elapsed - pc elapsed = %f\n",
                               static_cast<double>(static_cast<float>(verdict.difference)))
                        .data());
    }
    if (verdict.accepted) {
        fx.showLine(kFixLine, formatText("GPS %04ld-%02d-%02d %02d:%02d", fix->tm_year + 1900L,
                                         fix->tm_mon + 1, fix->tm_mday, fix->tm_hour, fix->tm_min)
                                  .data());
    } else if (edgeTaken && g_verboseMode) {
        fx.log(LOG_DEBUG, formatText("Timestamp is suspect (%f), not used",
                                     static_cast<double>(clockTime.tv_sec))
                              .data());
    } else if (wait.stamped && g_verboseMode) {
        fx.log(LOG_DEBUG, formatText("Pulse stamp not confirmed (%f), not used",
                                     static_cast<double>(clockTime.tv_sec))
                              .data());
    }
    if (verdict.regained)
        fx.log(LOG_INFO, "The GPS antenna has regained its fix on the satellites");
    reportPulse(report, fx);
}

void countNoFix(const SatrefdEffects &fx)
{
    NoFixReport report = countNoFixStep(g_feed);
    if (report == NoFixReport::kNone)
        return;
    fx.log(LOG_INFO, "No GPS lock.");
    fx.showLine(kFixLine, "Waiting for GPS lock");
    if (g_verboseMode)
        fx.printOut("No GPS Lock");
    if (report == NoFixReport::kLostFix) {
        fx.log(LOG_WARNING, kLostFixText);
        fx.postAlert(VYR_ALERT_LOSS, "GPS Lost fix", kLostFixText);
    }
}
