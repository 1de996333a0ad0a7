// pulse.cpp - the receiver's pulse settings, as the daemon that waits for the
// pulse and the report that shows it both read them.
#include "vyrutil.h"

#include <cstring>

namespace vyr {

namespace {

struct LineName {
    const char *setting;
    const char *name;
};
// Each entry's position is the PulseLine value it stands for, and the static_assert below pins the
// enumerators to these indexes, so parsing and naming convert by cast alone.
constexpr std::array<LineName, 3> kLineNames{{{"dsr", "DSR"}, {"dcd", "DCD"}, {"cts", "CTS"}}};
static_assert(static_cast<size_t>(PulseLine::kDsr) == 0 &&
              static_cast<size_t>(PulseLine::kDcd) == 1 &&
              static_cast<size_t>(PulseLine::kCts) == 2);

// Indexed by PulseEdge in the same way, which the static_assert below checks.
constexpr std::array<const char *, 2> kEdgeSettings{"assert", "clear"};
static_assert(static_cast<size_t>(PulseEdge::kAssert) == 0 &&
              static_cast<size_t>(PulseEdge::kClear) == 1);

}  // namespace

// Matching is exact and case-sensitive (strcmp): "DSR" or "dsr " names no line, returns false and
// leaves line as it was, so the caller keeps its default.
bool parsePulseLine(const char *value, PulseLine &line)
{
    for (size_t i = 0; i < kLineNames.size(); ++i) {
        if (strcmp(value, kLineNames[i].setting) == 0) {
            line = static_cast<PulseLine>(i);
            return true;
        }
    }
    return false;
}

bool parsePulseEdge(const char *value, PulseEdge &edge)
{
    for (size_t i = 0; i < kEdgeSettings.size(); ++i) {
        if (strcmp(value, kEdgeSettings[i]) == 0) {
            edge = static_cast<PulseEdge>(i);
            return true;
        }
    }
    return false;
}

// For example, PulseLine::kDcd is 1, so the name comes from kLineNames[1] and is "DCD".
const char *pulseLineName(PulseLine line) { return kLineNames[static_cast<size_t>(line)].name; }

const char *pulseEdgeSetting(PulseEdge edge) { return kEdgeSettings[static_cast<size_t>(edge)]; }

}  // namespace vyr
