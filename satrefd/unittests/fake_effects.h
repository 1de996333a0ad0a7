// fake_effects.h - an effects table that records what the daemon would do,
// with scripted pulse edges, so its decisions can be checked directly.
#pragma once

#include "satrefd.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

struct Sample {
    timeval clockTime;
    timeval receiveTime;
    int32_t leap;
    float precision;
};

// What one pulse wait brings: by default a certain on-time edge.
struct ScriptedWait {
    ScriptedWait(timeval at, Wake verdict = Wake::kOnTime) : stamp(at), wake(verdict) {}
    // A wait that ends without a stamp, having seen what seen says (wakeBit).
    ScriptedWait(std::nullopt_t, uint8_t wakes = 0) : seen(wakes) {}
    std::optional<timeval> stamp;
    Wake wake = Wake::kUnclear;
    uint8_t seen = 0;
};

struct Recorder {
    std::vector<std::string> events;  // every effect but the flag files, in order, as text
    std::vector<Sample> samples;
    std::deque<ScriptedWait> edges;  // next waits: a stamp, or a failed wait
    bool attachable = true;
    int attachCalls = 0;
    int waits = 0;
    time_t now = 1700000000;

    // Events that begin with prefix.
    std::vector<std::string> with(const std::string &prefix) const;
    bool has(const std::string &event) const;
};

extern Recorder g_record;
extern const SatrefdEffects kFakeEffects;

// Puts every piece of daemon state back to its start, and empties the flag
// directory.
void resetDaemonState();

// The flag files are really written, with the daemon's own helpers, under a
// directory of the test's own: "/tmp/gpsant" is flagPath("/tmp/gpsant").
std::string flagPath(const std::string &path);

// "$" + body + "*" + the checksum in upper-case hex.
std::string withChecksum(const std::string &body);

// Runs the handler on a copy of the sentence.
void feedLine(const std::string &sentence);

// A pulse stamp of t seconds since the epoch.
timeval stampAt(double t);
