// One clock for every pause, time-out and simulated line speed.
//
// Production code runs on the real monotonic clock. Tests install a virtual
// clock that jumps forward whenever the code waits, so a 5 s port time-out
// costs nothing; each poll of the input queue also moves it by a small fixed
// cost, which models how long the platform call takes on a real machine.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/clock/pace_grid.h"

namespace platform {

using Nanos = std::chrono::nanoseconds;

class Clock {
public:
    virtual ~Clock() = default;
    // Time since the clock's own epoch.
    virtual Nanos now() = 0;
    // Blocks until now() >= t (returns at once if t has passed).
    virtual void sleepUntil(Nanos t) = 0;
    // Called once per poll of a queue length; the virtual clock charges a cost.
    virtual void pollTick() {}
    virtual bool isVirtual() const { return false; }
    // One of a run of short pauses that must each last at least `minimum`
    // (a bank's stream pauses 1 ms after every fifth byte). The real clock
    // ends them on a grid of ticks a little longer than the minimum instead
    // of watching the clock at each one's end; elsewhere it is sleepFor().
    virtual void pace(Nanos minimum) { sleepFor(minimum); }

    void sleepFor(Nanos d) { sleepUntil(now() + d); }
};

// A poll of a queue length counts as at least this much waiting, on every
// clock: a budget of 65536 polls then lasts about 0.33 s whatever the speed of
// the machine or of the device's driver.
constexpr Nanos kPollCost = std::chrono::microseconds(5);

class RealClock final : public Clock {
public:
    RealClock();
    Nanos now() override;
    void sleepUntil(Nanos t) override;
    // Paces polls that come faster than kPollCost: a run of them builds up a
    // debt of time, paid by sleeping (not spinning) once it reaches a
    // millisecond, so a long wait costs a few wake-ups a millisecond at most.
    void pollTick() override;
    void pace(Nanos minimum) override;

private:
    Nanos pollDue_{0};
    PaceGrid paceGrid_;
};

class VirtualClock final : public Clock {
public:
    // A poll of the input queue costs kPollCost, as on the real clock, so that
    // a budget of 65536 polls (0.33 s) outlasts a banner at 9600 baud.
    explicit VirtualClock(Nanos pollCost = kPollCost) : pollCost_(pollCost) {}
    Nanos now() override { return now_; }
    void sleepUntil(Nanos t) override {
        if (t > now_) now_ = t;
    }
    void pollTick() override { now_ += pollCost_; }
    bool isVirtual() const override { return true; }
    void advance(Nanos d) { now_ += d; }
    void setPollCost(Nanos c) { pollCost_ = c; }

private:
    Nanos now_{0};
    Nanos pollCost_;
};

// The clock that the platform operations use. Defaults to a RealClock.
Clock& clock();
// Installs another clock (nullptr restores the real one). The caller keeps ownership.
void setClock(Clock* c);
// The system's monotonic clock, whatever clock() is: waits on real devices,
// sockets and processes, which a virtual clock cannot speed up.
Clock& systemClock();

// Installs a clock for the lifetime of the object (tests).
class ScopedClock {
public:
    explicit ScopedClock(Clock& c) { setClock(&c); }
    ~ScopedClock() { setClock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

inline Nanos seconds(double s) { return Nanos(static_cast<int64_t>(s * 1e9)); }
inline double toSeconds(Nanos n) { return static_cast<double>(n.count()) / 1e9; }

}  // namespace platform
