// addrwarden.cpp - finds the appliance's address for display line 0.
#include "addrwarden.h"

#include "vyrutil.h"

namespace {

// Every inet line but those containing 127 anywhere (the loopback, and any
// address or broadcast that happens to hold it), each second field left-justified
// in exactly one display line's width, without separators.
constexpr const char *kAddressCommand =
    "ifconfig | grep 'inet ' | grep -v 127 | awk '{printf \"%-20.20s\", $2}'";

}  // namespace

bool readFirstAddress(char (&line)[kLineSize])
{
    vyr::Pipe pipe(kAddressCommand);
    if (!pipe.readLine(line, kLineSize))
        return false;
    // The pipeline runs to its end: the rest of its output is read and dropped.
    char rest[kLineSize];
    while (pipe.readLine(rest, kLineSize)) {
    }
    return true;
}

const char *lineAfterPoll(const char *firstPiece, int *shownState)
{
    if (firstPiece != nullptr) {
        *shownState = vyr::kPositiveShown;
        return firstPiece;
    }
    bool showingOther = *shownState != vyr::kNegativeShown;
    *shownState = vyr::kNegativeShown;
    return showingOther ? kNoNetwork : nullptr;
}
