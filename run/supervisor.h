// Many boards at once: one worker process per port, each running the
// single-port job (or station) and telling how it goes as JSON events, so
// that a fault, a hang or a vanished device on one port never stops or slows
// the others. The supervisor starts and watches the workers, reads their
// events into a PortModel each, stops a worker that shows no sign of progress
// for longer than any step can take, passes a stop request on (a second one
// ends every worker after a short grace), and on a station that takes
// scanned codes on several ports routes each code to the port that waits
// for it. What it sees reaches a front end through a typed observer: the
// command line draws lines or a table, a window tiles, a page serves JSON.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/process.h"
#include "run/port_state.h"
#include "run/worker_events.h"

namespace run {

// How one port's worker is started.
struct WorkerStart {
    std::string label;                 // the port as the front end names it ("sim#2")
    std::string program;               // the worker's program; "" for this program itself
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // besides this process's own
};

// A scanned code, and what became of it. `text` is the sentence for the
// person at the station; `reason` a short word for scripts.
struct CodeNotice {
    enum class Kind {
        Next,     // the next code is for `port`
        Taken,    // `code` went to `port`
        Refused,  // `code` was refused (by the routing, before any port took it)
        Dropped,  // `code` went to `port`, whose board never began: to be scanned again
        Worker,   // `port`'s worker refused `code` (busy, or its board passed before)
    } kind = Kind::Refused;
    std::string code;
    int port = -1;  // index of the port, -1 for none
    std::string reason, text;
};

class SupervisorObserver {
public:
    virtual ~SupervisorObserver() = default;
    // A worker's event, applied to its port's model already.
    virtual void event(size_t /*port*/, const nlohmann::ordered_json& /*e*/, const Applied& /*a*/) {}
    // A line the worker wrote on its standard error.
    virtual void said(size_t /*port*/, const std::string& /*line*/) {}
    virtual void code(const CodeNotice& /*notice*/) {}
    // Each turn of the watch (about every 50 ms): a screen may redraw.
    virtual void tick() {}
};

struct SupervisorOptions {
    bool station = false;
    bool scanning = false;      // a station on several ports that takes scanned codes
    double stallTimeout = 25;   // seconds of silence after which a worker is hung
    // Scanned codes as they come (a console, a window's field, a test):
    // appends what has come to *text; false once no more will come.
    std::function<bool(std::string* text)> input;
    // How many times the user asked to stop (Ctrl-C, a Stop button).
    std::function<int()> stopRequests;
    // A worker that ended without its board's result (killed, crashed, cut
    // off): called at once with its port, so that the board it left on
    // record as running is closed as interrupted while the other ports go on.
    std::function<void(size_t port)> workerLost;
};

// One port's run as the supervisor saw it.
struct PortRun {
    PortModel model;
    std::string errText;  // the latest of what its worker wrote on standard error
    double seconds = 0;   // from its start to its end (or now)
};

class Supervisor {
public:
    Supervisor(SupervisorOptions options, std::vector<WorkerStart> starts, SupervisorObserver& observer);
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Starts every worker and watches them until each has ended.
    void run();

    size_t size() const { return workers_.size(); }
    const PortModel& model(size_t port) const { return workers_[port].model; }
    PortRun port(size_t port) const;
    std::vector<PortModel> models() const;
    // The scanned codes' input ended (a station's count may then fall short).
    bool inputEnded() const { return inputEnded_; }
    int stopRequests() const { return opt_.stopRequests ? opt_.stopRequests() : 0; }

    // A line of scanned input, routed as a scanner's code (for a front end
    // that reads its codes itself).
    void code(const std::string& line);

private:
    using Clock = std::chrono::steady_clock;
    struct Worker {
        PortModel model;
        WorkerStart start;
        platform::ChildProcess child;
        std::string outBuf, errBuf, errText;
        bool outOpen = true, errOpen = true;
        long codeTurn = 0;         // when it began to wait for a code (0: it does not, or has one)
        long codeTakenTurn = 0;    // the turn it had when it was given its code
        long refusedTurn = 0;      // that turn again once it refused the code: it keeps its place
        std::string code;          // the code it was given, until its board ends
        bool codeStarted = false;  // its board is being programmed with that code
        Clock::time_point started, finished, lastHeard;
    };

    bool allEnded() const;
    void watchForHangs();
    void pump();
    void lines(Worker& w, bool fromOut);
    void event(Worker& w, const std::string& line);
    int nextCodePort() const;
    int longestWaiting() const;
    void notify(CodeNotice::Kind kind, const std::string& code, int port, const std::string& reason,
                const std::string& text);
    void refuse(const std::string& code, const std::string& reason, const std::string& text);
    void codeDropped(Worker& w, const std::string& why);
    void boardEnded(Worker& w, bool ok);
    void announce();
    void takeCodes();
    int indexOf(const Worker& w) const { return static_cast<int>(&w - workers_.data()); }

    SupervisorOptions opt_;
    SupervisorObserver& observer_;
    std::vector<Worker> workers_;
    std::string typed_;
    std::map<std::string, std::string> passed_;  // codes whose boards passed in this run: when, where
    bool refuseNext_ = false;  // an "@" named no port: the code after it is refused
    bool inputEnded_ = false, inputsClosed_ = false;
    long turns_ = 0;
    int chosen_ = -1, announced_ = -1;
};

}  // namespace run
