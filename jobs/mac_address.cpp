/*
 * Converts MAC addresses between text, six bytes and a 48-bit number, and does arithmetic on
 * ranges of them. Parsing first splits the text into groups of hex digits, then lets the number
 * and size of the groups decide the form. The range functions rest on bit 40 of the number being
 * the multicast bit, so that blocks of 2^40 unicast and 2^40 multicast addresses alternate.
 */
#include "jobs/mac_address.h"

#include <cctype>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace jobs {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // The cast matters: tolower is undefined for a negative char other than EOF.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isSeparator(char c) { return c == ':' || c == '-' || c == ' ' || c == '.'; }

// Groups of hex digits split at one kind of separator; false at any other
// character, at a second kind of separator or at an empty group.
bool splitGroups(const std::string& text, std::vector<std::string>* groups, char* sep) {
    *sep = 0;
    groups->assign(1, "");
    for (char c : text) {
        if (hexValue(c) >= 0) {
            groups->back() += c;
            continue;
        }
        // A leading or doubled separator meets an empty group here; a trailing one leaves an empty
        // last group, which the final return refuses.
        if (!isSeparator(c) || (*sep && c != *sep) || groups->back().empty()) return false;
        *sep = c;
        groups->push_back("");
    }
    return !groups->back().empty();
}
}  // namespace

std::optional<Mac> parseMac(const std::string& text) {
    size_t from = 0, to = text.size();
    while (from < to && isSpace(text[from])) ++from;
    while (to > from && isSpace(text[to - 1])) --to;
    std::vector<std::string> groups;
    char sep = 0;
    if (!splitGroups(text.substr(from, to - from), &groups, &sep)) return std::nullopt;
    std::string digits;  // twelve, two a byte
    if (groups.size() == 1 && groups[0].size() == 12) {
        digits = groups[0];
    } else if (groups.size() == 3 && sep == '.') {
        for (const auto& g : groups) {
            if (g.size() != 4) return std::nullopt;
            digits += g;
        }
    } else if (groups.size() == 6) {
        for (const auto& g : groups) {
            if (g.size() > 2) return std::nullopt;
            // Pads a single digit, "2" to "02". The group cannot be empty, since splitGroups
            // refuses that.
            digits += (g.size() == 1 ? "0" : "") + g;
        }
    } else {
        return std::nullopt;
    }
    Mac mac{};
    // Every branch that gets here has left exactly twelve hex digits, so no index or digit needs a
    // check.
    for (size_t i = 0; i < mac.size(); ++i)
        mac[i] = static_cast<uint8_t>(hexValue(digits[2 * i]) * 16 + hexValue(digits[2 * i + 1]));
    return mac;
}

const char* const kMacForms =
    "six hex bytes as 02:00:5E:10:00:01, 02-00-5E-10-00-01, 02 00 5E 10 00 01, 0200.5E10.0001 or 02005E100001 "
    "(a byte may be one digit between separators: 2:0:5E:10:0:1)";

std::string macRefusal(const std::string& text) {
    return "\"" + text + "\" is not a MAC address: give " + kMacForms;
}

}  // namespace jobs

namespace jobs {

std::string formatMac(const Mac& mac) {
    char text[24];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return text;
}

std::string unusualMac(const Mac& mac) {
    bool allZero = true, allOnes = true;
    for (uint8_t b : mac) {
        allZero = allZero && b == 0x00;
        allOnes = allOnes && b == 0xFF;
    }
    // Tested before the multicast bit, which the broadcast address also has set.
    if (allOnes) return formatMac(mac) + " is the broadcast address";
    if (allZero) return formatMac(mac) + " is all zero, which no device may use";
    if (mac[0] & 0x01)
        return formatMac(mac) + " is a multicast address (the lowest bit of the first byte is set)";
    return "";
}

uint64_t macToNumber(const Mac& mac) {
    uint64_t v = 0;
    for (uint8_t b : mac) v = (v << 8) | b;
    return v;
}

Mac macFromNumber(uint64_t value) {
    Mac m{};
    for (int i = 5; i >= 0; --i) {
        m[static_cast<size_t>(i)] = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
    return m;
}

namespace {
constexpr int kGroupBit = 40;  // the multicast bit: the lowest bit of the first byte
constexpr uint64_t kBlock = uint64_t{1} << kGroupBit;  // addresses with one first byte
bool ordinary(uint64_t v) { return v != 0 && ((v >> kGroupBit) & 1) == 0; }
// Ordinary addresses below n.
uint64_t ordinaryBelow(uint64_t n) {
    // Without this the subtraction of the all-zero address below would wrap around.
    if (n == 0) return 0;
    // Each pair of first bytes (even, odd) holds one block of unicast addresses.
    const uint64_t pairs = n >> (kGroupBit + 1), rest = n & (2 * kBlock - 1);
    // For n = 2 * kBlock + 5, pairs is 1 and rest is 5, which gives kBlock + 4.
    return pairs * kBlock + std::min(rest, kBlock) - 1;  // less the all-zero address
}
}  // namespace

std::string unusualInRange(uint64_t first, uint64_t last) {
    if (first > last) return "";
    // An ordinary first lies in a unicast block, so the next address to refuse starts the
    // following block: 02:00:5E:10:00:01 leads to 03:00:00:00:00:00. Otherwise first itself is the
    // one.
    const uint64_t odd = nextOrdinary(first) == first ? first + (kBlock - (first & (kBlock - 1))) : first;
    if (odd > last) return "";
    return unusualMac(macFromNumber(odd));
}

uint64_t nextOrdinary(uint64_t v) {
    if (v == 0) v = 1;
    // Moves to the start of the next block, whose first byte is even: 01:00:5E:00:00:01 becomes
    // 02:00:00:00:00:00. A first byte of FF carries to 2^48.
    if (!ordinary(v)) v = ((v >> kGroupBit) + 1) << kGroupBit;
    return v;
}

uint64_t ordinaryCount(uint64_t first, uint64_t last) {
    if (first > last) return 0;
    // Both ends count, hence last + 1: for 1 to 3 this is 3 - 0.
    return ordinaryBelow(last + 1) - ordinaryBelow(first);
}

}  // namespace jobs
