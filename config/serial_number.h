// A board's serial number, wherever it comes in (a scanner's code, the
// command line's --serial, a window's field): at most kSerialMax characters
// of printable text (the unit-report formats hold no more), so that what a
// scanner or a person sends is refused with a reason before it is matched,
// recorded or reported, and nothing it holds can reach a terminal or a
// record as a control sequence.
#pragma once

#include <cstddef>
#include <string>

namespace config {

constexpr size_t kSerialMax = 100;  // characters (UTF-8 code points)

// Why `serial` cannot be a board's serial number ("" when it can): longer
// than kSerialMax characters, a control character (a newline, an escape
// sequence), or bytes that are not UTF-8. An empty serial is none, and
// passes.
std::string SerialRefusal(const std::string& serial);

// `text` cut to at most `max` characters for a line a person reads, with
// how long it was ("SN-0000... (30000 characters)"); as it is when short.
std::string Shortened(const std::string& text, size_t max = 40);

}  // namespace config
