// Standard input for a terminal session on Windows: key events from the
// console (line input, echo and Ctrl-C processing off in raw mode), or bytes
// from a pipe or a file.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/console.h"
#include "platform/os/win32_text.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_INPUT
#define ENABLE_VIRTUAL_TERMINAL_INPUT 0x0200
#endif

namespace platform {

namespace {
HANDLE in() { return GetStdHandle(STD_INPUT_HANDLE); }

DWORD g_saved = 0;  // the console's own mode, while raw mode is on
// Keys read from the console that did not fit the caller's buffer.
std::string g_pendingKeys;

// Keys typed, as UTF-8: the characters of key-down events.
long readKeys(char* buf, size_t n) {
    DWORD events = 0;
    if (!GetNumberOfConsoleInputEvents(in(), &events)) return -1;
    std::string& keys = g_pendingKeys;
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
    // What does not fit waits for the next read.
    const size_t taken = keys.copy(buf, n);
    keys.erase(0, taken);
    return static_cast<long>(taken);
}
// Standard input read by a thread of its own: for a pipe that cannot be
// looked into. Wine gives a pipe made by a Unix program (a shell's `|`) as a
// pipe on which PeekNamedPipe fails (ERROR_NOT_SUPPORTED) while ReadFile
// works: read there, a blocking read is the only way, and the thread makes
// it one that can wait for a while. Made once, never freed: the thread may
// still be in its read when the process ends.
struct Reader {
    std::mutex lock;
    std::condition_variable came;
    std::string bytes;
    bool ended = false;

    explicit Reader(HANDLE h) {
        std::thread([this, h] {
            for (;;) {
                char buf[4096];
                DWORD got = 0;
                const bool ok = ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0;
                std::lock_guard<std::mutex> hold(lock);
                if (ok) bytes.append(buf, got);
                else ended = true;
                came.notify_all();
                if (!ok) return;
            }
        }).detach();
    }

    long read(char* buf, size_t n, int timeoutMs) {
        std::unique_lock<std::mutex> hold(lock);
        came.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return !bytes.empty() || ended; });
        if (bytes.empty()) return ended ? -1 : 0;
        const size_t taken = bytes.copy(buf, n);
        bytes.erase(0, taken);
        return static_cast<long>(taken);
    }
};
Reader* g_reader = nullptr;

}  // namespace

bool ConsoleInput::saveModes() { return GetConsoleMode(in(), &g_saved) != 0; }

bool ConsoleInput::setRawModes() {
    const DWORD raw = g_saved & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
    return SetConsoleMode(in(), raw | ENABLE_VIRTUAL_TERMINAL_INPUT) || SetConsoleMode(in(), raw);
}

void ConsoleInput::putBackModes() { SetConsoleMode(in(), g_saved); }

long ConsoleInput::read(char* buf, size_t n, int timeoutMs) {
    HANDLE h = in();
    if (terminal_) {
        if (g_pendingKeys.empty() && WaitForSingleObject(h, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return 0;
        return readKeys(buf, n);
    }
    if (g_reader) return g_reader->read(buf, n, timeoutMs);
    if (GetFileType(h) == FILE_TYPE_PIPE) {
        // A pipe cannot be waited on: look every millisecond.
        const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
        for (;;) {
            DWORD avail = 0;
            if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
                if (GetLastError() != ERROR_NOT_SUPPORTED) return -1;  // the writer closed
                // A pipe that cannot be looked into is read by a thread.
                g_reader = new Reader(h);
                return g_reader->read(buf, n, timeoutMs);
            }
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
