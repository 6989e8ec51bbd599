// A bound on a wait: "at most this long from now". Every bounded wait outside
// the loader's poll counting goes through it, so that the arithmetic of
// deadlines (what is left, rounded so a wait never ends short of it) is
// written once.
#pragma once

#include <chrono>

#include "platform/clock/clock.h"

namespace platform {

class Deadline {
public:
    // On the platform clock (virtual in tests): the tool's own pauses and time-outs.
    static Deadline in(Nanos d) { return Deadline(clock(), d); }
    static Deadline in(double seconds) { return in(platform::seconds(seconds)); }
    // On the system's clock: waits on things outside the process.
    static Deadline inRealTime(Nanos d) { return Deadline(systemClock(), d); }
    static Deadline inRealTime(double seconds) { return inRealTime(platform::seconds(seconds)); }

    bool passed() const { return clock_->now() >= at_; }
    // Time left; zero once passed.
    Nanos left() const {
        const Nanos l = at_ - clock_->now();
        return l > Nanos(0) ? l : Nanos(0);
    }
    // Milliseconds left, rounded up: a wait of that many never ends short of
    // the deadline. Zero once passed; at most `cap` (poll()'s int).
    int leftMs(int cap = 1 << 30) const {
        const Nanos l = left();
        if (l <= Nanos(0)) return 0;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(l).count() + 1;
        return ms > cap ? cap : static_cast<int>(ms);
    }
    // Sleeps on its clock until the deadline (at most `step`, when given).
    void sleep(Nanos step = Nanos::max()) const {
        const Nanos now = clock_->now();
        if (now >= at_) return;
        clock_->sleepUntil(at_ - now > step ? now + step : at_);
    }
    // Starts the same span again from now.
    void restart() { at_ = clock_->now() + span_; }

private:
    Deadline(Clock& c, Nanos d) : clock_(&c), span_(d), at_(c.now() + d) {}
    Clock* clock_;
    Nanos span_;
    Nanos at_;
};

}  // namespace platform
