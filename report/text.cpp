// The report on a terminal and as CSV: the headline figures in sentences,
// then the tables.
#include "jobs/failure_text.h"
#include "report/plain.h"
#include "report/render.h"
#include "report/tables.h"

namespace report {
namespace {

std::string shown(const std::string& s) { return jobs::escapeForScreen(s, true); }

// The caller passes both wordings whole, so a verb can go with the noun: 1 with "board is" and
// "boards are" gives "1 board is", and 0 takes the plural.
std::string count(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "10 passed, 4 failed, 1 interrupted" (interrupted only when some were).
std::string outcomes(long long passed, long long failed, long long interrupted) {
    return std::to_string(passed) + " passed, " + std::to_string(failed) + " failed" +
           (interrupted ? ", " + std::to_string(interrupted) + " interrupted" : "");
}

}  // namespace

std::string LowStockWarning(const Report::Pool& p) {
    // An empty string stands for a pool that is not low, so a caller that adds a newline has to
    // test for it first, as Text does.
    if (!p.low) return "";
    return "pool " + shown(p.name) + " is running low: " + count(p.free, "address", "addresses") + " free of " +
           std::to_string(p.size) + (p.runsOut.empty() ? "" : ", out on " + p.runsOut + " at this period's rate");
}

std::string Text(const Report& r, const std::string& database) {
    std::string t = "Boards from " + From(r) + " to " + To(r) + " in " + shown(database) + "\n";
    // These come before the check for attempts below, so a pool running low is reported even for a
    // period in which no board was run.
    for (const auto& p : r.pools)
        if (p.low) t += LowStockWarning(p) + "\n";
    if (r.attempts.attempts == 0) return t + "(no boards in this period)\n";
    const Boards& b = r.boards;
    const Tally& a = r.attempts;
    t += count(b.count, "board", "boards") + ", by each one's last attempt: " + outcomes(b.passed, b.failed(), b.interrupted) +
         "\n";
    t += count(a.attempts, "attempt", "attempts") + ": " + outcomes(a.passed, a.failed(), a.interrupted) + "\n";
    t += "first-pass yield " + Percent(b.firstPassYield()) + ", final yield " + Percent(b.finalYield()) + " (" +
         count(b.retried, "board", "boards") + " tried more than once)\n";
    // The first piece has to be a std::string: a literal plus a const char* would add two pointers
    // and not compile.
    t += "  " + std::string(kFirstPassMeans) + "\n  " + kFinalMeans + "\n  " + kYieldMeans + "\n";
    // An empty boardsPerHour chooses the other sentence, which gives the running time in minutes:
    // 600 seconds read "10.0 min".
    if (r.boardsPerHour)
        t += Decimal(r.boardsPerHour) + " boards passed an hour over " + Decimal(r.runningSeconds / 3600.0) +
             " h of running;";
    else
        t += "no pace: boards were run for " + Decimal(r.runningSeconds / 60.0) + " min, under a quarter hour;";
    t += " cycle time median " + Decimal(r.cycleMedian) + " s, p95 " + Decimal(r.cycleP95) + " s\n";
    t += "  " + std::string(kPaceMeans) + "\n";
    // Built once and walked twice: the comparison with the period before goes here beside the
    // headline figures, the remaining tables at the end.
    const std::vector<Table> tables = Tables(r);
    for (const Table& table : tables)
        if (table.name == "against") t += table.title + "\n" + TableText(table.text());
    // Problems are tested first, and a trail that was not checked adds no line at all. With 3
    // problems the first is quoted and "(and 2 more)" follows.
    if (r.trail.checked && r.trail.problems > 0)
        t += "the trail is NOT whole for this period: " + shown(r.trail.first) +
             (r.trail.problems > 1 ? " (and " + std::to_string(r.trail.problems - 1) + " more)" : "") +
             "; vesk-cli records verify says more\n";
    else if (r.trail.checked && r.trail.entries == 0)
        t += "the trail has no entry written in this period\n";
    else if (r.trail.checked)
        t += "the trail of the period is whole as a chain: each of its " + count(r.trail.entries, "entry", "entries") +
             " follows from the one before, none is missing; its rows are not compared (vesk-cli records verify"
             " --since compares each record with it)\n";
    for (const auto& p : r.ports)
        if (p.standsOut)
            t += "check the fixture: " + shown(p.station) + " port " + shown(p.port) + " failed " +
                 Percent(FailedShare(p.tally)) + " of its boards, the rest of its station " + Percent(p.othersRate) + "\n";
    // Printed whenever the period has ports, even if none stood out above.
    if (!r.ports.empty()) t += "  " + std::string(kStandsOutMeans) + "\n";
    if (!r.open.empty()) {
        t += count(r.openCount, "board is", "boards are") + " still open (last attempt did not pass):";
        constexpr size_t kShown = 10;
        for (size_t i = 0; i < r.open.size() && i < kShown; ++i) {
            const Report::Open& o = r.open[i];
            t += std::string(i ? "," : "") + " " + shown(o.serial.empty() ? "(no serial)" : o.serial) + " (" + shown(o.station) +
                 " port " + shown(o.port) + ", " + shown(o.step.empty() ? o.result : o.step) + ")";
        }
        // openCount may be larger than the list in r.open. With 250 open and 200 listed, ten are
        // named, then " and 240 more" follows, and the note says that the CSV table has the latest
        // 200.
        if (r.openCount > static_cast<long long>(kShown))
            t += " and " + std::to_string(r.openCount - static_cast<long long>(kShown)) + " more (--csv --table open" +
                 (r.openCount > static_cast<long long>(r.open.size()) ? ": the latest " + std::to_string(r.open.size()) : "") +
                 ")";
        t += "\n";
    }
    for (const auto& p : r.stepTimes)
        for (const std::string& slower : p.slower)
            t += "check the fixture: " + shown(p.station) + " port " + shown(p.port) + " is slower at " + slower + "\n";
    // Taken by value because the text of the images table is shortened below, which must not
    // change the shared tables. Row 0 is the heading, so a table with fewer than 2 rows has
    // nothing to show.
    for (Table table : tables) {
        if (table.name == "summary" || table.name == "hours" || table.name == "days" || table.name == "open" ||
            table.name == "against" ||
            table.rows.size() < 2)
            continue;
        if (table.name == "images")  // on a terminal, an image's SHA-256 by its first 16 digits
            for (size_t i = 1; i < table.rows.size(); ++i) table.rows[i][1].text.resize(16);
        t += "\n" + table.title + "\n" + TableText(table.text());
    }
    return t;
}

// With a name in `only`, *known turns true at the matching table, which tells a wrong name from a
// table that gives no text; it must point at a bool. One table alone is plain CSV without a "#
// name" line, while the full set has that line before each table and an empty line between them.
std::string Csv(const Report& r, const std::string& only, bool toTerminal, bool* known) {
    std::string t;
    *known = only.empty();
    for (const Table& table : Tables(r)) {
        if (!only.empty() && table.name != only) continue;
        *known = true;
        if (only.empty()) t += (t.empty() ? "# " : "\n# ") + table.name + "\n";
        t += CsvText(table.data(), toTerminal);
    }
    return t;
}

}  // namespace report
