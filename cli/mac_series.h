// A series of MAC addresses for a production line: a plain text file of two
// lines, "next 02:00:5E:10:00:00" (the next free address) and
// "last 02:00:5E:10:00:FF" (the last of the range). Each board takes the next
// address; the file is advanced and on disk before the address is sent, so a
// crash, a power cut or two processes at once never give one address to two
// boards. An address whose write failed is spent. A journal beside the file
// (FILE.journal) gets one line per board.
#pragma once

#include <string>

#include "cli/mac_address.h"

namespace cli {

// Takes the next address under an exclusive lock (FILE.lock) and writes the
// advanced series durably (a new file, synced, renamed over the old one).
// False with why: the series used up, a malformed file, an I/O error.
bool takeFromSeries(const std::string& path, Mac* mac, std::string* why);

// Appends "TIME PORT ADDRESS RESULT" to FILE.journal and syncs it. False
// with why when the journal cannot be written.
bool journalSeries(const std::string& path, const std::string& port, const Mac& mac,
                   const std::string& result, std::string* why);

// Parses the two lines; false with why.
bool parseSeries(const std::string& text, Mac* next, Mac* last, std::string* why);

}  // namespace cli
