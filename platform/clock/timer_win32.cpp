// The real clock's timer on Windows: QueryPerformanceCounter, a 1 ms system
// timer period (timeBeginPeriod), and a high-resolution waitable timer where
// the system has one (Sleep otherwise).
#include <windows.h>
#include <timeapi.h>

#include "platform/clock/os_timer.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace platform::os_timer {

// Without it Sleep(1) lasts a whole scheduler tick of 15.6 ms.
void prepare() { timeBeginPeriod(1); }

int64_t nowNs() {
    static const int64_t f = [] {
        LARGE_INTEGER q;
        QueryPerformanceFrequency(&q);
        return static_cast<int64_t>(q.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return (c.QuadPart / f) * 1000000000LL + (c.QuadPart % f) * 1000000000LL / f;
}

void sleepUntilNs(int64_t t) {
    const int64_t left = t - nowNs();
    if (left <= 0) return;
    // A timer a thread: one thread's sleep must not move another's.
    thread_local HANDLE timer =
        CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (timer) {
        LARGE_INTEGER due;
        due.QuadPart = -(left / 100);  // relative, in 100 ns units
        if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
            WaitForSingleObject(timer, INFINITE);
            return;
        }
    }
    // Sleep() rounds down to whole milliseconds; the caller watches the
    // clock for what is left.
    const DWORD ms = static_cast<DWORD>(left / 1000000);
    Sleep(ms);
}

// Sleep(1) may wake up to a millisecond late: learn up to that much.
int64_t maxMarginNs() { return 1000000; }

}  // namespace platform::os_timer
