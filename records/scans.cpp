// Scanned codes that programmed no board, on record beside the boards: each
// refusal and each code lost on its way to a port, with when, where and
// why, so that a shift can be told scan by scan after it.
#include "jobs/failure_text.h"
#include "records/columns.h"
#include "records/store.h"

namespace records {

std::string ScansStep(Database::Kind kind) {
    const bool pg = kind == Database::Kind::Postgres;
    return std::string("CREATE TABLE scans (id ") + (pg ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT") +
           ", at TEXT NOT NULL, station TEXT NOT NULL, port TEXT, code TEXT NOT NULL, outcome TEXT NOT NULL,"
           " reason TEXT NOT NULL);"
           "CREATE INDEX scans_at ON scans (at)";
}

namespace {

constexpr size_t kCodeKept = 400;  // bytes of a code kept (a serial number has up to 100 characters)

// A scanner sends anything: kept as a person reads it (control characters
// escaped), and a code far longer than a serial number may be cut (at a
// character's start), with its length.
std::string codeKept(const std::string& code) {
    std::string kept = jobs::escapeForScreen(code, true);
    if (kept.size() <= kCodeKept) return kept;
    size_t at = kCodeKept;
    while (at > 0 && (static_cast<unsigned char>(kept[at]) & 0xC0) == 0x80) --at;
    return kept.substr(0, at) + "... (" + std::to_string(code.size()) + " bytes)";
}

}  // namespace

Result Store::recordScan(Scan* s) {
    if (s->at.empty()) s->at = Now();
    s->code = codeKept(s->code);
    std::string why;
    std::vector<Row> rows;
    const std::vector<Value> values = {RequiredText(s->at),   RequiredText(s->station), TextOrNull(s->port),
                                       RequiredText(s->code), RequiredText(s->outcome),
                                       RequiredText(jobs::escapeForScreen(s->reason, true))};
    // On a server that does every write itself, through its function.
    if (serverSide()) {
        if (const Result r = call("vesk_record_scan", values, &rows); !r.ok()) return r;
    } else if (!db_->exec("INSERT INTO scans (at, station, port, code, outcome, reason) VALUES (?, ?, ?, ?, ?, ?)"
                          " RETURNING id",
                          values, &rows, &why)) {
        return failed(why);
    }
    // A driver that runs an insert as a statement without rows (SQLite's
    // ODBC driver) leaves the number to be asked for, on the same connection.
    if (rows.empty() && db_->kind() == Database::Kind::Sqlite && !db_->exec("SELECT last_insert_rowid()", {}, &rows, &why))
        return failed(why);
    s->id = rows.empty() || rows[0].empty() ? 0 : rows[0][0].asInt();
    return Result::Ok();
}

Result Store::scans(const Query& q, std::vector<Scan>* out, bool* more) {
    std::string sql = "SELECT id, at, station, port, code, outcome, reason FROM scans WHERE 1 = 1";
    std::vector<Value> params;
    auto where = [&](const std::string& value, const char* clause) {
        if (value.empty()) return;
        sql += clause;
        params.push_back(RequiredText(value));
    };
    where(q.station, " AND station = ?");
    where(q.port, " AND port = ?");
    where(q.serial, " AND code = ?");
    where(q.since, " AND at >= ?");
    where(q.until, " AND at < ?");
    sql += " ORDER BY at DESC, id DESC";
    if (q.limit > 0) sql += " LIMIT " + std::to_string(q.limit + 1);
    std::string why;
    std::vector<Row> rows;
    if (!db_->exec(sql, params, &rows, &why)) return failed(why);
    const bool cut = q.limit > 0 && rows.size() > static_cast<size_t>(q.limit);
    if (cut) rows.pop_back();
    if (more) *more = cut;
    out->clear();
    for (auto r = rows.rbegin(); r != rows.rend(); ++r) {
        Scan s;
        s.id = (*r)[0].asInt();
        s.at = (*r)[1].text, s.station = (*r)[2].text, s.port = (*r)[3].text, s.code = (*r)[4].text;
        s.outcome = (*r)[5].text, s.reason = (*r)[6].text;
        out->push_back(std::move(s));
    }
    return Result::Ok();
}

}  // namespace records
