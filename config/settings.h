// The settings file: the options a user runs with every day, in TOML, one
// key for each option of the command line. Where it is: the file given
// (--config FILE), else ./vesk.toml, else the user's config folder
// (~/.config/vesk/vesk.toml, %APPDATA%\vesk\vesk.toml). What is on the
// command line wins over the environment, which wins over the file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/keys.h"

namespace config {

struct Value {
    std::vector<std::string> texts;  // one, or several for Strings
    bool flag = false;               // Boolean
    long line = 0;
    std::string origin;  // where it was given, when not the settings file ("job main-board revision 3")
};

struct Settings {
    std::string path;  // the file read; "" when there is none
    std::string notice;  // something the user should know (a file under a name that is not read)
    std::map<std::string, Value> values;
    const Value* find(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    }
};

// The settings file to read: `given` when it is not empty (it must exist),
// else the first of ./vesk.toml and the user's config file that exists; ""
// when there is none. False with why for a given file that is missing.
bool Locate(const std::string& given, std::string* path, std::string* why);
// The user's config file, whether it exists or not.
std::string UserConfigFile();

// Reads a settings file; an unknown key or a value of the wrong type is
// refused with the file, the line and the key.
bool Read(const std::string& path, Settings* out, std::string* why);

// Locate and Read together; no file is no error.
bool Load(const std::string& given, Settings* out, std::string* why);

// A value as given on the command line (a flag, one text, or several).
struct Given {
    std::vector<std::string> texts;
    bool flag = false;
};

// The settings in effect: for each key the command line's value, else its
// variable's, else the settings file's, else the default, with where it
// came from. Values are checked by their key, and a refusal names where the
// value came from.
class Resolved {
public:
    struct Setting {
        std::vector<std::string> texts;  // none for a flag or a key nothing sets
        bool flag = false;
        std::string source;  // "command line", "VESK_BAUD", "vesk.toml line 3", "default"
        std::string what;    // how a message names it: "--baud", "VESK_BAUD", "vesk.toml line 3: key \"baud\":"
    };
    // The setting of `key` (a default one when nothing sets it).
    const Setting& get(const std::string& key) const;
    // Whether something (not the default) sets it.
    bool set(const std::string& key) const { return values_.count(key) != 0; }
    // Its text ("" when nothing sets it), checked: false with why.
    bool text(const std::string& key, std::string* out, std::string* why) const;
    bool flag(const std::string& key) const { return get(key).flag; }
    bool integer(const std::string& key, long* out, std::string* why) const;
    bool seconds(const std::string& key, double* out, std::string* why) const;
    bool address(const std::string& key, unsigned long long* out, std::string* why) const;
    // Every key with its value as shown and its source, in the table's order.
    std::vector<std::pair<const Key*, Setting>> all() const;

private:
    friend Resolved Resolve(const Settings& file, const std::map<std::string, Given>& commandLine);
    bool checked(const std::string& key, std::string* text, std::string* why) const;
    std::map<std::string, Setting> values_;
};
Resolved Resolve(const Settings& file, const std::map<std::string, Given>& commandLine = {});

}  // namespace config
