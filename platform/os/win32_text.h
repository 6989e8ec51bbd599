// Text at the Windows API: the tool keeps UTF-8, the system speaks UTF-16,
// and errors come as numbers that the system can put in words.
#pragma once

#include <string>
#include <vector>

namespace platform::win32 {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);
// The system's description of an error code (GetLastError, WSAGetLastError),
// without the trailing line break.
std::string errorText(unsigned long code);
// The same for the calling thread's last error.
std::string lastErrorText();
// A command line that the C run-time (and CommandLineToArgvW) splits back
// into exactly these arguments.
std::wstring commandLine(const std::vector<std::wstring>& argv);
// The named event that asks process `pid` of this tool to stop (set by the
// process that started it as a worker).
std::string stopEventName(unsigned long pid);

}  // namespace platform::win32
