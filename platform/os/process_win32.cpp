// Worker processes on Windows: this program started again through
// CreateProcess, its standard output and error read through anonymous pipes.
// A stop request reaches a worker two ways: a named event that it watches
// (stopEventName; works without a console, as under a service or Wine), and
// Ctrl-Break to its own process group.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <wctype.h>

#include <cwchar>

#include "platform/os/process.h"
#include "platform/os/win32_text.h"

namespace platform {
namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// An environment block for a child: this process's variables without this
// tool's own (VESK_*, in any case) and without what `env` replaces, then `env`.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& env) {
    auto upper = [](std::wstring s) {
        for (auto& c : s) c = static_cast<wchar_t>(towupper(c));
        return s;
    };
    std::vector<std::wstring> entries;
    if (wchar_t* all = GetEnvironmentStringsW()) {
        for (const wchar_t* e = all; *e; e += wcslen(e) + 1) {
            const std::wstring entry = e;
            // Names that begin with '=' (the drives' folders) are kept as they are.
            const size_t eq = entry.find(L'=', 1);
            const std::wstring name = upper(entry.substr(0, eq));
            if (name.rfind(L"VESK_", 0) == 0) continue;
            bool replaced = false;
            for (const auto& kv : env) replaced = replaced || upper(win32::widen(kv.first)) == name;
            if (!replaced) entries.push_back(entry);
        }
        FreeEnvironmentStringsW(all);
    }
    for (const auto& [name, value] : env) entries.push_back(win32::widen(name) + L"=" + win32::widen(value));
    std::wstring block;
    for (const auto& e : entries) block += e + L'\0';
    return block + L'\0';
}

}  // namespace

bool startSelf(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
               ChildProcess* child, std::string* why, bool pipeInput) {
    wchar_t self[32768];
    const DWORD len = GetModuleFileNameW(nullptr, self, 32768);
    if (len == 0 || len >= 32768) {
        *why = "cannot find this program's own file";
        return false;
    }
    return startProgram(win32::narrow(std::wstring(self, len)), args, env, child, why, pipeInput);
}

std::string findProgram(const std::string& name) {
    if (name.empty()) return "";
    if (name.find_first_of("/\\:") != std::string::npos)
        return GetFileAttributesW(win32::widen(name).c_str()) != INVALID_FILE_ATTRIBUTES ? name : "";
    const std::wstring wide = win32::widen(name);
    wchar_t found[32768];
    const DWORD n = SearchPathW(nullptr, wide.c_str(), L".exe", 32768, found, nullptr);
    return n > 0 && n < 32768 ? win32::narrow(std::wstring(found, n)) : "";
}

bool startProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env, ChildProcess* child, std::string* why,
                  bool pipeInput, bool withoutOwnVariables) {
    std::vector<std::wstring> argv = {win32::widen(program)};
    for (const auto& a : args) argv.push_back(win32::widen(a));
    std::wstring line = win32::commandLine(argv);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
        *why = "cannot make a pipe: " + win32::lastErrorText();
        return false;
    }
    if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        *why = "cannot make a pipe: " + win32::lastErrorText();
        CloseHandle(outRead);
        CloseHandle(outWrite);
        return false;
    }
    HANDLE inRead = nullptr, inWrite = nullptr;
    if (pipeInput && !CreatePipe(&inRead, &inWrite, &inherit, 0)) {
        *why = "cannot make a pipe: " + win32::lastErrorText();
        CloseHandle(outRead);
        CloseHandle(outWrite);
        CloseHandle(errRead);
        CloseHandle(errWrite);
        return false;
    }
    // Only the worker's own ends go to it.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    if (inWrite) SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead ? inRead : GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi{};
    // The worker's own variables: set for the moment it is made (the runner
    // has one thread), then put back.
    std::vector<std::pair<std::wstring, std::wstring>> kept;
    std::wstring block;
    if (withoutOwnVariables) block = environmentBlock(env);
    for (const auto& [name, value] : withoutOwnVariables ? std::vector<std::pair<std::string, std::string>>{} : env) {
        const std::wstring n = win32::widen(name);
        wchar_t old[32768];
        const DWORD had = GetEnvironmentVariableW(n.c_str(), old, 32768);
        kept.emplace_back(n, had > 0 && had < 32768 ? std::wstring(old, had) : std::wstring(1, L'\0'));
        SetEnvironmentVariableW(n.c_str(), win32::widen(value).c_str());
    }
    // A program started from a window (which has no console) would get a
    // console window of its own: it runs without one.
    const DWORD noWindow = GetConsoleWindow() ? 0 : CREATE_NO_WINDOW;
    const BOOL ok = CreateProcessW(argv[0].c_str(), line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | noWindow,
                                   withoutOwnVariables ? block.data() : nullptr, nullptr, &si, &pi);
    const std::string error = ok ? "" : win32::lastErrorText();
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
        SetEnvironmentVariableW(it->first.c_str(), it->second == std::wstring(1, L'\0') ? nullptr : it->second.c_str());
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (inRead) CloseHandle(inRead);
    if (!ok) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        if (inWrite) CloseHandle(inWrite);
        *why = "cannot start " + program + ": " + error;
        return false;
    }
    // A child of its own group runs in a job object that it and everything
    // it starts belong to, so that killChild ends them all.
    if (child->group) {
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        if (job && AssignProcessToJobObject(job, pi.hProcess)) child->job = reinterpret_cast<intptr_t>(job);
        else if (job) CloseHandle(job);
    }
    // The stop event exists before the worker runs, so that no request is
    // lost while it starts.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, win32::widen(win32::stopEventName(pi.dwProcessId)).c_str());
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    child->stop = reinterpret_cast<intptr_t>(stop);
    child->pid = static_cast<int>(pi.dwProcessId);
    child->handle = reinterpret_cast<intptr_t>(pi.hProcess);
    child->out = _open_osfhandle(reinterpret_cast<intptr_t>(outRead), _O_RDONLY | _O_BINARY);
    child->err = _open_osfhandle(reinterpret_cast<intptr_t>(errRead), _O_RDONLY | _O_BINARY);
    child->in = inWrite ? _open_osfhandle(reinterpret_cast<intptr_t>(inWrite), _O_WRONLY | _O_BINARY) : -1;
    return true;
}

void waitReadable(const std::vector<int>& fds, int timeoutMs, std::vector<bool>* ready) {
    ready->assign(fds.size(), false);
    // Anonymous pipes cannot be waited on: look every millisecond.
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (;;) {
        bool any = false;
        for (size_t i = 0; i < fds.size(); ++i) {
            DWORD avail = 0;
            // A pipe whose writer has gone fails here: its end is to be read.
            if (!PeekNamedPipe(handleOf(fds[i]), nullptr, 0, nullptr, &avail, nullptr) || avail > 0) {
                (*ready)[i] = true;
                any = true;
            }
        }
        if (any || GetTickCount64() >= end) return;
        Sleep(1);
    }
}

long readSome(int fd, char* buf, size_t n) {
    HANDLE h = handleOf(fd);
    DWORD avail = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return 0;  // the writer is gone
    if (avail == 0) return -1;
    DWORD got = 0;
    if (!ReadFile(h, buf, static_cast<DWORD>(n < avail ? n : avail), &got, nullptr)) return 0;
    return static_cast<long>(got);
}

bool writeAll(int fd, const std::string& text) {
    HANDLE h = handleOf(fd);
    size_t done = 0;
    while (done < text.size()) {
        DWORD wrote = 0;
        if (!WriteFile(h, text.data() + done, static_cast<DWORD>(text.size() - done), &wrote, nullptr) || wrote == 0)
            return false;
        done += wrote;
    }
    return true;
}

void closeFd(int fd) {
    if (fd >= 0) _close(fd);
}

void interruptChild(const ChildProcess& child) {
    if (child.stop) SetEvent(reinterpret_cast<HANDLE>(child.stop));
    if (child.pid > 0) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(child.pid));
}

void killChild(const ChildProcess& child) {
    if (child.job) TerminateJobObject(reinterpret_cast<HANDLE>(child.job), 137);
    if (child.handle) TerminateProcess(reinterpret_cast<HANDLE>(child.handle), 137);
}

bool reapChild(const ChildProcess& child, bool wait, int* status) {
    HANDLE h = reinterpret_cast<HANDLE>(child.handle);
    if (!h) return false;
    if (WaitForSingleObject(h, wait ? INFINITE : 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    if (child.stop) CloseHandle(reinterpret_cast<HANDLE>(child.stop));
    if (child.job) CloseHandle(reinterpret_cast<HANDLE>(child.job));
    *status = static_cast<int>(code);
    return true;
}

long processId() { return static_cast<long>(GetCurrentProcessId()); }

bool processAlive(long pid) {
    if (pid <= 0) return false;
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

}  // namespace platform
