// The report as a person reads it on a terminal, as one JSON object for a
// program, as CSV tables for a spreadsheet, and as one HTML page with plots
// (no script, nothing fetched from anywhere).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "report/model.h"

namespace report {

std::string Text(const Report& r, const std::string& database);
nlohmann::ordered_json Json(const Report& r);
// The tables as CSV, each under a "# name" line, or only the one named
// (then with no such line); "" with *known false for a name there is not.
std::string Csv(const Report& r, const std::string& only, bool toTerminal, bool* known);
std::string Html(const Report& r, const std::string& database);

// The words that warn of a pool running low ("" when it is not), for the
// report and for a station that takes addresses from it.
std::string LowStockWarning(const Report::Pool& p);

}  // namespace report
