// The serial ports that Windows knows: the SERIALCOMM device map, where every
// serial driver (built-in UART, USB adapter, virtual port) enters its ports,
// named as Device Manager names them ("USB Serial Port (COM7)") with the
// adapter's USB identity, from SetupAPI's Ports class.
#include <windows.h>
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdlib>

#include "platform/os/win32_text.h"
#include "platform/serial/port_ids.h"
#include "platform/serial/port_list.h"

namespace platform {
namespace {

std::wstring deviceProperty(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD property) {
    wchar_t buf[1024] = {0};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, dev, property, &type, reinterpret_cast<BYTE*>(buf), sizeof buf - 2,
                                           nullptr))
        return L"";
    return buf;  // a multi-string's first entry, or the string
}

// Each port of the Ports class: its COM name, with Device Manager's name and
// the adapter's identity.
std::vector<PortInfo> devicePorts() {
    std::vector<PortInfo> out;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        wchar_t port[64] = {0};
        DWORD bytes = sizeof port - 2, type = 0;
        const bool named = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(port), &bytes) ==
                               ERROR_SUCCESS && type == REG_SZ;
        RegCloseKey(key);
        if (!named || std::wcsncmp(port, L"COM", 3) != 0) continue;  // a printer port (LPT1)
        PortInfo info;
        info.name = win32::narrow(port);
        info.description = win32::narrow(deviceProperty(set, &dev, SPDRP_FRIENDLYNAME));
        if (info.description.empty()) info.description = win32::narrow(deviceProperty(set, &dev, SPDRP_DEVICEDESC));
        wchar_t instance[512] = {0};
        SetupDiGetDeviceInstanceIdW(set, &dev, instance, 511, nullptr);
        const UsbIdentity u =
            usbIdentityOf(win32::narrow(deviceProperty(set, &dev, SPDRP_HARDWAREID)), win32::narrow(instance));
        info.usbVid = u.vid;
        info.usbPid = u.pid;
        info.serialNumber = u.serialNumber;
        out.push_back(std::move(info));
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

}  // namespace

std::vector<PortInfo> listSystemPorts() {
    std::vector<PortInfo> out;
    HKEY key;
    const bool mapped =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS;
    for (DWORD i = 0; mapped; ++i) {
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
    if (mapped) RegCloseKey(key);
    // What Device Manager says of each: its name and the adapter's identity.
    for (PortInfo& d : devicePorts()) {
        auto same = std::find_if(out.begin(), out.end(), [&](const PortInfo& p) { return p.name == d.name; });
        if (same == out.end()) out.push_back(std::move(d));
        else {
            if (!d.description.empty()) same->description = d.description;
            same->usbVid = d.usbVid;
            same->usbPid = d.usbPid;
            same->serialNumber = d.serialNumber;
        }
    }
    // COM2 before COM10.
    auto number = [](const std::string& n) { return n.size() > 3 ? std::atoi(n.c_str() + 3) : 0; };
    std::sort(out.begin(), out.end(), [&](const PortInfo& a, const PortInfo& b) {
        return number(a.name) != number(b.name) ? number(a.name) < number(b.name) : a.name < b.name;
    });
    return out;
}

}  // namespace platform
