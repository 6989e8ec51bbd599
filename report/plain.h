// Rows of text as a table on a terminal and as CSV: what the report and the
// record commands (history, pool) print. What others wrote into the records
// (station, image and pool names) never acts on a terminal, and never
// reaches a spreadsheet as a formula.
#pragma once

#include <string>
#include <vector>

namespace report {

using Rows = std::vector<std::vector<std::string>>;

// Each column as wide as its widest cell, two spaces apart; the last column
// as it is; control characters shown as \xHH. The first row is the heading.
std::string TableText(const Rows& rows);
// RFC 4180 fields; text that a spreadsheet would take for a formula (=, +,
// -, @, a tab or CR first) kept as text by a leading apostrophe; control
// characters shown as \xHH when it goes to a terminal.
std::string CsvText(const Rows& rows, bool toTerminal);
std::string CsvField(std::string s, bool toTerminal);

}  // namespace report
