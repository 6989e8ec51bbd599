#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/os/console.h"

namespace platform {

struct ConsoleInput::Saved {
    termios modes;
};

namespace {
// The modes to put back if the process ends by a path that skips the
// destructor (exit() from elsewhere).
termios g_atExit;
bool g_restoreAtExit = false;
void restoreAtExit() {
    if (g_restoreAtExit) tcsetattr(STDIN_FILENO, TCSANOW, &g_atExit);
}
}  // namespace

ConsoleInput::ConsoleInput() : terminal_(isatty(STDIN_FILENO) != 0) {}

ConsoleInput::~ConsoleInput() {
    restore();
    delete saved_;
}

bool ConsoleInput::enterRawMode() {
    if (!terminal_ || raw_) return raw_;
    if (!saved_) saved_ = new Saved{};
    if (tcgetattr(STDIN_FILENO, &saved_->modes) != 0) return false;
    termios t = saved_->modes;
    cfmakeraw(&t);
    t.c_oflag |= OPOST | ONLCR;  // output still turns \n into \r\n on the screen
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) return false;
    g_atExit = saved_->modes;
    if (!g_restoreAtExit) std::atexit(restoreAtExit);
    g_restoreAtExit = true;
    raw_ = true;
    return true;
}

void ConsoleInput::restore() {
    if (!raw_) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_->modes);
    g_restoreAtExit = false;
    raw_ = false;
}

long ConsoleInput::read(char* buf, size_t n, int timeoutMs) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got < 0) return errno == EINTR || errno == EAGAIN ? 0 : -1;
    return got == 0 ? -1 : static_cast<long>(got);
}

}  // namespace platform
