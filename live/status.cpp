/*
 * Keeps running figures for the ports of a station and hands them out as copies. event() stores
 * the port's model, starts a clock when a new board begins programming and, when that board ends,
 * counts its result, its unit and its duration. A serial given through code() waits on the port
 * until a board's end uses and clears it. The writers and snapshot() share one mutex, while the
 * functions that take a Snapshot or a StationJob work on that value alone and need no lock.
 */
#include "live/status.h"

#include <cstdio>
#include <ctime>

#include "records/period.h"

namespace live {
namespace {

// Where a failed board failed, as a metric's label: the step's key, or
// "other" (a reason of its own is no bounded label).
std::string failedAtKey(const run::PortModel& m) {
    return m.failedStep ? jobs::StepKey(*m.failedStep) : "other";
}

// Cuts the time of day out by position: in "2027-01-03 14:02:11 +01:00" the 8 characters from
// index 11 are "14:02:11", so this depends on the layout StationTime returns.
std::string localClock(std::time_t t) { return StationTime(t).substr(11, 8); }

}  // namespace

const std::vector<std::string>& FailureStepKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        // Walks the enum by number, so a step gets a key here only if its value lies between
        // InitialReset and Restart.
        for (int i = static_cast<int>(jobs::Step::InitialReset); i <= static_cast<int>(jobs::Step::Restart); ++i)
            k.emplace_back(jobs::StepKey(static_cast<jobs::Step>(i)));
        k.emplace_back("other");
        return k;
    }();
    return keys;
}

std::string StationTime(std::time_t t) { return records::LocalText(t); }

// The order of the labels fixes the port indexes that event(), models() and code() use later; no
// port is added after this.
Status::Status(std::string station, std::vector<std::string> labels, long long poolLow) : start_(Clock::now()) {
    s_.station = std::move(station);
    s_.version = VESK_VERSION;
    s_.started = std::time(nullptr);
    s_.poolLow = poolLow;
    for (auto& l : labels) {
        Port p;
        p.model.label = std::move(l);
        // Every step a board can fail at is a series from the start, so that
        // the first failure at it is an increase from 0.
        for (const auto& key : FailureStepKeys()) p.failedAt[key] = 0;
        s_.ports.push_back(std::move(p));
    }
}

void Status::event(size_t port, const run::PortModel& model, const nlohmann::ordered_json& e, const run::Applied& a,
                   Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port >= s_.ports.size()) return;
    Port& p = s_.ports[port];
    p.model = model;
    // A pool never gets an address back: of two counts that came out of
    // order (two ports took at once), the lower is the later.
    if (!model.pool.empty() && model.poolFree >= 0) {
        const auto known = s_.poolFree.find(model.pool);
        if (known == s_.poolFree.end() || model.poolFree < known->second) s_.poolFree[model.pool] = model.poolFree;
    }
    // Several events can report the same board as programming; comparing board numbers lets only
    // the first of them start the clock.
    if (a.stationEvent && model.state.kind == run::StationState::Kind::Programming && model.state.board != p.boardNumber) {
        p.boardNumber = model.state.board;
        p.boardRunning = true;
        p.boardStarted = now;
    }
    if (a.change != run::Change::BoardEnded || a.notProgrammed) return;
    if (a.ok) ++p.passed;
    else if (a.interrupted) ++p.interrupted;
    else ++p.failed, ++p.failedAt[failedAtKey(model)];
    p.lastEnded = localClock(std::time(nullptr));
    // An interrupted attempt leaves the serial out of tried_, so the next one still counts as the
    // first. A serial that is interrupted, then fails, then passes adds 1 to units and 0 to
    // firstPassed.
    if (!a.interrupted) {
        // First pass: a unit's first attempt that came to a result.
        std::string serial = e.is_object() && e.contains("serial") && e["serial"].is_string() ? e["serial"].get<std::string>() : "";
        if (serial.empty()) serial = p.serial;
        if (serial.empty() || tried_.insert(serial).second) {
            ++s_.units;
            if (a.ok) ++s_.firstPassed;
        }
    }
    p.serial.clear();
    // A board whose start was not seen has its result counted above but adds no duration.
    if (!p.boardRunning) return;
    p.boardRunning = false;
    const double seconds = std::chrono::duration<double>(now - p.boardStarted).count();
    ++p.durationCount;
    p.durationSum += seconds;
    // Only the first bound that fits is raised: 47 s goes to the 60 s bucket, index 5. A board
    // over 300 s lands in no bucket and shows only in durationCount and durationSum.
    for (size_t i = 0; i < kDurationBuckets.size(); ++i)
        if (seconds <= kDurationBuckets[i]) {
            ++p.durations[i];
            break;
        }
}

void Status::models(const std::vector<run::PortModel>& models) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < models.size() && i < s_.ports.size(); ++i) s_.ports[i].model = models[i];
}

void Status::code(size_t port, const std::string& serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port < s_.ports.size()) s_.ports[port].serial = serial;
}

void Status::ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    s_.ended = true;
}

void Status::job(const StationJob& j) {
    std::lock_guard<std::mutex> lock(mutex_);
    s_.job = j;
}

// Empty parts drop out together with their separators, so a job without an image ends without a
// trailing comma.
std::string JobLine(const StationJob& j) {
    std::string image;
    if (!j.image.empty())
        image = "image " + j.image + (j.sha256.empty() ? "" : " (SHA-256 " + j.sha256.substr(0, 12) + ")");
    if (j.name.empty()) return image;
    std::string line = "job " + j.name;
    if (!j.revision.empty()) line += " rev " + j.revision;
    if (!j.part.empty()) line += ", part " + j.part;
    return image.empty() ? line : line + ", " + image;
}

nlohmann::ordered_json JobMembers(const StationJob& j) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    if (!j.name.empty()) m["job"] = {{"name", j.name}, {"revision", j.revision}, {"part", j.part}};
    if (!j.image.empty()) m["image"] = {{"file", j.image}, {"sha256", j.sha256}};
    return m;
}

// A member that is absent or of another type reads as empty text, so an event without either
// member gives a job whose known() is false.
StationJob JobFrom(const nlohmann::ordered_json& e) {
    auto text = [](const nlohmann::ordered_json& o, const char* key) {
        const auto it = o.find(key);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    StationJob j;
    if (const auto it = e.find("job"); it != e.end() && it->is_object())
        j.name = text(*it, "name"), j.revision = text(*it, "revision"), j.part = text(*it, "part");
    if (const auto it = e.find("image"); it != e.end() && it->is_object())
        j.image = text(*it, "file"), j.sha256 = text(*it, "sha256");
    return j;
}

Snapshot Status::snapshot(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Snapshot s = s_;
    // Up time comes from the steady clock, so setting the system clock does not change it; the
    // time of day is read separately.
    s.upSeconds = std::chrono::duration<double>(now - start_).count();
    s.now = std::time(nullptr);
    return s;
}

run::Shift ShiftOf(const Snapshot& s) {
    std::vector<run::PortModel> models;
    for (const auto& p : s.ports) models.push_back(p.model);
    run::Shift shift = run::ShiftOf(models);
    // Counted as the boards' results came, as the metrics count them.
    shift.passed = shift.failed = 0;
    for (const auto& p : s.ports) shift.passed += static_cast<int>(p.passed), shift.failed += static_cast<int>(p.failed);
    return shift;
}

std::optional<double> PassedPerHour(const Snapshot& s) {
    // A rate over a very short run would mislead: one pass after 5 s would read as 720 an hour. It
    // also keeps the divisor from being zero.
    if (s.upSeconds < 60) return std::nullopt;
    return ShiftOf(s).passed * 3600.0 / s.upSeconds;
}

const char* StateKey(const run::PortModel& m) {
    // Checked before hasState, so a port that ended without ever reporting a state reads
    // "stopped", not "starting".
    if (m.ended) return "stopped";
    if (!m.hasState) return "starting";
    return run::StateWord(m.state.kind);
}

}  // namespace live
