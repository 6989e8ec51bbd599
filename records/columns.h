// How the record store writes values into its tables, shared by the files
// that make up records::Store (boards and pools, jobs, the trail).
#pragma once

#include <string>
#include <vector>

#include "records/database.h"

namespace records {

// Text as a text column takes it (every kind of server wants UTF-8); empty
// text as NULL where the column may be empty.
inline Value TextOrNull(const std::string& s) { return s.empty() ? Value::none() : Value::of(Utf8Text(s)); }
inline Value RequiredText(const std::string& s) { return Value::of(Utf8Text(s)); }

// "?, ?, ?": the parameters of a call with n arguments.
inline std::string marks(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
    return s;
}

// A statement that takes the row a transaction goes on to change, so that
// two stations that change it at once take turns (SQLite's write lock, taken
// at the transaction's start, does so already).
inline std::string ForUpdate(const Database& db) {
    return db.kind() == Database::Kind::Postgres ? " FOR UPDATE" : "";
}

// Appends an entry to the trail for what was written in the transaction
// under way: `kind` ("board", "job", "pool") and its key (a record's
// number, "name@revision", a pool's name). The entry holds the SHA-256 of
// the row as it now stands, chained with the entry before it, and when it
// was written (`at`, UTC text; now when empty).
bool AppendTrail(Database& db, const std::string& kind, const std::string& subject, std::string* why,
                 const std::string& at = "");

// The schema's step that makes the scans table (records/scans.cpp).
std::string ScansStep(Database::Kind kind);

// The columns a kind of trail entry ("board", "job", "pool") covers, as a
// list for SELECT.
const char* TrailColumns(const char* kind);

// On PostgreSQL, the statements that make the server do every write (the
// functions that take the tool's steps, the trail appended by the server,
// the tables' constraints): their search_path is `schema`; `poolLock` is the
// advisory lock that the making of pools takes.
std::vector<std::string> ServerSideSql(const std::string& schema, long long poolLock);

}  // namespace records
