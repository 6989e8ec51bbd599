/*
 * Answers the same questions through the Windows API. Stop requests come in two ways, a console
 * control handler and a thread waiting on a named event, and both end in the callback held in
 * g_onStop. Console queries go from a C run-time descriptor to its handle first; text passes
 * through widen and narrow at the wide-character calls.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/os/system.h"
#include "platform/os/win32_text.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace platform {
namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, which a plain char of UTF-8 text
    // can be; hence the cast.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Read by the console handler and by the waiting thread, so it is set before either is installed.
void (*g_onStop)() = nullptr;

// The system calls this on a thread of its own. TRUE marks the event as handled, which keeps the
// default handler from ending the process on Ctrl-C or Ctrl-Break; FALSE passes other events on.
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            if (g_onStop) g_onStop();
            return TRUE;
        default: return FALSE;
    }
}

}  // namespace

void prepareStandardStreams() {
    // Text mode would turn every "\n" into "\r\n", and the log's own "\r\n"
    // into "\r\r\n": bytes go out as they are.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
}

bool isTerminal(int fd) {
    DWORD mode = 0;
    // GetConsoleMode succeeds just for console handles, so a pipe or a file gives false.
    return GetConsoleMode(handleOf(fd), &mode) != 0;
}

bool terminalEscapes(int fd) {
    HANDLE h = handleOf(fd);
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode)) return false;
    // Wine's console takes the mode but shows the sequences as text: plain
    // lines there.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    // Older consoles refuse the mode: they get plain lines instead.
    if (!SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
    // The mode is read back, so the answer rests on what the console really took.
    return GetConsoleMode(h, &mode) && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

int terminalWidth(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(handleOf(fd), &info)) return 0;
    // Right is the last visible column, not one past it: 0 to 119 is 120 columns. The window is
    // measured, not the wider scroll buffer.
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void catchStopRequests(void (*onStop)()) {
    g_onStop = onStop;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    // A worker also watches the event its runner sets: that needs no console.
    static HANDLE stop = [] {
        // Opens the event if the runner has already made it, since both build the name from this
        // process's id. It is a manual-reset event, so a request made before this point is still
        // seen by the wait.
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, win32::widen(win32::stopEventName(GetCurrentProcessId())).c_str());
        if (h) {
            // Made on the first call alone, as `stop` is static. The thread looks at g_onStop when
            // the event fires, so a callback set by a later call is the one that runs. The handle
            // stays open for the wait.
            std::thread([h] {
                if (WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 && g_onStop) g_onStop();
            }).detach();
        }
        return h;
    }();
    (void)stop;
}

namespace {
std::string knownFolder(const wchar_t* variable) {
    const wchar_t* v = _wgetenv(variable);
    return v && *v ? win32::narrow(v) + "\\vesk" : "";
}
}  // namespace

std::string userConfigFolder() { return knownFolder(L"APPDATA"); }
std::string userDataFolder() { return knownFolder(L"LOCALAPPDATA"); }
std::string userStateFolder() {
    const std::string local = knownFolder(L"LOCALAPPDATA");
    // Without this check a missing variable would give "\\state", a path at the drive's root.
    return local.empty() ? "" : local + "\\state";
}

std::string hostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    return GetComputerNameW(name, &n) ? win32::narrow(std::wstring(name, n)) : "";
}

std::string userName() {
    wchar_t name[257];
    DWORD n = 257;
    // GetUserNameW counts the terminating zero in n, unlike GetComputerNameW above, so one is
    // taken off.
    return GetUserNameW(name, &n) && n > 0 ? win32::narrow(std::wstring(name, n - 1)) : "";
}

bool deviceExists(const std::string& path) {
    // QueryDosDeviceW wants the bare device name: "\\\\.\\COM10" is asked for as "COM10". Other
    // paths are looked up whole, prefix included.
    std::string name = path.rfind("\\\\.\\", 0) == 0 ? path.substr(4) : path;
    if (upper(name).rfind("COM", 0) == 0) {
        wchar_t target[512];
        return QueryDosDeviceW(win32::widen(name).c_str(), target, 512) != 0;
    }
    return GetFileAttributesW(win32::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isSystemConsole(const std::string& path) {
    std::string name = upper(path.rfind("\\\\.\\", 0) == 0 ? path.substr(4) : path);
    return name == "CON" || name == "CONIN$" || name == "CONOUT$";
}

const char* textLineEnd() { return "\r\n"; }

}  // namespace platform
