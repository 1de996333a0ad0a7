// addrwarden.h - what the address display daemon shows on display line 0.
#pragma once

namespace addrwarden {

// Display line 0 keeps the appliance's address there, or this text.
inline constexpr const char *kNoNetwork = "No Network";
// Receives each piece of the address pipeline's output.
inline constexpr int kLineSize = 64;

// What line 0 shows: -1 nothing yet, 0 kNoNetwork, 1 an address.
enum ShownState { kShownNothing = -1, kShownNoNetwork = 0, kShownAddress = 1 };

// Runs the address pipeline and leaves its first piece of output in line;
// false when it cannot be started or prints nothing.
bool readFirstAddress(char (&line)[kLineSize]);
// Text to write on line 0 after a poll whose first piece is firstPiece
// (null when none was read), or null to leave the line alone; updates
// shownState.
const char *lineAfterPoll(const char *firstPiece, int *shownState);

}  // namespace addrwarden
