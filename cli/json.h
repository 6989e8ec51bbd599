// JSON text for the --json event stream.
#pragma once

#include <map>
#include <string>

namespace cli {

// A JSON string: valid UTF-8 is read as code points and written as \u
// escapes beyond ASCII (so the output is plain ASCII); a byte that is not
// part of valid UTF-8 becomes U+FFFD.
std::string jsonString(const std::string& s);

// Reads the members of one JSON object (one event line): strings decoded
// (escapes and \u code points, as UTF-8), numbers, true, false and null as
// they are written; arrays and objects as their raw text. False when the
// line is not one well-formed object.
bool jsonObject(const std::string& line, std::map<std::string, std::string>* members);

}  // namespace cli
