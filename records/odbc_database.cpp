// The record database through the system's ODBC driver manager (the
// Windows build's road to SQLite and PostgreSQL): the same statements as
// the native clients, in the dialect of the database behind the driver.
// Text goes both ways as UTF-16 (the driver converts to the database's
// encoding), numbers as 64-bit integers, so that PostgreSQL's drivers type
// each parameter as its column expects.
#include <windows.h>

#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <filesystem>

#include "platform/os/win32_text.h"
#include "records/database.h"
#include "records/odbc.h"

namespace records {
namespace {

constexpr SQLULEN kLoginSeconds = 10;  // a server that does not answer is given up after this
constexpr int kSqliteBusyMs = 5000;    // as the native SQLite back end waits for another station's transaction

// The lock limit is the shorter one, so that waiting for a lock ends as a lock time-out (55P03)
// before the statement's own limit (57014). notAnswering counts both as worth waiting for.
const char* const kPgSessionLimits[] = {"SET lock_timeout = '5s'", "SET statement_timeout = '15s'",
                                        "SET idle_in_transaction_session_timeout = '10s'"};

std::wstring wide(const std::string& s) { return platform::win32::widen(s); }
std::string utf8(const std::wstring& s) { return platform::win32::narrow(s); }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The driver manager's diagnostics of a handle: "STATE: message" each, and
// the first state.
std::string diagnostics(SQLSMALLINT type, SQLHANDLE h, std::string* state) {
    // The handle must still be allocated, and no other call may have been made on it since the
    // failure, because that would clear its records. Each record gives its message, or its state
    // where the message is empty; five records at most.
    std::string out;
    for (SQLSMALLINT i = 1; i <= 5; ++i) {
        // A state is five characters, and the sixth place is for its end.
        SQLWCHAR st[6] = {0}, text[1024] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        const SQLRETURN r = SQLGetDiagRecW(type, h, i, st, &native, text, 1024, &len);
        if (!SQL_SUCCEEDED(r)) break;
        const std::string s = utf8(std::wstring(reinterpret_cast<wchar_t*>(st)));
        if (i == 1 && state) *state = s;
        std::string m = utf8(std::wstring(reinterpret_cast<wchar_t*>(text)));
        while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
        if (!out.empty()) out += "; ";
        out += m.empty() ? s : m;
    }
    return out.empty() ? "the driver gave no reason" : out;
}

// Not answering (worth waiting for), as against a statement refused: the
// connection classes (08), time-outs (HYT00, HYT01), a serialization failure
// or deadlock (40001, 40P01), a lock time-out or a server going down
// (55P03, 57014, 57P0x), a file locked by another process.
bool notAnswering(const std::string& state, const std::string& message) {
    // rfind from position 0 looks at the beginning only, so this is a test for the prefix.
    if (state.rfind("08", 0) == 0) return true;
    static const char* const states[] = {"HYT00", "HYT01", "40001", "40P01", "55P03", "57014", "57P01", "57P02", "57P03"};
    for (const char* s : states)
        if (state == s) return true;
    // The text is searched as well, because a driver may report such a failure under a general
    // state. The signs have to be in lower case, as the message is lowered before the comparison.
    const std::string m = lower(message);
    static const char* const signs[] = {"database is locked", "database is busy", "could not connect",
                                        "connection refused", "server closed the connection", "no connection",
                                        "lock timeout", "statement timeout", "terminating connection",
                                        "could not send", "could not receive", "the database system is"};
    for (const char* s : signs)
        if (m.find(s) != std::string::npos) return true;
    return false;
}

// One connection and the environment it lives in, both owned by the object. A connection found to
// be lost is closed at once but made anew only by beginWrite, beginRead or ping. exec and each
// just fail without one: a statement from the middle of a transaction must not run alone on a new
// connection.
class Odbc final : public Database {
public:
    Odbc(SQLHENV env, std::string connection, std::string shown)
        : env_(env), connection_(std::move(connection)), shown_(std::move(shown)) {}
    ~Odbc() override {
        // The connection goes first: ODBC does not free an environment that still has connections.
        disconnect();
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }
    Kind kind() const override { return kind_; }
    std::string name() const override { return shown_; }

    // Connects; false with why (and unavailable_ when the server or file did
    // not answer).
    bool connect(std::string* why) {
        unavailable_ = false;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) {
            *why = "cannot reach the record database " + shown_ + ": the ODBC driver manager is out of memory";
            return false;
        }
        // ODBC takes integer attributes in the pointer argument itself. The login time-out has to
        // be set before connecting to have an effect.
        SQLSetConnectAttrW(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginSeconds), 0);
        std::wstring in = wide(connection_);
        SQLWCHAR out[1024];
        SQLSMALLINT outLen = 0;
        // SQL_DRIVER_NOPROMPT makes an incomplete connection string fail instead of opening a
        // dialog that would hold up the program.
        const SQLRETURN r = SQLDriverConnectW(dbc_, nullptr, reinterpret_cast<SQLWCHAR*>(&in[0]),
                                              static_cast<SQLSMALLINT>(in.size()), out, 1024, &outLen,
                                              SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(r)) {
            std::string state;
            // Read before the handle is freed below, since the diagnostics go with it. The
            // password is hidden because a driver may quote parts of the connection string.
            const std::string message = diagnostics(SQL_HANDLE_DBC, dbc_, &state);
            *why = "cannot reach the record database " + shown_ + ": " + HideSecrets(message, connection_);
            // IM002 is a data source or driver that is not found, IM003 a driver that cannot be
            // loaded: the cases where installing one helps.
            if (state == "IM002" || state == "IM003")
                *why += " (" + DriverAdvice() + ")";
            unavailable_ = notAnswering(state, message);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
            dbc_ = nullptr;
            return false;
        }
        connected_ = true;
        SQLWCHAR dbms[128] = {0};
        SQLSMALLINT len = 0;
        // The driver is asked, because a connection string that names just a DSN does not tell
        // which database is behind it. This call takes the buffer's size in bytes, where
        // SQLDriverConnectW and SQLDescribeColW take characters.
        SQLGetInfoW(dbc_, SQL_DBMS_NAME, dbms, sizeof dbms, &len);
        const std::string name = lower(utf8(std::wstring(reinterpret_cast<wchar_t*>(dbms))));
        if (name.find("sqlite") != std::string::npos) {
            kind_ = Kind::Sqlite;
        } else if (name.find("postgres") != std::string::npos) {
            kind_ = Kind::Postgres;
        } else {
            *why = shown_ + " is a " + utf8(std::wstring(reinterpret_cast<wchar_t*>(dbms))) +
                   " database; the records are kept in SQLite or PostgreSQL only";
            disconnect();
            return false;
        }
        return prepare(why);
    }

    bool exec(const std::string& sql, const std::vector<Value>& params, std::vector<Row>* rows,
              std::string* why) override {
        // Rows are added to what the caller's vector already holds, not put in its place. Without
        // a vector the statement still runs to its end and its rows are dropped.
        if (!rows) return each(sql, params, nullptr, why);
        return each(sql, params, [rows](Row& row) { rows->push_back(row); }, why);
    }

    // Runs one statement: binds the parameters, executes, then hands each row to `take`. Every way
    // out after the statement handle is allocated frees it, either at the end or in failStmt.
    bool each(const std::string& sql, const std::vector<Value>& params, const EachRow& take,
              std::string* why) override {
        unavailable_ = false;
        if (!connected_) {
            *why = shown_ + ": not connected";
            // Counted as not answering, so that the caller may try again later.
            unavailable_ = true;
            return false;
        }
        SQLHSTMT st = nullptr;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) return failDbc(why);
        // Each parameter's bytes live until the statement has run.
        std::vector<std::wstring> texts(params.size());
        // Sized once and never grown: binding keeps only addresses, which the driver reads when
        // the statement runs, so the elements must not move until then.
        std::vector<SQLBIGINT> numbers(params.size());
        std::vector<SQLLEN> lengths(params.size());
        for (size_t i = 0; i < params.size(); ++i) {
            const Value& v = params[i];
            const SQLUSMALLINT at = static_cast<SQLUSMALLINT>(i + 1);
            SQLRETURN r;
            if (v.null) {
                // The length's address is bound, not its value, and this mark in it makes the
                // parameter NULL. The column size of 1 is a formality, as some drivers reject 0.
                lengths[i] = SQL_NULL_DATA;
                r = SQLBindParameter(st, at, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, nullptr, 0, &lengths[i]);
            } else if (v.number) {
                numbers[i] = v.asInt();
                lengths[i] = 0;
                r = SQLBindParameter(st, at, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &numbers[i], 0,
                                     &lengths[i]);
            } else {
                texts[i] = wide(v.text);
                // The length is in bytes but the column size below in characters: "ab" has length
                // 4 and size 2. An empty string gets size 1 for the same reason as NULL does,
                // while its length stays 0 and keeps it an empty string.
                lengths[i] = static_cast<SQLLEN>(texts[i].size() * sizeof(wchar_t));
                const SQLULEN size = texts[i].empty() ? 1 : texts[i].size();
                r = SQLBindParameter(st, at, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, size, 0, &texts[i][0],
                                     lengths[i], &lengths[i]);
            }
            if (!SQL_SUCCEEDED(r)) return failStmt(st, why);
        }
        std::wstring text = wide(sql);
        SQLRETURN r = SQLExecDirectW(st, reinterpret_cast<SQLWCHAR*>(&text[0]), static_cast<SQLINTEGER>(text.size()));
        // SQL_NO_DATA here means an UPDATE or DELETE that matched no row, which is no failure.
        if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA) return failStmt(st, why);
        SQLSMALLINT columns = 0;
        SQLNumResultCols(st, &columns);
        // A statement without a result set, such as INSERT or BEGIN, has no columns, and fetching
        // from it would be an error.
        if (columns > 0) {
            std::vector<bool> numeric(static_cast<size_t>(columns));
            for (SQLSMALLINT c = 1; c <= columns; ++c) {
                SQLSMALLINT type = 0, digits = 0, nullable = 0, nameLen = 0;
                SQLULEN size = 0;
                SQLWCHAR name[128];
                SQLDescribeColW(st, static_cast<SQLUSMALLINT>(c), name, 128, &nameLen, &type, &size, &digits, &nullable);
                // Values are all fetched as text; the column's type decides only whether a value
                // is marked as a number.
                numeric[static_cast<size_t>(c - 1)] =
                    type == SQL_INTEGER || type == SQL_BIGINT || type == SQL_SMALLINT || type == SQL_TINYINT;
            }
            // One Row is used again for every fetch, so `take` has to copy what it wants to keep,
            // as exec does.
            Row row(static_cast<size_t>(columns));
            for (;;) {
                r = SQLFetch(st);
                if (r == SQL_NO_DATA) break;
                if (!SQL_SUCCEEDED(r)) return failStmt(st, why);
                // Rows nobody wants are fetched all the same, so that an error which comes up late
                // in the result is still reported.
                if (!take) continue;
                for (SQLSMALLINT c = 1; c <= columns; ++c) {
                    Value& v = row[static_cast<size_t>(c - 1)];
                    if (!column(st, static_cast<SQLUSMALLINT>(c), &v)) return failStmt(st, why);
                    v.number = !v.null && numeric[static_cast<size_t>(c - 1)];
                }
                take(row);
            }
        }
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        return true;
    }

    bool beginWrite(std::string* why) override {
        if (!connected_ && !reconnect(why)) return false;
        // BEGIN IMMEDIATE takes SQLite's write lock at once. Another station's transaction is then
        // waited for here, and not met at a later statement with half the work done.
        return exec(kind_ == Kind::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN", {}, nullptr, why);
    }

    bool beginRead(std::string* why) override {
        if (!connected_ && !reconnect(why)) return false;
        // REPEATABLE READ lets all queries of the transaction see the same state of the data;
        // SQLite in WAL mode does so with a plain BEGIN, from the first read on.
        return exec(kind_ == Kind::Sqlite ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, nullptr,
                    why);
    }

    // Belongs outside a transaction: the reconnect would lose whatever was open.
    bool ping(std::string* why) override {
        if (!connected_ && !reconnect(why)) return false;
        if (exec("SELECT 1", {}, nullptr, why)) return true;
        // A statement refused for another reason would be refused again, so only a connection that
        // does not answer is tried anew.
        if (!unavailable_) return false;
        // A connection the server closed shows only now: once more, anew.
        return reconnect(why) && exec("SELECT 1", {}, nullptr, why);
    }

private:
    // The session as the native back ends set it up.
    bool prepare(std::string* why) {
        // These settings belong to the session, so they are made again at every connect. For
        // SQLite the busy time-out comes first, because the switch to WAL can itself meet another
        // station's lock.
        if (kind_ == Kind::Postgres) {
            for (const char* set : kPgSessionLimits)
                if (!exec(set, {}, nullptr, why)) return false;
            return true;
        }
        // Every record on disk when its transaction ends; readers and a
        // writer at once; another station's transaction waited for.
        return exec("PRAGMA busy_timeout = " + std::to_string(kSqliteBusyMs), {}, nullptr, why) &&
               exec("PRAGMA journal_mode=WAL", {}, nullptr, why) && exec("PRAGMA synchronous=FULL", {}, nullptr, why) &&
               exec("PRAGMA foreign_keys=ON", {}, nullptr, why);
    }

    // One column of the current row, as text however long.
    bool column(SQLHSTMT st, SQLUSMALLINT c, Value* v) {
        // The driver hands out a long value in parts, one for each call. They are joined as UTF-16
        // and converted at the end, so that a surrogate pair cut between two parts stays whole.
        std::wstring all;
        wchar_t buffer[512];
        for (;;) {
            SQLLEN got = 0;
            const SQLRETURN r = SQLGetData(st, c, SQL_C_WCHAR, buffer, sizeof buffer, &got);
            if (r == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(r)) return false;
            // NULL is told by the length alone; the buffer then holds nothing to read.
            if (got == SQL_NULL_DATA) {
                *v = Value::none();
                return true;
            }
            // 511 characters, as the driver ends every part with a NUL.
            const size_t room = sizeof buffer / sizeof(wchar_t) - 1;
            // The driver gives the bytes left before this call, not those it copied. A value of
            // 1200 characters reports 2400, then 1378, then 356, and yields 511, 511 and 178
            // characters.
            const size_t n = got == SQL_NO_TOTAL || static_cast<size_t>(got) / sizeof(wchar_t) > room
                                 ? room
                                 : static_cast<size_t>(got) / sizeof(wchar_t);
            all.append(buffer, n);
            if (r == SQL_SUCCESS) break;  // SQL_SUCCESS_WITH_INFO: more to come
        }
        *v = Value::of(utf8(all));
        return true;
    }

    bool failStmt(SQLHSTMT st, std::string* why) {
        std::string state;
        const std::string message = diagnostics(SQL_HANDLE_STMT, st, &state);
        // Freed after its diagnostics are read, and before fail() can close the connection it
        // belongs to.
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        return fail(state, message, why);
    }
    bool failDbc(std::string* why) {
        std::string state;
        const std::string message = diagnostics(SQL_HANDLE_DBC, dbc_, &state);
        return fail(state, message, why);
    }
    // Always gives false, so that callers can return it directly. Only a state of class 08 closes
    // the connection; after a lock time-out, for example, it stays open and the caller can still
    // roll back.
    bool fail(const std::string& state, const std::string& message, std::string* why) {
        *why = shown_ + ": " + HideSecrets(message, connection_);
        unavailable_ = notAnswering(state, message);
        // A connection that is gone is made anew at the next transaction.
        if (state.rfind("08", 0) == 0) disconnect();
        return false;
    }

    bool reconnect(std::string* why) {
        disconnect();
        if (connect(why)) return true;
        // Whatever connect() made of it: the database was reached when this object was opened, so
        // a failure now is taken as passing.
        unavailable_ = true;
        return false;
    }

    // Does nothing when there is no handle, so it may be called again. ODBC wants an open
    // connection ended before its handle is freed; a handle that never connected is only freed.
    void disconnect() {
        if (!dbc_) return;
        if (connected_) SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        dbc_ = nullptr;
        connected_ = false;
    }

    SQLHENV env_;
    SQLHDBC dbc_ = nullptr;
    bool connected_ = false;
    // A placeholder until connect() has asked the driver; prepare() and the two begin methods go
    // by it.
    Kind kind_ = Kind::Sqlite;
    // Kept for reconnect(), and for fail() to know which password to hide.
    std::string connection_;
    std::string shown_;
};

SQLHENV newEnvironment() {
    SQLHENV env = nullptr;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return nullptr;
    // The version has to be declared before a connection is allocated from the environment.
    // Version 3 also brings the states that notAnswering looks for, such as HYT00.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return env;
}

}  // namespace

// An empty list means that no driver is installed or that the driver manager could not be used;
// the two are not told apart.
std::vector<std::string> OdbcDrivers() {
    std::vector<std::string> out;
    SQLHENV env = newEnvironment();
    if (!env) return out;
    SQLWCHAR name[256], attributes[1024];
    SQLSMALLINT nameLen = 0, attributesLen = 0;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    while (SQL_SUCCEEDED(SQLDriversW(env, direction, name, 256, &nameLen, attributes, 1024, &attributesLen))) {
        out.push_back(utf8(std::wstring(reinterpret_cast<wchar_t*>(name))));
        direction = SQL_FETCH_NEXT;
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return out;
}

// Gives a connection that is open and set up, or null with why. `unavailable` may be null;
// otherwise it tells whether trying again later is worthwhile.
std::unique_ptr<Database> OpenOdbcConnection(const std::string& connection, const std::string& shown,
                                             std::string* why, bool* unavailable) {
    if (unavailable) *unavailable = false;
    SQLHENV env = newEnvironment();
    if (!env) {
        *why = "cannot reach the record database " + shown + ": the ODBC driver manager cannot be used";
        return nullptr;
    }
    // From here the object owns env and frees it in its destructor, so the failure below must not
    // free it as well.
    auto db = std::make_unique<Odbc>(env, connection, shown);
    if (!db->connect(why)) {
        if (unavailable) *unavailable = db->unavailable();
        return nullptr;
    }
    return db;
}

}  // namespace records
