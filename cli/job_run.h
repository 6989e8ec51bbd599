// One job of the command line from start to end: the line opened (and the
// device named first), the trace and the log file, the job's view, the
// board's address and record (through run/), and the one road out that
// every command takes: the series' journal, the record completed, the log
// file's closing lines, the trace's last line, the JSON result event, the
// failure block on standard error and the exit status.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cli/options.h"
#include "cli/trace_file.h"
#include "cli/view.h"
#include "image/image.h"
#include "jobs/jobs.h"
#include "jobs/mac_address.h"
#include "records/store.h"
#include "run/board_record.h"
#include "run/mac_source.h"
#include "run/board_run.h"
#include "run/program.h"

namespace cli {

class JobRun {
public:
    explicit JobRun(const Options& o);
    ~JobRun();
    JobRun(const JobRun&) = delete;
    JobRun& operator=(const JobRun&) = delete;

    // Names the device and the baud rate, opens the record database, the
    // trace, the log file and the line. False once refused (the reason
    // given; finish with refused()).
    bool open();
    // A run on a line that is open already and stays open after it (a
    // station's): this board's record goes to `store` (null: none), its log
    // as the options say, `serial` is the board's own serial number. Nothing
    // is announced.
    void attach(int port, records::Store* store, const std::string& serial);
    View& view() { return view_; }
    // The job's port, observer, cancel check (Ctrl-C, SIGTERM) and retries.
    jobs::Job job();
    int port() const { return port_; }
    // The port as the user named it ("3", "/dev/ttyUSB0", "sim"), and as
    // the runner's summary shows it ("sim#2").
    std::string portName() const { return opt_.ports.front().text(); }
    std::string portLabel() const { return opt_.portLabel.empty() ? portName() : opt_.portLabel; }
    // The image the job sends, named on standard error, in the result and
    // in the record.
    void setImage(const image::Image& image);
    const image::Image* image() const { return image_; }

    // Before anything is sent: the board's address taken from `source`
    // (when it gives one) and its record begun. False with the run ended
    // (exit status in *exitCode); unavailable() then says the database did
    // not answer.
    bool prepare(run::MacSource& source, std::optional<jobs::Mac>* mac, int* exitCode);
    bool unavailable() const { return unavailable_; }
    // After the run's end: the board's record that could not be completed
    // (its number; 0 when it was, or there is none), and why.
    long long incompleteRecord() const { return incomplete_; }
    const std::string& incompleteWhy() const { return incompleteWhy_; }
    const std::string& why() const { return refusal_; }
    // The board's job (its address first, when it has one), shown as it goes.
    jobs::Result program(run::Command command, jobs::VerifyScope scope = jobs::VerifyScope::WholeBank);

    // Shows what the target sends for `seconds` (after a restart: the new
    // program's first words); stops early on Ctrl-C.
    void listen(double seconds);

    // Ends the run with a job's result. `done` says what a successful job
    // did; `reason`, when given, replaces a failure's own wording.
    int finish(const jobs::Result& result, const std::string& done, const std::string& reason = "");
    // Ends the run before anything was sent: a set-up error (exit 2).
    int refuse(const std::string& why);
    // Ends the run as failed after the job, for a reason of the command
    // line's own (exit 1).
    int fail(const std::string& reason);
    // Ends a run that is not a job (the terminal): its exit status and, unless
    // it ended well, why.
    int close(int code, const std::string& reason = "");
    // A station's board: its passing is on the station's own lines, so the
    // "done:" line is not written.
    void saysDone(bool on) { saysDone_ = on; }
    // The exit status of a refusal that open() already reported.
    int refused() const { return kExitSetup; }

private:
    // Who says the reason: the job's own words, or the tool's (a refusal,
    // printed after the program's name, which JSON and the record leave out).
    enum class Said { ByJob, ByTool };
    int end(int code, const std::string& reason, Said said, const std::string& done, const loader::Failure* record,
            const jobs::Result* result);
    bool announce();
    bool openRecords();
    void completeRecord(int code, const std::string& ownWhy, const jobs::Result* result);
    bool openLogDir(std::string* why);
    std::string logHeading() const;

    const Options& opt_;
    View view_;
    TraceFile trace_;
    int port_ = 1;
    bool open_ = false;      // the line is open for this run
    bool ownsLine_ = false;  // ... and closed at its end
    bool ended_ = false;
    bool saysDone_ = true;
    bool unavailable_ = false;
    long long incomplete_ = 0;
    std::string incompleteWhy_;
    std::string refusal_;  // why the run was refused before anything was sent
    std::string device_;
    std::string mac_;
    const image::Image* image_ = nullptr;
    std::unique_ptr<records::Store> ownStore_;
    records::Store* store_ = nullptr;
    run::BoardRun board_;  // the board's record, its address and its job
    std::string serial_;
    std::chrono::steady_clock::time_point started_;
};

// A set-up error before any run exists: the reason on standard error (and
// as the JSON result with --json). Returns the exit status, 2.
int setupError(const Options& o, const std::string& why);

// Output files must not be any of the inputs (the same file under another
// name included), nor a series file's own files: checked before any output
// is opened. False with why.
bool checkOutputsApart(const Options& o, const std::vector<std::string>& inputs, const run::MacSource& source,
                       std::string* why);

// The MAC address source the options name: a series file, a pool, the
// address typed for `mac`, or none.
run::MacSource macSourceOf(const Options& o, const jobs::Mac* typed = nullptr);

}  // namespace cli
