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

// Ranges of addresses as numbers, FIRST to LAST, both included. Ordinary
// addresses are those unusualMac() has nothing against: not all zero, not
// multicast (which broadcast is too).
// The first address of the range that is not ordinary ("" when every one is),
// with why.
std::string unusualInRange(uint64_t first, uint64_t last);
// The lowest ordinary address at or after v (beyond 48 bits when none is).
uint64_t nextOrdinary(uint64_t v);
// How many ordinary addresses the range holds.
uint64_t ordinaryCount(uint64_t first, uint64_t last);

}  // namespace jobs
