// Inside the jobs: one job's running state and the fixed order of one bank's
// programming, shared by the image download and the MAC write.
#pragma once

#include <vector>

#include "jobs/job.h"

namespace jobs::detail {

constexpr double kSettle = 0.01;  // seconds before the flush after the resets, and before a select
constexpr double kLateLook = 3.0;  // after a check that ran out of time: how long a late answer is looked for

// One job as it runs: its observer, its cancel check and its result.
class Run {
public:
    Run(const Job& job, Result* result);
    Observer& observer() { return *observer_; }
    Result& result() { return *result_; }
    // True when the front end asks the job to stop (never once committed).
    bool cancelRequested();
    // Every bank is verified: the job has succeeded, whatever comes now.
    void commit() { committed_ = true; }
    // Ends the job at `step` of `bank`: the loader's failure record (or the
    // cancel) goes to the result and the observer. Returns false.
    bool fail(unsigned char bank, Step step, bool cancelled = false);
    // A loader operation's result (0 success): a failure ends the job, as
    // does a cancel asked for once the step succeeded. True to go on.
    bool check(unsigned char bank, Step step, int loaderResult, bool askCancel = true);
    // f_DL_RESET, announced to the observer.
    int reset(unsigned char bank, Step step);
    // The CRC check of `bank` that just ran (0: the CRCs matched), as the
    // result keeps it: added to the result's banks.
    BankCheck noteCheck(unsigned char bank, int crcResult);
    const Job& job() const { return job_; }

private:
    const Job& job_;
    Observer* observer_;
    Result* result_;
    bool committed_ = false;
};

// A look at what `bank` holds, with no step of its own: a reset (unless
// `reset` is false: the loader waits at its prompt), a select and the CRC
// check of `expected`, the check kept in the result's banks. 1 when it
// holds it, 0 when it holds something else, -1 when the look got no answer.
int LookAtBank(Run& run, unsigned char bank, const std::vector<unsigned char>& expected, bool reset);

// Job::skipUnchanged: a look at what `bank` holds, a reset (unless the
// loader waits at its prompt after the look before: `reset` false), a
// select and the CRC check of `expected`, with no step of its own (a look
// that fails only means the bank is written). True when the bank holds it,
// with its check in the result's banks and told to the observer.
bool BankUnchanged(Run& run, unsigned char bank, const std::vector<unsigned char>& expected, bool reset = true);

// The reset after a look, before the restart (or the job's end), as after
// a verify: a step of its own.
bool ResetAfterLook(Run& run, unsigned char bank);

enum class Stream {
    Image,  // paced: 1 ms after every fifth byte, progress every 200 bytes
    Mac,    // 1 ms after every byte, no progress
};

// The start of a bank's programming: two resets with the banner check, the
// erase, and a reset. True to go on.
bool EraseSteps(Run& run, unsigned char bank);
// One bank from first reset to final reset: erased, selected, loaded,
// verified by CRC. True when programmed and verified; `last` marks the job's
// last bank, after whose verification the job cannot be cancelled.
bool ProgramBank(Run& run, unsigned char bank, const unsigned char* data, int length, Stream stream,
                 bool last);
// A bank checked without writing: a reset, a select, the CRC check of
// `expected` against what the bank holds, a reset. `last` for the job's
// last check, after which it cannot be cancelled. Match or Differs with
// the check in the result's banks; Failed when a step failed (the job has
// ended then).
enum class Check { Match, Differs, Failed };
// `imageLength`: how many of the expected bytes are the image's (-1: all).
Check CheckBank(Run& run, unsigned char bank, const std::vector<unsigned char>& expected, bool last,
                long imageLength = -1);
// The same, tried again as the job allows when it fails.
bool ProgramBankWithRetries(Run& run, unsigned char bank, const unsigned char* data, int length, Stream stream,
                            bool last);

}  // namespace jobs::detail
