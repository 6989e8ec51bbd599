#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/console.h"

namespace platform {

namespace {
termios g_saved;  // the terminal's own modes, while raw mode is on
}  // namespace

bool ConsoleInput::saveModes() { return tcgetattr(STDIN_FILENO, &g_saved) == 0; }

bool ConsoleInput::setRawModes() {
    termios t = g_saved;
    cfmakeraw(&t);
    t.c_oflag |= OPOST | ONLCR;  // output still turns \n into \r\n on the screen
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
}

void ConsoleInput::putBackModes() { tcsetattr(STDIN_FILENO, TCSANOW, &g_saved); }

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
