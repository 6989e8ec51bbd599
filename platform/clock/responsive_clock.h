// The real clock for a window: every so often during a long wait (a
// time-out, a pause, a run of polls) it runs a hook that keeps the window
// answering, so that the system never takes it for hung while a silent
// board is waited for. The hook is never run from inside itself.
#pragma once

#include <functional>

#include "platform/clock/clock.h"

namespace platform {

class ResponsiveClock final : public Clock {
public:
    explicit ResponsiveClock(std::function<void()> hook, Nanos every = std::chrono::milliseconds(30))
        : hook_(std::move(hook)), every_(every) {}
    Nanos now() override { return real_.now(); }
    // Sleeps in steps of `every`, the hook between them.
    void sleepUntil(Nanos t) override;
    void pollTick() override;
    // A pause far shorter than the hook's period needs no hook.
    void pace(Nanos minimum) override {
        if (minimum < every_) real_.pace(minimum);
        else sleepFor(minimum);
    }

private:
    void maybeHook();

    RealClock real_;
    std::function<void()> hook_;
    Nanos every_;
    Nanos due_{0};
    bool inHook_ = false;
};

}  // namespace platform
