#include "platform/clock.h"

#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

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

void RealClock::sleepUntil(Nanos t) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t.count() / 1000000000LL);
    ts.tv_nsec = static_cast<long>(t.count() % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

namespace {
Clock* g_current = nullptr;
RealClock& realClock() {
    static RealClock c;
    return c;
}
}  // namespace

Clock& clock() { return g_current ? *g_current : realClock(); }
void setClock(Clock* c) { g_current = c; }

}  // namespace platform
