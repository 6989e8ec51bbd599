// A board's record, from any front end: begun before anything is sent and
// completed from the job's result. One board gets one record whatever ran
// it: the result word, the failed step (from the job's step and bank, never
// from a message), each bank's CRC, the failing exchange, the device and
// its USB serial number all come from here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/image.h"
#include "jobs/job.h"
#include "records/store.h"
#include "run/verdict.h"

namespace run {

// Where a job that did not succeed ended: the failed or stopped step, or
// for a verify that differs, the CRC check of the first bank that differs.
std::string ResultWhere(const jobs::Result& r);
// The record's word for how a job ended: ok, failed, differs, interrupted.
const char* ResultWord(const jobs::Result& r);

// The records that match `q` and passed (result ok), the latest first; none
// when the records cannot say.
std::vector<records::Board> LatestPassed(records::Store& store, records::Query q);
// When a record's job began, in this machine's local time.
std::string StartedText(const records::Board& b);

// A port as a board's record names it.
struct Place {
    std::string station;    // the station's name; this machine's when empty
    std::string port;       // as the user named it ("3", "/dev/ttyUSB0", "sim#2")
    std::string device;     // what it leads to
    std::string usbSerial;  // the adapter's serial number, where the system gives one
};
// The released job a board runs, as its record names it (all empty for a
// board programmed from an image file).
struct JobLabel {
    std::string name, revision, part;
};

// The place of a port: the device and its adapter's serial number looked up.
Place PlaceOf(const std::string& station, const std::string& port, const std::string& device);

// Records left "running" because their completion never went through, in
// words: "record 12 is not complete ..." (their next start closes them).
std::string IncompleteText(const std::vector<long long>& records);

// How a front end waits for the database and is told about it.
struct Waiting {
    std::function<bool()> stop;  // true ends a wait (Ctrl-C, the window closing)
    // Said when a wait begins: what is awaited and why (once per reason).
    std::function<void(const std::string& why)> pending;
    double retrySeconds = 2.0;
};

class BoardRecord {
public:
    // No database: nothing is recorded, every step succeeds.
    BoardRecord() = default;
    // The record of one board in `store` (which outlives it).
    BoardRecord(records::Store* store, const Place& place, const std::string& command);

    bool recording() const { return store_ != nullptr; }
    records::Board& board() { return board_; }
    const records::Board& board() const { return board_; }
    records::Store* store() { return store_; }

    // The image the job sends: its name, format, size and SHA-256.
    void setImage(const image::Image& image);
    // Written before anything is sent (result "running").
    Verdict begin();
    // Takes the next address of `pool` and writes the record with it, in
    // one transaction; a board back for another attempt keeps the address
    // its failed attempt verified on it (addressAgain() then says so).
    Verdict takeAddress(const std::string& pool);
    bool addressAgain() const { return again_; }
    // The job's result: word, step, CRCs, failing exchange.
    void note(const jobs::Result& r);
    // A run that ended without a job's result, or for a reason of its own
    // after it (the journal could not be written): the word and why.
    void note(const std::string& word, const std::string& why);
    // Completes the record. While the database does not answer, or refuses
    // it, it is tried again (the connection made anew) until it takes it or
    // the wait is stopped; the board's result stays what the board did.
    Verdict complete(const Waiting& waiting);
    // The record begun and not completed (its number), 0 when none is.
    long long incomplete() const { return begun_ ? board_.id : 0; }

private:
    records::Store* store_ = nullptr;
    records::Board board_;
    bool begun_ = false;
    bool again_ = false;
    double started_ = 0;
};

}  // namespace run
