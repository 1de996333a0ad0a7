// feed.cpp - joins each valid fix to the next pulse edge, judges the stamp
// against the last accepted one and feeds NTP shared-memory unit 1; tracks
// how long the fix has been missing.
#include "satrefd.h"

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

bool isOnTimeEdge(const LineProbe &before, const LineProbe &after, PulseEdge edge)
{
    const bool onTimeLevel = edge == PulseEdge::kAssert;
    if (!before.levelKnown || !after.levelKnown)
        return false;
    if (before.dsr == onTimeLevel || after.dsr != onTimeLevel)
        return false;
    // With more than one transition counted, the first may have come before
    // the wait began, which then ended at a later one, or a short pulse was
    // over again by the reads: which edge ended the wait is not known. A
    // port that refuses the counts leaves the levels alone to decide.
    if (before.countKnown && after.countKnown)
        return after.dsrCount - before.dsrCount == 1;
    return true;
}

NoFixReport countNoFixStep(FeedState &state)
{
    if (++state.noLockCount != kNoLockReportEvery)
        return NoFixReport::kNone;
    state.noLockCount = 0;
    return state.refClockTime != 0 ? NoFixReport::kLostFix : NoFixReport::kNoLock;
}

void feedFix(struct tm *fix, const SatrefdEffects &fx)
{
    // The receiver's date and time are UTC, whatever zone the appliance is in.
    time_t fixSeconds = timegm(fix);
    if (fixSeconds == static_cast<time_t>(-1) || !fx.attachRefClock()) {
        fx.flushPort();
        return;
    }
    timeval receiveTime = {};
    if (!fx.waitForEdge(&receiveTime)) {
        fx.flushPort();
        return;
    }
    // The edge starts the second after the one the sentence names.
    timeval clockTime = {fixSeconds + 1, 0};
    StampVerdict verdict =
        judgeStamp(g_feed, static_cast<double>(clockTime.tv_sec), toSeconds(receiveTime));
    if (verdict.accepted)
        fx.writeSample(clockTime, receiveTime, 0, kSamplePrecision);

    // Everything else comes after the sample is stored, so nothing that can
    // block lies between the edge and the store.
    if (g_verboseMode) {
        fx.printErr(formatText("Clock elapsed - pc elapsed = %f\n",
                               static_cast<double>(static_cast<float>(verdict.difference)))
                        .data());
    }
    if (verdict.accepted) {
        fx.showLine(kFixLine, formatText("GPS %04ld-%02d-%02d %02d:%02d", fix->tm_year + 1900L,
                                         fix->tm_mon + 1, fix->tm_mday, fix->tm_hour, fix->tm_min)
                                  .data());
    } else if (g_verboseMode) {
        fx.log(LOG_DEBUG, formatText("Timestamp is suspect (%f), not used",
                                     static_cast<double>(clockTime.tv_sec))
                              .data());
    }
    if (verdict.regained)
        fx.log(LOG_INFO, "The GPS antenna has regained its fix on the satellites");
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
