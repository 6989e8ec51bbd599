// Raw mode and its undoing, the same on every system: the modes are kept
// when raw mode starts and put back by restore(), by the destructor, and at
// exit() from elsewhere (a path that skips the destructor).
#include <cstdlib>

#include "platform/os/console.h"
#include "platform/os/system.h"

namespace platform {

namespace {
bool g_rawAtExit = false;  // raw mode is on: exit() puts the modes back
bool g_atExitRegistered = false;
}  // namespace

ConsoleInput::ConsoleInput() : terminal_(platform::isTerminal(0)) {}

ConsoleInput::~ConsoleInput() { restore(); }

bool ConsoleInput::enterRawMode() {
    if (!terminal_ || raw_) return raw_;
    if (!saveModes() || !setRawModes()) return false;
    g_rawAtExit = true;
    if (!g_atExitRegistered) {
        std::atexit([] {
            if (g_rawAtExit) putBackModes();
        });
    }
    g_atExitRegistered = true;
    raw_ = true;
    return true;
}

void ConsoleInput::restore() {
    if (!raw_) return;
    putBackModes();
    g_rawAtExit = false;
    raw_ = false;
}

}  // namespace platform
