// The --json event stream, written and read through one JSON library.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace cli {

using Json = nlohmann::ordered_json;

// One event as a line of text: plain ASCII (beyond it, \u escapes), a byte
// that is not part of valid UTF-8 written as U+FFFD.
std::string jsonText(const Json& event);

// Reads one event line; false when the line is not one JSON object.
bool parseEvent(const std::string& line, Json* event);

}  // namespace cli
