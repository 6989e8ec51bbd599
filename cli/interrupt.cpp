#include "cli/interrupt.h"

#include <atomic>

#include "platform/os/system.h"

namespace cli {
namespace {
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_requests{0};
void (*g_onSignal)() = nullptr;

void onStop() {
    g_interrupted = true;
    ++g_requests;
    if (g_onSignal) g_onSignal();
}
}  // namespace

void catchInterrupts(void (*onSignal)()) {
    g_onSignal = onSignal;
    platform::catchStopRequests(onStop);
}

bool interrupted() { return g_interrupted; }
int stopRequests() { return g_requests; }
void requestStop() { onStop(); }

}  // namespace cli
