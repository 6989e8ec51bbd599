/*
 * Turns the text of one --port value into a list of PortSpec entries. parsePorts splits the text
 * at commas, joins the options of a simulated target back to their "sim:" item, and hands each
 * item to parseOne, which checks its form and appends one entry, or several for a number range.
 * The first item refused ends the parse with its message in *why, often with a suggested spelling,
 * and the caller's list is then left as it was.
 */
#include "cli/arguments.h"

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "config/keys.h"
#include "config/suggest.h"
#include "platform/os/system.h"
#include "platform/serial/line.h"
#include "sim/sim_target.h"

namespace cli {

namespace {

bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Whether an item of a comma-separated list begins a new port (anything else
// continues the simulated target's options before it).
bool beginsPort(const std::string& item) {
    // An empty item counts as a new port, so the gap in "sim:baud=9600,,3" reaches parseOne and is
    // refused instead of vanishing into the options. The cast is needed because isdigit is
    // undefined for negative char values.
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
        // Without a dash, find gives npos and substr takes the whole item, so "7" and the first
        // half of "7-9" share this check.
        if (!config::ParseNumber(item.substr(0, dash), 1, kMaxPortNumber, "--port", &first, why)) return false;
        last = first;
        if (dash != std::string::npos) {
            if (!config::ParseNumber(item.substr(dash + 1), 1, kMaxPortNumber, "--port", &last, why)) return false;
            if (last < first) {
                *why = "--port range " + item + " runs backwards";
                return false;
            }
        }
        // A single number is a range of one; "3-5" appends 3, 4 and 5. Repeated numbers are kept:
        // "1,1" gives two entries.
        for (long n = first; n <= last; ++n) out->push_back({static_cast<int>(n), ""});
        return true;
    }
    if (item == "auto") {
        // Passed on as a device name with number 0; the word is not resolved here.
        out->push_back({0, item});
        return true;
    }
    if (item == "sim" || startsWith(item, "sim:")) {
        sim::Options o;
        // The parsed options are dropped: this call only checks them, and the entry keeps the
        // item's text. The size test lets "sim" and "sim:" both mean no options, and keeps
        // substr(4) from throwing on the three-letter form.
        if (!sim::parseOptions(item.size() > 4 ? item.substr(4) : "", &o, why)) {
            // "unknown simulated target option "wrngcrc"": the closest name.
            const auto q = why->find('"');
            if (q != std::string::npos && why->find("unknown") != std::string::npos) {
                const std::string bad = why->substr(q + 1, why->find('"', q + 1) - q - 1);
                const std::string key = bad.substr(0, bad.find('='));
                const std::string best = config::Closest(key, sim::optionNames());
                // Whatever follows the misspelt name is carried over: if the quoted text is
                // "latncy=2", the key is "latncy" and the hint can read "sim:latency=2".
                if (!best.empty()) *why += " (did you mean sim:" + best + bad.substr(key.size()) + "?)";
            }
            return false;
        }
    } else if (startsWith(item, "rfc2217:")) {
        std::string host, port;
        if (!platform::parseRfc2217Url(item, &host, &port, why)) return false;
    } else if (!platform::isOsDeviceName(item)) {
        *why = "--port takes a port number, a device path, sim or rfc2217://host:port, not \"" + item + "\"";
        // A Windows port as its documents write it ("COM20:", "com21"): the
        // name that works here.
        if (item.size() > 3 && std::toupper(static_cast<unsigned char>(item[0])) == 'C' &&
            std::toupper(static_cast<unsigned char>(item[1])) == 'O' &&
            std::toupper(static_cast<unsigned char>(item[2])) == 'M') {
            std::string digits = item.substr(3);
            if (!digits.empty() && digits.back() == ':') digits.pop_back();
            // Only pure digits after COM get this hint: "com21:" loses its colon and becomes
            // COM21, while "COMX" falls through to the device folder check.
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
                const std::string com = "COM" + digits;
                *why += platform::isOsDeviceName(com)
                            ? " (did you mean " + com + "?)"
                            : " (COM names are Windows's; here port " + std::to_string(std::atol(digits.c_str())) +
                                  " is -p " + std::to_string(std::atol(digits.c_str())) + ", or name its device, such as " +
                                  platform::osExampleDevice() + ")";
                return false;
            }
        }
        // A device named without its folder ("ttyUSB0").
        if (item.find_first_of("/\\") == std::string::npos) {
            const std::string inDev = "/dev/" + item;
            // An existing device earns the hint whatever its name; a tty name earns it even when
            // the device is absent, as with an unplugged adapter.
            if (platform::isOsDeviceName(inDev) && (platform::deviceExists(inDev) || startsWith(item, "tty")))
                *why += " (did you mean " + inDev + "?)";
        }
        return false;
    }
    out->push_back({0, item});
    return true;
}

}  // namespace

bool parsePorts(const std::string& text, std::vector<PortSpec>* out, std::string* why) {
    // For example "1,sim:baud=9600,latency=2,3" becomes three items: "1",
    // "sim:baud=9600,latency=2" and "3". A bare "sim" has no colon and takes no continuation, so
    // in "sim,latency=2" the second part stays an item of its own.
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
            // Tested after the item is stored, so the text behind the last comma counts too: "1,"
            // yields a final empty item, which parseOne refuses.
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    // Collected apart from *out, so a failure in a later item leaves no half-filled list with the
    // caller.
    std::vector<PortSpec> result;
    for (const auto& item : items)
        if (!parseOne(item, &result, why)) return false;
    *out = std::move(result);
    return true;
}

}  // namespace cli
