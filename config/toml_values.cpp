/*
 * Turns TOML text into the plain texts and flags that settings are checked as. A file is read
 * whole, parsed into a table, and then each node of that table is converted on its own according
 * to the type its key expects. Failures while reading or parsing carry a message, whereas a
 * conversion only answers false, so its caller words the refusal, for which there is a phrase per
 * type.
 */
#include "config/toml_values.h"

#include <sstream>

#include "platform/os/files.h"

namespace config {

bool ReadTomlFile(const std::string& path, toml::table* out, std::string* why) {
    std::string content;
    // The limit is 1 << 20, that is 1048576 bytes.
    if (!platform::readSmallFile(path, 1 << 20, &content, why)) return false;
    return ParseToml(content, path, out, why);
}

bool ParseToml(const std::string& text, const std::string& origin, toml::table* out, std::string* why) {
    toml::parse_result parsed = toml::parse(text, origin);
    // The parse result is either a table or an error, so it must be tested before the table is
    // taken out. On an error *out keeps what it held.
    if (!parsed) {
        const toml::parse_error& e = parsed.error();
        *why = origin + " line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return false;
    }
    *out = std::move(parsed).table();
    return true;
}

const char* TypeName(Type t) {
    switch (t) {
        case Type::String: return "a text";
        case Type::Integer: return "a whole number";
        case Type::Address: return "a whole number or a hexadecimal text (\"0x08000000\")";
        case Type::Seconds: return "a number of seconds";
        case Type::Boolean: return "true or false";
        case Type::Strings: return "a text or an array of texts";
        case Type::Choice: return "a text";
    }
    // Reached only by a value outside the enumerators, as the switch has no default.
    return "a value";
}

// Only Boolean writes *flag and the other types write only *texts, so the caller must know from
// the type which one to read.
bool TomlValue(const toml::node& node, Type type, std::vector<std::string>* texts, bool* flag) {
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
        case Type::Choice:
            if (!text(node, &s)) return false;
            *texts = {s};
            return true;
        case Type::Boolean:
            if (!node.is_boolean()) return false;
            *flag = *node.value<bool>();
            return true;
        case Type::Integer:
            if (!node.is_integer()) return false;
            *texts = {std::to_string(*node.value<int64_t>())};
            return true;
        case Type::Address:
            // An integer comes out in decimal however the file wrote it: an unquoted 0x08000000
            // gives "134217728".
            if (node.is_integer()) {
                *texts = {std::to_string(*node.value<int64_t>())};
                return true;
            }
            if (!text(node, &s)) return false;  // "0x08000000": the option reads it
            *texts = {s};
            return true;
        case Type::Seconds:
            if (node.is_integer()) {
                *texts = {std::to_string(*node.value<int64_t>())};
                return true;
            }
            if (node.is_floating_point()) {
                // A stream gives 2.5 as "2.5", where std::to_string would give "2.500000".
                std::ostringstream o;
                o << *node.value<double>();
                *texts = {o.str()};
                return true;
            }
            return false;
        case Type::Strings:
            // A lone integer or text stands for a list of one, so a user need not write the
            // brackets.
            if (node.is_integer()) {  // port = 3
                *texts = {std::to_string(*node.value<int64_t>())};
                return true;
            }
            if (text(node, &s)) {
                *texts = {s};
                return true;
            }
            if (const toml::array* a = node.as_array()) {
                // Emptied first because the elements are appended. An empty array therefore
                // succeeds with no texts, and a misfit element returns false with the elements
                // before it already in *texts, which the caller must not use then.
                texts->clear();
                for (const toml::node& e : *a) {
                    if (e.is_integer()) {
                        texts->push_back(std::to_string(*e.value<int64_t>()));
                    } else if (text(e, &s)) {
                        texts->push_back(s);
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

}  // namespace config
