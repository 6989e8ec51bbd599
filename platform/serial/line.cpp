/*
 * Finds the device name for a port number and the back end for a device name. portDevice() asks
 * the process's own map, then the environment, then the system. openDevice() tries registered
 * schemes first, then system device names, then rfc2217, so a registered scheme can take the place
 * of a built-in one.
 */
#include "platform/serial/line.h"

#include <cstdlib>

#include <map>
#include <mutex>

#include "platform/clock/deadline.h"

namespace platform {

namespace {
// Built on first use, so another file can register a scheme during static initialisation.
std::map<std::string, LineFactory>& schemes() {
    static std::map<std::string, LineFactory> m;
    return m;
}
}  // namespace

// A negative count from outQueued() ends the wait too, so a failed device does not use up the
// time-out.
void Line::drain(Nanos timeout) {
    const Deadline deadline = Deadline::in(timeout);
    while (outQueued() > 0 && !deadline.passed()) deadline.sleep(std::chrono::milliseconds(1));
}

void registerLineScheme(const std::string& scheme, LineFactory factory) {
    schemes()[scheme] = std::move(factory);
}

void unregisterLineScheme(const std::string& scheme) { schemes().erase(scheme); }

OpenResult openDevice(const std::string& device, const LineSettings& settings) {
    if (device.empty()) return {nullptr, "no device given", false};
    // Without a colon, find() gives npos and the whole name is the scheme: "sim" stays "sim".
    std::string scheme = device.substr(0, device.find(':'));
    auto it = schemes().find(scheme);
    if (it != schemes().end()) return it->second(device, settings);
    if (isOsDeviceName(device)) return openOsLine(device, settings);
    if (scheme == "rfc2217") return openRfc2217Line(device, settings);
    return {nullptr, "unknown port type \"" + device + "\"", false};
}

namespace {
std::mutex g_mappedLock;
std::map<int, std::string>& mapped() {
    static std::map<int, std::string> m;
    return m;
}
}  // namespace

void mapPort(int port, const std::string& device) {
    std::lock_guard<std::mutex> hold(g_mappedLock);
    if (device.empty()) mapped().erase(port);
    else mapped()[port] = device;
}

std::string portMapping(int port) {
    {
        std::lock_guard<std::mutex> hold(g_mappedLock);
        if (auto it = mapped().find(port); it != mapped().end()) return it->second;
    }
    std::string var = "VESK_COM" + std::to_string(port);
    // A variable set to an empty string counts as unset.
    if (const char* v = std::getenv(var.c_str()); v && *v) return v;
    return "";
}

std::string portDevice(int port) {
    const std::string device = portMapping(port);
    return device.empty() ? osPortDevice(port) : device;
}

}  // namespace platform
