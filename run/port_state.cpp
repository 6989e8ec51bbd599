#include "run/port_state.h"

#include "jobs/job.h"

namespace run {
namespace {

// A state in which a port may stay silent for as long as it likes.
bool waitsForEver(StationState::Kind k) {
    return k == StationState::Kind::Waiting || k == StationState::Kind::Remove || k == StationState::Kind::Key ||
           k == StationState::Kind::Database || k == StationState::Kind::Lost;
}

}  // namespace

void PortModel::stepEnded(unsigned b, const std::string& s, bool ok) {
    bank = b;
    step = s;
    if (!ok) failedStep = s, failedBank = b;
}

void PortModel::progress(long sent, long total) {
    bytes = sent;
    size = total;
    step = "data transfer";
}

void PortModel::waiting(const std::string& what, double seconds) {
    waitAllowance = seconds;
    step = "waiting for " + what;
}

void PortModel::stationState(const StationState& s) {
    station = true;
    hasState = true;
    state = s;
    waitAllowance = waitsForEver(s.kind) ? 1e9 : 0;
    if (s.kind == StationState::Kind::Programming) {
        bank = 0;
        step = "starting";
        failedStep.clear();
        failedBank = 0;
        mac.clear();
        bytes = size = 0;
        recordPending.clear();
    }
}

void PortModel::boardEnded(BoardEnd::Kind how, const std::string& m, const std::string& why) {
    if (!m.empty()) mac = m;
    const bool ok = how == BoardEnd::Kind::Passed;
    lastFailed = how == BoardEnd::Kind::Failed;
    // Stopped by its operator: neither passed nor a fixture's failure.
    if (how == BoardEnd::Kind::Interrupted) {
        lastBoard = "INTERRUPTED" + (failedStep.empty() ? std::string() : " at " + jobs::StepAt(failedStep, failedBank));
        return;
    }
    if (ok) {
        lastBoard = "PASS" + (mac.empty() ? "" : " " + mac);
        streak = 0;
        streakStep.clear();
        return;
    }
    lastBoard = "FAIL: " + (failedStep.empty() ? why : jobs::StepAt(failedStep, failedBank));
    // Where a fixture fails, whatever the bank.
    const std::string at = failedStep.empty() ? why : failedStep;
    ++failedAt[at];
    streak = at == streakStep ? streak + 1 : 1;
    streakStep = at;
}

void PortModel::record(const std::string& pendingWhy) {
    recordPending = pendingWhy;
    waitAllowance = pendingWhy.empty() ? 0 : 1e9;
}

void PortModel::result(const std::string& why, const std::string& m) {
    haveResult = true;
    reason = why;
    if (!m.empty()) mac = m;
}

std::string PortModel::doing() const {
    if (!hasState) return step;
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
            return board + ": " + (bank ? "bank " + jobs::BankName(bank) + " " : "") + step;
        case StationState::Kind::Stopped: return "stopped";
    }
    return step;
}

std::string PortModel::failure() const {
    return hung || cutOff || failedStep.empty() ? reason : jobs::StepAt(failedStep, failedBank);
}

std::string PortModel::warning() const {
    if (streak < kFailuresInARow) return "";
    return std::to_string(streak) + " failures in a row at " + streakStep + ": check the fixture";
}

}  // namespace run
