// The installer's helper on Windows, run by vesk.nsi (never by a user):
//
//   vesk-setup-helper path-add DIR     DIR at the end of the system's PATH, once
//   vesk-setup-helper path-remove DIR  every entry that is DIR itself taken out
//   vesk-setup-helper running DIR      names vesk.exe or vesk-cli.exe running from DIR
//
// The installer's own string functions hold 1024 characters: a longer PATH
// would read as empty and be written back without the rest. Here the PATH is
// read and written whole through the registry API, entries are compared
// whole (a neighbour whose name begins with DIR is left alone), and nothing
// is written when the PATH could not be read.
//
// Exit status: 0 done (running: nothing runs from DIR), 1 running: a program
// runs from DIR (named on standard output), 2 the PATH could not be read or
// written (why on standard error).
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const wchar_t kEnvironment[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// A folder as compared: no blanks around it, no trailing backslash (but
// "C:\"), its long name (PROGRA~1 is Program Files), case folded.
std::wstring comparable(std::wstring s) {
    while (!s.empty() && (s.back() == L' ' || s.back() == L'\t')) s.pop_back();
    while (!s.empty() && (s.front() == L' ' || s.front() == L'\t')) s.erase(0, 1);
    if (s.size() >= 2 && s.front() == L'"' && s.back() == L'"') s = s.substr(1, s.size() - 2);
    while (s.size() > 3 && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
    if (s.find(L'~') != std::wstring::npos) {
        wchar_t full[MAX_PATH * 4] = L"";
        const DWORD n = GetLongPathNameW(s.c_str(), full, MAX_PATH * 4);
        if (n > 0 && n < MAX_PATH * 4) s = full;
    }
    if (!s.empty()) CharLowerBuffW(&s[0], static_cast<DWORD>(s.size()));
    return s;
}

std::vector<std::wstring> split(const std::wstring& path) {
    std::vector<std::wstring> parts;
    size_t from = 0;
    for (;;) {
        const size_t semi = path.find(L';', from);
        parts.push_back(path.substr(from, semi == std::wstring::npos ? std::wstring::npos : semi - from));
        if (semi == std::wstring::npos) return parts;
        from = semi + 1;
    }
}

void fail(const char* what, LONG code) {
    wchar_t text[512] = L"";
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code), 0, text,
                   512, nullptr);
    std::fprintf(stderr, "vesk-setup-helper: %s: %ls\n", what, text);
}

int editPath(const std::wstring& dir, bool add) {
    HKEY key = nullptr;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnvironment, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    if (r != ERROR_SUCCESS) return fail("cannot open the system environment", r), 2;
    DWORD type = REG_EXPAND_SZ, bytes = 0;
    std::wstring path;
    r = RegQueryValueExW(key, L"Path", nullptr, &type, nullptr, &bytes);
    if (r == ERROR_SUCCESS) {
        std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 2, L'\0');
        DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        r = RegQueryValueExW(key, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
        if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
            RegCloseKey(key);
            return fail("cannot read the system's PATH whole; it is left as it was", r == ERROR_SUCCESS ? ERROR_INVALID_DATA : r), 2;
        }
        path = buf.data();
    } else if (r != ERROR_FILE_NOT_FOUND) {
        RegCloseKey(key);
        return fail("cannot read the system's PATH; it is left as it was", r), 2;
    }
    const std::wstring want = comparable(dir);
    std::wstring out;
    bool found = false, first = true;
    for (const std::wstring& part : split(path)) {
        const bool same = comparable(part) == want;
        found = found || same;
        if (same && !add) continue;
        if (!first) out += L';';
        out += part;
        first = false;
    }
    if (add && found) return RegCloseKey(key), 0;
    if (!add && !found) return RegCloseKey(key), 0;
    if (add) out += (out.empty() || out.back() == L';' ? L"" : L";") + dir;
    r = RegSetValueExW(key, L"Path", 0, type, reinterpret_cast<const BYTE*>(out.c_str()),
                       static_cast<DWORD>((out.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) return fail("cannot write the system's PATH; it is left as it was", r), 2;
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                        SMTO_ABORTIFHUNG, 5000, &ignored);
    return 0;
}

int running(const std::wstring& dir) {
    const std::wstring want = comparable(dir);
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    int found = 0;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
        if (e.th32ProcessID == GetCurrentProcessId()) continue;
        HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID);
        if (!p) continue;
        wchar_t image[MAX_PATH * 4] = L"";
        DWORD n = MAX_PATH * 4;
        if (QueryFullProcessImageNameW(p, 0, image, &n)) {
            std::wstring folder(image, n);
            const size_t slash = folder.find_last_of(L"\\/");
            // The programs installed there (not the uninstaller that asks).
            std::wstring name = slash == std::wstring::npos ? folder : folder.substr(slash + 1);
            if (!name.empty()) CharLowerBuffW(&name[0], static_cast<DWORD>(name.size()));
            const bool ours = name == L"vesk.exe" || name == L"vesk-cli.exe";
            if (ours && slash != std::wstring::npos && comparable(folder.substr(0, slash)) == want) {
                std::printf("%ls\n", e.szExeFile);
                found = 1;
            }
        }
        CloseHandle(p);
    }
    CloseHandle(snap);
    return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vesk-setup-helper path-add|path-remove|running DIR\n");
        return 2;
    }
    const std::wstring what = argv[1], dir = argv[2];
    if (what == L"path-add") return editPath(dir, true);
    if (what == L"path-remove") return editPath(dir, false);
    if (what == L"running") return running(dir);
    std::fprintf(stderr, "vesk-setup-helper: no such task\n");
    return 2;
}
