// Standard input for a terminal session: key by key from a terminal (raw
// mode, restored on every way out), or as it comes from a pipe or file.
#pragma once

#include <cstddef>

namespace platform {

class ConsoleInput {
public:
    ConsoleInput();
    ~ConsoleInput();  // restores the terminal's modes
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    // True when standard input is a terminal.
    bool isTerminal() const { return terminal_; }
    // Key by key, no echo, no line editing, no signals from keys (Ctrl-C
    // reaches the session as a byte). False when that is not possible.
    bool enterRawMode();
    void restore();
    // Waits up to timeoutMs for input; returns bytes read, 0 for none yet,
    // -1 at the end of input.
    long read(char* buf, size_t n, int timeoutMs);

private:
    // The system's part (console_posix.cpp, console_win32.cpp), for the one
    // standard input: keep the terminal's modes, go raw, put the kept modes
    // back.
    static bool saveModes();
    static bool setRawModes();
    static void putBackModes();

    bool terminal_ = false;
    bool raw_ = false;
};

}  // namespace platform
