// A board's record as a unit report for a plant's own systems: a test-data
// system's JSON (WSJF: the unit, the station, each step of each bank with
// its time, what a failing exchange sent, received and expected) and JUnit
// XML (a test case a step) for CI systems. Made from the record alone, so
// that a report written when the board ended and one written later from
// the database are the same file.
#pragma once

#include <ctime>
#include <string>

#include "records/store.h"

namespace report {

enum class UnitFormat { Wsjf, JUnit };

// A station's time zone, for the time a report gives in local time: the
// same whichever machine writes the report, whenever (a backfill on a
// server in another zone gives the station's own offset).
class TimeZone {
public:
    // "" for this machine's zone; "+01:00", "-05:30", "UTC"; or a POSIX
    // rule with its summer time, "CET-1CEST,M3.5.0,M10.5.0/3" (standard
    // time one hour east of UTC; summer time from the last Sunday of March
    // 02:00 to the last Sunday of October 03:00). False with why.
    static bool Parse(const std::string& text, TimeZone* out, std::string* why);
    // Seconds east of UTC at the instant `t`.
    long offsetAt(std::time_t t) const;

private:
    struct Rule {  // Mm.w.d/time: month, week (5: the last), weekday (0 Sunday), seconds into the day
        int month = 0, week = 0, day = 0;
        long time = 7200;
    };
    bool machine_ = true;
    long standard_ = 0, summer_ = 0;  // seconds east of UTC
    bool hasSummer_ = false;
    Rule start_, end_;
};

// What a plant maps to its own: the process the report is of, and the
// revision of a board that ran no job (the image's), and the station's zone.
struct UnitOptions {
    long processCode = 10;
    std::string processName = "Programming";
    std::string revision;  // a board without a job: this, else its image's (from its SHA-256)
    TimeZone zone;
};

// The longest text the WSJF format takes in its identifying and free text
// fields (characters).
constexpr size_t kWsjfTextMax = 100;

// The reports' name without its ending, safe as a file name on every
// system: "SN-0001_line3_42" (serial, station, record number; the start
// time in place of a number for a board without a record).
std::string UnitReportName(const records::Board& b);
// ".wsjf.json", ".junit.xml".
const char* UnitReportEnding(UnitFormat f);

std::string UnitReport(const records::Board& b, UnitFormat f, const UnitOptions& o = {});
std::string WsjfReport(const records::Board& b, const UnitOptions& o = {});
std::string JUnitReport(const records::Board& b);

}  // namespace report
