// What a user of the command line sees of a job: the job core's events turned
// into the message log's text (on standard output and in --log-file, the same
// bytes the window shows), the progress of each bank's stream, and the JSON
// events of --json.
#pragma once

#include <cstdio>
#include <string>

#include "cli/json.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "jobs/jobs.h"

namespace cli {

class TraceFile;

class View final : public jobs::Observer {
public:
    // The trace gets a line for each retry.
    void setTrace(TraceFile* trace) { trace_ = trace; }
    explicit View(const Options& o);
    ~View() override;

    // Keeps the message log in `path` from now on (with what was held for
    // it so far), replacing the file (said when one was there) or, with
    // --log-append, adding to it; false with why.
    bool openLog(const std::string& path, std::string* why);
    // The lines that begin the log file, before anything the job writes:
    // what ran, when, on which port, with which image.
    void setLogHeading(const std::string& heading) { heading_ = heading; }
    // The same with a file made already (open for writing); true.
    bool takeLog(FILE* file, const std::string& path);
    // Holds the log's text until openLog names its file.
    void holdLog() { holding_ = true; }
    bool logOpen() const { return log_ != nullptr; }
    // Why the log file could not be written whole ("" while it could).
    const std::string& logFailure() const { return logFailure_; }
    // Closes the log file; false (logFailure says why) when what was
    // written did not all reach it.
    bool closeLog();
    // Text of the message log: the log file as it is, the screen unless
    // --json or --quiet. A step's text reaches JSON as its step event;
    // message() also sends any other text as a text event.
    void logText(const std::string& text);
    void message(const std::string& text);
    // Bytes the target sent between jobs: in the log file up to a zero byte,
    // as the window's log shows them; on the screen with control characters
    // escaped.
    void targetText(const std::string& bytes);
    // A line for the screen only (not the log, not JSON).
    void note(const std::string& line);
    // A line after the job in the log file ("done: ...", the failure block).
    void logClosing(const std::string& text);
    // One event of the JSON stream (with --json).
    void event(const Json& e);
    // Ends a bar that is drawn, before other text goes to the screen.
    void endProgress() { progress_.end(); }

    // Where the job is: the step that started last and its bank.
    unsigned char bank() const { return bank_; }
    jobs::Step step() const { return step_; }

    void imageSplit(const std::vector<jobs::BankSlice>& banks) override;
    void stepStarted(unsigned char bank, jobs::Step step) override;
    void stepSucceeded(unsigned char bank, jobs::Step step) override;
    void stepFailed(unsigned char bank, jobs::Step step, const jobs::StepFailure& failure) override;
    void resetting(unsigned char bank, jobs::Step step) override;
    void streamStarted(unsigned char bank, long size) override;
    void bytesSent(unsigned char bank, long sent, long size) override;
    void streamEnded(unsigned char bank, long sent, long size) override;
    void bankDone(unsigned char bank) override;
    void bankUnchanged(const jobs::BankCheck& check) override;
    void bankBeyondImage(const jobs::BankCheck& check) override;
    void bankChecked(const jobs::BankCheck& check) override;
    void retrying(unsigned char bank, int tried, int of) override;

private:
    void screen(const std::string& text);
    void logFile(const std::string& text);
    // The log file's text: every LF a CR LF (as the message log's own texts
    // end their lines), each line begun with the time of day with --timestamp.
    std::string logForm(const std::string& text);
    std::string heading_;
    bool logAtLineStart_ = true;
    bool logAfterCr_ = false;
    // --verbose: what the step that ends sent and got back, on standard error.
    void exchange(unsigned char bank, jobs::Step step, const char* how);

    const Options& opt_;
    TraceFile* trace_ = nullptr;
    jobs::LogText text_;
    Progress progress_;
    FILE* log_ = nullptr;
    bool holding_ = false;
    std::string held_;
    int column_ = 0;  // where the last line on standard output ends
    std::string logPath_;
    std::string logFailure_;
    void logWriteFailed(int error);
    unsigned char bank_ = 0;
    jobs::Step step_ = jobs::Step::InitialReset;
    std::string sent_, received_;  // --verbose: the bytes of the step under way
    long streamed_ = 0;            // ... and of its stream, counted
};

}  // namespace cli
