#include "cli/json.h"

#include <cstdio>

namespace cli {

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    auto hex4 = [&out](unsigned v) {
        char b[16];
        std::snprintf(b, sizeof b, "\\u%04x", v);
        out += b;
    };
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        unsigned cp = 0;
        size_t len = 0;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1Fu;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0Fu;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07u;
            len = 4;
        }
        bool valid = len > 0 && i + len <= s.size();
        for (size_t k = 1; valid && k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        if (!valid) {
            hex4(0xFFFD);
            ++i;
            continue;
        }
        i += len;
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0x10000)) {
                    hex4(cp);
                } else if (cp >= 0x10000) {
                    hex4(0xD800 + ((cp - 0x10000) >> 10));
                    hex4(0xDC00 + ((cp - 0x10000) & 0x3FF));
                } else {
                    out.push_back(static_cast<char>(cp));
                }
        }
    }
    return out + "\"";
}

}  // namespace cli
