/*
 * Finds and reads the settings file, then merges it with the command line and the environment.
 * Locate picks the path, Read turns the TOML into values that remember their lines, and Load runs
 * both. Resolve takes the first source that sets each key, and Resolved hands the values out,
 * filling in defaults. Types are checked while reading, ranges and choices only when a value is
 * asked for.
 */
#include "config/settings.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "config/suggest.h"
#include "config/toml_values.h"
#include "platform/os/files.h"
#include "platform/os/system.h"

namespace config {

std::string UserConfigFile() {
    const std::string dir = platform::userConfigFolder();
    return dir.empty() ? "" : (std::filesystem::path(dir) / "vesk.toml").string();
}

// A file named by the caller must exist, but finding neither of the usual ones is no error: the
// result is true with an empty path, and Load then reads nothing.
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
    // The working folder's file wins over the user's; the two are not merged.
    for (const std::string& candidate : {std::string("vesk.toml"), UserConfigFile()}) {
        if (!candidate.empty() && platform::fileStatus(candidate).regular) {
            *path = candidate;
            return true;
        }
    }
    return true;
}

namespace {

// Offers only keys that a file may hold, so that a suggestion is not refused in its turn.
std::string closest(const std::string& word) {
    std::vector<std::string> names;
    for (const Key& k : Keys())
        if (k.inFile) names.push_back(k.name);
    return Closest(word, names);
}

}  // namespace

// Fills a local Settings and moves it out at the end, so a refused file leaves `out` as it was.
bool Read(const std::string& path, Settings* out, std::string* why) {
    toml::table table;
    if (!ReadTomlFile(path, &table, why)) return false;
    Settings s;
    s.path = path;
    // toml++ keeps a table sorted by key, so of several bad keys the first by name is reported,
    // not the first by line.
    for (const auto& [name, node] : table) {
        const long line = static_cast<long>(node.source().begin.line);
        const std::string key(name.str());
        const Key* k = FindKey(key);
        if (!k || !k->inFile) {
            const std::string best = closest(key);
            *why = path + " line " + std::to_string(line) + ": unknown key \"" + key + "\"" +
                   (best.empty() ? "" : " (did you mean " + best + "?)");
            return false;
        }
        Value v;
        v.line = line;
        if (!TomlValue(node, k->type, &v.texts, &v.flag)) {
            *why = path + " line " + std::to_string(line) + ": key \"" + key + "\" takes " + TypeName(k->type);
            return false;
        }
        s.values[key] = v;
    }
    *out = std::move(s);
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

// Keys that no source set are answered from a map shared by all Resolved objects and filled on
// request. Adding to a std::map moves no other entry, so references handed out earlier stay valid.
const Resolved::Setting& Resolved::get(const std::string& key) const {
    static std::map<std::string, Setting> defaults;
    auto it = values_.find(key);
    if (it != values_.end()) return it->second;
    Setting& d = defaults[key];
    if (d.source.empty()) {
        d.source = "default";
        d.what = "--" + key;
        // Flags and text keys get no default value here, since their default text may be a phrase
        // for the help; they come back without texts.
        if (const Key* k = FindKey(key); k && k->type != Type::Boolean && k->type != Type::String &&
                                         k->type != Type::Strings && !k->defaultText.empty())
            d.texts = {k->defaultText};
    }
    return d;
}

bool Resolved::checked(const std::string& key, std::string* text, std::string* why) const {
    const Setting& s = get(key);
    *text = s.texts.empty() ? "" : s.texts.front();
    const Key* k = FindKey(key);
    // An empty pool or file name given on purpose is a mistake, never "none".
    if (k && k->named && text->empty() && !s.texts.empty()) {
        *why = s.what + " is empty: it names " + (k->placeholder == "NAME" ? "a pool" : k->placeholder == "DIR" ? "a folder" : "a file") +
               " (leave it out for none)";
        return false;
    }
    // An empty text passes unchecked; the number getters below take it as not set.
    return !k || text->empty() || Check(*k, *text, s.what, why);
}

bool Resolved::text(const std::string& key, std::string* out, std::string* why) const { return checked(key, out, why); }

// Without a text `out` is not written, so callers must give it a value beforehand.
bool Resolved::integer(const std::string& key, long* out, std::string* why) const {
    std::string t;
    if (!checked(key, &t, why)) return false;
    if (!t.empty()) *out = IntegerOf(t);
    return true;
}

bool Resolved::seconds(const std::string& key, double* out, std::string* why) const {
    std::string t;
    if (!checked(key, &t, why)) return false;
    if (!t.empty()) *out = SecondsOf(t);
    return true;
}

bool Resolved::address(const std::string& key, unsigned long long* out, std::string* why) const {
    std::string t;
    if (!checked(key, &t, why)) return false;
    if (!t.empty()) *out = AddressOf(t);
    return true;
}

std::vector<std::pair<const Key*, Resolved::Setting>> Resolved::all() const {
    std::vector<std::pair<const Key*, Setting>> out;
    for (const Key& k : Keys()) out.emplace_back(&k, get(k.name));
    return out;
}

// The order of the tests is the precedence: with 9600 in the file, VESK_BAUD=19200 and --baud
// 57600, the result is 57600. An empty variable counts as not set and lets the file decide.
Resolved Resolve(const Settings& file, const std::map<std::string, Given>& commandLine) {
    Resolved r;
    for (const Key& k : Keys()) {
        Resolved::Setting s;
        if (auto it = commandLine.find(k.name); it != commandLine.end()) {
            s.texts = it->second.texts;
            s.flag = it->second.flag;
            s.source = "command line";
            s.what = "--" + k.name;
        } else if (const char* v = k.environment.empty() ? nullptr : std::getenv(k.environment.c_str()); v && *v) {
            s.texts = {v};
            s.source = k.environment;
            s.what = k.environment;
        } else if (const Value* f = file.find(k.name)) {
            s.texts = f->texts;
            s.flag = f->flag;
            s.source = (f->origin.empty() ? file.path : f->origin) + " line " + std::to_string(f->line);
            s.what = s.source + ": key \"" + k.name + "\":";
        } else {
            // Left out of the map, so that get supplies the default.
            continue;
        }
        r.values_[k.name] = s;
    }
    return r;
}

}  // namespace config
