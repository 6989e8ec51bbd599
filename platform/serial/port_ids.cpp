/*
 * Extracts a USB adapter's vendor, product and serial number from Windows identifier strings.
 * Matching is done on upper-case copies, while the serial number is cut from the original so that
 * its case survives. What can't be found stays -1 or empty.
 */
#include "platform/serial/port_ids.h"

#include <cctype>
#include <cstdlib>

namespace platform {
namespace {

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The four hex digits after `tag` ("VID_"), or -1.
int hexAfter(const std::string& id, const char* tag) {
    const size_t at = id.find(tag);
    if (at == std::string::npos) return -1;
    // Skips the tag, which must be four characters long; "VID_0403" gives 0x0403, or 1027.
    const std::string digits = id.substr(at + 4, 4);
    if (digits.size() != 4) return -1;
    for (char c : digits)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
    return static_cast<int>(std::strtol(digits.c_str(), nullptr, 16));
}

}  // namespace

UsbIdentity usbIdentityOf(const std::string& hardwareId, const std::string& instanceId) {
    UsbIdentity u;
    const std::string hw = upper(hardwareId), inst = upper(instanceId);
    const std::string& ids = hw.find("VID_") != std::string::npos ? hw : inst;
    u.vid = hexAfter(ids, "VID_");
    u.pid = hexAfter(ids, "PID_");
    if (inst.rfind("USB\\", 0) == 0) {
        const size_t slash = instanceId.rfind('\\');
        const std::string last = instanceId.substr(slash + 1);
        // The backslash after "USB" is at index 3, so a last one found there means that no
        // instance part follows.
        if (slash > 4 && !last.empty() && last.find('&') == std::string::npos) u.serialNumber = last;
    } else if (inst.rfind("FTDIBUS\\", 0) == 0) {
        // FTDIBUS\VID_xxxx+PID_xxxx+SERIALA\0000: the serial number, then
        // the adapter's port letter.
        const size_t end = instanceId.find('\\', 8);
        const std::string part = instanceId.substr(8, end == std::string::npos ? std::string::npos : end - 8);
        const size_t plus = part.rfind('+');
        // Asks for at least two characters after the plus, so a serial number remains once the
        // port letter is removed: "A12345A" becomes "A12345".
        if (plus != std::string::npos && part.size() > plus + 2) {
            std::string serial = part.substr(plus + 1);
            if (std::isalpha(static_cast<unsigned char>(serial.back())) && serial.size() > 1) serial.pop_back();
            u.serialNumber = serial;
        }
    }
    return u;
}

}  // namespace platform
