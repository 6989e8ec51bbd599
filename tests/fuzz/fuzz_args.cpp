// Fuzz target: the command line's own parsers (MAC address, --port values,
// rfc2217:// URLs, --listen addresses, simulated target options, numbers).
// The first byte picks the parser; what each accepts must be in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/arguments.h"
#include "config/keys.h"
#include "cli/json.h"
#include "jobs/mac_address.h"
#include "platform/serial/line.h"
#include "sim/rfc2217_server.h"
#include "sim/sim_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string why, host, port;
    switch (data[0] % 7) {
        case 0: {
            auto mac = jobs::parseMac(text);
            if (mac && text.size() != 17) std::abort();
            break;
        }
        case 1: {
            std::vector<cli::PortSpec> ports;
            if (cli::parsePorts(text, &ports, &why)) {
                for (const auto& p : ports)
                    if ((p.number < 0 || p.number > cli::kMaxPortNumber) || (p.number == 0 && p.device.empty()))
                        std::abort();
            } else if (why.empty()) {
                std::abort();  // every refusal says why
            }
            break;
        }
        case 2:
            if (platform::parseRfc2217Url(text, &host, &port, &why)) {
                long n = std::strtol(port.c_str(), nullptr, 10);
                if (host.empty() || n < 1 || n > 65535) std::abort();
            }
            break;
        case 3: {
            int p = -1;
            if (sim::parseListen(text, &host, &p) && (p < 0 || p > 65535 || host.empty())) std::abort();
            break;
        }
        case 4: {
            sim::Options o;
            if (!sim::parseOptions(text, &o, &why) && why.empty()) std::abort();
            break;
        }
        case 5: {
            long v = 0;
            if (config::ParseNumber(text, 1, 4000000, "--baud", &v, &why) && (v < 1 || v > 4000000)) std::abort();
            break;
        }
        case 6: {
            const std::string j = cli::jsonText({{"t", text}});
            for (char c : j)
                if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20) std::abort();
            // Read back, the string is the text (wherever the text was valid UTF-8).
            cli::Json e;
            if (!cli::parseEvent(j, &e)) std::abort();
            if (j.find("\\ufffd") == std::string::npos && e["t"].get<std::string>() != text) std::abort();
            cli::Json any;
            cli::parseEvent(text, &any);  // any line at all: no crash
            break;
        }
    }
    return 0;
}
