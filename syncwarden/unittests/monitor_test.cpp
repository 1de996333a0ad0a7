// The monitor's decisions: source names, the tri-state rule and the
// synchronisation outcome of a poll.
#include "syncwarden.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vyr::kNegativeShown;
using vyr::kNothingShown;
using vyr::kPositiveShown;

std::string sourceOf(const char *line)
{
    // The buffer is filled with '#' rather than zeroes. The comparison can then pass only if
    // deriveSourceName writes its own terminating NUL.
    SourceText name{};
    name.fill('#');
    deriveSourceName(line, name.data(), name.size());
    return name.data();
}

TEST(SourceName, FromThePollLine)
{
    struct Case {
        const char *line;
        const char *name;
    };
    // These cases show the rules. Only a first peer of SHM or PPS gives a name: the text between
    // the dots after its '-', cut to four characters and ended early by the end of the line. Any
    // other peer, or a line missing the '-' or the first dot, gives "NTP". Characters before the
    // tally code are skipped, so "--*SHM(1)---.MSF." gives "MSF". In "*SHM(1)-.GPS.oPPS(0)-.PPS.",
    // only the first peer counts.
    for (const Case &c : std::vector<Case>{
             {"*SHM(1)-.GPS.", "GPS"},
             {"*SHM(2)-.WWVB.", "WWVB"},
             {"oPPS(0)-.PPS.", "PPS"},
             {"*SHM(1)-.GPS.oPPS(0)-.PPS.", "GPS"},
             {"*192.168.1.20-.GPS.", "NTP"},
             {"*LOCAL(0)-.LOCL.", "NTP"},
             {"*SHM(0)-127.127.28.0", "NTP"},
             {"*SHM(3)-.DCF.", "DCF"},
             // Malformed lines never read past the piece.
             {"*SHM(1)", "NTP"},
             {"*SHM(1)-", "NTP"},
             {"*S", "NTP"},
             {"*SHM(1)-.GP", "GP"},
             {"*SHM(1)-.", ""},
             {"*SHM(1)-.ABCDEFGH", "ABCD"},
             {"--*SHM(1)---.MSF.", "MSF"},
             {"oPP-.PPS.", "NTP"},
             {"o", "NTP"},
             {"-", "NTP"},
             {"", "NTP"},
         }) {
        EXPECT_EQ(sourceOf(c.line), c.name) << c.line;
    }
}

TEST(SourceName, StaysInTheCallersBuffer)
{
    // A three-byte buffer holds two characters and the NUL, so "WWVB" becomes "WW" with nothing
    // written past the array.
    std::array<char, 3> name{};
    deriveSourceName("*SHM(2)-.WWVB.", name.data(), name.size());
    EXPECT_STREQ(name.data(), "WW");
}

TEST(TriState, ShowsChangesAndAlertsOnlyOnLoss)
{
    struct Case {
        int before;
        bool positive;
        bool rewrite, alert;
        int after;
    };
    // Example: kPositiveShown followed by a negative poll rewrites, alerts and leaves
    // kNegativeShown. kNothingShown followed by a negative poll rewrites but does not alert,
    // because nothing present had been shown.
    for (const Case &c : std::vector<Case>{
             {kNothingShown, true, true, false, kPositiveShown},
             {kNegativeShown, true, true, false, kPositiveShown},
             {kPositiveShown, true, false, false, kPositiveShown},
             {kNothingShown, false, true, false, kNegativeShown},
             {kNegativeShown, false, false, false, kNegativeShown},
             {kPositiveShown, false, true, true, kNegativeShown},
         }) {
        const Transition t = enterState(c.before, c.positive);
        EXPECT_EQ(t.rewrite, c.rewrite) << c.before << " " << c.positive;
        EXPECT_EQ(t.alert, c.alert) << c.before << " " << c.positive;
        EXPECT_EQ(t.after, c.after) << c.before << " " << c.positive;
    }
}

TEST(SyncDecision, EveryOutcomeOfAPoll)
{
    constexpr const char *kNoPeer = nullptr;
    struct Case {
        const char *poll;
        const char *currentSource;
        int before;
        bool synchronised, rewrite, alert;
        const char *source, *fileText, *status;
    };
    // A null poll always gives an empty source and file text and "Unsynchronised". Of those rows,
    // only the one from kPositiveShown alerts. An empty poll line counts as synchronised with
    // source "Unknown" and status "Synchronised". From "GPS" with kPositiveShown, that gives no
    // rewrite, whereas a change to a named source ("PPS" after "GPS", "GPS" after "LOCL") does
    // rewrite.
    for (const Case &c : std::vector<Case>{
             // No system or PPS peer: ntpd is not synchronised, whatever the reason.
             {kNoPeer, "", kNothingShown, false, true, false, "", "", "Unsynchronised"},
             {kNoPeer, "", kNegativeShown, false, false, false, "", "", "Unsynchronised"},
             {kNoPeer, "GPS", kPositiveShown, false, true, true, "", "", "Unsynchronised"},
             // A named source.
             {"*SHM(1)-.GPS.", "GPS", kPositiveShown, true, false, false, "GPS", "GPS",
              "Synchronised (GPS)"},
             {"*SHM(1)-.GPS.", "GPS", kNothingShown, true, true, false, "GPS", "GPS",
              "Synchronised (GPS)"},
             {"*SHM(1)-.GPS.", "GPS", kNegativeShown, true, true, false, "GPS", "GPS",
              "Synchronised (GPS)"},
             {"*SHM(1)-.GPS.", "", kNegativeShown, true, true, false, "GPS", "GPS",
              "Synchronised (GPS)"},
             {"oPPS(0)-.PPS.", "GPS", kPositiveShown, true, true, false, "PPS", "PPS",
              "Synchronised (PPS)"},
             {"*SHM(1)-.GPS.", "LOCL", kPositiveShown, true, true, false, "GPS", "GPS",
              "Synchronised (GPS)"},
             // Output that begins with a NUL byte.
             {"", "GPS", kPositiveShown, true, false, false, "Unknown", "Unknown", "Synchronised"},
             {"", "", kNothingShown, true, true, false, "Unknown", "Unknown", "Synchronised"},
             {"", "", kNegativeShown, true, true, false, "Unknown", "Unknown", "Synchronised"},
         }) {
        const std::string label = std::string(c.poll ? c.poll : "(none)") + " after " +
                                  c.currentSource + "/" + std::to_string(c.before);
        const SyncDecision d = decideSync(c.poll, c.currentSource, c.before);
        EXPECT_EQ(d.synchronised, c.synchronised) << label;
        EXPECT_EQ(d.shown.rewrite, c.rewrite) << label;
        EXPECT_EQ(d.shown.alert, c.alert) << label;
        // The table has no column for after, because in every row it follows synchronised alone.
        EXPECT_EQ(d.shown.after, c.synchronised ? kPositiveShown : kNegativeShown) << label;
        EXPECT_STREQ(d.source.data(), c.source) << label;
        EXPECT_STREQ(d.fileText.data(), c.fileText) << label;
        EXPECT_STREQ(d.status.data(), c.status) << label;
    }
}

TEST(SyncDecision, AnUnchangedLossKeepsTheSource)
{
    // Nothing is shown or removed on a repeated loss, so nothing is forgotten either.
    const SyncDecision d = decideSync(nullptr, "GPS", kNegativeShown);
    EXPECT_FALSE(d.shown.rewrite);
    EXPECT_STREQ(d.source.data(), "GPS");
}

}  // namespace
