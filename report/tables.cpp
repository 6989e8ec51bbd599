/*
 * Lays a report out as a list of named tables, so that different outputs can share the same rows.
 * A cell carries two strings: one for a reader, with percent signs and local times, and one for a
 * program, with bare numbers and UTC times. text() and data() each copy out one side. A table's
 * first row is its heading, and later rows must add their cells in the heading's order.
 */
#include "report/tables.h"

#include <cstdio>

#include "records/period.h"

namespace report {

const char* const kFirstPassMeans = "first-pass yield: the boards whose first attempt passed, of all the boards";
const char* const kFinalMeans = "final yield: the boards whose last attempt passed, of all the boards";

namespace {

// One side of each cell, row by row.
std::vector<std::vector<std::string>> side(const std::vector<std::vector<Cell>>& rows, std::string Cell::*which) {
    // The member pointer chooses the side, so both copies keep the same shape, row for row and
    // cell for cell.
    std::vector<std::vector<std::string>> out;
    for (const auto& r : rows) {
        out.emplace_back();
        for (const auto& c : r) out.back().push_back(c.*which);
    }
    return out;
}

}  // namespace

std::vector<std::vector<std::string>> Table::text() const { return side(rows, &Cell::text); }
std::vector<std::vector<std::string>> Table::data() const { return side(rows, &Cell::data); }

std::string Decimal(std::optional<double> v, int decimals) {
    if (!v) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, *v);
    return b;
}

std::string Percent(std::optional<double> fraction) {
    return fraction ? Decimal(100 * *fraction) + " %" : "-";
}

Cell CountCell(long long n) { return Cell(std::to_string(n)); }
// A value that was not measured shows as a dash to a reader but is empty as data, so that a
// program takes it neither for 0 nor for text. PercentCell does the same.
Cell DecimalCell(std::optional<double> v) { return {Decimal(v), v ? Decimal(v) : ""}; }
Cell PercentCell(std::optional<double> fraction) {
    return {Percent(fraction), fraction ? Decimal(100 * *fraction) : ""};
}
// The data cells of a percentage or a time carry no unit, so the data heading names it: "yield"
// with "%" becomes "yield %", while the reader's heading stays "yield".
Cell Heading(const std::string& words, const std::string& unit) {
    return {words, unit.empty() ? words : words + " " + unit};
}

std::string From(const Report& r) { return records::LocalText(r.filter.since, false); }
std::string To(const Report& r) { return r.filter.until ? records::LocalText(r.filter.until, false) : "now"; }

namespace {

std::vector<Cell> tallyCells(const Tally& t) {
    return {CountCell(t.attempts), CountCell(t.passed), CountCell(t.failed()), CountCell(t.interrupted),
            PercentCell(t.yield())};
}

// These five columns must keep the order of tallyCells, which fills them. The caller passes the
// columns that identify the row, and they come first.
std::vector<Cell> tallyHeading(std::vector<Cell> first) {
    for (const char* h : {"attempts", "passed", "failed", "interrupted"}) first.push_back(Heading(h));
    first.push_back(Heading("yield", "%"));
    return first;
}

}  // namespace

// Each table is added even when it has nothing to list, and then holds its heading row alone. The
// order of the push_back calls is the order of the tables in the result.
std::vector<Table> Tables(const Report& r) {
    std::vector<Table> t;
    const Boards& b = r.boards;
    const Tally& a = r.attempts;
    // The two times are local for a reader and UTC with a Z as data. A period with no until reads
    // "now" with the time in brackets, but its data is still the plain r.end.
    t.push_back({"summary", "Summary",
                 {{Heading("measure"), Heading("value")},
                  {Cell("from"), Cell(records::LocalText(r.filter.since), records::UtcText(r.filter.since) + "Z")},
                  {Cell("to"), Cell(r.filter.until ? records::LocalText(r.end) : "now (" + records::LocalText(r.end) + ")",
                                    records::UtcText(r.end) + "Z")},
                  {Cell("boards"), CountCell(b.count)},
                  {Cell("boards passed"), CountCell(b.passed)},
                  {Cell("boards failed"), CountCell(b.failed())},
                  {Cell("boards interrupted"), CountCell(b.interrupted)},
                  {Heading("first-pass yield", "%"), PercentCell(b.firstPassYield())},
                  {Heading("final yield", "%"), PercentCell(b.finalYield())},
                  {Cell("boards tried more than once"), CountCell(b.retried)},
                  {Cell("attempts"), CountCell(a.attempts)},
                  {Cell("attempts passed"), CountCell(a.passed)},
                  {Cell("attempts failed"), CountCell(a.failed())},
                  {Cell("attempts interrupted"), CountCell(a.interrupted)},
                  {Cell("boards passed an hour"), DecimalCell(r.boardsPerHour)},
                  {Heading("cycle time median", "s"), DecimalCell(r.cycleMedian)},
                  {Heading("cycle time p95", "s"), DecimalCell(r.cycleP95)}}});
    // Added to the summary while it is still the last table, so this must come before the next
    // push_back. A trail that was not checked gets no row, rather than one that could pass for a
    // result.
    if (r.trail.checked)
        t.back().rows.push_back({Cell("trail"), r.trail.first.empty()
                                                    ? Cell("whole (" + std::to_string(r.trail.entries) + " entries)", "whole")
                                                    : Cell("NOT WHOLE: " + r.trail.first, "not whole")});
    Table steps{"steps", "Failures by step", {{Heading("failing step"), Heading("failures"), Heading("share", "%")}}};
    // A step's attempts are its failures, so 3 of 12 failed attempts make 25 %. The division
    // relies on r.steps being counted from the same attempts as a.failed(): a row then means a
    // divisor of at least 1.
    for (const auto& s : r.steps)
        steps.rows.push_back({Cell(s.name), CountCell(s.attempts),
                              PercentCell(static_cast<double>(s.attempts) / static_cast<double>(a.failed()))});
    t.push_back(steps);
    Table stations{"stations", "Stations", {tallyHeading({Heading("station")})}};
    for (const auto& s : r.stations) {
        stations.rows.push_back({Cell(s.name)});
        for (auto& c : tallyCells(s)) stations.rows.back().push_back(c);
    }
    t.push_back(stations);
    auto portHeading = tallyHeading({Heading("station"), Heading("port")});
    // Goes after the tally columns, because the verdict is the last cell added to each row below.
    portHeading.push_back(Heading("stands out"));
    Table ports{"ports", "Ports", {portHeading}};
    for (const auto& p : r.ports) {
        ports.rows.push_back({Cell(p.station), Cell(p.port)});
        for (auto& c : tallyCells(p.tally)) ports.rows.back().push_back(c);
        // Interrupted attempts stay in the divisor: 7 passed, 2 failed and 1 interrupted make 20 %
        // failed, so this share and the yield need not add up to 100 %. A port without attempts
        // has no share.
        const std::optional<double> failedShare =
            p.tally.attempts ? std::optional<double>(static_cast<double>(p.tally.failed()) / static_cast<double>(p.tally.attempts))
                             : std::nullopt;
        ports.rows.back().push_back(p.standsOut ? Cell("yes: " + Percent(failedShare) + " failed, the rest of its station " +
                                                           Percent(p.othersRate),
                                                       "yes")
                                                : Cell("", "no"));
    }
    t.push_back(ports);
    Table images{"images", "Images", {tallyHeading({Heading("image"), Heading("sha256")})}};
    for (const auto& i : r.images) {
        images.rows.push_back({Cell(i.name), Cell(i.sha256)});
        for (auto& c : tallyCells(i.tally)) images.rows.back().push_back(c);
    }
    t.push_back(images);
    Table times{"times", "Where a passed board's time goes (mean seconds)",
                {{Heading("station"), Heading("port"), Heading("boards"), Heading("resets", "s"), Heading("erase", "s"),
                  Heading("write", "s"), Heading("CRC check", "s"), Heading("MAC write", "s"), Heading("slower than its station")}}};
    for (const auto& p : r.stepTimes) {
        std::string slower;
        for (const std::string& s : p.slower) slower += (slower.empty() ? "" : "; ") + s;
        times.rows.push_back({Cell(p.station), Cell(p.port), CountCell(p.attempts)});
        // The array's order, that of records::StepTimes::Kind, has to match the headings from
        // resets to CRC check.
        for (double seconds : p.seconds) times.rows.back().push_back(DecimalCell(seconds));
        // With no MAC write timed, the 0 in macSeconds is no measurement, so the cell shows a dash
        // instead.
        times.rows.back().push_back(p.macAttempts ? DecimalCell(p.macSeconds) : DecimalCell(std::nullopt));
        times.rows.back().push_back(Cell(slower));
    }
    t.push_back(times);
    Table jobs{"jobs", "Released jobs", {tallyHeading({Heading("job"), Heading("revision"), Heading("part")})}};
    for (const auto& j : r.jobs) {
        jobs.rows.push_back({Cell(j.name), Cell(j.revision), Cell(j.part)});
        for (auto& c : tallyCells(j.tally)) jobs.rows.back().push_back(c);
    }
    t.push_back(jobs);
    Table pools{"pools", "MAC address pools",
                {{Heading("pool"), Heading("size"), Heading("used"), Heading("spent"), Heading("writing"), Heading("free"),
                  Heading("taken in the period"), Heading("a day"), Heading("runs out"), Heading("low")}}};
    // A pool that does not run out shows a dash to a reader and an empty field as data; low is
    // "LOW" or blank against yes or no.
    for (const auto& p : r.pools)
        pools.rows.push_back({Cell(p.name), CountCell(p.size), CountCell(p.used), CountCell(p.spent), CountCell(p.writing),
                              CountCell(p.free), CountCell(p.takenInPeriod), DecimalCell(p.perDay),
                              Cell(p.runsOut.empty() ? "-" : p.runsOut, p.runsOut),
                              Cell(p.low ? "LOW" : "", p.low ? "yes" : "no")});
    t.push_back(pools);
    Table hours{"hours", "Attempts each hour", {tallyHeading({Heading("hour")})}};
    // Past a month r.hours is empty, which leaves this table with its heading alone.
    for (const auto& h : r.hours) {
        hours.rows.push_back({Cell(records::LocalText(h.start, false), records::UtcText(h.start) + "Z")});
        for (auto& c : tallyCells(h.tally)) hours.rows.back().push_back(c);
    }
    t.push_back(hours);
    Table days{"days", "Each day",
               {{Heading("day"), Heading("boards"), Heading("first-pass yield", "%"), Heading("final yield", "%"),
                 Heading("attempts"), Heading("passed"), Heading("failed"), Heading("interrupted")}}};
    // The two halves of a row count differently: boards belong to the day of their first attempt,
    // attempts to their own day. A board that fails on Monday and passes on Tuesday raises
    // Monday's final yield, but its second attempt is in Tuesday's count.
    for (const auto& d : r.days)
        days.rows.push_back({Cell(d.day), CountCell(d.boards.count), PercentCell(d.boards.firstPassYield()),
                             PercentCell(d.boards.finalYield()), CountCell(d.attempts.attempts), CountCell(d.attempts.passed),
                             CountCell(d.attempts.failed()), CountCell(d.attempts.interrupted)});
    t.push_back(days);
    return t;
}

}  // namespace report
