/*
 * Converts text between UTF-8 and UTF-16, words system errors and builds command lines for the
 * Windows code. It also names the stop event, so that the runner and the worker arrive at the same
 * name.
 */
#include "platform/os/win32_text.h"

#include <windows.h>

namespace platform::win32 {

namespace {
// One argument quoted so that the C run-time's parser gives it back as it is:
// backslashes are literal except before a quote.
std::wstring quoteArgument(const std::wstring& arg) {
    // An empty argument has to be quoted, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    // Each round takes a run of backslashes and the character after it, since that character
    // decides how they are written. `a b\` becomes `"a b\\"`. The end is tested inside because a
    // run may reach it.
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++slashes;
            ++i;
        }
        if (i == arg.size()) {
            out.append(slashes * 2, L'\\');  // doubled before the closing quote
            break;
        }
        if (arg[i] == L'"') {
            // Doubled, plus one for the quote itself: one backslash before a quote becomes three
            // and the quote.
            out.append(slashes * 2 + 1, L'\\');
            out += L'"';
        } else {
            out.append(slashes, L'\\');
            out += arg[i];
        }
    }
    return out + L"\"";
}

}  // namespace

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    // The first call measures, the second fills. The length is passed, so no terminating zero is
    // counted. A length of 0 is an error for the call, hence the early return above.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& utf16) {
    if (utf16.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string errorText(unsigned long code) {
    wchar_t* text = nullptr;
    // The system allocates the text, which is why it is freed with LocalFree below. Inserts are
    // ignored because there are no arguments to fill a message's %1 with.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n && text ? narrow(std::wstring(text, n)) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    // System messages end in a full stop and a line break; they go so that the text fits into a
    // longer message.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

// Call it right after the failure: a later API call may replace the code.
std::string lastErrorText() { return errorText(GetLastError()); }

std::wstring commandLine(const std::vector<std::wstring>& argv) {
    std::wstring line;
    // quoteArgument returns at least two quotes, never "", so an empty line means the first
    // argument.
    for (const auto& a : argv) line += (line.empty() ? L"" : L" ") + quoteArgument(a);
    return line;
}

}  // namespace platform::win32

namespace platform::win32 {

// For pid 42 this is "Local\\vesk-stop-42". "Local\\" keeps the name within the logon session, so
// both processes must run in the same one.
std::string stopEventName(unsigned long pid) { return "Local\\vesk-stop-" + std::to_string(pid); }

}  // namespace platform::win32
