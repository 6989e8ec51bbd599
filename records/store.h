// Every board on record, and MAC address pools shared by many stations.
//
// A record is written when a job begins (result "running") and completed
// when it ends: when, where (station, port, device and its USB serial
// number), what (command, image and its SHA-256, each bank's CRC, the MAC
// address, the board's own serial number), and how it went (result, the
// failing step with what was sent, what came back and what was expected).
//
// The database is where "once" is kept. An address is taken from a pool in
// one transaction that also writes the board's record, before anything is
// sent. Every address that ever left a pool is in the addresses table once
// (its key), whatever the pool, and one whose write failed is spent; a pool
// never gives an address that a board's record already holds, nor (unless
// it was made so) a multicast, broadcast or all-zero one; pools never
// overlap. Each of these holds with several stations at once, on every
// kind of database.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/database.h"
#include "records/result.h"

namespace records {

struct Board {
    long long id = 0;
    std::string started, ended;  // UTC, "2026-12-15T12:00:00.123Z"
    std::string station, port, device, usbSerial, command;
    std::string serial;  // the board's own serial number (a label, a barcode), when given
    std::string imageName, imageFormat, imageSha256;
    long long imageSize = -1;
    std::string bankCrcs;  // "40:1A2B 41:3C4D"
    std::string mac;       // "02:00:5E:10:00:01"
    std::string pool;      // the pool the address came from, if any
    std::string result = "running";  // running, ok, failed, interrupted, differs
    std::string failedStep, sent, received, expected, hint;
    long long durationMs = 0;
    std::string toolVersion;
    std::string owner;  // the process that writes it, "host/pid" (this one's when empty)
    std::string job, jobRevision, part;  // the released job it ran, when it ran one
    std::string stepTimes;  // where its time went (records/step_times.h), "" before its job ran
    // Not a column: the address was written and verified on the board (bank
    // 45's CRC matched) whatever came after, so that a job that failed later
    // leaves its address "on-board", for the same board's next attempt.
    bool macOnBoard = false;
};

// "host/pid" of this process, as its records name their owner.
std::string OwnerOfThisProcess();

struct PoolInfo {
    std::string name, first, last;
    bool allowAny = false;  // made with --allow-any-mac: every address of the range is given
    long long used = 0;     // written and verified
    long long spent = 0;    // taken and lost (a failed write, a stopped job), or known given elsewhere
    long long writing = 0;  // taken by a job that has not ended (or whose process died)
    long long free = 0;     // still to be given
};

// A board under its serial number, by its attempts that a query finds.
struct Unit {
    std::string firstStarted, firstResult;  // its first attempt's start (UTC text) and result
    std::string lastResult;                 // its last attempt's result
    long long attempts = 0;
};

// A board under its serial number with every attempt on record, wherever and
// whenever it was made, up to a report's end: what a report of a cut
// (a period, a station, a port) needs to know of its boards' other attempts.
struct BoardAttempts {
    struct Attempt {
        std::string started;  // UTC text
        std::string result;
        // "" when the query holds only a period and commands: its rows are
        // then read from the boards_unit index alone, not the table.
        std::string station, port, failedStep;
        bool inCut = false;  // the attempt matches the query (its period and filters)
    };
    std::string serial;
    std::vector<Attempt> attempts;  // in order of their start
};

// A job as released: what a station runs under its name, as an engineer
// packed it. A released revision never changes; retiring it ends its runs.
struct Job {
    std::string name, revision, part;
    std::string imageName;    // the image file's name, as the job names it
    std::string imageSha256;  // of the image file, as released
    std::string image;        // the image file's bytes (read by findJob only)
    std::string content;      // the job file's text
    std::string released, releasedBy, releasedOn;  // when (UTC), who, from which machine
    std::string retired, retiredBy;                // "" while it may run
};

// What `records verify` found: the trail walked entry by entry, and the
// rows it names compared with what the trail took.
struct TrailCheck {
    long long entries = 0;    // trail entries walked
    long long records = 0;    // board records compared
    long long running = 0;    // records of jobs still running (the trail takes them when they end)
    long long older = 0;      // records from before the trail, which it does not hold
    long long headSeq = 0;    // the trail's last entry
    std::string headChain;    // ... and its chained SHA-256 (to note elsewhere)
    std::vector<std::string> problems;  // what was changed, removed or inserted, the first first
    long long moreProblems = 0;         // problems beyond those listed
    bool whole() const { return problems.empty(); }
};

// A scanned code that programmed no board: refused (by the station's
// routing or by its port) or lost (given to a port whose board never
// began), so that a shift's scans can be told after it.
struct Scan {
    long long id = 0;
    std::string at;        // UTC, "2026-12-15T12:00:00.123Z" (now when empty)
    std::string station;   // the station that read it
    std::string port;      // the port it reached, "" for none
    std::string code;      // as scanned: control characters escaped, a code too long cut (kept as recorded)
    std::string outcome;   // "refused" or "lost"
    std::string reason;    // why, a short word ("no port waits") or the port's own sentence
};

struct Query {
    std::string mac, port, station, result;
    std::string since, until;  // UTC text, "2026-12-15T08:00"; until excluded
    std::string serial;
    std::string image;         // the image's name or SHA-256
    std::string pool;          // the pool its address came from
    std::string job, part;     // the released job it ran, its part number
    std::vector<std::string> commands;  // records of these commands only (none: every one)
    long long id = 0;          // the record with this number only (0: any)
    long limit = 1000;         // the latest this many; 0 for all
};

class Store {
public:
    // The store at `where` in *store; its schema is made or brought up to
    // date. Every operation below says how it went in a Result; what it
    // reads comes back through its pointers.
    static Result Open(const Location& where, std::unique_ptr<Store>* store);
    // The same for a name as the user gives it (see Locate).
    static Result Open(const std::string& where, std::unique_ptr<Store>* store);

    explicit Store(std::unique_ptr<Database> db) : db_(std::move(db)) {}
    // A second store on the same database, a connection of its own (for
    // work beside this one's, on another thread).
    Result openAnother(std::unique_ptr<Store>* out) const;
    const Database& database() const { return *db_; }
    int schemaVersion() const { return version_; }

    // Writes a new record (id set).
    Result begin(Board* b);
    // Completes it: end, result, failure, CRCs; the pool address's state.
    Result finish(const Board& b);
    // Takes the next free address of `pool` and writes the board's record
    // with it, in one transaction (b->mac, b->pool, b->id set). A board
    // given again under its serial number (b->serial) whose latest attempt
    // failed after its address from this pool was verified on it gets that
    // address once more (*again set), when no other board's record holds it.
    Result takeAddress(const std::string& pool, Board* b, bool* again = nullptr);

    // A new pool FIRST..LAST: refused when the name is taken, the range
    // overlaps another pool, or (unless allowAny) holds a multicast,
    // broadcast or all-zero address. Addresses of the range that boards'
    // records hold already are spent. With onlyCheck, nothing is written.
    Result addPool(const std::string& name, const std::string& first, const std::string& last, bool allowAny,
                   bool onlyCheck = false);
    Result listPools(std::vector<PoolInfo>* out);
    Result freeAddresses(const std::string& pool, long long* count);
    // An address known to be given already (a series file's journal lists
    // it): never given again by any pool. Kept with `pool`, as `reason`.
    Result spend(const std::string& pool, const std::string& mac, const std::string& reason);
    // The latest records that match, oldest first; *more when the limit
    // left some out.
    Result history(const Query& q, std::vector<Board>* out, bool* more = nullptr);
    // Every record that matches with only what a report counts (no id, no
    // address, and for its serial number "s" when it has one), in no set
    // order, handed to `take` one at a time: none is kept, the record
    // passed is reused. The query's limit is not applied.
    Result eachRecord(const Query& q, const std::function<void(const Board&)>& take);
    // Every board with a serial number among the records that match, by
    // its first and last attempt, one at a time, in no set order.
    Result eachUnit(const Query& q, const std::function<void(const Unit&)>& take);
    // Every board with a serial number and an attempt among the records that
    // match, with all its attempts on record (of the query's commands) that
    // began before the query's until (all of them without one), each marked
    // whether it matches; one board at a time, in no set order.
    Result eachBoardAttempts(const Query& q, const std::function<void(const BoardAttempts&)>& take);
    // Every address that left a pool in [since, until) (UTC text; "" for no
    // bound): the pool and when its first record began, one at a time. An
    // address a board took again on its next attempt left the pool once.
    Result eachAddressTaken(const std::string& since, const std::string& until,
                            const std::function<void(const std::string& pool, const std::string& started)>& take);
    // Runs `body` in a transaction that reads: every query in it sees the
    // records as they were at its start.
    Result reading(const std::function<Result()>& body);
    // What the records hold, to say why a search found nothing: the first
    // and last start (UTC text, "" when there are none) and whether any
    // record has the query's station, port, image (name or SHA-256) and
    // pool, each on its own; the names it knows where one is not known.
    struct Known {
        std::string first, last;
        bool station = true, port = true, image = true, pool = true, job = true, part = true;
        std::vector<std::string> stations, ports, pools;  // filled for a filter that is not known
    };
    Result known(const Query& q, Known* out);
    // On a server: what in its replication settings could lose a taken
    // address when it fails over ("" when nothing): synchronous_commit off,
    // or standbys of which none is synchronous.
    Result replicationWarning(std::string* warning);
    // Is the database there? Reconnects when the connection was lost.
    Result ping();
    // Closes the records of `station` still "running" whose process, on this
    // machine, is gone (killed, crashed) as interrupted: their addresses
    // count as spent. *closed says how many.
    Result closeOrphans(const std::string& station, int* closed);

    // Stores a job as released (released, releasedBy and releasedOn set
    // here): refused when its name and revision were released before.
    Result releaseJob(Job* job);
    // Every released revision of every job (without its image's bytes), by
    // name and release.
    Result listJobs(std::vector<Job>* out);
    // The latest released revision of `name`, with its image's bytes;
    // refused when no job has the name.
    Result findJob(const std::string& name, Job* out);
    // Whether a job's revision in the database is the row its latest trail
    // entry took (its image's bytes included): *changed says what differs
    // ("" when it is as released or retired).
    Result jobAsTrailed(const std::string& name, const std::string& revision, std::string* changed);
    // Retires every revision of `name` still released; *out says which
    // (the latest). Refused when none is.
    Result retireJob(const std::string& name, Job* out);
    // Whether a job's revision was retired: *retired says when and by whom
    // ("" while it runs).
    Result jobRetired(const std::string& name, const std::string& revision, std::string* retired);
    // How many boards passed under a job's revision.
    Result passedUnder(const std::string& job, const std::string& revision, long long* count);

    // Walks the trail and compares each record, job and pool with what the
    // trail took of it. A period (since, until) walks only the entries and
    // records of that period. With onlyChain, the entries alone: whether
    // each follows from the one before, none missing (a report's look; the
    // rows are not read).
    // A board's unit report could not be written (why): its record says
    // so until unitReportWritten() (each record once, the latest why).
    Result unitReportPending(long long id, const std::string& station, const std::string& why);
    Result unitReportWritten(long long id);
    // The records whose unit reports are pending, of `station` ("" for
    // every station): their numbers and why, the oldest first.
    Result pendingUnitReports(const std::string& station, std::vector<std::pair<long long, std::string>>* out);
    Result verifyTrail(const Query& period, TrailCheck* out, bool onlyChain = false);
    // The trail's head: its last entry's number and chain (0 and "" for an
    // empty trail).
    Result trailHead(long long* seq, std::string* chain);
    // Whether the trail holds entry `seq` with the chain `chain`: *held "" when
    // it does, else what differs.
    Result holdsEntry(long long seq, const std::string& chain, std::string* differs);

    // A refused or lost scan, on record (id set; at set when it was empty).
    Result recordScan(Scan* scan);
    // The latest refused and lost scans that match the query's station,
    // port, serial (the code), since and until, oldest first; *more when
    // its limit left some out.
    Result scans(const Query& q, std::vector<Scan>* out, bool* more = nullptr);

    // "2026-12-15T12:00:00.123Z", now.
    static std::string Now();

private:
    Result migrate();
    // The database's server does the writes itself (PostgreSQL): the store
    // calls its functions, which alone may write the tables.
    bool serverSide() const { return db_->kind() == Database::Kind::Postgres && version_ >= 8; }
    // One of the server's functions, in a transaction of its own (the
    // connection made anew when the server closed it); its rows in *rows.
    Result call(const std::string& function, const std::vector<Value>& args, std::vector<Row>* rows = nullptr);
    // A failed statement's reason, typed as the database's last failure was.
    Result failed(const std::string& why) const;
    std::unique_ptr<Database> db_;
    int version_ = 0;
    Location where_;  // where it was opened
};

}  // namespace records
