#include "cli/multi_port.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include "cli/interrupt.h"
#include "cli/job_run.h"
#include "cli/json.h"
#include "cli/output.h"
#include "cli/port_lines.h"
#include "cli/worker_events.h"
#include "image/image.h"
#include "jobs/failure_text.h"
#include "platform/clock/deadline.h"
#include "platform/os/console.h"
#include "platform/os/process.h"
#include "platform/os/system.h"
#include "platform/serial/line.h"
#include "platform/clock/pause.h"
#include "records/database.h"
#include "records/period.h"
#include "run/checks.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kKillGrace = 1.0;  // seconds between a second Ctrl-C and the end of every worker
constexpr size_t kKeepErr = 16384;  // a station runs for a shift: only the latest of what a worker said is kept

struct Worker {
    run::PortModel model;
    PortSpec port;
    platform::ChildProcess child;
    std::string outBuf, errBuf, errText;
    bool outOpen = true, errOpen = true;
    long codeTurn = 0;      // when it began to wait for a scanned code (0: it does not, or has one)
    std::string code;       // the scanned code it was given, until its board ends
    bool codeStarted = false;  // its board is being programmed with that code
    Clock::time_point started, finished, lastHeard;
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class Runner {
public:
    Runner(const Options& o, const OptionTable& table, std::vector<std::pair<std::string, std::string>> env)
        : opt_(o), table_(table), env_(std::move(env)), station_(o.command == "station"),
          scanning_(station_ && o.next == "key" && o.ports.size() > 1) {
        // Codes typed or scanned on the terminal would run into a redrawn
        // table: a station that takes them prints its changes as lines.
        display_ = o.json                                     ? Display::Json
                   : o.quiet                                  ? Display::Quiet
                   : platform::terminalEscapes(2) && !scanning_ ? Display::Screen
                                                              : Display::Lines;
        if (scanning_) input_ = std::make_unique<platform::ConsoleInput>();
    }

    int run() {
        catchInterrupts();
        std::map<std::string, int> seen, count;
        for (const auto& p : opt_.ports) ++count[p.text()];
        for (const auto& p : opt_.ports) {
            Worker w;
            w.port = p;
            w.model.station = station_;
            w.model.scanned = scanning_;
            w.model.label = count[p.text()] > 1 ? p.text() + "#" + std::to_string(++seen[p.text()]) : p.text();
            workers_.push_back(std::move(w));
        }
        // What a worker must not carry in its arguments (a database's
        // password) reaches it through its environment, with its label.
        auto env = env_;
        if (!opt_.db.empty()) env.emplace_back("VESK_DB", opt_.db);
        for (auto& w : workers_) {
            std::string why;
            w.started = w.lastHeard = Clock::now();
            auto own = env;
            own.emplace_back("VESK_PORT_LABEL", w.model.label);
            if (!platform::startSelf(table_.workerArgs(w.port.text(), ""), own, &w.child, &why, scanning_)) {
                w.model.ended = true;
                w.model.exit = kExitSetup;
                w.model.reason = why;
                w.outOpen = w.errOpen = false;
                w.finished = w.started;
            }
        }
        int forwarded = 0;
        std::optional<platform::Deadline> killAt;
        auto lastDraw = Clock::time_point{};
        while (!allEnded()) {
            // The first request to stop reaches every worker, which stops at its
            // next safe point; a second one ends them all after a short grace.
            if (stopRequests() > forwarded) {
                for (auto& w : workers_)
                    if (!w.model.ended) platform::interruptChild(w.child);
                if (stopRequests() >= 2 && !killAt) killAt = platform::Deadline::inRealTime(kKillGrace);
                forwarded = stopRequests();
            }
            if (killAt && killAt->passed()) {
                for (auto& w : workers_) {
                    if (w.model.ended || w.model.cutOff) continue;
                    w.model.cutOff = true;
                    platform::killChild(w.child);
                }
            }
            pump();
            if (scanning_) takeCodes();
            watchForHangs();
            if (display_ == Display::Screen && Clock::now() - lastDraw > std::chrono::milliseconds(100)) {
                draw();
                lastDraw = Clock::now();
            }
        }
        if (display_ == Display::Screen) draw();
        return station_ ? stationEnd() : jobsEnd();
    }

private:
    enum class Display { Screen, Lines, Json, Quiet };

    bool allEnded() const {
        for (const auto& w : workers_)
            if (!w.model.ended) return false;
        return true;
    }

    // A worker that says nothing for longer than any step can take (three
    // reads at the port time-out, and a margin) is stuck: it is ended.
    void watchForHangs() {
        for (auto& w : workers_) {
            if (w.model.ended || w.model.hung || w.model.cutOff) continue;
            if (since(w.lastHeard) <= opt_.stallTimeout + w.model.waitAllowance) continue;
            w.model.hung = true;
            platform::killChild(w.child);
        }
    }

    void pump() {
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
            if (scanning_) codeDropped(w, w.model.reason);
        }
        if (fds.empty()) Delay(0.01);
    }

    void lines(Worker& w, bool fromOut) {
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
            // A station's boards that passed are on its lines already.
            const bool said = station_ && line.rfind("done: ", 0) == 0;
            if (display_ == Display::Lines && !said) out("[" + w.model.label + "] " + shown(line) + "\n");
        }
    }

    void event(Worker& w, const std::string& line) {
        Json e;
        if (!parseEvent(line, &e)) return;
        if (display_ == Display::Json) {
            Json tagged = {{"port", w.model.label}};
            for (auto it = e.begin(); it != e.end(); ++it) tagged[it.key()] = it.value();
            jsonLine(tagged);
        }
        const Applied a = applyEvent(w.model, e);
        if (display_ == Display::Lines) {
            const std::string text = changeLine(w.model, a);
            if (!text.empty()) out(text + "\n");
        }
        if (scanning_ && a.change == Change::BoardEnded) {
            // A board refused before anything was sent (the database away, a
            // pool used up) did not take its code: said, to be scanned again.
            if (a.notProgrammed) {
                w.codeStarted = false;
                codeDropped(w, e.value("reason", std::string("not programmed")));
            }
            boardEnded(w, a.ok);
        }
        if (scanning_ && e.value("event", "") == "station") {
            // Each "key" state is a new wait for a code: the port joins the
            // queue of ports for the codes to come.
            const run::StationState::Kind kind = w.model.state.kind;
            if (kind == run::StationState::Kind::Programming && !w.code.empty()) w.codeStarted = true;
            if (kind != run::StationState::Kind::Programming) codeDropped(w, w.model.state.why);
            const bool waits = !w.model.ended && kind == run::StationState::Kind::Key;
            if (!waits) {
                w.codeTurn = 0;
            } else if (w.codeTurn == 0) {
                w.codeTurn = ++turns_;
            }
            announce();
        }
        if (e.value("event", "") == "code_refused") {
            // The worker refused a code (it came while the port was busy, or
            // its board passed before): said on screen; its code is done with.
            if (scanning_ && e.value("code", "") == w.code) w.code.clear(), w.codeStarted = false;
            notice("[" + w.model.label + "] code \"" + shown(e.value("code", "")) + "\" refused: " +
                   shown(e.value("reason", "")));
        }
        if (display_ == Display::Screen && a.change == Change::BoardEnded && !a.ok && !a.notProgrammed)
            err("\a");  // the bell: a board to put aside
    }

    // Scanned codes on several ports. A scanner types its code and Enter; the
    // code goes to the port that has waited longest for one, and the runner
    // says which port that is before it comes. "@2" (or "@" and a port's
    // name) sends the next code to that port instead: a fixture's own label
    // can be scanned before the board's.
    int nextCodePort() const {
        if (chosen_ >= 0 && !workers_[static_cast<size_t>(chosen_)].model.ended) return chosen_;
        return longestWaiting();
    }

    // The port that has waited longest for a code, of those that wait now.
    int longestWaiting() const {
        int best = -1;
        for (size_t i = 0; i < workers_.size(); ++i) {
            const Worker& w = workers_[i];
            if (w.model.ended || w.codeTurn == 0) continue;
            if (best < 0 || w.codeTurn < workers_[static_cast<size_t>(best)].codeTurn) best = static_cast<int>(i);
        }
        return best;
    }

    void say(const std::string& text, const Json& event) {
        if (display_ == Display::Json) jsonLine(event);
        else notice(text);
    }

    // A line for the person at the station, whatever the display: under a
    // drawn table it is printed below it, and the table drawn anew after.
    void notice(const std::string& text) {
        if (display_ == Display::Lines) out(text + "\n");
        if (display_ == Display::Screen) {
            err("\r" + text + "\x1b[K\n");
            drawn_ = false;
        }
        if (display_ == Display::Quiet) err(text + "\n");
    }

    // A code, a name: what a scanner or a person sent, shown on one line
    // with its control characters escaped (never acted on by the terminal).
    static std::string shown(const std::string& text) { return jobs::escapeForScreen(text, true); }

    void refuse(const std::string& line, const std::string& why, const std::string& text) {
        say(text, {{"event", "code_refused"}, {"code", line}, {"reason", why}});
    }

    // A code given to a port whose board never began: said, so that the
    // person scans it again.
    void codeDropped(Worker& w, const std::string& why) {
        if (w.code.empty() || w.codeStarted) return;
        const std::string code = w.code;
        w.code.clear();
        const std::string reason = why.empty() ? (w.model.ended ? "the port ended" : "the port took no board") : why;
        say("code \"" + shown(code) + "\" was not programmed on " + w.model.label + " (" + shown(reason) +
                "); scan it again",
            {{"event", "code_refused"}, {"code", code}, {"port", w.model.label}, {"reason", reason}});
    }

    void boardEnded(Worker& w, bool ok) {
        if (w.code.empty()) return;
        if (ok) {
            std::string how = "passed at " + records::LocalText(std::time(nullptr)).substr(11, 8) + " on " + w.model.label;
            if (!w.model.mac.empty()) how += " with " + w.model.mac;
            passed_[w.code] = how;
        }
        w.code.clear();
        w.codeStarted = false;
    }

    void announce() {
        const int next = nextCodePort();
        if (next == announced_) return;
        announced_ = next;
        if (next < 0) return;
        const std::string& label = workers_[static_cast<size_t>(next)].model.label;
        say("next code: for " + label, {{"event", "next_code"}, {"port", label}});
    }

    void takeCodes() {
        if (!inputEnded_) {
            char buf[512];
            const long n = input_->read(buf, sizeof buf, 0);
            if (n < 0) inputEnded_ = true;
            if (n > 0) typed_.append(buf, static_cast<size_t>(n));
            size_t end;
            while ((end = typed_.find_first_of("\r\n")) != std::string::npos) {
                const std::string line = typed_.substr(0, end);
                const bool crlf = typed_.compare(end, 2, "\r\n") == 0;
                typed_.erase(0, end + (crlf ? 2 : 1));
                code(line);
            }
        }
        // No more codes once the input ended: each port ends as a station
        // of one does at the end of its input.
        if (inputEnded_ && !inputsClosed_) {
            inputsClosed_ = true;
            for (auto& w : workers_) platform::closeFd(w.child.in), w.child.in = -1;
        }
    }

    // A code goes only to a port that waits for a board, once: a code
    // scanned while no port waits, one for a port that is busy, the same
    // code twice (a double read) or one that passed already is refused on
    // screen, as is the code after an "@" that named no port.
    void code(const std::string& raw) {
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
                refuse(line, "no such port",
                       "no port \"" + shown(name) + "\" takes codes: @1 to @" + std::to_string(workers_.size()) +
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
            refuse(line, "after a refused @", "code \"" + shown(line) +
                                                  "\" refused: the @ before it named no port; scan the port's label "
                                                  "and the code again");
            return;
        }
        for (const auto& w : workers_)
            if (w.code == line) {
                refuse(line, "in progress", "code \"" + shown(line) + "\" refused: it is on " + w.model.label +
                                                " already (scanned twice?)");
                return;
            }
        if (const auto p = passed_.find(line); p != passed_.end()) {
            refuse(line, "passed", "code \"" + shown(line) + "\" refused: it " + p->second +
                                       "; it is not programmed again");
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
        w.codeTurn = 0;
        if (!platform::writeAll(w.child.in, line + "\n")) {
            refuse(line, "the port ended", "the code \"" + shown(line) + "\" did not reach " + w.model.label +
                                               "; scan it again");
            return;
        }
        w.code = line;
        w.codeStarted = false;
        say("code \"" + shown(line) + "\" for " + w.model.label,
            {{"event", "code"}, {"code", line}, {"port", w.model.label}});
        announce();
    }

    size_t labelWidth() const {
        size_t n = 4;
        for (const auto& w : workers_) n = std::max(n, w.model.label.size());
        return n;
    }

    void draw() {
        // A line a port, each kept within the terminal's width so that none wraps.
        const int width = platform::terminalWidth(2);
        std::string screen;
        if (drawn_) screen += "\x1b[" + std::to_string(workers_.size()) + "A";
        for (const auto& w : workers_) {
            const double secs = std::chrono::duration<double>((w.model.ended ? w.finished : Clock::now()) - w.started).count();
            screen += "\r" + portLine(w.model, labelWidth(), secs, width, true) + "\x1b[K\n";
        }
        err(screen);
        drawn_ = true;
    }

    std::vector<run::PortModel> models() const {
        std::vector<run::PortModel> m;
        for (const auto& w : workers_) m.push_back(w.model);
        return m;
    }

    // What failed workers said, under the table.
    void workersSaid(bool (*which)(const run::PortModel&)) {
        if (display_ == Display::Lines) return;
        for (const auto& w : workers_)
            if (which(w.model) && !w.errText.empty()) err("\n[" + w.model.label + "]\n" + w.errText);
    }

    int jobsEnd() {
        bool anyFailed = false, anyInterrupted = stopRequests() > 0;
        std::vector<double> secs;
        for (const auto& w : workers_) {
            const bool stopped = w.model.exit == kExitInterrupted || w.model.cutOff;
            anyFailed = anyFailed || (w.model.exit != 0 && !stopped);
            anyInterrupted = anyInterrupted || stopped;
            secs.push_back(std::chrono::duration<double>(w.finished - w.started).count());
        }
        const int code = anyInterrupted ? kExitInterrupted : anyFailed ? kExitJobFailed : kExitOk;
        if (display_ == Display::Json) {
            Json ports = Json::array();
            for (const auto& w : workers_) {
                Json p = {{"port", w.model.label}, {"exit", w.model.exit}, {"reason", w.model.reason}, {"mac", w.model.mac}};
                if (w.model.hung) p["hung"] = true;
                if (w.model.cutOff) p["cut_off"] = true;
                ports.push_back(p);
            }
            jsonLine({{"event", "result"}, {"ok", code == 0}, {"exit", code}, {"ports", ports}});
        } else {
            out(jobSummary(models(), secs, labelWidth(), display_ != Display::Quiet));
            workersSaid([](const run::PortModel& m) { return m.exit != 0; });
        }
        std::string names, hung, cut;
        for (const auto& w : workers_) {
            if (w.model.exit != 0) names += (names.empty() ? "" : ", ") + w.model.label;
            if (w.model.hung) hung += (hung.empty() ? "" : ", ") + w.model.label;
            if (w.model.cutOff) cut += (cut.empty() ? "" : ", ") + w.model.label;
        }
        if (!hung.empty()) err("hung, and stopped: " + hung + "\n");
        if (!cut.empty()) err("cut off: " + cut + "\n");
        if (code == kExitJobFailed) err("failed: " + names + "\n");
        if (code == kExitInterrupted) err("interrupted: " + (names.empty() ? std::string("every port") : names) + "\n");
        return code;
    }

    // The end of a station: the boards each port passed and failed. A
    // station stopped (Ctrl-C, a worker cut off) exits 130, one with a
    // failed board or a lost worker 1, and 2 only when a worker was refused
    // before it sent anything.
    int stationEnd() {
        bool interruptedRun = stopRequests() > 0, refused = false, failed = false;
        for (const auto& w : workers_) {
            const run::PortModel& m = w.model;
            interruptedRun = interruptedRun || m.exit == kExitInterrupted || m.cutOff;
            refused = refused || (m.exit == kExitSetup && !m.hung && !m.cutOff);
            failed = failed || m.failed() > 0 || m.hung ||
                     (m.exit != 0 && m.exit != kExitSetup && m.exit != kExitInterrupted && !m.cutOff);
        }
        int done = 0;
        for (const auto& w : workers_) done += w.model.passed() + w.model.failed();
        failed = failed || (opt_.boards > 0 && done < opt_.boards);
        const int code = refused ? kExitSetup : interruptedRun ? kExitInterrupted : failed ? kExitJobFailed : kExitOk;
        if (display_ == Display::Json) {
            Json ports = Json::array();
            for (const auto& w : workers_) {
                Json p = {{"port", w.model.label}, {"exit", w.model.exit}, {"reason", w.model.reason},
                          {"passed", w.model.passed()}, {"failed", w.model.failed()}};
                if (w.model.hung) p["hung"] = true;
                if (w.model.cutOff) p["cut_off"] = true;
                ports.push_back(p);
            }
            jsonLine({{"event", "result"}, {"ok", code == 0}, {"exit", code}, {"ports", ports}});
            return code;
        }
        // A station asked for a number of boards that ended short of it
        // (its input ended, a port was refused) did not do its job.
        const bool short_ = opt_.boards > 0 && done < opt_.boards && !interruptedRun;
        const std::string howEnded =
            opt_.boards <= 0 ? ""
            : short_         ? "after " + std::to_string(done) + " of " + std::to_string(opt_.boards) + " boards"
                             : "after " + std::to_string(done) + " boards";
        out(stationSummary(models(), labelWidth(), display_ != Display::Quiet, howEnded));
        if (short_) err("vesk-cli: the station stopped after " + std::to_string(done) + " of " +
                        std::to_string(opt_.boards) + " boards" + (inputEnded_ ? ": the input ended" : "") + "\n");
        workersSaid([](const run::PortModel& m) {
            return m.exit != 0 && m.exit != kExitJobFailed && m.exit != kExitInterrupted;
        });
        return code;
    }

    const Options& opt_;
    const OptionTable& table_;
    const std::vector<std::pair<std::string, std::string>> env_;
    const bool station_;
    const bool scanning_;  // a station on several ports that takes scanned codes
    Display display_;
    std::vector<Worker> workers_;
    bool drawn_ = false;
    std::unique_ptr<platform::ConsoleInput> input_;
    std::string typed_;
    std::map<std::string, std::string> passed_;  // codes whose boards passed in this run: when, where
    bool refuseNext_ = false;  // an "@" named no port: the code after it is refused
    bool inputEnded_ = false, inputsClosed_ = false;
    long turns_ = 0;
    int chosen_ = -1, announced_ = -1;
};

}  // namespace

run::Verdict checkBeforeWorkers(const Options& o) {
    run::RunPlan plan;
    for (const auto& p : o.ports) plan.ports.push_back({p.text(), p.number > 0 ? platform::portDevice(p.number) : p.device});
    if (std::string dup = run::DuplicatePorts(plan.ports); !dup.empty()) return run::Verdict::Refused(dup);
    if (o.command != "mac") {
        image::Image image;
        std::string why;
        if (!image::Load(o.image, o.imageOptions, &image, &why)) return run::Verdict::Refused(why);
    }
    const run::MacSource source = macSourceOf(o);
    plan.mac = &source;
    plan.database = records::Locate(o.db);
    plan.logDir = o.logDir;
    return run::CheckBeforeSending(plan);
}

int runMany(const Options& o, const OptionTable& table, std::vector<std::pair<std::string, std::string>> env) {
    return Runner(o, table, std::move(env)).run();
}

}  // namespace cli
