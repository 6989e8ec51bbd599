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
bool deviceExists(const std::string& path);
// True when the device is (one of) the system's console: no target is there.
bool isSystemConsole(const std::string& path);

}  // namespace platform
