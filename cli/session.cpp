/*
 * Runs the application's panel without a screen and turns what happens there into terminal text,
 * JSON events, a log file and an exit code. The constructor installs the hooks, open() loads the
 * panel and opens the port by working its controls, and finish() closes the run with a result once
 * the job is over. Meanwhile log text arrives in onLog(), which feeds the step tracker and starts
 * or ends the progress display. The hooks and globals such as nMainPanel, cCOMOPEN and lPhase
 * belong to the whole process, so one Session at a time can use them.
 */
#include "cli/session.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "app/main_panel.h"
#include "app/registration.h"
#include "cli/failure_report.h"
#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/output.h"
#include "jobs/bank_sequence.h"
#include "jobs/jobs.h"
#include "loader/diagnosis.h"
#include "platform/serial/line.h"
#include "platform/serial/port_list.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
#include "platform/serial/rs232.h"
#include "platform/ui/ui.h"

// The panel resource as built in (generated from app/Vesk.uir).
extern const char kBuiltInVeskUir[];
// Needed beside the array, whose bound is not known here, so sizeof cannot give it.
extern const unsigned long kBuiltInVeskUirSize;

namespace cli {

// Reports even with --quiet, since the reason would otherwise be lost. The 2 in the JSON text is a
// literal: it has to change together with kExitSetup.
int setupError(const Options& o, const std::string& why) {
    err("vesk-cli: " + why + "\n");
    if (o.json) jsonLine("\"event\":\"result\",\"ok\":false,\"exit\":2,\"reason\":" + jsonString(why));
    return kExitSetup;
}

// Stops at the first test that fails and puts the reason in *why; on success *why is left alone. A
// file of exactly kMaxImageSize bytes passes.
bool checkImage(const std::string& path, std::string* why) {
    const platform::FileStatus st = platform::fileStatus(path);
    if (!st.exists) {
        *why = st.notFound ? "image file not found: " + path : "cannot open the image file " + path + ": " + st.error;
        return false;
    }
    if (!st.regular) {
        *why = "not a regular file: " + path;
        return false;
    }
    if (st.size == 0) {
        *why = "the image file is empty: " + path;
        return false;
    }
    if (st.size > kMaxImageSize) {
        *why = "the image holds " + std::to_string(st.size) + " bytes, more than the " +
               std::to_string(kMaxImageSize) + " bytes (two banks of 64 KB) the target takes";
        return false;
    }
    // The status does not show whether this user may read the file, so it is opened once and
    // closed again. Nothing is read from it.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *why = "cannot read the image file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(f);
    return true;
}

// Each output is a pair of its description and its path. Empty paths are options not given and are
// skipped. This has to run before an output is opened, because opening for writing already empties
// the file.
bool checkOutputsApart(const std::vector<std::string>& inputs,
                       const std::vector<std::pair<std::string, std::string>>& outputs,
                       std::string* why) {
    for (const auto& [what, out] : outputs) {
        if (out.empty()) continue;
        for (const auto& in : inputs) {
            if (!in.empty() && platform::sameFile(in, out)) {
                *why = "the " + what + " " + out + " is the input file " + in +
                       ": writing it would destroy the input";
                return false;
            }
        }
    }
    return true;
}

namespace {

// JSON comes before quiet: with both options the events are still written.
Progress::Style progressStyle(const Options& o) {
    if (o.json) return Progress::Style::Json;
    if (o.quiet) return Progress::Style::None;
    return platform::terminalEscapes(2) ? Progress::Style::Bar : Progress::Style::Lines;
}

// A plain function without captures, handed to the jobs as their cancel check.
bool cancelRequested() { return interrupted(); }

}  // namespace

bool prepareLogDir(const std::string& dir, std::string* why) {
    if (!platform::fileStatus(dir).exists && !platform::makeDirectory(dir, why)) return false;
    // Asks for the status again, as the folder may have been made just now. This also catches a
    // file that already has the name.
    if (!platform::fileStatus(dir).directory) {
        *why = "--log-dir needs a folder: " + dir;
        return false;
    }
    return true;
}

// The hooks set here hold `this`, so the object must stay where it is until the destructor removes
// them.
Session::Session(const Options& o, int firstBank)
    : opt_(o), tracker_(firstBank), progress_(progressStyle(o)) {
    platform::setUiBackend(&ui_);
    RegisterVesk();
    // Nobody is there to confirm a popup, so its text is kept. finish() takes any popup as a
    // failure, even if the job reported success.
    platform::setPopupHook([this](const std::string& title, const std::string& message) {
        popups_.push_back(title + ": " + message);
    });
    ui_.setLogSink([this](const std::string& text) { onLog(text); });
    ui_.setProgressSink([this](const platform::HeadlessUi::ProgressEvent& e) { onProgress(e); });
    tracker_.setListener([this](const StepTracker::Event& e) { onStep(e); });
    catchInterrupts();
    jobs::SetCancelCheck(cancelRequested);
    // The time in the final message counts from here, so it includes opening the port.
    started_ = std::chrono::steady_clock::now();
}

// close() comes first, while the UI and its hooks still work, because it operates the panel. The
// log file is closed after it, so that text logged while the port closes is still written.
Session::~Session() {
    close();
    if (log_) std::fclose(log_);
    trace_.close();
    jobs::SetCancelCheck(nullptr);
    platform::setPopupHook(nullptr);
    platform::setFileSelectHook(nullptr);
    platform::setUiBackend(nullptr);
}

// A port given by number is translated to its device; one given by name is used as it stands. The
// list of ports must not be empty.
std::string Session::device() const {
    const PortSpec& p = opt_.ports.front();
    return p.number > 0 ? platform::portDevice(p.number) : p.device;
}

// Names the device and the baud rate before anything happens; refuses the
// system console when it is only the default port.
bool Session::announce() {
    const PortSpec& p = opt_.ports.front();
    const std::string dev = device();
    std::string line = p.number > 0 ? "port " + std::to_string(p.number) + " = " + dev : "port " + dev;
    line += " at " + std::to_string(opt_.baud) + " baud";
    const bool isDefault = opt_.portFrom.empty();
    // The system console is never a target: the loader dialogue and the DTR
    // pulses would go to the machine's own console.
    if (platform::isSystemConsole(dev))
        return fail(line + ": that is the system console, not a target" +
                    (isDefault ? std::string(" (port 1 is only the default)") : std::string()) +
                    "; name the target's port with --port (see vesk-cli ports)");
    // A missing default device is only mentioned here and does not stop the run; the attempt to
    // open it gives the error.
    if (isDefault && p.number > 0 && !platform::deviceExists(dev)) {
        line += " (the default port; no such device: see vesk-cli ports)";
    } else if (isDefault) {
        line += " (the default port)";
    }
    if (!opt_.quiet) err(line + "\n");
    return true;
}

// Returns false once fail() has reported the reason. Whatever was opened up to then is left for
// close() and the destructor.
bool Session::open() {
    if (InitCVIRTEEx(0, nullptr, 0) == 0) return fail("the run-time could not start");
    // Registered under the name that LoadPanel asks for next. The length is passed so that a zero
    // byte would not end the text early.
    ui_.setBuiltInPanel("Vesk.uir", std::string(kBuiltInVeskUir, kBuiltInVeskUirSize));
    nMainPanel = LoadPanel(0, "Vesk.uir", 1);
    if (nMainPanel < 0) return fail("cannot load the panel resource Vesk.uir: " + ui_.lastLoadError());
    if (!announce()) return false;
    const PortSpec& p = opt_.ports.front();
    if (p.number > 0) {
        port_ = p.number;
    } else {
        // The panel knows ports by number only, so the variable must be set before the button is
        // committed below.
        port_ = 1;
        platform::setEnvironment("VESK_COM1", p.device);  // a device named directly takes port 1
    }
    if (!opt_.trace.empty()) {
        std::string why;
        if (!trace_.open(opt_.trace, &why)) return fail(why);
        trace_.attach();
    }
    // Opened before the port, so that what the panel logs while opening it reaches the file. An
    // existing file is emptied.
    if (!opt_.logFile.empty()) {
        log_ = std::fopen(opt_.logFile.c_str(), "wb");
        if (!log_) return fail("cannot write the log file " + opt_.logFile + ": " + std::strerror(errno));
    }
    // The same path as a person at the panel takes: set the number and the baud rate, then press
    // the button, whose callback opens the port.
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, port_);
    SetCtrlVal(nMainPanel, PANEL_BAUD, static_cast<int>(opt_.baud));
    ui_.commit(nMainPanel, PANEL_PORT_BUTTON);
    // The number is read back because the control may not have taken it; a different value means
    // that it lies outside the control's range.
    int shown = 0;
    GetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, &shown);
    if (shown != port_) return fail("port " + std::to_string(port_) + " is beyond the port numbers the panel offers");
    // The button reports no result, so this global tells whether the port opened.
    if (!cCOMOPEN) {
        std::string why = platform::comOpenErrorDetail(port_);
        return fail("cannot open port " + p.text() + (p.number > 0 ? " (" + device() + ")" : "") +
                    (why.empty() ? "" : ": " + why));
    }
    // Messages from opening must not count against the job: finish() would turn a leftover popup
    // into a setup error.
    popups_.clear();
    return true;
}

// The button is a toggle, so it is pressed only while the port is open. Resetting nMainPanel lets
// the destructor call this again after an earlier close() without discarding the panel twice.
void Session::close() {
    if (cCOMOPEN) ui_.commit(nMainPanel, PANEL_PORT_BUTTON);
    if (nMainPanel > 0) DiscardPanel(nMainPanel);
    nMainPanel = 0;
}

// Keeps the panel's events running for the given time, or until an interrupt. The 5 ms pause keeps
// the loop from taking a whole processor; the steady clock is not moved by changes to the system
// time.
void Session::pump(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end && !interrupted()) {
        ProcessSystemEvents();
        Delay(0.005);
    }
}

// The first cause that applies decides the result: an interrupt, then a popup, then a failed job.
// An interrupted job usually fails as well, and would be reported as a failure if the order were
// turned round. The progress display ends first so that the messages do not run into a bar.
int Session::finish(bool ok, const std::string& done) {
    progress_.end();
    int code = kExitOk;
    std::string reason;
    bool explained = false;
    FailureReport report;
    char bank[8];
    std::snprintf(bank, sizeof bank, "%X", static_cast<unsigned>(tracker_.bank()));
    if (interrupted()) {
        code = kExitInterrupted;
        reason = "interrupted during " + tracker_.step() + " of bank " + bank;
    } else if (!popups_.empty()) {
        code = kExitSetup;
        // With several popups the last one gives the reason.
        reason = popups_.back();
    } else if (!ok) {
        code = kExitJobFailed;
        reason = "failed: " + (tracker_.failed() ? tracker_.failedStep() : std::string("unknown step"));
        // The device's own reason, where it failed under the job.
        const std::string cause = platform::comFailure(port_);
        if (!cause.empty()) reason += ": " + cause;
        const loader::Failure& f = loader::LastFailure();
        // The detailed report needs both a step that the tracker saw fail and a failure recorded
        // by the loader; otherwise the one-line reason has to do.
        if (tracker_.failed() && f.kind != loader::Failure::None) {
            report = explain(f);
            explained = true;
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    char took[32];
    std::snprintf(took, sizeof took, " (%.1f s)", secs);
    if (opt_.json) {
        std::string detail;
        if (explained) {
            detail = ",\"sent\":" + jsonString(report.sent) + ",\"received\":" +
                     jsonString(report.received) + ",\"expected\":" + jsonString(report.expected) +
                     ",\"hint\":" + jsonString(report.hint);
        }
        // A successful result says what was done; a failed one carries the reason instead.
        if (code == kExitOk && !done.empty()) detail += ",\"done\":" + jsonString(done);
        if (!mac_.empty()) detail += ",\"mac\":" + jsonString(mac_);
        // For measurements: how long the stream's 1 ms pauses lasted here.
        if (const char* v = std::getenv("VESK_REPORT_PAUSES"); v && *v == '1') {
            const platform::PauseStats p = platform::pauseStats();
            char stats[96];
            // Without any pause the mean is given as 0 instead of dividing by zero.
            std::snprintf(stats, sizeof stats, ",\"pauses\":%ld,\"pause_mean_ms\":%.4f", p.count,
                          p.count ? platform::toSeconds(p.total) * 1000 / p.count : 0.0);
            detail += stats;
        }
        jsonLine("\"event\":\"result\",\"ok\":" + std::string(code == 0 ? "true" : "false") +
                 ",\"exit\":" + std::to_string(code) +
                 (reason.empty() ? "" : ",\"reason\":" + jsonString(reason)) + detail);
    }
    if (!reason.empty()) err(reason + "\n");
    if (explained) err(formatReport(report));
    if (code == kExitOk && !done.empty()) err("done: " + done + took + "\n");
    // Begins with a line break because the last line of the job's log may still be open. The file
    // gets the same outcome as the screen, even with --quiet.
    logLine(code == kExitOk ? "\ndone: " + done + took + "\n"
                            : "\n" + reason + "\n" + (explained ? formatReport(report) : ""));
    // Closed here with the outcome, before the destructor's plain close.
    trace_.close(code == kExitInterrupted ? "interrupted" : code == kExitOk ? "done" : "failed");
    return code;
}

// Returns false in every case, so that callers can report and leave in one statement.
bool Session::fail(const std::string& why) {
    setupError(opt_, why);
    return false;
}

// Does nothing without a log file. Flushing after each piece keeps the file up to date if the
// program is killed during a job.
void Session::logLine(const std::string& text) {
    if (!log_) return;
    std::fwrite(text.data(), 1, text.size(), log_);
    std::fflush(log_);
}

// The order matters: the tracker must have read the text before the step is asked for, a finished
// bar must be closed before the text is printed, and a new bar starts after the text that
// announces its stream.
void Session::onLog(const std::string& text) {
    logLine(text);
    tracker_.feed(text);
    // Compared with the tracker's own step name, so a change of wording there would silently end
    // the progress display.
    const bool streaming = tracker_.step() == "data transfer and reset";
    if (streaming_ && !streaming) {
        // The stream is over: a bank that went on to its next step was sent whole.
        if (!tracker_.failed()) progress_.complete();
        progress_.end();
        streaming_ = false;
    }
    // Text that arrives while a bar is drawn would otherwise be written into the bar's line.
    progress_.breakLine();
    if (!opt_.json && !opt_.quiet) out(text);
    if (streaming && !streaming_ && tracker_.bank() != 0x45) {
        const long total = lTotalLen;
        // An image above 64 KB is split over two banks. With 70000 bytes, bank 41 gets 70000 -
        // 65536 = 4464 and the other one 65536; a smaller image goes whole into the other.
        const long size = tracker_.bank() == 0x41 ? total - 65536 : std::min(total, 65536L);
        // lPhase need not be 0 when a bank begins, so its value is kept and subtracted, and each
        // bank's progress counts from 0.
        streamBase_ = lPhase;
        streaming_ = true;
        progress_.start(tracker_.bank(), size);
    }
}

// The event is just the signal; the count comes from lPhase. Updates outside a stream are ignored,
// as no base is set for them.
void Session::onProgress(const platform::HeadlessUi::ProgressEvent& e) {
    if (e.kind == platform::HeadlessUi::ProgressEvent::Updated && streaming_) progress_.update(lPhase - streamBase_);
}

// Without --json the steps are already visible in the log text, so nothing is added. The bank is
// written in hexadecimal, 0x41 as "41".
void Session::onStep(const StepTracker::Event& e) {
    if (!opt_.json) return;
    char bank[8];
    std::snprintf(bank, sizeof bank, "%X", static_cast<unsigned>(e.bank));
    using K = StepTracker::Event;
    switch (e.kind) {
        case K::StepOk:
        case K::StepFailed:
            jsonLine("\"event\":\"step\",\"bank\":\"" + std::string(bank) + "\",\"step\":" +
                     jsonString(e.step) + ",\"outcome\":\"" + (e.kind == K::StepOk ? "ok" : "fail") + "\"");
            break;
        // This kind is sent for a finished bank, so the outcome is fixed; a failure shows up as a
        // failed step and in the final result.
        case K::BankDone:
            jsonLine("\"event\":\"bank\",\"bank\":\"" + std::string(bank) + "\",\"outcome\":\"ok\"");
            break;
        case K::Restart: jsonLine("\"event\":\"restart\""); break;
        case K::Text: jsonLine("\"event\":\"text\",\"text\":" + jsonString(e.text)); break;
    }
}

}  // namespace cli
