// The record database as the records need it: statements with parameters,
// rows of text, a transaction that takes the write lock at once. Behind it:
// SQLite in a file, embedded (one station), and PostgreSQL on a server (many
// stations); on Windows either of them through the system's ODBC driver
// manager.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace records {

struct Value {
    bool null = true;
    std::string text;
    bool number = false;  // an integer (a driver that types its parameters binds it as one)
    static Value of(const std::string& s) { return {false, s, false}; }
    static Value of(long long v) { return {false, std::to_string(v), true}; }
    static Value none() { return {}; }
    long long asInt() const;
};
using Row = std::vector<Value>;

class Database {
public:
    // The dialect of SQL the database speaks.
    enum class Kind { Sqlite, Postgres };
    virtual ~Database() = default;
    virtual Kind kind() const = 0;
    // One statement, its parameters written as ?; the rows of a query in
    // *rows (may be null). False with why; unavailable() then says whether
    // the database did not answer (gone, locked, busy, timed out: worth
    // waiting for) rather than refuse the statement.
    virtual bool exec(const std::string& sql, const std::vector<Value>& params, std::vector<Row>* rows,
                      std::string* why) = 0;
    // A query whose rows are handed to `row` one at a time as they come,
    // none kept: a period of a year reads in the memory of one row. The
    // row passed is reused for the next one; what `row` takes out of it
    // (swaps) it may keep.
    using EachRow = std::function<void(Row&)>;
    virtual bool each(const std::string& sql, const std::vector<Value>& params, const EachRow& row,
                      std::string* why) = 0;
    // A transaction that reads: every query in it sees the database as it
    // was at its start (a report's figures agree with one another).
    virtual bool beginRead(std::string* why) = 0;
    // A transaction holding the write lock from its start.
    virtual bool beginWrite(std::string* why) = 0;
    bool commit(std::string* why) { return exec("COMMIT", {}, nullptr, why); }
    void rollback();
    // Is the database there? Reconnects when the connection was lost.
    virtual bool ping(std::string* why) = 0;
    // Where it is, for messages (a server's password never shown).
    virtual std::string name() const = 0;
    // The last failure was the database not answering.
    bool unavailable() const { return unavailable_; }

protected:
    bool unavailable_ = false;
};

// Where the records are, as a front end names them (--db, VESK_DB, the
// settings file's db): worked out once for every command and the window.
struct Location {
    enum class Kind {
        None,      // no records ("none")
        Sqlite,    // a file
        Postgres,  // a server: a postgresql:// URL or a key=value connection string
        Odbc,      // an ODBC data source ("odbc:DSN=..." or a connection string)
        Refused,   // not a database this tool can reach; why says so
    } kind = Kind::None;
    std::string target;  // the file, URL or connection string
    std::string why;     // Refused: the reason; None by default: why there is no default
    // For messages: the file, or the server with its password as "***".
    std::string shown() const;
};
// `given` empty means the default: records.db in the user's data folder.
Location Locate(const std::string& given);
// The default records file ("" when this build keeps no records by default).
std::string DefaultRecordsFile();
// Why there is no default records file, for a command that needs one.
std::string NoDefaultRecordsWhy();
// Why there is none, for a job that runs without records.
std::string NoDefaultRecordsReason();
// For a job or a station whose location is None: "no board records are
// kept (--db none)", or why none can be kept by default here.
std::string NoRecordsNotice(const Location& where);

// Each opener: null with why when the database cannot be opened, and
// *unavailable (when asked) true when it did not answer (a server away, a
// file locked by another process) rather than refuse.
// A file ("records.db"); made, with its folder, when missing.
std::unique_ptr<Database> OpenSqlite(const std::string& path, std::string* why, bool* unavailable = nullptr);
// "postgresql://user@host:port/db?...", "postgres://...", or libpq's
// "host=... dbname=..." form.
std::unique_ptr<Database> OpenPostgres(const std::string& conninfo, std::string* why, bool* unavailable = nullptr);
// An ODBC connection string or data source name; the dialect is the
// driver's database (SQLite or PostgreSQL; others are refused).
std::unique_ptr<Database> OpenOdbc(const std::string& connection, std::string* why, bool* unavailable = nullptr);
// The URL or connection string with its password replaced by "***".
std::string HidePassword(const std::string& url);
// `text` (a message of the database's client) with every form of the
// password that `url` holds replaced by "***".
std::string HideSecrets(const std::string& text, const std::string& url);
// %XX escapes of a URL as the bytes they stand for.
std::string PercentDecoded(const std::string& s);
// Text for a text column: valid UTF-8 as it is, every byte that is not
// (a file name in another encoding) as %XX.
std::string Utf8Text(const std::string& s);

}  // namespace records
