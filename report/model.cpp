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

// ln of n choose k.
double lnChoose(long long n, long long k) {
    return std::lgamma(static_cast<double>(n) + 1) - std::lgamma(static_cast<double>(k) + 1) -
           std::lgamma(static_cast<double>(n - k) + 1);
}

constexpr std::time_t kHour = 3600;
constexpr long kMostHours = 31 * 24;  // hour by hour up to a month; the days tell a longer period

}  // namespace

bool Shift::holds(int minute) const { return from <= to ? minute >= from && minute < to : minute >= from || minute < to; }

bool ParseShift(const std::string& text, Shift* out, std::string* why) {
    Shift s;
    std::string times = text;
    const size_t eq = text.find('=');
    if (eq != std::string::npos) {
        s.name = text.substr(0, eq);
        times = text.substr(eq + 1);
    }
    int h1 = 0, m1 = 0, h2 = 0, m2 = 0;
    char dash = 0, end = 0;
    if (std::sscanf(times.c_str(), "%2d:%2d%c%2d:%2d%c", &h1, &m1, &dash, &h2, &m2, &end) != 5 || dash != '-' ||
        times.size() != 11 || h1 > 24 || h2 > 24 || m1 > 59 || m2 > 59 || h1 * 60 + m1 > 1440 || h2 * 60 + m2 > 1440 ||
        (eq != std::string::npos && s.name.empty())) {
        *why = "a shift is its local times of day, 06:00-14:00 (or named, early=06:00-14:00), not \"" + text + "\"";
        return false;
    }
    s.from = (h1 * 60 + m1) % 1440;
    s.to = (h2 * 60 + m2) % 1440;
    if (s.from == s.to) {
        *why = "the shift " + text + " ends when it starts";
        return false;
    }
    if (s.name.empty()) s.name = times;
    *out = s;
    return true;
}

bool StandsOut(long long failed, long long ended, long long othersFailed, long long othersEnded, double* chance) {
    *chance = 1;
    if (ended <= 0 || othersEnded <= 0 || failed <= 0) return false;
    // The chance of this many failures or more among the port's attempts,
    // were the station's failures spread over its attempts at random.
    const long long total = ended + othersEnded, failures = failed + othersFailed;
    double p = 0;
    for (long long k = failed; k <= std::min(failures, ended); ++k)
        p += std::exp(lnChoose(failures, k) + lnChoose(total - failures, ended - k) - lnChoose(total, ended));
    *chance = std::min(1.0, p);
    const double rate = static_cast<double>(failed) / static_cast<double>(ended);
    const double rest = static_cast<double>(othersFailed) / static_cast<double>(othersEnded);
    return *chance < kStandsOutChance && failed >= kStandsOutFailures && rate >= 2 * rest && rate - rest >= 0.05;
}

std::optional<double> Tally::yield() const { return share(passed, passed + failed()); }

void Tally::count(const std::string& result) {
    ++attempts;
    passed += result == "ok";
    interrupted += result == "interrupted";
}

std::optional<double> Boards::firstPassYield() const { return share(firstPass, count - interrupted); }
std::optional<double> Boards::finalYield() const { return share(passed, count - interrupted); }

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

using Attempt = records::BoardAttempts::Attempt;

// The time the boards were being run: the union of the attempts' spans,
// a gap of kBoardChange or less between two counted as running. The latest
// spans are kept apart, in any order the attempts come; older ones are
// summed (the records come about in the order they began), so that a year
// of boards one at a time costs the memory of a few thousand spans.
class Running {
public:
    void add(std::time_t from, std::time_t to) {
        if (to < from) to = from;
        if (to <= summedUntil_) return;
        from = std::max(from, summedUntil_);
        auto it = spans_.upper_bound(from);
        if (it != spans_.begin() && std::prev(it)->second + kBoardChange >= from) it = std::prev(it);
        while (it != spans_.end() && it->first <= to + kBoardChange) {
            from = std::min(from, it->first);
            to = std::max(to, it->second);
            it = spans_.erase(it);
        }
        spans_.emplace(from, to);
        constexpr size_t kKept = 4096;
        if (spans_.size() > kKept) {
            summed_ += static_cast<double>(spans_.begin()->second - spans_.begin()->first);
            summedUntil_ = spans_.begin()->second;
            spans_.erase(spans_.begin());
        }
    }
    double seconds() const {
        double sum = summed_;
        for (const auto& [from, to] : spans_) sum += static_cast<double>(to - from);
        return sum;
    }
    // Passed attempts an hour of it; none when it ran too little to say.
    std::optional<double> pace(long long passed, double* running) const {
        *running = seconds();
        if (*running < static_cast<double>(kLeastRunning)) return std::nullopt;
        return static_cast<double>(passed) * 3600.0 / *running;
    }

private:
    std::map<std::time_t, std::time_t> spans_;
    double summed_ = 0;
    std::time_t summedUntil_ = 0;  // the spans up to here are summed
};

// The addresses that left each pool, in all and by local day.
struct PoolTakes {
    std::map<std::string, long long> taken;
    std::map<std::string, std::map<std::string, long long>> days;
    std::time_t quarter = -1;  // the quarter hour of the last one, and its day
    std::string day;
    void add(const std::string& pool, const std::string& started) {
        std::time_t t = 0;
        if (!records::ParseUtc(started, &t)) return;
        if (t / 900 != quarter) quarter = t / 900, day = records::LocalDay(t);
        ++taken[pool];
        ++days[pool][day];
    }
};

// The report's figures, counted as the records pass by: each map is as
// large as the names, hours and times it meets, never as the records.
class Reckoner {
public:
    Reckoner(const Filter& filter, std::time_t now) : filter_(filter), now_(now) {
        r_.filter = filter;
        r_.end = filter.until ? filter.until : now;
        shifts_.resize(filter.shifts.size() + 1);
    }

    // A record of the cut. An attempt without a serial number is a board
    // of its own; those with one come by board().
    void record(const Board& b) {
        const std::time_t started = startOf(b.started);
        if (started < 0 || !IsAttempt(b)) return;
        Quarter& when = quarterOf(started);
        if (r_.attempts.attempts == 0 || started < r_.first) r_.first = started;
        const std::time_t ended = started + static_cast<std::time_t>((b.durationMs + 999) / 1000);
        r_.last = std::max(r_.last, ended);
        r_.attempts.count(b.result);
        const size_t shift = shiftOf(started, when);
        ShiftSeen& sh = shifts_[shift];
        sh.attempts.count(b.result);
        sh.running.add(started, ended);
        running_.add(started, ended);
        if (b.serial.empty()) {
            records::BoardAttempts one;
            one.attempts.push_back({b.started, b.result, b.station, b.port, b.failedStep, true});
            board(one);
        }
        if (b.result == "ok") {
            countCycle(b.durationMs);
        } else if (b.result != "interrupted") {
            const std::string step = stepOf(b);
            Tally& s = steps_[step];
            if (s.name.empty()) s.name = step;
            s.count(b.result);
        }
        // The stations' ports and images met lately are looked up by their
        // names again, not in the maps.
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

    // A board with an attempt in the cut, by all its attempts on record up
    // to the cut's end (in order): counted in the report, in each day and
    // shift it was tried in.
    void board(const records::BoardAttempts& u) {
        const auto& at = u.attempts;
        std::vector<std::time_t> times(at.size(), 0);
        for (size_t i = 0; i < at.size(); ++i)
            if (!records::ParseUtc(at[i].started, &times[i])) times[i] = 0;
        // Its first and its last attempt that passed or failed.
        auto ended = [](const Attempt& a) { return a.result != "interrupted"; };
        size_t first = at.size(), last = at.size();
        for (size_t i = 0; i < at.size(); ++i)
            if (ended(at[i])) {
                if (first == at.size()) first = i;
                last = i;
            }
        const bool firstPass = first < at.size() && at[first].result == "ok";
        // `lastOne` its last attempt that ended by then, `tries` its attempts by then.
        auto count = [&](Boards& to, size_t lastOne, size_t tries) {
            ++to.count;
            to.firstPass += firstPass;
            to.interrupted += first == at.size();
            to.passed += lastOne < at.size() && at[lastOne].result == "ok";
            to.retried += tries > 1;
        };
        count(r_.boards, last, at.size());
        if (last == at.size() || at[last].result != "ok") {
            const Attempt& a = last < at.size() ? at[last] : at.back();
            ++r_.openCount;
            r_.open.push_back({u.serial, a.started, a.station, a.port, a.result,
                               a.result == "interrupted" ? "" : a.result == "running" ? stepOfRunning() : a.failedStep});
            if (r_.open.size() >= 2 * kMostOpen) keepLatestOpen();
        }
        // Each day it was tried in the cut, judged by its last attempt up to
        // that day's end; each shift, by its last up to the cut's end.
        std::vector<const Quarter*> days;
        std::vector<bool> inShift(shifts_.size(), false);
        for (size_t i = 0; i < at.size(); ++i) {
            if (!at[i].inCut || !times[i]) continue;
            const Quarter& q = quarterOf(times[i]);
            bool seen = false;
            for (const Quarter* d : days) seen = seen || d->dayTally == q.dayTally;
            if (!seen) days.push_back(&q);
            inShift[shiftOf(times[i], q)] = true;
        }
        for (const Quarter* d : days) {
            size_t lastThen = at.size(), tries = 0;
            for (; tries < at.size() && times[tries] < d->dayEnd; ++tries)
                if (ended(at[tries])) lastThen = tries;
            count(boardsByDay_[d->day], lastThen, tries);
        }
        for (size_t s = 0; s < inShift.size(); ++s)
            if (inShift[s]) count(shifts_[s].boards, last, at.size());
    }

    // The addresses that left the pools.
    PoolTakes& pools() { return pools_; }

    Report finish(const std::vector<records::PoolInfo>& pools) {
        Report& r = r_;
        if (r.attempts.attempts) r.boardsPerHour = running_.pace(r.attempts.passed, &r.runningSeconds);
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
            const long long ended = t.passed + t.failed(), stationEnded = st.passed + st.failed();
            p.standsOut = StandsOut(t.failed(), ended, st.failed() - t.failed(), stationEnded - ended, &p.chance);
            if (stationEnded > ended)
                p.othersRate = static_cast<double>(st.failed() - t.failed()) / static_cast<double>(stationEnded - ended);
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
        for (size_t s = 0; s < shifts_.size(); ++s) {
            ShiftSeen& seen = shifts_[s];
            if (s == filter_.shifts.size() && seen.attempts.attempts == 0) continue;  // nothing outside them
            Report::ShiftFigures f;
            f.name = s < filter_.shifts.size() ? filter_.shifts[s].name : "outside the shifts";
            f.attempts = seen.attempts;
            f.boards = seen.boards;
            f.boardsPerHour = seen.running.pace(seen.attempts.passed, &f.runningSeconds);
            if (!filter_.shifts.empty()) r.shifts.push_back(f);
        }
        keepLatestOpen();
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
            q.takenInPeriod = pools_.taken[p.name];
            q.perDay = static_cast<double>(q.takenInPeriod) / periodDays;
            if (q.perDay > 0)
                q.runsOut =
                    records::LocalDay(now_ + static_cast<std::time_t>(static_cast<double>(p.free) / q.perDay * 86400.0));
            for (const auto& [day, n] : pools_.days[p.name]) q.takenByDay.push_back({day, n});
            r.pools.push_back(q);
        }
        return r;
    }

private:
    struct Seen {
        Report::Image image;
        std::string latest;  // the last start it was programmed at
    };
    struct PortSeen {
        Tally* tally;
        Tally* station;
    };
    struct ShiftSeen {
        Tally attempts;
        Boards boards;
        Running running;
    };
    // The local day, the hour's start and the offset of a quarter hour (a
    // zone's day and offset change only on a quarter hour), and where its
    // records are counted.
    struct Quarter {
        std::string day;
        std::time_t start = 0, dayEnd = 0;
        long offset = 0;
        Tally* dayTally = nullptr;
        Report::Hour* hour = nullptr;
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

    // The latest kMostOpen open boards, oldest first.
    void keepLatestOpen() {
        auto later = [](const Report::Open& a, const Report::Open& b) {
            return a.started != b.started ? a.started > b.started : a.serial > b.serial;
        };
        std::vector<Report::Open>& open = r_.open;
        if (open.size() > kMostOpen) {
            std::nth_element(open.begin(), open.begin() + kMostOpen, open.end(), later);
            open.resize(kMostOpen);
        }
        std::sort(open.begin(), open.end(), [&](const Report::Open& a, const Report::Open& b) { return later(b, a); });
    }

    static std::string stepOfRunning() { return "no end on record (the job died or is running)"; }

    Quarter& quarterOf(std::time_t t) {
        const std::time_t key = t / 900;
        if (lastQuarter_ && key == lastQuarterKey_) return *lastQuarter_;
        auto f = quarters_.find(key);
        if (f == quarters_.end()) {
            Quarter q;
            q.offset = records::UtcOffset(t);
            q.start = t - ((t + q.offset) % kHour + kHour) % kHour;
            q.day = records::LocalDay(t);
            q.dayEnd = records::LocalMidnight(t, 1);
            q.dayTally = &days_[q.day];
            q.hour = &hours_[q.start];
            q.hour->start = q.start;
            f = quarters_.emplace(key, q).first;
        }
        lastQuarterKey_ = key;
        lastQuarter_ = &f->second;
        return f->second;
    }

    // The shift an attempt started in (the last one for none of them).
    size_t shiftOf(std::time_t t, const Quarter& q) const {
        const int minute = static_cast<int>(((t + q.offset) % 86400 + 86400) % 86400 / 60);
        for (size_t s = 0; s < filter_.shifts.size(); ++s)
            if (filter_.shifts[s].holds(minute)) return s;
        return filter_.shifts.size();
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
    std::string lastStartText_;
    std::time_t lastStart_ = 0;
    std::map<std::string, Boards> boardsByDay_;
    std::map<std::string, Tally> steps_, stations_, days_;
    std::map<std::pair<std::string, std::string>, Tally> portTallies_;
    Recent<PortSeen> ports_;
    std::vector<ShiftSeen> shifts_;  // the filter's, then outside them
    Running running_;
    Recent<Seen*> images_;
    std::map<std::string, Seen> imageTallies_;
    Recent<Report::Job*> jobs_;
    std::map<std::pair<std::string, std::string>, Report::StepTime> portTimes_;  // sums, by station and port
    std::map<std::pair<std::string, std::string>, Report::Job> jobTallies_;
    std::map<std::time_t, Report::Hour> hours_;
    PoolTakes pools_;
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
    // The records given are the cut and all there is on record: the boards
    // under a serial number by their attempts in order, and each address
    // once, at its first record.
    std::map<std::string, records::BoardAttempts> boards;
    std::map<std::string, bool> addresses;
    for (const Board& b : records) {
        reckon.record(b);
        if (!b.pool.empty() && (b.mac.empty() || !addresses[b.mac])) {
            if (!b.mac.empty()) addresses[b.mac] = true;
            reckon.pools().add(b.pool, b.started);
        }
        if (b.serial.empty() || !IsAttempt(b)) continue;
        records::BoardAttempts& u = boards[b.serial];
        u.serial = b.serial;
        u.attempts.push_back({b.started, b.result, b.station, b.port, b.failedStep, true});
    }
    for (const auto& [serial, u] : boards) reckon.board(u);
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
    // The addresses that left the pools are read on it too: a pool's pace
    // is the pool's, whoever took its addresses.
    PoolTakes takes;
    auto takeAddresses = [&](records::Store& from) {
        return from.eachAddressTaken(q.since, q.until,
                                     [&](const std::string& pool, const std::string& started) { takes.add(pool, started); });
    };
    records::Result taken = records::Result::Ok();
    if (walked.ok())
        walker = std::thread([&] {
            walked = other->verifyTrail(period, &trail, true);
            taken = takeAddresses(*other);
        });
    records::Result r = store.reading([&] {
        records::Result read = store.eachRecord(q, [&](const Board& b) { reckon.record(b); });
        q.commands = AttemptCommands();
        if (read.ok())
            read = store.eachBoardAttempts(q, [&](const records::BoardAttempts& u) { reckon.board(u); });
        if (read.ok()) read = store.listPools(&pools);
        return read;
    });
    if (walker.joinable()) {
        walker.join();
    } else {
        walked = store.verifyTrail(period, &trail, true);
        taken = takeAddresses(store);
    }
    if (!taken.ok()) return taken;
    reckon.pools() = std::move(takes);
    if (!r.ok()) return r;
    if (!walked.ok()) return walked;
    *out = reckon.finish(pools);
    // The open boards listed, read from the index alone: their last
    // attempt's place and step, each by its serial number and start.
    for (Report::Open& o : out->open) {
        if (!o.station.empty() || o.serial.empty()) continue;
        records::Query at;
        at.serial = o.serial;
        at.since = o.started;
        at.until = q.until;
        at.commands = AttemptCommands();
        at.limit = 0;
        std::vector<Board> found;
        if (records::Result read = store.history(at, &found); !read.ok()) return read;
        for (const Board& b : found)
            if (b.started == o.started) {
                o.station = b.station, o.port = b.port;
                if (b.result == "failed") o.step = b.failedStep;
                break;
            }
    }
    out->trail.checked = true;
    out->trail.entries = trail.entries;
    out->trail.problems = static_cast<long long>(trail.problems.size()) + trail.moreProblems;
    if (!trail.problems.empty()) out->trail.first = trail.problems.front();
    return r;
}

records::Result BuildAgainst(records::Store& store, const Filter& filter, std::time_t now, Report* out) {
    if (records::Result r = Build(store, filter, now, out); !r.ok()) return r;
    Filter before = filter;
    const std::time_t end = filter.until ? filter.until : now;
    before.until = filter.since;
    before.since = filter.since - (end - filter.since);
    auto earlier = std::make_shared<Report>();
    if (records::Result r = Build(store, before, now, earlier.get()); !r.ok()) return r;
    out->before = earlier;
    return records::Result::Ok();
}

}  // namespace report
