// Every board on record, and MAC address pools shared by many stations.
//
// A record is written when a job begins (result "running") and completed
// when it ends: when, where (station, port, device and its USB serial
// number), what (command, image and its SHA-256, each bank's CRC, the MAC
// address), and how it went (result, the failing step with what was sent,
// what came back and what was expected). An address is taken from a pool in
// one transaction that also writes the board's record, before anything is
// sent; an address is given at most once across all pools (the database
// holds each address once), and one whose write failed is spent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "records/database.h"

namespace records {

struct Board {
    long long id = 0;
    std::string started, ended;  // UTC, "2026-12-15T12:00:00.123Z"
    std::string station, port, device, usbSerial, command;
    std::string imageName, imageFormat, imageSha256;
    long long imageSize = -1;
    std::string bankCrcs;  // "40:1A2B 41:3C4D"
    std::string mac;       // "02:00:5E:10:00:01"
    std::string pool;      // the pool the address came from, if any
    std::string result = "running";  // running, ok, failed, interrupted, differs
    std::string failedStep, sent, received, expected, hint;
    long long durationMs = 0;
    std::string toolVersion;
};

struct PoolInfo {
    std::string name, first, last;
    long long used = 0;   // written and verified
    long long spent = 0;  // taken and lost (a failed write, a stopped job)
    long long free = 0;
};

struct Query {
    std::string mac, port, station, result, since;  // "" for any
    long limit = 1000;
};

class Store {
public:
    // The store named `where`: "postgresql://..." (or "postgres://...") for a
    // server, else a SQLite file. Its schema is made or brought up to date.
    static std::unique_ptr<Store> Open(const std::string& where, std::string* why);
    // The default: records.db in the user's data folder.
    static std::string DefaultPath();

    explicit Store(std::unique_ptr<Database> db) : db_(std::move(db)) {}
    const Database& database() const { return *db_; }
    int schemaVersion() const { return version_; }

    // Writes a new record (id set).
    bool begin(Board* b, std::string* why);
    // Completes it: end, result, failure, CRCs; the pool address's state.
    bool finish(const Board& b, std::string* why);
    // Takes the next free address of `pool` and writes the board's record
    // with it, in one transaction (b->mac, b->pool, b->id set).
    bool takeAddress(const std::string& pool, Board* b, std::string* why);

    // A new pool FIRST..LAST: refused when the name is taken or the range
    // overlaps another pool. With onlyCheck, nothing is written.
    bool addPool(const std::string& name, const std::string& first, const std::string& last, bool allowAny,
                 std::string* why, bool onlyCheck = false);
    bool listPools(std::vector<PoolInfo>* out, std::string* why);
    bool freeAddresses(const std::string& pool, long long* count, std::string* why);
    // An address of a pool known to be given already (imported): never given again.
    bool spend(const std::string& pool, const std::string& mac, const std::string& why_, std::string* why);
    bool history(const Query& q, std::vector<Board>* out, std::string* why);
    bool ping(std::string* why) { return db_->ping(why); }

    // "2026-12-15T12:00:00.123Z", now.
    static std::string Now();

private:
    bool migrate(std::string* why);
    std::unique_ptr<Database> db_;
    int version_ = 0;
};

}  // namespace records
