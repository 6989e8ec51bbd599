// Every setting of the tool, once: its name (the command line's long option,
// the settings file's key), its type, default, range and help, the variable
// that sets it too, and the commands that take it. The command line's
// options, the settings file, the environment and the window all read this
// one table, and check a value the same way wherever it comes from.
#pragma once

#include <string>
#include <vector>

namespace config {

enum class Type {
    String,   // text
    Integer,  // a whole number within [min, max]
    Address,  // a whole number, in hexadecimal (0x...) or decimal, at most max
    Seconds,  // a number of seconds within [0, max]
    Boolean,  // a flag
    Strings,  // text, or several (a list: several ports)
    Choice,   // one of `choices`
};

struct Key {
    std::string name;         // "reset-wait": --reset-wait, and the file's key
    std::string shortName;    // "-p", or ""
    Type type = Type::String;
    std::string environment;  // the variable that sets it too ("VESK_PORT"), or ""
    std::string defaultText;  // what it is when nothing sets it, as shown; "" for none
    std::string placeholder;  // the value's name in help ("SECONDS")
    std::string help;
    std::vector<std::string> commands;  // the commands that take it ("" is before any command)
    bool worker = false;  // a worker of a multi-port run gets it as it was given
    bool inFile = true;   // a settings file may hold it
    bool named = false;   // names a thing (a file, a pool): given empty, it is refused, never read as none
    double min = 0, max = 0;           // Integer, Seconds (min 0), Address (max)
    std::vector<std::string> choices;  // Choice
};

// Every key, in the order help lists them.
const std::vector<Key>& Keys();
const Key* FindKey(const std::string& name);

// Checks a value for `key`; false with why, written as `what` names the
// value's source ("--baud", "VESK_BAUD", "vesk.toml line 3: key \"baud\":").
bool Check(const Key& key, const std::string& text, const std::string& what, std::string* why);

// The value of a checked text.
long IntegerOf(const std::string& text);
double SecondsOf(const std::string& text);
unsigned long long AddressOf(const std::string& text);

// The checks themselves, for values that are not a key's (a port number).
// A whole decimal number within [min, max]: no sign unless min < 0, no
// spaces, no trailing junk, no overflow.
bool ParseNumber(const std::string& text, long min, long max, const std::string& what, long* out, std::string* why);
// A number written in hexadecimal (0x...) or decimal, at most max.
bool ParseAddress(const std::string& text, unsigned long long max, const std::string& what, unsigned long long* out,
                  std::string* why);
// A number of seconds in [0, max]: digits and at most one point.
bool ParseSeconds(const std::string& text, double min, double max, const std::string& what, double* out,
                  std::string* why);
// A whole number written in hexadecimal (0x...) or decimal, at most max.
bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long* out);

}  // namespace config
