// A series of MAC addresses for a production line: a plain text file with a
// "next" line (the next free address, or "none" once the range is used up)
// and a "last" line (the last address of the range); lines beginning with
// '#' are comments and are kept.
//
// The series is one file however it is named: links are resolved before
// anything else, and a file with several hard links is refused. Each board
// takes the next address under a lock; the address is recorded as "taken" in
// the journal beside the file (FILE.journal) and the file is advanced on
// disk before the address is sent, so a crash, a power cut or several runs
// at once never give one address to two boards. An address whose write
// failed is spent. An address that the journal already lists is never given
// again, whatever the file's "next" line says.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jobs/mac_address.h"
#include "platform/os/files.h"
#include "run/verdict.h"

namespace run {

struct SeriesText {
    jobs::Mac next{};
    bool usedUp = false;  // "next none", or next just past last
    jobs::Mac last{};
};
// Parses a series file's text; Refused with why.
Verdict parseSeries(const std::string& text, SeriesText* out);

class MacSeries {
public:
    // Resolves `path` (links, "..") to the file itself.
    explicit MacSeries(std::string path);
    const std::string& path() const { return path_; }
    const std::string& file() const { return file_; }
    std::string journal() const { return file_ + ".journal"; }

    // True when `output` names the series file, its journal, its lock or one
    // of its temporary files, under any name.
    bool isOwnFile(const std::string& output) const;

    struct Take {
        std::string port;        // recorded with the address
        bool allowAnyMac = false;
        double lockWait = 30;    // seconds to wait for another run's lock
        std::function<bool()> cancel;
        std::function<void(const std::string&)> notice;  // "waiting for ..." lines
    };
    // Takes the next address: checked, recorded as taken and the file
    // advanced, all under the lock and durably. Refused (or Stopped, when
    // Ctrl-C ended the wait) with nothing taken.
    Verdict take(const Take& t, jobs::Mac* mac);
    // The job's result for an address taken ("ok", "failed", "interrupted").
    // Refused when it could not be recorded.
    Verdict record(const std::string& port, const jobs::Mac& mac, const std::string& result);
    // Hands what is left of the series to a pool: its next and last address,
    // and every address the journal lists as given; the file is then used
    // up ("next none") and its journal says where the rest went. Refused
    // with nothing changed.
    Verdict retire(const std::string& pool, std::string* first, std::string* last, std::vector<std::string>* given);
    // How many addresses are left, and which (first and last, when asked
    // for and there are any); Refused when the file cannot be read.
    Verdict remaining(long long* count, std::string* first = nullptr, std::string* last = nullptr);

private:
    bool check(std::string* why) const;
    // The series file checked, locked and read: the lock to hold while the
    // file changes. Null with why (*stopped when a stop ended the wait).
    std::unique_ptr<platform::FileLock> hold(const platform::LockWait& wait, SeriesText* s, std::string* text,
                                             std::string* why, bool* stopped = nullptr) const;
    // Reads and parses the series file; its text too when asked for.
    bool load(SeriesText* s, std::string* text, std::string* why) const;
    bool inJournal(const jobs::Mac& mac, std::string* line, long* lineNumber, std::string* why) const;
    std::string path_;
    std::string file_;
};

}  // namespace run
