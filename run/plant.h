// What a plant's own systems get from a board, for every front end: its
// unit reports written into a drop folder when its record completes (whole
// files only, retried, and pending on record while they cannot be written),
// and the plant's MES asked before a board is programmed and told after.
// The MES's commands are programs run with their own words: the board's
// serial number and the rest reach them as variables, never through a
// shell.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "records/store.h"

namespace run {

struct PlantLinks {
    std::string unitReports;        // the drop folder ("" for none)
    std::string unitFormat = "wsjf";  // wsjf, junit, or both
    std::string ask, tell;          // the MES's commands ("" for none)
    double timeout = 10;            // seconds either command may take
    // What the unit reports say the plant's own way: the process (code and
    // name), the revision of a board that ran no job, the station's time
    // zone (report::TimeZone; "" for this machine's).
    long processCode = 10;
    std::string processName = "Programming";
    std::string revision, timeZone;
    bool any() const { return !unitReports.empty() || !ask.empty() || !tell.empty(); }
};

// A command as the user wrote it, in words: split at spaces, "double" or
// 'single' quotes keep spaces in a word (a Windows path's backslashes stay
// as they are). False with why for an empty command or an open quote.
bool CommandWords(const std::string& command, std::vector<std::string>* words, std::string* why);

// Writes the board's unit reports into `folder` (made when missing), each
// whole or not at all. The paths written go to *paths. False with why.
bool WriteUnitReports(const PlantLinks& links, const records::Board& b, std::vector<std::string>* paths,
                      std::string* why);

// The board's unit reports after its record completed: written, tried again
// a few times when that fails; still failing, the record says they are
// pending (in `store`, when there is one). "" when written, else what to
// tell the user.
std::string DeliverUnitReports(const PlantLinks& links, records::Store* store, const records::Board& b,
                               std::vector<std::string>* paths, const std::function<bool()>& stop = {});

// Writes the pending unit reports of `station` ("" for every station) and
// takes them off the pending list: how many were written; *why says what
// still failed ("" when nothing did).
int RetryUnitReports(const PlantLinks& links, records::Store& store, const std::string& station, std::string* why);

// Asks the MES whether the board `b` (its serial number, station, port,
// job and image filled in) may be programmed: "" when the command exits 0,
// else why not (its first line of output, a time-out, a command that does
// not start).
std::string AskPlant(const PlantLinks& links, const records::Board& b, const std::function<bool()>& stop = {});

// Tells the MES how the board went (its completed record and its unit
// report's path): "" when the command exits 0, else what to tell the user
// (the board's result stays as it is).
std::string TellPlant(const PlantLinks& links, const records::Board& b, const std::string& unitReport,
                      const std::function<bool()>& stop = {});

}  // namespace run
