// One job of the command line: the headless panel, the port, and what the
// user sees of it (the message log, JSON events, the reason for a failure).
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/progress.h"
#include "cli/step_tracker.h"
#include "cli/trace_file.h"
#include "platform/ui/ui_headless.h"

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitJobFailed = 1;
constexpr int kExitSetup = 2;
constexpr int kExitInterrupted = 130;

struct Options {
    std::vector<PortSpec> ports{PortSpec{1, ""}};
    std::string portFrom;  // "--port", "VESK_PORT", or "" for the default
    long baud = 115200;
    std::string trace;
    bool json = false;
    bool quiet = false;
    bool allowAnyMac = false;
    std::string macSeries;  // take the MAC address from this series file
    std::string logFile;    // also keep the message log in this file
    bool termReset = false;
    double termIdle = 0.5;
};

// A set-up error: the reason on standard error (and as the JSON result).
int setupError(const Options& o, const std::string& why);

// Checks an image file before anything is opened or sent; false with why.
bool checkImage(const std::string& path, std::string* why);

// Output files must not be any of the inputs (the same file under another
// name included): checked before any output is opened. False with why.
bool checkOutputsApart(const std::vector<std::string>& inputs,
                       const std::vector<std::pair<std::string, std::string>>& outputs,
                       std::string* why);

// Makes the --log-dir folder if it is missing; false with why. (Each worker
// checks that its log file is none of its inputs before it writes it.)
bool prepareLogDir(const std::string& dir, std::string* why);

class Session {
public:
    explicit Session(const Options& o, int firstBank = 0x40);
    ~Session();

    // Loads the panel, opens the trace and the port; false with the reason printed.
    bool open();
    void close();
    // Runs the event loop for `seconds`, so that received text is shown.
    void pump(double seconds);

    platform::HeadlessUi& ui() { return ui_; }
    StepTracker& tracker() { return tracker_; }
    const std::vector<std::string>& popups() const { return popups_; }
    int port() const { return port_; }
    // The port as the user named it ("3", "/dev/ttyUSB0", "sim").
    std::string portName() const { return opt_.ports.front().text(); }

    // Ends a job: the exit status, its one-line reason and what explains it;
    // `done` says what a successful job did ("bank 40 programmed and verified").
    int finish(bool ok, const std::string& done = "");
    // The device the port leads to, and the line that names it.
    std::string device() const;
    // The MAC address the job writes, for the result.
    void setMac(const std::string& mac) { mac_ = mac; }
    bool fail(const std::string& why);

private:
    void onLog(const std::string& text);
    void onStep(const StepTracker::Event& e);
    void onProgress(const platform::HeadlessUi::ProgressEvent& e);
    bool announce();

    Options opt_;
    platform::HeadlessUi ui_;
    StepTracker tracker_;
    std::vector<std::string> popups_;
    TraceFile trace_;
    Progress progress_;
    bool streaming_ = false;
    long streamBase_ = 0;
    int port_ = 1;
    std::string mac_;
    FILE* log_ = nullptr;
    void logLine(const std::string& text);
    std::chrono::steady_clock::time_point started_;
};

}  // namespace cli
