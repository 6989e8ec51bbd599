// The window's jobs on record, when the settings file (or VESK_DB) names a
// record database: the same record as the command line writes, begun before
// the job sends anything and completed at its end. Without a database the
// window keeps no records.
#pragma once

#include <memory>
#include <string>

#include "image/image.h"
#include "jobs/job.h"
#include "records/store.h"

class WindowRecord {
public:
    // Opens the database and writes the board's record ("running") for
    // `command` on the open port. False with why when a database is named and
    // the record cannot be written: the job must not run then.
    bool begin(const std::string& command, const image::Image* image, const std::string& mac, std::string* why);
    // Completes the record with the job's result; false with why when it
    // cannot be completed.
    bool finish(const jobs::Result& r, std::string* why);

private:
    std::unique_ptr<records::Store> store_;
    records::Board board_;
    double started_ = 0;
};

// Where the window's records go ("" for none): set from the settings.
void SetWindowDatabase(const std::string& where, const std::string& station);
