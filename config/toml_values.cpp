/*
 * Turns TOML text into a checked table, and single nodes of such a table into the texts or the
 * flag an option takes. ReadTomlFile reads a file and passes its content to ParseToml, which
 * parses it, refuses texts with control characters and only then hands the table over. Callers
 * then give TomlValue a node with the type its key wants. Because a parsed value no longer shows
 * how it was quoted, the messages go back to the source line and build their advice from what was
 * written there.
 */
#include "config/toml_values.h"

#include <cstdio>
#include <map>
#include <sstream>

#include "platform/os/files.h"

namespace config {
namespace {

// Element n - 1 is line n as the parser counts it. The carriage return of a Windows line end is
// dropped, so it never shows up in a quoted line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

// A setting's line as it was written: its key and the text between the
// quotes of its value ("" when the line is not `key = "..."`).
struct Written {
    std::string key, inner;
    // Stays 0 when the line did not read as a quoted value; backslashFix then gives its general
    // advice instead of the user's own line corrected.
    char quote = 0;
};

// `line` counts from 1. The line log = "C:\new" gives the key log, the inner text C:\new with its
// backslash untouched, and a double quote. An array, a bare number or a line out of range gives an
// empty Written.
Written writtenOn(const std::vector<std::string>& lines, size_t line) {
    Written w;
    if (line < 1 || line > lines.size()) return w;
    const std::string& l = lines[line - 1];
    const size_t eq = l.find('=');
    if (eq == std::string::npos) return w;
    const size_t open = l.find_first_not_of(" \t", eq + 1);
    if (open == std::string::npos || (l[open] != '"' && l[open] != '\'')) return w;
    const size_t close = l.rfind(l[open]);
    // The search from the end found the opening quote itself: the text does not close on this
    // line.
    if (close == open) return w;
    const size_t k0 = l.find_first_not_of(" \t");
    // With '=' as the line's first character, eq - 1 wraps round to npos and the whole line is
    // searched; the test k0 >= eq below then turns the line down.
    size_t k1 = l.find_last_not_of(" \t", eq - 1);
    if (k0 == std::string::npos || k0 >= eq || k1 == std::string::npos) return w;
    w.key = l.substr(k0, k1 + 1 - k0);
    w.inner = l.substr(open + 1, close - open - 1);
    w.quote = l[open];
    return w;
}

// How to write a Windows path so that its backslashes stay backslashes.
// `escape` says what the backslash did ("\"\\n\" is a newline").
std::string backslashFix(const Written& w, const std::string& escape) {
    if (w.quote != '"' || w.inner.find('\\') == std::string::npos) {
        return "in double quotes a backslash begins an escape (" + escape +
               "): write a Windows path in single quotes ('C:\\Vesk Logs') or with each backslash doubled "
               "(\"C:\\\\Vesk Logs\")";
    }
    // Both corrected forms are built from the text as written: C:\new is offered as 'C:\new' and
    // as "C:\\new". The single-quoted form is left out when the text holds a single quote, which a
    // TOML literal string cannot contain.
    std::string doubled;
    for (char c : w.inner) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
    std::string fix = "in double quotes a backslash begins an escape (" + escape + "): write the path in ";
    if (w.inner.find('\'') == std::string::npos) fix += "single quotes, " + w.key + " = '" + w.inner + "', or ";
    return fix + "with each backslash doubled, " + w.key + " = \"" + doubled + "\"";
}

// The first control character of a text, named for a message; "" for none.
std::string controlIn(const std::string& s) {
    // Read as unsigned, so that the bytes of UTF-8 letters (0x80 and up) are not negative and do
    // not pass for control characters.
    for (unsigned char c : s) {
        if (c == '\n') return "a newline";
        if (c == '\t') return "a tab";
        if (c == '\r') return "a carriage return";
        if (c == '\b') return "a backspace";
        if (c == '\f') return "a form feed";
        if (c < 0x20 || c == 0x7F) {
            char h[48];
            std::snprintf(h, sizeof h, "a control character (\\x%02X)", c);
            return h;
        }
    }
    return "";
}

// Refuses a text value holding a control character: no setting (a path, a
// name, a port) is meant to, and in a settings file it comes from a
// backslash of a Windows path read as an escape ("C:\new" is C:, a newline
// and "ew").
bool checkTexts(const toml::table& table, const std::vector<std::string>& lines, const std::string& origin,
                std::string* why) {
    for (const auto& [name, node] : table) {
        std::string found;
        // Keeps the first find only, so in an array the message names the control character of the
        // earliest faulty element.
        auto look = [&](const toml::node& n) {
            if (const auto* v = n.as_string(); v && found.empty()) found = controlIn(v->get());
        };
        look(node);
        if (const toml::array* a = node.as_array())
            for (const toml::node& e : *a) look(e);
        if (found.empty()) continue;
        const size_t line = node.source().begin.line;
        // For an array such as ["C:\new"] nothing is read from the line, so the key is taken from
        // the table and the quote stays 0.
        Written w = writtenOn(lines, line);
        if (w.key.empty()) w.key = std::string(name.str());
        *why = origin + " line " + std::to_string(line) + ": key \"" + std::string(name.str()) + "\" holds " + found;
        // The keys must match the wording of controlIn letter for letter; a phrase changed in one
        // place alone loses the advice about backslashes.
        static const std::map<std::string, std::string> escapes = {
            {"a newline", "\\n"}, {"a tab", "\\t"}, {"a carriage return", "\\r"}, {"a backspace", "\\b"}, {"a form feed", "\\f"}};
        const auto e = escapes.find(found);
        // Advice about escapes is given only where one can be the cause: a tab typed straight into
        // the text leaves no backslash on the line, and in single quotes a backslash is plain
        // text. Those cases get the general ending.
        if (e != escapes.end() && w.quote != '\'' && lines.size() >= line && lines[line - 1].find('\\') != std::string::npos)
            *why += "; " + backslashFix(w, "\"" + e->second + "\" is " + found);
        else *why += " (a setting is one line of printable text)";
        return false;
    }
    return true;
}

}  // namespace

bool ReadTomlFile(const std::string& path, toml::table* out, std::string* why) {
    std::string content;
    if (!platform::readSmallFile(path, 1 << 20, &content, why)) return false;
    return ParseToml(content, path, out, why);
}

// Relies on toml++ built without exceptions, where a failed parse comes back as a result to test.
// *out is written only on success.
bool ParseToml(const std::string& text, const std::string& origin, toml::table* out, std::string* why) {
    toml::parse_result parsed = toml::parse(text, origin);
    if (!parsed) {
        const toml::parse_error& e = parsed.error();
        std::string what(e.description());
        // "C:\Vesk Logs" in double quotes: the backslash began an escape.
        const size_t escape = what.find("escape sequence '\\");
        if (escape != std::string::npos) {
            // Keeps what follows the last ": " before the escape, or everything if there is none.
            // The two characters after the first quote are then the sequence itself, \V for
            // "C:\Vesk Logs".
            what = what.substr(what.rfind(": ", escape) == std::string::npos ? 0 : what.rfind(": ", escape) + 2);
            const std::string seq = what.substr(what.find('\'') + 1, 2);
            what += "; " + backslashFix(writtenOn(linesOf(text), e.source().begin.line), "\"" + seq + "\" is not one");
        }
        *why = origin + " line " + std::to_string(e.source().begin.line) + ": " + what;
        return false;
    }
    // Runs while the table still belongs to `parsed`, before it is moved out, so a refused file
    // leaves *out as it was.
    if (!checkTexts(parsed.table(), linesOf(text), origin, why)) return false;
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
    return "a value";
}

// Numbers become decimal text, as if typed on the command line: an Address written as the integer
// 0x08000000 gives "134217728". Only the type is checked here, not the range. Boolean writes *flag
// alone, the other types *texts alone.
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
                // The stream's default format keeps six significant digits: 2.5 gives "2.5",
                // 0.1234567 gives "0.123457".
                std::ostringstream o;
                o << *node.value<double>();
                *texts = {o.str()};
                return true;
            }
            return false;
        case Type::Strings:
            if (node.is_integer()) {  // port = 3
                *texts = {std::to_string(*node.value<int64_t>())};
                return true;
            }
            if (text(node, &s)) {
                *texts = {s};
                return true;
            }
            if (const toml::array* a = node.as_array()) {
                // Elements are appended, so earlier content has to go first. An empty array
                // succeeds with no texts, and ["a", 3] gives "a" and "3".
                texts->clear();
                for (const toml::node& e : *a) {
                    if (e.is_integer()) {
                        texts->push_back(std::to_string(*e.value<int64_t>()));
                    } else if (text(e, &s)) {
                        texts->push_back(s);
                    } else {
                        // Elements before the unfit one are already in *texts, so its content
                        // counts only when the result is true.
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
