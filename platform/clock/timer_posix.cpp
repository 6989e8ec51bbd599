// The real clock's timer on POSIX: CLOCK_MONOTONIC and absolute-time sleeps
// with the tightest timer slack.
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

#include "platform/clock/os_timer.h"

namespace platform::os_timer {

void prepare() {
    // The default timer slack of 50 us would stretch every 1 ms pause of the
    // byte stream by 5 %; ask the kernel for the tightest wake-ups it gives.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
}

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleepUntilNs(int64_t t) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t / 1000000000LL);
    ts.tv_nsec = static_cast<long>(t % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

int64_t maxMarginNs() { return 200000; }

}  // namespace platform::os_timer
