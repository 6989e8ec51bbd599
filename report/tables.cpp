/*
 * Lays a Report out as a list of named tables whose cells hold two forms of one value: words for a
 * person, and a bare value for a program. Small helpers build the cells, so that units, dashes for
 * missing figures and rounding are settled in one place; Table::text and Table::data then pick one
 * side of the whole table. Tables starts each table with its heading row and adds rows in the same
 * column order, which nothing checks, so a heading and its cells must be changed together.
 * Headlines supplies the figures that are compared with the period before, and the last table is
 * made from it.
 */
#include "report/tables.h"

#include <cstdio>

#include "records/period.h"

namespace report {

const char* const kFirstPassMeans =
    "first-pass yield: the boards whose first attempt on record passed (wherever and whenever it was), of the boards "
    "tried here";
const char* const kFinalMeans =
    "final yield: the boards whose last attempt on record up to the period's end passed, of the boards tried here";
const char* const kYieldMeans =
    "a yield is the passed of the passed and failed: interrupted attempts (and boards with only those) are counted apart";
// Words only: the rate itself arrives ready in boardsPerHour, so the limits named here have to be
// kept in step with its calculation by hand.
const char* const kPaceMeans =
    "boards passed an hour: passed attempts over the time boards were being run (start to end of each attempt, a gap "
    "of 2 minutes or less between them counted as running; none under a quarter hour of running)";
// The same holds here: Tables reads standsOut, chance and othersRate as they come and applies none
// of these thresholds.
const char* const kStandsOutMeans =
    "a port stands out when it failed 3 attempts or more, so many would come by chance less than once in 100 at its "
    "station's rate (one-sided Fisher's exact test), and it fails at least twice the rest's rate and 5 points more";

namespace {

// One side of each cell, row by row.
std::vector<std::vector<std::string>> side(const std::vector<std::vector<Cell>>& rows, std::string Cell::*which) {
    // The member pointer chooses which string is copied, so one loop serves both views and they
    // have the same rows and columns.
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

// A missing figure becomes a dash, which keeps it apart from a measured 0.
std::string Decimal(std::optional<double> v, int decimals) {
    if (!v) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, *v);
    return b;
}

// Takes a fraction, not a percentage: 0.25 is shown as 25 percent.
std::string Percent(std::optional<double> fraction) {
    return fraction ? Decimal(100 * *fraction) + " %" : "-";
}

Cell CountCell(long long n) { return Cell(std::to_string(n)); }
// The data side of a missing figure is empty instead of a dash, so a numeric column holds no stray
// text.
Cell DecimalCell(std::optional<double> v) { return {Decimal(v), v ? Decimal(v) : ""}; }
// The sign stays out of the data; the column's heading names the unit there instead.
Cell PercentCell(std::optional<double> fraction) {
    return {Percent(fraction), fraction ? Decimal(100 * *fraction) : ""};
}
// The unit goes into the data side only: "share" with "%" reads "share" for a person and "share %"
// for a program.
Cell Heading(const std::string& words, const std::string& unit) {
    return {words, unit.empty() ? words : words + " " + unit};
}

// Interrupted attempts count on neither side: 97 passed, 3 failed and 5 interrupted give 3 / 100 =
// 0.03. With nothing passed or failed there is no share, which also avoids dividing 0 by 0.
std::optional<double> FailedShare(const Tally& t) {
    const long long ended = t.passed + t.failed();
    return ended ? std::optional<double>(static_cast<double>(t.failed()) / static_cast<double>(ended)) : std::nullopt;
}

// A change between two yields is a difference of fractions, shown in percentage points: 0.95 to
// 0.97 reads "+2.0 points", with "2.0" as its data. A fall brings its own minus sign from the
// number, so just the plus is added.
Cell ChangeCell(const Headline& h) {
    if (!h.change) return {"-", ""};
    const double v = h.percent ? 100 * *h.change : *h.change;
    const std::string n = Decimal(v, h.percent ? 1 : h.decimals);
    return {(v > 0 ? "+" : "") + n + (h.percent ? " points" : ""), n};
}

// Without an earlier period b is null, the `before` values stay empty and so does each change, but
// the current figures are still returned.
std::vector<Headline> Headlines(const Report& r) {
    const Report* b = r.before.get();
    // Wraps a count as an optional number, the type the other figures have, so that the choices
    // below can fall back to nullopt.
    auto count = [](long long n) { return std::optional<double>(static_cast<double>(n)); };
    // Filled by position: key, name, whether it is a fraction, the figure now, the figure before,
    // and the change, which the loop below works out.
    std::vector<Headline> h = {
        {"boards", "boards", false, count(r.boards.count), b ? count(b->boards.count) : std::nullopt, {}},
        {"first_pass_yield", "first-pass yield", true, r.boards.firstPassYield(), b ? b->boards.firstPassYield() : std::nullopt, {}},
        {"final_yield", "final yield", true, r.boards.finalYield(), b ? b->boards.finalYield() : std::nullopt, {}},
        {"yield", "yield of the attempts", true, r.attempts.yield(), b ? b->attempts.yield() : std::nullopt, {}},
        {"boards_open", "boards still open", false, count(r.openCount),
         b ? count(b->openCount) : std::nullopt, {}},
        {"boards_passed_per_hour", "boards passed an hour", false, r.boardsPerHour, b ? b->boardsPerHour : std::nullopt, {}},
        {"cycle_median_s", "cycle time median (s)", false, r.cycleMedian, b ? b->cycleMedian : std::nullopt, {}},
    };
    for (Headline& x : h) {
        // Both figures must exist; taking a missing one as 0 would show a change that did not
        // happen. Yields are subtracted as fractions here and scaled in ChangeCell.
        if (x.now && x.before) x.change = *x.now - *x.before;
        // Counts of boards are whole numbers and get no decimals. They are found by key, so
        // renaming a key above means renaming it here.
        if (x.key == "boards" || x.key == "boards_open") x.decimals = 0;
    }
    return h;
}

std::string From(const Report& r) { return records::LocalText(r.filter.since, false); }
// An `until` of 0 stands for a period with no end set.
std::string To(const Report& r) { return r.filter.until ? records::LocalText(r.filter.until, false) : "now"; }

namespace {

// The order has to match tallyHeading: attempts, passed, failed, interrupted, yield. Tables puts
// these cells after a row's own leading columns.
std::vector<Cell> tallyCells(const Tally& t) {
    return {CountCell(t.attempts), CountCell(t.passed), CountCell(t.failed()), CountCell(t.interrupted),
            PercentCell(t.yield())};
}

// Takes the leading columns by value and appends to that copy, so callers can pass a temporary
// list and add further columns to the result.
std::vector<Cell> tallyHeading(std::vector<Cell> first) {
    for (const char* h : {"attempts", "passed", "failed", "interrupted"}) first.push_back(Heading(h));
    first.push_back(Heading("yield", "%"));
    return first;
}

}  // namespace

// Tables for parts of the report without entries are still returned, with just their heading row;
// only the comparison at the end is left out when there is nothing to compare with. The first
// string of a table is its short name, the second its title.
std::vector<Table> Tables(const Report& r) {
    std::vector<Table> t;
    const Boards& b = r.boards;
    const Tally& a = r.attempts;
    // Times are local for a person and UTC with a "Z" for a program. A period with no end set
    // shows "now" together with the moment in r.end, while its data holds that moment alone.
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
                  {Cell("boards still open"), CountCell(r.openCount)},
                  {Heading("running time", "h"), DecimalCell(r.runningSeconds / 3600.0)},
                  {Cell("boards passed an hour"), DecimalCell(r.boardsPerHour)},
                  {Heading("cycle time median", "s"), DecimalCell(r.cycleMedian)},
                  {Heading("cycle time p95", "s"), DecimalCell(r.cycleP95)}}});
    // Has to come before the next table is pushed, because t.back() is still the summary here. The
    // row is missing when the trail was not checked, so that this can't be mistaken for a result;
    // an empty `first` means whole.
    if (r.trail.checked)
        t.back().rows.push_back({Cell("trail"), r.trail.first.empty()
                                                    ? Cell("whole (" + std::to_string(r.trail.entries) + " entries)", "whole")
                                                    : Cell("NOT WHOLE: " + r.trail.first, "not whole")});
    Table steps{"steps", "Failures by step", {{Heading("failing step"), Heading("failures"), Heading("share", "%")}}};
    // The share is of the failed attempts in the whole period: a step with 2 of 8 failures gets 25
    // %.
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
    // Added behind the tally columns, so the matching cell must be the last one pushed in the loop
    // below.
    portHeading.push_back(Heading("stands out"));
    Table ports{"ports", "Ports", {portHeading}};
    for (const auto& p : r.ports) {
        ports.rows.push_back({Cell(p.station), Cell(p.port)});
        for (auto& c : tallyCells(p.tally)) ports.rows.back().push_back(c);
        const std::optional<double> failedShare = FailedShare(p.tally);
        char chance[32];
        // Two significant digits keep small chances readable where fixed decimals would show 0:
        // 0.00001234 becomes "1.2e-05".
        std::snprintf(chance, sizeof chance, "%.2g", p.chance);
        // The words give the port's own rate, the rest's rate and the chance; the data is a plain
        // yes or no that can be filtered on.
        ports.rows.back().push_back(p.standsOut ? Cell("yes: " + Percent(failedShare) + " failed, the rest of its station " +
                                                           Percent(p.othersRate) + " (chance " + chance + ")",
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
        // Several remarks share one cell, parted by "; ", so the number of columns doesn't depend
        // on how many there are.
        for (const std::string& s : p.slower) slower += (slower.empty() ? "" : "; ") + s;
        times.rows.push_back({Cell(p.station), Cell(p.port), CountCell(p.attempts)});
        // Fills the columns from resets to CRC check, so `seconds` must hold four values in that
        // order; a fifth would push the MAC time and the remarks out of their columns.
        for (double seconds : p.seconds) times.rows.back().push_back(DecimalCell(seconds));
        // With no attempt that wrote a MAC there is no mean, and a dash is shown rather than 0
        // seconds.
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
    // With no run-out date known, the person sees a dash and the data stays empty. The low mark is
    // blank for a healthy pool on screen, but an explicit "no" in the data.
    for (const auto& p : r.pools)
        pools.rows.push_back({Cell(p.name), CountCell(p.size), CountCell(p.used), CountCell(p.spent), CountCell(p.writing),
                              CountCell(p.free), CountCell(p.takenInPeriod), DecimalCell(p.perDay),
                              Cell(p.runsOut.empty() ? "-" : p.runsOut, p.runsOut),
                              Cell(p.low ? "LOW" : "", p.low ? "yes" : "no")});
    t.push_back(pools);
    // Each hour in local time as the page shows it, with its offset, and in UTC.
    Table hours{"hours", "Attempts each hour", {tallyHeading({Heading("hour"), Heading("hour UTC")})}};
    for (const auto& h : r.hours) {
        hours.rows.push_back({Cell(records::LocalText(h.start, false)), Cell(records::UtcText(h.start) + "Z")});
        for (auto& c : tallyCells(h.tally)) hours.rows.back().push_back(c);
    }
    t.push_back(hours);
    Table days{"days", "Each day",
               {{Heading("day"), Heading("boards"), Heading("first-pass yield", "%"), Heading("final yield", "%"),
                 Heading("attempts"), Heading("passed"), Heading("failed"), Heading("interrupted")}}};
    // The cells are listed one by one instead of coming from tallyCells, because this table has no
    // column for the yield of the attempts; the two yields here are of boards.
    for (const auto& d : r.days)
        days.rows.push_back({Cell(d.day), CountCell(d.boards.count), PercentCell(d.boards.firstPassYield()),
                             PercentCell(d.boards.finalYield()), CountCell(d.attempts.attempts), CountCell(d.attempts.passed),
                             CountCell(d.attempts.failed()), CountCell(d.attempts.interrupted)});
    t.push_back(days);
    Table shifts{"shifts", "Each shift",
                 {{Heading("shift"), Heading("boards"), Heading("first-pass yield", "%"), Heading("final yield", "%"),
                   Heading("attempts"), Heading("passed"), Heading("failed"), Heading("interrupted"), Heading("yield", "%"),
                   Heading("running", "h"), Heading("passed an hour")}}};
    // Running time comes in seconds: 5400 are shown as 1.5 h, with the unit left out of the data.
    for (const auto& s : r.shifts)
        shifts.rows.push_back({Cell(s.name), CountCell(s.boards.count), PercentCell(s.boards.firstPassYield()),
                               PercentCell(s.boards.finalYield()), CountCell(s.attempts.attempts), CountCell(s.attempts.passed),
                               CountCell(s.attempts.failed()), CountCell(s.attempts.interrupted),
                               PercentCell(s.attempts.yield()),
                               Cell(Decimal(s.runningSeconds / 3600.0) + " h", Decimal(s.runningSeconds / 3600.0)),
                               DecimalCell(s.boardsPerHour)});
    t.push_back(shifts);
    Table open{"open",
               "Boards still open (their last attempt did not pass), for rework",
               {{Heading("serial"), Heading("last attempt"), Heading("station"), Heading("port"), Heading("result"),
                 Heading("failing step")}}};
    // A board without a serial is shown as "(none)", but its data stays empty so that the words
    // can't pass for a serial. The start time is kept as recorded in the data and turned into
    // local time for the person.
    for (const auto& o : r.open)
        open.rows.push_back({Cell(o.serial.empty() ? "(none)" : o.serial, o.serial), Cell(records::LocalOfUtc(o.started), o.started),
                             Cell(o.station), Cell(o.port), Cell(o.result), Cell(o.step)});
    t.push_back(open);
    if (r.before) {
        // From here to the end of the block b is the earlier report and hides the Boards b used
        // further up.
        const Report& b = *r.before;
        Table against{"against", "Against the period before (" + From(b) + " to " + To(b) + ")",
                      {{Heading("figure"), Heading("this period"), Heading("the period before"), Heading("change")}}};
        for (const Headline& h : Headlines(r)) {
            // Formats the present and the earlier figure alike, as a percentage or with the
            // headline's own number of decimals, so the two columns can be compared directly.
            auto value = [&](std::optional<double> v) {
                return h.percent ? PercentCell(v) : Cell(Decimal(v, h.decimals), v ? Decimal(v, h.decimals) : "");
            };
            against.rows.push_back({Cell(h.name), value(h.now), value(h.before), ChangeCell(h)});
        }
        t.push_back(against);
    }
    return t;
}

}  // namespace report
