// The serial ports that Windows knows: the SERIALCOMM device map, where every
// serial driver (built-in UART, USB adapter, virtual port) enters its ports.
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "platform/os/win32_text.h"
#include "platform/serial/port_list.h"

namespace platform {

std::vector<PortInfo> listSystemPorts() {
    std::vector<PortInfo> out;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return out;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        wchar_t data[256];
        DWORD nameLen = 256, dataBytes = sizeof data, type = 0;
        LONG r = RegEnumValueW(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataBytes);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS || type != REG_SZ) continue;
        PortInfo info;
        info.name = win32::narrow(std::wstring(data, wcsnlen(data, dataBytes / sizeof(wchar_t))));
        info.description = win32::narrow(std::wstring(name, nameLen));  // the driver's device, e.g. \Device\Serial0
        out.push_back(std::move(info));
    }
    RegCloseKey(key);
    // COM2 before COM10.
    auto number = [](const std::string& n) { return n.size() > 3 ? std::atoi(n.c_str() + 3) : 0; };
    std::sort(out.begin(), out.end(), [&](const PortInfo& a, const PortInfo& b) {
        return number(a.name) != number(b.name) ? number(a.name) < number(b.name) : a.name < b.name;
    });
    return out;
}

}  // namespace platform
