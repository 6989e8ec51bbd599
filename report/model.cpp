#include "report/model.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "records/period.h"

namespace report {
namespace {

using records::Board;

std::optional<double> share(long long part, long long whole) {
    if (whole <= 0) return std::nullopt;
    return static_cast<double>(part) / static_cast<double>(whole);
}

// Why an attempt did not pass, as a step's name.
std::string stepOf(const Board& b) {
    if (b.result == "running") return "no end on record (the job died or is running)";
    if (!b.failedStep.empty()) return b.failedStep;
    return b.result;
}

double percentile(const std::vector<double>& sorted, double p) {
    const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

// Does a port's failure count stand out from the rest of its station's:
// at least 10 attempts on either side, at least twice the rate and 5 points
// above it, and three standard deviations above what the rest's rate
// would give (no failures elsewhere: three of its own are enough).
bool standsOut(long long failed, long long attempts, long long othersFailed, long long othersAttempts, double* othersRate) {
    if (attempts < 10 || othersAttempts < 10) return false;
    const double p = static_cast<double>(othersFailed) / static_cast<double>(othersAttempts);
    *othersRate = p;
    const double n = static_cast<double>(attempts), f = static_cast<double>(failed);
    if (p == 0) return failed >= 3;
    if (f / n < 2 * p || f / n - p < 0.05) return false;
    return (f - n * p) / std::sqrt(n * p * (1 - p)) >= 3;
}

constexpr std::time_t kHour = 3600;
constexpr long kMostHours = 31 * 24;  // hour by hour up to a month; the days tell a longer period

// One board as its attempts leave it.
struct BoardSeen {
    std::string firstDay;
    bool firstPassed = false;
    std::string lastResult;
    int attempts = 0;
};

void add(Boards& to, const BoardSeen& b) {
    ++to.count;
    to.firstPass += b.firstPassed;
    to.passed += b.lastResult == "ok";
    to.interrupted += b.lastResult == "interrupted";
    to.retried += b.attempts > 1;
}

}  // namespace

std::optional<double> Tally::yield() const { return share(passed, attempts); }

void Tally::count(const std::string& result) {
    ++attempts;
    passed += result == "ok";
    interrupted += result == "interrupted";
}

std::optional<double> Boards::firstPassYield() const { return share(firstPass, count); }
std::optional<double> Boards::finalYield() const { return share(passed, count); }

bool IsAttempt(const Board& b) { return b.command == "download" || b.command == "mac" || b.command == "station"; }

std::vector<std::string> DistinctLabels(const std::vector<std::string>& names, size_t most) {
    std::vector<std::string> labels;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        // The shortest end of the name that no other name ends with.
        size_t need = std::min<size_t>(n.size(), 6);
        for (size_t j = 0; j < names.size(); ++j) {
            if (names[j] == n) continue;
            size_t common = 0;
            while (common < n.size() && common < names[j].size() &&
                   n[n.size() - 1 - common] == names[j][names[j].size() - 1 - common])
                ++common;
            need = std::max(need, std::min(common + 1, n.size()));
        }
        if (n.size() <= most || need >= n.size()) need = n.size();
        need = std::min(need, n.size() > most ? most - 1 : n.size());
        // From the start of a word where there is room: "…A1-if00", not "…1-if00".
        auto separator = [](char c) { return std::string("/_-:,= .").find(c) != std::string::npos; };
        size_t wider = need;
        while (wider < n.size() && wider < most - 1 && !separator(n[n.size() - 1 - wider])) ++wider;
        if (wider < n.size() && separator(n[n.size() - 1 - wider])) need = wider;
        labels.push_back(need < n.size() ? "\xE2\x80\xA6" + n.substr(n.size() - need) : n);
    }
    // Names that differ only beyond the room: numbered, in order.
    std::map<std::string, std::vector<size_t>> same;
    for (size_t i = 0; i < labels.size(); ++i) same[labels[i]].push_back(i);
    for (const auto& [label, at] : same) {
        std::map<std::string, int> number;
        for (size_t i : at)
            if (!number.count(names[i])) number.emplace(names[i], static_cast<int>(number.size()) + 1);
        if (number.size() > 1)
            for (size_t i : at) labels[i] += " #" + std::to_string(number[names[i]]);
    }
    return labels;
}

Report Make(const Filter& filter, const std::vector<Board>& records, const std::vector<records::PoolInfo>& pools,
            std::time_t now) {
    Report r;
    r.filter = filter;
    r.end = filter.until ? filter.until : now;
    std::map<std::string, BoardSeen> boards;
    std::map<std::string, Tally> steps, stations, days;
    std::map<std::pair<std::string, std::string>, Tally> ports;
    std::map<std::string, Report::Image> images;
    std::map<std::time_t, Report::Hour> hours;
    std::map<std::string, std::map<std::string, long long>> poolDays;
    std::map<std::string, long long> poolTaken;
    // The local day and the hour's start of each quarter hour met, worked
    // out once (a zone's day and offset change only on a quarter hour).
    struct HourInfo {
        std::string day;
        std::time_t start;
    };
    std::map<std::time_t, HourInfo> hourInfo;
    auto hourOf = [&](std::time_t t) -> const HourInfo& {
        const std::time_t key = t / 900;
        auto f = hourInfo.find(key);
        if (f != hourInfo.end()) return f->second;
        const std::time_t start = t - ((t + records::UtcOffset(t)) % kHour + kHour) % kHour;
        return hourInfo.emplace(key, HourInfo{records::LocalDay(t), start}).first->second;
    };
    for (const Board& b : records) {
        std::time_t started = 0, ended = 0;
        if (!records::ParseUtc(b.started, &started)) continue;
        const HourInfo& when = hourOf(started);
        const std::string& day = when.day;
        if (!b.pool.empty()) {
            ++poolTaken[b.pool];
            ++poolDays[b.pool][day];
        }
        if (!IsAttempt(b)) continue;
        if (!records::ParseUtc(b.ended, &ended)) ended = started + static_cast<std::time_t>(b.durationMs / 1000);
        if (r.attempts.attempts == 0 || started < r.first) r.first = started;
        r.last = std::max(r.last, std::max(started, ended));
        const bool ok = b.result == "ok";
        r.attempts.count(b.result);
        const std::string key = b.serial.empty() ? "#" + std::to_string(b.id) : "s" + b.serial;
        auto [at, fresh] = boards.try_emplace(key);
        if (fresh) {
            at->second.firstDay = day;
            at->second.firstPassed = ok;
        }
        at->second.lastResult = b.result;
        ++at->second.attempts;
        if (ok) {
            r.cycles.push_back(static_cast<double>(b.durationMs) / 1000.0);
        } else if (b.result != "interrupted") {
            Tally& s = steps[stepOf(b)];
            s.name = stepOf(b);
            s.count(b.result);
        }
        Tally& hour = hours[when.start].tally;
        hours[when.start].start = when.start;
        for (Tally* t : {&stations[b.station], &ports[{b.station, b.port}], &days[day], &hour}) t->count(b.result);
        stations[b.station].name = b.station;
        if (!b.imageSha256.empty()) {
            Report::Image& im = images[b.imageSha256];
            im.sha256 = b.imageSha256;
            im.name = b.imageName;
            im.tally.count(b.result);
        }
    }
    std::map<std::string, Boards> boardsByDay;
    for (const auto& [key, seen] : boards) {
        add(r.boards, seen);
        add(boardsByDay[seen.firstDay], seen);
    }
    if (r.attempts.attempts) {
        const double spanHours = std::max(static_cast<double>(r.last - r.first) / 3600.0, 1.0 / 60.0);
        r.boardsPerHour = static_cast<double>(r.boards.passed) / spanHours;
    }
    std::sort(r.cycles.begin(), r.cycles.end());
    if (!r.cycles.empty()) {
        r.cycleMedian = percentile(r.cycles, 0.5);
        r.cycleP95 = percentile(r.cycles, 0.95);
    }
    for (auto& [name, t] : steps) r.steps.push_back(t);
    std::sort(r.steps.begin(), r.steps.end(),
              [](const Tally& a, const Tally& b) { return a.attempts != b.attempts ? a.attempts > b.attempts : a.name < b.name; });
    for (auto& [name, t] : stations) r.stations.push_back(t);
    std::vector<std::string> portNames;
    for (auto& [key, t] : ports) {
        Report::Port p;
        p.station = key.first;
        p.port = key.second;
        p.tally = t;
        p.tally.name = key.second;
        const Tally& st = stations[key.first];
        p.standsOut = standsOut(t.failed(), t.attempts, st.failed() - t.failed(), st.attempts - t.attempts, &p.othersRate);
        r.ports.push_back(p);
        portNames.push_back(key.second);
    }
    const std::vector<std::string> labels = DistinctLabels(portNames);
    for (size_t i = 0; i < r.ports.size(); ++i) r.ports[i].label = labels[i];
    for (auto& [sha, im] : images) r.images.push_back(im);
    std::sort(r.images.begin(), r.images.end(), [](const auto& a, const auto& b) {
        return a.tally.attempts != b.tally.attempts ? a.tally.attempts > b.tally.attempts : a.sha256 < b.sha256;
    });
    for (auto& [day, t] : days) r.days.push_back({day, t, boardsByDay[day]});
    // Every hour of the span, the empty ones too, so that a plot shows the gaps.
    if (!hours.empty() && (hours.rbegin()->first - hours.begin()->first) / kHour < kMostHours)
        for (std::time_t h = hours.begin()->first; h <= hours.rbegin()->first; h += kHour) {
            auto f = hours.find(h);
            r.hours.push_back(f != hours.end() ? f->second : Report::Hour{h, {}});
        }
    // Each pool's pace over the period (up to now), and the day it runs out.
    const std::time_t end = std::min(r.end, now);
    const double periodDays = std::max(static_cast<double>(end - filter.since) / 86400.0, 1.0 / 24.0);
    for (const records::PoolInfo& p : pools) {
        if (!filter.pool.empty() && p.name != filter.pool) continue;
        Report::Pool q;
        q.name = p.name;
        q.used = p.used;
        q.spent = p.spent;
        q.writing = p.writing;
        q.free = p.free;
        q.size = p.used + p.spent + p.writing + p.free;
        q.low = q.free <= filter.lowStock;
        q.takenInPeriod = poolTaken[p.name];
        q.perDay = static_cast<double>(q.takenInPeriod) / periodDays;
        if (q.perDay > 0)
            q.runsOut = records::LocalDay(now + static_cast<std::time_t>(static_cast<double>(p.free) / q.perDay * 86400.0));
        for (const auto& [day, n] : poolDays[p.name]) q.takenByDay.push_back({day, n});
        r.pools.push_back(q);
    }
    return r;
}

records::Query QueryOf(const Filter& filter) {
    records::Query q;
    q.station = filter.station;
    q.port = filter.port;
    q.image = filter.image;
    q.pool = filter.pool;
    q.since = records::UtcText(filter.since);
    if (filter.until) q.until = records::UtcText(filter.until);
    q.limit = 0;
    q.lean = true;
    return q;
}

records::Result Build(records::Store& store, const Filter& filter, std::time_t now, Report* out) {
    const records::Query q = QueryOf(filter);
    std::vector<Board> found;
    std::vector<records::PoolInfo> pools;
    records::Result r = store.history(q, &found);
    if (r.ok()) r = store.listPools(&pools);
    if (r.ok()) *out = Make(filter, found, pools, now);
    return r;
}

}  // namespace report
