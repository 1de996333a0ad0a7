// addrwarden.h - what the address display daemon shows on display line 0.
#pragma once

// Display line 0 keeps the appliance's address there, or this text.
inline constexpr const char *kNoNetwork = "No Network";
// Receives each piece of the address pipeline's output.
inline constexpr int kLineSize = 64;

// Runs the address pipeline and leaves its first piece of output in line;
// false when it cannot be started or prints nothing.
bool readFirstAddress(char (&line)[kLineSize]);
// Text to write on line 0 after a poll whose first piece is firstPiece
// (null when none was read), or null to leave the line alone; updates
// shownState, the line's tri-state: negative is kNoNetwork, positive an address.
const char *lineAfterPoll(const char *firstPiece, int *shownState);
