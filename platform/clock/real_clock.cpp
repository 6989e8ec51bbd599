// The real clock: the system's monotonic time, sleeps that end early by a
// learnt wake-up margin and watch the clock for the rest, and paced polls.
#include <algorithm>
#include <cstdint>

#include "platform/clock/clock.h"
#include "platform/clock/os_timer.h"
#include "platform/clock/pace_grid.h"

namespace platform {

RealClock::RealClock() { os_timer::prepare(); }

Nanos RealClock::now() { return Nanos(os_timer::nowNs()); }

namespace {
constexpr int64_t kPollSleepAfterNs = 1000000;  // pay the poll debt a millisecond at a time

// How late the system wakes a sleeper, learnt as we go: the sleep ends that
// much early and the last stretch is spent looking at the clock, so that the
// 13108 pauses of 1 ms in a bank last 1 ms each, not 1.06 ms.
int64_t g_wakeLateNs = 60000;
constexpr int64_t kMinMarginNs = 10000;
}  // namespace

void RealClock::sleepUntil(Nanos t) {
    const int64_t target = t.count();
    const int64_t margin = std::min(std::max(g_wakeLateNs + 10000, kMinMarginNs), os_timer::maxMarginNs());
    const int64_t wake = target - margin;
    if (wake > os_timer::nowNs()) {
        os_timer::sleepUntilNs(wake);
        const int64_t late = os_timer::nowNs() - wake;
        g_wakeLateNs += (late - g_wakeLateNs) / 8;  // a running average
    }
    while (os_timer::nowNs() < target) {
    }
}

namespace {
// The system's timer, for the grid of the paced pauses.
struct OsTimer final : PaceGrid::Timer {
    int64_t nowNs() override { return os_timer::nowNs(); }
    void sleepUntilNs(int64_t t) override { os_timer::sleepUntilNs(t); }
};
}  // namespace

void RealClock::pace(Nanos minimum) {
#ifdef _WIN32
    // Sleep() on Windows ends on the system's 1 ms timer: no grid of our own.
    sleepFor(minimum);
#else
    OsTimer timer;
    paceGrid_.pause(timer, minimum.count());
#endif
}

void RealClock::pollTick() {
    const Nanos t = now();
    // A fast run of polls owes the rest of the cost; polls spaced wider than
    // the sleep step owe nothing. A sleep that ended late counts for the polls
    // that follow, so the lateness of the wake-ups does not add up.
    if ((t - pollDue_).count() > kPollSleepAfterNs) pollDue_ = t;
    pollDue_ += kPollCost;
    if ((pollDue_ - t).count() >= kPollSleepAfterNs) os_timer::sleepUntilNs(pollDue_.count());
}

}  // namespace platform
