// The window's jobs on record, in the database the settings file (or
// VESK_DB) names, else in the user's records file, as vesk-cli's: the
// record the command line writes, through the same road
// (run/board_record.h), begun before the job sends anything and completed
// at its end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image/image.h"
#include "jobs/job.h"
#include "records/store.h"
#include "run/board_record.h"
#include "run/board_run.h"
#include "run/mac_source.h"

class WindowRecord {
public:
    // Opens the database and writes the board's record ("running") for
    // `command` on the open port, taking the address from `source` when it
    // gives one (*mac then holds it). False with why when a database is
    // named and the record cannot be written, or no address can be taken:
    // the job must not run then. `serial` is the board's own serial number
    // ("" when not given).
    bool begin(const std::string& command, const image::Image* image, const std::string& serial,
               run::MacSource& source, jobs::Mac* mac, std::string* why);
    // The job with each of its steps timed into the record.
    jobs::Job timed(const jobs::Job& job) { return board_.timed(job); }
    // Completes the record with the job's result; false with why when it
    // cannot be completed.
    bool finish(const jobs::Result& r, std::string* why);
    // The job does not run after all (the user said no): a series' address
    // goes back, a pool's is spent, the record says why.
    void abandon(const std::string& why);
    // After finish(): what the plant's systems did not get (a unit report
    // pending, the MES not told), a sentence each.
    const std::vector<std::string>& plantNotes() const { return board_.plantNotes(); }

private:
    std::unique_ptr<records::Store> store_;
    run::BoardRun board_;
};

// Where the window's records go and the station's name, from the settings:
// as vesk-cli's, the database named, else the user's records file ("none":
// no records).
void SetWindowDatabase(const std::string& where, const std::string& station);
// "" when the window's jobs are on record; else why they are not, in words.
std::string WindowRecordsNote();
// The MAC address source the settings name (none, a series file, a pool).
void SetWindowMacSource(run::MacSource source);
run::MacSource& WindowMacSource();
// The plant's systems the settings name: unit reports, the MES's commands.
void SetWindowPlant(run::PlantLinks links);
