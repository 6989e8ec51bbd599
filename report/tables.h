// The report's tables, made once from its model: the terminal, CSV and the
// HTML page show the same rows. A cell has the words a person reads
// ("61.5 %", "-" for nothing measured) and the value a program reads
// (61.5, empty for nothing measured).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report/model.h"

namespace report {

struct Cell {
    std::string text;  // for a person
    std::string data;  // for a spreadsheet
    Cell(std::string s = "") : text(s), data(std::move(s)) {}
    Cell(std::string t, std::string d) : text(std::move(t)), data(std::move(d)) {}
};

struct Table {
    std::string name;   // "steps": what --table names
    std::string title;  // "Failures by step"
    std::vector<std::vector<Cell>> rows;  // the first is the heading
    std::vector<std::vector<std::string>> text() const;
    std::vector<std::vector<std::string>> data() const;
};

// "12.3" (one decimal), "-" for nothing.
std::string Decimal(std::optional<double> v, int decimals = 1);
// A fraction as a percentage: "61.5 %", "-" for nothing.
std::string Percent(std::optional<double> fraction);
// The cells of a count, a decimal, a percentage (its data 61.5, the
// heading says %), nothing measured as "-" and an empty field.
Cell CountCell(long long n);
Cell DecimalCell(std::optional<double> v);
Cell PercentCell(std::optional<double> fraction);
// A heading whose data form names the unit: "yield" / "yield %".
Cell Heading(const std::string& words, const std::string& unit = "");

// The period as people read it: "2026-12-15 00:00 +01:00".
std::string From(const Report& r);
std::string To(const Report& r);

// Every table: summary, steps, stations, ports, images, pools, hours, days,
// shifts, open, and against the period before when it was asked for.
std::vector<Table> Tables(const Report& r);

// The failed attempts of those that passed or failed.
std::optional<double> FailedShare(const Tally& t);

// The headline figures, each beside the period before's (Report::before)
// and the change: a fraction's in fractions (points / 100).
struct Headline {
    std::string key, name;
    bool percent = false;  // a fraction, shown as a percentage (its change in points)
    std::optional<double> now, before, change;
    int decimals = 1;      // 0 for a count
};
std::vector<Headline> Headlines(const Report& r);
// "+3.3 points", "-2", "-" (none to compare), its data the number alone.
Cell ChangeCell(const Headline& h);

// How each figure shown is worked out, a line under it.
extern const char* const kFirstPassMeans;
extern const char* const kFinalMeans;
extern const char* const kYieldMeans;
extern const char* const kPaceMeans;
extern const char* const kStandsOutMeans;

}  // namespace report
