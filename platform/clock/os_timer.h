// What the real clock needs from the system: a monotonic time, a sleep until
// an absolute time, and how late at most a sleeper may be woken before the
// clock stops trusting the sleep (timer_posix.cpp, timer_win32.cpp).
#pragma once

#include <cstdint>

namespace platform::os_timer {

// Asks the system for its finest timer (once, before the first sleep).
void prepare();
int64_t nowNs();
// Sleeps until nowNs() >= t, or a little after.
void sleepUntilNs(int64_t t);
// The largest wake-up margin worth learning: beyond it the system's timer is
// too coarse and the rest of a pause is spent watching the clock anyway.
int64_t maxMarginNs();

}  // namespace platform::os_timer
