/*
 * Decides whether a text can serve as a board's serial number, and shortens long texts for
 * display. SerialRefusal bounds the length first, then decodes one character at a time and returns
 * the reason for the first bad one, or "" when all are good.
 */
#include "config/serial_number.h"

#include <cstdio>

namespace config {
namespace {

// The code point at `at` and its length in bytes; 0 bytes for a byte that
// does not begin valid UTF-8 (an overlong form, a surrogate, beyond U+10FFFF).
size_t decode(const std::string& s, size_t at, unsigned long* cp) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || at + n > s.size()) return 0;
    // The mask drops the length bits: for C3 A9, C3 & 1F is 3, and the loop makes it E9.
    unsigned long v = n == 1 ? c : c & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        const unsigned char k = static_cast<unsigned char>(s[at + i]);
        if ((k & 0xC0) != 0x80) return 0;
        v = (v << 6) | (k & 0x3F);
    }
    // The smallest value that needs n bytes. C0 80 decodes to 0, below 0x80, and is refused.
    static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

// Counts the bytes that are not continuation bytes, without checking validity.
size_t characters(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::string SerialRefusal(const std::string& serial) {
    // The length first: nothing longer is looked at further.
    const size_t count = characters(serial);
    // Stray continuation bytes add nothing to count, so the size in bytes is bounded too.
    if (count > kSerialMax || serial.size() > 4 * kSerialMax)
        return "a serial number has at most " + std::to_string(kSerialMax) + " characters; this one has " +
               std::to_string(count);
    size_t chars = 0;
    for (size_t at = 0; at < serial.size(); ++chars) {
        unsigned long cp = 0;
        const size_t n = decode(serial, at, &cp);
        if (n == 0) return "a serial number is text: character " + std::to_string(chars + 1) + " is not UTF-8";
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%02lX", cp);
            return std::string("a serial number is printable text: character ") + std::to_string(chars + 1) +
                   " is a control character (" + code + ")";
        }
        at += n;
    }
    return "";
}

// Cuts between characters, never inside one. With max 3, "abcdef" becomes "abc... (6 characters)",
// so the result may be longer than max.
std::string Shortened(const std::string& text, size_t max) {
    const size_t count = characters(text);
    if (count <= max) return text;
    size_t at = 0;
    for (size_t kept = 0; at < text.size() && kept < max; ++kept)
        do ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80);
    return text.substr(0, at) + "... (" + std::to_string(count) + " characters)";
}

}  // namespace config
