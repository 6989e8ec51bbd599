// The metrics and the status JSON, each made from a snapshot alone.
#include <cstdio>

#include "live/status.h"
#include "platform/clock/wall_time.h"

namespace live {
namespace {

// The label value as the exposition format writes it: \, " and a line end escaped.
std::string labelValue(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Whole numbers below 1e15 in size are written in full, because %.6g keeps six digits only: a
// count of 1234567 would come out as 1.23457e+06 and stand still over many boards. Other values
// get the six digits, so 0.25 stays 0.25.
std::string number(double v) {
    char b[32];
    if (v == static_cast<double>(static_cast<long long>(v)) && v < 1e15 && v > -1e15)
        std::snprintf(b, sizeof b, "%lld", static_cast<long long>(v));
    else
        std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

// Gathers the text in the order of the calls and checks nothing. The caller must open a family
// before its samples and keep them together, as the format wants; that is why Metrics goes through
// the ports anew for each family.
class Exposition {
public:
    void family(const char* name, const char* type, const char* help) {
        text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // Only the values are escaped, so names and label keys must be valid as given. With no labels
    // the braces are left out. A sample reads like
    // vesk_port_state{station="A",port="P1",state="key"} 1.
    void sample(const std::string& name, const std::vector<std::pair<std::string, std::string>>& labels, double v) {
        text_ += name;
        if (!labels.empty()) {
            text_ += "{";
            for (size_t i = 0; i < labels.size(); ++i)
                text_ += (i ? "," : "") + labels[i].first + "=\"" + labelValue(labels[i].second) + "\"";
            text_ += "}";
        }
        text_ += " " + number(v) + "\n";
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Must hold each key StateKey can return: a port in a state not listed here would show 0 for all
// of them. The page's table of words uses the same keys.
const char* const kStates[] = {"starting", "waiting", "key", "database", "lost", "programming", "remove", "stopped"};

}  // namespace

std::string Metrics(const Snapshot& s) {
    Exposition x;
    using Labels = std::vector<std::pair<std::string, std::string>>;
    // The labels that tell one port's series from another's. Each call makes a new list, which
    // with() can extend without touching other samples.
    auto at = [&](const Port& p) { return Labels{{"station", s.station}, {"port", p.model.label}}; };
    auto with = [](Labels l, const char* key, const std::string& value) {
        l.emplace_back(key, value);
        return l;
    };

    x.family("vesk_build_info", "gauge", "The running tool's version (always 1).");
    x.sample("vesk_build_info", {{"version", s.version}}, 1);
    x.family("vesk_uptime_seconds", "gauge", "Seconds since the station started.");
    x.sample("vesk_uptime_seconds", {{"station", s.station}}, s.upSeconds);
    x.family("vesk_station_finished", "gauge",
             "1 once the station has finished (stopped in order, its last figures final); 0 while it runs. A station "
             "that goes away without saying 1 crashed or lost its PC.");
    x.sample("vesk_station_finished", {{"station", s.station}}, s.ended ? 1 : 0);

    x.family("vesk_boards_total", "counter",
             "Boards that ended on a port, by result (passed, failed, interrupted). Yield is passed / (passed + "
             "failed); interrupted attempts are neither.");
    // All three results are written even at 0, so each series is there before its first board; the
    // failures by step below are written only for the steps found in failedAt.
    for (const auto& p : s.ports) {
        x.sample("vesk_boards_total", with(at(p), "result", "passed"), static_cast<double>(p.passed));
        x.sample("vesk_boards_total", with(at(p), "result", "failed"), static_cast<double>(p.failed));
        x.sample("vesk_boards_total", with(at(p), "result", "interrupted"), static_cast<double>(p.interrupted));
    }
    x.family("vesk_board_failures_total", "counter",
             "Failed boards by the step they failed at (its key; other: before any step).");
    for (const auto& p : s.ports)
        for (const auto& [step, n] : p.failedAt)
            x.sample("vesk_board_failures_total", with(at(p), "step", step), static_cast<double>(n));

    x.family("vesk_units_total", "counter",
             "Units (a serial number, or a board without one) at their first attempt that passed or failed.");
    x.sample("vesk_units_total", {{"station", s.station}}, static_cast<double>(s.units));
    x.family("vesk_units_first_pass_total", "counter",
             "Units whose first attempt passed: first-pass yield is this over vesk_units_total.");
    x.sample("vesk_units_first_pass_total", {{"station", s.station}}, static_cast<double>(s.firstPassed));

    x.family("vesk_board_duration_seconds", "histogram", "How long a board took, from its start to its result.");
    for (const auto& p : s.ports) {
        // The format wants each bucket to count all boards up to its bound, while durations holds
        // each bucket's own: 2, 3 and 1 are written as 2, 5 and 6. The sum starts anew for each
        // port.
        long cumulative = 0;
        for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
            cumulative += p.durations[i];
            x.sample("vesk_board_duration_seconds_bucket", with(at(p), "le", number(kDurationBuckets[i])),
                     static_cast<double>(cumulative));
        }
        // The last bucket has no upper bound and must equal the _count sample, so both are written
        // from durationCount.
        x.sample("vesk_board_duration_seconds_bucket", with(at(p), "le", "+Inf"), static_cast<double>(p.durationCount));
        x.sample("vesk_board_duration_seconds_sum", at(p), p.durationSum);
        x.sample("vesk_board_duration_seconds_count", at(p), static_cast<double>(p.durationCount));
    }

    x.family("vesk_port_state", "gauge", "The port's state: 1 for the one it is in, 0 for the others.");
    for (const auto& p : s.ports) {
        // Kept as a std::string so that the comparison below is of the text, not of two pointers.
        const std::string now = StateKey(p.model);
        for (const char* state : kStates) x.sample("vesk_port_state", with(at(p), "state", state), now == state ? 1 : 0);
    }
    x.family("vesk_port_failures_in_a_row", "gauge", "Boards in a row that failed at the same step on the port.");
    for (const auto& p : s.ports) x.sample("vesk_port_failures_in_a_row", at(p), p.model.streak);
    x.family("vesk_records_pending", "gauge", "1 while the port's last board's record waits for the database.");
    for (const auto& p : s.ports) x.sample("vesk_records_pending", at(p), p.model.recordPending.empty() ? 0 : 1);

    x.family("vesk_mac_pool_free_addresses", "gauge", "Free addresses of a MAC address pool, as its last board saw it.");
    for (const auto& [pool, free] : s.poolFree)
        x.sample("vesk_mac_pool_free_addresses", {{"station", s.station}, {"pool", pool}}, static_cast<double>(free));
    x.family("vesk_mac_pool_low_threshold", "gauge", "A pool with this many free addresses or fewer is running low.");
    x.sample("vesk_mac_pool_low_threshold", {{"station", s.station}}, static_cast<double>(s.poolLow));
    return x.text();
}

// Builds the object the page draws from, its keys kept in the order written here. A figure that
// cannot be given is null rather than 0, and the page shows it as "-". First-pass yield is null
// while no unit was tried, which also avoids a division by zero; 9 of 10 units give 90.
nlohmann::ordered_json StatusJson(const Snapshot& s) {
    using Json = nlohmann::ordered_json;
    const run::Shift shift = ShiftOf(s);
    Json failures = Json::array();
    for (const auto& [step, n] : shift.failures) failures.push_back({{"step", step}, {"boards", n}});
    // The scale turns a fraction into percent: a yield of 0.95 becomes 95. The boards per hour are
    // passed on with a scale of 1.
    auto orNull = [](std::optional<double> v, double scale) { return v ? Json(*v * scale) : Json(nullptr); };
    const std::tm started = platform::utcFields(s.started);
    char when[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. This time is UTC, as its Z
    // says; started_local is the same moment on the station's clock.
    std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02dZ", started.tm_year + 1900, started.tm_mon + 1,
                  started.tm_mday, started.tm_hour, started.tm_min, started.tm_sec);
    // Summed from the ports and given beside the shift's own figures.
    long interrupted = 0;
    for (const auto& p : s.ports) interrupted += p.interrupted;
    // Times on the station's own clock, whatever the reader's is.
    Json out = {{"station", s.station},
                {"version", s.version},
                {"started", when},
                {"started_local", StationTime(s.started)},
                {"now_local", StationTime(s.now)},
                {"up_seconds", s.upSeconds},
                {"ended", s.ended},
                {"job",
                 {{"name", s.job.name},
                  {"revision", s.job.revision},
                  {"part", s.job.part},
                  {"image", s.job.image},
                  {"sha256", s.job.sha256},
                  {"line", JobLine(s.job)}}},
                {"shift",
                 {{"boards", shift.boards()},
                  {"passed", shift.passed},
                  {"failed", shift.failed},
                  {"interrupted", interrupted},
                  {"yield_percent", orNull(shift.yield(), 100)},
                  {"units", s.units},
                  {"first_pass_yield_percent",
                   s.units > 0 ? Json(100.0 * static_cast<double>(s.firstPassed) / static_cast<double>(s.units))
                               : Json(nullptr)},
                  {"passed_per_hour", orNull(PassedPerHour(s), 1)},
                  {"failures", failures}}}};
    Json pools = Json::array();
    // The threshold itself counts as low: with poolLow at 10, a pool with 10 free is low and one
    // with 11 is not.
    for (const auto& [pool, free] : s.poolFree) pools.push_back({{"pool", pool}, {"free", free}, {"low", free <= s.poolLow}});
    out["pools"] = pools;
    Json ports = Json::array();
    for (const auto& p : s.ports) {
        const run::PortModel& m = p.model;
        Json one = {{"port", m.label},
                    {"state", StateKey(m)},
                    {"doing", m.ended ? std::string("stopped") : m.doing()},
                    {"board", m.state.board},
                    {"passed", p.passed},
                    {"failed", p.failed},
                    {"interrupted", p.interrupted},
                    {"last_board", m.lastBoard},
                    {"last_failed", m.lastFailed},
                    {"last_ended", p.lastEnded},
                    {"warning", m.warning()},
                    {"mac", m.mac},
                    {"record_pending", m.recordPending},
                    {"pool_low", m.poolLow}};
        // Progress is given only during a transfer whose size is known; the check of the size also
        // keeps the division below from dividing by zero. 512 of 2048 bytes give 25. In other
        // cases the key is still there but null, and the page draws no bar.
        const bool streaming = m.state.kind == run::StationState::Kind::Programming &&
                               m.activity == run::PortModel::Activity::Transfer && m.size > 0;
        one["progress_percent"] = streaming ? Json(100.0 * static_cast<double>(m.bytes) / static_cast<double>(m.size))
                                            : Json(nullptr);
        ports.push_back(one);
    }
    out["ports"] = ports;
    return out;
}

}  // namespace live
