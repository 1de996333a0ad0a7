// effects.h - the daemon's effects on the real system.
#pragma once

#include "satrefd.h"

extern const SatrefdEffects kSystemEffects;

// Handles one framed line with the real effects.
void handleSentenceWithSystemEffects(char *line);
