// MAC addresses as typed on the command line: six two-digit hexadecimal
// bytes separated by ':' or '-' (one separator throughout).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace jobs {

using Mac = std::array<uint8_t, 6>;

std::optional<Mac> parseMac(const std::string& text);
// "02:00:5E:10:00:01"
std::string formatMac(const Mac& mac);
// Why an address should not go to a board (broadcast, multicast, all zero);
// empty for an ordinary unicast address.
std::string unusualMac(const Mac& mac);
// An address as a 48-bit number and back (for ranges: next, last, how many).
uint64_t macToNumber(const Mac& mac);
Mac macFromNumber(uint64_t value);

}  // namespace jobs
