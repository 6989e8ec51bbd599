// What one port of a run with many is doing, as a model that any front end
// can draw: the command line's lines and table, a window, a status page. It
// is fed with typed events, from a job's observer in the same process or
// from a worker's event stream (the command line turns each JSON line into
// one of these calls).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "jobs/job.h"
#include "run/station.h"

namespace run {

// Where a board failed: at a step (whatever its bank), or, for a board that
// failed before any step, for its reason.
struct FailPoint {
    std::optional<jobs::Step> step;
    std::string reason;
    // "erase", or the reason.
    std::string words() const { return step ? jobs::StepName(*step) : reason; }
    bool operator<(const FailPoint& o) const { return std::tie(step, reason) < std::tie(o.step, o.reason); }
    bool operator==(const FailPoint& o) const { return step == o.step && reason == o.reason; }
};

struct PortModel {
    std::string label;  // the port as the summary names it ("sim#2")
    bool station = false;
    bool scanned = false;  // its codes come from a scanner shared by several ports: Enter alone is none

    // The job on the port: what it does now.
    enum class Activity {
        Starting,  // nothing done yet
        Step,      // `step` of `bank` ended last
        Transfer,  // a bank's bytes are streaming (`bytes` of `size`)
        Waiting,   // waiting for `waitingFor`
    } activity = Activity::Starting;
    unsigned bank = 0;            // the bank of the last step (0x40), 0 for none
    jobs::Step step = jobs::Step::InitialReset;
    std::string waitingFor;       // "the series file"
    std::optional<jobs::Step> failedStep;  // the step that failed, once one did
    unsigned failedBank = 0;      // ... and its bank
    std::string reason;           // the job's own words, when it ended without a step
    std::string mac;
    long bytes = 0, size = 0;     // the stream of the bank being sent
    double waitAllowance = 0;     // seconds it announced it may be silent (a lock, a board, a database)
    bool haveResult = false;

    // A station's port.
    StationState state;
    bool hasState = false;
    std::string lastBoard;        // "PASS 02:00:5E:10:00:07", "FAIL: erase of bank 40", "INTERRUPTED"
    bool lastFailed = false;
    std::string recordPending;    // why the last board's record waits for the database
    std::vector<long long> incomplete;  // records its station left not complete (said at its end)
    std::vector<std::string> interrupted;  // boards stopped half way: "SN-0004 at erase of bank 40"
    int streak = 0;               // boards in a row that failed at the same step
    FailPoint streakAt;
    std::map<FailPoint, int> failedAt;  // failed boards by where they failed
    std::string poolLow;          // the pool its addresses come from is running low, in words
    std::string pool;             // the pool its last address came from ("" for none)
    long long poolFree = -1;      // ... and its free addresses then

    // The worker's end.
    bool ended = false;
    int exit = -1;
    bool hung = false, cutOff = false;

    int passed() const { return state.passed; }
    int failed() const { return state.failed; }

    // Events.
    void stepEnded(unsigned bank, jobs::Step step, bool ok);
    void progress(long sent, long total);
    void waiting(const std::string& what, double seconds);
    void stationState(const StationState& s);
    void boardEnded(BoardEnd::Kind how, const std::string& mac, const std::string& reason,
                    const std::string& serial = "");
    void record(const std::string& pendingWhy);  // "" once the record is complete
    void result(const std::string& reason, const std::string& mac);

    // What the port is doing, in words ("waiting for a board", "board 3:
    // bank 40 data transfer").
    std::string doing() const;
    // What its job does, in words: "starting", "erase", "data transfer",
    // "waiting for the series file".
    std::string activityText() const;
    // Why the port's job failed (the step, "erase of bank 40", else its reason).
    std::string failure() const;
    // "3 failures in a row at erase: check the fixture" once a port keeps
    // failing at one step ("" otherwise).
    std::string warning() const;
};

// A run's figures over all its ports, as every front end sums it up.
struct Shift {
    int passed = 0, failed = 0;
    // Failed boards by where they failed, in words (a step's name, whatever
    // its bank), most first.
    std::vector<std::pair<std::string, int>> failures;
    int boards() const { return passed + failed; }
    // Passed of the boards that passed or failed; none before the first.
    std::optional<double> yield() const {
        return boards() ? std::optional<double>(static_cast<double>(passed) / boards()) : std::nullopt;
    }
};
Shift ShiftOf(const std::vector<PortModel>& ports);

// Boards in a row failing at one step before a port warns of its fixture.
constexpr int kFailuresInARow = 3;

}  // namespace run
