// The report as one HTML page: the headline figures as tiles, the
// warnings (a port that stands out, a pool running low), plots and the
// tables. No script and a policy that forbids fetching anything.
#include <map>

#include "records/period.h"
#include "report/plot.h"
#include "report/render.h"
#include "report/tables.h"

namespace report {
namespace {

// Row 0 holds the headings and becomes th, the rest td. hide lists column indexes from 0, left out
// of the headings and the body alike so that the columns still line up. Cell texts are escaped
// here, so callers pass them plain; t.name goes into the id as it is and has to be fit for one.
std::string table(const Table& t, const std::vector<size_t>& hide = {}) {
    std::string s = "<table id=\"" + t.name + "\">";
    for (size_t r = 0; r < t.rows.size(); ++r) {
        s += "<tr>";
        for (size_t c = 0; c < t.rows[r].size(); ++c) {
            bool hidden = false;
            for (size_t h : hide) hidden = hidden || h == c;
            if (hidden) continue;
            const char* tag = r == 0 ? "th" : "td";
            s += std::string("<") + tag + ">" + Escaped(t.rows[r][c].text) + "</" + tag + ">";
        }
        s += "</tr>";
    }
    return s + "</table>\n";
}

// An unknown name gives the first table instead of an error, so a mistyped name shows the wrong
// table under a heading. The list must not be empty, and the reference lasts as long as the list
// does.
const Table& named(const std::vector<Table>& all, const std::string& name) {
    for (const Table& t : all)
        if (t.name == name) return t;
    return all.front();
}

// A percentage for the plots, 0 when there is nothing to divide by: share(3, 4) is 75, share(0, 0)
// is 0. The yields of the model are fractions instead.
double share(long long part, long long whole) {
    return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0;
}

// words and value are escaped here, but below is put in as markup, because change() passes a
// finished small element. Whoever fills below has to escape its text first.
std::string tile(const std::string& id, const std::string& words, const std::string& value, const std::string& below = "") {
    return "<div>" + Escaped(words) + "<b id=\"" + id + "\">" + Escaped(value) + "</b>" + below + "</div>";
}

}  // namespace

// Builds the page from top to bottom in one string, so the order of the statements is the order on
// the page. It works from the finished report and reads no records itself.
std::string Html(const Report& r, const std::string& database) {
    const std::string period = "Boards from " + Escaped(From(r)) + " to " + Escaped(To(r));
    // The policy blocks every kind of source except inline styles, which is why the whole style
    // sheet stands in the head and the plots have to be part of the page. A linked font, image or
    // script added later would not load.
    std::string h =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
        "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
        period +
        "</title><style>"
        "body{font:14px/1.4 system-ui,sans-serif;margin:24px auto;max-width:800px;color:#222}"
        "h1{font-size:20px}h2{font-size:16px;margin-top:28px;border-bottom:1px solid #ddd}"
        "table{border-collapse:collapse;margin:8px 0}td,th{padding:3px 10px;text-align:left;border-bottom:1px solid #eee}"
        "td:not(:first-child){font-variant-numeric:tabular-nums}"
        ".big{display:flex;flex-wrap:wrap;gap:12px}.big div{border:1px solid #ddd;border-radius:6px;padding:8px 14px}"
        ".big b{display:block;font-size:22px}.big small{display:block;font-size:11px;color:#555}.warn{color:#c62828}.def{font-size:12px;color:#555;margin:2px 0}"
        "td:not(:last-child){white-space:nowrap}svg{width:100%;height:auto;overflow:visible}svg .e{text-anchor:end}svg .m{text-anchor:middle}svg .t{font-weight:bold;font-size:13px}svg .a{font-size:10px;text-anchor:end}"
        "svg .r{font-size:10px}svg .l{font-size:10px}svg .g{stroke:#e5e5e5}figure{margin:12px 0}figcaption{font-size:12px}"
        ".k{display:inline-block;width:10px;height:10px;margin:0 4px 0 10px}"
        "</style></head><body>\n<h1>" +
        period + "</h1>\n<p>" + Escaped(database) + "</p>\n";
    // Stands before the return for an empty period, so a pool running low is reported even when no
    // board was tried.
    for (const auto& p : r.pools)
        if (p.low) h += "<p class=\"warn\" id=\"low-" + Escaped(p.name) + "\">" + Escaped(LowStockWarning(p)) + ".</p>\n";
    // This return closes the page by itself, and everything below may count on at least one
    // attempt.
    if (r.attempts.attempts == 0) return h + "<p>No boards in this period.</p></body></html>\n";
    const Boards& b = r.boards;
    const Tally& a = r.attempts;
    // The headline figures, each with its change against the period before when asked.
    const std::vector<Headline> headlines = Headlines(r);
    // Finds a headline by its key and gives its change as markup. Without an earlier period, or
    // with a key that Headlines() does not give, the result is empty and the tile just lacks its
    // small line, so a renamed key goes unnoticed.
    auto change = [&](const std::string& key) {
        if (!r.before) return std::string();
        for (const Headline& x : headlines)
            if (x.key == key) return "<small>" + Escaped(ChangeCell(x).text) + " against before</small>";
        return std::string();
    };
    h += "<div class=\"big\">" + tile("boards", "boards", std::to_string(b.count), change("boards")) +
         tile("boards-passed", "boards passed", std::to_string(b.passed)) +
         tile("boards-failed", "boards failed", std::to_string(b.failed())) +
         tile("open", "boards still open", std::to_string(r.openCount), change("boards_open")) +
         tile("first-pass", "first-pass yield", Percent(b.firstPassYield()), change("first_pass_yield")) +
         tile("final", "final yield", Percent(b.finalYield()), change("final_yield")) +
         tile("attempts", "attempts", std::to_string(a.attempts)) +
         tile("attempts-failed", "attempts failed", std::to_string(a.failed())) +
         tile("yield", "yield of the attempts", Percent(a.yield()), change("yield"));
    // Interrupted attempts get a tile when there are some; the same test decides below whether the
    // plots get a third series.
    if (a.interrupted) h += tile("attempts-interrupted", "attempts interrupted", std::to_string(a.interrupted));
    // The running time is kept in seconds and shown in hours: 5400 s reads as 1.5 h.
    h += tile("per-hour", "boards passed an hour", Decimal(r.boardsPerHour), change("boards_passed_per_hour")) +
         tile("running", "running time", Decimal(r.runningSeconds / 3600.0) + " h") +
         tile("cycle-median", "cycle time median", Decimal(r.cycleMedian) + " s", change("cycle_median_s")) +
         tile("cycle-p95", "cycle time p95", Decimal(r.cycleP95) + " s") + "</div>\n";
    h += "<p class=\"def\">" + Escaped(kFirstPassMeans) + "<br>" + Escaped(kFinalMeans) + "<br>" + Escaped(kYieldMeans) +
         "<br>" + Escaped(kPaceMeans) + "</p>\n";
    // Made once and searched by name for each section. Sections for optional data test that data
    // first, so that named() is not asked for a table that may be absent.
    const std::vector<Table> all = Tables(r);
    if (r.before) h += "<h2>" + Escaped(named(all, "against").title) + "</h2>\n" + table(named(all, "against"));
    // standsOut was settled when the report was made, by StandsOut() against the other ports of
    // the same station; here it is just put into words.
    for (const auto& p : r.ports)
        if (p.standsOut)
            h += "<p class=\"warn\">Check the fixture: " + Escaped(p.station) + " port " + Escaped(p.port) + " failed " +
                 Percent(FailedShare(p.tally)) + " of its boards, the rest of its station " + Percent(p.othersRate) + ".</p>\n";
    for (const auto& p : r.stepTimes)
        for (const std::string& slower : p.slower)
            h += "<p class=\"warn\">Check the fixture: " + Escaped(p.station) + " port " + Escaped(p.port) +
                 " is slower at " + Escaped(slower) + ".</p>\n";
    // A trail that was not checked gets no line at all, so silence does not mean it is whole. The
    // first problem is quoted, so the count in brackets is one less: 3 problems read as the first
    // and 2 more.
    if (r.trail.checked)
        h += r.trail.problems > 0
                 ? "<p class=\"warn\" id=\"trail\">The trail is not whole for this period: " + Escaped(r.trail.first) +
                       (r.trail.problems > 1 ? " (and " + std::to_string(r.trail.problems - 1) + " more)" : "") +
                       "; vesk-cli records verify says more.</p>\n"
                 : "<p class=\"def\" id=\"trail\">The trail of the period is whole as a chain: each of its " +
                       std::to_string(r.trail.entries) +
                       " entries follows from the one before, none is missing; its rows are not compared (vesk-cli"
                       " records verify --since compares them).</p>\n";

    // Attempts over time, by outcome.
    BarPlot time;
    // The three series are filled side by side with the labels, one value each per hour or day, so
    // that the same index means the same time in all of them.
    Series pass{"passed", kPassColour, {}}, fail{"failed", kFailColour, {}}, stop{"interrupted", kInterruptedColour, {}};
    auto outcomes = [&](const std::string& label, const Tally& t) {
        time.labels.push_back(label);
        pass.values.push_back(static_cast<double>(t.passed));
        fail.values.push_back(static_cast<double>(t.failed()));
        stop.values.push_back(static_cast<double>(t.interrupted));
    };
    // The model leaves hours empty when the first and last hour lie 744 hours (31 days) or more
    // apart; such a period is drawn by day.
    if (!r.hours.empty()) {
        time.title = "Attempts each hour";
        // Cuts the first five characters and keeps eleven: a text such as 2024-03-05 14:00 becomes
        // 03-05 14:00.
        for (const auto& x : r.hours) outcomes(records::LocalText(x.start, false).substr(5, 11), x.tally);
    } else {
        time.title = "Attempts each day";
        for (const auto& d : r.days) outcomes(d.day, d.attempts);
    }
    // The series are copied into the plot here, so their values have to be complete by now; a
    // later push_back would not be drawn.
    time.series = {pass, fail};
    if (a.interrupted) time.series.push_back(stop);
    h += "<h2>" + Escaped(time.title) + "</h2>\n" + Bars(time);

    h += "<h2>Yield</h2>\n";
    // The braces fill BarPlot by position, so a field added or moved in that type shifts the
    // meaning of each such list on this page.
    BarPlot days{"Yield of the boards tried each day", {}, {}, {}, "%", 100, true, {}, {}};
    Series firstPass{"first-pass yield", kLineColour, {}}, final_{"final yield", kPassColour, {}};
    for (const auto& d : r.days) {
        days.labels.push_back(d.day);
        // The yield is a fraction, so 0.95 is drawn as 95. A day whose boards were all interrupted
        // has no yield and is drawn as 0.
        firstPass.values.push_back(100 * d.boards.firstPassYield().value_or(0));
        final_.values.push_back(100 * d.boards.finalYield().value_or(0));
    }
    days.series = {firstPass, final_};
    h += Bars(days) + "<p class=\"def\">" + Escaped(kFirstPassMeans) + "<br>" + Escaped(kFinalMeans) + "</p>\n";
    // Each port as a whole bar, passed, failed and interrupted: a port at
    // 0 % is a red bar, not a gap.
    BarPlot ports{"Attempts of each port, passed and failed (over each bar: passed/failed, /interrupted)", {}, {}, {}, "%", 100,
                  false, {}, {}};
    // The station's name goes before a port's label when the report has more than one station.
    // Comparing each port with the first is enough to tell, and with no ports the loop does not
    // reach front().
    bool stations = false;
    for (const auto& p : r.ports) stations = stations || p.station != r.ports.front().station;
    Series portPass{"passed", kPassColour, {}}, portFail{"failed", kFailColour, {}}, portStop{"interrupted", kInterruptedColour, {}};
    for (const auto& p : r.ports) {
        ports.labels.push_back((stations ? p.station + " " : "") + p.label);
        // The full port name and its attempts go with the shortened label, which may be just the
        // end of the name.
        ports.names.push_back(p.station + " " + p.port + " (" + std::to_string(p.tally.attempts) + " attempts)");
        portPass.values.push_back(share(p.tally.passed, p.tally.attempts));
        portFail.values.push_back(share(p.tally.failed(), p.tally.attempts));
        portStop.values.push_back(share(p.tally.interrupted, p.tally.attempts));
        // Read with the heights in per cent: 8 passed, 1 failed and 1 interrupted give 8/1/1 over
        // bars of 80, 10 and 10; with none interrupted the third part is dropped.
        ports.notes.push_back(std::to_string(p.tally.passed) + "/" + std::to_string(p.tally.failed()) +
                              (p.tally.interrupted ? "/" + std::to_string(p.tally.interrupted) : ""));
    }
    ports.series = {portPass, portFail};
    if (a.interrupted) ports.series.push_back(portStop);
    h += Bars(ports);

    h += "<p class=\"def\">" + Escaped(kStandsOutMeans) + "</p>\n";
    if (!r.shifts.empty()) h += "<h2>Each shift</h2>\n" + table(named(all, "shifts"));
    h += "<h2>Failures by step</h2>\n";
    if (!r.steps.empty()) {
        // The single series is made empty in the braces and filled through series[0] in the loop.
        BarPlot steps{"Failures by step, most first", {}, {}, {{"failures", kFailColour, {}}}, "", 0, false, {}, {}};
        std::vector<std::string> names;
        double sum = 0;
        for (const auto& s : r.steps) {
            names.push_back(s.name);
            steps.series[0].values.push_back(static_cast<double>(s.attempts));
            sum += static_cast<double>(s.attempts);
            // A running total against all failed attempts. The steps come sorted by failures, so
            // counts of 6, 3 and 1 out of 10 give 60, 90 and 100.
            steps.cumulative.push_back(share(static_cast<long long>(sum), a.failed()));
        }
        // Names of up to 30 bytes stay whole. Longer ones keep an end of at most 29 bytes behind
        // an ellipsis, numbered #1, #2 if they still look alike; the full names go along in
        // steps.names.
        steps.labels = DistinctLabels(names, 30);
        steps.names = names;
        h += Bars(steps);
    }
    // Outside the test, so the table follows the heading even when no step failed.
    h += table(named(all, "steps"));

    h += "<h2>Cycle time</h2>\n";
    if (!r.cycles.empty()) {
        BarPlot cycle{"Passed attempts by cycle time", {}, {}, {{"attempts", kLineColour, {}}}, "", 0, false, {}, {}};
        for (const Bin& bin : Histogram(r.cycles, "s")) {
            cycle.labels.push_back(bin.label);
            cycle.series[0].values.push_back(bin.count);
        }
        h += Bars(cycle);
    }

    h += "<h2>Stations and ports</h2>\n" + table(named(all, "stations")) + table(named(all, "ports"));
    h += "<h2>Images</h2>\n";
    // A copy, because its cells are shortened next while the tables in all stay as they were made.
    Table images = named(all, "images");
    // Starts at 1 to leave the heading alone. resize() cuts the second column to 16 characters,
    // but would fill a shorter text up with null characters, so the cells must have at least 16.
    for (size_t i = 1; i < images.rows.size(); ++i) images.rows[i][1].text.resize(16);
    h += table(images);
    if (!r.jobs.empty()) h += "<h2>Released jobs</h2>\n" + table(named(all, "jobs"));
    if (!r.stepTimes.empty()) h += "<h2>Where the time goes</h2>\n" + table(named(all, "times"));

    if (!r.pools.empty()) {
        h += "<h2>MAC address pools</h2>\n";
        BarPlot use{"Each pool's addresses", {}, {}, {}, "", 0, false, {}, {}};
        Series used{"used", kPassColour, {}}, spent{"spent", kFailColour, {}}, writing{"being written", "#ef6c00", {}},
            free{"free", "#90caf9", {}};
        for (const auto& p : r.pools) {
            use.labels.push_back(p.low ? p.name + " (low)" : p.name);
            used.values.push_back(static_cast<double>(p.used));
            spent.values.push_back(static_cast<double>(p.spent));
            writing.values.push_back(static_cast<double>(p.writing));
            free.values.push_back(static_cast<double>(p.free));
        }
        use.series = {used, spent, writing, free};
        h += Bars(use);
        // The map serves as a sorted set of the days on which some pool gave out addresses, so
        // that all the lines share one axis.
        std::map<std::string, bool> dayset;
        for (const auto& p : r.pools)
            for (const auto& d : p.takenByDay) dayset[d.first] = true;
        std::vector<std::string> dayList;
        for (const auto& d : dayset) dayList.push_back(d.first);
        std::vector<Series> taken;
        for (const auto& p : r.pools) {
            Series s{p.name, "", {}};
            double total = 0;
            // Looking up a day on which this pool gave out nothing yields 0, so its line runs
            // level there: 5, none and 3 taken become 5, 5 and 8.
            std::map<std::string, long long> byDay(p.takenByDay.begin(), p.takenByDay.end());
            for (const auto& d : dayList) {
                total += static_cast<double>(byDay[d]);
                s.values.push_back(total);
            }
            taken.push_back(s);
        }
        // One day would be a single point, so the plot needs two; the table follows either way.
        if (dayList.size() > 1) h += Lines("Addresses taken, summed up", dayList, taken);
        h += table(named(all, "pools"));
    }
    // Last, as it may be long: the rework list.
    if (!r.open.empty())
        h += "<h2 id=\"open-boards\">Boards still open (" + std::to_string(r.openCount) +
             (r.openCount > static_cast<long long>(r.open.size()) ? ", the latest " + std::to_string(r.open.size()) + " listed" : "") +
             ")</h2>\n" + table(named(all, "open"));
    return h + "</body></html>\n";
}

}  // namespace report
