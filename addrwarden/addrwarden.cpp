// addrwarden.cpp - finds the appliance's address for display line 0.
#include "addrwarden.h"

#include "vyrutil.h"

namespace {

// The second field of every inet line, left-justified in exactly one display
// line's width, without separators; lines whose address lies in 127.0.0.0/8
// (behind the "addr:" label of older net-tools, or bare) are the loopback's
// and left out. A 127 elsewhere, as in 192.0.2.127 or a broadcast, is no
// reason to leave an address out.
constexpr const char *kAddressCommand =
    "ifconfig | grep 'inet ' | awk '$2 !~ /^(addr:)?127\\./ {printf \"%-20.20s\", $2}'";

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
