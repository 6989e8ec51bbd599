#include "cli/multi_port.h"

#include <algorithm>
#include <chrono>
#include <deque>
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
#include "platform/clock/deadline.h"
#include "platform/os/console.h"
#include "platform/os/process.h"
#include "platform/os/system.h"
#include "platform/serial/line.h"
#include "platform/clock/pause.h"
#include "records/database.h"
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
    int codesAhead = 0;     // codes sent to it before it asked, each for a wait to come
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
            if (display_ == Display::Lines && !said) out("[" + w.model.label + "] " + line + "\n");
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
        if (scanning_ && e.value("event", "") == "station") {
            // Each "key" state is a new wait for a code: a code sent to the
            // port before it asked is what it takes now; else it joins the
            // queue of ports for the codes to come.
            const bool waits = !w.model.ended && w.model.state.kind == run::StationState::Kind::Key;
            if (!waits) {
                w.codeTurn = 0;
            } else if (w.codesAhead > 0) {
                --w.codesAhead;
                w.codeTurn = 0;
            } else if (w.codeTurn == 0) {
                w.codeTurn = ++turns_;
            }
            announce();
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
        else if (display_ == Display::Lines) out(text + "\n");
    }

    void announce() {
        deliverHeld();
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
        // No more codes once the input ended and every code has gone to a
        // port: each port ends as a station of one does at the end of its
        // input.
        if (inputEnded_ && held_.empty() && !inputsClosed_) {
            inputsClosed_ = true;
            for (auto& w : workers_) platform::closeFd(w.child.in), w.child.in = -1;
        }
    }

    void code(const std::string& line) {
        if (!line.empty() && line[0] == '@') {
            const std::string name = line.substr(1);
            int found = -1;
            for (size_t i = 0; i < workers_.size(); ++i)
                if (workers_[i].model.label == name || std::to_string(i + 1) == name) found = static_cast<int>(i);
            if (found < 0 || workers_[static_cast<size_t>(found)].model.ended) {
                say("no port \"" + name + "\" takes codes: @1 to @" + std::to_string(workers_.size()) +
                        " or a port's name",
                    {{"event", "code_refused"}, {"code", line}, {"reason", "no such port"}});
                return;
            }
            chosen_ = found;
            announce();
            return;
        }
        // A code scanned before any port asks for one waits for the first
        // port that does, in the order the codes came.
        held_.push_back(line);
        announce();
        if (held_.size() == 1 && nextCodePort() < 0)
            say("code \"" + line + "\" is kept for the next port that waits for a board",
                {{"event", "code_kept"}, {"code", line}});
    }

    void deliverHeld() {
        while (!held_.empty()) {
            const int to = nextCodePort();
            if (to < 0) return;
            const std::string line = held_.front();
            held_.pop_front();
            Worker& w = workers_[static_cast<size_t>(to)];
            chosen_ = -1;
            // A port that does not wait yet takes the code at its next wait.
            if (w.codeTurn == 0) ++w.codesAhead;
            w.codeTurn = 0;
            if (!platform::writeAll(w.child.in, line + "\n"))
                say("the code \"" + line + "\" did not reach " + w.model.label + "; scan it again",
                    {{"event", "code_refused"}, {"code", line}, {"port", w.model.label}, {"reason", "the port ended"}});
            else
                say("code \"" + line + "\" for " + w.model.label,
                    {{"event", "code"}, {"code", line}, {"port", w.model.label}});
        }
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
        const std::string howEnded = opt_.boards > 0 ? "after " + std::to_string(opt_.boards) + " boards" : "";
        out(stationSummary(models(), labelWidth(), display_ != Display::Quiet, howEnded));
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
    std::deque<std::string> held_;  // codes that no port has asked for yet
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
