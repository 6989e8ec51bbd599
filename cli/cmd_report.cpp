// vesk-cli report: a period of the records as a line manager asks about it,
// on a terminal, as JSON, as CSV tables and as one HTML page with plots.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "cli/commands.h"
#include "cli/job_run.h"
#include "cli/output.h"
#include "cli/records_view.h"
#include "cli/report_html.h"
#include "platform/os/files.h"
#include "run/checks.h"
#include "records/period.h"
#include "records/report.h"

namespace cli {
namespace {

using records::Report;
using Rows = std::vector<std::vector<std::string>>;

std::string number(double v, int decimals = 1) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}
std::string percent(long long part, long long whole) {
    return whole ? number(100.0 * static_cast<double>(part) / static_cast<double>(whole)) + " %" : "-";
}

// Each table of the report, by name, heading first.
std::vector<std::pair<std::string, Rows>> tables(const Report& r) {
    std::vector<std::pair<std::string, Rows>> t;
    t.push_back({"summary",
                 {{"measure", "value"},
                  {"from", records::LocalText(r.filter.since)},
                  {"to", r.filter.until ? records::LocalText(r.filter.until) : "now"},
                  {"boards", std::to_string(r.boards)},
                  {"attempts", std::to_string(r.attempts)},
                  {"passed", std::to_string(r.passed)},
                  {"failed", std::to_string(r.attempts - r.passed)},
                  {"first-pass yield", percent(r.firstPass, r.boards)},
                  {"final yield", percent(r.finalPass, r.boards)},
                  {"boards tried more than once", std::to_string(r.retried)},
                  {"boards an hour", number(r.boardsPerHour)},
                  {"cycle time median (s)", number(r.cycleMedian)},
                  {"cycle time p95 (s)", number(r.cycleP95)}}});
    Rows steps = {{"failing step", "failures", "share"}};
    const long long failures = r.attempts - r.passed;
    for (const auto& s : r.steps) steps.push_back({s.name, std::to_string(s.attempts), percent(s.attempts, failures)});
    t.push_back({"steps", steps});
    Rows stations = {{"station", "attempts", "passed", "failed", "yield"}};
    for (const auto& s : r.stations)
        stations.push_back({s.name, std::to_string(s.attempts), std::to_string(s.passed), std::to_string(s.failed()),
                            percent(s.passed, s.attempts)});
    t.push_back({"stations", stations});
    Rows ports = {{"station", "port", "attempts", "passed", "failed", "yield", "stands out"}};
    for (const auto& p : r.ports)
        ports.push_back({p.station, p.port, std::to_string(p.tally.attempts), std::to_string(p.tally.passed),
                         std::to_string(p.tally.failed()), percent(p.tally.passed, p.tally.attempts),
                         p.standsOut ? "yes: " + percent(p.tally.failed(), p.tally.attempts) + " failed, the rest of " +
                                           "its station " + number(100 * p.othersRate) + " %"
                                     : ""});
    t.push_back({"ports", ports});
    Rows images = {{"image", "sha256", "attempts", "passed", "yield"}};
    for (const auto& i : r.images)
        images.push_back({i.name, i.sha256, std::to_string(i.tally.attempts), std::to_string(i.tally.passed),
                          percent(i.tally.passed, i.tally.attempts)});
    t.push_back({"images", images});
    Rows pools = {{"pool", "free", "taken in the period", "a day", "runs out"}};
    for (const auto& p : r.pools)
        pools.push_back({p.name, std::to_string(p.free), std::to_string(p.takenInPeriod), number(p.perDay),
                         p.runsOut.empty() ? "-" : p.runsOut});
    t.push_back({"pools", pools});
    Rows hours = {{"hour", "passed", "failed"}};
    for (const auto& h : r.hours)
        hours.push_back({records::LocalText(h.start, false), std::to_string(h.passed), std::to_string(h.failed)});
    t.push_back({"hours", hours});
    Rows days = {{"day", "attempts", "passed", "yield"}};
    for (const auto& d : r.days)
        days.push_back({d.day, std::to_string(d.tally.attempts), std::to_string(d.tally.passed),
                        percent(d.tally.passed, d.tally.attempts)});
    t.push_back({"days", days});
    return t;
}

Json jsonOf(const Report& r) {
    auto tally = [](const records::Tally& t) {
        return Json{{"attempts", t.attempts}, {"passed", t.passed}, {"failed", t.failed()}};
    };
    Json j = {{"event", "report"},
              {"since", records::UtcText(r.filter.since) + "Z"},
              {"until", r.filter.until ? records::UtcText(r.filter.until) + "Z" : ""},
              {"boards", r.boards},
              {"attempts", r.attempts},
              {"passed", r.passed},
              {"failed", r.attempts - r.passed},
              {"first_pass", r.firstPass},
              {"final_pass", r.finalPass},
              {"first_pass_yield", r.boards ? static_cast<double>(r.firstPass) / static_cast<double>(r.boards) : 0.0},
              {"final_yield", r.boards ? static_cast<double>(r.finalPass) / static_cast<double>(r.boards) : 0.0},
              {"boards_per_hour", r.boardsPerHour},
              {"cycle_median_s", r.cycleMedian},
              {"cycle_p95_s", r.cycleP95}};
    j["steps"] = Json::array();
    for (const auto& s : r.steps) j["steps"].push_back({{"step", s.name}, {"failures", s.attempts}});
    j["stations"] = Json::array();
    for (const auto& s : r.stations) {
        Json o = tally(s);
        o["station"] = s.name;
        j["stations"].push_back(o);
    }
    j["ports"] = Json::array();
    for (const auto& p : r.ports) {
        Json o = tally(p.tally);
        o["station"] = p.station;
        o["port"] = p.port;
        o["stands_out"] = p.standsOut;
        j["ports"].push_back(o);
    }
    j["images"] = Json::array();
    for (const auto& i : r.images) {
        Json o = tally(i.tally);
        o["name"] = i.name;
        o["sha256"] = i.sha256;
        j["images"].push_back(o);
    }
    j["pools"] = Json::array();
    for (const auto& p : r.pools)
        j["pools"].push_back({{"pool", p.name},
                              {"free", p.free},
                              {"taken", p.takenInPeriod},
                              {"per_day", p.perDay},
                              {"runs_out", p.runsOut}});
    return j;
}

std::string text(const Report& r, const std::string& database) {
    std::string t = "Boards from " + records::LocalText(r.filter.since, false) + " to " +
                    (r.filter.until ? records::LocalText(r.filter.until, false) : std::string("now")) + " in " +
                    database + "\n";
    if (r.attempts == 0) return t + "(no boards in this period)\n";
    t += std::to_string(r.boards) + " boards (" + std::to_string(r.attempts) + " attempts): " +
         std::to_string(r.passed) + " passed, " + std::to_string(r.attempts - r.passed) + " failed\n";
    t += "first-pass yield " + percent(r.firstPass, r.boards) + ", final yield " + percent(r.finalPass, r.boards) +
         " (" + std::to_string(r.retried) + " boards tried more than once)\n";
    t += number(r.boardsPerHour) + " boards an hour; cycle time median " + number(r.cycleMedian) + " s, p95 " +
         number(r.cycleP95) + " s\n";
    for (const auto& p : r.ports)
        if (p.standsOut)
            t += "check the fixture: " + shown(p.station) + " port " + shown(p.port) + " failed " +
                 percent(p.tally.failed(), p.tally.attempts) + " of its boards, the rest of its station " +
                 number(100 * p.othersRate) + " %\n";
    const char* const titles[][2] = {{"steps", "Failures by step"}, {"stations", "Stations"}, {"ports", "Ports"},
                                     {"images", "Images"},          {"pools", "MAC address pools"}};
    auto all = tables(r);
    for (auto& [name, rows] : all)  // on a terminal, an image's SHA-256 by its first 16 digits
        if (name == "images")
            for (size_t i = 1; i < rows.size(); ++i) rows[i][1] = rows[i][1].substr(0, 16);
    for (const auto& [name, title] : titles)
        for (const auto& [tableName, rows] : all)
            if (tableName == name && rows.size() > 1) t += std::string("\n") + title + "\n" + tableText(rows);
    return t;
}

}  // namespace

int runReport(const Options& o) {
    std::string why;
    const std::time_t now = std::time(nullptr);
    records::ReportFilter f;
    if (!periodOf(o, "today", now, &f.since, &f.until, &why)) return setupError(o, why);
    f.station = o.stationGiven ? o.stationName : "";
    f.port = o.portGiven ? o.ports.front().text() : "";
    f.image = o.reportImage;
    f.pool = o.reportPool;
    auto store = openStore(o, &why);
    if (!store) return setupError(o, why);
    Report r;
    if (!records::BuildReport(*store, f, now, &r, &why)) return setupError(o, why);
    if (!o.html.empty()) {
        if (const std::string clash = run::OutputOverKeptFile(o.html, "--html", run::KeptFiles(records::Locate(o.db), {}, ""));
            !clash.empty())
            return setupError(o, clash);
        // Written aside and renamed: a page that cannot be written whole
        // (a full disk) leaves the one before as it was.
        std::string failed;
        if (!platform::replaceFileDurably(o.html, ReportHtml(r, store->database().name()), &failed))
            return setupError(o, "cannot write " + o.html + ": " + failed);
        if (!o.json && !o.quiet) err("report: " + o.html + "\n");
    }
    if (o.json) {
        jsonLine(jsonOf(r));
        jsonLine({{"event", "result"}, {"ok", true}, {"exit", kExitOk}, {"database", store->database().name()}});
    } else if (o.csv) {
        std::string t;
        for (const auto& [name, rows] : tables(r)) {
            if (!o.table.empty() && name != o.table) continue;
            if (o.table.empty()) t += (t.empty() ? "# " : "\n# ") + name + "\n";
            t += csvText(rows);
        }
        out(t);
    } else if (!o.quiet || o.html.empty()) {
        out(text(r, store->database().name()));
    }
    return kExitOk;
}

}  // namespace cli
