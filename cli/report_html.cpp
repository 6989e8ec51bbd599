/*
 * Builds the report page as one string, section by section, from a finished records::Report. Small
 * helpers turn numbers and text into escaped fragments, bars() and lines() turn series into SVG
 * figures, table() makes the tables, and ReportHtml() joins the pieces in page order. The helpers
 * keep no state, but ReportHtml() reuses its label, value and row vectors from section to section,
 * so they have to be cleared before the next one fills them. Sorting is left to the report: the
 * step chart and the cycle-time histogram take its lists in the order given.
 */
#include "cli/report_html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "records/period.h"

namespace cli {
namespace {

using records::Report;

// The result fits both element text and quoted attributes, since both kinds of quote are replaced.
// Line breaks, tabs and other control characters become a space, so a name stays on one line.
std::string esc(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            case '\'': o += "&#39;"; break;
            default:
                // The cast matters where char is signed: the bytes of a UTF-8 character would be
                // negative there, count as below 0x20 and be turned into spaces.
                if (static_cast<unsigned char>(c) < 0x20) o += ' ';
                else o += c;
        }
    }
    return o;
}

// Rounds to the given number of decimals: 12.34 gives "12.3", and with 0 decimals "12". Output
// beyond 31 characters is cut by snprintf.
std::string num(double v, int decimals = 1) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// A whole of 0 gives "-" instead of a division by zero. 1 of 3 gives "33.3 %"; without the casts
// the division would drop the fraction.
std::string pct(long long part, long long whole) {
    return whole ? num(100.0 * static_cast<double>(part) / static_cast<double>(whole)) + " %" : "-";
}

// These go into fill, stroke and style attributes without esc(), so they must stay plain CSS
// colours.
const char* const kPass = "#2e7d32";
const char* const kFail = "#c62828";
const char* const kLine = "#1565c0";

// A round top for an axis of counts: 5, or 1, 2 or 5 times a power of ten
// above that, and the divisions that give round steps (0.5 x 2, else 5).
double niceTop(double v) {
    // The floor of 5 also covers a chart of zeros: log10 never sees 0, and the callers never
    // divide by a top of 0.
    if (v <= 5) return 5;
    // The power of ten at or below v. For 37 it is 10, and the loop tries 10, 20, 50 and returns
    // 50.
    const double p = std::pow(10.0, std::floor(std::log10(v)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= v) return m * p;
    // Factor 10 normally reaches v; this is the way out when rounding in log10 or pow leaves the
    // product a trace too small.
    return 10 * p;
}
// Chosen so that axis labels, printed without decimals, are whole: a top of 20 gives 4 steps of 5,
// 50 gives 5 of 10, 5 gives 5 of 1. The top must be above 0.
int divisions(double top) {
    const double mantissa = top / std::pow(10.0, std::floor(std::log10(top)));
    // The mantissa comes out of pow and a division, so it is compared with a tolerance rather than
    // for equality.
    return std::fabs(mantissa - 2) < 1e-9 ? 4 : 5;
}

// One value per label, matched by index. bars() uses the colour; lines() ignores it and takes one
// from its own list.
struct Series {
    std::string name, colour;
    std::vector<double> values;
};

// Vertical bars, stacked when several series are given; a label under every
// nth bar so that they never overlap; the axis in `unit`.
std::string bars(const std::string& title, const std::vector<std::string>& labels, const std::vector<Series>& series,
                 const std::string& unit, double fixedTop = 0, const std::vector<double>& line = {}) {
    // Units of the viewBox, not pixels; the page scales the drawing to its width. y grows
    // downwards, so the plot runs from y = 28 at the top to 200 at the base line, with the bottom
    // margin left for the tilted labels.
    const double W = 760, H = 260, left = 50, right = 10, top = 28, bottom = 60;
    double most = 0;
    for (size_t i = 0; i < labels.size(); ++i) {
        // The axis has to hold the whole stack, so the series are summed for each label. A series
        // shorter than the labels counts as 0.
        double sum = 0;
        for (const auto& s : series) sum += i < s.values.size() ? s.values[i] : 0;
        most = std::max(most, sum);
    }
    // A fixed top keeps yields on a 0 to 100 axis whatever the data; counts get a round top above
    // the highest stack.
    const double yTop = fixedTop > 0 ? fixedTop : niceTop(most);
    const double plotW = W - left - right, plotH = H - top - bottom;
    const double slot = labels.empty() ? plotW : plotW / static_cast<double>(labels.size());
    std::string s = "<figure><svg viewBox=\"0 0 " + num(W, 0) + " " + num(H, 0) +
                    "\" role=\"img\" aria-label=\"" + esc(title) + "\"><text x=\"" + num(left, 0) +
                    "\" y=\"16\" class=\"t\">" + esc(title) + "</text>";
    const int parts = divisions(yTop);
    for (int g = 0; g <= parts; ++g) {
        // Division 0 lies on the base line and the last one on the top of the plot.
        const double y = top + plotH - plotH * g / parts;
        s += "<line x1=\"" + num(left, 0) + "\" x2=\"" + num(W - right, 0) + "\" y1=\"" + num(y) + "\" y2=\"" + num(y) +
             "\" class=\"g\"/><text x=\"" + num(left - 4, 0) + "\" y=\"" + num(y + 4) + "\" class=\"a\">" +
             num(yTop * g / parts, 0) + esc(unit) + "</text>";
    }
    // Leaves at least 60 units from one label to the next on the 700 wide plot. 24 bars need 24 *
    // 60 / 700 = 2.06, rounded up, so every third bar is labelled; up to 11 bars are all labelled.
    const size_t every = std::max<size_t>(1, static_cast<size_t>(std::ceil(static_cast<double>(labels.size()) * 60.0 / plotW)));
    for (size_t i = 0; i < labels.size(); ++i) {
        double base = 0;
        // The bar takes 80 % of its slot, with a tenth free on either side.
        const double x = left + slot * static_cast<double>(i) + slot * 0.1;
        for (const auto& se : series) {
            const double v = i < se.values.size() ? se.values[i] : 0;
            // An empty part draws no rectangle and leaves the base of the next part where it was.
            if (v <= 0) continue;
            // Each part stands on the sum of those before it. With a top of 50 and parts of 30 and
            // 10, the first is 103.2 high from y = 96.8, the second 34.4 high from y = 62.4,
            // ending where the first begins.
            const double h = plotH * v / yTop, y = top + plotH - plotH * base / yTop - h;
            s += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(slot * 0.8) + "\" height=\"" +
                 num(h) + "\" fill=\"" + se.colour + "\"><title>" + esc(labels[i] + ": " + se.name + " " +
                                                                       num(v, v == std::floor(v) ? 0 : 1)) +
                 "</title></rect>";
            base += v;
        }
        // The text is turned about its own anchor under the middle of the bar (0.1 + 0.4 of the
        // slot), so the label stays with its bar.
        if (i % every == 0)
            s += "<text x=\"" + num(x + slot * 0.4) + "\" y=\"" + num(top + plotH + 14) + "\" class=\"l\" transform=\"rotate(30 " +
                 num(x + slot * 0.4) + " " + num(top + plotH + 14) + ")\">" + esc(labels[i]) + "</text>";
    }
    // A line over the bars (a Pareto's cumulative share), on a 0-100 % axis.
    if (!line.empty()) {
        // Points sit in the middle of the slots, above the bars. The values are percentages scaled
        // by 100, not by yTop, so 100 % meets the top of the plot whatever the counts are.
        std::string pts;
        for (size_t i = 0; i < line.size(); ++i)
            pts += num(left + slot * (static_cast<double>(i) + 0.5)) + "," + num(top + plotH - plotH * line[i] / 100.0) + " ";
        s += "<polyline points=\"" + pts + "\" fill=\"none\" stroke=\"" + kLine + "\" stroke-width=\"2\"/>";
        s += "<text x=\"" + num(W - right, 0) + "\" y=\"" + num(top - 4) + "\" class=\"a\">100 %</text>";
    }
    s += "</svg><figcaption>";
    for (const auto& se : series)
        s += "<span class=\"k\" style=\"background:" + se.colour + "\"></span>" + esc(se.name) + " ";
    if (!line.empty()) s += "<span class=\"k\" style=\"background:" + std::string(kLine) + "\"></span>cumulative share";
    return s + "</figcaption></figure>\n";
}

// Lines over days (a pool's addresses taken, summed up).
std::string lines(const std::string& title, const std::vector<std::string>& days, const std::vector<Series>& series) {
    // The markup below repeats some of these as literals (760, 240, 50, 750, 46); a change of size
    // or margin has to be made in both places.
    const double W = 760, H = 240, left = 50, right = 10, top = 28, bottom = 50;
    double most = 0;
    for (const auto& s : series)
        for (double v : s.values) most = std::max(most, v);
    const double yTop = niceTop(most), plotW = W - left - right, plotH = H - top - bottom;
    // The first day lies on the left edge and the last on the right, so n days have n - 1 gaps. A
    // single day gets a step of 0 instead of a division by zero.
    const double step = days.size() > 1 ? plotW / static_cast<double>(days.size() - 1) : 0;
    std::string s = "<figure><svg viewBox=\"0 0 760 240\" role=\"img\" aria-label=\"" + esc(title) +
                    "\"><text x=\"50\" y=\"16\" class=\"t\">" + esc(title) + "</text>";
    const int parts = divisions(yTop);
    for (int g = 0; g <= parts; ++g) {
        const double y = top + plotH - plotH * g / parts;
        s += "<line x1=\"50\" x2=\"750\" y1=\"" + num(y) + "\" y2=\"" + num(y) + "\" class=\"g\"/><text x=\"46\" y=\"" +
             num(y + 4) + "\" class=\"a\">" + num(yTop * g / parts, 0) + "</text>";
    }
    // Keeps the axis to 8 labels at most: 30 days give 30 / 8 + 1 = 4, which labels days 0, 4 and
    // so on up to 28.
    const size_t every = std::max<size_t>(1, days.size() / 8 + 1);
    for (size_t i = 0; i < days.size(); i += every)
        s += "<text x=\"" + num(left + step * static_cast<double>(i)) + "\" y=\"" + num(top + plotH + 16) +
             "\" class=\"l\">" + esc(days[i]) + "</text>";
    // The sixth series starts again with the first colour. The legend below takes the same index
    // modulo 5, which keeps lines and legend in step.
    static const char* const colours[] = {"#1565c0", "#6a1b9a", "#ef6c00", "#00838f", "#5d4037"};
    for (size_t k = 0; k < series.size(); ++k) {
        std::string pts;
        for (size_t i = 0; i < series[k].values.size(); ++i)
            pts += num(left + step * static_cast<double>(i)) + "," + num(top + plotH - plotH * series[k].values[i] / yTop) + " ";
        s += "<polyline points=\"" + pts + "\" fill=\"none\" stroke=\"" + colours[k % 5] + "\" stroke-width=\"2\"><title>" +
             esc(series[k].name) + "</title></polyline>";
    }
    s += "</svg><figcaption>";
    for (size_t k = 0; k < series.size(); ++k)
        s += "<span class=\"k\" style=\"background:" + std::string(colours[k % 5]) + "\"></span>" + esc(series[k].name) + " ";
    return s + "</figcaption></figure>\n";
}

// Headings and cells are escaped here, so callers pass raw text; escaping it earlier would show
// the entities. The key goes into the id as it is and must be a plain word. Without rows the
// heading row still appears.
std::string table(const std::vector<std::string>& head, const std::vector<std::vector<std::string>>& rows,
                  const std::string& key = "") {
    std::string s = "<table" + (key.empty() ? "" : " id=\"" + key + "\"") + "><tr>";
    for (const auto& h : head) s += "<th>" + esc(h) + "</th>";
    s += "</tr>";
    for (const auto& r : rows) {
        s += "<tr>";
        for (const auto& c : r) s += "<td>" + esc(c) + "</td>";
        s += "</tr>";
    }
    return s + "</table>\n";
}

}  // namespace

std::string ReportHtml(const Report& r, const std::string& database) {
    const std::string from = records::LocalText(r.filter.since, false);
    // An until of 0 means that the period has no end.
    const std::string to = r.filter.until ? records::LocalText(r.filter.until, false) : "now";
    std::string h =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
        "<meta name=\"viewport\" content=\"width=device-width\"><title>Boards from " +
        esc(from) + " to " + esc(to) +
        "</title><style>"
        "body{font:14px/1.4 system-ui,sans-serif;margin:24px auto;max-width:800px;color:#222}"
        "h1{font-size:20px}h2{font-size:16px;margin-top:28px;border-bottom:1px solid #ddd}"
        "table{border-collapse:collapse;margin:8px 0}td,th{padding:3px 10px;text-align:left;border-bottom:1px solid #eee}"
        "td:not(:first-child){font-variant-numeric:tabular-nums}"
        ".big{display:flex;flex-wrap:wrap;gap:12px}.big div{border:1px solid #ddd;border-radius:6px;padding:8px 14px}"
        ".big b{display:block;font-size:22px}.warn{color:#c62828}"
        "svg{width:100%;height:auto}svg .t{font-weight:bold;font-size:13px}svg .a{font-size:10px;text-anchor:end}"
        "svg .l{font-size:10px}svg .g{stroke:#e5e5e5}figure{margin:12px 0}figcaption{font-size:12px}"
        ".k{display:inline-block;width:10px;height:10px;margin:0 4px 0 10px}"
        "</style></head><body>\n<h1>Boards from " +
        esc(from) + " to " + esc(to) + "</h1>\n<p>" + esc(database) + "</p>\n";
    // Ends the page with its closing tags before the figures and charts, which have nothing to
    // show without attempts.
    if (r.attempts == 0) return h + "<p>No boards in this period.</p></body></html>\n";
    // A number of attempts, and the whole that the step shares below are taken of. The two yields
    // are shares of r.boards instead.
    const long long failed = r.attempts - r.passed;
    h += "<div class=\"big\">";
    // Each entry is the id of the element, then its label and its value. A vector keeps this order
    // on the page, which a map would not.
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> figures = {
        {"boards", {"boards", std::to_string(r.boards)}},
        {"passed", {"passed", std::to_string(r.passed)}},
        {"failed", {"failed", std::to_string(failed)}},
        {"first-pass", {"first-pass yield", pct(r.firstPass, r.boards)}},
        {"final", {"final yield", pct(r.finalPass, r.boards)}},
        {"per-hour", {"boards an hour", num(r.boardsPerHour)}},
        {"cycle-median", {"cycle time median", num(r.cycleMedian) + " s"}},
        {"cycle-p95", {"cycle time p95", num(r.cycleP95) + " s"}}};
    for (const auto& [key, f] : figures)
        h += "<div>" + esc(f.first) + "<b id=\"" + key + "\">" + esc(f.second) + "</b></div>";
    h += "</div>\n";
    // The report decides which ports stand out; this prints the warning. othersRate is a fraction,
    // so 0.04 is shown as "4.0 %".
    for (const auto& p : r.ports)
        if (p.standsOut)
            h += "<p class=\"warn\">Check the fixture: " + esc(p.station) + " port " + esc(p.port) + " failed " +
                 pct(p.tally.failed(), p.tally.attempts) + " of its boards, the rest of its station " +
                 num(100 * p.othersRate) + " %.</p>\n";

    h += "<h2>Boards an hour</h2>\n";
    std::vector<std::string> labels;
    Series pass{"passed", kPass, {}}, fail{"failed", kFail, {}};
    // Hours are drawn when the report has them, otherwise the same two series are built from its
    // days.
    if (!r.hours.empty()) {
        for (const auto& x : r.hours) {
            // Shortens the label: a text such as "2024-03-05 14:00" becomes "03-05 14:00". substr
            // throws if the text has fewer than 5 characters.
            labels.push_back(records::LocalText(x.start, false).substr(5, 11));
            pass.values.push_back(static_cast<double>(x.passed));
            fail.values.push_back(static_cast<double>(x.failed));
        }
        h += bars("Boards each hour", labels, {pass, fail}, "");
    } else {
        for (const auto& d : r.days) {
            labels.push_back(d.day);
            pass.values.push_back(static_cast<double>(d.tally.passed));
            fail.values.push_back(static_cast<double>(d.tally.failed()));
        }
        h += bars("Boards each day", labels, {pass, fail}, "");
    }

    h += "<h2>Yield</h2>\n";
    labels.clear();
    Series yield{"yield", kPass, {}};
    for (const auto& d : r.days) {
        labels.push_back(d.day);
        yield.values.push_back(100.0 * d.tally.yield());
    }
    h += bars("Yield each day", labels, {yield}, "%", 100);
    // The labels and values of the days must go before the ports are added, or the chart would mix
    // both.
    labels.clear();
    yield.values.clear();
    for (const auto& p : r.ports) {
        labels.push_back(p.station + " " + p.port);
        yield.values.push_back(100.0 * p.tally.yield());
    }
    h += bars("Yield of each station and port", labels, {yield}, "%", 100);

    h += "<h2>Failures by step</h2>\n";
    labels.clear();
    Series count{"failures", kFail, {}};
    std::vector<double> cumulative;
    // Running sum for the cumulative line. With 10 failed attempts and steps of 6, 3 and 1 the
    // line reads 60, 90 and 100 %. The steps are not sorted here; the chart's "most first" rests
    // on the order in the report.
    double sum = 0;
    std::vector<std::vector<std::string>> stepRows;
    for (const auto& s : r.steps) {
        // A name above 28 bytes is cut to 27 and "~" to fit under the chart; the table keeps it
        // whole.
        labels.push_back(s.name.size() > 28 ? s.name.substr(0, 27) + "~" : s.name);
        count.values.push_back(static_cast<double>(s.attempts));
        sum += static_cast<double>(s.attempts);
        cumulative.push_back(100.0 * sum / static_cast<double>(failed));
        stepRows.push_back({s.name, std::to_string(s.attempts), pct(s.attempts, failed)});
    }
    if (!r.steps.empty()) h += bars("Failures by step, most first", labels, {count}, "", 0, cumulative);
    h += table({"failing step", "failures", "share"}, stepRows, "steps");

    h += "<h2>Cycle time</h2>\n";
    if (!r.cycles.empty()) {
        // Takes the list as sorted ascending: the first is the shortest time, the last the
        // longest. A time below lo would give a negative index further down.
        const double lo = r.cycles.front(), hi = r.cycles.back();
        const int bins = 20;
        // The lower limit of 0.1 s avoids a division by zero when the times are equal, and keeps
        // bin labels with one decimal apart.
        const double width = std::max((hi - lo) / bins, 0.1);
        std::vector<double> counts(bins, 0);
        // The longest time falls just past the last bin and is put into it: from 10 to 30 s the
        // width is 1, and 30 gives index 20, held at 19.
        for (double c : r.cycles) counts[std::min(bins - 1, static_cast<int>((c - lo) / width))] += 1;
        labels.clear();
        for (int i = 0; i < bins; ++i) labels.push_back(num(lo + width * i) + " s");
        h += bars("Passed boards by cycle time", labels, {{"boards", kLine, counts}}, "");
    }

    h += "<h2>Stations and ports</h2>\n";
    std::vector<std::vector<std::string>> rows;
    for (const auto& s : r.stations)
        rows.push_back({s.name, std::to_string(s.attempts), std::to_string(s.passed), std::to_string(s.failed()),
                        pct(s.passed, s.attempts)});
    h += table({"station", "attempts", "passed", "failed", "yield"}, rows, "stations");
    rows.clear();
    for (const auto& p : r.ports)
        rows.push_back({p.station, p.port, std::to_string(p.tally.attempts), std::to_string(p.tally.passed),
                        std::to_string(p.tally.failed()), pct(p.tally.passed, p.tally.attempts),
                        p.standsOut ? "stands out" : ""});
    h += table({"station", "port", "attempts", "passed", "failed", "yield", ""}, rows, "ports");

    h += "<h2>Images</h2>\n";
    rows.clear();
    // The first 16 digits are enough to tell images apart in a table; substr takes a shorter text
    // whole.
    for (const auto& i : r.images)
        rows.push_back({i.name, i.sha256.substr(0, 16), std::to_string(i.tally.attempts), std::to_string(i.tally.passed),
                        pct(i.tally.passed, i.tally.attempts)});
    h += table({"image", "SHA-256", "attempts", "passed", "yield"}, rows, "images");

    if (!r.pools.empty()) {
        h += "<h2>MAC address pools</h2>\n";
        rows.clear();
        std::vector<Series> use;
        // Used as a sorted set of the days on which any pool gave out addresses, so that the pools
        // share one axis. The order is that of the text, and the bool carries nothing.
        std::map<std::string, bool> dayset;
        for (const auto& p : r.pools)
            for (const auto& d : p.takenByDay) dayset[d.first] = true;
        std::vector<std::string> days;
        for (const auto& d : dayset) days.push_back(d.first);
        for (const auto& p : r.pools) {
            rows.push_back({p.name, std::to_string(p.free), std::to_string(p.takenInPeriod), num(p.perDay),
                            p.runsOut.empty() ? "-" : p.runsOut});
            Series s{p.name, "", {}};
            double total = 0;
            // Looking up a day that the pool lacks adds it with 0, so its total stays level there:
            // 5, nothing and 2 give 5, 5 and 7. Each pool thus has one value for every day on the
            // axis.
            std::map<std::string, long long> byDay(p.takenByDay.begin(), p.takenByDay.end());
            for (const auto& d : days) {
                total += static_cast<double>(byDay[d]);
                s.values.push_back(total);
            }
            use.push_back(s);
        }
        // A single day would make no line, so just the table is shown.
        if (days.size() > 1) h += lines("Addresses taken, summed up", days, use);
        h += table({"pool", "free", "taken in the period", "a day", "runs out"}, rows, "pools");
    }
    return h + "</body></html>\n";
}

}  // namespace cli
