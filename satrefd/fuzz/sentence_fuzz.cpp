// sentence_fuzz.cpp - feeds arbitrary receiver bytes through the framer and
// the sentence handler, and the same bytes in arbitrary chunks through a
// second framer, which must frame the same lines. Every effect is a no-op:
// nothing runs a command, touches a file or waits for a port.
#include "satrefd.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

long g_edgeCount = 0;

void ignoreCommand(const char *) {}
void ignoreLine(uint32_t, const char *) {}
void ignoreLog(int, const char *) {}
void ignoreText(const char *) {}
time_t fixedNow() { return 1700000000; }
bool noFile(const char *) { return false; }
void ignoreFlush() {}
bool attached() { return true; }

// Edges a second apart from a plausible date, now and then a missing one
// and every third an ambiguous one, so the accepted, unconfirmed and suspect
// paths all run.
EdgeWait scriptedEdge(timeval *stamp)
{
    ++g_edgeCount;
    if (g_edgeCount % 7 == 0)
        return {.seen = wakeBit(Wake::kOtherEdge)};
    stamp->tv_sec = 1700000000 + g_edgeCount;
    stamp->tv_usec = (g_edgeCount * 7919) % 1000000;
    Wake wake = g_edgeCount % 3 == 0 ? Wake::kAmbiguous : Wake::kOnTime;
    return {.stamped = true, .wake = wake, .seen = wakeBit(wake)};
}

void ignoreSample(timeval, timeval, int32_t, float) {}
void ignoreAlert(int32_t, const char *, const char *) {}

const SatrefdEffects kHarmless = {
    .runShell = ignoreCommand,
    .showLine = ignoreLine,
    .log = ignoreLog,
    .printOut = ignoreText,
    .printErr = ignoreText,
    .now = fixedNow,
    .flagPresent = noFile,
    .touchFlag = ignoreText,
    .createEmptyFlag = ignoreText,
    .removeFlag = ignoreText,
    .recordRejection = ignoreText,
    .flushPort = ignoreFlush,
    .attachRefClock = attached,
    .waitForEdge = scriptedEdge,
    .writeSample = ignoreSample,
    .postAlert = ignoreAlert,
};

using Lines = std::vector<std::string>;

// Frames the stream as the receive loop does, a byte per read.
Lines frameAtOnce(const uint8_t *data, size_t size)
{
    Lines lines;
    LineFramer framer;
    framer.push('\n');  // the input starts a line
    for (size_t i = 0; i < size; ++i) {
        if (framer.push(static_cast<char>(data[i]))) {
            lines.emplace_back(framer.line());
            handleSentence(framer.line(), kHarmless);
        }
    }
    return lines;
}

// Frames the same stream handed over in chunks whose sizes come from the
// stream itself; the framer alone carries what a chunk leaves unfinished.
Lines frameInChunks(const uint8_t *data, size_t size)
{
    Lines lines;
    LineFramer framer;
    framer.push('\n');
    size_t at = 0;
    size_t draw = 0;
    while (at < size) {
        const size_t chunk = std::min<size_t>(1 + data[draw++ % size] % 97, size - at);
        std::array<char, 97> pending{};
        memcpy(pending.data(), data + at, chunk);
        for (size_t i = 0; i < chunk; ++i) {
            if (framer.push(pending[i]))
                lines.emplace_back(framer.line());
        }
        at += chunk;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_debug = 1;
    g_verboseMode = 1;
    resetDecoding();
    g_edgeCount = 0;
    const Lines whole = frameAtOnce(data, size);
    if (frameInChunks(data, size) != whole)
        __builtin_trap();
    return 0;
}
