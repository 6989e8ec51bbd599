#include "report/model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>
#include <unordered_map>

#include "records/period.h"
#include "records/step_times.h"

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

}  // namespace

std::optional<double> Tally::yield() const { return share(passed, attempts); }

void Tally::count(const std::string& result) {
    ++attempts;
    passed += result == "ok";
    interrupted += result == "interrupted";
}

std::optional<double> Boards::firstPassYield() const { return share(firstPass, count); }
std::optional<double> Boards::finalYield() const { return share(passed, count); }

const std::vector<std::string>& AttemptCommands() {
    static const std::vector<std::string> commands = {"download", "mac", "station"};
    return commands;
}

bool IsAttempt(const Board& b) {
    const auto& c = AttemptCommands();
    return std::find(c.begin(), c.end(), b.command) != c.end();
}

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

namespace {

// The report's figures, counted as the records pass by: each map is as
// large as the names, hours and times it meets, never as the records.
class Reckoner {
public:
    Reckoner(const Filter& filter, std::time_t now) : filter_(filter), now_(now) {
        r_.filter = filter;
        r_.end = filter.until ? filter.until : now;
    }

    // A record of the period. An attempt without a serial number is a
    // board of its own; those with one come by unit().
    void record(const Board& b) {
        const std::time_t started = startOf(b.started);
        if (started < 0) return;
        Quarter& when = quarterOf(started);
        if (!b.pool.empty()) {
            PoolSeen& pool = recent(pools_, b.pool, {}, [&] { return PoolSeen{&poolTaken_[b.pool], &poolDays_[b.pool]}; });
            ++*pool.taken;
            if (when.pool != pool.days) {
                when.pool = pool.days;
                when.poolDay = &(*pool.days)[when.day];
            }
            ++*when.poolDay;
        }
        if (!IsAttempt(b)) return;
        if (r_.attempts.attempts == 0 || started < r_.first) r_.first = started;
        if (!b.ended.empty() && b.ended > lastEnded_) lastEnded_ = b.ended;
        if (b.ended.empty()) r_.last = std::max(r_.last, started + static_cast<std::time_t>(b.durationMs / 1000));
        r_.last = std::max(r_.last, started);
        r_.attempts.count(b.result);
        if (b.serial.empty()) board(when.day, b.result, b.result, 1);
        if (b.result == "ok") {
            countCycle(b.durationMs);
        } else if (b.result != "interrupted") {
            const std::string step = stepOf(b);
            Tally& s = steps_[step];
            if (s.name.empty()) s.name = step;
            s.count(b.result);
        }
        // The stations' ports, pools and images met lately are looked up
        // by their names again, not in the maps.
        PortSeen& port = recent(ports_, b.station, b.port, [&] {
            Tally* station = &stations_[b.station];
            station->name = b.station;
            return PortSeen{&portTallies_[{b.station, b.port}], station};
        });
        for (Tally* t : {port.station, port.tally, when.dayTally, &when.hour->tally}) t->count(b.result);
        if (b.result == "ok" && !b.stepTimes.empty()) {
            records::StepTimes t;
            if (records::StepTimes::Parse(b.stepTimes, &t)) {
                Report::StepTime& pt = portTimes_[{b.station, b.port}];
                ++pt.attempts;
                for (const auto& bank : t.banks)
                    for (int k = 0; k < records::StepTimes::kKinds; ++k)
                        pt.seconds[k] += static_cast<double>(bank.ms[k]) / 1000.0;
                if (t.macMs >= 0) ++pt.macAttempts, pt.macSeconds += static_cast<double>(t.macMs) / 1000.0;
            }
        }
        if (!b.job.empty()) {
            Report::Job& job = *recent(jobs_, b.job, b.jobRevision, [&] {
                Report::Job* j = &jobTallies_[{b.job, b.jobRevision}];
                j->name = b.job, j->revision = b.jobRevision, j->part = b.part;
                return j;
            });
            job.tally.count(b.result);
        }
        if (!b.imageSha256.empty()) {
            Seen& im = *recent(images_, b.imageSha256, {}, [&] {
                Seen* seen = &imageTallies_[b.imageSha256];
                seen->image.sha256 = b.imageSha256;
                return seen;
            });
            im.image.tally.count(b.result);
            // The name it went by last.
            if (b.started >= im.latest) {
                im.latest = b.started;
                im.image.name = b.imageName;
            }
        }
    }

    // A board under its serial number.
    void unit(const records::Unit& u) {
        std::time_t started = 0;
        if (!records::ParseUtc(u.firstStarted, &started)) return;
        board(quarterOf(started).day, u.firstResult, u.lastResult, u.attempts);
    }

    Report finish(const std::vector<records::PoolInfo>& pools) {
        Report& r = r_;
        std::time_t lastEnd = 0;
        if (!lastEnded_.empty() && records::ParseUtc(lastEnded_, &lastEnd)) r.last = std::max(r.last, lastEnd);
        if (r.attempts.attempts) {
            const double spanHours = std::max(static_cast<double>(r.last - r.first) / 3600.0, 1.0 / 60.0);
            r.boardsPerHour = static_cast<double>(r.boards.passed) / spanHours;
        }
        std::vector<std::pair<long long, long long>> cycles(longCycleMs_.begin(), longCycleMs_.end());
        for (size_t ms = 0; ms < cycleMs_.size(); ++ms)
            if (cycleMs_[ms]) cycles.push_back({static_cast<long long>(ms), cycleMs_[ms]});
        std::sort(cycles.begin(), cycles.end());
        for (const auto& [ms, many] : cycles) r.cycles.add(static_cast<double>(ms) / 1000.0, many);
        if (!r.cycles.empty()) {
            r.cycleMedian = percentile(r.cycles, 0.5);
            r.cycleP95 = percentile(r.cycles, 0.95);
        }
        for (auto& [name, t] : steps_) r.steps.push_back(t);
        std::sort(r.steps.begin(), r.steps.end(), [](const Tally& a, const Tally& b) {
            return a.attempts != b.attempts ? a.attempts > b.attempts : a.name < b.name;
        });
        for (auto& [name, t] : stations_) r.stations.push_back(t);
        std::vector<std::string> portNames;
        for (auto& [key, t] : portTallies_) {
            Report::Port p;
            p.station = key.first;
            p.port = key.second;
            p.tally = t;
            p.tally.name = key.second;
            const Tally& st = stations_[key.first];
            p.standsOut =
                standsOut(t.failed(), t.attempts, st.failed() - t.failed(), st.attempts - t.attempts, &p.othersRate);
            r.ports.push_back(p);
            portNames.push_back(key.second);
        }
        const std::vector<std::string> labels = DistinctLabels(portNames);
        for (size_t i = 0; i < r.ports.size(); ++i) r.ports[i].label = labels[i];
        for (auto& [sha, im] : imageTallies_) r.images.push_back(im.image);
        std::sort(r.images.begin(), r.images.end(), [](const auto& a, const auto& b) {
            return a.tally.attempts != b.tally.attempts ? a.tally.attempts > b.tally.attempts : a.sha256 < b.sha256;
        });
        for (auto& [key, job] : jobTallies_) r.jobs.push_back(job);
        stepTimes(&r);
        for (auto& [day, t] : days_) r.days.push_back({day, t, boardsByDay_[day]});
        // Every hour of the span, the empty ones too, so that a plot shows the gaps.
        if (!hours_.empty() && (hours_.rbegin()->first - hours_.begin()->first) / kHour < kMostHours)
            for (std::time_t h = hours_.begin()->first; h <= hours_.rbegin()->first; h += kHour) {
                auto f = hours_.find(h);
                r.hours.push_back(f != hours_.end() ? f->second : Report::Hour{h, {}});
            }
        // Each pool's pace over the period (up to now), and the day it runs out.
        const std::time_t end = std::min(r.end, now_);
        const double periodDays = std::max(static_cast<double>(end - filter_.since) / 86400.0, 1.0 / 24.0);
        for (const records::PoolInfo& p : pools) {
            if (!filter_.pool.empty() && p.name != filter_.pool) continue;
            Report::Pool q;
            q.name = p.name;
            q.used = p.used;
            q.spent = p.spent;
            q.writing = p.writing;
            q.free = p.free;
            q.size = p.used + p.spent + p.writing + p.free;
            q.low = q.free <= filter_.lowStock;
            q.takenInPeriod = poolTaken_[p.name];
            q.perDay = static_cast<double>(q.takenInPeriod) / periodDays;
            if (q.perDay > 0)
                q.runsOut =
                    records::LocalDay(now_ + static_cast<std::time_t>(static_cast<double>(p.free) / q.perDay * 86400.0));
            for (const auto& [day, n] : poolDays_[p.name]) q.takenByDay.push_back({day, n});
            r.pools.push_back(q);
        }
        return r;
    }

private:
    struct Seen {
        Report::Image image;
        std::string latest;  // the last start it was programmed at
    };

    struct PoolSeen {
        long long* taken;
        std::map<std::string, long long>* days;
    };
    struct PortSeen {
        Tally* tally;
        Tally* station;
    };
    // The local day and the hour's start of a quarter hour (a zone's day
    // and offset change only on a quarter hour), and where its records are
    // counted.
    struct Quarter {
        std::string day;
        std::time_t start = 0;
        Tally* dayTally = nullptr;
        Report::Hour* hour = nullptr;
        const void* pool = nullptr;  // the pool its last record took from, and that pool's count this day
        long long* poolDay = nullptr;
    };
    // A few names met lately, each with what it is counted in.
    template <class T>
    struct Recent {
        struct Entry {
            std::string first, second;
            T value;
        };
        std::vector<Entry> entries;
        size_t next = 0;
    };
    template <class T, class Make>
    T& recent(Recent<T>& cache, const std::string& first, const std::string& second, Make make) {
        for (auto& e : cache.entries)
            if (e.first == first && e.second == second) return e.value;
        constexpr size_t kMost = 32;
        if (cache.entries.size() < kMost) {
            cache.entries.push_back({first, second, make()});
            return cache.entries.back().value;
        }
        auto& e = cache.entries[cache.next++ % kMost];
        e = {first, second, make()};
        return e.value;
    }

    Quarter& quarterOf(std::time_t t) {
        const std::time_t key = t / 900;
        if (lastQuarter_ && key == lastQuarterKey_) return *lastQuarter_;
        auto f = quarters_.find(key);
        if (f == quarters_.end()) {
            Quarter q;
            q.start = t - ((t + records::UtcOffset(t)) % kHour + kHour) % kHour;
            q.day = records::LocalDay(t);
            q.dayTally = &days_[q.day];
            q.hour = &hours_[q.start];
            q.hour->start = q.start;
            f = quarters_.emplace(key, q).first;
        }
        lastQuarterKey_ = key;
        lastQuarter_ = &f->second;
        return f->second;
    }

    // A record's start as a time (-1 when it does not read as one); the
    // records of one second come together, so the last is kept.
    std::time_t startOf(const std::string& text) {
        if (text.size() >= 19 && lastStartText_.size() >= 19 && text.compare(0, 19, lastStartText_, 0, 19) == 0 &&
            text.size() == lastStartText_.size())
            return lastStart_;
        std::time_t t = 0;
        if (!records::ParseUtc(text, &t)) return -1;
        lastStartText_ = text;
        lastStart_ = t;
        return t;
    }

    void board(const std::string& firstDay, const std::string& firstResult, const std::string& lastResult,
               long long attempts) {
        for (Boards* to : {&r_.boards, &boardsByDay_[firstDay]}) {
            ++to->count;
            to->firstPass += firstResult == "ok";
            to->passed += lastResult == "ok";
            to->interrupted += lastResult == "interrupted";
            to->retried += attempts > 1;
        }
    }

    // Each port's mean step times, and the kinds it is slower at than the
    // rest of its station (sums kept until here).
    void stepTimes(Report* r) {
        constexpr int kinds = records::StepTimes::kKinds;
        std::map<std::string, Report::StepTime> stations;  // each station's sums
        for (const auto& [key, t] : portTimes_) {
            Report::StepTime& st = stations[key.first];
            st.attempts += t.attempts;
            for (int k = 0; k < kinds; ++k) st.seconds[k] += t.seconds[k];
        }
        for (auto& [key, t] : portTimes_) {
            Report::StepTime p = t;
            p.station = key.first;
            p.port = key.second;
            const Report::StepTime& st = stations[key.first];
            const long long others = st.attempts - t.attempts;
            for (int k = 0; k < kinds; ++k) {
                const double mean = t.attempts ? t.seconds[k] / static_cast<double>(t.attempts) : 0;
                if (others > 0) {
                    const double rest = (st.seconds[k] - t.seconds[k]) / static_cast<double>(others);
                    if (mean > rest * 1.25 && mean - rest >= 0.5) {
                        char text[96];
                        std::snprintf(text, sizeof text, "%s %.1f s, the rest of its station %.1f s",
                                      records::StepTimes::KindName(static_cast<records::StepTimes::Kind>(k)), mean, rest);
                        p.slower.push_back(text);
                    }
                }
                p.seconds[k] = mean;
            }
            p.macSeconds = t.macAttempts ? t.macSeconds / static_cast<double>(t.macAttempts) : 0;
            r->stepTimes.push_back(p);
        }
    }

    static double percentile(const Spread& s, double p) {
        const long long rank = static_cast<long long>(std::ceil(p * static_cast<double>(s.count)));
        return s.at(std::min(s.count, std::max<long long>(rank, 1)) - 1);
    }

    Filter filter_;
    std::time_t now_;
    Report r_;
    std::string lastEnded_, lastStartText_;
    std::time_t lastStart_ = 0;
    std::map<std::string, Boards> boardsByDay_;
    std::map<std::string, Tally> steps_, stations_, days_;
    std::map<std::pair<std::string, std::string>, Tally> portTallies_;
    Recent<PortSeen> ports_;
    Recent<PoolSeen> pools_;
    Recent<Seen*> images_;
    std::map<std::string, Seen> imageTallies_;
    Recent<Report::Job*> jobs_;
    std::map<std::pair<std::string, std::string>, Report::StepTime> portTimes_;  // sums, by station and port
    std::map<std::pair<std::string, std::string>, Report::Job> jobTallies_;
    std::map<std::time_t, Report::Hour> hours_;
    std::map<std::string, std::map<std::string, long long>> poolDays_;
    std::map<std::string, long long> poolTaken_;
    // How many passed attempts took each millisecond count: up to ten
    // minutes by the count itself (a cycle's length in a table as long as
    // the longest), the rare longer ones in a map.
    static constexpr long long kTabledMs = 600000;
    std::vector<long long> cycleMs_;
    std::unordered_map<long long, long long> longCycleMs_;
    void countCycle(long long ms) {
        if (ms < 0 || ms >= kTabledMs) {
            ++longCycleMs_[ms];
            return;
        }
        if (static_cast<size_t>(ms) >= cycleMs_.size()) cycleMs_.resize(static_cast<size_t>(ms) + 1 + 1024);
        ++cycleMs_[static_cast<size_t>(ms)];
    }
    std::map<std::time_t, Quarter> quarters_;
    std::time_t lastQuarterKey_ = 0;
    Quarter* lastQuarter_ = nullptr;
};

}  // namespace

double Spread::at(long long rank) const {
    for (const auto& [seconds, many] : values) {
        if (rank < many) return seconds;
        rank -= many;
    }
    return values.empty() ? 0 : values.back().first;
}

void Spread::add(double seconds, long long many) {
    if (many <= 0) return;
    auto at = std::lower_bound(values.begin(), values.end(), seconds,
                               [](const std::pair<double, long long>& v, double s) { return v.first < s; });
    if (at != values.end() && at->first == seconds)
        at->second += many;
    else
        values.insert(at, {seconds, many});
    count += many;
}

Spread Spread::Of(const std::vector<double>& seconds) {
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    Spread s;
    for (double v : sorted) {
        if (!s.values.empty() && s.values.back().first == v)
            ++s.values.back().second;
        else
            s.values.push_back({v, 1});
        ++s.count;
    }
    return s;
}

Report Make(const Filter& filter, const std::vector<Board>& records, const std::vector<records::PoolInfo>& pools,
            std::time_t now) {
    Reckoner reckon(filter, now);
    // The boards under a serial number, by their attempts in order.
    std::map<std::string, records::Unit> units;
    for (const Board& b : records) {
        reckon.record(b);
        if (b.serial.empty() || !IsAttempt(b)) continue;
        records::Unit& u = units[b.serial];
        if (u.attempts++ == 0) {
            u.firstStarted = b.started;
            u.firstResult = b.result;
        }
        u.lastResult = b.result;
    }
    for (const auto& [serial, u] : units) reckon.unit(u);
    return reckon.finish(pools);
}

records::Query QueryOf(const Filter& filter) {
    records::Query q;
    q.station = filter.station;
    q.port = filter.port;
    q.image = filter.image;
    q.pool = filter.pool;
    q.job = filter.job;
    q.part = filter.part;
    q.since = records::UtcText(filter.since);
    if (filter.until) q.until = records::UtcText(filter.until);
    q.limit = 0;
    return q;
}

records::Result Build(records::Store& store, const Filter& filter, std::time_t now, Report* out) {
    records::Query q = QueryOf(filter);
    Reckoner reckon(filter, now);
    std::vector<records::PoolInfo> pools;
    // The period's part of the trail is walked beside the records, on a
    // connection of its own: each entry follows from the one before, none
    // is missing (records verify compares the rows too).
    records::Query period;
    period.since = q.since;
    period.until = q.until;
    records::TrailCheck trail;
    std::unique_ptr<records::Store> other;
    records::Result walked = store.openAnother(&other);
    std::thread walker;
    if (walked.ok()) walker = std::thread([&] { walked = other->verifyTrail(period, &trail, true); });
    records::Result r = store.reading([&] {
        records::Result read = store.eachRecord(q, [&](const Board& b) { reckon.record(b); });
        q.commands = AttemptCommands();
        if (read.ok()) read = store.eachUnit(q, [&](const records::Unit& u) { reckon.unit(u); });
        if (read.ok()) read = store.listPools(&pools);
        return read;
    });
    if (walker.joinable()) walker.join();
    else walked = store.verifyTrail(period, &trail, true);
    if (!r.ok()) return r;
    if (!walked.ok()) return walked;
    *out = reckon.finish(pools);
    out->trail.checked = true;
    out->trail.entries = trail.entries;
    out->trail.problems = static_cast<long long>(trail.problems.size()) + trail.moreProblems;
    if (!trail.problems.empty()) out->trail.first = trail.problems.front();
    return r;
}

}  // namespace report
