// JSON text for the --json event stream.
#pragma once

#include <string>

namespace cli {

// A JSON string: valid UTF-8 is read as code points and written as \u
// escapes beyond ASCII (so the output is plain ASCII); a byte that is not
// part of valid UTF-8 becomes U+FFFD.
std::string jsonString(const std::string& s);

}  // namespace cli
