// The report as one JSON object: counts as numbers, yields as fractions,
// times in UTC, and null for what nothing measured.
#include "records/period.h"
#include "records/step_times.h"
#include "report/render.h"
#include "report/tables.h"

namespace report {
namespace {

using J = nlohmann::ordered_json;

// null keeps a figure that could not be measured apart from a real 0, such as the yield when every
// attempt was interrupted.
J maybe(std::optional<double> v) { return v ? J(*v) : J(nullptr); }

// Used for the shifts; the top level writes the same keys itself, so a key renamed here has to be
// renamed there too.
J boards(const Boards& b) {
    return J{{"boards", b.count},
             {"boards_passed", b.passed},
             {"boards_failed", b.failed()},
             {"boards_interrupted", b.interrupted},
             {"first_pass_yield", maybe(b.firstPassYield())},
             {"final_yield", maybe(b.finalYield())}};
}

// Merged with update() into objects that already hold a name, or nested under "attempts" where
// board counts stand beside it. The ordered type keeps keys in the order they were added, so names
// come first.
J tally(const Tally& t) {
    return J{{"attempts", t.attempts}, {"passed", t.passed}, {"failed", t.failed()}, {"interrupted", t.interrupted},
             {"yield", maybe(t.yield())}};
}

}  // namespace

// The lists are present even when empty. "trail" and "against" are left out when the trail was not
// checked or no earlier period was asked for, so a reader has to test for them.
nlohmann::ordered_json Json(const Report& r) {
    const Boards& b = r.boards;
    J j = {{"event", "report"},
           {"since", records::UtcText(r.filter.since) + "Z"},
           {"until", records::UtcText(r.end) + "Z"},
           {"boards", b.count},
           {"boards_passed", b.passed},
           {"boards_failed", b.failed()},
           {"boards_interrupted", b.interrupted},
           {"boards_first_pass", b.firstPass},
           {"boards_retried", b.retried},
           {"first_pass_yield", maybe(b.firstPassYield())},
           {"final_yield", maybe(b.finalYield())},
           {"attempts", r.attempts.attempts},
           {"attempts_passed", r.attempts.passed},
           {"attempts_failed", r.attempts.failed()},
           {"attempts_interrupted", r.attempts.interrupted},
           {"yield", maybe(r.attempts.yield())},
           {"boards_open", r.openCount},
           {"running_s", r.runningSeconds},
           {"boards_passed_per_hour", maybe(r.boardsPerHour)},
           {"cycle_median_s", maybe(r.cycleMedian)},
           {"cycle_p95_s", maybe(r.cycleP95)}};
    // Set to an array before the loop, so a period without failures gives [] and not a missing
    // key. The lists below do the same.
    j["steps"] = J::array();
    for (const auto& s : r.steps) j["steps"].push_back({{"step", s.name}, {"failures", s.attempts}});
    j["stations"] = J::array();
    for (const auto& s : r.stations) {
        J o = {{"station", s.name}};
        o.update(tally(s));
        j["stations"].push_back(o);
    }
    j["ports"] = J::array();
    for (const auto& p : r.ports) {
        J o = {{"station", p.station}, {"port", p.port}};
        o.update(tally(p.tally));
        // Added after the merge, so the verdict follows the counts. chance is 1 when StandsOut()
        // had nothing to compare, for instance on a station's single port.
        o["stands_out"] = p.standsOut;
        o["chance"] = p.chance;
        j["ports"].push_back(o);
    }
    j["images"] = J::array();
    for (const auto& i : r.images) {
        J o = {{"name", i.name}, {"sha256", i.sha256}};
        o.update(tally(i.tally));
        j["images"].push_back(o);
    }
    j["jobs"] = J::array();
    for (const auto& jb : r.jobs) {
        J o = {{"job", jb.name}, {"revision", jb.revision}, {"part", jb.part}};
        o.update(tally(jb.tally));
        j["jobs"].push_back(o);
    }
    j["step_times"] = J::array();
    for (const auto& p : r.stepTimes) {
        J o = {{"station", p.station}, {"port", p.port}, {"attempts", p.attempts}};
        // The sums were divided by the attempts when the report was finished, so these are mean
        // seconds per attempt. Each key is the kind's name with _s, so renaming a kind changes the
        // output.
        for (int k = 0; k < 4; ++k)
            o[std::string(records::StepTimes::KindName(static_cast<records::StepTimes::Kind>(k))) + "_s"] = p.seconds[k];
        // macSeconds is 0 when no attempt had a MAC time; macAttempts tells that from a measured
        // 0.
        o["mac_s"] = p.macAttempts ? J(p.macSeconds) : J(nullptr);
        o["slower"] = p.slower;
        j["step_times"].push_back(o);
    }
    if (r.trail.checked)
        j["trail"] = {{"whole", r.trail.problems == 0}, {"checked", "chain unbroken, rows not compared"},
                      {"entries", r.trail.entries}, {"problems", r.trail.problems},
                      {"first_problem", r.trail.first.empty() ? J(nullptr) : J(r.trail.first)}};
    // runs_out is null when the pool gave out nothing in the period, as there is no pace to reckon
    // with. 50 taken in 10 days make per_day 5, and 20 free then last 4 days.
    j["pools"] = J::array();
    for (const auto& p : r.pools)
        j["pools"].push_back({{"pool", p.name},
                              {"size", p.size},
                              {"used", p.used},
                              {"spent", p.spent},
                              {"writing", p.writing},
                              {"free", p.free},
                              {"taken", p.takenInPeriod},
                              {"per_day", p.perDay},
                              {"runs_out", p.runsOut.empty() ? J(nullptr) : J(p.runsOut)},
                              {"low", p.low}});
    // Empty for periods too long to tell by the hour. Otherwise hours without attempts are listed
    // too, with counts of 0 and a null yield.
    j["hours"] = J::array();
    for (const auto& h : r.hours) {
        J o = {{"hour", records::UtcText(h.start) + "Z"}, {"local", records::LocalText(h.start, false)}};
        o.update(tally(h.tally));
        j["hours"].push_back(o);
    }
    j["days"] = J::array();
    for (const auto& d : r.days)
        j["days"].push_back({{"day", d.day},
                             {"boards", d.boards.count},
                             {"first_pass_yield", maybe(d.boards.firstPassYield())},
                             {"final_yield", maybe(d.boards.finalYield())},
                             {"attempts", tally(d.attempts)}});
    j["shifts"] = J::array();
    for (const auto& s : r.shifts) {
        J o = {{"shift", s.name}};
        o.update(boards(s.boards));
        // Nested, not merged, to keep the attempts' figures apart from those of the boards, which
        // carry keys of the same name such as "attempts" or "yield" elsewhere.
        o["attempts"] = tally(s.attempts);
        o["running_s"] = s.runningSeconds;
        o["boards_passed_per_hour"] = maybe(s.boardsPerHour);
        j["shifts"].push_back(o);
    }
    // The model caps this list at the latest kMostOpen boards, oldest first, while boards_open
    // counts all of them, so the two may differ.
    j["open"] = J::array();
    for (const auto& o : r.open)
        j["open"].push_back({{"serial", o.serial}, {"started", o.started}, {"station", o.station}, {"port", o.port},
                             {"result", o.result}, {"step", o.step}});
    // BuildAgainst() takes the stretch of the same length just before: a report from day 8 to day
    // 15 is set against day 1 to day 8, so until here equals the report's since.
    if (r.before) {
        J against = {{"since", records::UtcText(r.before->filter.since) + "Z"}, {"until", records::UtcText(r.before->end) + "Z"}};
        for (const Headline& h : Headlines(r))
            against[h.key] = {{"now", maybe(h.now)}, {"before", maybe(h.before)}, {"change", maybe(h.change)}};
        j["against"] = against;
    }
    return j;
}

}  // namespace report
