// The command line's own parsers: numbers taken strictly, and --port values.
#pragma once

#include <string>
#include <vector>

namespace cli {

// A whole decimal number within [min, max]: no sign unless min < 0, no
// spaces, no trailing junk, no overflow. False with a one-line reason that
// names `what` (an option or a variable).
bool parseNumber(const std::string& text, long min, long max, const std::string& what, long* out,
                 std::string* why);

// A number written in hexadecimal (0x...) or decimal, at most max; false
// with a reason that names `what`.
bool parseAddress(const std::string& text, unsigned long long max, const std::string& what,
                  unsigned long long* out, std::string* why);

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
