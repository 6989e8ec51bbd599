/*
 * Runs the record store's statements on one SQLite connection. Reads, writes, transaction starts
 * and the ping all pass through one routine that prepares, binds, steps and finalizes a statement.
 * A failure leaves its message in *why and sets a flag telling a database that did not answer from
 * one that refused; the next statement clears the flag, so it has to be read before that.
 */
#include <sqlite3.h>

#include <filesystem>

#include "records/database.h"

namespace records {
namespace {

constexpr int kBusyMs = 5000;  // how long a writer waits for another station's transaction before it is said and tried again

// The database did not answer (another process holds its lock, the disk or
// the share under it failed), as against a statement it refuses.
bool notAnswering(int code) {
    // The low byte is the primary code, so extended codes count with their family:
    // SQLITE_BUSY_SNAPSHOT, 517, gives 5, SQLITE_BUSY.
    switch (code & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_FULL:
        case SQLITE_PROTOCOL: return true;
        default: return false;
    }
}

class Sqlite final : public Database {
public:
    Sqlite(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    // sqlite3_close refuses while a statement is still open, so each way out of each() has to
    // finalize its own first.
    ~Sqlite() override { sqlite3_close(db_); }
    Kind kind() const override { return Kind::Sqlite; }
    std::string name() const override { return path_; }

    bool exec(const std::string& sql, const std::vector<Value>& params, std::vector<Row>* rows,
              std::string* why) override {
        if (!rows) return each(sql, params, nullptr, why);
        // Rows are added to what the caller's vector already holds, and copied because each()
        // reuses its row.
        return each(sql, params, [rows](Row& row) { rows->push_back(row); }, why);
    }

    bool each(const std::string& sql, const std::vector<Value>& params, const EachRow& take,
              std::string* why) override {
        unavailable_ = false;
        sqlite3_stmt* st = nullptr;
        // Compiles the first statement of the text and ignores what follows it, so a script has to
        // be split beforehand.
        int r = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
        if (r != SQLITE_OK) return fail(r, why);
        for (size_t i = 0; i < params.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            // Numbers are bound as text too; an INTEGER column's affinity turns them back when
            // they are stored or compared. SQLITE_TRANSIENT makes SQLite take its own copy.
            r = params[i].null ? sqlite3_bind_null(st, at)
                               : sqlite3_bind_text(st, at, params[i].text.c_str(),
                                                   static_cast<int>(params[i].text.size()), SQLITE_TRANSIENT);
            if (r != SQLITE_OK) {
                sqlite3_finalize(st);
                return fail(r, why);
            }
        }
        Row row;
        for (;;) {
            r = sqlite3_step(st);
            if (r == SQLITE_DONE) break;
            if (r != SQLITE_ROW) {
                sqlite3_finalize(st);
                return fail(r, why);
            }
            if (!take) continue;
            const int columns = sqlite3_column_count(st);
            row.resize(static_cast<size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                Value& v = row[static_cast<size_t>(c)];
                // A NULL reads as no text at all (an empty text is "", not null).
                const unsigned char* t = sqlite3_column_text(st, c);
                // A null pointer stands for a NULL value or for failed memory; without this test
                // the latter would be read as an empty column.
                if (!t && sqlite3_errcode(db_) == SQLITE_NOMEM) {
                    sqlite3_finalize(st);
                    return fail(SQLITE_NOMEM, why);
                }
                v.null = t == nullptr;
                v.number = false;
                if (v.null)
                    v.text.clear();
                else
                    v.text.assign(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, c)));
            }
            take(row);
        }
        sqlite3_finalize(st);
        return true;
    }

    bool beginRead(std::string* why) override { return exec("BEGIN", {}, nullptr, why); }
    // Takes the write lock at the start. After a plain BEGIN, a read followed by a write could
    // fail with SQLITE_BUSY halfway, once another station had written in between.
    bool beginWrite(std::string* why) override { return exec("BEGIN IMMEDIATE", {}, nullptr, why); }
    bool ping(std::string* why) override { return exec("SELECT 1", {}, nullptr, why); }

private:
    bool fail(int code, std::string* why) {
        unavailable_ = notAnswering(code) || notAnswering(sqlite3_extended_errcode(db_));
        *why = path_ + ": " + sqlite3_errmsg(db_);
        return false;
    }
    sqlite3* db_;
    std::string path_;
};

}  // namespace

std::unique_ptr<Database> OpenSqlite(const std::string& path, std::string* why, bool* unavailable) {
    if (unavailable) *unavailable = false;
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // An error here is not reported on its own: if the folder is missing, the open below fails and
    // says so.
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    sqlite3* db = nullptr;
    const int r =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (r != SQLITE_OK) {
        *why = "cannot open the record database " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        if (unavailable) *unavailable = notAnswering(r);
        // SQLite hands out a handle even when the open fails, and it has to be closed, after its
        // message has been copied. Closing a null one does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyMs);
    // From here the object owns the connection, so the early return below closes it.
    auto d = std::make_unique<Sqlite>(db, path);
    // Every record on disk when its transaction ends; readers and a writer at once.
    if (!d->exec("PRAGMA journal_mode=WAL", {}, nullptr, why) || !d->exec("PRAGMA synchronous=FULL", {}, nullptr, why) ||
        !d->exec("PRAGMA foreign_keys=ON", {}, nullptr, why)) {
        if (unavailable) *unavailable = d->unavailable();
        return nullptr;
    }
    return d;
}

}  // namespace records
