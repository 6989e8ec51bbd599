/*
 * Turns events into single lines and back; neither invalid UTF-8 nor malformed text raises an
 * exception here.
 */
#include "cli/json.h"

namespace cli {

std::string jsonText(const Json& event) {
    return event.dump(-1, ' ', true, Json::error_handler_t::replace);
}

bool parseEvent(const std::string& line, Json* event) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    *event = std::move(j);
    return true;
}

}  // namespace cli
