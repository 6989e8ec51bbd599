#include <libpq-fe.h>

#include "records/database.h"

namespace records {
namespace {

class Postgres final : public Database {
public:
    Postgres(PGconn* c, std::string url) : conn_(c), url_(std::move(url)) {}
    ~Postgres() override { PQfinish(conn_); }
    Kind kind() const override { return Kind::Postgres; }
    std::string name() const override { return HidePassword(url_); }

    bool exec(const std::string& sql, const std::vector<Value>& params, std::vector<Row>* rows,
              std::string* why) override {
        // Parameters are $1, $2, ... on this server.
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
        std::vector<const char*> values;
        for (const Value& v : params) values.push_back(v.null ? nullptr : v.text.c_str());
        PGresult* r = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                   nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            *why = name() + ": " + trimmed(PQresultErrorMessage(r));
            if (why->size() == name().size() + 2) *why += trimmed(PQerrorMessage(conn_));
            PQclear(r);
            return false;
        }
        if (rows) {
            for (int i = 0; i < PQntuples(r); ++i) {
                Row row;
                for (int c = 0; c < PQnfields(r); ++c)
                    row.push_back(PQgetisnull(r, i, c) ? Value::none() : Value::of(PQgetvalue(r, i, c)));
                rows->push_back(std::move(row));
            }
        }
        PQclear(r);
        return true;
    }

    bool beginWrite(std::string* why) override { return exec("BEGIN", {}, nullptr, why); }

    bool ping(std::string* why) override {
        if (PQstatus(conn_) != CONNECTION_OK) PQreset(conn_);
        if (PQstatus(conn_) != CONNECTION_OK) {
            *why = name() + ": " + trimmed(PQerrorMessage(conn_));
            return false;
        }
        if (exec("SELECT 1", {}, nullptr, why)) return true;
        PQreset(conn_);  // a connection the server closed: once more, anew
        return PQstatus(conn_) == CONNECTION_OK && exec("SELECT 1", {}, nullptr, why);
    }

private:
    static std::string trimmed(const char* s) {
        std::string t = s ? s : "";
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
        return t;
    }
    PGconn* conn_;
    std::string url_;
};

}  // namespace


std::unique_ptr<Database> OpenPostgres(const std::string& url, std::string* why) {
    // A server that does not answer is given up after 10 s, unless the URL
    // says otherwise (its own connect_timeout comes later and wins).
    const char* const keys[] = {"connect_timeout", "dbname", nullptr};
    const char* const values[] = {"10", url.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (PQstatus(c) != CONNECTION_OK) {
        std::string msg = PQerrorMessage(c);
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        *why = "cannot reach the record database " + HidePassword(url) + ": " + msg;
        PQfinish(c);
        return nullptr;
    }
    // The server's notices ("already exists, skipping") are no news to the user.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    return std::make_unique<Postgres>(c, url);
}

}  // namespace records
