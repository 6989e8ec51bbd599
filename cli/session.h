// One job of the command line: the headless panel, the port, and what the
// user sees of it (the message log, JSON events, the reason for a failure).
#pragma once

#include <string>
#include <vector>

#include "cli/step_tracker.h"
#include "cli/trace_file.h"
#include "platform/ui_headless.h"

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitJobFailed = 1;
constexpr int kExitSetup = 2;

struct Options {
    std::string port = "1";
    long baud = 115200;
    std::string trace;
    bool json = false;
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

    // Ends a job: the exit status, its one-line reason and what explains it.
    int finish(bool ok);
    bool fail(const std::string& why);

private:
    void onLog(const std::string& text);
    void onStep(const StepTracker::Event& e);

    Options opt_;
    platform::HeadlessUi ui_;
    StepTracker tracker_;
    std::vector<std::string> popups_;
    TraceFile trace_;
    int port_ = 1;
};

}  // namespace cli
