#include "cli/session.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/main_panel.h"
#include "app/registration.h"
#include "cli/failure_report.h"
#include "cli/json.h"
#include "cli/output.h"
#include "jobs/jobs.h"
#include "loader/diagnosis.h"
#include "platform/line.h"
#include "platform/rs232.h"
#include "platform/ui.h"

namespace cli {

int setupError(const Options& o, const std::string& why) {
    err("vesk-cli: " + why + "\n");
    if (o.json) jsonLine("\"event\":\"result\",\"ok\":false,\"exit\":2,\"reason\":" + jsonString(why));
    return kExitSetup;
}

bool checkImage(const std::string& path, std::string* why) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        const int e = errno;
        *why = e == ENOENT ? "image file not found: " + path
                           : "cannot open the image file " + path + ": " + std::strerror(e);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file: " + path;
        return false;
    }
    if (st.st_size == 0) {
        *why = "the image file is empty: " + path;
        return false;
    }
    if (st.st_size > kMaxImageSize) {
        *why = "the image holds " + std::to_string(st.st_size) + " bytes, more than the " +
               std::to_string(kMaxImageSize) + " bytes (two banks of 64 KB) the target takes";
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *why = "cannot read the image file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(f);
    return true;
}

bool checkOutputsApart(const std::vector<std::string>& inputs,
                       const std::vector<std::pair<std::string, std::string>>& outputs,
                       std::string* why) {
    for (const auto& [what, out] : outputs) {
        struct stat o{};
        if (out.empty() || stat(out.c_str(), &o) != 0) continue;  // a new file is no input
        for (const auto& in : inputs) {
            struct stat i{};
            if (stat(in.c_str(), &i) == 0 && i.st_dev == o.st_dev && i.st_ino == o.st_ino) {
                *why = "the " + what + " " + out + " is the input file " + in +
                       ": writing it would destroy the input";
                return false;
            }
        }
    }
    return true;
}

Session::Session(const Options& o, int firstBank) : opt_(o), tracker_(firstBank) {
    platform::setUiBackend(&ui_);
    RegisterVesk();
    platform::setPopupHook([this](const std::string& title, const std::string& message) {
        popups_.push_back(title + ": " + message);
    });
    ui_.setLogSink([this](const std::string& text) { onLog(text); });
    if (opt_.json) {
        ui_.setProgressSink([](const platform::HeadlessUi::ProgressEvent& e) {
            if (e.kind == platform::HeadlessUi::ProgressEvent::Updated)
                jsonLine("\"event\":\"progress\",\"percent\":" + std::to_string(e.shown));
        });
    }
    tracker_.setListener([this](const StepTracker::Event& e) { onStep(e); });
}

Session::~Session() {
    close();
    trace_.close();
    platform::setPopupHook(nullptr);
    platform::setFileSelectHook(nullptr);
    platform::setUiBackend(nullptr);
}

bool Session::open() {
    if (InitCVIRTEEx(0, nullptr, 0) == 0) return fail("the run-time could not start");
    nMainPanel = LoadPanel(0, "Vesk.uir", 1);
    if (nMainPanel < 0) return fail("cannot load the panel resource Vesk.uir: " + ui_.lastLoadError());
    const std::string& p = opt_.port;
    if (!p.empty() && p.find_first_not_of("0123456789") == std::string::npos) {
        port_ = std::atoi(p.c_str());
        if (port_ <= 0) return fail("port number must be 1 or more");
    } else {
        port_ = 1;
        setenv("VESK_COM1", p.c_str(), 1);  // a device named directly takes port 1
    }
    if (!opt_.trace.empty()) {
        std::string why;
        if (!trace_.open(opt_.trace, &why)) return fail(why);
        trace_.attach();
    }
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, port_);
    SetCtrlVal(nMainPanel, PANEL_BAUD, static_cast<int>(opt_.baud));
    ui_.commit(nMainPanel, PANEL_PORT_BUTTON);
    if (!cCOMOPEN) {
        std::string why = platform::comOpenErrorDetail(port_);
        std::string device = platform::portDevice(port_);
        return fail("cannot open port " + std::to_string(port_) + " (" + device + ")" +
                    (why.empty() ? "" : ": " + why));
    }
    popups_.clear();
    return true;
}

void Session::close() {
    if (cCOMOPEN) ui_.commit(nMainPanel, PANEL_PORT_BUTTON);
    if (nMainPanel > 0) DiscardPanel(nMainPanel);
    nMainPanel = 0;
}

void Session::pump(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        ProcessSystemEvents();
        Delay(0.005);
    }
}

int Session::finish(bool ok) {
    int code = kExitOk;
    std::string reason;
    bool explained = false;
    FailureReport report;
    if (!popups_.empty()) {
        code = kExitSetup;
        reason = popups_.back();
    } else if (!ok) {
        code = kExitJobFailed;
        reason = "failed: " + (tracker_.failed() ? tracker_.failedStep() : std::string("unknown step"));
        // The device's own reason, where it failed under the job.
        const std::string cause = platform::comFailure(port_);
        if (!cause.empty()) reason += ": " + cause;
        const loader::Failure& f = loader::LastFailure();
        if (tracker_.failed() && f.kind != loader::Failure::None) {
            report = explain(f);
            explained = true;
        }
    }
    if (opt_.json) {
        std::string detail;
        if (explained) {
            detail = ",\"sent\":" + jsonString(report.sent) + ",\"received\":" +
                     jsonString(report.received) + ",\"expected\":" + jsonString(report.expected) +
                     ",\"hint\":" + jsonString(report.hint);
        }
        jsonLine("\"event\":\"result\",\"ok\":" + std::string(code == 0 ? "true" : "false") +
                 ",\"exit\":" + std::to_string(code) +
                 (reason.empty() ? "" : ",\"reason\":" + jsonString(reason)) + detail);
    }
    if (!reason.empty()) err(reason + "\n");
    if (explained) err(formatReport(report));
    return code;
}

bool Session::fail(const std::string& why) {
    setupError(opt_, why);
    return false;
}

void Session::onLog(const std::string& text) {
    tracker_.feed(text);
    if (!opt_.json) out(text);
}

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
        case K::BankDone:
            jsonLine("\"event\":\"bank\",\"bank\":\"" + std::string(bank) + "\",\"outcome\":\"ok\"");
            break;
        case K::Restart: jsonLine("\"event\":\"restart\""); break;
        case K::Text: jsonLine("\"event\":\"text\",\"text\":" + jsonString(e.text)); break;
    }
}

}  // namespace cli
