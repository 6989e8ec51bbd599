/*
 * Hands out the clock that platform code shares: the installed one, else a real clock built on
 * first use.
 */
#include "platform/clock/clock.h"

namespace platform {

namespace {
Clock* g_current = nullptr;
RealClock& realClock() {
    static RealClock c;
    return c;
}
}  // namespace

Clock& clock() { return g_current ? *g_current : realClock(); }
Clock& systemClock() { return realClock(); }
void setClock(Clock* c) { g_current = c; }

}  // namespace platform
