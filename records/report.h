// A line manager's view of the records over a period: boards attempted,
// passed and failed, first-pass and final yield, pace and cycle time,
// failures by step, each station's and port's yield (with the ports whose
// failures stand out from their station's named), each image's boards, and
// each pool's free addresses with the day it runs out at the period's rate.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "records/store.h"

namespace records {

struct ReportFilter {
    std::time_t since = 0, until = 0;  // [since, until)
    std::string station, port, image, pool;
};

struct Tally {
    std::string name;
    long long attempts = 0, passed = 0;
    long long failed() const { return attempts - passed; }
    double yield() const { return attempts ? static_cast<double>(passed) / static_cast<double>(attempts) : 0; }
};

struct Report {
    ReportFilter filter;
    std::time_t first = 0, last = 0;  // the first start and the last end found
    long long attempts = 0, passed = 0;
    long long boards = 0;          // boards: a serial number once, else each record its own
    long long firstPass = 0;       // boards whose first attempt passed
    long long finalPass = 0;       // boards whose last attempt passed
    long long retried = 0;         // boards with more than one attempt
    double boardsPerHour = 0;      // passed boards per hour of the period's active span
    double cycleMedian = 0, cycleP95 = 0;  // seconds, of passed attempts
    std::vector<Tally> steps;      // failures by step, most first (attempts = failures)
    std::vector<Tally> stations;   // by name
    struct Port {
        std::string station, port;
        Tally tally;
        bool standsOut = false;    // its failure rate stands out from the rest of its station's
        double othersRate = 0;     // the rest of the station's failure rate
    };
    std::vector<Port> ports;
    struct Image {
        std::string sha256, name;
        Tally tally;
    };
    std::vector<Image> images;     // most boards first
    struct Pool {
        std::string name;
        long long free = 0, takenInPeriod = 0;
        double perDay = 0;         // addresses a day at the period's rate
        std::string runsOut;       // the local day it runs out at that rate ("" when it does not)
        std::vector<std::pair<std::string, long long>> takenByDay;  // local day, addresses taken
    };
    std::vector<Pool> pools;
    struct Hour {
        std::time_t start = 0;
        long long passed = 0, failed = 0;
    };
    std::vector<Hour> hours;       // every hour of the active span, in order
    struct Day {
        std::string day;           // local
        Tally tally;
    };
    std::vector<Day> days;
    std::vector<double> cycles;    // seconds, each passed attempt's, sorted
};

// Records that count as a board's attempt: jobs that program a board
// (download, mac, station), not checks (verify) or erases.
bool IsAttempt(const Board& b);

// The report over the records given (oldest first) and the pools.
Report MakeReport(const ReportFilter& filter, const std::vector<Board>& records, const std::vector<PoolInfo>& pools,
                  std::time_t now);
// Reads the period's records and the pools from the store, and makes it.
bool BuildReport(Store& store, const ReportFilter& filter, std::time_t now, Report* out, std::string* why);

}  // namespace records
