/*
 * Reads a typed address by fixed positions, so a one-digit byte, a space or mixed separators is
 * refused.
 */
#include "cli/mac_address.h"

#include <cctype>

namespace cli {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

std::optional<std::array<uint8_t, 6>> parseMac(const std::string& text) {
    if (text.size() != 17) return std::nullopt;
    const char sep = text[2];
    if (sep != ':' && sep != '-') return std::nullopt;
    std::array<uint8_t, 6> mac{};
    for (size_t i = 0; i < 6; ++i) {
        // Pairs start at 0, 3 and so on up to 15, so the length checked above covers every index
        // read; "5E" gives 5 * 16 + 14 = 94.
        size_t at = i * 3;
        if (i > 0 && text[at - 1] != sep) return std::nullopt;
        int hi = hexValue(text[at]), lo = hexValue(text[at + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        mac[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return mac;
}

}  // namespace cli
