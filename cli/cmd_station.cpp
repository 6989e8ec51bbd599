// Station mode: board after board on each port until stopped. Every port is
// a worker process, as for a download on several ports, and the runner shows
// them; this file holds the checks made before any worker starts and one
// worker: the station loop (run/station.h) on its port, each board's job
// run as a download is, its states as JSON events for the runner.
#include <cstdlib>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/multi_port.h"
#include "cli/output.h"
#include "config/serial_number.h"
#include "loader/loader.h"
#include "platform/os/console.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/system.h"
#include "platform/serial/port_state.h"
#include "platform/serial/rs232.h"
#include "records/database.h"
#include "records/store.h"
#include "run/board_run.h"
#include "run/plant.h"
#include "run/station.h"

namespace cli {
namespace {

constexpr double kBannerWait = 0.3;  // a look waits this long for the banner to begin
const char* const kWorkerVariable = "VESK_STATION_WORKER";

class StationWorker final : public run::StationObserver {
public:
    StationWorker(const Options& o, long runner) : opt_(o), runner_(runner) {}

    int run() {
        catchInterrupts();
        finishBoards(opt_.finishBoards);
        std::string why;
        const bool loaded = opt_.released.name.empty()
                                ? image::Load(opt_.image, opt_.imageOptions, &image_, &why)
                                : image::Parse(opt_.released.imageName, opt_.released.image, opt_.imageOptions, &image_, &why);
        if (!loaded) return end(kExitSetup, why);
        const PortSpec& p = opt_.ports.front();
        port_ = p.number > 0 ? p.number : 1;
        device_ = p.number > 0 ? "" : p.device;
        if (jobs::OpenPort(port_, device_, opt_.baud, opt_.wiring) < 0)
            return end(kExitSetup, "cannot open port " + p.text() + ": " + platform::comOpenErrorDetail(port_));
        nCOMPORT = port_;
        source_ = macSourceOf(opt_);
        station_ = opt_.stationName.empty() ? platform::hostName() : opt_.stationName;

        run::StationOptions options;
        options.nextByKey = opt_.next == "key";
        options.reprogram = opt_.reprogram;
        options.boards = opt_.boards;
        options.database = records::Locate(opt_.db);
        options.job = {opt_.released.name, opt_.released.revision, opt_.released.part};
        options.serialPattern = opt_.released.serialPattern;
        options.cycleLimit = opt_.released.cycleLimit;
        run::StationPort port;
        port.stop = [this] { return stopped(); };
        port.boardAnswers = [] { return loader::BoardAnswers(kBannerWait); };
        port.lost = [this] { return platform::comFailure(port_); };
        port.reopen = [this] {
            CloseCom(port_);
            if (jobs::OpenPort(port_, device_, opt_.baud, opt_.wiring) < 0) return false;
            nCOMPORT = port_;
            return true;
        };
        port.readLine = [this](std::string* line, int ms) { return readLine(line, ms); };
        port.program = [this](records::Store* store, const std::string& serial) { return program(store, serial); };
        if (!opt_.plant.ask.empty())
            port.ask = [this](const std::string& serial) {
                run::BoardRun::Start start;
                start.place = run::PlaceOf(opt_.stationName, opt_.portLabel.empty() ? opt_.ports.front().text() : opt_.portLabel,
                                           device_);
                start.command = opt_.command;
                start.image = &image_;
                start.serial = serial;
                start.job = {opt_.released.name, opt_.released.revision, opt_.released.part};
                return run::AskPlant(opt_.plant, run::BoardFacts(start), [this] { return stopped(); });
            };
        run::Station station(options, port, *this);
        const run::Verdict v = station.run();
        passed_ = station.passed();
        failed_ = station.failed();
        CloseCom(port_);
        if (v.stopped()) return end(kExitInterrupted, "");
        if (!v.ok()) return end(kExitSetup, v.why + "; the station stops");
        return end(failed_ > 0 ? kExitJobFailed : kExitOk, v.why);
    }

    void state(const run::StationState& s) override {
        last_ = s;
        Json e = {{"event", "station"}, {"state", run::StateWord(s.kind)}, {"board", s.board},
                  {"passed", s.passed},  {"failed", s.failed}};
        if (!s.why.empty()) e["reason"] = s.why;
        jsonLine(e);
    }

    void codeRefused(const std::string& code, const std::string& why) override {
        // A code far longer than a serial number is named by its start and length.
        jsonLine({{"event", "code_refused"},
                  {"code", config::Shortened(code, config::kSerialMax)},
                  {"reason", why},
                  {"time", records::Store::Now()}});
    }

private:
    // The station's last words: its result, with the boards that passed and
    // failed (what tells the runner it is the station's end and not a
    // board's).
    int end(int code, const std::string& reasonGiven) {
        if (code == kExitSetup) err("vesk-cli: " + reasonGiven + "\n");
        // A board whose record could not be completed is not lost in
        // silence: the station's end names it, and does not say all went well.
        std::string reason = reasonGiven;
        if (!incomplete_.empty() && code != kExitSetup) {
            code = kExitJobFailed;
            reason = run::IncompleteText(incomplete_) + (reason.empty() ? "" : "; " + reason);
        }
        Json result = {{"event", "result"}, {"ok", code == kExitOk}, {"exit", code}};
        if (!reason.empty()) result["reason"] = reason;
        result["passed"] = passed_;
        result["failed"] = failed_;
        if (!incomplete_.empty()) result["incomplete"] = incomplete_;
        jsonLine(result);
        return code;
    }

    // One board, as a download on an open line: its address and record
    // through run/, its log and JSON through the run.
    run::BoardEnd program(records::Store* store, const std::string& serial) {
        // Unit reports that could not be written before are tried first.
        if (store && !opt_.plant.unitReports.empty()) {
            std::string why;
            run::RetryUnitReports(opt_.plant, *store, station_, &why);
        }
        JobRun board(opt_);
        board.saysDone(false);
        board.setImage(image_);
        board.attach(port_, store, serial);
        const int code = runBoard(board, opt_, run::Command::Download, source_);
        if (board.incompleteRecord() > 0) incomplete_.push_back(board.incompleteRecord());
        run::BoardEnd e;
        switch (code) {
            case kExitOk: e.kind = run::BoardEnd::Kind::Passed; break;
            case kExitJobFailed: e.kind = run::BoardEnd::Kind::Failed; break;
            case kExitInterrupted: e.kind = run::BoardEnd::Kind::Interrupted; break;
            default:
                e.kind = board.unavailable() ? run::BoardEnd::Kind::Unavailable : run::BoardEnd::Kind::NotProgrammed;
                e.why = board.unavailable() || board.why().empty() ? board.why()
                                                                   : "the board was not programmed: " + board.why();
        }
        return e;
    }

    // A line of standard input (a scanner types its code and Enter).
    int readLine(std::string* line, int ms) {
        // A line already read (several may come at once, the end of the
        // input with them) before anything more.
        if (typed_.find_first_of("\r\n") == std::string::npos) {
            char buf[256];
            const long n = input_.read(buf, sizeof buf, ms);
            if (n < 0) return -1;
            typed_.append(buf, static_cast<size_t>(n));
        }
        const size_t end = typed_.find_first_of("\r\n");
        if (end == std::string::npos) return 0;
        *line = typed_.substr(0, end);
        typed_.erase(0, typed_.find_first_not_of("\r\n", end) == std::string::npos
                            ? typed_.size()
                            : typed_.find_first_not_of("\r\n", end));
        return 1;
    }

    // Ctrl-C, or the runner gone: a worker never programs boards that nobody
    // sees.
    bool stopped() const { return interrupted() || !platform::processAlive(runner_); }

    const Options& opt_;
    const long runner_;
    image::Image image_;
    run::MacSource source_;
    platform::ConsoleInput input_;
    std::string typed_;
    int port_ = 1;
    std::string device_;
    std::string station_;
    int passed_ = 0, failed_ = 0;
    std::vector<long long> incomplete_;  // records of its boards left "running" (not completed)
    run::StationState last_;
};

}  // namespace

int runStation(const Options& o, const OptionTable& table) {
    // A worker knows its runner by the runner's process id.
    if (const char* w = std::getenv(kWorkerVariable); w && *w) return StationWorker(o, std::atol(w)).run();
    if (o.image.empty() && o.released.name.empty())
        return setupError(o, "station needs an image file (raw binary, Intel HEX, S-record or ELF), or --job NAME (a "
                             "job released into the record database)");
    if (o.next == "auto" && o.wiring.mode == loader::ResetWiring::Mode::Manual)
        return setupError(o, "--next auto pulses the reset to find a board; with --reset manual use --next key");
    if (!o.trace.empty() || !o.logFile.empty())
        return setupError(o, "a station keeps each board's log with --log-dir (not --trace or --log-file)");
    // A database that does not answer yet is waited for by each port.
    if (const run::Verdict v = checkBeforeWorkers(o); !v.ok() && !v.unavailable()) return setupError(o, v.why);
    const records::Location where = records::Locate(o.db);
    if (where.kind == records::Location::Kind::None && !o.quiet) err("vesk-cli: " + records::NoRecordsNotice(where) + "\n");
    // Records this station left "running" when its process was killed are
    // closed as interrupted: their boards are not on record as done, and
    // their addresses are spent.
    if (where.kind != records::Location::Kind::None) {
        std::unique_ptr<records::Store> store;
        if (records::Store::Open(where, &store).ok()) {
            int closed = 0;
            const std::string station = o.stationName.empty() ? platform::hostName() : o.stationName;
            // Records that cannot be closed would stay "running" for good,
            // and every board's after them too: the station does not start.
            if (const records::Result r = store->closeOrphans(station, &closed); !r.ok() && !r.unavailable())
                return setupError(o, "the records of " + station + " left running by a process that ended cannot be"
                                     " closed: " + r.why);
            if (closed > 0 && !o.quiet)
                err("vesk-cli: " + std::to_string(closed) + (closed == 1 ? " record" : " records") + " of " + station +
                    " left running by a process that ended " + (closed == 1 ? "is" : "are") +
                    " closed as interrupted\n");
            // Replication that could lose an address at a failover.
            if (std::string warning; store->replicationWarning(&warning).ok() && !warning.empty())
                err("vesk-cli: warning: " + warning + "\n");
            // Unit reports this station could not write before.
            std::string why;
            const int written = run::RetryUnitReports(o.plant, *store, station, &why);
            if (written > 0 && !o.quiet)
                err("vesk-cli: " + std::to_string(written) + " pending unit " + (written == 1 ? "report" : "reports") +
                    " written to " + o.plant.unitReports + "\n");
            if (!why.empty())
                err("vesk-cli: pending unit reports of " + station + " are still not written: " + why + "\n");
        }
    }
    // Every worker is a station of one port; the runner shows them all.
    return runMany(o, table, {{kWorkerVariable, std::to_string(platform::processId())}});
}

}  // namespace cli
