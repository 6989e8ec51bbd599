// The command line's own parser of --port values.
#pragma once

#include <string>
#include <vector>

namespace cli {

constexpr long kMaxPortNumber = 256;  // the window's port numbers, COM1 to COM256

// One port as given to --port: a number through the port table, or a device
// named directly (a path, sim[:options], rfc2217://host:port).
struct PortSpec {
    int number = 0;      // 1..kMaxPortNumber, or 0 for a device named directly
    std::string device;  // the device, when named directly
    std::string text() const { return number > 0 ? std::to_string(number) : device; }
};

// One --port value: a single port, or a list ("1,3,sim", "1-8"). Simulated
// target options after "sim:" keep their own commas ("sim:baud=9600,latency=2").
bool parsePorts(const std::string& text, std::vector<PortSpec>* out, std::string* why);

}  // namespace cli
