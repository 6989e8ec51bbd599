#include "cli/arguments.h"

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "config/settings.h"
#include "platform/serial/line.h"
#include "sim/sim_target.h"

namespace cli {

bool parseNumber(const std::string& text, long min, long max, const std::string& what, long* out,
                 std::string* why) {
    const std::string range = " (" + std::to_string(min) + " to " + std::to_string(max) + ")";
    size_t digits = text.find_first_not_of("0123456789", text.size() > 0 && text[0] == '-' ? 1 : 0);
    const bool wellFormed = !text.empty() && text != "-" && digits == std::string::npos &&
                            (text[0] != '-' || min < 0);
    if (!wellFormed) {
        *why = what + " takes a whole number" + range + ", not \"" + text + "\"";
        return false;
    }
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v < min || v > max) {
        *why = what + " " + text + " is out of range" + range;
        return false;
    }
    *out = static_cast<long>(v);
    return true;
}

bool parseAddress(const std::string& text, unsigned long long max, const std::string& what,
                  unsigned long long* out, std::string* why) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char maxText[32];
    std::snprintf(maxText, sizeof maxText, hex ? "0x%llX" : "%llu", max);
    unsigned long long any = 0;
    if (!config::ParseUnsigned(text, ~0ULL, &any)) {
        *why = what + " takes a number, in hexadecimal (0x...) or decimal, not \"" + text + "\"";
        return false;
    }
    if (!config::ParseUnsigned(text, max, out)) {
        *why = what + " " + text + " is out of range (at most " + maxText + ")";
        return false;
    }
    return true;
}

namespace {

bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Whether an item of a comma-separated list begins a new port (anything else
// continues the simulated target's options before it).
bool beginsPort(const std::string& item) {
    return item.empty() || std::isdigit(static_cast<unsigned char>(item[0])) || item[0] == '/' ||
           item == "sim" || startsWith(item, "sim:") || startsWith(item, "rfc2217:");
}

bool parseOne(const std::string& item, std::vector<PortSpec>* out, std::string* why) {
    if (item.empty()) {
        *why = "--port has an empty entry";
        return false;
    }
    if (std::isdigit(static_cast<unsigned char>(item[0]))) {
        const auto dash = item.find('-');
        long first = 0, last = 0;
        if (!parseNumber(item.substr(0, dash), 1, kMaxPortNumber, "--port", &first, why)) return false;
        last = first;
        if (dash != std::string::npos) {
            if (!parseNumber(item.substr(dash + 1), 1, kMaxPortNumber, "--port", &last, why)) return false;
            if (last < first) {
                *why = "--port range " + item + " runs backwards";
                return false;
            }
        }
        for (long n = first; n <= last; ++n) out->push_back({static_cast<int>(n), ""});
        return true;
    }
    if (item == "auto") {
        out->push_back({0, item});
        return true;
    }
    if (item == "sim" || startsWith(item, "sim:")) {
        sim::Options o;
        if (!sim::parseOptions(item.size() > 4 ? item.substr(4) : "", &o, why)) return false;
    } else if (startsWith(item, "rfc2217:")) {
        std::string host, port;
        if (!platform::parseRfc2217Url(item, &host, &port, why)) return false;
    } else if (!platform::isOsDeviceName(item)) {
        *why = "--port takes a port number, a device path, sim or rfc2217://host:port, not \"" + item + "\"";
        return false;
    }
    out->push_back({0, item});
    return true;
}

}  // namespace

bool parsePorts(const std::string& text, std::vector<PortSpec>* out, std::string* why) {
    std::vector<std::string> items;
    // A device path or URL is taken whole; lists are of numbers and sim targets.
    if (platform::isOsDeviceName(text) || startsWith(text, "rfc2217:")) {
        items.push_back(text);
    } else {
        size_t at = 0;
        for (;;) {
            size_t comma = text.find(',', at);
            std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            if (!items.empty() && !beginsPort(item) && startsWith(items.back(), "sim:"))
                items.back() += "," + item;
            else
                items.push_back(item);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    std::vector<PortSpec> result;
    for (const auto& item : items)
        if (!parseOne(item, &result, why)) return false;
    *out = std::move(result);
    return true;
}

}  // namespace cli
