#include "cli/interrupt.h"

#include <atomic>

#include "platform/os/system.h"

namespace cli {
namespace {
std::atomic<bool> g_interrupted{false};
void (*g_onSignal)() = nullptr;

void onStop() {
    g_interrupted = true;
    if (g_onSignal) g_onSignal();
}
}  // namespace

void catchInterrupts(void (*onSignal)()) {
    g_onSignal = onSignal;
    platform::catchStopRequests(onStop);
}

bool interrupted() { return g_interrupted; }

}  // namespace cli
