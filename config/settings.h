// The settings file: the options a user runs with every day, in TOML, one
// key for each option of the command line. Where it is: the file given
// (--config FILE), else ./vesk.toml, else the user's config folder
// (~/.config/vesk/vesk.toml, %APPDATA%\vesk\vesk.toml). What is on the
// command line wins over the environment, which wins over the file.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace config {

enum class Type {
    String,   // text
    Integer,  // a whole number
    Address,  // a whole number, or text in hexadecimal ("0x08000000")
    Seconds,  // a number
    Boolean,
    Strings,  // text, or an array of texts (several ports)
};

struct Key {
    const char* name;  // the long option's name without "--": "reset-line"
    Type type;
    const char* environment;  // the variable that sets it too, "" for none
};
// Every key a settings file may hold.
const std::vector<Key>& Keys();
const Key* FindKey(const std::string& name);

struct Value {
    std::vector<std::string> texts;  // one, or several for Strings
    bool flag = false;               // Boolean
    long line = 0;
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

// A whole number written in hexadecimal (0x...) or decimal, at most max.
bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long* out);

// Locate and Read together; no file is no error.
bool Load(const std::string& given, Settings* out, std::string* why);

}  // namespace config
