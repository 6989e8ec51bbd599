// One job of the command line from start to end: the line opened (and the
// device named first), the trace and the log file, the job's view, and the
// one road out that every command takes: the log file's closing lines, the
// trace's last line, the JSON result event, the failure block on standard
// error and the exit status.
#pragma once

#include <chrono>
#include <string>

#include "cli/options.h"
#include "cli/trace_file.h"
#include "cli/view.h"
#include "image/image.h"
#include "jobs/mac_address.h"
#include "records/store.h"
#include "jobs/jobs.h"

namespace cli {

class JobRun {
public:
    explicit JobRun(const Options& o);
    ~JobRun();
    JobRun(const JobRun&) = delete;
    JobRun& operator=(const JobRun&) = delete;

    // Names the device and the baud rate, opens the trace, the log file and
    // the line. False once refused (the reason given; finish with refused()).
    bool open();
    // A run on a line that is open already and stays open after it (a
    // station's): this board's record goes to `store` (null: none), its log
    // as the options say. Nothing is announced.
    void attach(int port, std::unique_ptr<records::Store> store);
    View& view() { return view_; }
    // The job's port, observer and cancel check (Ctrl-C, SIGTERM).
    jobs::Job job();
    int port() const { return port_; }
    // The port as the user named it ("3", "/dev/ttyUSB0", "sim").
    std::string portName() const { return opt_.ports.front().text(); }
    // The MAC address the job writes, for the result and the record.
    void setMac(const std::string& mac) {
        mac_ = mac;
        board_.mac = mac;
    }
    // The image the job sends, named on standard error, in the result and
    // in the record.
    void setImage(const image::Image& image);

    // The record database of this run (null with --db none).
    records::Store* store() { return store_.get(); }
    // This board's record, filled as the run goes.
    records::Board& board() { return board_; }
    // The job is about to send: the board's record is written (unless a
    // pool's address took it already) and --log-dir's file opened. False
    // with the run ended (exit status in *exitCode).
    bool beginJob(int* exitCode);
    // Takes this board's address from a pool of the record database, with
    // its record, in one transaction. False with the run ended.
    bool takeFromPool(const std::string& pool, jobs::Mac* mac, int* exitCode);

    // Shows what the target sends for `seconds` (after a restart: the new
    // program's first words); stops early on Ctrl-C.
    void listen(double seconds);

    // Ends the run with a job's result. `done` says what a successful job did;
    // `reason`, when given, replaces the failure's own wording.
    int finish(const jobs::Result& result, const std::string& done, const std::string& reason = "");
    // Ends the run before anything was sent: a set-up error (exit 2).
    int refuse(const std::string& why);
    // Ends the run as failed after the job, for a reason of the command
    // line's own (exit 1).
    int fail(const std::string& reason);
    // Ends a run that is not a job (the terminal): its exit status and, unless
    // it ended well, why.
    int close(int code, const std::string& reason = "");
    // The exit status of a refusal that open() already reported.
    int refused() const { return kExitSetup; }

private:
    int end(int code, const std::string& reason, const std::string& done, const loader::Failure* record,
            const jobs::Result* result);
    bool announce();

    const Options& opt_;
    View view_;
    TraceFile trace_;
    int port_ = 1;
    bool open_ = false;      // the line is open for this run
    bool ownsLine_ = false;  // ... and closed at its end
    bool ended_ = false;
    std::string mac_;
    const image::Image* image_ = nullptr;
    std::unique_ptr<records::Store> store_;
    records::Board board_;
    bool recording_ = false;  // the record is written and waits for its end
    bool openRecords();
    void nameDevice();
    void nameRecord();
    bool openLogDir(std::string* why);
    std::chrono::steady_clock::time_point started_;
};

// A set-up error before any run exists: the reason on standard error (and
// as the JSON result with --json). Returns the exit status, 2.
int setupError(const Options& o, const std::string& why);


// Output files must not be any of the inputs (the same file under another
// name included): checked before any output is opened. False with why.
bool checkOutputsApart(const std::vector<std::string>& inputs,
                       const std::vector<std::pair<std::string, std::string>>& outputs, std::string* why);

// Why `what` cannot have the record database: --db none, or a build that
// has no database client (which says so).
std::string noDatabase(const Options& o, const std::string& what);

// Makes the --log-dir folder if it is missing; false with why.
bool prepareLogDir(const std::string& dir, std::string* why);

}  // namespace cli
