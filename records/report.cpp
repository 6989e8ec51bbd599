/*
 * Boils a period's board records and the address pools down to one Report. BuildReport turns the
 * filter into a store query and hands what it reads to MakeReport, which counts from its arguments
 * alone. One pass over the records fills maps keyed by board, step, station, port, image, day and
 * hour; the later blocks turn these into ordered lists and rates. The pass needs the records
 * oldest first, since arrival order tells a board's first attempt from its last.
 */
#include "records/report.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "records/period.h"

namespace records {
namespace {

// Why an attempt failed, as a step's name.
std::string stepOf(const Board& b) {
    if (b.result == "running") return "no end on record (the job died or is running)";
    if (b.result == "interrupted") return b.failedStep.empty() ? "interrupted" : "interrupted: " + b.failedStep;
    if (!b.failedStep.empty()) return b.failedStep;
    return b.result;
}

// Nearest rank on values already sorted ascending, with nothing interpolated. For 4 values and p =
// 0.5 the rank is 2, the lower of the two middle ones; for 10 values and p = 0.95 it is ceil(9.5)
// = 10, the largest. A rank of at least 1 keeps p = 0 from indexing before the start.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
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
    // 10 failures of 50 against 4 of 100 elsewhere give p = 0.04, a rate of 0.2 and 8 /
    // sqrt(1.92), about 5.8: the port stands out. A p of 1 ends here, since no rate reaches 2, so
    // the root below is not zero.
    if (f / n < 2 * p || f / n - p < 0.05) return false;
    return (f - n * p) / std::sqrt(n * p * (1 - p)) >= 3;
}

constexpr std::time_t kHour = 3600;
constexpr long kMostHours = 31 * 24;  // hour by hour up to a month; the days tell a longer period

}  // namespace

bool IsAttempt(const Board& b) { return b.command == "download" || b.command == "mac" || b.command == "station"; }

Report MakeReport(const ReportFilter& filter, const std::vector<Board>& records, const std::vector<PoolInfo>& pools,
                  std::time_t now) {
    Report r;
    r.filter = filter;
    std::map<std::string, std::pair<bool, bool>> boards;  // key: first attempt passed, last attempt passed
    std::map<std::string, int> attemptsOf;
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
        // Cuts t back to the full hour of local time, not of UTC. With an offset of 19800 s, t =
        // 10000 is 29800 local, 1000 s into its hour, so the start is 9000. The second modulo
        // keeps the remainder from being negative when the local time is.
        const std::time_t start = t - ((t + UtcOffset(t)) % kHour + kHour) % kHour;
        return hourInfo.emplace(key, HourInfo{LocalDay(t), start}).first->second;
    };
    for (const Board& b : records) {
        std::time_t started = 0, ended = 0;
        if (!ParseUtc(b.started, &started)) continue;
        const HourInfo& when = hourOf(started);
        const std::string& day = when.day;
        // Counted ahead of the attempt test, so a record of another command that carries a pool
        // weighs on its pace too.
        if (!b.pool.empty()) {
            ++poolTaken[b.pool];
            ++poolDays[b.pool][day];
        }
        if (!IsAttempt(b)) continue;
        if (!ParseUtc(b.ended, &ended)) ended = started + static_cast<std::time_t>(b.durationMs / 1000);
        // Has to run before the count goes up: zero attempts is what marks r.first as not yet set.
        if (r.attempts == 0 || started < r.first) r.first = started;
        r.last = std::max(r.last, std::max(started, ended));
        const bool ok = b.result == "ok";
        ++r.attempts;
        r.passed += ok;
        // The prefixes keep the two kinds of key apart: a serial number "#12" becomes "s#12" and
        // cannot meet the "#12" of record 12.
        const std::string key = b.serial.empty() ? "#" + std::to_string(b.id) : "s" + b.serial;
        // A board's first record sets both flags; a later one overwrites the second flag alone,
        // which so ends up as the last attempt's.
        auto [at, fresh] = boards.try_emplace(key, ok, ok);
        if (!fresh) at->second.second = ok;
        ++attemptsOf[key];
        if (!ok) {
            Tally& s = steps[stepOf(b)];
            s.name = stepOf(b);
            ++s.attempts;
        } else {
            r.cycles.push_back(static_cast<double>(b.durationMs) / 1000.0);
        }
        Tally& dayTally = days[day];
        for (Tally* t : {&stations[b.station], &ports[{b.station, b.port}], &dayTally}) {
            ++t->attempts;
            t->passed += ok;
        }
        stations[b.station].name = b.station;
        dayTally.name = day;
        if (!b.imageSha256.empty()) {
            Report::Image& im = images[b.imageSha256];
            im.sha256 = b.imageSha256;
            im.name = b.imageName;
            ++im.tally.attempts;
            im.tally.passed += ok;
        }
        const std::time_t hour = when.start;
        Report::Hour& h = hours[hour];
        h.start = hour;
        (ok ? h.passed : h.failed) += 1;
    }
    r.boards = static_cast<long long>(boards.size());
    for (const auto& [key, firstLast] : boards) {
        r.firstPass += firstLast.first;
        r.finalPass += firstLast.second;
        r.retried += attemptsOf[key] > 1;
    }
    // At least one minute, so that a single instant does not divide by zero: one passed board then
    // reads as 60 an hour.
    const double spanHours = std::max(static_cast<double>(r.last - r.first) / 3600.0, 1.0 / 60.0);
    r.boardsPerHour = r.attempts ? static_cast<double>(r.passed) / spanHours : 0;
    std::sort(r.cycles.begin(), r.cycles.end());
    r.cycleMedian = percentile(r.cycles, 0.5);
    r.cycleP95 = percentile(r.cycles, 0.95);
    for (auto& [name, t] : steps) r.steps.push_back(t);
    std::sort(r.steps.begin(), r.steps.end(),
              [](const Tally& a, const Tally& b) { return a.attempts != b.attempts ? a.attempts > b.attempts : a.name < b.name; });
    for (auto& [name, t] : stations) r.stations.push_back(t);
    for (auto& [key, t] : ports) {
        Report::Port p;
        p.station = key.first;
        p.port = key.second;
        p.tally = t;
        p.tally.name = key.second;
        // The rest of the station is its tally less this port's: 5 failures of 60 less 3 of 20
        // leaves 2 of 40. Under a port filter nothing is left to compare with, and no port stands
        // out.
        const Tally& st = stations[key.first];
        p.standsOut = standsOut(t.failed(), t.attempts, st.failed() - t.failed(), st.attempts - t.attempts, &p.othersRate);
        r.ports.push_back(p);
    }
    for (auto& [sha, im] : images) r.images.push_back(im);
    std::sort(r.images.begin(), r.images.end(), [](const auto& a, const auto& b) {
        return a.tally.attempts != b.tally.attempts ? a.tally.attempts > b.tally.attempts : a.sha256 < b.sha256;
    });
    for (auto& [day, t] : days) r.days.push_back({day, t});
    // Every hour of the span, the empty ones too, so that a plot shows the gaps.
    if (r.attempts && !hours.empty() && (hours.rbegin()->first - hours.begin()->first) / kHour < kMostHours)
        for (std::time_t h = hours.begin()->first; h <= hours.rbegin()->first; h += kHour) {
            auto f = hours.find(h);
            r.hours.push_back(f != hours.end() ? f->second : Report::Hour{h, 0, 0});
        }
    // Each pool's pace over the period (up to now), and the day it runs out.
    const std::time_t end = std::min(filter.until ? filter.until : now, now);
    const double days_ = std::max(static_cast<double>(end - filter.since) / 86400.0, 1.0 / 24.0);
    for (const PoolInfo& p : pools) {
        if (!filter.pool.empty() && p.name != filter.pool) continue;
        Report::Pool q;
        q.name = p.name;
        q.free = p.free;
        q.takenInPeriod = poolTaken[p.name];
        q.perDay = static_cast<double>(q.takenInPeriod) / days_;
        // 48 taken in 2 days is 24 a day, so 120 free addresses last 5 days from now. Without any
        // taken there is no rate to divide by, and the day stays empty.
        if (q.perDay > 0)
            q.runsOut = LocalDay(now + static_cast<std::time_t>(static_cast<double>(p.free) / q.perDay * 86400.0));
        for (const auto& [day, n] : poolDays[p.name]) q.takenByDay.push_back({day, n});
        r.pools.push_back(q);
    }
    return r;
}

bool BuildReport(Store& store, const ReportFilter& filter, std::time_t now, Report* out, std::string* why) {
    Query q;
    q.station = filter.station;
    q.port = filter.port;
    q.image = filter.image;
    q.pool = filter.pool;
    q.since = UtcText(filter.since);
    if (filter.until) q.until = UtcText(filter.until);
    // 0 asks for no limit. A limit would keep the latest records and drop the oldest, and with
    // them the boards' first attempts.
    q.limit = 0;
    q.lean = true;
    std::vector<Board> records;
    std::vector<PoolInfo> pools;
    if (!store.history(q, &records, why) || !store.listPools(&pools, why)) return false;
    *out = MakeReport(filter, records, pools, now);
    return true;
}

}  // namespace records
