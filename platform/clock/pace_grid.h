// The grid that a paced stream's short pauses end on (RealClock::pace), on
// any timer: the real clock drives it with the system's, tests with one that
// wakes late by the amounts they choose.
#pragma once

#include <cstdint>

namespace platform {

class PaceGrid {
public:
    struct Timer {
        virtual ~Timer() = default;
        virtual int64_t nowNs() = 0;
        // Returns at or after t, never before.
        virtual void sleepUntilNs(int64_t t) = 0;
    };

    // The pauses end on ticks one period (the minimum and kSpareNs) after the
    // previous tick. A worker then sleeps once a pause and is woken on the
    // tick; the wake-ups' lateness moves the ends of the pauses but not the
    // grid, so the pauses last the period on average. A wake-up that comes
    // short of the minimum (sooner after its predecessor's than the spare
    // allows) watches the clock for the few microseconds it lacks, or, short
    // by more than kWatchAtMostNs (under load), sleeps again. No pause ends
    // before its minimum.
    static constexpr int64_t kSpareNs = 5000;
    // A tick more than this before a pause's minimum end (the first pause of a
    // stream, or one after a stall) leaves the grid: that pause sleeps to its
    // minimum end, and the grid starts again there.
    static constexpr int64_t kLeadNs = 200000;
    static constexpr int64_t kWatchAtMostNs = 20000;

    // A pause of at least minimumNs from now.
    void pause(Timer& timer, int64_t minimumNs) {
        const int64_t end = timer.nowNs() + minimumNs;
        int64_t tick = due_ + minimumNs + kSpareNs;
        if (tick < end - kLeadNs) tick = end;
        due_ = tick;
        timer.sleepUntilNs(tick);
        int64_t now = timer.nowNs();
        if (end - now > kWatchAtMostNs) {
            timer.sleepUntilNs(end);
            now = timer.nowNs();
        }
        while (now < end) now = timer.nowNs();
    }

private:
    int64_t due_ = 0;  // the grid's latest tick
};

}  // namespace platform
