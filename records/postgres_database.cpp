#include <libpq-fe.h>

#include <cstring>

#include "records/database.h"

namespace records {
namespace {

// Every session's limits, so that one station that stops (suspended, its
// network gone) in the middle of a transaction cannot hold the others'
// ports: a lock is awaited at most 5 s, a statement runs at most 15 s, and a
// transaction left idle is ended by the server after 10 s.
const char* const kSessionLimits[] = {"SET lock_timeout = '5s'", "SET statement_timeout = '15s'",
                                      "SET idle_in_transaction_session_timeout = '10s'"};

std::string trimmed(const char* s) {
    std::string t = s ? s : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
}

// The server did not answer, or asks to be tried again, as against refusing
// the statement: the connection classes (08), a server shutting down or
// starting (57P01-57P03), a lock or statement time-out (55P03, 57014), a
// serialization failure or deadlock (40001, 40P01).
bool notAnswering(const char* state) {
    if (!state) return true;  // no result from the server at all
    static const char* const codes[] = {"55P03", "57014", "57P01", "57P02", "57P03", "40001", "40P01"};
    if (std::strncmp(state, "08", 2) == 0) return true;
    for (const char* c : codes)
        if (std::strcmp(state, c) == 0) return true;
    return false;
}

// A connection that failed because the server is not there (yet): worth
// waiting for, as against a connection string that does not parse or a login
// the server refuses.
bool serverAway(const std::string& message) {
    static const char* const signs[] = {"could not connect", "Connection refused", "timeout expired", "starting up",
                                        "shutting down", "server closed the connection", "could not translate host",
                                        "No route to host", "Network is unreachable", "No such file or directory",
                                        // every connection taken: one comes free when another client ends
                                        "too many clients", "remaining connection slots are reserved"};
    for (const char* s : signs)
        if (message.find(s) != std::string::npos) return true;
    return false;
}

class Postgres final : public Database {
public:
    Postgres(PGconn* c, std::string conninfo) : conn_(c), conninfo_(std::move(conninfo)) {}
    ~Postgres() override { PQfinish(conn_); }
    Kind kind() const override { return Kind::Postgres; }
    std::string name() const override { return HidePassword(conninfo_); }

    bool exec(const std::string& sql, const std::vector<Value>& params, std::vector<Row>* rows,
              std::string* why) override {
        PGresult* r = run(sql, params, why);
        if (!r) return false;
        if (rows) {
            rows->reserve(rows->size() + static_cast<size_t>(PQntuples(r)));
            Row row;
            for (int i = 0; i < PQntuples(r); ++i) {
                fill(r, i, &row);
                rows->push_back(row);
            }
        }
        PQclear(r);
        return true;
    }

    bool each(const std::string& sql, const std::vector<Value>& params, const EachRow& take,
              std::string* why) override {
        // Row by row as the server sends them: the server goes on with the
        // next rows while this side counts the last, and the client library
        // never holds more than one.
        unavailable_ = false;
        const std::vector<const char*> values = texts(params);
        const std::string text = numbered(sql);
        if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0) ||
            !PQsetSingleRowMode(conn_))
            return failed(nullptr, why);
        bool ok = true;
        Row row;
        // Every result is taken, a failure's too, so that the connection is
        // ready for the next statement.
        while (PGresult* r = PQgetResult(conn_)) {
            const ExecStatusType status = PQresultStatus(r);
            if (status == PGRES_SINGLE_TUPLE) {
                if (take) {
                    fill(r, 0, &row);
                    take(row);
                }
            } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && ok) {
                ok = false;
                failed(r, why);
            }
            PQclear(r);
        }
        return ok;
    }

    bool beginRead(std::string* why) override {
        if (PQstatus(conn_) != CONNECTION_OK && !reconnect(why)) return false;
        return exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, nullptr, why);
    }

    bool beginWrite(std::string* why) override {
        // A connection the server closed (it restarted, or ended an idle
        // transaction) is made anew before a transaction begins.
        if (PQstatus(conn_) != CONNECTION_OK && !reconnect(why)) return false;
        if (exec("BEGIN", {}, nullptr, why)) return true;
        // A connection the server closed that shows only now (its server
        // went away mid-statement; a multi-host name then reaches another):
        // once more, anew.
        if (!unavailable_) return false;
        return reconnect(why) && exec("BEGIN", {}, nullptr, why);
    }

    bool ping(std::string* why) override {
        if (PQstatus(conn_) != CONNECTION_OK && !reconnect(why)) return false;
        if (exec("SELECT 1", {}, nullptr, why)) return true;
        // A connection the server closed shows only now: once more, anew.
        return reconnect(why) && exec("SELECT 1", {}, nullptr, why);
    }

    bool limit(std::string* why) {
        for (const char* set : kSessionLimits)
            if (!exec(set, {}, nullptr, why)) return false;
        return true;
    }

private:
    // One statement; its result, or null with why (and unavailable_ set).
    PGresult* run(const std::string& sql, const std::vector<Value>& params, std::string* why) {
        unavailable_ = false;
        const std::vector<const char*> values = texts(params);
        PGresult* r = PQexecParams(conn_, numbered(sql).c_str(), static_cast<int>(values.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
        failed(r, why);
        PQclear(r);
        return nullptr;
    }

    // The parameters as the client library takes them (null: SQL's NULL).
    static std::vector<const char*> texts(const std::vector<Value>& params) {
        std::vector<const char*> values;
        for (const Value& v : params) values.push_back(v.null ? nullptr : v.text.c_str());
        return values;
    }

    // Parameters are $1, $2, ... on this server.
    static std::string numbered(const std::string& sql) {
        std::string text;
        int n = 0;
        bool quoted = false;
        for (char c : sql) {
            if (c == '\'') quoted = !quoted;
            if (c == '?' && !quoted) {
                text += "$" + std::to_string(++n);
            } else {
                text.push_back(c);
            }
        }
        return text;
    }

    // Why a statement failed (r: its result, if any), and whether the
    // server did not answer rather than refuse it.
    bool failed(const PGresult* r, std::string* why) {
        std::string message = r ? trimmed(PQresultErrorMessage(r)) : "";
        if (message.empty()) message = trimmed(PQerrorMessage(conn_));
        *why = name() + ": " + HideSecrets(message, conninfo_);
        unavailable_ = PQstatus(conn_) != CONNECTION_OK || notAnswering(r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr);
        return false;
    }

    // Row i of a result into *row, its cells' room kept from the last.
    static void fill(const PGresult* r, int i, Row* row) {
        row->resize(static_cast<size_t>(PQnfields(r)));
        for (int c = 0; c < PQnfields(r); ++c) {
            Value& v = (*row)[static_cast<size_t>(c)];
            v.null = PQgetisnull(r, i, c);
            v.number = false;
            if (v.null)
                v.text.clear();
            else
                v.text.assign(PQgetvalue(r, i, c), static_cast<size_t>(PQgetlength(r, i, c)));
        }
    }

    // A connection made anew, from the first of its hosts on (a name of
    // several hosts then reaches whichever takes writes now).
    bool reconnect(std::string* why) {
        const char* const keys[] = {"connect_timeout", "dbname", nullptr};
        const char* const values[] = {"10", conninfo_.c_str(), nullptr};
        PGconn* fresh = PQconnectdbParams(keys, values, 1);
        if (PQstatus(fresh) != CONNECTION_OK) {
            *why = name() + ": " + HideSecrets(trimmed(fresh ? PQerrorMessage(fresh) : "out of memory"), conninfo_);
            PQfinish(fresh);
            unavailable_ = true;
            return false;
        }
        PQsetNoticeProcessor(fresh, [](void*, const char*) {}, nullptr);
        PQfinish(conn_);
        conn_ = fresh;
        return limit(why);
    }
    PGconn* conn_;
    std::string conninfo_;
};

}  // namespace

std::unique_ptr<Database> OpenPostgres(const std::string& conninfo, std::string* why, bool* unavailable) {
    if (unavailable) *unavailable = false;
    // A server that does not answer is given up after 10 s, unless the
    // connection string says otherwise (its own connect_timeout comes later
    // and wins).
    const char* const keys[] = {"connect_timeout", "dbname", nullptr};
    const char* const values[] = {"10", conninfo.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (PQstatus(c) != CONNECTION_OK) {
        const std::string message = c ? trimmed(PQerrorMessage(c)) : "out of memory";
        *why = "cannot reach the record database " + HidePassword(conninfo) + ": " + HideSecrets(message, conninfo);
        if (unavailable) *unavailable = serverAway(message);
        PQfinish(c);
        return nullptr;
    }
    // The server's notices ("already exists, skipping") are no news to the user.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    auto db = std::make_unique<Postgres>(c, conninfo);
    if (!db->limit(why)) {
        if (unavailable) *unavailable = db->unavailable();
        return nullptr;
    }
    return db;
}

}  // namespace records
