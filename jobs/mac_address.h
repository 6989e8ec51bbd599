// MAC addresses as people write them, read by one parser for the command
// line, the settings, series files, the records and the window's fields.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace jobs {

using Mac = std::array<uint8_t, 6>;

// Six hex bytes in one of the forms people use, spaces around them allowed:
// 02:00:5E:10:00:01, 02-00-5e-10-00-01, 02 00 5E 10 00 01, 02.00.5E.10.00.01
// (one kind of separator throughout, a byte of one digit allowed between
// separators: 2:0:5e:10:0:1), 0200.5E10.0001 (three groups of four) and
// 02005E100001. Anything else is no address.
std::optional<Mac> parseMac(const std::string& text);
// The forms parseMac() takes, in words, for a message.
extern const char* const kMacForms;
// Why TEXT is refused: it in quotes, and the forms that are taken.
std::string macRefusal(const std::string& text);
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
