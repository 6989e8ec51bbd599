#include "platform/serial/line.h"

#include <cstdlib>

#include "platform/clock/deadline.h"
#include <map>

namespace platform {

namespace {
std::map<std::string, LineFactory>& schemes() {
    static std::map<std::string, LineFactory> m;
    return m;
}
}  // namespace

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
    std::string scheme = device.substr(0, device.find(':'));
    auto it = schemes().find(scheme);
    if (it != schemes().end()) return it->second(device, settings);
    if (isOsDeviceName(device)) return openOsLine(device, settings);
    if (scheme == "rfc2217") return openRfc2217Line(device, settings);
    return {nullptr, "unknown port type \"" + device + "\"", false};
}

std::string portDevice(int port) {
    std::string var = "VESK_COM" + std::to_string(port);
    if (const char* v = std::getenv(var.c_str()); v && *v) return v;
    return osPortDevice(port);
}

}  // namespace platform
