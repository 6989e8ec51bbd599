// The record database's own commands: MAC address pools and the history of
// the boards. What others wrote into the records (station, image and pool
// names) reaches a terminal with its control characters escaped, and a
// spreadsheet never as a formula.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <cstdio>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/records_view.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
#include "jobs/failure_text.h"
#include "records/period.h"
#include "records/store.h"
#include "report/plain.h"
#include "run/mac_series.h"
#include "run/plant.h"

namespace cli {

// Returns null with *why filled when the location is None, or when a reading command names a
// SQLite file that does not exist. A failed Open fills *why from its result too. Callers test the
// returned pointer. Only pool add and pool import pass onlyReads as false here, since they are the
// ones that write a pool.
std::unique_ptr<records::Store> openStore(const Options& o, std::string* why, bool onlyReads) {
    const records::Location where = records::Locate(o.db);
    // The reason Locate gives is passed on only when no --db was typed. With a --db on the command
    // line the message speaks of that option instead.
    if (where.kind == records::Location::Kind::None) {
        *why = o.db.empty() && !where.why.empty() ? where.why
                                                  : "this command needs the record database (not --db none)";
        return nullptr;
    }
    // A command that only reads never makes a database (or its folders):
    // a mistyped name is said, not answered with an empty one.
    if (onlyReads && where.kind == records::Location::Kind::Sqlite && !platform::fileStatus(where.target).exists) {
        *why = "there is no record database " + where.target +
               (o.db.empty() ? " yet: no board has been recorded on this machine" : "; --db names the file a job wrote");
        return nullptr;
    }
    std::unique_ptr<records::Store> store;
    if (const records::Result r = records::Store::Open(where, &store); !r.ok()) *why = r.why;
    // Which database is read, so that an empty answer is never a mystery.
    if (store && !o.json && !o.quiet) err("records: " + where.shown() + "\n");
    return store;
}

// Names and codes that came from records or the command line pass through here before they are
// joined into a message, so that a control character in them cannot act on the terminal.
std::string shown(const std::string& s) { return jobs::escapeForScreen(s, true); }

// Makes the CSV text for history and scans. Whether standard output is a terminal is asked once
// and kept for the life of the process, because callers come here once for each row.
std::string csvText(const std::vector<std::vector<std::string>>& rows) {
    static const bool terminal = platform::isTerminal(1);
    // Neutralised in a file too: a serial's ESC or BEL would act on whoever
    // shows the file later (cat, a viewer); line breaks in a field stay, quoted.
    std::vector<std::vector<std::string>> safeRows = rows;
    for (auto& row : safeRows)
        for (auto& field : row) field = safe(field);
    return report::CsvText(safeRows, terminal);
}

std::string localOf(const std::string& utc) { return records::LocalOfUtc(utc); }

// Turns --since and --until into times, where 0 stands for an end left open. The callers test for
// 0 before they put a bound in a query. defaultSince is used only without --since: "today" for a
// report, nothing for history and records verify.
bool periodOf(const Options& o, const std::string& defaultSince, std::time_t now, std::time_t* since, std::time_t* until,
              std::string* why) {
    *since = 0;
    *until = 0;
    const std::string from = o.since.empty() ? defaultSince : o.since;
    // ParseWhen has already put its reason in *why. The assignment sets the option's name before
    // it, and the comma operator then makes the whole expression false.
    if (!from.empty() && !records::ParseWhen(from, now, since, why)) return *why = "--since: " + *why, false;
    if (!o.until.empty() && !records::ParseWhen(o.until, now, until, why)) return *why = "--until: " + *why, false;
    // Equal times are refused as well, since such a period holds no moment: --since and --until
    // both at 10:00 is an error. Without a start, *since is 0 and the message names no --since.
    if (!o.until.empty() && *until <= *since) {
        *why = "--until (" + records::LocalText(*until) + ") is not after " +
               (from.empty() ? std::string("the first time a record can hold")
                             : "--since (" + records::LocalText(*since) + ")");
        return false;
    }
    // Only the start is held against the clock. An --until later than now is accepted, because a
    // period may run past the present.
    if (*since > now) {
        *why = "--since (" + records::LocalText(*since) + ") is in the future: no board can be on record there yet";
        return false;
    }
    return true;
}

// Explains an empty answer, and so returns "" when the store cannot say what it knows: the caller
// has already shown its result, and a missing explanation must not turn it into an error.
std::string whyNothingFound(records::Store& store, const records::Query& q) {
    records::Store::Known k;
    if (!store.known(q, &k).ok()) return "";
    auto list = [](const std::vector<std::string>& names) {
        std::string s;
        for (const auto& n : names) s += (s.empty() ? "" : ", ") + shown(n);
        return s.empty() ? std::string("none") : s;
    };
    // Each filter value that no record has gets its own line, so a query with both a wrong station
    // and a wrong port is told about both at once.
    std::string t;
    if (!k.station) t += "no record has the station " + shown(q.station) + " (stations on record: " + list(k.stations) + ")\n";
    if (!k.port) t += "no record has the port " + shown(q.port) + " (ports on record: " + list(k.ports) + ")\n";
    if (!k.image) t += "no record has the image " + shown(q.image) + " (by its file name or SHA-256)\n";
    if (!k.pool) t += "no record has an address from the pool " + shown(q.pool) + " (pools: " + list(k.pools) + ")\n";
    if (!k.job) t += "no record ran the job " + shown(q.job) + " (vesk-cli job list)\n";
    if (!k.part) t += "no record has the part number " + shown(q.part) + "\n";
    if (!t.empty()) return t;
    // Reached when every name asked for is on record. What is left is an empty database, or a
    // period that misses the records, and for the latter the span they cover is given. With no
    // period asked there is nothing to add.
    if (k.first.empty()) return "the database holds no records yet\n";
    if (q.since.empty() && q.until.empty()) return "";
    return "the records run from " + localOf(k.first) + " to " + localOf(k.last) + "\n";
}

int runPool(const Options& o) {
    std::string why;
    const std::vector<std::string>& a = o.actionArgs;
    const std::string action = a.empty() ? "" : a[0];
    // The count includes the action word itself: add NAME FIRST LAST is 4 words. An unknown or
    // absent action gives 0 and is refused below, so the reads of a[1] to a[3] further down stay
    // within the arguments.
    const size_t words = action == "add" ? 4 : action == "import" ? 3 : action == "list" ? 1 : 0;
    if (words == 0 || a.size() != words)
        return setupError(o, "pool takes add NAME FIRST LAST, list, or import NAME SERIES-FILE");
    auto store = openStore(o, &why, action == "list");
    if (!store) return setupError(o, why);
    if (action == "add") {
        if (const records::Result r = store->addPool(a[1], a[2], a[3], o.allowAnyMac); !r.ok()) return setupError(o, r.why);
        if (o.json) jsonLine({{"event", "result"}, {"ok", true}, {"exit", kExitOk}, {"done", "pool " + a[1] + " added"}});
        else if (!o.quiet) out("pool " + shown(a[1]) + ": " + a[2] + " to " + a[3] + " in " + store->database().name() + "\n");
        return kExitOk;
    }
    if (action == "import") {
        // The import touches two stores, the series file and the database, with no transaction
        // over both. The order carries the guarantee: look at the rest, try the pool, retire the
        // series, make the pool, then mark the spent addresses. Retiring first could use up a
        // series for a pool that is then refused.
        run::MacSeries series(a[2]);
        std::string first, last;
        std::vector<std::string> given;
        // The pool checked first: a pool that cannot be made leaves the series
        // as it was. The rest is then taken under the series' lock (a run may
        // have taken an address meanwhile: the range only shrinks).
        long long left = 0;
        if (const run::Verdict v = series.remaining(&left, &first, &last); !v.ok()) return setupError(o, v.why);
        if (left == 0) return setupError(o, "the series " + a[2] + " is used up: nothing is left to move");
        // The extra true marks this as the trial call. The same call without it, after retire,
        // makes the pool.
        if (const records::Result r = store->addPool(a[1], first, last, o.allowAnyMac, true); !r.ok())
            return setupError(o, r.why + " (the series file is left as it was)");
        // first and last are filled anew here, and the pool is made from these values. Those read
        // by remaining may be out of date: if a run took one address in between, the range is now
        // shorter than the one tried.
        if (const run::Verdict v = series.retire(a[1], &first, &last, &given); !v.ok()) return setupError(o, v.why);
        if (const records::Result r = store->addPool(a[1], first, last, o.allowAnyMac); !r.ok())
            return setupError(o, r.why + " (the series file is used up now: its rest, " + first + " to " + last +
                                     ", is in its journal)");
        // Every address the journal says was given, before the rest or in
        // it: never given again by any pool.
        long spent = 0;
        // The pool has to exist by now, as each address is marked spent under its name. The count
        // goes into the closing message, so a journal with 3 given addresses reads "3 addresses
        // its journal lists are spent".
        for (const auto& mac : given) {
            if (const records::Result r = store->spend(a[1], mac, "given-by-series"); !r.ok()) return setupError(o, r.why);
            ++spent;
        }
        if (o.json) jsonLine({{"event", "result"}, {"ok", true}, {"exit", kExitOk}, {"done", "pool " + a[1] + " imported"}});
        else if (!o.quiet)
            out("pool " + shown(a[1]) + ": " + first + " to " + last + " from " + a[2] + " (" + std::to_string(spent) +
                " addresses its journal lists are spent); the series file is used up\n");
        return kExitOk;
    }
    // Only list gets this far: the word count has refused other actions, and add and import have
    // returned.
    std::vector<records::PoolInfo> pools;
    if (const records::Result r = store->listPools(&pools); !r.ok()) return setupError(o, r.why);
    if (o.json) {
        Json list = Json::array();
        for (const auto& p : pools)
            list.push_back({{"name", p.name}, {"first", p.first}, {"last", p.last}, {"used", p.used},
                            {"spent", p.spent}, {"writing", p.writing}, {"free", p.free}, {"any", p.allowAny}});
        jsonLine({{"event", "pools"}, {"pools", list}, {"database", store->database().name()}});
        jsonLine({{"event", "result"}, {"ok", true}, {"exit", kExitOk}});
        return kExitOk;
    }
    // The header and the rows below must keep the same order of columns. A pool made with any
    // address allowed is marked in its last cell, so it needs no column of its own.
    std::vector<std::vector<std::string>> rows = {{"pool", "first", "last", "used", "spent", "writing", "free"}};
    for (const auto& p : pools)
        rows.push_back({p.name, p.first, p.last, std::to_string(p.used), std::to_string(p.spent),
                        std::to_string(p.writing), std::to_string(p.free) + (p.allowAny ? "  (any address)" : "")});
    std::string t = report::TableText(rows);
    if (pools.empty()) t += "(no pools: vesk-cli pool add NAME FIRST LAST)\n";
    out(t);
    return kExitOk;
}

namespace {

// history --unit-reports: the unit reports of the records found, written
// (a system installed later gets the boards before it), each taken off the
// pending list. Records still running have no result to report yet.
int writeUnitReports(const Options& o, records::Store& store, const std::vector<records::Board>& boards, bool more) {
    long written = 0, running = 0;
    // Stops at the first report that cannot be written. Those before it stay written and the store
    // has been told of them, so a failure on the third one says "(2 unit reports written before
    // it)".
    for (const records::Board& b : boards) {
        if (b.result == "running") {
            ++running;
            continue;
        }
        std::vector<std::string> paths;
        std::string why;
        if (!run::WriteUnitReports(o.plant, b, &paths, &why))
            return setupError(o, why + " (" + std::to_string(written) + " unit reports written before it)");
        // Told to the store only after the write has succeeded, so that a report is not taken off
        // the pending list without its file.
        store.unitReportWritten(b.id);
        ++written;
    }
    // With 12 written, 1 running and the limit reached, this names 12 reports, the one record that
    // has none yet, and the limit with --all as the way past it. A running record counts towards
    // the limit though it gets no report.
    const std::string said = std::to_string(written) + (written == 1 ? " unit report" : " unit reports") +
                             " written to " + o.plant.unitReports +
                             (running ? " (" + std::to_string(running) + " running records have none yet)" : "") +
                             (more ? "; only the latest " + std::to_string(o.limit) + " records: --all writes every one" : "");
    if (o.json) {
        Json r = {{"event", "result"}, {"ok", true}, {"exit", kExitOk}, {"unit_reports", written}, {"running", running},
                  {"folder", o.plant.unitReports}};
        // The key is present only when the limit cut the answer, so a reader takes its absence as
        // no.
        if (more) r["more"] = true;
        jsonLine(r);
    } else if (!o.quiet) {
        say("vesk-cli: " + said + "\n");
    }
    return kExitOk;
}

// history --scans: the scanned codes that programmed no board (refused by
// the station or its port, or lost on their way to a port), oldest first.
int showScans(const Options& o, records::Store& store, const records::Query& q) {
    // A scan holds only a time, station, port, code, outcome and reason. Filters on anything else
    // are refused, because ignoring them would show scans that look filtered but are not.
    if (!q.mac.empty() || !q.result.empty() || !q.job.empty() || !q.part.empty() || !o.plant.unitReports.empty())
        return setupError(o, "history --scans takes -p, --station, --serial (the code), --since, --until and --limit");
    std::vector<records::Scan> scans;
    bool more = false;
    if (const records::Result r = store.scans(q, &scans, &more); !r.ok()) return setupError(o, r.why);
    if (o.json) {
        // One JSON object a line, one for each scan, and the result line last, so that a reader
        // knows by it that the list is complete.
        for (const auto& s : scans)
            jsonLine({{"event", "scan"},       {"id", s.id},          {"at", s.at},
                      {"station", s.station},  {"port", s.port},      {"code", s.code},
                      {"outcome", s.outcome},  {"reason", s.reason}});
        Json r = {{"event", "result"}, {"ok", true}, {"exit", kExitOk}, {"records", scans.size()},
                  {"database", store.database().name()}};
        if (more) r["more"] = true;
        jsonLine(r);
        return kExitOk;
    }
    // Goes through err and not out, which keeps the CSV and the table free of lines that are not
    // theirs.
    if (more)
        err("vesk-cli: only the latest " + std::to_string(o.limit) + " scans are shown; --limit N or --all shows more\n");
    // CSV keeps the id and the time in UTC as stored, while the table below shows local time and
    // leaves the id out.
    if (o.csv) {
        std::string t = "id,at,station,port,code,outcome,reason\n";
        for (const auto& s : scans)
            t += csvText({{std::to_string(s.id), s.at, s.station, s.port, s.code, s.outcome, s.reason}});
        out(t);
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows = {{"time", "station", "port", "code", "outcome", "reason"}};
    for (const auto& s : scans) rows.push_back({localOf(s.at), s.station, s.port, s.code, s.outcome, s.reason});
    std::string t = report::TableText(rows);
    if (scans.empty()) t += "(no refused or lost scans)\n";
    out(t);
    return kExitOk;
}

}  // namespace

// One query serves every form of the answer. The first that applies wins: --scans, then
// --unit-reports, then JSON, then CSV, then the table. The period is checked before the database
// is opened, so a mistyped time is reported without touching it.
int runHistory(const Options& o) {
    std::string why;
    std::time_t since = 0, until = 0;
    if (!periodOf(o, "", std::time(nullptr), &since, &until, &why)) return setupError(o, why);
    auto store = openStore(o, &why, true);
    if (!store) return setupError(o, why);
    // Only what the command line asks: the settings file's station and port
    // name this machine, not what to look for.
    records::Query q;
    q.mac = o.mac;
    // The port is read from o.ports only when it was given on the command line.
    q.port = o.portGiven ? o.ports.front().text() : "";
    q.station = o.stationGiven ? o.stationName : "";
    q.result = o.result;
    q.serial = o.serial;
    q.job = o.job;
    q.part = o.part;
    // A time of 0 means that end is open, and its text in the query stays empty. whyNothingFound
    // relies on this to see whether a period was asked for.
    if (since) q.since = records::UtcText(since);
    if (until) q.until = records::UtcText(until);
    q.limit = o.limit;
    if (o.scans) return showScans(o, *store, q);
    std::vector<records::Board> boards;
    bool more = false;
    if (const records::Result r = store->history(q, &boards, &more); !r.ok()) return setupError(o, r.why);
    const std::string cut = "only the latest " + std::to_string(o.limit) +
                            " records are shown; --limit N or --all shows more";
    // This branch comes before the pending list is read, because it writes a report for each
    // finished record found, whether or not one was pending.
    if (!o.plant.unitReports.empty()) return writeUnitReports(o, *store, boards, more);
    // The records whose unit reports wait to be written.
    std::vector<std::pair<long long, std::string>> pendingList;
    store->pendingUnitReports("", &pendingList);
    // Keyed by record id, with the reason the report is waiting as the value, so that the loops
    // below can look up each board without walking the list.
    const std::map<long long, std::string> pending(pendingList.begin(), pendingList.end());
    if (o.json) {
        // unit_report_pending is in every line, as "" when nothing waits. The count is asked first
        // because at() throws for an id that is not in the map.
        for (const auto& b : boards)
            jsonLine({{"event", "board"},        {"id", b.id},
                      {"started", b.started},    {"ended", b.ended},
                      {"station", b.station},    {"port", b.port},
                      {"device", b.device},      {"usb_serial", b.usbSerial},
                      {"serial", b.serial},      {"command", b.command},
                      {"image", b.imageName},    {"image_format", b.imageFormat},
                      {"image_size", b.imageSize}, {"image_sha256", b.imageSha256},
                      {"bank_crcs", b.bankCrcs}, {"mac", b.mac},
                      {"pool", b.pool},          {"result", b.result},
                      {"failed_step", b.failedStep}, {"sent", b.sent},
                      {"received", b.received},  {"expected", b.expected},
                      {"hint", b.hint},          {"duration_ms", b.durationMs},
                      {"tool_version", b.toolVersion}, {"job", b.job},
                      {"job_revision", b.jobRevision}, {"part", b.part}, {"step_ms", b.stepTimes},
                      {"unit_report_pending", pending.count(b.id) ? pending.at(b.id) : ""}});
        Json r = {{"event", "result"}, {"ok", true}, {"exit", kExitOk}, {"records", boards.size()},
                  {"database", store->database().name()}};
        if (more) r["more"] = true;
        jsonLine(r);
        return kExitOk;
    }
    if (more) say("vesk-cli: " + cut + "\n");
    if (o.csv) {
        // The 28 names here and the 28 fields in the loop are matched by position alone. A column
        // added to one must go in the same place in the other, or the values after it move under
        // the wrong name.
        std::string t = "id,started,ended,station,port,device,usb_serial,serial,command,image,image_format,image_size,"
                        "image_sha256,bank_crcs,mac,pool,result,failed_step,sent,received,expected,hint,duration_ms,"
                        "tool_version,job,job_revision,part,step_ms\n";
        for (const auto& b : boards) {
            // A negative image size stands for no size and gives an empty cell, so that it is not
            // mistaken for an image of 0 bytes. The JSON above passes the number on as it is.
            const std::vector<std::string> f = {std::to_string(b.id), b.started, b.ended, b.station, b.port, b.device,
                                                b.usbSerial, b.serial, b.command, b.imageName, b.imageFormat,
                                                b.imageSize < 0 ? "" : std::to_string(b.imageSize), b.imageSha256,
                                                b.bankCrcs, b.mac, b.pool, b.result, b.failedStep,
                                                jobs::escapeBytes(b.sent, b.sent.size() + 1),
                                                jobs::escapeBytes(b.received, b.received.size() + 1), b.expected,
                                                b.hint, std::to_string(b.durationMs), b.toolVersion, b.job,
                                                b.jobRevision, b.part, b.stepTimes};
            t += csvText({f});
        }
        out(t);
        return kExitOk;
    }
    // The same board serial with several records: one board's attempts,
    // numbered.
    std::map<std::string, int> attempts, seen;
    // The totals need a pass of their own, since the first row already says "of 3". Only the
    // records fetched are counted, so a smaller --limit can lower the total. Records without a
    // serial are left out, or they would all pass for attempts at one board.
    for (const auto& b : boards)
        if (!b.serial.empty()) ++attempts[b.serial];
    std::vector<std::vector<std::string>> rows = {
        {"started", "station", "port", "command", "serial", "MAC", "result", "image", "failing step"}};
    // A column for the released job when a board ran one.
    const bool anyJob = std::any_of(boards.begin(), boards.end(), [](const records::Board& b) { return !b.job.empty(); });
    // Inserted before the last column, so the failing step stays at the end. The same insertion is
    // made in each row below, where a board without a job gets an empty cell to keep the columns
    // in line.
    if (anyJob) rows[0].insert(rows[0].end() - 1, "job");
    for (const auto& b : boards) {
        // A copy, because the attempt text is added to it while b.serial stays the key of both
        // maps. A serial with three records reads "(attempt 1 of 3)" to "(attempt 3 of 3)" in the
        // order the store returned them.
        std::string serial = b.serial;
        if (!serial.empty() && attempts[b.serial] > 1)
            serial += " (attempt " + std::to_string(++seen[b.serial]) + " of " + std::to_string(attempts[b.serial]) + ")";
        // Eight digits of the SHA-256 are enough to tell apart two images with the same file name
        // at a glance. The JSON and CSV forms carry the whole hash.
        rows.push_back({localOf(b.started), b.station, b.port, b.command, serial, b.mac, b.result,
                        b.imageName.empty() ? "" : b.imageName + " " + b.imageSha256.substr(0, 8), b.failedStep});
        if (anyJob) rows.back().insert(rows.back().end() - 1, b.job.empty() ? "" : b.job + " " + b.jobRevision);
    }
    std::string t = report::TableText(rows);
    if (boards.empty()) t += "(no records)\n" + whyNothingFound(*store, q);
    out(t);
    // Counts only the boards just shown, not all that wait. The increment after the comparison
    // takes the reason from the first of them: with three waiting, the note says 3 and gives the
    // first one's reason.
    long waiting = 0;
    std::string pendingWhy;
    for (const auto& b : boards)
        if (pending.count(b.id) && waiting++ == 0) pendingWhy = pending.at(b.id);
    if (waiting > 0)
        say("vesk-cli: " + std::to_string(waiting) + (waiting == 1 ? " record's unit report is" : " records' unit reports are") +
            " pending (" + pendingWhy + "); history --unit-reports DIR writes them\n");
    return kExitOk;
}

}  // namespace cli

namespace cli {

namespace {

// `records head`: the trail's head, SEQ:HASH, to note somewhere else (a log,
// a ticket, a signed mail); `records verify --head` checks it later.
int recordsHead(const Options& o) {
    std::string why;
    auto store = openStore(o, &why, true);
    if (!store) return setupError(o, why);
    long long seq = 0;
    std::string chain;
    // The text form joins number and hash with a colon, which is the form checkNotedHead takes
    // apart again. A change to one must be made in the other.
    if (const records::Result r = store->trailHead(&seq, &chain); !r.ok()) return setupError(o, r.why);
    if (o.json) jsonLine({{"event", "result"}, {"ok", true}, {"exit", kExitOk}, {"seq", seq}, {"chain", chain}});
    else out(std::to_string(seq) + ":" + chain + "\n");
    return kExitOk;
}

// The head given to `records verify --head SEQ:HASH`, as the trail holds
// it now: "" when it holds that entry unchanged, else what differs; false
// (with *why) for a head that is not SEQ:HASH.
bool checkNotedHead(records::Store& store, const std::string& noted, std::string* differs, std::string* why) {
    // Split at the first colon. Without one the whole text becomes the number and the hash stays
    // empty, which the length check below refuses.
    const size_t colon = noted.find(':');
    const std::string number = noted.substr(0, colon), chain = colon == std::string::npos ? "" : noted.substr(colon + 1);
    // At most 17 digits are taken, so the largest number is 99999999999999999. That fits a long
    // long, and std::stoll below cannot throw for its range; the check for digits alone rules out
    // a sign or a blank.
    const bool digits = !number.empty() && number.size() < 18 &&
                        number.find_first_not_of("0123456789") == std::string::npos;
    // Only lower-case hexadecimal is accepted, so a hash noted in capitals is refused as malformed
    // and not reported as a changed trail.
    if (!digits || chain.size() != 64 || chain.find_first_not_of("0123456789abcdef") != std::string::npos) {
        *why = "--head takes the trail's head as records head prints it, SEQ:HASH (42:5d41...: a number, a colon and "
               "64 hexadecimal digits), not \"" + shown(noted) + "\"";
        return false;
    }
    // A head that does not match is not a failure here: the function returns true with *differs
    // filled. False is kept for a malformed head or a store that could not answer.
    if (const records::Result r = store.holdsEntry(std::stoll(number), chain, differs); !r.ok()) {
        *why = r.why;
        return false;
    }
    return true;
}

}  // namespace

// Takes exactly one word. head is handed on before the period is looked at, so --since and --until
// bear on verify alone.
int runRecords(const Options& o) {
    std::string why;
    if (o.actionArgs.size() == 1 && o.actionArgs[0] == "head") return recordsHead(o);
    if (o.actionArgs.size() != 1 || o.actionArgs[0] != "verify") return setupError(o, "records takes verify or head");
    std::time_t since = 0, until = 0;
    if (!periodOf(o, "", std::time(nullptr), &since, &until, &why)) return setupError(o, why);
    auto store = openStore(o, &why, true);
    if (!store) return setupError(o, why);
    records::Query period;
    if (since) period.since = records::UtcText(since);
    if (until) period.until = records::UtcText(until);
    records::TrailCheck c;
    // A good result says only that the walk could be made. Whether the trail was found unchanged
    // is in c, which is asked further down.
    if (const records::Result r = store->verifyTrail(period, &c); !r.ok()) return setupError(o, r.why);
    if (!o.trailHead.empty()) {
        std::string differs;
        if (!checkNotedHead(*store, o.trailHead, &differs, &why)) return setupError(o, why);
        // Added before c.whole() is asked and before the problems are counted. It goes first, so
        // that a head that no longer matches leads the list.
        if (!differs.empty()) c.problems.insert(c.problems.begin(), differs);
    }
    const std::string what = std::to_string(c.entries) + (c.entries == 1 ? " entry" : " entries") + " walked, " +
                             std::to_string(c.records) + (c.records == 1 ? " record" : " records") + " compared";
    // Running and older records are mentioned in both outcomes, but they are not added to the
    // number of changes: they explain why the records compared may be fewer than those in the
    // database.
    std::string notes;
    if (c.running) notes += "; " + std::to_string(c.running) + " still running (the trail takes a record when it ends)";
    if (c.older) notes += "; " + std::to_string(c.older) + " from before the trail, which it does not hold";
    if (c.whole()) {
        // --quiet drops the good news only. A trail that is not whole is printed below even then.
        if (!o.quiet)
            out("the trail is whole: " + what + notes + "\nits head: entry " + std::to_string(c.headSeq) +
                (c.headChain.empty() ? "" : ", " + c.headChain) +
                "\n(noted elsewhere, the head shows later that no entry up to it was rewritten)\n" +
                (o.trailHead.empty() ? "" : "it holds the head noted, entry " + shown(o.trailHead.substr(0, o.trailHead.find(':'))) +
                                                ", unchanged\n"));
        return kExitOk;
    }
    // The list may hold fewer problems than were found, and moreProblems counts the rest: 20
    // listed and 5 more are told as 25 changes.
    const long long problems = static_cast<long long>(c.problems.size()) + c.moreProblems;
    std::string t = "the trail is NOT whole: " + std::to_string(problems) + (problems == 1 ? " change" : " changes") +
                    " made outside the tool (" + what + notes + ")\n";
    for (const std::string& p : c.problems) t += "  " + shown(p) + "\n";
    if (c.moreProblems) t += "  and " + std::to_string(c.moreProblems) + " more\n";
    out(t);
    return kExitJobFailed;
}

}  // namespace cli
