#include "records/store.h"

#include <cctype>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "jobs/mac_address.h"
#include "platform/clock/wall_time.h"
#include "platform/os/process.h"
#include "platform/os/system.h"
#include "records/columns.h"

namespace records {
namespace {

constexpr int kSchemaVersion = 8;
constexpr long long kPgLockKey = 0x7665736B;      // serialises schema changes between stations
constexpr long long kPgPoolLockKey = 0x7665736C;  // serialises the making of pools between stations
constexpr int kServerSideVersion = 8;  // from this version on, a PostgreSQL server does every write

std::string macText(uint64_t v) { return jobs::formatMac(jobs::macFromNumber(v)); }

// The schema, one version after the other; each step runs once, in a
// transaction, and raises schema_version.
std::vector<std::string> steps(Database::Kind kind) {
    const bool pg = kind == Database::Kind::Postgres;
    const std::string id = pg ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
    const std::string integer = pg ? "BIGINT" : "INTEGER";
    return {
        // 1: boards, pools, addresses.
        "CREATE TABLE boards (id " + id +
            ", started TEXT NOT NULL, ended TEXT, station TEXT NOT NULL, port TEXT NOT NULL, device TEXT,"
            " usb_serial TEXT, command TEXT NOT NULL, image_name TEXT, image_format TEXT, image_size " + integer +
            ", image_sha256 TEXT, bank_crcs TEXT, mac TEXT, pool TEXT, result TEXT NOT NULL, failed_step TEXT,"
            " failure_sent TEXT, failure_received TEXT, failure_expected TEXT, failure_hint TEXT, duration_ms " +
            integer + ", tool_version TEXT NOT NULL);"
            "CREATE INDEX boards_mac ON boards (mac);"
            "CREATE INDEX boards_started ON boards (started);"
            "CREATE TABLE pools (name TEXT PRIMARY KEY, first_mac " + integer + " NOT NULL, last_mac " + integer +
            " NOT NULL, next_mac " + integer + " NOT NULL);"
            "CREATE TABLE addresses (mac " + integer + " PRIMARY KEY, pool TEXT NOT NULL REFERENCES pools (name),"
            " state TEXT NOT NULL, board_id " + integer + ", taken TEXT NOT NULL);",
        // 2: a pool made to give any address; the board's own serial number.
        "ALTER TABLE pools ADD COLUMN allow_any INTEGER NOT NULL DEFAULT 0;"
        "ALTER TABLE boards ADD COLUMN serial TEXT;"
        "CREATE INDEX boards_serial ON boards (serial);",
        // 3: the process that writes a record ("host/pid"), so that a record
        // whose process died can be closed.
        "ALTER TABLE boards ADD COLUMN owner TEXT;",
        // 4: a board's attempts in order, read without the table: a report
        // finds each board's first and last attempt by walking it.
        "CREATE INDEX boards_unit ON boards (serial, started, result, command);",
        // 5: released jobs and the job each record ran; the trail, each
        // entry chained with the one before it, and its head (the last
        // entry, and the last record from before the trail).
        "CREATE TABLE jobs (name TEXT NOT NULL, revision TEXT NOT NULL, part TEXT NOT NULL, image_name TEXT NOT NULL,"
        " image_sha256 TEXT NOT NULL, image_data TEXT NOT NULL, content TEXT NOT NULL, released TEXT NOT NULL,"
        " released_by TEXT NOT NULL, released_on TEXT NOT NULL, retired TEXT, retired_by TEXT,"
        " PRIMARY KEY (name, revision));"
        "ALTER TABLE boards ADD COLUMN job TEXT;"
        "ALTER TABLE boards ADD COLUMN job_revision TEXT;"
        "ALTER TABLE boards ADD COLUMN part TEXT;"
        "CREATE INDEX boards_job ON boards (job, job_revision, result);"
        "ALTER TABLE boards ADD COLUMN step_ms TEXT;"
        "CREATE TABLE trail (seq " + integer + " PRIMARY KEY, at TEXT NOT NULL, kind TEXT NOT NULL,"
        " subject TEXT NOT NULL, digest TEXT NOT NULL, chain TEXT NOT NULL);"
        "CREATE INDEX trail_at ON trail (at);"
        "CREATE INDEX trail_subject ON trail (kind, subject);"
        "CREATE TABLE trail_head (one INTEGER PRIMARY KEY, seq " + integer + " NOT NULL, chain TEXT NOT NULL,"
        " before_trail " + integer + " NOT NULL);"
        "INSERT INTO trail_head (one, seq, chain, before_trail) SELECT 1, 0, '', COALESCE(MAX(id), 0) FROM boards",
        // 6: the unit reports that could not be written yet, a row a record
        // until its report is written (the record itself stays as completed).
        "CREATE TABLE unit_reports (board_id " + integer + " PRIMARY KEY, station TEXT NOT NULL, since TEXT NOT NULL,"
        " why TEXT NOT NULL)",
        // 7: scanned codes that programmed no board (refused, or lost on
        // their way to a port), beside the boards (records/scans.cpp).
        ScansStep(kind),
        // 8: the login that began a record (the server's; on PostgreSQL the
        // server does every write, as ServerSideSql makes it).
        "ALTER TABLE boards ADD COLUMN login TEXT;"
        // What came before the trail, besides the records (before_trail): the
        // pools an upgrade from before it found, which the trail notes.
        "ALTER TABLE trail_head ADD COLUMN before_pools TEXT",
    };
}

// The statements of a step, one at a time (the interface takes one each).
std::vector<std::string> statements(const std::string& script) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < script.size()) {
        size_t end = script.find(';', at);
        if (end == std::string::npos) end = script.size();
        if (end > at) out.push_back(script.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

const char kBoardColumns[] =
    "id, started, ended, station, port, device, usb_serial, command, image_name, image_format, image_size,"
    " image_sha256, bank_crcs, mac, pool, result, failed_step, failure_sent, failure_received, failure_expected,"
    " failure_hint, duration_ms, tool_version, serial, job, job_revision, part, step_ms";

Value text(const std::string& s) { return TextOrNull(s); }
Value required(const std::string& s) { return RequiredText(s); }

// The bytes of a failing exchange are whatever the target sent: a zero byte
// or bytes that are not UTF-8 would be cut off or refused by a text column.
// They are kept as text that reads as the exchange did: printable ASCII, CR,
// LF and tab as they are, every other byte and '%' itself as %XX.
std::string encodeBytes(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if ((c >= 0x20 && c < 0x7F && c != '%') || c == '\r' || c == '\n' || c == '\t') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string decodeBytes(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

Board fromRow(const Row& r) {
    Board b;
    size_t i = 0;
    auto s = [&] { return r[i++].text; };
    b.id = r[i++].asInt();
    b.started = s(), b.ended = s(), b.station = s(), b.port = s(), b.device = s(), b.usbSerial = s();
    b.command = s(), b.imageName = s(), b.imageFormat = s();
    b.imageSize = r[i].null ? -1 : r[i].asInt();
    ++i;
    b.imageSha256 = s(), b.bankCrcs = s(), b.mac = s(), b.pool = s(), b.result = s(), b.failedStep = s();
    b.sent = decodeBytes(s()), b.received = decodeBytes(s()), b.expected = s(), b.hint = s();
    b.durationMs = r[i++].asInt();
    b.toolVersion = s();
    b.serial = s();
    b.job = s(), b.jobRevision = s(), b.part = s();
    b.stepTimes = s();
    return b;
}

std::vector<Value> insertValues(const Board& b) {
    return {required(b.started),  text(b.ended),       required(b.station), required(b.port),
            text(b.device),       text(b.usbSerial),   required(b.command), text(b.imageName),
            text(b.imageFormat),  b.imageSize < 0 ? Value::none() : Value::of(b.imageSize),
            text(b.imageSha256),  text(b.bankCrcs),    text(b.mac),         text(b.pool),
            required(b.result),   text(b.toolVersion.empty() ? "unknown" : b.toolVersion), text(b.serial),
            text(b.owner.empty() ? OwnerOfThisProcess() : b.owner), text(b.job), text(b.jobRevision), text(b.part)};
}

const char kInsert[] =
    "INSERT INTO boards (started, ended, station, port, device, usb_serial, command, image_name, image_format,"
    " image_size, image_sha256, bank_crcs, mac, pool, result, tool_version, serial, owner, job, job_revision, part)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id";

// Inserts a board's record and gives it its number.
bool insertBoard(Database& db, Board* b, std::string* why) {
    std::vector<Row> rows;
    if (!db.exec(kInsert, insertValues(*b), &rows, why)) return false;
    // A driver that runs an insert as a statement without rows (SQLite's
    // ODBC driver) leaves the number to be asked for, on the same connection.
    if (rows.empty() && db.kind() == Database::Kind::Sqlite &&
        !db.exec("SELECT last_insert_rowid()", {}, &rows, why))
        return false;
    if (rows.empty() || rows[0].empty() || rows[0][0].asInt() <= 0) {
        *why = db.name() + ": the database gave the new record no number";
        return false;
    }
    b->id = rows[0][0].asInt();
    return true;
}

// An address the addresses table holds once, whatever the pool: a second
// insert of it changes nothing.
std::string insertAddress(Database::Kind kind) {
    return kind == Database::Kind::Postgres
               ? "INSERT INTO addresses (mac, pool, state, board_id, taken) VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING"
               : "INSERT OR IGNORE INTO addresses (mac, pool, state, board_id, taken) VALUES (?, ?, ?, ?, ?)";
}

// An upgrade notes in the trail what came before it: the last record from
// before it and, from a database made before the trail, its pools. The
// entry (kind "head") chains them with the rest, so that a change to them
// shows like any other.
bool noteBeforeTrail(Database& db, int from, std::string* why) {
    std::vector<Row> rows;
    std::string pools;
    if (from < 5) {
        if (!db.exec("SELECT name FROM pools ORDER BY name", {}, &rows, why)) return false;
        for (const Row& r : rows) pools += (pools.empty() ? "" : "\n") + r[0].text;
        rows.clear();
        if (!pools.empty() && !db.exec("UPDATE trail_head SET before_pools = ? WHERE one = 1", {RequiredText(pools)},
                                       nullptr, why))
            return false;
    }
    if (!db.exec("SELECT before_trail FROM trail_head WHERE one = 1", {}, &rows, why)) return false;
    const bool any = !pools.empty() || (!rows.empty() && rows[0][0].asInt() > 0);
    return !any || AppendTrail(db, "head", "schema " + std::to_string(kSchemaVersion), why);
}

// A record's columns as the server's functions take them (vesk_insert_board).
std::vector<Value> serverBoardValues(const Board& b) {
    return {required(b.started),   required(b.station),   required(b.port),        text(b.device),
            text(b.usbSerial),     required(b.command),   text(b.imageName),       text(b.imageFormat),
            b.imageSize < 0 ? Value::none() : Value::of(b.imageSize),             text(b.imageSha256),
            text(b.toolVersion.empty() ? "unknown" : b.toolVersion),              text(b.serial),
            text(b.owner.empty() ? OwnerOfThisProcess() : b.owner),               text(b.job),
            text(b.jobRevision),   text(b.part)};
}

std::string noPool(const std::string& pool, const Database& db) {
    return "there is no MAC address pool \"" + pool + "\" in " + db.name() + " (vesk-cli pool list)";
}

}  // namespace

std::string Store::Now() { return platform::utcNow(true); }

Result Store::Open(const std::string& where, std::unique_ptr<Store>* store) { return Open(Locate(where), store); }

Result Store::Open(const Location& where, std::unique_ptr<Store>* out) {
    out->reset();
    std::unique_ptr<Database> db;
    std::string why;
    bool unavailable = false;
    switch (where.kind) {
        case Location::Kind::None: return Result::Refused("no record database (--db none)");
        case Location::Kind::Refused: return Result::Refused(where.why);
        case Location::Kind::Sqlite: db = OpenSqlite(where.target, &why, &unavailable); break;
        case Location::Kind::Postgres: db = OpenPostgres(where.target, &why, &unavailable); break;
        case Location::Kind::Odbc: db = OpenOdbc(where.target, &why, &unavailable); break;
    }
    if (!db) return unavailable ? Result::Unavailable(why) : Result::Refused(why);
    auto store = std::make_unique<Store>(std::move(db));
    store->where_ = where;
    const Result r = store->migrate();
    if (r.ok()) *out = std::move(store);
    return r;
}

Result Store::openAnother(std::unique_ptr<Store>* out) const {
    if (where_.kind == Location::Kind::None) return Result::Refused(db_->name() + ": not opened by its location");
    return Open(where_, out);
}

Result Store::failed(const std::string& why) const {
    return db_->unavailable() ? Result::Unavailable(why) : Result::Refused(why);
}

Result Store::call(const std::string& function, const std::vector<Value>& args, std::vector<Row>* rows) {
    std::string why;
    if (!db_->beginWrite(&why)) return failed(why);
    if (!db_->exec("SELECT * FROM " + function + "(" + marks(args.size()) + ")", args, rows, &why))
        return db_->rollback(), failed(why);
    return db_->commit(&why) ? Result::Ok() : failed(why);
}

Result Store::replicationWarning(std::string* warning) {
    warning->clear();
    if (db_->kind() != Database::Kind::Postgres) return Result::Ok();
    std::string why;
    std::vector<Row> rows;
    if (!db_->exec("SELECT current_setting('synchronous_commit'), current_setting('synchronous_standby_names'),"
                   " (SELECT COUNT(*) FROM pg_stat_replication)",
                   {}, &rows, &why))
        return failed(why);
    if (rows.empty()) return Result::Ok();
    const std::string commit = rows[0][0].text, names = rows[0][1].text;
    if (commit == "off" || commit == "local")
        *warning = "synchronous_commit is " + commit + " on " + db_->name() +
                   ": a server that fails can lose addresses it gave (docs/records.md, \"Replication\")";
    else if (rows[0][2].asInt() > 0 && names.empty())
        *warning = db_->name() + " has standbys and none is synchronous (synchronous_standby_names is empty): a"
                   " failover to one can lose addresses it gave (docs/records.md, \"Replication\")";
    return Result::Ok();
}

Result Store::ping() {
    std::string why;
    return db_->ping(&why) ? Result::Ok() : failed(why);
}

Result Store::migrate() {
    std::string why;
    Database& db = *db_;
    const bool pg = db.kind() == Database::Kind::Postgres;
    // A schema that is up to date (the common case) costs one read and no lock.
    {
        std::vector<Row> rows;
        std::string ignored;
        if (db.exec("SELECT version FROM schema_version", {}, &rows, &ignored) && !rows.empty() &&
            rows[0][0].asInt() == kSchemaVersion) {
            version_ = kSchemaVersion;
            return Result::Ok();
        }
        if (db.unavailable()) return Result::Unavailable(ignored);
    }
    if (!db.beginWrite(&why)) return failed(why);
    // One station at a time changes the schema.
    if (pg && !db.exec("SELECT pg_advisory_xact_lock(" + std::to_string(kPgLockKey) + ")", {}, nullptr, &why))
        return db.rollback(), failed(why);
    std::vector<Row> rows;
    if (!db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {}, nullptr, &why) ||
        !db.exec("SELECT version FROM schema_version", {}, &rows, &why))
        return db.rollback(), failed(why);
    version_ = rows.empty() ? 0 : static_cast<int>(rows[0][0].asInt());
    if (version_ > kSchemaVersion) {
        db.rollback();
        return Result::Refused(db.name() + " holds records of a newer version of the tool (schema " +
                               std::to_string(version_) + "; this one knows up to " + std::to_string(kSchemaVersion) +
                               ")");
    }
    const int from = version_;
    const auto all = steps(db.kind());
    for (int v = version_; v < kSchemaVersion; ++v) {
        std::vector<std::string> step = statements(all[static_cast<size_t>(v)]);
        if (pg && v + 1 == kServerSideVersion) {
            rows.clear();
            if (!db.exec("SELECT current_schema()", {}, &rows, &why)) return db.rollback(), failed(why);
            if (rows.empty() || rows[0][0].null) return db.rollback(), Result::Refused(db.name() + ": no schema to make the tables in");
            for (std::string& s : ServerSideSql(rows[0][0].text, kPgPoolLockKey)) step.push_back(std::move(s));
        }
        for (const std::string& s : step)
            if (!db.exec(s, {}, nullptr, &why)) return db.rollback(), failed(why);
    }
    if (from > 0 && from < kServerSideVersion && !noteBeforeTrail(db, from, &why)) return db.rollback(), failed(why);
    if (version_ == 0 && !db.exec("INSERT INTO schema_version (version) VALUES (?)", {Value::of(kSchemaVersion)},
                                   nullptr, &why))
        return db.rollback(), failed(why);
    if (version_ > 0 && version_ < kSchemaVersion &&
        !db.exec("UPDATE schema_version SET version = ?", {Value::of(kSchemaVersion)}, nullptr, &why))
        return db.rollback(), failed(why);
    version_ = kSchemaVersion;
    return db.commit(&why) ? Result::Ok() : failed(why);
}

namespace {

// An address whose job did not pass although the address was verified on
// the board: spent, unless the same board comes back for another attempt.
constexpr const char* kOnBoard = "on-board";

std::string addressState(const Board& b) {
    return b.result != "ok" && b.result != "running" && b.macOnBoard ? kOnBoard : b.result;
}

// The address from `pool` that the board with this serial number holds from
// its latest attempt, when that attempt failed after the address was
// verified on the board and no other board's record holds it; "" otherwise.
bool addressOnBoard(Database& db, const std::string& pool, const std::string& serial, std::string* mac,
                    std::string* why) {
    mac->clear();
    if (serial.empty()) return true;
    std::vector<Row> rows;
    if (!db.exec("SELECT id, mac FROM boards WHERE serial = ? AND mac IS NOT NULL AND mac <> ''"
                 " ORDER BY id DESC LIMIT 1",
                 {required(serial)}, &rows, why))
        return false;
    if (rows.empty()) return true;
    const long long latest = rows[0][0].asInt();
    const std::string address = rows[0][1].text;
    const auto parsed = jobs::parseMac(address);
    if (!parsed) return true;
    rows.clear();
    if (!db.exec("SELECT 1 FROM addresses WHERE mac = ? AND pool = ? AND board_id = ? AND state = ?",
                 {Value::of(static_cast<long long>(jobs::macToNumber(*parsed))), required(pool), Value::of(latest),
                  Value::of(std::string(kOnBoard))},
                 &rows, why))
        return false;
    if (rows.empty()) return true;
    rows.clear();
    if (!db.exec("SELECT 1 FROM boards WHERE mac = ? AND (serial IS NULL OR serial <> ?) LIMIT 1",
                 {required(address), required(serial)}, &rows, why))
        return false;
    if (rows.empty()) *mac = address;
    return true;
}

}  // namespace

std::string OwnerOfThisProcess() { return platform::hostName() + "/" + std::to_string(platform::processId()); }

Result Store::closeOrphans(const std::string& station, int* closed) {
    std::string why;
    *closed = 0;
    std::vector<Row> rows;
    if (!db_->exec("SELECT id, owner FROM boards WHERE result = ? AND station = ?",
                   {Value::of(std::string("running")), required(station)}, &rows, &why))
        return failed(why);
    const std::string host = platform::hostName() + "/";
    for (const Row& r : rows) {
        const std::string owner = r[1].null ? "" : r[1].text;
        if (owner.compare(0, host.size(), host) != 0) continue;  // another machine's, or from before owners
        const long pid = std::atol(owner.c_str() + host.size());
        if (pid <= 0 || pid == platform::processId() || platform::processAlive(pid)) continue;
        const std::string hint = "its process (" + owner + ") ended before the record was completed";
        if (serverSide()) {
            std::vector<Row> done;
            if (Result c = call("vesk_close_orphan", {Value::of(r[0].asInt()), text(hint)}, &done); !c.ok()) return c;
            if (!done.empty() && done[0][0].asInt() == 1) ++*closed;
            continue;
        }
        if (!db_->beginWrite(&why)) return failed(why);
        const bool ok =
            db_->exec("UPDATE boards SET result = ?, ended = ?, failure_hint = ? WHERE id = ? AND result = ?",
                      {Value::of(std::string("interrupted")), required(Now()),
                       text(hint),
                       Value::of(r[0].asInt()), Value::of(std::string("running"))},
                      nullptr, &why) &&
            db_->exec("UPDATE addresses SET state = ? WHERE board_id = ? AND state = ?",
                      {Value::of(std::string("interrupted")), Value::of(r[0].asInt()), Value::of(std::string("taken"))},
                      nullptr, &why) &&
            AppendTrail(*db_, "board", std::to_string(r[0].asInt()), &why);
        if (!ok) return db_->rollback(), failed(why);
        if (!db_->commit(&why)) return failed(why);
        ++*closed;
    }
    return Result::Ok();
}

Result Store::begin(Board* b) {
    std::string why;
    if (serverSide()) {
        std::vector<Value> args = serverBoardValues(*b);
        args.push_back(text(b->mac));
        std::vector<Row> rows;
        if (Result r = call("vesk_begin_board", args, &rows); !r.ok()) return r;
        if (rows.empty() || rows[0].empty() || rows[0][0].asInt() <= 0)
            return Result::Refused(db_->name() + ": the database gave the new record no number");
        b->id = rows[0][0].asInt();
        return Result::Ok();
    }
    return insertBoard(*db_, b, &why) ? Result::Ok() : failed(why);
}

Result Store::finish(const Board& b) {
    std::string why;
    if (serverSide()) {
        const std::vector<Value> args = {Value::of(b.id), required(b.ended), required(b.result), text(b.bankCrcs),
                                         text(b.mac), text(b.failedStep), text(encodeBytes(b.sent)),
                                         text(encodeBytes(b.received)), text(b.expected), text(b.hint),
                                         Value::of(b.durationMs), text(b.stepTimes),
                                         Value::of(addressState(b) == kOnBoard ? 1LL : 0LL)};
        return call("vesk_finish_board", args);
    }
    if (!db_->beginWrite(&why)) return failed(why);
    const bool ok =
        db_->exec("UPDATE boards SET ended = ?, result = ?, bank_crcs = ?, mac = ?, failed_step = ?, failure_sent = ?,"
                  " failure_received = ?, failure_expected = ?, failure_hint = ?, duration_ms = ?, step_ms = ? WHERE id = ?",
                  {required(b.ended), required(b.result), text(b.bankCrcs), text(b.mac), text(b.failedStep),
                   text(encodeBytes(b.sent)), text(encodeBytes(b.received)), text(b.expected), text(b.hint),
                   Value::of(b.durationMs), text(b.stepTimes), Value::of(b.id)},
                  nullptr, &why) &&
        db_->exec("UPDATE addresses SET state = ? WHERE board_id = ?", {required(addressState(b)), Value::of(b.id)},
                  nullptr, &why) &&
        AppendTrail(*db_, "board", std::to_string(b.id), &why);
    if (!ok) return db_->rollback(), failed(why);
    return db_->commit(&why) ? Result::Ok() : failed(why);
}

Result Store::takeAddress(const std::string& pool, Board* b, bool* again) {
    std::string why;
    Database& db = *db_;
    const bool pg = db.kind() == Database::Kind::Postgres;
    if (again) *again = false;
    if (!db.beginWrite(&why)) return failed(why);
    std::vector<Row> rows;
    if (serverSide()) {
        // The server takes the address and writes the record, in the pool's
        // range, for a released job (an operator's).
        if (!db.exec("SELECT last_mac FROM pools WHERE name = ?", {required(pool)}, &rows, &why))
            return db.rollback(), failed(why);
        if (rows.empty()) return db.rollback(), Result::Refused(noPool(pool, db));
        const uint64_t last = static_cast<uint64_t>(rows[0][0].asInt());
        std::vector<Value> args = {required(pool)};
        for (Value& v : serverBoardValues(*b)) args.push_back(std::move(v));
        rows.clear();
        if (!db.exec("SELECT o_id, o_mac, o_again FROM vesk_take_address(" + marks(args.size()) + ")", args, &rows, &why))
            return db.rollback(), failed(why);
        if (rows.empty() || rows[0][0].asInt() <= 0) {
            db.rollback();
            return Result::Refused("the MAC address pool \"" + pool + "\" is used up (last " + macText(last) + ")");
        }
        if (!db.commit(&why)) return failed(why);
        b->id = rows[0][0].asInt();
        b->mac = rows[0][1].text;
        b->pool = pool;
        if (again) *again = rows[0][2].asInt() != 0;
        return Result::Ok();
    }
    if (!db.exec(std::string("SELECT next_mac, last_mac, allow_any FROM pools WHERE name = ?") + (pg ? " FOR UPDATE" : ""),
                 {required(pool)}, &rows, &why))
        return db.rollback(), failed(why);
    if (rows.empty()) {
        db.rollback();
        return Result::Refused(noPool(pool, db));
    }
    const std::string now = Now();
    std::string onBoard;
    if (!addressOnBoard(db, pool, b->serial, &onBoard, &why)) return db.rollback(), failed(why);
    if (!onBoard.empty()) {
        // The board holds this address from its failed attempt: it keeps it.
        b->mac = onBoard;
        b->pool = pool;
        const long long before = b->id;
        if (!insertBoard(db, b, &why) ||
            !db.exec("UPDATE addresses SET state = 'taken', board_id = ?, taken = ? WHERE mac = ? AND state = ?",
                     {Value::of(b->id), Value::of(now),
                      Value::of(static_cast<long long>(jobs::macToNumber(*jobs::parseMac(onBoard)))),
                      Value::of(std::string(kOnBoard))},
                     nullptr, &why))
            return b->id = before, db.rollback(), failed(why);
        if (!db.commit(&why)) return b->id = before, failed(why);
        if (again) *again = true;
        return Result::Ok();
    }
    const bool allowAny = rows[0][2].asInt() != 0;
    uint64_t next = static_cast<uint64_t>(rows[0][0].asInt());
    const uint64_t last = static_cast<uint64_t>(rows[0][1].asInt());
    // Passed over: an address that is not ordinary (unless the pool was made
    // to give any), one that left a pool before (imported as spent, or from
    // an overlap), and one that a board's record holds (written as typed, or
    // from a series file): that one is spent here, so that it shows.
    for (;; ++next) {
        if (!allowAny) next = jobs::nextOrdinary(next);
        if (next > last) {
            db.rollback();
            return Result::Refused("the MAC address pool \"" + pool + "\" is used up (last " + macText(last) + ")");
        }
        const Value mac = Value::of(static_cast<long long>(next));
        rows.clear();
        if (!db.exec("SELECT 1 FROM addresses WHERE mac = ?", {mac}, &rows, &why)) return db.rollback(), failed(why);
        if (!rows.empty()) continue;
        if (!db.exec("SELECT id FROM boards WHERE mac = ? LIMIT 1", {Value::of(macText(next))}, &rows, &why))
            return db.rollback(), failed(why);
        if (rows.empty()) break;
        if (!db.exec(insertAddress(db.kind()), {mac, required(pool), Value::of("on-record"), rows[0][0], Value::of(now)},
                     nullptr, &why))
            return db.rollback(), failed(why);
    }
    b->mac = macText(next);
    b->pool = pool;
    const long long before = b->id;
    if (!insertBoard(db, b, &why) ||
        !db.exec("INSERT INTO addresses (mac, pool, state, board_id, taken) VALUES (?, ?, 'taken', ?, ?)",
                 {Value::of(static_cast<long long>(next)), required(pool), Value::of(b->id), Value::of(now)},
                 nullptr, &why) ||
        !db.exec("UPDATE pools SET next_mac = ? WHERE name = ?", {Value::of(static_cast<long long>(next + 1)), required(pool)},
                 nullptr, &why))
        return b->id = before, db.rollback(), failed(why);
    if (!db.commit(&why)) return b->id = before, failed(why);
    return Result::Ok();
}

Result Store::addPool(const std::string& name, const std::string& first, const std::string& last, bool allowAny,
                       bool onlyCheck) {
    std::string why;
    const auto f = jobs::parseMac(first), l = jobs::parseMac(last);
    if (!f || !l) return Result::Refused(jobs::macRefusal(!f ? first : last));
    const uint64_t a = jobs::macToNumber(*f), z = jobs::macToNumber(*l);
    if (a > z)
        return Result::Refused("the pool's first address " + jobs::formatMac(*f) + " lies beyond its last " +
                               jobs::formatMac(*l));
    if (!allowAny) {
        if (const std::string odd = jobs::unusualInRange(a, z); !odd.empty())
            return Result::Refused("the range " + jobs::formatMac(*f) + " to " + jobs::formatMac(*l) +
                                   " holds an address a pool does not give: " + odd +
                                   "; --allow-any-mac makes such a pool all the same");
    }
    Database& db = *db_;
    if (!db.beginWrite(&why)) return failed(why);
    // One station at a time makes a pool, so that two overlapping ones can
    // never both pass the check (SQLite's write lock does the same there).
    if (db.kind() == Database::Kind::Postgres &&
        !db.exec("SELECT pg_advisory_xact_lock(" + std::to_string(kPgPoolLockKey) + ")", {}, nullptr, &why))
        return db.rollback(), failed(why);
    std::vector<Row> rows;
    const Value from = Value::of(static_cast<long long>(a)), to = Value::of(static_cast<long long>(z));
    if (!db.exec("SELECT name FROM pools WHERE name = ? OR (first_mac <= ? AND last_mac >= ?)",
                 {required(name), to, from}, &rows, &why))
        return db.rollback(), failed(why);
    if (!rows.empty()) {
        db.rollback();
        return Result::Refused(rows[0][0].text == name ? "a pool \"" + name + "\" exists already"
                                       : "the range overlaps the pool \"" + rows[0][0].text + "\"");
    }
    if (onlyCheck) return db.rollback(), Result::Ok();
    if (serverSide()) {
        if (!db.exec("SELECT vesk_add_pool(?, ?, ?, ?)", {required(name), from, to, Value::of(allowAny ? 1LL : 0LL)},
                     nullptr, &why))
            return db.rollback(), failed(why);
        return db.commit(&why) ? Result::Ok() : failed(why);
    }
    rows.clear();
    if (!db.exec("INSERT INTO pools (name, first_mac, last_mac, next_mac, allow_any) VALUES (?, ?, ?, ?, ?)",
                 {required(name), from, to, from, Value::of(allowAny ? 1LL : 0LL)}, nullptr, &why) ||
        !db.exec("SELECT DISTINCT mac FROM boards WHERE mac >= ? AND mac <= ?",
                 {Value::of(macText(a)), Value::of(macText(z))}, &rows, &why))
        return db.rollback(), failed(why);
    if (!AppendTrail(db, "pool", name, &why)) return db.rollback(), failed(why);
    // Addresses that boards hold already are spent from the start.
    const std::string now = Now();
    for (const Row& r : rows) {
        const auto m = jobs::parseMac(r[0].text);
        if (!m) continue;
        if (!db.exec(insertAddress(db.kind()),
                     {Value::of(static_cast<long long>(jobs::macToNumber(*m))), required(name), Value::of("on-record"),
                      Value::none(), Value::of(now)},
                     nullptr, &why))
            return db.rollback(), failed(why);
    }
    return db.commit(&why) ? Result::Ok() : failed(why);
}

Result Store::listPools(std::vector<PoolInfo>* out) {
    std::string why;
    std::vector<Row> rows;
    // Only the pool's own range counts: the addresses an imported series'
    // journal spent are kept with the pool but lie before it.
    if (!db_->exec("SELECT p.name, p.first_mac, p.last_mac, p.next_mac, p.allow_any,"
                   " (SELECT COUNT(*) FROM addresses a WHERE a.pool = p.name AND a.state = 'ok'"
                   "  AND a.mac >= p.first_mac AND a.mac <= p.last_mac),"
                   " (SELECT COUNT(*) FROM addresses a WHERE a.pool = p.name AND a.state = 'taken'"
                   "  AND a.mac >= p.first_mac AND a.mac <= p.last_mac),"
                   " (SELECT COUNT(*) FROM addresses a WHERE a.pool = p.name AND a.state NOT IN ('ok', 'taken')"
                   "  AND a.mac >= p.first_mac AND a.mac <= p.last_mac),"
                   " (SELECT COUNT(*) FROM addresses a WHERE a.mac >= p.next_mac AND a.mac <= p.last_mac)"
                   " FROM pools p ORDER BY p.name",
                   {}, &rows, &why))
        return failed(why);
    out->clear();
    for (const Row& r : rows) {
        PoolInfo p;
        p.name = r[0].text;
        const uint64_t last = static_cast<uint64_t>(r[2].asInt()), next = static_cast<uint64_t>(r[3].asInt());
        p.first = macText(static_cast<uint64_t>(r[1].asInt()));
        p.last = macText(last);
        p.allowAny = r[4].asInt() != 0;
        p.used = r[5].asInt();
        p.writing = r[6].asInt();
        p.spent = r[7].asInt();
        const uint64_t left = next > last ? 0 : p.allowAny ? last - next + 1 : jobs::ordinaryCount(next, last);
        p.free = std::max(0LL, static_cast<long long>(left) - r[8].asInt());
        out->push_back(p);
    }
    return Result::Ok();
}

Result Store::freeAddresses(const std::string& pool, long long* count) {
    std::vector<PoolInfo> pools;
    if (const Result r = listPools(&pools); !r.ok()) return r;
    for (const auto& p : pools) {
        if (p.name != pool) continue;
        *count = p.free;
        return Result::Ok();
    }
    return Result::Refused(noPool(pool, *db_));
}

Result Store::spend(const std::string& pool, const std::string& mac, const std::string& reason) {
    const auto m = jobs::parseMac(mac);
    if (!m) return Result::Refused(jobs::macRefusal(mac));
    std::string why;
    if (serverSide())
        return call("vesk_spend", {required(pool), Value::of(static_cast<long long>(jobs::macToNumber(*m))), required(reason)});
    return db_->exec(insertAddress(db_->kind()),
                     {Value::of(static_cast<long long>(jobs::macToNumber(*m))), required(pool), required(reason),
                      Value::none(), Value::of(Now())},
                     nullptr, &why)
               ? Result::Ok()
               : failed(why);
}

Result Store::known(const Query& q, Known* out) {
    std::string why;
    *out = Known{};
    std::vector<Row> rows;
    if (!db_->exec("SELECT MIN(started), MAX(started) FROM boards", {}, &rows, &why)) return failed(why);
    if (!rows.empty() && rows[0].size() == 2) {
        out->first = rows[0][0].text;
        out->last = rows[0][1].text;
    }
    // Whether one value is on record; the column names are this code's own.
    auto has = [&](const char* column, const std::string& value, bool* found) {
        if (value.empty()) return true;
        std::vector<Row> r;
        const std::string sql = std::string("SELECT COUNT(*) FROM boards WHERE ") + column;
        std::vector<Value> params(std::string(column).find("OR") != std::string::npos ? 2 : 1, required(value));
        if (!db_->exec(sql, params, &r, &why)) return false;
        *found = !r.empty() && r[0][0].asInt() > 0;
        return true;
    };
    auto names = [&](const char* sql, std::vector<std::string>* to) {
        std::vector<Row> r;
        if (!db_->exec(sql, {}, &r, &why)) return false;
        for (const Row& row : r) to->push_back(row[0].text);
        return true;
    };
    if (!has("station = ?", q.station, &out->station) || !has("port = ?", q.port, &out->port) ||
        !has("(image_name = ? OR image_sha256 = ?)", q.image, &out->image) || !has("pool = ?", q.pool, &out->pool) ||
        !has("job = ?", q.job, &out->job) || !has("part = ?", q.part, &out->part))
        return failed(why);
    if (!out->station && !names("SELECT DISTINCT station FROM boards ORDER BY station LIMIT 20", &out->stations)) return failed(why);
    if (!out->port && !names("SELECT DISTINCT port FROM boards ORDER BY port LIMIT 20", &out->ports)) return failed(why);
    if (!out->pool && !names("SELECT name FROM pools ORDER BY name LIMIT 20", &out->pools)) return failed(why);
    return Result::Ok();
}

namespace {

// The WHERE clause of a query's filters, with its parameters.
Result whereOf(const Query& q, std::string* sql, std::vector<Value>* params) {
    *sql += " WHERE 1 = 1";
    auto where = [&](const std::string& value, const char* clause) {
        if (value.empty()) return;
        *sql += clause;
        params->push_back(required(value));
    };
    if (!q.mac.empty()) {
        const auto m = jobs::parseMac(q.mac);
        if (!m) return Result::Refused(jobs::macRefusal(q.mac));
        where(jobs::formatMac(*m), " AND mac = ?");
    }
    where(q.port, " AND port = ?");
    where(q.station, " AND station = ?");
    where(q.result, " AND result = ?");
    where(q.serial, " AND serial = ?");
    where(q.since, " AND started >= ?");
    where(q.until, " AND started < ?");
    where(q.pool, " AND pool = ?");
    where(q.job, " AND job = ?");
    where(q.part, " AND part = ?");
    if (q.id > 0) {
        *sql += " AND id = ?";
        params->push_back(Value::of(q.id));
    }
    if (!q.image.empty()) {
        *sql += " AND (image_name = ? OR image_sha256 = ?)";
        params->push_back(required(q.image));
        params->push_back(required(q.image));
    }
    if (!q.commands.empty()) {
        *sql += " AND command IN (";
        for (size_t i = 0; i < q.commands.size(); ++i) {
            *sql += i ? ", ?" : "?";
            params->push_back(required(q.commands[i]));
        }
        *sql += ")";
    }
    return Result::Ok();
}

}  // namespace

Result Store::history(const Query& q, std::vector<Board>* out, bool* more) {
    std::string why;
    std::string sql = std::string("SELECT ") + kBoardColumns + " FROM boards";
    std::vector<Value> params;
    if (Result r = whereOf(q, &sql, &params); !r.ok()) return r;
    // The latest records (one more than asked for, to know whether there
    // are more), shown oldest first.
    sql += " ORDER BY started DESC, id DESC";
    if (q.limit > 0) sql += " LIMIT " + std::to_string(q.limit + 1);
    std::vector<Row> rows;
    if (!db_->exec(sql, params, &rows, &why)) return failed(why);
    const bool cut = q.limit > 0 && rows.size() > static_cast<size_t>(q.limit);
    if (cut) rows.pop_back();
    if (more) *more = cut;
    out->clear();
    out->reserve(rows.size());
    for (auto r = rows.rbegin(); r != rows.rend(); ++r) out->push_back(fromRow(*r));
    return Result::Ok();
}

Result Store::eachRecord(const Query& q, const std::function<void(const Board&)>& take) {
    std::string why;
    // The whole period is read once in the table's order: a scan of the
    // table is faster than a walk of the start's index with a look into the
    // table for each row, and nothing is sorted.
    std::string sql =
        "SELECT started, ended, station, port, command, image_name, image_sha256, pool, result, failed_step,"
        " duration_ms, CASE WHEN serial <> '' THEN 's' ELSE '' END, job, job_revision, part, step_ms FROM boards";
    if (db_->kind() == Database::Kind::Sqlite) sql += " NOT INDEXED";
    std::vector<Value> params;
    if (Result r = whereOf(q, &sql, &params); !r.ok()) return r;
    Board b;
    auto each = [&](Row& r) {
        // Only what a report counts, into the same record each time (the
        // texts swapped, not copied); of the serial number only whether
        // there is one ("s"), the boards under one come from eachUnit.
        b.started.swap(r[0].text), b.ended.swap(r[1].text), b.station.swap(r[2].text), b.port.swap(r[3].text);
        b.command.swap(r[4].text), b.imageName.swap(r[5].text), b.imageSha256.swap(r[6].text);
        b.pool.swap(r[7].text), b.result.swap(r[8].text), b.failedStep.swap(r[9].text);
        b.durationMs = r[10].null ? 0 : r[10].asInt();
        b.serial.swap(r[11].text);
        b.job.swap(r[12].text), b.jobRevision.swap(r[13].text), b.part.swap(r[14].text);
        b.stepTimes.swap(r[15].text);
        take(b);
    };
    return db_->each(sql, params, each, &why) ? Result::Ok() : failed(why);
}

Result Store::eachUnit(const Query& q, const std::function<void(const Unit&)>& take) {
    std::string why;
    // Each board's attempts in order, along the index that holds them so
    // (nothing sorted): a board's first and last attempt are the first and
    // the last of its serial number's rows, and only the board at hand is
    // held, however many boards the period has.
    std::string sql = "SELECT serial, started, result FROM boards";
    if (db_->kind() == Database::Kind::Sqlite) sql += " INDEXED BY boards_unit";
    std::vector<Value> params;
    if (Result r = whereOf(q, &sql, &params); !r.ok()) return r;
    sql += " AND serial <> '' ORDER BY serial, started";
    Unit u;
    std::string serial;
    auto each = [&](Row& r) {
        if (u.attempts > 0 && r[0].text == serial) {
            ++u.attempts;
            u.lastResult.swap(r[2].text);
            return;
        }
        if (u.attempts > 0) take(u);
        serial.swap(r[0].text);
        u.firstStarted.swap(r[1].text);
        u.firstResult = r[2].text;
        u.lastResult.swap(r[2].text);
        u.attempts = 1;
    };
    if (!db_->each(sql, params, each, &why)) return failed(why);
    if (u.attempts > 0) take(u);
    return Result::Ok();
}

Result Store::eachBoardAttempts(const Query& q, const std::function<void(const BoardAttempts&)>& take) {
    std::string why;
    // The query's conditions twice: once to find its boards, once to mark
    // which of each board's attempts it holds.
    std::string cut;
    std::vector<Value> cutParams;
    if (Result r = whereOf(q, &cut, &cutParams); !r.ok()) return r;
    cut = cut.substr(std::string(" WHERE ").size());
    // A period alone is told from the index's columns (a year's records
    // read without a look into the table for each); other filters read the
    // table anyway, and then the attempt's place and step come with it.
    const bool indexOnly = q.mac.empty() && q.port.empty() && q.station.empty() &&
                           q.result.empty() && q.serial.empty() && q.image.empty() && q.pool.empty() && q.job.empty() &&
                           q.part.empty() && q.id == 0;
    std::string sql = std::string("SELECT serial, started, result, ") +
                      (indexOnly ? "'', '', ''" : "station, port, failed_step") + ", CASE WHEN " + cut +
                      " THEN 1 ELSE 0 END FROM boards";
    if (db_->kind() == Database::Kind::Sqlite) sql += " INDEXED BY boards_unit";
    std::vector<Value> params = cutParams;
    // The cut's boards are found by their serial numbers (a look along the
    // index for each), or, when the period holds most of the records up to
    // its end, by walking the index whole (a fifth of the cost a row).
    bool walk = false;
    if (indexOnly) {
        std::vector<Row> counts;
        std::vector<Value> countParams = cutParams;
        std::string count = "SELECT (SELECT COUNT(*) FROM boards WHERE " + cut + "), (SELECT COUNT(*) FROM boards";
        if (!q.until.empty()) count += " WHERE started < ?", countParams.push_back(required(q.until));
        count += ")";
        if (!db_->exec(count, countParams, &counts, &why)) return failed(why);
        walk = !counts.empty() && counts[0][0].asInt() * 5 >= counts[0][1].asInt();
    }
    if (walk) {
        sql += " WHERE serial <> ''";
    } else {
        sql += " WHERE serial IN (SELECT serial FROM boards WHERE " + cut + " AND serial <> '')";
        params.insert(params.end(), cutParams.begin(), cutParams.end());
    }
    if (!q.commands.empty()) {
        sql += " AND command IN (";
        for (size_t i = 0; i < q.commands.size(); ++i) {
            sql += i ? ", ?" : "?";
            params.push_back(required(q.commands[i]));
        }
        sql += ")";
    }
    if (!q.until.empty()) {
        sql += " AND started < ?";
        params.push_back(required(q.until));
    }
    sql += " ORDER BY serial, started";
    BoardAttempts board;
    bool inCut = false;  // the board at hand has an attempt in the cut
    auto each = [&](Row& r) {
        if (!board.attempts.empty() && r[0].text != board.serial) {
            if (inCut) take(board);
            board.attempts.clear();
            inCut = false;
        }
        if (board.attempts.empty()) board.serial.swap(r[0].text);
        BoardAttempts::Attempt a;
        a.started.swap(r[1].text), a.result.swap(r[2].text);
        a.station.swap(r[3].text), a.port.swap(r[4].text), a.failedStep.swap(r[5].text);
        a.inCut = !r[6].null && r[6].asInt() != 0;
        inCut = inCut || a.inCut;
        board.attempts.push_back(std::move(a));
    };
    if (!db_->each(sql, params, each, &why)) return failed(why);
    if (!board.attempts.empty() && inCut) take(board);
    return Result::Ok();
}

Result Store::eachAddressTaken(const std::string& since, const std::string& until,
                               const std::function<void(const std::string&, const std::string&)>& take) {
    std::string why;
    // A record that took an address no record before it holds: the address
    // left its pool then (along the index of the addresses on record).
    std::string sql =
        "SELECT b.pool, b.started FROM boards b WHERE b.pool <> '' AND b.mac <> '' AND NOT EXISTS (SELECT 1 FROM boards o"
        " WHERE o.mac = b.mac AND (o.started < b.started OR (o.started = b.started AND o.id < b.id)))";
    std::vector<Value> params;
    if (!since.empty()) sql += " AND b.started >= ?", params.push_back(required(since));
    if (!until.empty()) sql += " AND b.started < ?", params.push_back(required(until));
    auto each = [&](Row& r) { take(r[0].text, r[1].text); };
    return db_->each(sql, params, each, &why) ? Result::Ok() : failed(why);
}

Result Store::reading(const std::function<Result()>& body) {
    std::string why;
    if (!db_->beginRead(&why)) return failed(why);
    const Result r = body();
    if (!r.ok()) {
        db_->rollback();
        return r;
    }
    // Nothing was written: the end of the transaction only lets it go.
    return db_->commit(&why) ? Result::Ok() : failed(why);
}

}  // namespace records
