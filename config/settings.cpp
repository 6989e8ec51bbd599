#include "config/settings.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "config/suggest.h"
#include "platform/os/files.h"
#include "platform/os/system.h"

namespace config {

const std::vector<Key>& Keys() {
    static const std::vector<Key> keys = {
        {"port", Type::Strings, "VESK_PORT"},
        {"baud", Type::Integer, "VESK_BAUD"},
        {"reset-line", Type::String, ""},
        {"reset-invert", Type::Boolean, ""},
        {"reset", Type::String, ""},
        {"reset-wait", Type::Seconds, ""},
        {"trace", Type::String, ""},
        {"json", Type::Boolean, ""},
        {"quiet", Type::Boolean, ""},
        {"log-file", Type::String, ""},
        {"log-dir", Type::String, ""},
        {"mac-series", Type::String, ""},
        {"series", Type::String, ""},
        {"allow-any-mac", Type::Boolean, ""},
        {"lock-wait", Type::Seconds, ""},
        {"stall-timeout", Type::Seconds, ""},
        {"retries", Type::Integer, ""},
        {"retries-on-crc", Type::Boolean, ""},
        {"base", Type::Address, ""},
        {"fill", Type::Address, ""},
        {"out", Type::String, ""},
        {"image-only", Type::Boolean, ""},
        {"reset-first", Type::Boolean, ""},
        {"hold-reset", Type::Boolean, ""},
        {"filter", Type::Boolean, ""},
        {"idle", Type::Seconds, ""},
        {"probe", Type::Boolean, ""},
        {"listen", Type::String, ""},
        {"baud-model", Type::Integer, ""},
        {"latency", Type::Integer, ""},
        {"fault", Type::Strings, ""},
        {"dump", Type::String, ""},
        {"idle-timeout", Type::Integer, ""},
        {"db", Type::String, "VESK_DB"},
        {"mac-pool", Type::String, ""},
        {"station", Type::String, "VESK_STATION"},
        {"next", Type::String, ""},
    };
    return keys;
}

const Key* FindKey(const std::string& name) {
    for (const Key& k : Keys())
        if (name == k.name) return &k;
    return nullptr;
}

std::string UserConfigFile() {
    const std::string dir = platform::userConfigFolder();
    return dir.empty() ? "" : (std::filesystem::path(dir) / "vesk.toml").string();
}

bool Locate(const std::string& given, std::string* path, std::string* why) {
    path->clear();
    if (!given.empty()) {
        const platform::FileStatus st = platform::fileStatus(given);
        if (!st.regular) {
            *why = "settings file " + given + ": " + (st.exists ? "not a regular file" : st.error);
            return false;
        }
        *path = given;
        return true;
    }
    for (const std::string& candidate : {std::string("vesk.toml"), UserConfigFile()}) {
        if (!candidate.empty() && platform::fileStatus(candidate).regular) {
            *path = candidate;
            return true;
        }
    }
    return true;
}

namespace {

const char* typeName(Type t) {
    switch (t) {
        case Type::String: return "a text";
        case Type::Integer: return "a whole number";
        case Type::Address: return "a whole number or a hexadecimal text (\"0x08000000\")";
        case Type::Seconds: return "a number of seconds";
        case Type::Boolean: return "true or false";
        case Type::Strings: return "a text or an array of texts";
    }
    return "a value";
}

std::string closest(const std::string& word) {
    std::string best;
    size_t bestScore = 3;  // suggest only what is close
    for (const Key& k : Keys()) {
        const size_t d = EditDistance(word, k.name);
        if (d < bestScore) {
            bestScore = d;
            best = k.name;
        }
    }
    return best;
}

// A TOML value as the option's text; false when its type does not fit.
bool convert(const toml::node& node, Type type, Value* out) {
    auto text = [&](const toml::node& n, std::string* s) {
        if (auto v = n.value<std::string>(); v && n.is_string()) {
            *s = *v;
            return true;
        }
        return false;
    };
    std::string s;
    switch (type) {
        case Type::String:
            if (!text(node, &s)) return false;
            out->texts = {s};
            return true;
        case Type::Boolean:
            if (!node.is_boolean()) return false;
            out->flag = *node.value<bool>();
            return true;
        case Type::Integer:
            if (!node.is_integer()) return false;
            out->texts = {std::to_string(*node.value<int64_t>())};
            return true;
        case Type::Address:
            if (node.is_integer()) {
                out->texts = {std::to_string(*node.value<int64_t>())};
                return true;
            }
            if (!text(node, &s)) return false;  // "0x08000000": the option reads it
            out->texts = {s};
            return true;
        case Type::Seconds:
            if (node.is_integer()) {
                out->texts = {std::to_string(*node.value<int64_t>())};
                return true;
            }
            if (node.is_floating_point()) {
                std::ostringstream o;
                o << *node.value<double>();
                out->texts = {o.str()};
                return true;
            }
            return false;
        case Type::Strings:
            if (node.is_integer()) {  // port = 3
                out->texts = {std::to_string(*node.value<int64_t>())};
                return true;
            }
            if (text(node, &s)) {
                out->texts = {s};
                return true;
            }
            if (const toml::array* a = node.as_array()) {
                out->texts.clear();
                for (const toml::node& e : *a) {
                    if (e.is_integer()) {
                        out->texts.push_back(std::to_string(*e.value<int64_t>()));
                    } else if (text(e, &s)) {
                        out->texts.push_back(s);
                    } else {
                        return false;
                    }
                }
                return true;
            }
            return false;
    }
    return false;
}

}  // namespace

bool Read(const std::string& path, Settings* out, std::string* why) {
    std::string content;
    if (!platform::readSmallFile(path, 1 << 20, &content, why)) return false;
    toml::parse_result parsed = toml::parse(content, path);
    if (!parsed) {
        const toml::parse_error& e = parsed.error();
        *why = path + " line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return false;
    }
    const toml::table& table = parsed.table();
    Settings s;
    s.path = path;
    for (const auto& [name, node] : table) {
        const long line = static_cast<long>(node.source().begin.line);
        const std::string key(name.str());
        const Key* k = FindKey(key);
        if (!k) {
            const std::string best = closest(key);
            *why = path + " line " + std::to_string(line) + ": unknown key \"" + key + "\"" +
                   (best.empty() ? "" : " (did you mean " + best + "?)");
            return false;
        }
        Value v;
        v.line = line;
        if (!convert(node, k->type, &v)) {
            *why = path + " line " + std::to_string(line) + ": key \"" + key + "\" takes " + typeName(k->type);
            return false;
        }
        s.values[key] = v;
    }
    *out = std::move(s);
    return true;
}

bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long* out) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (digits.empty() || digits.size() > 16 || digits.find_first_not_of(allowed) != std::string::npos) return false;
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || v > max) return false;
    *out = v;
    return true;
}

bool Load(const std::string& given, Settings* out, std::string* why) {
    std::string path;
    if (!Locate(given, &path, why)) return false;
    *out = Settings{};
    if (!path.empty() && !Read(path, out, why)) return false;
    // A settings file kept under the name that earlier versions looked for
    // is not read: said, so that none of its keys (a MAC source) is lost
    // without a word.
    const std::string dir = platform::userConfigFolder();
    const std::string old = dir.empty() ? "" : (std::filesystem::path(dir) / "config.toml").string();
    if (!old.empty() && platform::fileStatus(old).regular && path != UserConfigFile())
        out->notice = old + " is not read: the settings file is " + UserConfigFile() + " (rename it)";
    return true;
}

}  // namespace config
