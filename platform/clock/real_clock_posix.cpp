// The real clock on POSIX: CLOCK_MONOTONIC, absolute-time sleeps with the
// tightest timer slack, and the learnt wake-up margin.
#include "platform/clock/clock.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace platform {

RealClock::RealClock() {
    // The default timer slack of 50 us would stretch every 1 ms pause of the
    // byte stream by 5 %; ask the kernel for the tightest wake-ups it gives.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

Nanos RealClock::now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos(static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
}

namespace {
constexpr int64_t kPollSleepAfterNs = 1000000;  // pay the poll debt a millisecond at a time

void sleepAbsolute(int64_t t) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t / 1000000000LL);
    ts.tv_nsec = static_cast<long>(t % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// How late the kernel wakes a sleeper, learnt as we go: the sleep ends that
// much early and the last stretch is spent looking at the clock, so that the
// 13108 pauses of 1 ms in a bank last 1 ms each, not 1.06 ms.
int64_t g_wakeLateNs = 60000;
constexpr int64_t kMinMarginNs = 10000, kMaxMarginNs = 200000;
}  // namespace

void RealClock::sleepUntil(Nanos t) {
    const int64_t target = t.count();
    const int64_t margin = std::min(std::max(g_wakeLateNs + 10000, kMinMarginNs), kMaxMarginNs);
    const int64_t wake = target - margin;
    if (wake > now().count()) {
        sleepAbsolute(wake);
        const int64_t late = now().count() - wake;
        g_wakeLateNs += (late - g_wakeLateNs) / 8;  // a running average
    }
    while (now().count() < target) {
    }
}

void RealClock::pollTick() {
    const Nanos t = now();
    // A fast run of polls owes the rest of the cost; polls spaced wider than
    // the sleep step owe nothing. A sleep that ended late counts for the polls
    // that follow, so the lateness of the wake-ups does not add up.
    if ((t - pollDue_).count() > kPollSleepAfterNs) pollDue_ = t;
    pollDue_ += kPollCost;
    if ((pollDue_ - t).count() >= kPollSleepAfterNs) sleepAbsolute(pollDue_.count());
}


}  // namespace platform
