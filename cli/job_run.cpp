#include "cli/job_run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "cli/interrupt.h"
#include "cli/output.h"
#include "jobs/failure_text.h"
#include "platform/clock/deadline.h"
#include "platform/clock/wall_time.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
#include "platform/serial/line.h"
#include "platform/serial/port_state.h"
#include "run/checks.h"
#include "platform/serial/rs232.h"
#include "platform/clock/pause.h"

namespace cli {
namespace {

constexpr size_t kReceiveCapacity = 4999;  // one read of what the target sends, as the window takes it
constexpr double kListenPause = 0.005;

// The command line's words for how a job ended.
std::string reasonOf(const jobs::Result& r) {
    switch (r.outcome) {
        case jobs::Outcome::Done: return "";
        case jobs::Outcome::Cancelled: return "interrupted during " + jobs::StepWhere(r.step, r.bank);
        case jobs::Outcome::Differs: return "differs: the board does not hold this image";
        case jobs::Outcome::Failed: break;
    }
    std::string why = "failed: " + jobs::StepWhere(r.step, r.bank);
    // The device's own reason, where it failed under the job.
    if (!r.failure.deviceError.empty()) why += ": " + r.failure.deviceError;
    return why;
}

int exitOf(const jobs::Result& r) {
    switch (r.outcome) {
        case jobs::Outcome::Done: return kExitOk;
        case jobs::Outcome::Cancelled: return kExitInterrupted;
        default: return kExitJobFailed;
    }
}

}  // namespace

int setupError(const Options& o, const std::string& why) {
    say("vesk-cli: " + why + "\n");
    if (o.json) jsonLine({{"event", "result"}, {"ok", false}, {"exit", kExitSetup}, {"reason", why}});
    return kExitSetup;
}

bool checkOutputsApart(const Options& o, const std::vector<std::string>& inputs, const run::MacSource& source,
                       std::string* why) {
    std::vector<std::string> all = inputs;
    const run::MacSeries* series = source.series();
    if (series) all.push_back(series->file());
    const std::vector<std::pair<std::string, std::string>> outputs = {{"trace file", o.trace}, {"log file", o.logFile}};
    if (!platform::outputsApart(all, outputs, why)) return false;
    // Nor the records (a database by its name or its content, a series file
    // by its content).
    const auto kept = run::KeptFiles(records::Locate(o.db), {}, "");
    for (const auto& [what, out] : outputs) {
        if (series && series->isOwnFile(out)) {
            *why = "the " + what + " " + out + " is one of the series file's own files (" + series->file() +
                   ", its journal, its lock or its temporary files): writing it would destroy the series";
            return false;
        }
        if (const run::Verdict clash = run::OutputOverKeptFile(out, "the " + what, kept); !clash.ok()) {
            *why = clash.why;
            return false;
        }
    }
    return true;
}

run::MacSource macSourceOf(const Options& o, const jobs::Mac* typed) {
    if (!o.macSeries.empty()) return run::MacSource::Series(o.macSeries);
    if (!o.macPool.empty()) return run::MacSource::Pool(o.macPool);
    if (typed) return run::MacSource::Typed(*typed);
    return run::MacSource();
}

JobRun::JobRun(const Options& o) : opt_(o), view_(o), started_(std::chrono::steady_clock::now()) {
    catchInterrupts();
}

JobRun::~JobRun() {
    if (ownsLine_) CloseCom(port_);
    trace_.close();
}

bool JobRun::announce() {
    const PortSpec& p = opt_.ports.front();
    device_ = p.number > 0 ? platform::portDevice(p.number) : p.device;
    std::string line = p.number > 0 ? "port " + std::to_string(p.number) + " = " + device_ : "port " + device_;
    line += " at " + std::to_string(opt_.baud) + " baud";
    if (opt_.command == "term" && jobs::DescribeFormat(opt_.termFormat) != "8N1")
        line += ", " + jobs::DescribeFormat(opt_.termFormat);
    const bool isDefault = opt_.portFrom.empty();
    // The system console is never a target: the loader dialogue and the DTR
    // pulses would go to the machine's own console.
    if (platform::isSystemConsole(device_)) {
        refuse(line + ": that is the system console, not a target" +
               (isDefault ? std::string(" (port 1 is only the default)") : std::string()) +
               "; name the target's port with --port (see vesk-cli ports)");
        return false;
    }
    if (isDefault && p.number > 0 && !platform::deviceExists(device_)) {
        line += " (the default port; no such device: see vesk-cli ports)";
    } else if (isDefault) {
        line += " (the default port)";
    }
    if (!opt_.quiet) say(line + "\n");
    if (image_ && !opt_.quiet) say("image " + image::Describe(*image_) + "\n");
    return true;
}

void JobRun::setImage(const image::Image& image) { image_ = &image; }

// "vesk-cli 1.4.0 verify, 2027-01-03T17:45:12Z" (the time in UTC, as the
// records keep it), the port and the image with its SHA-256, then a rule: a
// log file says what ran, also when several runs are added to it.
std::string JobRun::logHeading() const {
    const PortSpec& p = opt_.ports.front();
    const std::string device = p.number > 0 ? platform::portDevice(p.number) : p.device;
    std::string h = std::string("vesk-cli ") + VESK_VERSION + " " + opt_.command + ", " + platform::utcNow() + "\n";
    h += "Port: " + (p.number > 0 ? std::to_string(p.number) + " (" + device + ")" : device) + " at " +
         std::to_string(opt_.baud) + " baud\n";
    if (image_) h += "Image: " + image_->name + ", " + std::to_string(image_->size()) + " bytes, SHA-256 " + image_->sha256 + "\n";
    return h + "----\n";
}

// The record database, opened before anything is sent: a board that cannot
// be on record is not programmed.
bool JobRun::openRecords() {
    // Only a board's job is on record (not the terminal, not a reset).
    if (opt_.command != "download" && opt_.command != "mac" && opt_.command != "verify" && opt_.command != "erase")
        return true;
    const records::Location where = records::Locate(opt_.db);
    if (where.kind == records::Location::Kind::None) {
        // Said at the start: a line must not find out from an empty report.
        if (!opt_.quiet) say("vesk-cli: " + records::NoRecordsNotice(where) + "\n");
        return true;
    }
    if (const records::Result r = records::Store::Open(where, &ownStore_); !r.ok()) {
        refuse(r.why + "; --db none runs without records");
        return false;
    }
    store_ = ownStore_.get();
    return true;
}

void JobRun::attach(int port, records::Store* store, const std::string& serial) {
    const PortSpec& p = opt_.ports.front();
    device_ = p.number > 0 ? platform::portDevice(p.number) : p.device;
    store_ = store;
    serial_ = serial;
    if (!opt_.logDir.empty()) view_.holdLog();
    port_ = port;
    open_ = true;
    nCOMPORT = port_;
}

// --log-dir: a file of its own for each board and run, named by the time,
// the port as the summary names it and the MAC address, made only where no
// file of that name is (another worker's never taken over); the folder made
// when missing.
bool JobRun::openLogDir(std::string* why) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(opt_.logDir, ec);
    const std::time_t now = std::time(nullptr);
    std::tm local = *std::localtime(&now);
    char when[32];
    std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &local);
    // A device path is named by its last part (ttyUSB0), a port number as it is.
    std::string port = portLabel();
    if (const auto slash = port.find_last_of("/\\"); slash != std::string::npos && slash + 1 < port.size())
        port = port.substr(slash + 1);
    std::string name = std::string(when) + "-" + port;
    if (!mac_.empty()) name += "-" + mac_;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '#') c = '_';
    for (int n = 1;; ++n) {
        const fs::path path = fs::path(opt_.logDir) / (name + (n > 1 ? "-" + std::to_string(n) : "") + ".log");
        FILE* f = nullptr;
        const int r = platform::createNewFile(path.string(), &f, why);
        if (r > 0) return view_.setLogHeading(logHeading()), view_.takeLog(f, path.string());
        if (r < 0 || n > 1000) return false;
    }
}

bool JobRun::open() {
    if (!announce()) return false;
    if (!openRecords()) return false;
    const PortSpec& p = opt_.ports.front();
    port_ = p.number > 0 ? p.number : 1;
    std::string why;
    if (!opt_.trace.empty()) {
        if (!trace_.open(opt_.trace, &why)) return refuse(why), false;
        trace_.attach();
        view_.setTrace(&trace_);
    }
    // (The terminal keeps its own log: what the target sends, as it comes.)
    view_.setLogHeading(logHeading());
    if (!opt_.logFile.empty() && opt_.command != "term" && !view_.openLog(opt_.logFile, &why))
        return refuse(why), false;
    if (!opt_.logDir.empty()) view_.holdLog();
    // The terminal's line as asked; every job's the loader's 8N1.
    std::string formatWhy;
    const jobs::LineFormat format = opt_.command == "term" ? opt_.termFormat : jobs::LineFormat{};
    if (jobs::OpenPort(port_, p.number > 0 ? "" : p.device, opt_.baud, opt_.wiring, format, &formatWhy) < 0) {
        std::string detail = formatWhy.empty() ? platform::comOpenErrorDetail(port_) : formatWhy;
        // The system's reason may begin with the device's name: it is named once.
        if (detail.rfind(device_ + ": ", 0) == 0) detail.erase(0, device_.size() + 2);
        refuse("cannot open port " + p.text() + (p.number > 0 ? " (" + device_ + ")" : "") +
               (detail.empty() ? "" : ": " + detail));
        return false;
    }
    open_ = ownsLine_ = true;
    nCOMPORT = port_;  // the port every loader operation works on
    return true;
}

bool JobRun::prepare(run::MacSource& source, std::optional<jobs::Mac>* mac, int* exitCode) {
    unavailable_ = false;
    run::BoardRun::Start start;
    start.place = run::PlaceOf(opt_.stationName, portLabel(), device_);
    start.command = opt_.command;
    start.image = image_;
    start.serial = serial_.empty() ? opt_.serial : serial_;
    start.job = {opt_.released.name, opt_.released.revision, opt_.released.part};
    start.source = &source;
    start.lowStock = opt_.poolLow;
    run::MacSource::Take& t = start.take;
    t.port = portName();
    t.allowAnyMac = opt_.allowAnyMac;
    t.reuseMac = opt_.reuseMac;
    t.lockWait = opt_.lockWait;
    t.stop = [] { return cancelRequested(); };
    t.waiting = [this](const std::string& s) {
        say("vesk-cli: " + s);
        view_.event({{"event", "waiting"}, {"for", "the series file"}, {"seconds", opt_.lockWait}});
    };
    start.plant = opt_.plant;
    // The MES says whether this board may be programmed here (a station's
    // port asks before it takes the board, in the station's loop).
    if (ownsLine_ && opt_.command != "verify" && !opt_.plant.ask.empty()) {
        if (const std::string no = run::AskPlant(opt_.plant, run::BoardFacts(start), [] { return cancelRequested(); }); !no.empty()) {
            *exitCode = cancelRequested() ? end(kExitInterrupted, no, Said::ByTool, "", nullptr, nullptr)
                                      : refuse("the MES refused the board: " + no);
            return false;
        }
    }
    const run::Verdict v = board_.begin(store_, start, mac);
    if (!v.ok()) {
        unavailable_ = v.unavailable();
        refusal_ = v.why;
        *exitCode = v.stopped() ? end(kExitInterrupted, v.why, Said::ByTool, "", nullptr, nullptr) : refuse(v.why);
        return false;
    }
    if (*mac) {
        mac_ = jobs::formatMac(**mac);
        // Known from now on, so that a worker's address is in the runner's
        // summary whatever becomes of the worker.
        if (source.kind() != run::MacSource::Kind::Typed) view_.event({{"event", "mac"}, {"mac", mac_}});
        if (board_.poolFree() >= 0)
            view_.event({{"event", "pool"}, {"pool", source.name()}, {"free", board_.poolFree()}});
        if (!board_.lowStock().empty()) {
            view_.note(board_.lowStock() + "\n");
            view_.event({{"event", "pool_low"}, {"reason", board_.lowStock()}});
        }
        if (board_.addressAgain())
            view_.note("MAC address " + mac_ + " again: board " + start.serial +
                       " holds it from its last attempt, which failed after the address was written\n");
    }
    std::string why;
    if (!opt_.logDir.empty() && !openLogDir(&why)) return *exitCode = refuse(why), false;
    return true;
}

jobs::Result JobRun::program(run::Command command, jobs::VerifyScope scope) {
    run::ProgramHooks hooks;
    hooks.beforeMac = [this](const jobs::Mac& m) { view_.note("MAC address " + jobs::formatMac(m) + " to bank 45\n"); };
    hooks.beforeImage = [this] { view_.message(jobs::kLoadingText); };
    return board_.program(job(), command, scope, hooks);
}

jobs::Job JobRun::job() {
    jobs::Job j;
    j.port = port_;
    j.observer = &view_;
    j.cancel = [] { return cancelRequested(); };
    j.retries = opt_.retries;
    j.retryCrc = opt_.retryCrc;
    j.restart = !opt_.noRun;
    j.skipUnchanged = opt_.skipUnchanged;
    j.locateDifference = opt_.verifyWhere;
    j.confirmStart = true;  // "program started" is said only when the board took the command
    return j;
}

void JobRun::listen(double seconds) {
    const platform::Deadline end = platform::Deadline::in(seconds);
    while (!end.passed() && !interrupted()) {
        int n = GetInQLen(port_);
        if (n <= 0) {
            Delay(kListenPause);
            continue;
        }
        std::string bytes(std::min(static_cast<size_t>(n), kReceiveCapacity), '\0');
        const int got = ComRd(port_, bytes.data(), bytes.size());
        if (got > 0) view_.targetText(bytes.substr(0, static_cast<size_t>(got)));
    }
}

int JobRun::refuse(const std::string& why) {
    refusal_ = why;
    return end(kExitSetup, why, Said::ByTool, "", nullptr, nullptr);
}

int JobRun::fail(const std::string& reason) { return end(kExitJobFailed, reason, Said::ByJob, "", nullptr, nullptr); }

int JobRun::close(int code, const std::string& reason) { return end(code, reason, Said::ByJob, "", nullptr, nullptr); }

int JobRun::finish(const jobs::Result& r, const std::string& done, const std::string& reason) {
    const loader::Failure* record = r.outcome == jobs::Outcome::Failed && r.failure.record.kind != loader::Failure::None &&
                                            reason.empty()
                                        ? &r.failure.record
                                        : nullptr;
    return end(exitOf(r), reason.empty() || r.ok() ? reasonOf(r) : reason, Said::ByJob, done, record, &r);
}

// The series' journal, then the record: how the board went. While the
// database does not answer, the record is tried again and the run says so;
// the board's result stays what the board did.
void JobRun::completeRecord(int code, const std::string& ownWhy, const jobs::Result* result) {
    // The job's result says how the board went; a run that ended for a
    // reason of its own (before the job, or its journal) says so instead.
    const std::string word = code == kExitOk ? "ok" : code == kExitInterrupted ? "interrupted" : "failed";
    run::Waiting w;
    w.stop = [] { return cancelRequested(); };
    bool pending = false;
    w.pending = [&](const std::string& why) {
        pending = true;
        say("vesk-cli: the board's record waits for the database (" + why + "); trying again until it answers"
            " (Ctrl-C stops)\n");
        view_.event({{"event", "record"}, {"pending", true}, {"reason", why}});
    };
    const run::Verdict v = board_.complete(result, word, ownWhy, w);
    if (pending && v.ok()) view_.event({{"event", "record"}, {"pending", false}});
    if (!v.ok()) say("vesk-cli: " + v.why + "\n");
    incomplete_ = board_.record().incomplete();
    incompleteWhy_ = incomplete_ ? v.why : "";
    if (incomplete_) view_.event({{"event", "record"}, {"incomplete", incomplete_}, {"reason", v.why}});
    for (const std::string& path : board_.unitReports()) view_.event({{"event", "unit_report"}, {"file", path}});
    for (const std::string& note : board_.plantNotes()) {
        say("vesk-cli: " + note + "\n");
        view_.event({{"event", "plant"}, {"reason", note}});
    }
}

int JobRun::end(int code, const std::string& reasonGiven, Said said, const std::string& done,
                const loader::Failure* record, const jobs::Result* result) {
    if (ended_) return code;
    ended_ = true;
    view_.endProgress();
    if (!opt_.logDir.empty() && open_ && !view_.logOpen()) {
        std::string ignored;
        openLogDir(&ignored);  // a run that ended before its job: its log all the same
    }
    // The series' journal first: an address whose result it cannot keep
    // fails the run (the address stays spent).
    std::string why = reasonGiven, own = result ? "" : reasonGiven;
    {
        jobs::Result r;
        if (result) r = *result;
        else r.outcome = code == kExitOk ? jobs::Outcome::Done : jobs::Outcome::Failed;
        const run::Verdict v = board_.journal(r);
        if (!v.ok() && code == kExitOk) code = kExitJobFailed, why = own = v.why;
        else if (!v.ok()) say("vesk-cli: " + v.why + "\n");
    }
    completeRecord(code, own, result);
    const std::string& reason = why;
    // As the terminal and the log say it.
    const std::string printed = said == Said::ByTool && why == reasonGiven && !why.empty() ? "vesk-cli: " + why : why;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    char took[32];
    std::snprintf(took, sizeof took, " (%.1f s)", secs);
    const jobs::FailureReport report = record && result ? result->failure.report : jobs::FailureReport{};
    const std::string tries =
        result && result->tries > 1 ? ", after " + std::to_string(result->tries) + " tries of a bank" : "";
    // The log file's last words first: whether it was all written is part
    // of the result.
    if (code == kExitOk)
        view_.logClosing(done.empty() ? "" : "\ndone: " + done + tries + took + "\n");
    else if (code != kExitSetup || open_)
        view_.logClosing("\n" + printed + "\n" + (record ? jobs::formatReport(report) : ""));
    view_.closeLog();

    if (opt_.json) {
        Json e = {{"event", "result"}, {"ok", code == kExitOk}, {"exit", code}};
        if (!reason.empty()) e["reason"] = reason;
        if (result && code != kExitOk) {
            e["step"] = jobs::StepName(result->step);
            e["step_key"] = jobs::StepKey(result->step);
            if (result->bank) e["bank"] = result->bank;
        }
        if (record) {
            e["sent"] = record->sent;
            e["received"] = record->received;
            e["expected"] = report.expected;
            e["hint"] = report.hint;
        }
        if (code == kExitOk && !done.empty()) e["done"] = done;
        if (result && result->tries > 1) e["tries"] = result->tries;
        if (!mac_.empty()) e["mac"] = mac_;
        if (const std::string& serial = serial_.empty() ? opt_.serial : serial_; !serial.empty()) e["serial"] = serial;
        if (!view_.logFailure().empty()) e["log_error"] = view_.logFailure();
        if (image_) {
            e["image"] = {{"file", image_->name},
                          {"format", image::FormatName(image_->format)},
                          {"size", image_->size()},
                          {"low", image_->low},
                          {"high", image_->size() - 1},
                          {"sha256", image_->sha256}};
        }
        if (result && !result->banks.empty()) {
            Json banks = Json::array();
            for (const auto& b : result->banks)
                banks.push_back({{"bank", b.bank}, {"crc", jobs::CrcText(b.imageCrc)}, {"match", b.match}, {"bank_name", jobs::BankName(b.bank)}});
            e["banks"] = banks;
        }
        if (result && code != kExitOk && result->bank) e["bank_name"] = jobs::BankName(result->bank);
        // For measurements: how long the stream's 1 ms pauses lasted here.
        if (const char* v = std::getenv("VESK_REPORT_PAUSES"); v && *v == '1') {
            const platform::PauseStats p = platform::pauseStats();
            e["pauses"] = p.count;
            e["pause_mean_ms"] = p.count ? platform::toSeconds(p.total) * 1000 / static_cast<double>(p.count) : 0.0;
        }
        jsonLine(e);
    }
    if (!printed.empty()) say(printed + "\n");
    if (record) say(jobs::formatReport(report));
    if (code == kExitOk && !done.empty() && saysDone_) say("done: " + done + tries + took + "\n");
    trace_.close(code == kExitInterrupted ? "interrupted" : code == kExitOk ? "done" : "failed");
    return code;
}

}  // namespace cli
