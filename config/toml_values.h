// A TOML value as the text of a setting's option, for every file of
// settings (the settings file, a job file).
#pragma once

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "config/keys.h"

namespace config {

// Reads a TOML file of settings (1 MB at most); false with the file and
// the line where it does not read.
bool ReadTomlFile(const std::string& path, toml::table* out, std::string* why);
// The same for TOML text that a message names as `origin`.
bool ParseToml(const std::string& text, const std::string& origin, toml::table* out, std::string* why);
// How a message names what a key takes: "a whole number".
const char* TypeName(Type t);
// The value as the option's texts (one, or several for a list) or its
// flag; false when its type does not fit.
bool TomlValue(const toml::node& node, Type type, std::vector<std::string>* texts, bool* flag);

}  // namespace config
