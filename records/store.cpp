#include "records/store.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "jobs/mac_address.h"
#include "platform/clock/wall_time.h"
#include "platform/os/system.h"

namespace records {
namespace {

constexpr int kSchemaVersion = 1;
constexpr long long kPgLockKey = 0x7665736B;  // serialises schema changes between stations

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
    " failure_hint, duration_ms, tool_version";

Value text(const std::string& s) { return s.empty() ? Value::none() : Value::of(s); }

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
    return b;
}

std::vector<Value> insertValues(const Board& b) {
    return {Value::of(b.started),  text(b.ended),       Value::of(b.station), Value::of(b.port),
            text(b.device),        text(b.usbSerial),   Value::of(b.command), text(b.imageName),
            text(b.imageFormat),   b.imageSize < 0 ? Value::none() : Value::of(b.imageSize),
            text(b.imageSha256),   text(b.bankCrcs),    text(b.mac),          text(b.pool),
            Value::of(b.result),   text(b.toolVersion.empty() ? "unknown" : b.toolVersion)};
}

const char kInsert[] =
    "INSERT INTO boards (started, ended, station, port, device, usb_serial, command, image_name, image_format,"
    " image_size, image_sha256, bank_crcs, mac, pool, result, tool_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
    " ?, ?, ?, ?, ?, ?) RETURNING id";

}  // namespace

std::string Store::Now() { return platform::utcNow(true); }

std::string Store::DefaultPath() {
    const std::string dir = platform::userDataFolder();
    return dir.empty() ? "records.db" : (std::filesystem::path(dir) / "records.db").string();
}

std::unique_ptr<Store> Store::Open(const std::string& where, std::string* why) {
    const bool server = where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
    std::unique_ptr<Database> db = server ? OpenPostgres(where, why) : OpenSqlite(where, why);
    if (!db) return nullptr;
    auto store = std::make_unique<Store>(std::move(db));
    if (!store->migrate(why)) return nullptr;
    return store;
}

bool Store::migrate(std::string* why) {
    Database& db = *db_;
    const bool pg = db.kind() == Database::Kind::Postgres;
    // A schema that is up to date (the common case) costs one read and no lock.
    {
        std::vector<Row> rows;
        std::string ignored;
        if (db.exec("SELECT version FROM schema_version", {}, &rows, &ignored) && !rows.empty() &&
            rows[0][0].asInt() == kSchemaVersion) {
            version_ = kSchemaVersion;
            return true;
        }
    }
    if (!db.beginWrite(why)) return false;
    // One station at a time changes the schema.
    if (pg && !db.exec("SELECT pg_advisory_xact_lock(" + std::to_string(kPgLockKey) + ")", {}, nullptr, why))
        return db.rollback(), false;
    std::vector<Row> rows;
    if (!db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {}, nullptr, why) ||
        !db.exec("SELECT version FROM schema_version", {}, &rows, why))
        return db.rollback(), false;
    version_ = rows.empty() ? 0 : static_cast<int>(rows[0][0].asInt());
    if (version_ > kSchemaVersion) {
        db.rollback();
        *why = db.name() + " holds records of a newer version of the tool (schema " + std::to_string(version_) +
               "; this one knows up to " + std::to_string(kSchemaVersion) + ")";
        return false;
    }
    const auto all = steps(db.kind());
    for (int v = version_; v < kSchemaVersion; ++v)
        for (const std::string& s : statements(all[static_cast<size_t>(v)]))
            if (!db.exec(s, {}, nullptr, why)) return db.rollback(), false;
    if (version_ == 0 && !db.exec("INSERT INTO schema_version (version) VALUES (?)", {Value::of(kSchemaVersion)},
                                   nullptr, why))
        return db.rollback(), false;
    if (version_ > 0 && version_ < kSchemaVersion &&
        !db.exec("UPDATE schema_version SET version = ?", {Value::of(kSchemaVersion)}, nullptr, why))
        return db.rollback(), false;
    version_ = kSchemaVersion;
    return db.commit(why);
}

bool Store::begin(Board* b, std::string* why) {
    std::vector<Row> rows;
    if (!db_->exec(kInsert, insertValues(*b), &rows, why)) return false;
    b->id = rows.empty() ? 0 : rows[0][0].asInt();
    return true;
}

bool Store::finish(const Board& b, std::string* why) {
    if (!db_->beginWrite(why)) return false;
    const bool ok =
        db_->exec("UPDATE boards SET ended = ?, result = ?, bank_crcs = ?, mac = ?, failed_step = ?, failure_sent = ?,"
                  " failure_received = ?, failure_expected = ?, failure_hint = ?, duration_ms = ? WHERE id = ?",
                  {Value::of(b.ended), Value::of(b.result), text(b.bankCrcs), text(b.mac), text(b.failedStep),
                   text(encodeBytes(b.sent)), text(encodeBytes(b.received)), text(b.expected), text(b.hint), Value::of(b.durationMs),
                   Value::of(b.id)},
                  nullptr, why) &&
        db_->exec("UPDATE addresses SET state = ? WHERE board_id = ?", {Value::of(b.result), Value::of(b.id)}, nullptr,
                  why);
    if (!ok) return db_->rollback(), false;
    return db_->commit(why);
}

bool Store::takeAddress(const std::string& pool, Board* b, std::string* why) {
    Database& db = *db_;
    const bool pg = db.kind() == Database::Kind::Postgres;
    if (!db.beginWrite(why)) return false;
    std::vector<Row> rows;
    if (!db.exec(std::string("SELECT next_mac, last_mac FROM pools WHERE name = ?") + (pg ? " FOR UPDATE" : ""),
                 {Value::of(pool)}, &rows, why))
        return db.rollback(), false;
    if (rows.empty()) {
        db.rollback();
        *why = "there is no MAC address pool \"" + pool + "\" in " + db.name() + " (vesk-cli pool list)";
        return false;
    }
    long long next = rows[0][0].asInt();
    const long long last = rows[0][1].asInt();
    // An address known already (imported as spent, or from an overlap) is passed over.
    for (;; ++next) {
        if (next > last) {
            db.rollback();
            *why = "the MAC address pool \"" + pool + "\" is used up (last " + macText(static_cast<uint64_t>(last)) + ")";
            return false;
        }
        rows.clear();
        if (!db.exec("SELECT 1 FROM addresses WHERE mac = ?", {Value::of(next)}, &rows, why))
            return db.rollback(), false;
        if (rows.empty()) break;
    }
    b->mac = macText(static_cast<uint64_t>(next));
    b->pool = pool;
    rows.clear();
    if (!db.exec(kInsert, insertValues(*b), &rows, why) ||
        !db.exec("INSERT INTO addresses (mac, pool, state, board_id, taken) VALUES (?, ?, 'taken', ?, ?)",
                 {Value::of(next), Value::of(pool), Value::of(rows.empty() ? 0 : rows[0][0].asInt()), Value::of(Now())},
                 nullptr, why) ||
        !db.exec("UPDATE pools SET next_mac = ? WHERE name = ?", {Value::of(next + 1), Value::of(pool)}, nullptr, why))
        return db.rollback(), false;
    if (!db.commit(why)) return false;
    b->id = rows.empty() ? 0 : rows[0][0].asInt();
    return true;
}

bool Store::addPool(const std::string& name, const std::string& first, const std::string& last, bool allowAny,
                    std::string* why, bool onlyCheck) {
    const auto f = jobs::parseMac(first), l = jobs::parseMac(last);
    if (!f || !l) {
        *why = "\"" + (!f ? first : last) + "\" is not a MAC address";
        return false;
    }
    const long long a = static_cast<long long>(jobs::macToNumber(*f)), z = static_cast<long long>(jobs::macToNumber(*l));
    if (a > z) {
        *why = "the pool's first address " + jobs::formatMac(*f) + " lies beyond its last " + jobs::formatMac(*l);
        return false;
    }
    if (!allowAny) {
        for (const auto& m : {*f, *l}) {
            if (std::string odd = jobs::unusualMac(m); !odd.empty()) {
                *why = odd + "; --allow-any-mac makes such a pool all the same";
                return false;
            }
        }
    }
    if (!db_->beginWrite(why)) return false;
    std::vector<Row> rows;
    if (!db_->exec("SELECT name FROM pools WHERE name = ? OR (first_mac <= ? AND last_mac >= ?)",
                   {Value::of(name), Value::of(z), Value::of(a)}, &rows, why))
        return db_->rollback(), false;
    if (!rows.empty()) {
        db_->rollback();
        *why = rows[0][0].text == name ? "a pool \"" + name + "\" exists already"
                                       : "the range overlaps the pool \"" + rows[0][0].text + "\"";
        return false;
    }
    if (onlyCheck) return db_->rollback(), true;
    if (!db_->exec("INSERT INTO pools (name, first_mac, last_mac, next_mac) VALUES (?, ?, ?, ?)",
                   {Value::of(name), Value::of(a), Value::of(z), Value::of(a)}, nullptr, why))
        return db_->rollback(), false;
    return db_->commit(why);
}

bool Store::listPools(std::vector<PoolInfo>* out, std::string* why) {
    std::vector<Row> rows;
    if (!db_->exec("SELECT p.name, p.first_mac, p.last_mac, p.next_mac,"
                   " (SELECT COUNT(*) FROM addresses a WHERE a.pool = p.name AND a.state = 'ok'),"
                   " (SELECT COUNT(*) FROM addresses a WHERE a.pool = p.name AND a.state <> 'ok'),"
                   " (SELECT COUNT(*) FROM addresses a WHERE a.pool = p.name AND a.mac >= p.next_mac)"
                   " FROM pools p ORDER BY p.name",
                   {}, &rows, why))
        return false;
    out->clear();
    for (const Row& r : rows) {
        PoolInfo p;
        p.name = r[0].text;
        p.first = macText(static_cast<uint64_t>(r[1].asInt()));
        p.last = macText(static_cast<uint64_t>(r[2].asInt()));
        p.used = r[4].asInt();
        p.spent = r[5].asInt();
        p.free = std::max(0LL, r[2].asInt() - r[3].asInt() + 1 - r[6].asInt());
        out->push_back(p);
    }
    return true;
}

bool Store::freeAddresses(const std::string& pool, long long* count, std::string* why) {
    std::vector<PoolInfo> pools;
    if (!listPools(&pools, why)) return false;
    for (const auto& p : pools) {
        if (p.name != pool) continue;
        *count = p.free;
        return true;
    }
    *why = "there is no MAC address pool \"" + pool + "\" in " + db_->name() + " (vesk-cli pool list)";
    return false;
}

bool Store::spend(const std::string& pool, const std::string& mac, const std::string& reason, std::string* why) {
    const auto m = jobs::parseMac(mac);
    if (!m) {
        *why = "\"" + mac + "\" is not a MAC address";
        return false;
    }
    const bool pg = db_->kind() == Database::Kind::Postgres;
    return db_->exec(std::string(pg ? "INSERT INTO addresses (mac, pool, state, taken) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING"
                                    : "INSERT OR IGNORE INTO addresses (mac, pool, state, taken) VALUES (?, ?, ?, ?)"),
                     {Value::of(static_cast<long long>(jobs::macToNumber(*m))), Value::of(pool), Value::of(reason), Value::of(Now())},
                     nullptr, why);
}

bool Store::history(const Query& q, std::vector<Board>* out, std::string* why) {
    std::string sql = std::string("SELECT ") + kBoardColumns + " FROM boards WHERE 1 = 1";
    std::vector<Value> params;
    auto where = [&](const std::string& value, const char* clause) {
        if (value.empty()) return;
        sql += clause;
        params.push_back(Value::of(value));
    };
    if (!q.mac.empty()) {
        const auto m = jobs::parseMac(q.mac);
        if (!m) {
            *why = "\"" + q.mac + "\" is not a MAC address";
            return false;
        }
        where(jobs::formatMac(*m), " AND mac = ?");
    }
    where(q.port, " AND port = ?");
    where(q.station, " AND station = ?");
    where(q.result, " AND result = ?");
    where(q.since, " AND started >= ?");
    // The latest records, shown oldest first.
    sql += " ORDER BY started DESC, id DESC LIMIT " + std::to_string(q.limit > 0 ? q.limit : 1000);
    std::vector<Row> rows;
    if (!db_->exec(sql, params, &rows, why)) return false;
    out->clear();
    for (auto r = rows.rbegin(); r != rows.rend(); ++r) out->push_back(fromRow(*r));
    return true;
}

}  // namespace records
