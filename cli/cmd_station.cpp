// Station mode: board after board on each port until stopped. Every port is
// a worker process, as for a download on several ports, and the runner shows
// them; this file holds the checks made before any worker starts and the
// loop of one worker: wait for a board, reach the record database, program
// the board (its record written as for any download), wait until it is taken
// out, and again.
#include <cstdlib>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/multi_port.h"
#include "cli/output.h"
#include "loader/loader.h"
#include "platform/os/console.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/serial/port_state.h"
#include "platform/serial/rs232.h"
#include "platform/clock/deadline.h"

namespace cli {
namespace {

constexpr double kLookEvery = 1.0;       // an empty fixture is looked at about once a second
constexpr double kBannerWait = 0.3;      // a look waits this long for the banner to begin
constexpr double kGoneLookEvery = 0.6;   // a board that was done is looked at more often,
constexpr int kGoneAfter = 2;            // and counts as taken out after two looks without an answer
constexpr double kDatabaseRetry = 2.0;   // seconds between tries to reach the record database
constexpr double kPauseStep = 0.05;      // pauses are cut into steps so that Ctrl-C is heard
const char* const kWorkerVariable = "VESK_STATION_WORKER";

class Station {
public:
    Station(const Options& o, long runner) : opt_(o), runner_(runner) {}

    int run() {
        catchInterrupts();
        std::string why;
        if (!image::Load(opt_.image, opt_.imageOptions, &image_, &why)) return end(kExitSetup, why);
        const PortSpec& p = opt_.ports.front();
        port_ = p.number > 0 ? p.number : 1;
        if (jobs::OpenPort(port_, p.number > 0 ? "" : p.device, opt_.baud) < 0)
            return end(kExitSetup, "cannot open port " + p.text() + ": " + platform::comOpenErrorDetail(port_));
        nCOMPORT = port_;
        int code = loop();
        CloseCom(port_);
        if (code == kExitOk && stopped()) code = kExitInterrupted;
        if (code == kExitOk && failed_ > 0) code = kExitJobFailed;
        return end(code, stopReason_);
    }

private:
    // The station's last words: its state and its result, with the boards
    // that passed and failed (what tells the runner it is the station's end
    // and not a board's).
    int end(int code, const std::string& reason) {
        if (code == kExitSetup) err("vesk-cli: " + reason + "\n");
        state("stopped");
        Json result = {{"event", "result"}, {"ok", code == kExitOk}, {"exit", code}};
        if (!reason.empty()) result["reason"] = reason;
        result["passed"] = passed_;
        result["failed"] = failed_;
        jsonLine(result);
        return code;
    }

    int loop() {
        while (!stopped() && (opt_.boards == 0 || passed_ + failed_ < opt_.boards)) {
            if (!(opt_.next == "key" ? waitForKey() : waitForBoard())) break;
            std::unique_ptr<records::Store> store;
            if (!reachDatabase(&store)) break;
            ++board_;
            state("programming");
            JobRun run(opt_);
            run.attach(port_, std::move(store));
            const int code = downloadBoard(run, opt_, image_);
            if (code == kExitInterrupted) break;
            if (code == kExitSetup) {
                // Nothing was sent to this board. A database that went away
                // in the meantime is waited for; anything else (a pool used
                // up, a series file refused) stops the port.
                --board_;
                std::unique_ptr<records::Store> check;
                if (databaseAnswers(&check, &lastWhy_)) {
                    stopReason_ = "the board was not programmed: see the reason above; the station stops";
                    return kExitSetup;
                }
                continue;
            }
            (code == kExitOk ? passed_ : failed_)++;
            if (opt_.boards != 0 && passed_ + failed_ >= opt_.boards) break;
            if (opt_.next == "auto" && !waitUntilTakenOut()) break;
        }
        return kExitOk;
    }

    // The station's state for the runner's line of this port.
    void state(const std::string& s, const std::string& reason = "") {
        Json e = {{"event", "station"}, {"state", s}, {"board", board_}, {"passed", passed_}, {"failed", failed_}};
        if (!reason.empty()) e["reason"] = reason;
        jsonLine(e);
    }

    // A pause that ends early on Ctrl-C; false when it did.
    static bool pause(double seconds) {
        const platform::Deadline end = platform::Deadline::in(seconds);
        while (!end.passed()) {
            if (interrupted()) return false;
            end.sleep(platform::seconds(kPauseStep));
        }
        return !interrupted();
    }

    // --next auto: the reset pulsed about once a second until a banner answers.
    bool waitForBoard() {
        state("waiting");
        for (;;) {
            const platform::Deadline next = platform::Deadline::in(kLookEvery);
            if (stopped()) return false;
            if (loader::BoardAnswers(kBannerWait)) return true;
            if (!pause(platform::toSeconds(next.left()))) return false;
        }
    }

    // --next key: Enter, then a look that the board answers.
    bool waitForKey() {
        platform::ConsoleInput input;
        state("key");
        for (;;) {
            char buf[256];
            const long n = input.read(buf, sizeof buf, 100);
            if (stopped()) return false;
            if (n < 0) {
                stopReason_ = "the end of standard input: no more boards";
                return false;
            }
            if (n == 0 || std::string(buf, static_cast<size_t>(n)).find_first_of("\r\n") == std::string::npos)
                continue;
            if (loader::BoardAnswers(kBannerWait)) return true;
            state("key", "no board answers the reset; press Enter once it is in the fixture");
        }
    }

    // After a board: the reset pulsed about once a second until it no longer
    // answers, so that a board is never programmed twice.
    bool waitUntilTakenOut() {
        state("remove");
        int silent = 0;
        while (silent < kGoneAfter) {
            const platform::Deadline next = platform::Deadline::in(kGoneLookEvery);
            if (stopped()) return false;
            silent = loader::BoardAnswers(kBannerWait) ? 0 : silent + 1;
            if (!pause(platform::toSeconds(next.left()))) return false;
        }
        return true;
    }

    bool databaseAnswers(std::unique_ptr<records::Store>* store, std::string* why) const {
        const std::string where = opt_.db.empty() ? records::Store::DefaultPath() : opt_.db;
        if (where == "none") return true;
        *store = records::Store::Open(where, why);
        return *store != nullptr;
    }

    // The record database before each board: while it cannot be reached,
    // nothing is sent and the port says why.
    bool reachDatabase(std::unique_ptr<records::Store>* store) {
        std::string why, said;
        while (!databaseAnswers(store, &why)) {
            if (why != said) {
                state("database", why + "; nothing is sent until it answers");
                said = why;
            }
            if (!pause(kDatabaseRetry)) return false;
        }
        return true;
    }

    // Ctrl-C, or the runner gone: a worker never programs boards that nobody
    // sees.
    bool stopped() const { return interrupted() || !platform::processAlive(runner_); }

    const Options& opt_;
    const long runner_;
    image::Image image_;
    int port_ = 1;
    int board_ = 0, passed_ = 0, failed_ = 0;
    std::string stopReason_, lastWhy_;
};

}  // namespace

int runStation(const Options& o, const OptionTable& table) {
    // A worker knows its runner by the runner's process id.
    if (const char* w = std::getenv(kWorkerVariable); w && *w) return Station(o, std::atol(w)).run();
    if (o.next == "key" && o.ports.size() > 1)
        return setupError(o, "--next key takes one port (Enter cannot say which board it means)");
    if (o.next == "auto" && o.wiring.mode == loader::ResetWiring::Mode::Manual)
        return setupError(o, "--next auto pulses the reset to find a board; with --reset manual use --next key");
    if (!o.trace.empty() || !o.logFile.empty())
        return setupError(o, "a station keeps each board's log with --log-dir (not --trace or --log-file)");
    if (std::string why; !checkBeforeWorkers(o, &why)) return setupError(o, why);
    // Every worker is a station of one port; the runner shows them all.
    platform::setEnvironment(kWorkerVariable, std::to_string(platform::processId()));
    return runMany(o, table);
}

}  // namespace cli
