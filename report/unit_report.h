// A board's record as a unit report for a plant's own systems: a test-data
// system's JSON (WSJF: the unit, the station, each step of each bank with
// its time, what a failing exchange sent, received and expected) and JUnit
// XML (a test case a step) for CI systems. Made from the record alone, so
// that a report written when the board ended and one written later from
// the database are the same file.
#pragma once

#include <string>

#include "records/store.h"

namespace report {

enum class UnitFormat { Wsjf, JUnit };

// The reports' name without its ending, safe as a file name on every
// system: "SN-0001_line3_42" (serial, station, record number; the start
// time in place of a number for a board without a record).
std::string UnitReportName(const records::Board& b);
// ".wsjf.json", ".junit.xml".
const char* UnitReportEnding(UnitFormat f);

std::string UnitReport(const records::Board& b, UnitFormat f);
std::string WsjfReport(const records::Board& b);
std::string JUnitReport(const records::Board& b);

}  // namespace report
