#include "run/supervisor.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

#include "config/serial_number.h"
#include "jobs/failure_text.h"
#include "platform/clock/deadline.h"
#include "records/period.h"

namespace run {
namespace {

constexpr double kKillGrace = 1.0;  // seconds between a second stop request and the end of every worker
constexpr size_t kKeepErr = 16384;  // a station runs for a shift: only the latest of what a worker said is kept

template <typename Time>
double since(Time t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A code, a name: what a scanner or a person sent, shown on one line with
// its control characters escaped (never acted on by a terminal).
std::string shown(const std::string& text) { return jobs::escapeForScreen(text, true); }

}  // namespace

Supervisor::Supervisor(SupervisorOptions options, std::vector<WorkerStart> starts, SupervisorObserver& observer)
    : opt_(std::move(options)), observer_(observer) {
    for (auto& s : starts) {
        Worker w;
        w.model.label = s.label;
        w.model.station = opt_.station;
        w.model.scanned = opt_.scanning;
        w.start = std::move(s);
        workers_.push_back(std::move(w));
    }
}

PortRun Supervisor::port(size_t i) const {
    const Worker& w = workers_[i];
    PortRun p;
    p.model = w.model;
    p.errText = w.errText;
    p.seconds = std::chrono::duration<double>((w.model.ended ? w.finished : Clock::now()) - w.started).count();
    return p;
}

std::vector<PortModel> Supervisor::models() const {
    std::vector<PortModel> m;
    for (const auto& w : workers_) m.push_back(w.model);
    return m;
}

void Supervisor::run() {
    for (auto& w : workers_) {
        std::string why;
        w.started = w.lastHeard = Clock::now();
        const bool ok = w.start.program.empty()
                            ? platform::startSelf(w.start.args, w.start.env, &w.child, &why, opt_.scanning)
                            : platform::startProgram(w.start.program, w.start.args, w.start.env, &w.child, &why,
                                                     opt_.scanning);
        if (!ok) {
            w.model.ended = true;
            w.model.exit = kWorkerRefused;
            w.model.reason = why;
            w.outOpen = w.errOpen = false;
            w.finished = w.started;
        }
    }
    int forwarded = 0;
    std::optional<platform::Deadline> killAt;
    while (!allEnded()) {
        // The first request to stop reaches every worker, which stops at its
        // next safe point; a second one ends them all after a short grace.
        const int asked = stopRequests();
        if (asked > forwarded) {
            for (auto& w : workers_)
                if (!w.model.ended) platform::interruptChild(w.child);
            if (asked >= 2 && !killAt) killAt = platform::Deadline::inRealTime(kKillGrace);
            forwarded = asked;
        }
        if (killAt && killAt->passed()) {
            for (auto& w : workers_) {
                if (w.model.ended || w.model.cutOff) continue;
                w.model.cutOff = true;
                platform::killChild(w.child);
            }
        }
        pump();
        if (opt_.scanning) takeCodes();
        watchForHangs();
        observer_.tick();
    }
}

bool Supervisor::allEnded() const {
    for (const auto& w : workers_)
        if (!w.model.ended) return false;
    return true;
}

// A worker that says nothing for longer than any step can take (three reads
// at the port time-out, and a margin) is stuck: it is ended.
void Supervisor::watchForHangs() {
    for (auto& w : workers_) {
        if (w.model.ended || w.model.hung || w.model.cutOff) continue;
        if (since(w.lastHeard) <= opt_.stallTimeout + w.model.waitAllowance) continue;
        w.model.hung = true;
        platform::killChild(w.child);
    }
}

void Supervisor::pump() {
    std::vector<int> fds;
    std::vector<std::pair<Worker*, bool>> who;  // worker, standard output (else error)
    for (auto& w : workers_) {
        if (w.outOpen) {
            fds.push_back(w.child.out);
            who.push_back({&w, true});
        }
        if (w.errOpen) {
            fds.push_back(w.child.err);
            who.push_back({&w, false});
        }
    }
    std::vector<bool> ready;
    if (!fds.empty()) platform::waitReadable(fds, 50, &ready);
    for (size_t i = 0; i < fds.size(); ++i) {
        if (!ready[i]) continue;
        Worker& w = *who[i].first;
        char buf[8192];
        long n = platform::readSome(fds[i], buf, sizeof buf);
        if (n == 0) {
            platform::closeFd(fds[i]);
            (who[i].second ? w.outOpen : w.errOpen) = false;
        } else if (n > 0) {
            w.lastHeard = Clock::now();
            (who[i].second ? w.outBuf : w.errBuf).append(buf, static_cast<size_t>(n));
            lines(w, who[i].second);
        }
    }
    for (auto& w : workers_) {
        if (w.model.ended || w.outOpen || w.errOpen) continue;
        int status = 0;
        if (!platform::reapChild(w.child, true, &status)) continue;
        w.model.ended = true;
        w.model.exit = status;
        platform::closeFd(w.child.in);
        w.child.in = -1;
        w.finished = Clock::now();
        char allowed[32];
        std::snprintf(allowed, sizeof allowed, "%.1f s", opt_.stallTimeout + w.model.waitAllowance);
        if (w.model.hung)
            w.model.reason = std::string("hung: no sign of progress for ") + allowed + "; stopped";
        else if (w.model.cutOff)
            w.model.reason = "cut off by a second Ctrl-C";
        else if (!w.model.haveResult)
            w.model.reason = "the worker ended without a result (status " + std::to_string(status) + ")";
        if (opt_.scanning) codeDropped(w, w.model.reason);
        if (opt_.workerLost && (w.model.hung || w.model.cutOff || !w.model.haveResult || status >= 128))
            opt_.workerLost(static_cast<size_t>(indexOf(w)));
    }
    if (fds.empty()) platform::Deadline::inRealTime(0.01).sleep();
}

void Supervisor::lines(Worker& w, bool fromOut) {
    std::string& buf = fromOut ? w.outBuf : w.errBuf;
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (fromOut) {
            event(w, line);
            continue;
        }
        w.errText += line + "\n";
        if (w.errText.size() > 2 * kKeepErr) w.errText.erase(0, w.errText.size() - kKeepErr);
        observer_.said(static_cast<size_t>(indexOf(w)), line);
    }
}

void Supervisor::event(Worker& w, const std::string& line) {
    nlohmann::ordered_json e = nlohmann::ordered_json::parse(line, nullptr, false);
    if (e.is_discarded() || !e.is_object()) return;
    const Applied a = applyEvent(w.model, e);
    const size_t port = static_cast<size_t>(indexOf(w));
    observer_.event(port, e, a);
    if (opt_.scanning && a.change == Change::BoardEnded) {
        // A board refused before anything was sent (the database away, a
        // pool used up) did not take its code: said, to be scanned again.
        if (a.notProgrammed) {
            w.codeStarted = false;
            const auto reason = e.find("reason");
            codeDropped(w, reason != e.end() && reason->is_string() ? reason->get<std::string>() : "not programmed");
        }
        boardEnded(w, a.ok);
    }
    if (opt_.scanning && a.stationEvent) {
        // Each "key" state is a new wait for a code: the port joins the
        // queue of ports for the codes to come.
        const StationState::Kind kind = w.model.state.kind;
        if (kind == StationState::Kind::Programming && !w.code.empty()) w.codeStarted = true;
        if (kind != StationState::Kind::Programming) codeDropped(w, w.model.state.why);
        const bool waits = !w.model.ended && kind == StationState::Kind::Key;
        if (!waits) {
            w.codeTurn = 0;
        } else if (w.codeTurn == 0) {
            // A port that refused its code waits where it waited before: the
            // board is still in its fixture, and the code scanned next is
            // the one for it.
            w.codeTurn = w.refusedTurn > 0 ? w.refusedTurn : ++turns_;
            w.refusedTurn = 0;
        }
        announce();
    }
    if (a.change == Change::CodeRefused) {
        // The worker refused a code (it came while the port was busy, or its
        // board passed before): said; its code is done with.
        if (opt_.scanning && a.code == w.code) w.code.clear(), w.codeStarted = false, w.refusedTurn = w.codeTakenTurn;
        // A port that refused its code still waits for a board: it says so
        // with its next "key" state, and only then is the next code for it.
        // (A code sent before that would reach a worker that has not yet
        // gone back to waiting: refused there as early, or taken for lost.)
        // A board found by its banner has no code: the board itself is refused.
        notify(CodeNotice::Kind::Worker, a.code, indexOf(w), a.reason,
               "[" + w.model.label + "] " + (a.code.empty() ? "board" : "code \"" + shown(a.code) + "\"") +
                   " refused: " + shown(a.reason));
        if (opt_.scanning) announce();
    }
}

// Scanned codes on several ports. A scanner types its code and Enter; the
// code goes to the port that has waited longest for one, and the supervisor
// says which port that is before it comes. "@2" (or "@" and a port's name)
// sends the next code to that port instead: a fixture's own label can be
// scanned before the board's.
int Supervisor::nextCodePort() const {
    if (chosen_ >= 0 && !workers_[static_cast<size_t>(chosen_)].model.ended) return chosen_;
    return longestWaiting();
}

// The port that has waited longest for a code, of those that wait now.
int Supervisor::longestWaiting() const {
    int best = -1;
    for (size_t i = 0; i < workers_.size(); ++i) {
        const Worker& w = workers_[i];
        if (w.model.ended || w.codeTurn == 0) continue;
        if (best < 0 || w.codeTurn < workers_[static_cast<size_t>(best)].codeTurn) best = static_cast<int>(i);
    }
    return best;
}

void Supervisor::notify(CodeNotice::Kind kind, const std::string& code, int port, const std::string& reason,
                        const std::string& text) {
    CodeNotice n;
    n.kind = kind;
    n.code = code;
    n.port = port;
    n.reason = reason;
    n.text = text;
    observer_.code(n);
}

void Supervisor::refuse(const std::string& code, const std::string& reason, const std::string& text) {
    notify(CodeNotice::Kind::Refused, code, -1, reason, text);
}

// A code given to a port whose board never began: said, so that the person
// scans it again.
void Supervisor::codeDropped(Worker& w, const std::string& why) {
    if (w.code.empty() || w.codeStarted) return;
    const std::string code = w.code;
    w.code.clear();
    const std::string reason = why.empty() ? (w.model.ended ? "the port ended" : "the port took no board") : why;
    notify(CodeNotice::Kind::Dropped, code, indexOf(w), reason,
           "code \"" + shown(code) + "\" was not programmed on " + w.model.label + " (" + shown(reason) +
               "); scan it again");
}

void Supervisor::boardEnded(Worker& w, bool ok) {
    if (w.code.empty()) return;
    if (ok) {
        std::string how = "passed at " + records::LocalText(std::time(nullptr)).substr(11, 8) + " on " + w.model.label;
        if (!w.model.mac.empty()) how += " with " + w.model.mac;
        passed_[w.code] = how;
    }
    w.code.clear();
    w.codeStarted = false;
}

void Supervisor::announce() {
    const int next = nextCodePort();
    if (next == announced_) return;
    announced_ = next;
    if (next < 0) return;
    const std::string& label = workers_[static_cast<size_t>(next)].model.label;
    notify(CodeNotice::Kind::Next, "", next, "", "next code: for " + label);
}

void Supervisor::takeCodes() {
    if (!inputEnded_) {
        if (!opt_.input || !opt_.input(&typed_)) inputEnded_ = true;
        size_t end;
        while ((end = typed_.find_first_of("\r\n")) != std::string::npos) {
            const std::string line = typed_.substr(0, end);
            const bool crlf = typed_.compare(end, 2, "\r\n") == 0;
            typed_.erase(0, end + (crlf ? 2 : 1));
            code(line);
        }
    }
    // No more codes once the input ended: each port ends as a station of
    // one does at the end of its input.
    if (inputEnded_ && !inputsClosed_) {
        inputsClosed_ = true;
        for (auto& w : workers_) platform::closeFd(w.child.in), w.child.in = -1;
    }
}

// A code goes only to a port that waits for a board, once: a code scanned
// while no port waits, one for a port that is busy, the same code twice (a
// double read) or one that passed already is refused, as is the code after
// an "@" that named no port.
void Supervisor::code(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    line.erase(0, std::min(line.size(), line.find_first_not_of(" \t")));
    if (line.empty()) {
        refuse(raw, "empty", "an empty code (Enter alone): scan the board's code");
        return;
    }
    if (line[0] == '@') {
        const std::string name = line.substr(1);
        int found = -1;
        for (size_t i = 0; i < workers_.size(); ++i)
            if (workers_[i].model.label == name || std::to_string(i + 1) == name) found = static_cast<int>(i);
        if (found < 0 || workers_[static_cast<size_t>(found)].model.ended) {
            refuseNext_ = true;
            chosen_ = -1;
            refuse(config::Shortened(line, config::kSerialMax), "no such port",
                   "no port \"" + shown(config::Shortened(name)) + "\" takes codes: @1 to @" + std::to_string(workers_.size()) +
                       " or a port's name; the next code is refused too");
            return;
        }
        refuseNext_ = false;
        chosen_ = found;
        announced_ = -1;
        announce();
        return;
    }
    if (refuseNext_) {
        refuseNext_ = false;
        refuse(config::Shortened(line, config::kSerialMax), "after a refused @",
               "code \"" + shown(config::Shortened(line)) +
                   "\" refused: the @ before it named no port; scan the port's label and the code again");
        return;
    }
    // Nothing a scanner sends reaches a port unless it can be a serial number.
    if (const std::string no = config::SerialRefusal(line); !no.empty()) {
        refuse(config::Shortened(line, config::kSerialMax), "not a serial number",
               "code \"" + shown(config::Shortened(line)) + "\" refused: " + no);
        return;
    }
    for (const auto& w : workers_)
        if (w.code == line) {
            refuse(line, "in progress",
                   "code \"" + shown(line) + "\" refused: it is on " + w.model.label + " already (scanned twice?)");
            return;
        }
    if (const auto p = passed_.find(line); p != passed_.end()) {
        refuse(line, "passed", "code \"" + shown(line) + "\" refused: it " + p->second + "; it is not programmed again");
        return;
    }
    const int to = nextCodePort();
    if (to < 0 || workers_[static_cast<size_t>(to)].codeTurn == 0) {
        const std::string busy = to >= 0 ? workers_[static_cast<size_t>(to)].model.label + " does not wait for a board"
                                         : "no port waits for a board";
        chosen_ = -1;
        refuse(line, to >= 0 ? "port busy" : "no port waits",
               "code \"" + shown(line) + "\" refused: " + busy + "; scan it again when a port says it waits");
        announced_ = -1;
        announce();
        return;
    }
    Worker& w = workers_[static_cast<size_t>(to)];
    chosen_ = -1;
    w.codeTakenTurn = w.codeTurn;
    w.codeTurn = 0;
    if (!platform::writeAll(w.child.in, line + "\n")) {
        refuse(line, "the port ended", "the code \"" + shown(line) + "\" did not reach " + w.model.label + "; scan it again");
        return;
    }
    w.code = line;
    w.codeStarted = false;
    notify(CodeNotice::Kind::Taken, line, to, "", "code \"" + shown(line) + "\" for " + w.model.label);
    announce();
}

}  // namespace run
