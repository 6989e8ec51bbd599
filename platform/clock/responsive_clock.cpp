/*
 * Cuts long waits on the real clock into steps and runs the hook between them once it is due.
 */
#include "platform/clock/responsive_clock.h"

#include <algorithm>

namespace platform {

void ResponsiveClock::sleepUntil(Nanos t) {
    for (;;) {
        const Nanos step = std::min(t, real_.now() + every_);
        real_.sleepUntil(step);
        if (step >= t) return;
        maybeHook();
    }
}

void ResponsiveClock::pollTick() {
    real_.pollTick();
    maybeHook();
}

void ResponsiveClock::maybeHook() {
    if (inHook_ || !hook_) return;
    const Nanos n = real_.now();
    if (n < due_) return;
    inHook_ = true;
    hook_();
    inHook_ = false;
    // Counted from the hook's end, so a slow hook still leaves a full period before the next.
    due_ = real_.now() + every_;
}

}  // namespace platform
