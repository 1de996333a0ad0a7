// sentence_fuzz.cpp - feeds arbitrary receiver bytes through the framer and
// the sentence handler. Every effect is a no-op: nothing runs a command,
// touches a file or waits for a port.
#include "satrefd.h"

#include <cstring>

namespace {

long g_edgeCount = 0;

void ignoreCommand(const char *) {}
void ignoreLine(uint32_t, const char *) {}
void ignoreLog(int, const char *) {}
void ignoreText(const char *) {}
time_t fixedNow() { return 1700000000; }
bool noFile(const char *) { return false; }
void ignoreMarker(const char *, const char *) {}
void ignoreFlush() {}
bool attached() { return true; }

// Edges a second apart from a plausible date, now and then a missing one,
// so both the accepted and the suspect paths run.
bool scriptedEdge(timeval *stamp)
{
    ++g_edgeCount;
    if (g_edgeCount % 7 == 0)
        return false;
    stamp->tv_sec = 1700000000 + g_edgeCount;
    stamp->tv_usec = (g_edgeCount * 7919) % 1000000;
    return true;
}

void ignoreSample(timeval, timeval, int32_t, float) {}
void ignoreAlert(int32_t, const char *, const char *) {}

const SatrefdEffects kHarmless = {
    ignoreCommand, ignoreLine,   ignoreLog,   ignoreText,   ignoreText,   fixedNow,
    noFile,        ignoreMarker, ignoreText,  ignoreFlush,  attached,     scriptedEdge,
    ignoreSample,  ignoreAlert,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_debug = 1;
    g_verboseMode = 1;
    resetDecoding();
    LineFramer framer;
    framer.push('\n');  // the input starts a line
    for (size_t i = 0; i < size; ++i) {
        if (framer.push(static_cast<char>(data[i])))
            handleSentence(framer.line(), kHarmless);
    }
    return 0;
}
