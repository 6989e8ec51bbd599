// The line, live: what a running station is doing now, for readers on
// other threads (the metrics a monitoring system scrapes, a status page, a
// script). The station's supervisor feeds it on its own thread, event by
// event; a reader takes a copy under a short lock and renders that, so that
// no reader ever holds up a board.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run/port_state.h"
#include "run/worker_events.h"

namespace live {

// Upper bounds (seconds) of the board duration histogram's buckets.
constexpr std::array<double, 10> kDurationBuckets = {5, 10, 20, 30, 45, 60, 90, 120, 180, 300};

// One port, as it is now and as it went since the start.
struct Port {
    run::PortModel model;
    long passed = 0, failed = 0, interrupted = 0;
    std::map<std::string, long> failedAt;  // by step key ("crc_check"), "other" for a failure before any step
    std::array<long, kDurationBuckets.size()> durations{};  // boards up to each bound (not cumulative)
    long durationCount = 0;
    double durationSum = 0;
    bool boardRunning = false;
    int boardNumber = 0;  // the last board whose start was seen
    std::chrono::steady_clock::time_point boardStarted{};
    std::string lastEnded;  // the station's local time of the last board's end, "14:02:11"
    std::string serial;     // the code scanned for the board on the port now ("" for none)
};

// What a station programs: the job released under `name` (its revision and
// part; name empty for a station given an image file) and the image, with
// the SHA-256 of the image file. The station's first event carries it.
struct StationJob {
    std::string name, revision, part;
    std::string image, sha256;
    bool known() const { return !name.empty() || !image.empty(); }
};
// "job BOARD-A rev 3, part 100-200, image board.hex (SHA-256 0123456789ab)";
// without a released job the image alone; "" when nothing is known.
std::string JobLine(const StationJob& j);
// The members the station's `ports` event carries ("job" for a released
// job, "image" always), and the job read back from such an event.
nlohmann::ordered_json JobMembers(const StationJob& j);
StationJob JobFrom(const nlohmann::ordered_json& e);

struct Snapshot {
    std::string station, version;
    StationJob job;
    std::time_t started = 0;  // when the station started (UTC seconds)
    double upSeconds = 0;
    std::vector<Port> ports;
    std::map<std::string, long long> poolFree;  // by pool: its free addresses, as last seen
    long long poolLow = 20;  // a pool with this many free or fewer is running low
    // Units: a board under its serial number (each board without one is a
    // unit of its own), counted at its first attempt that passed or failed
    // since the station started; `firstPassed` of them passed at it.
    long units = 0, firstPassed = 0;
    std::time_t now = 0;  // when the snapshot was taken (UTC seconds)
    bool ended = false;   // the station finished: it stopped in order, and says so before it goes
};

// The step keys a failed board is counted under (every one of them is a
// series from the start, at 0): the steps of a board's job, then "other".
const std::vector<std::string>& FailureStepKeys();

class Status {
public:
    using Clock = std::chrono::steady_clock;

    Status(std::string station, std::vector<std::string> labels, long long poolLow);

    // A worker's event, applied to its port's model already (`model` is
    // that model). Called on the supervisor's thread.
    void event(size_t port, const run::PortModel& model, const nlohmann::ordered_json& e, const run::Applied& a,
               Clock::time_point now = Clock::now());
    // Every port's model as the supervisor has it now (a tick).
    void models(const std::vector<run::PortModel>& models);
    // The serial number scanned for the next board on `port`.
    void code(size_t port, const std::string& serial);
    void ended();
    // What the station programs (set once, before it starts).
    void job(const StationJob& j);

    // A copy, taken under the lock.
    Snapshot snapshot(Clock::time_point now = Clock::now()) const;

private:
    mutable std::mutex mutex_;
    Snapshot s_;
    Clock::time_point start_;
    std::set<std::string> tried_;  // the serial numbers whose first attempt was counted
};

// The figures of the shift over a snapshot's ports (boards, yield, failures).
run::Shift ShiftOf(const Snapshot& s);
// Boards that passed an hour, over the time the station has run; none in
// its first minute.
std::optional<double> PassedPerHour(const Snapshot& s);

// The renderings, each from a snapshot alone.
// The Prometheus text exposition format (version 0.0.4).
std::string Metrics(const Snapshot& s);
// The same as the page shows, for scripts.
nlohmann::ordered_json StatusJson(const Snapshot& s);
// The status page: one self-contained HTML page that asks for
// /status.json every second and draws the tiles; nothing from elsewhere.
std::string Page(const Snapshot& s);

// "2027-01-03 14:02:11 +01:00": a time on the station's own clock.
std::string StationTime(std::time_t t);

// A state's word as metrics and the page name it ("waiting", "programming").
const char* StateKey(const run::PortModel& m);

}  // namespace live
