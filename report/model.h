// A line manager's view of the records over a period. Boards and attempts
// are counted apart: a board is one serial number (or one record without
// one), an attempt is each job that programmed it. An attempt passed,
// failed, or was interrupted (stopped by the operator or cut off); an
// interrupted attempt is neither, and no yield counts it: a yield is the
// passed of the passed and failed.
//
// A report is a cut of the records (a period, a station, a port, an
// image ...): its boards are those with an attempt in the cut, and each
// board is judged by its whole record. Its first attempt is its first on
// record that passed or failed, wherever and whenever it was; its last is
// its last on record up to the cut's end. First-pass yield: the boards
// whose first attempt passed; final yield: those whose last attempt
// passed; each of the boards with an attempt that passed or failed.
// Nothing measured is no number (an empty optional), never 0.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/store.h"

namespace report {

// A shift: the local times of day its attempts start in, [from, to) in
// minutes from midnight; one that ends before it starts runs over midnight.
struct Shift {
    std::string name;  // "early", or the times as given ("06:00-14:00")
    int from = 0, to = 0;
    bool holds(int minuteOfDay) const;
};
// "06:00-14:00" or "early=06:00-14:00"; false with why for anything else.
bool ParseShift(const std::string& text, Shift* out, std::string* why);

struct Filter {
    std::time_t since = 0, until = 0;  // [since, until); until 0: up to now
    std::string station, port, image, pool;
    std::string job, part;   // only the boards of this released job, this part number
    long long lowStock = 0;  // a pool with this many free addresses or fewer is running low
    std::vector<Shift> shifts;  // figures for each of these (none: no shift table)
};

// Attempts, by outcome.
struct Tally {
    std::string name;
    long long attempts = 0, passed = 0, interrupted = 0;
    long long failed() const { return attempts - passed - interrupted; }
    // Passed attempts of those that passed or failed (none: nothing to say).
    std::optional<double> yield() const;
    void count(const std::string& result);
};

// Boards, by their first and their last attempt (interrupted ones aside).
struct Boards {
    long long count = 0;
    long long firstPass = 0;  // boards whose first attempt passed
    long long passed = 0;     // boards whose last attempt passed
    long long interrupted = 0;  // boards with no attempt but interrupted ones
    long long retried = 0;    // boards with more than one attempt on record
    long long failed() const { return count - passed - interrupted; }
    std::optional<double> firstPassYield() const;
    std::optional<double> finalYield() const;
};

// How long the passed attempts took: each time once, with how many took
// it, in order (a year of boards is a few thousand times, not a million).
struct Spread {
    std::vector<std::pair<double, long long>> values;  // seconds, how many
    long long count = 0;
    bool empty() const { return count == 0; }
    // The rank-th time in order, from 0.
    double at(long long rank) const;
    void add(double seconds, long long many = 1);
    static Spread Of(const std::vector<double>& seconds);
};

struct Report {
    Filter filter;
    std::time_t end = 0;              // the period's end: its until, else the time it was made
    std::time_t first = 0, last = 0;  // the first start and the last end found
    Tally attempts;
    Boards boards;
    // Pace: passed attempts an hour of the time the boards were being run
    // (the union of the attempts' start-to-end spans, a gap between them
    // of kBoardChange or less counted as running); none under kLeastRunning.
    double runningSeconds = 0;
    std::optional<double> boardsPerHour;
    std::optional<double> cycleMedian, cycleP95;  // seconds, of passed attempts
    std::vector<Tally> steps;      // failed attempts by the step that failed, most first
    std::vector<Tally> stations;   // attempts, by station name
    struct Port {
        std::string station, port;
        std::string label;         // short and unlike the others' ("1", "…ttyUSB0")
        Tally tally;
        bool standsOut = false;    // its failure rate stands out from the rest of its station's
        double othersRate = 0;     // the rest of the station's failure rate
        double chance = 1;         // of as many failures or more at the station's rate (Fisher)
    };
    std::vector<Port> ports;
    struct Image {
        std::string sha256, name;
        Tally tally;
    };
    std::vector<Image> images;     // most attempts first
    struct Job {
        std::string name, revision, part;
        Tally tally;
    };
    std::vector<Job> jobs;         // the released jobs the boards ran, by name and revision
    // Where a passed board's time goes, by port: the mean seconds of its
    // resets, erase, write and CRC check (every bank together) and of its
    // MAC address's write, over the passed attempts that kept them.
    struct StepTime {
        std::string station, port;
        long long attempts = 0;
        double seconds[4] = {0, 0, 0, 0};  // records::StepTimes::Kind order
        long long macAttempts = 0;
        double macSeconds = 0;
        // The kinds this port is slower at than the rest of its station
        // (by a quarter and half a second at least): "erase 6.1 s, the rest 3.0 s".
        std::vector<std::string> slower;
    };
    std::vector<StepTime> stepTimes;
    // Whether the period's part of the trail is whole: each entry follows
    // from the one before, none is missing (checked by Build; not by Make).
    struct Trail {
        bool checked = false;
        long long entries = 0;
        long long problems = 0;
        std::string first;         // the first problem ("" when whole)
    } trail;
    struct Pool {
        std::string name;
        long long size = 0, used = 0, spent = 0, writing = 0, free = 0;
        long long takenInPeriod = 0;
        double perDay = 0;         // addresses a day at the period's rate
        std::string runsOut;       // the local day it runs out at that rate ("" when it does not)
        bool low = false;          // free at or under the filter's low-stock mark
        std::vector<std::pair<std::string, long long>> takenByDay;  // local day, addresses taken
    };
    std::vector<Pool> pools;
    struct Hour {
        std::time_t start = 0;
        Tally tally;
    };
    std::vector<Hour> hours;       // every hour of the active span, in order (none past a month)
    struct Day {
        std::string day;           // local
        Tally attempts;
        Boards boards;             // the boards whose first attempt was that day
    };
    std::vector<Day> days;
    struct ShiftFigures {
        std::string name;          // the shift's, or "outside the shifts"
        Tally attempts;
        Boards boards;             // the boards tried in it
        double runningSeconds = 0;
        std::optional<double> boardsPerHour;
    };
    std::vector<ShiftFigures> shifts;  // in the filter's order
    // The boards still open at the cut's end: their last attempt failed (or
    // none of theirs ended), for rework.
    struct Open {
        std::string serial;        // "" for a record without one
        std::string started, station, port, result, step;  // of its last attempt
    };
    long long openCount = 0;
    std::vector<Open> open;        // the latest kMostOpen of them, by their last attempt, oldest first
    Spread cycles;                 // each passed attempt's time
    // The period before, of the same length and filters (--against).
    std::shared_ptr<const Report> before;
};

// The open boards listed at the most (all are counted).
constexpr size_t kMostOpen = 500;
// A gap between attempts this short is the change of a board: running.
constexpr std::time_t kBoardChange = 120;
// A pace of less running than this is no figure.
constexpr std::time_t kLeastRunning = 15 * 60;

// Does a port's count of failed attempts stand out from the rest of its
// station's: one-sided Fisher's exact test under kStandsOutChance, at least
// kStandsOutFailures failures, and a rate at least twice the rest's and 5
// points above it. *chance is the test's p-value.
bool StandsOut(long long failed, long long ended, long long othersFailed, long long othersEnded, double* chance);
constexpr double kStandsOutChance = 0.01;
constexpr long long kStandsOutFailures = 3;

// Records that count as a board's attempt: jobs that program a board
// (download, mac, station), not checks (verify) or erases.
bool IsAttempt(const records::Board& b);
const std::vector<std::string>& AttemptCommands();

// The report over the records given (oldest first) and the pools.
Report Make(const Filter& filter, const std::vector<records::Board>& records,
            const std::vector<records::PoolInfo>& pools, std::time_t now);
// The records a report reads: its period and filters.
records::Query QueryOf(const Filter& filter);
// Reads the period's records and the pools from the store, and makes it:
// the records pass by one at a time and the boards come grouped from the
// database, so that its memory does not grow with the period.
records::Result Build(records::Store& store, const Filter& filter, std::time_t now, Report* out);
// The same, and the period just before it of the same length (Report::before).
records::Result BuildAgainst(records::Store& store, const Filter& filter, std::time_t now, Report* out);

// Labels for names that share a long start (serial device paths, port
// settings): each as short as it can be while unlike the others, cut from
// its start ("…usb-FTDI_A1"), at most `most` characters.
std::vector<std::string> DistinctLabels(const std::vector<std::string>& names, size_t most = 18);

}  // namespace report
