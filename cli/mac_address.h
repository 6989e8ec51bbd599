// MAC addresses as typed on the command line: six two-digit hexadecimal
// bytes separated by ':' or '-' (one separator throughout).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace cli {

std::optional<std::array<uint8_t, 6>> parseMac(const std::string& text);

}  // namespace cli
