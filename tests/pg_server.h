// A PostgreSQL server of the test's own: Debian's server binaries, a data
// folder in a temporary folder, a Unix socket there and no TCP port, trust
// authentication, run as the package's `postgres` user when the tests run as
// root (the server refuses root). The data folder is copied from a template
// made once per machine, so that each test process pays for a start, not for
// an initdb. Stopped, and its folder removed, at the end.
#pragma once

#include <memory>
#include <string>

namespace test {

class PgServer {
public:
    // tcp: on 127.0.0.1 too (for clients that cannot reach a socket folder).
    explicit PgServer(bool tcp = false);
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // False, with why(), where the server cannot run here (no binaries).
    bool running() const { return running_; }
    const std::string& why() const { return why_; }
    // postgresql:///postgres?host=DIR&port=P&user=postgres
    std::string url() const;
    // The same with a password in it (the server does not ask for one).
    std::string urlWithPassword(const std::string& password) const;
    // postgresql://postgres@127.0.0.1:P/postgres (tcp only)
    std::string tcpUrl() const;
    // Stops the server (fast shutdown: sessions are cut; immediate: as a
    // crash would) and starts it again.
    bool stop(bool immediate = false);
    bool start();
    // The url() as another user of the server.
    std::string urlAs(const std::string& user) const;
    // Runs a file of SQL with the server's own psql as its superuser; false
    // with why() when psql fails.
    bool runScript(const std::string& file);

    // A standby of `primary`: a base backup of it, started as a server
    // that streams the primary's changes (its own folder and port).
    static std::unique_ptr<PgServer> StandbyOf(const PgServer& primary);
    // A standby made the primary (pg_ctl promote, waited for).
    bool promote();
    const std::string& socketDir() const { return dir_; }
    int port() const { return port_; }

private:
    struct Empty {};
    explicit PgServer(Empty) {}
    bool run(const std::string& command);
    std::string bin_, dir_, data_, why_;
    int port_ = 0;
    bool running_ = false;
    bool tcp_ = false;
};

}  // namespace test
