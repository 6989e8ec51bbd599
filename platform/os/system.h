// Facts about the system that the front ends show or act on: whether a
// stream is a terminal, whether a device exists, which device is the system
// console.
#pragma once

#include <string>

namespace platform {

// Standard output and error as the command line needs them: a closed pipe
// is a write error, not a fatal signal (and, where the system has text
// modes, bytes go out unchanged).
void prepareStandardStreams();

// True when the descriptor (0 standard input, 1 output, 2 error) is a terminal.
bool isTerminal(int fd);
// True when the descriptor is a terminal that takes ANSI escape sequences
// (a line redrawn in place, the cursor moved); turns them on where the
// system's console needs asking.
bool terminalEscapes(int fd);
// The terminal's width in columns; 0 when it is no terminal or does not say.
int terminalWidth(int fd);
// From now on a request to stop (Ctrl-C, Ctrl-Break, SIGTERM, SIGHUP, the
// console closing) calls onStop instead of ending the process. onStop runs in a
// signal handler or on a thread of the system's: it may only set flags.
void catchStopRequests(void (*onStop)());
bool deviceExists(const std::string& path);
// The user's folders for settings and for data of this tool's own
// ("~/.config/vesk", "~/.local/share/vesk"; "%APPDATA%\\vesk",
// "%LOCALAPPDATA%\\vesk"); "" when the system does not say.
std::string userConfigFolder();
std::string userDataFolder();
// What the tool keeps between runs that is neither settings nor records
// (the simulated board's flash): "~/.local/state/vesk", "%LOCALAPPDATA%\\vesk\\state".
std::string userStateFolder();
// This machine's name.
std::string hostName();
// The name of the user this process runs as ("" when the system does not say).
std::string userName();
// How this system's text files end their lines ("\n"; "\r\n" on Windows).
const char* textLineEnd();
// True when the device is (one of) the system's console: no target is there.
bool isSystemConsole(const std::string& path);

}  // namespace platform
