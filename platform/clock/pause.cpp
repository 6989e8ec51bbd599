#include "platform/clock/pause.h"

namespace platform {
namespace {
PauseStats g_pauses;
}
PauseStats pauseStats() { return g_pauses; }
}  // namespace platform

void Delay(double secs) {
    // Written as a negation so that NaN returns here too.
    if (!(secs > 0.0)) return;
    platform::clock().sleepFor(platform::seconds(secs));
}

void Sleep(unsigned int milliseconds) {
    platform::Clock& c = platform::clock();
    const platform::Nanos t0 = c.now();
    c.pace(std::chrono::milliseconds(milliseconds));
    platform::g_pauses.count += 1;
    platform::g_pauses.total += c.now() - t0;
}
