// The record database as the records need it: statements with parameters,
// rows of text, a transaction that takes the write lock at once. Two kinds
// behind it: SQLite in a file, embedded (one station), and PostgreSQL on a
// server (many stations).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace records {

struct Value {
    bool null = true;
    std::string text;
    static Value of(const std::string& s) { return {false, s}; }
    static Value of(long long v) { return {false, std::to_string(v)}; }
    static Value none() { return {}; }
    long long asInt() const { return null || text.empty() ? 0 : std::stoll(text); }
};
using Row = std::vector<Value>;

class Database {
public:
    enum class Kind { Sqlite, Postgres };
    virtual ~Database() = default;
    virtual Kind kind() const = 0;
    // One statement, its parameters written as ?; the rows of a query in
    // *rows (may be null). False with why.
    virtual bool exec(const std::string& sql, const std::vector<Value>& params, std::vector<Row>* rows,
                      std::string* why) = 0;
    // A transaction holding the write lock from its start.
    virtual bool beginWrite(std::string* why) = 0;
    bool commit(std::string* why) { return exec("COMMIT", {}, nullptr, why); }
    void rollback() {
        std::string ignored;
        exec("ROLLBACK", {}, nullptr, &ignored);
    }
    // Is the database there? Reconnects when the connection was lost.
    virtual bool ping(std::string* why) = 0;
    // Where it is, for messages (a server's password never shown).
    virtual std::string name() const = 0;
};

// A file ("records.db"); made, with its folder, when missing.
std::unique_ptr<Database> OpenSqlite(const std::string& path, std::string* why);
// "postgresql://user@host:port/db?..." or "postgres://...".
std::unique_ptr<Database> OpenPostgres(const std::string& url, std::string* why);
// The URL with its password replaced by "***".
std::string HidePassword(const std::string& url);

}  // namespace records
