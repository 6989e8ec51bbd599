#include "cli/interrupt.h"

#include <csignal>

namespace cli {
namespace {
volatile std::sig_atomic_t g_interrupted = 0;
void (*g_onSignal)() = nullptr;

void handler(int) {
    g_interrupted = 1;
    if (g_onSignal) g_onSignal();
}
}  // namespace

void catchInterrupts(void (*onSignal)()) {
    g_onSignal = onSignal;
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
}

bool interrupted() { return g_interrupted != 0; }

}  // namespace cli
