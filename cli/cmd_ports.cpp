#include <cstdio>
#include <cstdlib>

#include "cli/commands.h"
#include "cli/output.h"
#include "platform/serial/line.h"
#include "platform/os/system.h"
#include "platform/serial/port_list.h"

namespace cli {

int runPorts(const Options&) {
    auto ports = platform::listSystemPorts();
    std::string t = "Serial ports found:\n";
    if (ports.empty()) t += "  (none)\n";
    for (const auto& p : ports) {
        t += "  " + p.name;
        if (!p.description.empty()) t += "  " + p.description;
        if (p.usbVid >= 0) {
            char usb[32];
            std::snprintf(usb, sizeof usb, "  USB %04X:%04X", p.usbVid, p.usbPid);
            t += usb;
        }
        if (!p.serialNumber.empty()) t += "  serial " + p.serialNumber;
        t += "\n";
    }
    t += "Port numbers:\n";
    for (int n = 1; n <= 32; ++n) {
        std::string var = "VESK_COM" + std::to_string(n);
        const char* set = std::getenv(var.c_str());
        std::string dev = platform::portDevice(n);
        if ((set && *set) || platform::deviceExists(dev)) {
            char num[8];
            std::snprintf(num, sizeof num, "  %2d  ", n);
            t += num + dev + (set && *set ? "  (from " + var + ")" : "") + "\n";
        }
    }
    out(t);
    return kExitOk;
}

}  // namespace cli
