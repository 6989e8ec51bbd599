// Standard input for a terminal session on Windows: key events from the
// console (line input, echo and Ctrl-C processing off in raw mode), or bytes
// from a pipe or a file.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/os/console.h"
#include "platform/os/win32_text.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_INPUT
#define ENABLE_VIRTUAL_TERMINAL_INPUT 0x0200
#endif

namespace platform {

struct ConsoleInput::Saved {
    DWORD mode = 0;
};

namespace {
HANDLE in() { return GetStdHandle(STD_INPUT_HANDLE); }

DWORD g_atExit = 0;
bool g_restoreAtExit = false;
void restoreAtExit() {
    if (g_restoreAtExit) SetConsoleMode(in(), g_atExit);
}

// Keys typed, as UTF-8: the characters of key-down events.
long readKeys(char* buf, size_t n) {
    DWORD events = 0;
    if (!GetNumberOfConsoleInputEvents(in(), &events)) return -1;
    std::string keys;
    while (events > 0 && keys.size() < n) {
        INPUT_RECORD rec[16];
        DWORD got = 0;
        if (!ReadConsoleInputW(in(), rec, 16, &got)) return -1;
        for (DWORD i = 0; i < got; ++i) {
            const KEY_EVENT_RECORD& k = rec[i].Event.KeyEvent;
            if (rec[i].EventType != KEY_EVENT || !k.bKeyDown || k.uChar.UnicodeChar == 0) continue;
            const std::string ch = win32::narrow(std::wstring(1, k.uChar.UnicodeChar));
            for (WORD r = 0; r < k.wRepeatCount; ++r) keys += ch;
        }
        if (!GetNumberOfConsoleInputEvents(in(), &events)) break;
    }
    // Keys beyond n wait for the next read: rare, and a terminal session
    // reads often with a large buffer.
    if (keys.size() > n) keys.resize(n);
    keys.copy(buf, keys.size());
    return static_cast<long>(keys.size());
}
}  // namespace

ConsoleInput::ConsoleInput() {
    DWORD mode = 0;
    terminal_ = GetConsoleMode(in(), &mode) != 0;
}

ConsoleInput::~ConsoleInput() {
    restore();
    delete saved_;
}

bool ConsoleInput::enterRawMode() {
    if (!terminal_ || raw_) return raw_;
    if (!saved_) saved_ = new Saved{};
    if (!GetConsoleMode(in(), &saved_->mode)) return false;
    DWORD raw = saved_->mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
    if (!SetConsoleMode(in(), raw | ENABLE_VIRTUAL_TERMINAL_INPUT) && !SetConsoleMode(in(), raw)) return false;
    g_atExit = saved_->mode;
    if (!g_restoreAtExit) std::atexit(restoreAtExit);
    g_restoreAtExit = true;
    raw_ = true;
    return true;
}

void ConsoleInput::restore() {
    if (!raw_) return;
    SetConsoleMode(in(), saved_->mode);
    g_restoreAtExit = false;
    raw_ = false;
}

long ConsoleInput::read(char* buf, size_t n, int timeoutMs) {
    HANDLE h = in();
    if (terminal_) {
        if (WaitForSingleObject(h, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return 0;
        return readKeys(buf, n);
    }
    if (GetFileType(h) == FILE_TYPE_PIPE) {
        // A pipe cannot be waited on: look every millisecond.
        const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
        for (;;) {
            DWORD avail = 0;
            if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return -1;  // the writer closed
            if (avail > 0) break;
            if (GetTickCount64() >= end) return 0;
            Sleep(1);
        }
    }
    DWORD got = 0;
    if (!ReadFile(h, buf, static_cast<DWORD>(n), &got, nullptr) || got == 0) return -1;
    return static_cast<long>(got);
}

}  // namespace platform
