/*
 * Converts MAC addresses between text, six bytes and a 48-bit number, and answers questions about
 * ranges of them. The range functions use arithmetic on blocks of 2^40 addresses that share a
 * first byte, so a range of any width is handled without a loop.
 */
#include "jobs/mac_address.h"

#include <cctype>
#include <algorithm>
#include <cstdio>

namespace jobs {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

std::optional<Mac> parseMac(const std::string& text) {
    // Six pairs and five separators make 17 characters; this check keeps every index below within
    // the text.
    if (text.size() != 17) return std::nullopt;
    const char sep = text[2];
    if (sep != ':' && sep != '-') return std::nullopt;
    std::array<uint8_t, 6> mac{};
    for (size_t i = 0; i < 6; ++i) {
        size_t at = i * 3;
        if (i > 0 && text[at - 1] != sep) return std::nullopt;
        int hi = hexValue(text[at]), lo = hexValue(text[at + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example, "5E" gives 5 * 16 + 14 = 94.
        mac[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return mac;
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
    // Tested before the multicast bit, which FF in the first byte also sets.
    if (allOnes) return formatMac(mac) + " is the broadcast address";
    if (allZero) return formatMac(mac) + " is all zero, which no device may use";
    if (mac[0] & 0x01)
        return formatMac(mac) + " is a multicast address (the lowest bit of the first byte is set)";
    return "";
}

uint64_t macToNumber(const Mac& mac) {
    uint64_t v = 0;
    // The first byte ends up highest: 02:00:5E:10:00:01 becomes 0x02005E100001.
    for (uint8_t b : mac) v = (v << 8) | b;
    return v;
}

Mac macFromNumber(uint64_t value) {
    Mac m{};
    // Filled from the last byte back; bits above the 48th are dropped.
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
    if (n == 0) return 0;
    // Each pair of first bytes (even, odd) holds one block of unicast addresses.
    const uint64_t pairs = n >> (kGroupBit + 1), rest = n & (2 * kBlock - 1);
    // For n = 0x020000000005 there is one whole pair and a rest of 5, giving 2^40 + 5 - 1
    // addresses.
    return pairs * kBlock + std::min(rest, kBlock) - 1;  // less the all-zero address
}
}  // namespace

std::string unusualInRange(uint64_t first, uint64_t last) {
    if (first > last) return "";
    // From an ordinary start, the first exception is the start of the next block: 0x00FFFFFFFFFE
    // plus 2 gives 0x010000000000.
    const uint64_t odd = nextOrdinary(first) == first ? first + (kBlock - (first & (kBlock - 1))) : first;
    if (odd > last) return "";
    return unusualMac(macFromNumber(odd));
}

uint64_t nextOrdinary(uint64_t v) {
    if (v == 0) v = 1;
    // Moves to the start of the next block, whose first byte is even: 0x010000000005 becomes
    // 0x020000000000.
    if (!ordinary(v)) v = ((v >> kGroupBit) + 1) << kGroupBit;
    return v;
}

uint64_t ordinaryCount(uint64_t first, uint64_t last) {
    if (first > last) return 0;
    // The count below the end less the count below the start: 0 to 5 gives 5 - 0 = 5, as zero is
    // left out.
    return ordinaryBelow(last + 1) - ordinaryBelow(first);
}

}  // namespace jobs
