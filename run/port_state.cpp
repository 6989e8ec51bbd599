/*
 * Keeps the picture of one port up to date from events and puts it into words. The event methods
 * only set fields; doing, failure and warning read them, so they can be called at any moment
 * between events. A station's Programming state starts a new board and clears the previous one's
 * step, address and pending record, while the failure streak and counts run on across boards.
 * ShiftOf then adds up many ports into one summary.
 */
#include "run/port_state.h"

#include <algorithm>

namespace run {
namespace {

// A state in which a port may stay silent for as long as it likes.
bool waitsForEver(StationState::Kind k) {
    return k == StationState::Kind::Waiting || k == StationState::Kind::Remove || k == StationState::Kind::Key ||
           k == StationState::Kind::Database || k == StationState::Kind::Lost;
}

}  // namespace

// A later good step leaves failedStep alone, so the failure is still known when the board ends; a
// later failed step replaces it.
void PortModel::stepEnded(unsigned b, jobs::Step s, bool ok) {
    activity = Activity::Step;
    bank = b;
    step = s;
    if (!ok) failedStep = s, failedBank = b;
}

void PortModel::progress(long sent, long total) {
    bytes = sent;
    size = total;
    activity = Activity::Transfer;
}

void PortModel::waiting(const std::string& what, double seconds) {
    waitAllowance = seconds;
    activity = Activity::Waiting;
    waitingFor = what;
}

void PortModel::stationState(const StationState& s) {
    station = true;
    hasState = true;
    state = s;
    // 1e9 seconds is about 31 years, in effect no limit. Other states set 0, which also ends an
    // allowance left by an earlier wait.
    waitAllowance = waitsForEver(s.kind) ? 1e9 : 0;
    if (s.kind == StationState::Kind::Programming) {
        bank = 0;
        activity = Activity::Starting;
        // Must be cleared for each board: boardEnded and failure prefer failedStep to the reason
        // given, so a leftover would blame this board's failure on the last one's step.
        failedStep.reset();
        failedBank = 0;
        mac.clear();
        bytes = size = 0;
        recordPending.clear();
    }
}

void PortModel::boardEnded(BoardEnd::Kind how, const std::string& m, const std::string& why, const std::string& serial) {
    // An empty address means none was passed with this event, so one already known is kept.
    if (!m.empty()) mac = m;
    const bool ok = how == BoardEnd::Kind::Passed;
    lastFailed = how == BoardEnd::Kind::Failed;
    // Stopped by its operator: neither passed nor a fixture's failure.
    if (how == BoardEnd::Kind::Interrupted) {
        // Returns before the counting below, so an interruption neither extends nor breaks a
        // streak: two erase failures, an interrupted board and another erase failure still make 3.
        const std::string where = failedStep ? " at " + jobs::StepWhere(*failedStep, failedBank) : std::string();
        lastBoard = "INTERRUPTED" + where;
        // Named in the summary: the board is half programmed, its record says so.
        interrupted.push_back((serial.empty() ? "board " + std::to_string(state.board) : serial) + where);
        return;
    }
    if (ok) {
        lastBoard = "PASS" + (mac.empty() ? "" : " " + mac);
        streak = 0;
        streakAt = {};
        return;
    }
    lastBoard = "FAIL: " + (failedStep ? jobs::StepWhere(*failedStep, failedBank) : why);
    // Where a fixture fails, whatever the bank.
    const FailPoint at = failedStep ? FailPoint{failedStep, ""} : FailPoint{std::nullopt, why};
    // A failure at a step drops `why`, so differing words for the same step count as one place.
    // The streak restarts at 1 when the place changes: erase, erase, then another step gives 1, 2,
    // 1.
    ++failedAt[at];
    streak = at == streakAt ? streak + 1 : 1;
    streakAt = at;
}

void PortModel::record(const std::string& pendingWhy) {
    recordPending = pendingWhy;
    // A pending record may wait on the database without limit; once it is complete the allowance
    // returns to 0.
    waitAllowance = pendingWhy.empty() ? 0 : 1e9;
}

void PortModel::result(const std::string& why, const std::string& m) {
    haveResult = true;
    reason = why;
    if (!m.empty()) mac = m;
}

std::string PortModel::doing() const {
    // Without a station state there is no board number to name, so the job's activity is the whole
    // answer.
    if (!hasState) return activityText();
    const std::string board = "board " + std::to_string(state.board);
    switch (state.kind) {
        case StationState::Kind::Waiting: return "waiting for a board";
        case StationState::Kind::Key:
            if (!state.why.empty()) return state.why;
            return scanned ? "next board: scan its code" : "next board: scan its code or press Enter";
        case StationState::Kind::Database: return "database unavailable: " + state.why;
        case StationState::Kind::Lost: return "port lost: " + state.why;
        case StationState::Kind::Remove:
            return recordPending.empty() ? "take " + board + " out"
                                         : "take " + board + " out (its record is pending: " + recordPending + ")";
        case StationState::Kind::Programming:
            if (!recordPending.empty()) return board + ": record pending: " + recordPending;
            // Bank 0 stands for none and is left out: "board 3: starting", but "board 3: bank 40
            // data transfer".
            return board + ": " + (bank ? "bank " + jobs::BankName(bank) + " " : "") + activityText();
        case StationState::Kind::Stopped: return "stopped";
    }
    return activityText();
}

std::string PortModel::activityText() const {
    switch (activity) {
        case Activity::Starting: return "starting";
        case Activity::Step: return jobs::StepName(step);
        case Activity::Transfer: return "data transfer";
        case Activity::Waiting: return "waiting for " + waitingFor;
    }
    return "";
}

std::string PortModel::failure() const {
    // For a port that hung or was cut off, the reason goes before any failed step recorded
    // earlier.
    return hung || cutOff || !failedStep ? reason : jobs::StepWhere(*failedStep, failedBank);
}

// Totals come from each port's station state, the breakdown from the failures boardEnded counted.
// Keying by words merges the same place across ports: erase twice on one port and once on another
// is a single entry of 3.
Shift ShiftOf(const std::vector<PortModel>& ports) {
    Shift shift;
    std::map<std::string, int> byWords;
    for (const auto& p : ports) {
        shift.passed += p.passed();
        shift.failed += p.failed();
        for (const auto& [at, n] : p.failedAt) byWords[at.words()] += n;
    }
    shift.failures.assign(byWords.begin(), byWords.end());
    // The map hands its entries over in alphabetical order, and the stable sort keeps that order
    // among equal counts, so the list does not shuffle between calls.
    std::stable_sort(shift.failures.begin(), shift.failures.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return shift;
}

// The text appears from the third failure in a row at one place and goes away when a board passes
// or fails elsewhere, since both reset the streak.
std::string PortModel::warning() const {
    if (streak < kFailuresInARow) return "";
    return std::to_string(streak) + " failures in a row at " + streakAt.words() + ": check the fixture";
}

}  // namespace run
