// What the record commands (pool, history, report) share: the store as the
// command line names it, text from the records made safe for a terminal and
// a spreadsheet, tables whose columns never run into each other, and the
// period's bounds as people give them.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "records/store.h"

namespace cli {

// The store the options name; null with why (the records file's name on
// standard error unless quiet or JSON).
// A command that only reads (onlyReads) refuses a database file that is not
// there instead of making an empty one.
std::unique_ptr<records::Store> openStore(const Options& o, std::string* why, bool onlyReads = false);
// A record's UTC time in local time, as a table shows it.
std::string localOf(const std::string& utc);
// Control characters as \xHH, so that a name cannot act on the terminal.
std::string shown(const std::string& s);
// Rows as CSV, their control characters escaped (\xHH) wherever it goes,
// line breaks and tabs too when standard output is a terminal.
std::string csvText(const std::vector<std::vector<std::string>>& rows);
// --since and --until as calendar times (until 0: none); false with why.
// Why a search of the records found nothing, in lines: a filter that no
// record has (with the names that are there), or the span the records
// cover; "" when there is nothing more to say.
std::string whyNothingFound(records::Store& store, const records::Query& q);
bool periodOf(const Options& o, const std::string& defaultSince, std::time_t now, std::time_t* since, std::time_t* until,
              std::string* why);

}  // namespace cli
