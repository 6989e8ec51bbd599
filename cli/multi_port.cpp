#include "cli/multi_port.h"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include "cli/interrupt.h"
#include "cli/job_run.h"
#include "cli/json.h"
#include "cli/output.h"
#include "cli/port_lines.h"
#include "run/supervisor.h"
#include "run/worker_events.h"
#include "image/image.h"
#include "live/listener.h"
#include "live/status.h"
#include "platform/digest/sha256.h"
#include "platform/os/files.h"
#include "jobs/failure_text.h"
#include "platform/clock/deadline.h"
#include "platform/os/console.h"
#include "platform/os/process.h"
#include "platform/os/system.h"
#include "platform/serial/line.h"
#include "platform/clock/pause.h"
#include "records/database.h"
#include "records/period.h"
#include "records/store.h"
#include "run/checks.h"

namespace cli {

// A worker refused its board before anything was sent with the set-up status.
static_assert(kExitSetup == run::kWorkerRefused, "a worker's refusal is its set-up exit status");
static_assert(kExitInterrupted == run::kWorkerInterrupted, "a board stopped by Ctrl-C is its worker's interrupted status");
namespace {

// The process id of the window that runs this station (app/station_view.cpp).
const char* const kWindowVariable = "VESK_STATION_WINDOW";

// Refused and lost scans put on record beside the boards, by a thread of
// their own: a database that does not answer (a server's connection
// time-out is seconds) never holds up the supervisor's watch of its
// workers. A scan that cannot be written is tried again every 2 s; what is
// still not written at the end is said.
class ScanRecorder {
public:
    explicit ScanRecorder(records::Location where) : where_(std::move(where)), state_(std::make_shared<State>()) {}
    ~ScanRecorder() { finish(0); }

    void add(records::Scan scan) {
        if (where_.kind == records::Location::Kind::None) return;
        // The thread starts with the first scan: most runs have none.
        if (!started_) std::thread([state = state_, where = where_] { state->run(where); }).detach();
        started_ = true;
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->queue.push_back(std::move(scan));
        state_->changed.notify_all();
    }
    // Waits up to `seconds` for every scan to be written; how many are not,
    // and why (the database's last word).
    size_t finish(double seconds, std::string* why = nullptr) {
        std::unique_lock<std::mutex> hold(state_->lock);
        state_->changed.wait_for(hold, std::chrono::duration<double>(seconds), [&] { return state_->queue.empty(); });
        state_->ending = true;
        state_->changed.notify_all();
        if (why) *why = state_->why;
        return state_->queue.size();
    }

private:
    // Shared with the thread, which may still wait for the database after
    // the run (it ends with the process then).
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::deque<records::Scan> queue;
        std::string why;
        bool ending = false;

        void run(const records::Location& where) {
            std::unique_ptr<records::Store> store;
            std::unique_lock<std::mutex> hold(lock);
            for (;;) {
                changed.wait(hold, [&] { return !queue.empty() || ending; });
                if (queue.empty()) return;
                records::Scan scan = queue.front();
                hold.unlock();
                records::Result r = store ? records::Result::Ok() : records::Store::Open(where, &store);
                if (r.ok()) r = store->recordScan(&scan);
                if (!r.ok() && store) store.reset();  // opened again on the next try
                hold.lock();
                if (r.ok()) {
                    queue.pop_front();
                    changed.notify_all();
                    continue;
                }
                why = r.why;
                if (ending) return;
                changed.wait_for(hold, std::chrono::seconds(2), [&] { return ending; });
            }
        }
    };
    const records::Location where_;
    std::shared_ptr<State> state_;
    bool started_ = false;
};

// The trail's head of the run's record database, "SEQ:HASH" ("" with no
// records, or when the database cannot say).
std::string trailHeadOf(const Options& o) {
    const records::Location where = records::Locate(o.db);
    if (where.kind == records::Location::Kind::None || where.kind == records::Location::Kind::Refused) return "";
    std::unique_ptr<records::Store> store;
    long long seq = 0;
    std::string chain;
    if (!records::Store::Open(where, &store).ok() || !store->trailHead(&seq, &chain).ok()) return "";
    return std::to_string(seq) + ":" + chain;
}

// The command line's view of a supervised run: a table redrawn in place on
// a terminal, a line a change in a pipe, each port's events with a "port"
// field with --json, and the summary at the end.
class Runner : public run::SupervisorObserver {
public:
    Runner(const Options& o, const OptionTable& table, std::vector<std::pair<std::string, std::string>> env)
        : opt_(o), table_(table), env_(std::move(env)), station_(o.command == "station"),
          scanning_(station_ && o.next == "key" && o.ports.size() > 1) {
        if (scanning_) input_ = std::make_unique<platform::ConsoleInput>();
        // Codes scanned on a terminal are read key by key (no echo), so that
        // the table stays in place with the code being typed on its last
        // line; where that cannot be, a line a change.
        const bool drawn = platform::terminalEscapes(2) &&
                           (!scanning_ || (input_->isTerminal() && input_->enterRawMode()));
        display_ = o.json ? Display::Json : o.quiet ? Display::Quiet : drawn ? Display::Screen : Display::Lines;
        if (scanning_ && display_ != Display::Screen) input_->restore();
    }

    int run() {
        catchInterrupts();
        std::map<std::string, int> seen, count;
        for (const auto& p : opt_.ports) ++count[p.text()];
        // What a worker must not carry in its arguments (a database's
        // password) reaches it through its environment, with its label.
        auto env = env_;
        if (!opt_.db.empty()) env.emplace_back("VESK_DB", opt_.db);
        std::vector<run::WorkerStart> starts;
        for (const auto& p : opt_.ports) {
            run::WorkerStart s;
            s.label = count[p.text()] > 1 ? p.text() + "#" + std::to_string(++seen[p.text()]) : p.text();
            s.args = table_.workerArgs(p.text(), "");
            s.env = env;
            s.env.emplace_back("VESK_PORT_LABEL", s.label);
            starts.push_back(std::move(s));
        }
        run::SupervisorOptions so;
        so.station = station_;
        so.scanning = scanning_;
        so.stallTimeout = opt_.stallTimeout;
        so.stopRequests = [] { return cli::stopRequests(); };
        so.workerLost = [this](size_t) { closeLeftRunning(); };
        // A station run by a window ends with it: once the window's process
        // is gone (killed, crashed), that is a request to stop, so that no
        // station goes on programming boards that nobody sees.
        if (const char* w = std::getenv(kWindowVariable); station_ && w && *w) {
            const long window = std::atol(w);
            so.stopRequests = [window] {
                const int asked = cli::stopRequests();
                return asked > 0 || platform::processAlive(window) ? asked : 1;
            };
        }
        if (scanning_) {
            so.input = [this](std::string* text) {
                char buf[512];
                const long n = input_->read(buf, sizeof buf, 0);
                if (n > 0 && display_ == Display::Screen) keys(std::string(buf, static_cast<size_t>(n)), text);
                else if (n > 0) text->append(buf, static_cast<size_t>(n));
                return n >= 0;
            };
        }
        std::vector<std::string> labels;
        for (const auto& s : starts) labels.push_back(s.label);
        // A front end that reads the events lays its ports out from this,
        // and names the job and image it runs in its header.
        if (station_) job_ = jobOf(opt_);
        Json first = {{"event", "ports"}, {"ports", labels}};
        const Json members = live::JobMembers(job_);
        for (auto it = members.begin(); it != members.end(); ++it) first[it.key()] = it.value();
        if (display_ == Display::Json) jsonLine(first);
        if (job_.known() && (display_ == Display::Screen || display_ == Display::Lines))
            (display_ == Display::Screen ? err : out)("station runs " + shown(live::JobLine(job_)) + "\n");
        if (!startListening(labels)) return kExitSetup;
        supervisor_ = std::make_unique<run::Supervisor>(std::move(so), std::move(starts), *this);
        supervisor_->run();
        finished_ = true;
        std::string unrecordedWhy;
        if (const size_t left = scanRecorder_.finish(5, &unrecordedWhy); left > 0)
            err("vesk-cli: " + std::to_string(left) + (left == 1 ? " refused or lost code is" : " refused or lost codes are") +
                " not on record: " + shown(unrecordedWhy) + "\n");
        if (status_) {
            status_->models(supervisor_->models());
            status_->ended();
            awaitFinalScrape();
        }
        if (display_ == Display::Screen) draw();
        if (input_) input_->restore();
        return station_ ? stationEnd() : jobsEnd();
    }

    void event(size_t port, const Json& e, const run::Applied& a) override {
        const run::PortModel& m = supervisor_->model(port);
        if (status_) status_->event(port, m, e, a);
        if (display_ == Display::Json) {
            Json tagged = {{"port", m.label}};
            for (auto it = e.begin(); it != e.end(); ++it) tagged[it.key()] = it.value();
            jsonLine(tagged);
        }
        if (display_ == Display::Lines) {
            const std::string text = changeLine(m, a);
            if (!text.empty()) out(text + "\n");
        }
        if (display_ == Display::Screen && a.change == run::Change::BoardEnded && !a.ok && !a.notProgrammed &&
            !a.interrupted)
            err("\a");  // the bell: a board to put aside
    }

    void said(size_t port, const std::string& line) override {
        if (display_ == Display::Lines) out("[" + supervisor_->model(port).label + "] " + shown(line) + "\n");
    }

    void code(const run::CodeNotice& n) override {
        using Kind = run::CodeNotice::Kind;
        const std::string at = records::Store::Now();
        if (n.kind == Kind::Refused || n.kind == Kind::Dropped || (n.kind == Kind::Worker && opt_.next == "key"))
            keepScan(n, at);
        // The worker's own refusal is in its events already (--json).
        if (n.kind == Kind::Worker) return notice(n.text);
        if (status_ && n.kind == Kind::Taken && n.port >= 0) status_->code(static_cast<size_t>(n.port), n.code);
        // On the table, the next code's port is its last line, not a line of its own.
        if (display_ == Display::Screen && (n.kind == Kind::Next || n.kind == Kind::Taken)) {
            next_ = n.kind == Kind::Next ? supervisor_->model(static_cast<size_t>(n.port)).label : "";
            if (n.kind == Kind::Next) return draw();
        }
        if (display_ != Display::Json) return notice(n.text);
        const std::string label = n.port >= 0 ? supervisor_->model(static_cast<size_t>(n.port)).label : "";
        switch (n.kind) {
            case Kind::Next: jsonLine({{"event", "next_code"}, {"port", label}}); break;
            case Kind::Taken: jsonLine({{"event", "code"}, {"code", n.code}, {"port", label}}); break;
            case Kind::Refused:
                jsonLine({{"event", "code_refused"},
                          {"code", n.code},
                          {"reason", n.reason},
                          {"text", n.text},
                          {"time", at}});
                break;
            case Kind::Dropped:
                jsonLine({{"event", "code_refused"},
                          {"code", n.code},
                          {"port", label},
                          {"reason", n.reason},
                          {"text", n.text},
                          {"time", at},
                          {"lost", true}});
                break;
            case Kind::Worker: break;
        }
    }

    void tick() override {
        // What the supervisor finds itself (a hung worker, one that ended)
        // reaches the status page too.
        if (status_ && Clock::now() - lastStatus_ > std::chrono::milliseconds(500)) {
            status_->models(supervisor_->models());
            lastStatus_ = Clock::now();
        }
        if (display_ == Display::Screen && Clock::now() - lastDraw_ > std::chrono::milliseconds(100)) {
            draw();
            lastDraw_ = Clock::now();
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    enum class Display { Screen, Lines, Json, Quiet };

    // A worker that died mid-board left its record "running": it is closed
    // as interrupted now (its address spent), not only at the next start of
    // a station. Only records whose process is gone are touched.
    void closeLeftRunning() {
        const records::Location where = records::Locate(opt_.db);
        if (where.kind == records::Location::Kind::None) return;
        std::unique_ptr<records::Store> store;
        if (!records::Store::Open(where, &store).ok()) return;
        int closed = 0;
        const std::string station = opt_.stationName.empty() ? platform::hostName() : opt_.stationName;
        if (!store->closeOrphans(station, &closed).ok() && !opt_.quiet)
            err("vesk-cli: the record of a board whose worker ended could not be closed as interrupted yet\n");
    }

    // --listen: the status page, the metrics and the JSON served from the
    // start, on a thread of their own; said where they are.
    bool startListening(const std::vector<std::string>& labels) {
        if (!station_ || opt_.listenAddress.empty()) return true;
        const std::string station = opt_.stationName.empty() ? platform::hostName() : opt_.stationName;
        status_ = std::make_unique<live::Status>(station, labels, opt_.poolLow);
        status_->job(job_);
        std::string why;
        if (!listener_.start(*status_, opt_.listenAddress, opt_.listenPort, &why)) {
            setupError(opt_, why + " (--listen)");
            return false;
        }
        const std::string where = "status page at " + listener_.url() + ", metrics at " + listener_.url() + "metrics";
        if (display_ == Display::Json) jsonLine({{"event", "listening"}, {"url", listener_.url()}});
        else if (!opt_.quiet) err(where + "\n");
        if (const std::string open = listener_.exposure(); !open.empty()) say("vesk-cli: " + open + "\n");
        return true;
    }

    // A station that was scraped stays until its final figures (and that it
    // finished) have been scraped once, so that its last boards reach the
    // monitoring; for a bounded time, and a further stop request ends the
    // wait at once.
    void awaitFinalScrape() {
        const double seconds = listener_.finalScrapeWait();
        if (seconds <= 0) return;
        const int asked = cli::stopRequests();
        char text[160];
        std::snprintf(text, sizeof text, "the station finished: waiting up to %.0f s for the metrics to be read once more",
                      seconds);
        if (display_ != Display::Json && !opt_.quiet) err(std::string(text) + "\n");
        listener_.awaitFinalScrape(seconds, [asked] { return cli::stopRequests() > asked; });
    }

    // A scanned code that programmed no board: in the list the summary
    // ends with, and on record (tried again with the next one, and at the
    // end, while the database does not answer).
    void keepScan(const run::CodeNotice& n, const std::string& at) {
        records::Scan s;
        s.at = at;
        s.station = opt_.stationName.empty() ? platform::hostName() : opt_.stationName;
        s.port = n.port >= 0 ? supervisor_->model(static_cast<size_t>(n.port)).label : "";
        s.code = n.code;
        s.outcome = n.kind == run::CodeNotice::Kind::Dropped ? "lost" : "refused";
        s.reason = n.reason;
        scanLines_.push_back(records::LocalOfUtc(at).substr(11, 8) + "  " + (s.port.empty() ? "-" : s.port) + "  " +
                             (n.kind == run::CodeNotice::Kind::Worker
                                  ? "code \"" + shown(s.code) + "\" refused: " + shown(s.reason)
                                  : n.text));
        scanRecorder_.add(std::move(s));
    }

    // The codes that programmed no board, for the summary: when, where, which, why.
    std::string scansText() const {
        if (scanLines_.empty()) return "";
        std::string t = std::to_string(scanLines_.size()) + (scanLines_.size() == 1 ? " code" : " codes") +
                        " programmed no board (refused or lost):\n";
        for (const auto& line : scanLines_) t += "  " + line + "\n";
        return t;
    }

    // A line for the person at the station, whatever the display: under a
    // drawn table it is printed below it, and the table drawn anew after.
    void notice(const std::string& text) {
        if (display_ == Display::Lines) out(safe(text) + "\n");
        if (display_ == Display::Screen) {
            err("\r" + safe(text) + "\x1b[K\n");
            drawn_ = false;
        }
        if (display_ == Display::Quiet) say(text + "\n");
    }

    static std::string shown(const std::string& text) { return jobs::escapeForScreen(text, true); }

    // The released job, or the image file, and the SHA-256 of its file.
    static live::StationJob jobOf(const Options& o) {
        if (!o.released.name.empty())
            return {o.released.name, o.released.revision, o.released.part, o.released.imageName,
                    platform::Sha256(o.released.image)};
        std::string bytes, why;
        const bool read = platform::readSmallFile(o.image, size_t(1) << 30, &bytes, &why);
        return {"", "", "", platform::fileName(o.image), read ? platform::Sha256(bytes) : ""};
    }

    size_t labelWidth() const {
        size_t n = 4;
        for (size_t i = 0; i < supervisor_->size(); ++i) n = std::max(n, supervisor_->model(i).label.size());
        return n;
    }

    // Keys from the terminal (raw): a code's characters, Backspace, Enter
    // ends it; Ctrl-C is a request to stop, as the signal would be.
    void keys(const std::string& typed, std::string* text) {
        for (char c : typed) {
            if (c == '\x03') {
                requestStop();
            } else if (c == '\r' || c == '\n') {
                *text += typing_ + "\n";
                typing_.clear();
            } else if (c == '\x7f' || c == '\b') {
                if (!typing_.empty()) typing_.pop_back();
            } else if (static_cast<unsigned char>(c) >= 0x20) {
                typing_ += c;
            }
        }
        draw();
    }

    void draw() {
        // A line a port, each kept within the terminal's width so that none
        // wraps; a station that takes codes ends with the code's line.
        const int width = platform::terminalWidth(2);
        const size_t lines = supervisor_->size() + (scanning_ ? 1 : 0);
        std::string screen;
        if (drawn_) screen += "\x1b[" + std::to_string(lines) + "A";
        for (size_t i = 0; i < supervisor_->size(); ++i) {
            const run::PortRun p = supervisor_->port(i);
            screen += "\r" + portLine(p.model, labelWidth(), p.seconds, width, true) + "\x1b[K\n";
        }
        if (scanning_) {
            const std::string prompt = finished_              ? "codes: the station stopped"
                                       : !next_.empty()       ? "next code: for " + next_ + "  > " + shown(typing_)
                                                              : "codes: no port waits for a board  > " + shown(typing_);
            screen += "\r" + prompt.substr(0, width > 1 ? static_cast<size_t>(width - 1) : prompt.size()) + "\x1b[K\n";
        }
        err(screen);
        drawn_ = true;
    }

    // What failed workers said, under the table.
    void workersSaid(bool (*which)(const run::PortModel&)) {
        if (display_ == Display::Lines) return;
        for (size_t i = 0; i < supervisor_->size(); ++i) {
            const run::PortRun p = supervisor_->port(i);
            if (which(p.model) && !p.errText.empty()) say("\n[" + p.model.label + "]\n" + p.errText);
        }
    }

    int jobsEnd() {
        bool anyFailed = false, anyInterrupted = supervisor_->stopRequests() > 0;
        std::vector<double> secs;
        const std::vector<run::PortModel> models = supervisor_->models();
        for (size_t i = 0; i < models.size(); ++i) {
            const run::PortModel& m = models[i];
            const bool stopped = m.exit == kExitInterrupted || m.cutOff;
            anyFailed = anyFailed || (m.exit != 0 && !stopped);
            anyInterrupted = anyInterrupted || stopped;
            secs.push_back(supervisor_->port(i).seconds);
        }
        const int code = anyInterrupted ? kExitInterrupted : anyFailed ? kExitJobFailed : kExitOk;
        if (display_ == Display::Json) {
            Json ports = Json::array();
            for (const auto& m : models) {
                Json p = {{"port", m.label}, {"exit", m.exit}, {"reason", m.reason}, {"mac", m.mac}};
                if (m.hung) p["hung"] = true;
                if (m.cutOff) p["cut_off"] = true;
                ports.push_back(p);
            }
            jsonLine({{"event", "result"}, {"ok", code == 0}, {"exit", code}, {"ports", ports}});
        } else {
            out(jobSummary(models, secs, labelWidth(), display_ != Display::Quiet));
            workersSaid([](const run::PortModel& m) { return m.exit != 0; });
        }
        std::string names, hung, cut;
        for (const auto& m : models) {
            if (m.exit != 0) names += (names.empty() ? "" : ", ") + m.label;
            if (m.hung) hung += (hung.empty() ? "" : ", ") + m.label;
            if (m.cutOff) cut += (cut.empty() ? "" : ", ") + m.label;
        }
        if (!hung.empty()) say("hung, and stopped: " + hung + "\n");
        if (!cut.empty()) say("cut off: " + cut + "\n");
        if (code == kExitJobFailed) say("failed: " + names + "\n");
        if (code == kExitInterrupted) say("interrupted: " + (names.empty() ? std::string("every port") : names) + "\n");
        return code;
    }

    // The end of a station: the boards each port passed and failed. A
    // station stopped (Ctrl-C, a worker cut off) exits 130, one with a
    // failed board or a lost worker 1, and 2 only when a worker was refused
    // before it sent anything.
    int stationEnd() {
        bool interruptedRun = supervisor_->stopRequests() > 0, refused = false, failed = false;
        const std::vector<run::PortModel> models = supervisor_->models();
        // Boards whose records were left "running": the station did not do
        // its job whatever else happened (a stop included), and says which.
        std::string incomplete;
        for (const auto& m : models)
            if (!m.incomplete.empty())
                incomplete += "vesk-cli: " + m.label + ": " + run::IncompleteText(m.incomplete) + "\n";
        for (const auto& m : models) {
            interruptedRun = interruptedRun || m.exit == kExitInterrupted || m.cutOff;
            refused = refused || (m.exit == kExitSetup && !m.hung && !m.cutOff);
            failed = failed || m.failed() > 0 || m.hung ||
                     (m.exit != 0 && m.exit != kExitSetup && m.exit != kExitInterrupted && !m.cutOff);
        }
        int done = 0;
        for (const auto& m : models) done += m.passed() + m.failed();
        failed = failed || (opt_.boards > 0 && done < opt_.boards);
        const int code = refused              ? kExitSetup
                         : !incomplete.empty() ? kExitJobFailed
                         : interruptedRun      ? kExitInterrupted
                         : failed              ? kExitJobFailed
                                               : kExitOk;
        if (!incomplete.empty()) err(incomplete);
        // The trail's head as the station left it, to note elsewhere (a
        // later `records verify --head` shows whether it still holds).
        const std::string head = trailHeadOf(opt_);
        if (!head.empty() && display_ != Display::Json)
            err("vesk-cli: the trail's head at this stop: " + head + " (vesk-cli records verify --head checks it)\n");
        if (display_ == Display::Json) {
            Json ports = Json::array();
            for (const auto& m : models) {
                Json p = {{"port", m.label}, {"exit", m.exit}, {"reason", m.reason},
                          {"passed", m.passed()}, {"failed", m.failed()}};
                if (!m.incomplete.empty()) p["incomplete"] = m.incomplete;
                if (m.hung) p["hung"] = true;
                if (m.cutOff) p["cut_off"] = true;
                ports.push_back(p);
            }
            Json end = {{"event", "result"}, {"ok", code == 0}, {"exit", code}};
            if (!head.empty()) end["trail_head"] = head;
            end["ports"] = ports;  // last, as it always was
            jsonLine(end);
            return code;
        }
        // A station asked for a number of boards that ended short of it
        // (its input ended, a port was refused) did not do its job.
        const bool short_ = opt_.boards > 0 && done < opt_.boards && !interruptedRun;
        const std::string howEnded =
            opt_.boards <= 0 ? ""
            : short_         ? "after " + std::to_string(done) + " of " + std::to_string(opt_.boards) + " boards"
                             : "after " + std::to_string(done) + (done == 1 ? " board" : " boards");
        out(stationSummary(models, labelWidth(), display_ != Display::Quiet, howEnded) +
            (job_.known() ? "ran " + shown(live::JobLine(job_)) + "\n" : ""));
        if (display_ != Display::Quiet) out(scansText());
        if (short_) say("vesk-cli: the station stopped after " + std::to_string(done) + " of " +
                        std::to_string(opt_.boards) + " boards" + (supervisor_->inputEnded() ? ": the input ended" : "") + "\n");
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
    std::unique_ptr<run::Supervisor> supervisor_;
    std::unique_ptr<live::Status> status_;  // --listen: what the page and the metrics show
    live::StationJob job_;                  // what a station programs
    live::Listener listener_;
    Clock::time_point lastStatus_{};
    std::unique_ptr<platform::ConsoleInput> input_;
    bool drawn_ = false;
    bool finished_ = false;
    std::vector<std::string> scanLines_;     // every code this run refused or lost, as the summary lists it
    ScanRecorder scanRecorder_{records::Locate(opt_.db)};  // ... and on record
    std::string next_;    // the port the next code is for (its label), "" for none
    std::string typing_;  // the code being typed or scanned
    Clock::time_point lastDraw_{};
};

}  // namespace

run::Verdict checkBeforeWorkers(const Options& o) {
    run::RunPlan plan;
    for (const auto& p : o.ports) plan.ports.push_back({p.text(), p.number > 0 ? platform::portDevice(p.number) : p.device});
    if (o.command != "mac") {
        plan.image = o.image;
        plan.imageOptions = o.imageOptions;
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
