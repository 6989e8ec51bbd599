#include "jobs/failure_text.h"

#include <cstdio>

#include "platform/ui/text.h"

namespace jobs {
namespace {

// What to do when a bank's CRC is not what was sent: the image's banks are
// downloaded again, the MAC address's bank written again.
std::string crcAdvice(unsigned bank) {
    if (bank == BANK_MAC)
        return "bank 45 does not hold the address that was sent; check that the board in the fixture is the one "
               "written, the cable and the baud rate, then write the address again";
    return "the bank does not hold what was sent; check the cable and the baud rate, then download again";
}

std::string crcHex(long long crc) {
    char h[24];
    std::snprintf(h, sizeof h, "%04llX", static_cast<unsigned long long>(crc));
    return h;
}

}  // namespace

std::string escapeBytes(const std::string& bytes, size_t max) {
    std::string out;
    const size_t n = bytes.size() < max ? bytes.size() : max;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char h[8];
                    std::snprintf(h, sizeof h, "\\x%02X", c);
                    out += h;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    if (bytes.size() > max) out += "...";
    return out;
}

std::string escapeForScreen(const std::string& bytes, bool oneLine) {
    std::string out;
    auto hex = [&out](unsigned char c) {
        char h[8];
        std::snprintf(h, sizeof h, "\\x%02X", c);
        out += h;
    };
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if ((!oneLine && (c == '\r' || c == '\n' || c == '\t')) || (c >= 0x20 && c < 0x7F)) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // A whole UTF-8 sequence of a printable character stays as it is;
        // C1 controls act on terminals too.
        unsigned cp = 0;
        const size_t len = platform::decodeUtf8(bytes, i, &cp);
        const bool valid = len > 1 && !(cp >= 0x80 && cp < 0xA0);
        if (valid) {
            out.append(bytes, i, len);
            i += len;
        } else {
            hex(c);
            ++i;
        }
    }
    return out;
}

FailureReport explain(const loader::Failure& f, unsigned bank) {
    FailureReport r;
    r.sent = "\"" + escapeBytes(f.sent) + "\"";
    // The reset as the board's wiring was when the check failed.
    if (f.kind == loader::Failure::Banner && !f.reset.empty()) r.sent = f.reset + ", then " + r.sent;
    r.received = f.received.empty() ? "nothing" : "\"" + escapeBytes(f.received) + "\"";
    r.expected = f.expected;
    if (f.received.empty()) {
        r.hint = "no answer: is the target powered, on this port, at this baud rate?";
        return r;
    }
    switch (f.kind) {
        case loader::Failure::Banner:
            r.hint = "no banner: a wrong baud rate garbles it, and any byte before it (noise at "
                     "the reset) fails the check";
            break;
        case loader::Failure::Echo:
            r.hint = "the echo differs: bytes were still arriving from the banner or from another "
                     "program; a target whose banner outlasts the wait needs a faster line setting";
            break;
        case loader::Failure::Crc:
            r.hint = "CRC differs: target " + crcHex(f.targetCrc) + ", image " + crcHex(f.imageCrc) + ": " + crcAdvice(bank);
            break;
        case loader::Failure::Reply:
            r.hint = "the target took the command but did not answer as its loader should";
            break;
        case loader::Failure::None: break;
    }
    return r;
}

std::string inWords(const loader::Failure& f, unsigned bank) {
    if (f.received.empty())
        return "the board did not answer: is it powered, in its fixture, on this port and at this baud rate?";
    switch (f.kind) {
        case loader::Failure::Banner:
            return "the loader's greeting did not come after the reset (something else did): check the baud rate "
                   "and the reset wiring, and that no other program uses the port";
        case loader::Failure::Echo:
            return "the board did not repeat the command as its loader does: bytes from the board's greeting or "
                   "another program were in the way; try again, and check that no other program uses the port";
        case loader::Failure::Crc:
            return "the board's CRC " + crcHex(f.targetCrc) + " is not the image's " + crcHex(f.imageCrc) + ": " +
                   crcAdvice(bank);
        case loader::Failure::Reply:
            return "the board took the command but did not answer as its loader should: is this board's loader the "
                   "one this tool speaks to?";
        case loader::Failure::None: break;
    }
    return "";
}

std::string formatReport(const FailureReport& r) {
    std::string s = "  sent:     " + r.sent + "\n  received: " + r.received + "\n  expected: " +
                    r.expected + "\n";
    if (!r.hint.empty()) s += "  hint: " + r.hint + "\n";
    return s;
}

}  // namespace jobs
