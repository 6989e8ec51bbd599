#include <cstdio>
#include <cstdlib>
#include <set>

#include "cli/commands.h"
#include "cli/output.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
#include "platform/serial/port_list.h"
#include "run/checks.h"

namespace cli {
namespace {

constexpr int kTableEntries = 32;  // port numbers listed and probed
constexpr int kProbePort = 1;      // the port number a probe opens each device as

struct Candidate {
    std::string device;
    std::string about;  // description, USB details, table entry
    int number = 0;     // its port number, when the port table names it
};

// The ports the system knows and those of the port table, each once; never
// the system console.
std::vector<Candidate> candidates() {
    std::vector<Candidate> all;
    std::set<std::string> seen;
    auto add = [&](const std::string& device, const std::string& about, int number) {
        // A device of the system once, however it is named; a simulated or
        // network port as often as the table names it.
        const bool os = platform::isOsDeviceName(device);
        // The insert runs only for system devices, so simulated and network ports are not recorded
        // as seen. The first mention is the one kept, and system ports are added first, so their
        // description wins over a table entry for the same device.
        if (platform::isSystemConsole(device) || (os && !seen.insert(platform::canonicalPath(device)).second)) return;
        all.push_back({device, about, number});
    };
    for (const auto& p : platform::listSystemPorts()) {
        std::string about = p.description;
        // A negative vendor number marks a port without USB details. The comma is written only
        // after a description: 0x1234 and 0x5678 give ", USB 1234:5678" there and "USB 1234:5678"
        // alone.
        if (p.usbVid >= 0) {
            char usb[32];
            std::snprintf(usb, sizeof usb, "%sUSB %04X:%04X", about.empty() ? "" : ", ", p.usbVid, p.usbPid);
            about += usb;
        }
        if (!p.serialNumber.empty()) about += ", serial " + p.serialNumber;
        add(p.name, about, 0);
    }
    for (int n = 1; n <= kTableEntries; ++n) {
        const std::string var = "VESK_COM" + std::to_string(n);
        // A variable set to nothing counts as unset. Numbers without a variable add no candidate
        // here, although the plain listing shows them if their device exists.
        if (const char* set = std::getenv(var.c_str()); set && *set) add(set, "port " + std::to_string(n) + ", " + var, n);
    }
    return all;
}


}  // namespace

int runPorts(const Options& o) {
    auto ports = platform::listSystemPorts();
    if (o.probe) {
        Json found = Json::array();
        std::string t = "Probing (a reset on each, the loader's banner looked for):\n";
        for (const auto& c : candidates()) {
            const run::Verdict v = run::ProbeDevice(c.device, c.number > 0 ? c.number : kProbePort, o.baud, o.wiring);
            const bool answered = v.ok();
            const std::string said = answered ? "answers with the loader's banner" : v.why;
            t += "  " + c.device + (c.about.empty() ? "" : "  (" + c.about + ")") + ": " + said + "\n";
            found.push_back({{"device", c.device}, {"about", c.about}, {"answers", answered}, {"detail", said}});
        }
        if (o.json) {
            jsonLine({{"event", "probe"}, {"ports", found}});
            jsonLine({{"event", "result"}, {"ok", true}, {"exit", kExitOk}});
        } else {
            out(safe(t));
        }
        return kExitOk;
    }
    std::string t = "Serial ports found:\n";
    Json system = Json::array(), table = Json::array();
    if (ports.empty()) t += "  (none)\n";
    for (const auto& p : ports) {
        t += "  " + p.name;
        if (!p.description.empty()) t += "  " + p.description;
        Json one = {{"device", p.name}, {"description", p.description}};
        if (p.usbVid >= 0) {
            char usb[32];
            std::snprintf(usb, sizeof usb, "  USB %04X:%04X", p.usbVid, p.usbPid);
            t += usb;
            one["usb_vid"] = p.usbVid;
            one["usb_pid"] = p.usbPid;
        }
        if (!p.serialNumber.empty()) {
            t += "  serial " + p.serialNumber;
            one["serial"] = p.serialNumber;
        }
        system.push_back(one);
        t += "\n";
    }
    t += "Port numbers:\n";
    for (int n = 1; n <= kTableEntries; ++n) {
        std::string var = "VESK_COM" + std::to_string(n);
        const char* set = std::getenv(var.c_str());
        std::string dev = platform::portDevice(n);
        if ((set && *set) || platform::deviceExists(dev)) {
            char num[8];
            std::snprintf(num, sizeof num, "  %2d  ", n);
            t += num + dev + (set && *set ? "  (from " + var + ")" : "") + "\n";
            table.push_back({{"port", n}, {"device", dev}, {"from", set && *set ? var : "system"}});
        }
    }
    if (o.json) {
        jsonLine({{"event", "ports"}, {"system", system}, {"table", table}});
        jsonLine({{"event", "result"}, {"ok", true}, {"exit", kExitOk}});
    } else {
        out(safe(t));
    }
    return kExitOk;
}

// Replaces "-p auto" with the one port whose board answers. Other port choices pass through
// untouched with true. With no answer, or more than one, it returns false, leaves the ports alone
// and lists in why what was probed or what answered.
bool resolveAutoPort(Options* o, std::string* why) {
    // Only "auto" on its own is resolved; inside a list it is left as it is.
    if (o->ports.size() != 1 || o->ports.front().device != "auto") return true;
    std::vector<std::string> answering, probed;
    PortSpec found;
    // Goes through all candidates even after one has answered, because a second answer makes the
    // choice ambiguous. Each probe is a reset, so boards on other ports are restarted too.
    for (const auto& c : candidates()) {
        const bool answered = run::ProbeDevice(c.device, c.number > 0 ? c.number : kProbePort, o->baud, o->wiring).ok();
        const std::string name = c.number > 0 ? std::to_string(c.number) + " (" + c.device + ")" : c.device;
        probed.push_back(name);
        if (answered) {
            answering.push_back(name);
            // Keeps PortSpec's rule: a numbered port has an empty device, and a device named
            // directly has number 0.
            found = c.number > 0 ? PortSpec{c.number, ""} : PortSpec{0, c.device};
        }
    }
    auto list = [](const std::vector<std::string>& v) {
        std::string s;
        for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
        return s.empty() ? std::string("none") : s;
    };
    if (answering.size() == 1) {
        o->ports = {found};
        return true;
    }
    *why = answering.empty() ? "-p auto: no port answers with the loader's banner (probed: " + list(probed) + ")"
                             : "-p auto: " + std::to_string(answering.size()) + " ports answer with the loader's "
                               "banner (" + list(answering) + "); name one with --port";
    return false;
}

}  // namespace cli
