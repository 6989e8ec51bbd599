/*
 * Turns stop requests, from the platform's handler or requestStop, into a flag and a count that
 * running jobs poll.
 */
#include "cli/interrupt.h"

#include <atomic>

#include "platform/os/system.h"

namespace cli {
namespace {
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_requests{0};
std::atomic<bool> g_finishBoards{false};
void (*g_onSignal)() = nullptr;

void onStop() {
    g_interrupted = true;
    ++g_requests;
    if (g_onSignal) g_onSignal();
}
}  // namespace

void catchInterrupts(void (*onSignal)()) {
    // Stored before the handler is installed, so a request arriving at once finds it.
    g_onSignal = onSignal;
    platform::catchStopRequests(onStop);
}

bool interrupted() { return g_interrupted; }
int stopRequests() { return g_requests; }
// The threshold is read afresh: after one request, finishBoards(true) turns this false again.
bool cancelRequested() { return g_requests >= (g_finishBoards ? 2 : 1); }
void finishBoards(bool on) { g_finishBoards = on; }
void requestStop() { onStop(); }

}  // namespace cli
