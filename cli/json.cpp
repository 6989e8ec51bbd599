#include "cli/json.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/ui/text.h"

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

namespace {

class Reader {
public:
    explicit Reader(const std::string& t) : t_(t) {}

    bool object(std::map<std::string, std::string>* out) {
        space();
        if (!eat('{')) return false;
        space();
        if (eat('}')) return end();
        for (;;) {
            std::string key, value;
            space();
            if (!string(&key)) return false;
            space();
            if (!eat(':')) return false;
            space();
            if (!value_(&value)) return false;
            (*out)[key] = value;
            space();
            if (eat('}')) return end();
            if (!eat(',')) return false;
        }
    }

private:
    bool end() {
        space();
        return p_ == t_.size();
    }
    void space() {
        while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\r' || t_[p_] == '\n')) ++p_;
    }
    bool eat(char c) {
        if (p_ < t_.size() && t_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    bool hex4(unsigned* v) {
        if (p_ + 4 > t_.size()) return false;
        *v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = t_[p_++];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            *v = *v * 16 + static_cast<unsigned>(d);
        }
        return true;
    }
    bool string(std::string* out) {
        if (!eat('"')) return false;
        while (p_ < t_.size()) {
            char c = t_[p_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (p_ >= t_.size()) return false;
            char e = t_[p_++];
            switch (e) {
                case '"': case '\\': case '/': out->push_back(e); break;
                case 'b': out->push_back('\b'); break;
                case 'f': out->push_back('\f'); break;
                case 'n': out->push_back('\n'); break;
                case 'r': out->push_back('\r'); break;
                case 't': out->push_back('\t'); break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(&cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && t_.compare(p_, 2, "\\u") == 0) {
                        p_ += 2;
                        unsigned low = 0;
                        if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    platform::appendUtf8(cp, out);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    // A nested array or object, kept as its text.
    bool raw(std::string* out) {
        const size_t start = p_;
        int depth = 0;
        while (p_ < t_.size()) {
            char c = t_[p_];
            if (c == '"') {
                std::string ignored;
                if (!string(&ignored)) return false;
                continue;
            }
            ++p_;
            if (c == '[' || c == '{') ++depth;
            if (c == ']' || c == '}') {
                if (--depth == 0) {
                    *out = t_.substr(start, p_ - start);
                    return true;
                }
                if (depth < 0) return false;
            }
        }
        return false;
    }
    bool value_(std::string* out) {
        if (p_ >= t_.size()) return false;
        const char c = t_[p_];
        if (c == '"') return string(out);
        if (c == '[' || c == '{') return raw(out);
        const size_t start = p_;
        while (p_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[p_])) || t_[p_] == '-' ||
                                  t_[p_] == '+' || t_[p_] == '.'))
            ++p_;
        *out = t_.substr(start, p_ - start);
        if (*out == "true" || *out == "false" || *out == "null") return true;
        char* end = nullptr;
        std::strtod(out->c_str(), &end);
        return !out->empty() && end && *end == '\0';
    }

    const std::string& t_;
    size_t p_ = 0;
};

}  // namespace

bool jsonObject(const std::string& line, std::map<std::string, std::string>* members) {
    members->clear();
    return Reader(line).object(members);
}

}  // namespace cli
