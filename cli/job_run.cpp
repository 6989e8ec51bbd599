#include "cli/job_run.h"

#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jobs/failure_text.h"
#include "records/job_record.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "platform/clock/deadline.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
#include "platform/serial/line.h"
#include "platform/serial/port_list.h"
#include "platform/serial/port_state.h"
#include "platform/serial/rs232.h"
#include "platform/ui/ui.h"

namespace cli {
namespace {

constexpr size_t kReceiveCapacity = 4999;  // one read of what the target sends, as the window takes it
constexpr double kListenPause = 0.005;

// "CRC check of bank 40"; the step alone where it has no bank.
std::string where(const jobs::Result& r) {
    std::string s = jobs::StepName(r.step);
    if (r.bank != 0 && r.step != jobs::Step::Restart) s += " of bank " + jobs::BankName(r.bank);
    return s;
}

}  // namespace

int setupError(const Options& o, const std::string& why) {
    err("vesk-cli: " + why + "\n");
    if (o.json) jsonLine({{"event", "result"}, {"ok", false}, {"exit", kExitSetup}, {"reason", why}});
    return kExitSetup;
}

bool checkOutputsApart(const std::vector<std::string>& inputs,
                       const std::vector<std::pair<std::string, std::string>>& outputs, std::string* why) {
    for (const auto& [what, out] : outputs) {
        if (out.empty()) continue;
        for (const auto& in : inputs) {
            if (!in.empty() && platform::sameFile(in, out)) {
                *why = "the " + what + " " + out + " is the input file " + in + ": writing it would destroy the input";
                return false;
            }
        }
    }
    return true;
}

std::string noDatabase(const Options& o, const std::string& what) {
    std::string why;
    if (o.db.empty() && records::Store::DefaultPath() == "none" && !records::Store::Open("none", &why)) return why;
    return what + " needs the record database (not --db none)";
}

bool prepareLogDir(const std::string& dir, std::string* why) {
    if (!platform::fileStatus(dir).exists && !platform::makeDirectory(dir, why)) return false;
    if (!platform::fileStatus(dir).directory) {
        *why = "--log-dir needs a folder: " + dir;
        return false;
    }
    return true;
}

JobRun::JobRun(const Options& o) : opt_(o), view_(o), started_(std::chrono::steady_clock::now()) {
    catchInterrupts();
}

JobRun::~JobRun() {
    if (ownsLine_) CloseCom(port_);
    trace_.close();
}

// Names the device and the baud rate before anything happens; refuses the
// system console.
void JobRun::nameDevice() {
    const PortSpec& p = opt_.ports.front();
    board_.device = p.number > 0 ? platform::portDevice(p.number) : p.device;
    for (const auto& known : platform::listSystemPorts())
        if (!known.serialNumber.empty() && platform::sameFile(known.name, board_.device))
            board_.usbSerial = known.serialNumber;
}

bool JobRun::announce() {
    const PortSpec& p = opt_.ports.front();
    nameDevice();
    const std::string dev = board_.device;
    std::string line = p.number > 0 ? "port " + std::to_string(p.number) + " = " + dev : "port " + dev;
    line += " at " + std::to_string(opt_.baud) + " baud";
    const bool isDefault = opt_.portFrom.empty();
    // The system console is never a target: the loader dialogue and the DTR
    // pulses would go to the machine's own console.
    if (platform::isSystemConsole(dev)) {
        refuse(line + ": that is the system console, not a target" +
               (isDefault ? std::string(" (port 1 is only the default)") : std::string()) +
               "; name the target's port with --port (see vesk-cli ports)");
        return false;
    }
    if (isDefault && p.number > 0 && !platform::deviceExists(dev)) {
        line += " (the default port; no such device: see vesk-cli ports)";
    } else if (isDefault) {
        line += " (the default port)";
    }
    if (!opt_.quiet) err(line + "\n");
    if (image_ && !opt_.quiet) err("image " + image::Describe(*image_) + "\n");
    return true;
}

void JobRun::setImage(const image::Image& image) {
    image_ = &image;
    board_.imageName = image.name;
    board_.imageFormat = image::FormatName(image.format);
    board_.imageSize = image.size();
    board_.imageSha256 = image.sha256;
}

// The record database, opened before anything is sent: a board that cannot
// be on record is not programmed.
bool JobRun::openRecords() {
    const std::string where = opt_.db.empty() ? records::Store::DefaultPath() : opt_.db;
    if (where == "none") return true;
    std::string why;
    store_ = records::Store::Open(where, &why);
    if (!store_) {
        refuse(why + "; --db none runs without records");
        return false;
    }
    nameRecord();
    return true;
}

void JobRun::nameRecord() {
    board_.station = opt_.stationName.empty() ? platform::hostName() : opt_.stationName;
    board_.port = portName();
    board_.command = opt_.command;
    board_.toolVersion = VESK_VERSION;
}

void JobRun::attach(int port, std::unique_ptr<records::Store> store) {
    nameDevice();
    store_ = std::move(store);
    if (store_) nameRecord();
    if (!opt_.logDir.empty()) view_.holdLog();
    port_ = port;
    open_ = true;
    nCOMPORT = port_;
}

// --log-dir: a file of its own for each board and run, named by the time,
// the port and the MAC address; the folder made when missing.
bool JobRun::openLogDir(std::string* why) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(opt_.logDir, ec);
    const std::time_t now = std::time(nullptr);
    std::tm local = *std::localtime(&now);
    char when[32];
    std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &local);
    // A device path is named by its last part (ttyUSB0), a port number as it is.
    std::string port = portName();
    if (const auto slash = port.find_last_of("/\\"); slash != std::string::npos && slash + 1 < port.size())
        port = port.substr(slash + 1);
    std::string name = std::string(when) + "-" + port;
    if (!mac_.empty()) name += "-" + mac_;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') c = '_';
    fs::path path = fs::path(opt_.logDir) / (name + ".log");
    for (int n = 2; fs::exists(path, ec); ++n) path = fs::path(opt_.logDir) / (name + "-" + std::to_string(n) + ".log");
    return view_.openLog(path.string(), why);
}

bool JobRun::beginJob(int* exitCode) {
    std::string why;
    if (!opt_.logDir.empty() && !openLogDir(&why)) return *exitCode = refuse(why), false;
    board_.started = records::Store::Now();
    if (store_ && !recording_) {
        if (!store_->begin(&board_, &why)) return *exitCode = refuse("cannot write the board's record: " + why), false;
        recording_ = true;
    }
    return true;
}

bool JobRun::takeFromPool(const std::string& pool, jobs::Mac* mac, int* exitCode) {
    std::string why;
    if (!store_) return *exitCode = refuse(noDatabase(opt_, "--mac-pool")), false;
    board_.started = records::Store::Now();
    if (!store_->takeAddress(pool, &board_, &why)) return *exitCode = refuse(why), false;
    recording_ = true;
    *mac = *jobs::parseMac(board_.mac);
    setMac(board_.mac);
    view_.event({{"event", "mac"}, {"mac", board_.mac}});
    return true;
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
    if (!opt_.logFile.empty() && !view_.openLog(opt_.logFile, &why)) return refuse(why), false;
    if (!opt_.logDir.empty()) view_.holdLog();
    if (jobs::OpenPort(port_, p.number > 0 ? "" : p.device, opt_.baud) < 0) {
        const std::string dev = p.number > 0 ? platform::portDevice(p.number) : p.device;
        std::string detail = platform::comOpenErrorDetail(port_);
        // The system's reason may begin with the device's name: it is named once.
        if (detail.rfind(dev + ": ", 0) == 0) detail.erase(0, dev.size() + 2);
        refuse("cannot open port " + p.text() + (p.number > 0 ? " (" + dev + ")" : "") +
               (detail.empty() ? "" : ": " + detail));
        return false;
    }
    open_ = ownsLine_ = true;
    nCOMPORT = port_;  // the port every loader operation works on
    return true;
}

jobs::Job JobRun::job() {
    jobs::Job j;
    j.port = port_;
    j.observer = &view_;
    j.cancel = [] { return interrupted(); };
    j.retries = opt_.retries;
    j.retryCrc = opt_.retryCrc;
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

int JobRun::refuse(const std::string& why) { return end(kExitSetup, "vesk-cli: " + why, "", nullptr, nullptr); }

int JobRun::fail(const std::string& reason) { return end(kExitJobFailed, reason, "", nullptr, nullptr); }

int JobRun::close(int code, const std::string& reason) { return end(code, reason, "", nullptr, nullptr); }

int JobRun::finish(const jobs::Result& r, const std::string& done, const std::string& reason) {
    switch (r.outcome) {
        case jobs::Outcome::Done: return end(kExitOk, "", done, nullptr, &r);
        case jobs::Outcome::Cancelled: return end(kExitInterrupted, "interrupted during " + where(r), "", nullptr, &r);
        case jobs::Outcome::Differs:
            return end(kExitJobFailed, reason.empty() ? "differs: the board does not hold this image" : reason, "",
                       nullptr, &r);
        case jobs::Outcome::Failed: break;
    }
    if (!reason.empty()) return end(kExitJobFailed, reason, "", nullptr, &r);
    std::string why = "failed: " + where(r);
    // The device's own reason, where it failed under the job.
    if (!r.failure.deviceError.empty()) why += ": " + r.failure.deviceError;
    const loader::Failure* record = r.failure.record.kind != loader::Failure::None ? &r.failure.record : nullptr;
    return end(kExitJobFailed, why, "", record, &r);
}

int JobRun::end(int code, const std::string& reason, const std::string& done, const loader::Failure* record,
                const jobs::Result* result) {
    if (ended_) return code;
    ended_ = true;
    view_.endProgress();
    if (!opt_.logDir.empty() && open_ && !view_.logOpen()) {
        std::string ignored;
        openLogDir(&ignored);  // a run that ended before its job: its log all the same
    }
    if (recording_) {
        // The board's record completed: how it went, and why not.
        board_.ended = records::Store::Now();
        board_.durationMs = static_cast<long long>(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count());
        board_.result = code == kExitOk                                             ? "ok"
                        : code == kExitInterrupted                                  ? "interrupted"
                        : result && result->outcome == jobs::Outcome::Differs      ? "differs"
                                                                                    : "failed";
        if (result) records::NoteJob(&board_, *result);
        if (code != kExitOk) board_.failedStep = reason.rfind("failed: ", 0) == 0 ? reason.substr(8) : reason;
        std::string why;
        recording_ = false;
        if (!store_->finish(board_, &why)) {
            err("vesk-cli: the board's record could not be completed: " + why + "\n");
            if (code == kExitOk) code = kExitJobFailed;
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    char took[32];
    std::snprintf(took, sizeof took, " (%.1f s)", secs);
    jobs::FailureReport report;
    if (record) report = jobs::explain(*record);

    if (opt_.json) {
        Json e = {{"event", "result"}, {"ok", code == kExitOk}, {"exit", code}};
        // A set-up error's reason carries no program name in JSON.
        if (!reason.empty()) e["reason"] = reason.rfind("vesk-cli: ", 0) == 0 ? reason.substr(10) : reason;
        if (result && code != kExitOk) {
            e["step"] = jobs::StepName(result->step);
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
                banks.push_back({{"bank", b.bank}, {"crc", jobs::CrcText(b.imageCrc)}, {"match", b.match}});
            e["banks"] = banks;
        }
        // For measurements: how long the stream's 1 ms pauses lasted here.
        if (const char* v = std::getenv("VESK_REPORT_PAUSES"); v && *v == '1') {
            const platform::PauseStats p = platform::pauseStats();
            e["pauses"] = p.count;
            e["pause_mean_ms"] = p.count ? platform::toSeconds(p.total) * 1000 / static_cast<double>(p.count) : 0.0;
        }
        jsonLine(e);
    }
    if (!reason.empty()) err(reason + "\n");
    if (record) err(jobs::formatReport(report));
    const std::string tries =
        result && result->tries > 1 ? ", after " + std::to_string(result->tries) + " tries of a bank" : "";
    if (code == kExitOk && !done.empty()) err("done: " + done + tries + took + "\n");
    if (code == kExitOk)
        view_.logClosing(done.empty() ? "" : "\ndone: " + done + tries + took + "\n");
    else if (code != kExitSetup || open_)
        view_.logClosing("\n" + reason + "\n" + (record ? jobs::formatReport(report) : ""));
    trace_.close(code == kExitInterrupted ? "interrupted" : code == kExitOk ? "done" : "failed");
    return code;
}

}  // namespace cli
