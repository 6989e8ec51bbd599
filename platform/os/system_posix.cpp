/*
 * Answers questions about terminals, devices, folders and names from POSIX calls, environment
 * variables and /sys. The functions stand alone except for stop requests, where catchStopRequests
 * stores a callback in g_onStop that the signal handler later calls.
 */
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/os/system.h"

namespace platform {

void prepareStandardStreams() { std::signal(SIGPIPE, SIG_IGN); }

bool isTerminal(int fd) { return isatty(fd) != 0; }

bool terminalEscapes(int fd) { return isatty(fd) != 0; }

int terminalWidth(int fd) {
    winsize w{};
    if (ioctl(fd, TIOCGWINSZ, &w) != 0) return 0;
    return w.ws_col;
}

namespace {
// Shared with the signal handler; catchStopRequests sets it before installing the handler, so the
// first signal already finds it.
void (*g_onStop)() = nullptr;
void onSignal(int) {
    if (g_onStop) g_onStop();
}
}  // namespace

void catchStopRequests(void (*onStop)()) {
    g_onStop = onStop;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);  // the terminal closed: stop as for Ctrl-C
}

namespace {
// A variable that is not an absolute path is ignored. XDG_CONFIG_HOME=/x gives "/x/vesk"; a
// relative or unset one with HOME=/home/u gives "/home/u/.config/vesk".
std::string xdgFolder(const char* variable, const char* fallback) {
    if (const char* v = std::getenv(variable); v && *v == '/') return std::string(v) + "/vesk";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/" + fallback + "/vesk";
    return "";
}
}  // namespace

std::string userConfigFolder() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
std::string userDataFolder() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }
std::string userStateFolder() { return xdgFolder("XDG_STATE_HOME", ".local/state"); }

std::string hostName() {
    char name[256] = {0};
    // The last byte is held back and stays zero, so the name is terminated even if it was cut.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::string userName() {
    struct passwd entry{};
    struct passwd* found = nullptr;
    char buf[1024];
    // `found` stays null when the user has no entry, even though the call returns 0; USER is the
    // fallback then and on errors.
    if (getpwuid_r(getuid(), &entry, buf, sizeof buf, &found) == 0 && found && found->pw_name) return found->pw_name;
    const char* user = std::getenv("USER");
    return user ? user : "";
}

bool deviceExists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

bool isSystemConsole(const std::string& path) {
    char real[PATH_MAX];
    // Links are resolved first, so an alias of a device is compared under its real name: a link to
    // /dev/ttyS0 becomes "ttyS0" below.
    if (!realpath(path.c_str(), real)) return false;
    std::string name = real;
    if (name.rfind("/dev/", 0) != 0) return false;
    name = name.substr(5);
    // The kernel lists the devices its console writes to, e.g. "ttyS0 tty0".
    std::ifstream f("/sys/class/tty/console/active");
    std::string word;
    while (f >> word)
        if (word == name) return true;
    return false;
}

const char* textLineEnd() { return "\n"; }

}  // namespace platform
