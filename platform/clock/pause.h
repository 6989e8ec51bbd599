// The pauses of the tool, by the names its code calls them: Delay (seconds,
// between steps) and Sleep (milliseconds, in a bank's stream). Both go
// through the platform clock, real or virtual.
#pragma once

#include "platform/clock/clock.h"

void Delay(double seconds);
void Sleep(unsigned int milliseconds);

namespace platform {
// How long the pauses of Sleep() really lasted, for measurements.
struct PauseStats {
    long count = 0;
    Nanos total{0};
};
PauseStats pauseStats();
}  // namespace platform
