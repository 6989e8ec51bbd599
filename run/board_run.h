// One board's road through the production core, in order, for every front
// end: its record begun (the place, the command, the image, the board's
// serial), its MAC address taken from its source (in the same transaction
// as the record, for a pool), the job programmed, the address's fate in the
// series' journal, and the record completed with the job's result. The
// command line's jobs, a station's boards and the window's jobs all go
// through it, so that a record's field is filled in one place and every
// front end writes the same record for the same board.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"
#include "jobs/job.h"
#include "records/store.h"
#include "run/board_record.h"
#include "run/mac_source.h"
#include "run/plant.h"
#include "run/program.h"
#include "run/step_timer.h"
#include "run/verdict.h"

namespace run {

class BoardRun {
public:
    struct Start {
        Place place;
        std::string command;               // "download", "mac", "verify"
        const image::Image* image = nullptr;
        std::string serial;                // the board's own serial number, "" when not given
        JobLabel job;                      // the released job it runs, if any
        MacSource* source = nullptr;       // where its address comes from (null: none)
        MacSource::Take take;              // how it is taken
        long long lowStock = 20;           // a pool with this many free addresses or fewer is running low
        PlantLinks plant;                  // its unit reports, and the MES told how it went
    };

    // Writes the board's record ("running") in `store` (null: no records)
    // and takes its address; nothing has been sent yet. *mac holds the
    // address when the source gives one.
    Verdict begin(records::Store* store, const Start& start, std::optional<jobs::Mac>* mac);

    // The board's job: its address first (when it has one), then the image.
    // Each step's time goes into the record.
    jobs::Result program(const jobs::Job& job, Command command, jobs::VerifyScope scope = jobs::VerifyScope::WholeBank,
                         const ProgramHooks& hooks = {});

    // The job with each of its steps timed into the record, for a front end
    // that runs the job itself (program() does this too). Valid until the
    // next begin().
    jobs::Job timed(const jobs::Job& job);

    // How the job went, for the address: a series' journal gets its result.
    // Refused when the journal cannot be written (the address stays spent).
    Verdict journal(const jobs::Result& r);
    // The record completed with the job's result, or (for a run that ended
    // for a reason of its own, before or after the job) with `word` and
    // `why`. Waited for while the database does not answer, as `waiting` says.
    Verdict complete(const jobs::Result* r, const std::string& word, const std::string& why, const Waiting& waiting);
    // The job does not run after all: a series' address goes back unsent, a
    // pool's is spent with its record, which says why.
    void abandon(const std::string& why);

    BoardRecord& record() { return record_; }
    const BoardRecord& record() const { return record_; }
    // The board got again the address its failed attempt had verified on it.
    bool addressAgain() const { return record_.addressAgain(); }
    // After its address was taken, the pool it came from is running low:
    // "the MAC address pool \"line\" is running low: 3 addresses free" ("" when not).
    const std::string& lowStock() const { return lowStock_; }
    // After its address was taken from a pool: the pool's free addresses
    // (-1 for an address from no pool, or when the pool could not say).
    long long poolFree() const { return poolFree_; }
    // After complete(): what the plant's systems did not get, a sentence
    // each, and the unit reports written.
    const std::vector<std::string>& plantNotes() const { return plantNotes_; }
    const std::vector<std::string>& unitReports() const { return unitReports_; }

private:
    BoardRecord record_;
    Start start_;
    std::optional<jobs::Mac> mac_;
    bool taken_ = false;  // an address was taken from the source, its fate not yet told
    std::string lowStock_;
    long long poolFree_ = -1;
    std::vector<std::string> plantNotes_, unitReports_;
    std::unique_ptr<StepTimer> timer_;  // the steps' times of the job that runs
};

// The board as its record will begin (its place, command, serial number,
// job and image), for what is asked before the record exists.
records::Board BoardFacts(const BoardRun::Start& start);

}  // namespace run
