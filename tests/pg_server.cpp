#include "tests/pg_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>


#ifndef VESK_PG_TEMPLATE
#define VESK_PG_TEMPLATE "/tmp/vesk-pg-template"
#endif

namespace test {
namespace {

namespace fs = std::filesystem;

// The newest server version installed (/usr/lib/postgresql/N/bin).
std::string serverBin() {
    std::string best;
    int bestVersion = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        // atoi gives 0 for a name that starts with no digit, which never beats bestVersion; as
        // numbers 16 is above 9, which a string comparison would reverse.
        const int v = std::atoi(e.path().filename().c_str());
        if (v > bestVersion && fs::exists(e.path() / "bin" / "pg_ctl")) {
            bestVersion = v;
            best = (e.path() / "bin").string();
        }
    }
    return best;
}

// As the server's own user when this process is root.
std::string asServerUser(const std::string& command) {
    if (geteuid() != 0) return command;
    return "runuser -u postgres -- " + command;
}

void openUp(const std::string& dir) {
    // The server's user reaches the folder (and only the folder).
    if (geteuid() == 0 && ::chown(dir.c_str(), 0, 0) == 0) fs::permissions(dir, fs::perms::all);
}

}  // namespace

bool PgServer::run(const std::string& command) {
    const std::string log = dir_ + "/commands.log";
    const std::string full = asServerUser(command) + " >>" + log + " 2>&1";
    if (std::system(full.c_str()) == 0) return true;
    // The folder and its log go with this object: the message carries the
    // log's last lines itself.
    std::ifstream in(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t kTail = 2000;
    if (text.size() > kTail) text = "..." + text.substr(text.size() - kTail);
    why_ = "failed: " + command + "\n--- its output ---\n" + text;
    return false;
}

PgServer::PgServer(bool tcp) : tcp_(tcp) {
    bin_ = serverBin();
    if (bin_.empty()) {
        why_ = "no PostgreSQL server in /usr/lib/postgresql (scripts/install-deps installs it)";
        return;
    }
    char tmpl[] = "/tmp/vesk-pg-XXXXXX";
    if (!mkdtemp(tmpl)) {
        why_ = "cannot make a temporary folder";
        return;
    }
    dir_ = tmpl;
    openUp(dir_);
    data_ = dir_ + "/data";

    // The template: made once, under a lock, by whichever test comes first
    // (the suite names it after its build tree and removes it at its end).
    const std::string shared = std::string(VESK_PG_TEMPLATE) + "-" + std::to_string(geteuid()) + "-" +
                               fs::path(bin_).parent_path().filename().string();
    const int lockFd = ::open((shared + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (lockFd >= 0) flock(lockFd, LOCK_EX);
    if (!fs::exists(shared + "/PG_VERSION")) {
        std::error_code ec;
        fs::remove_all(shared, ec);
        fs::create_directories(shared);
        if (geteuid() == 0 && std::system(("chown postgres " + shared).c_str()) != 0) why_ = "cannot chown " + shared;
        if (!run(bin_ + "/initdb -D " + shared + " -A trust -U postgres --no-sync -E UTF8 --locale=C")) {
            if (lockFd >= 0) close(lockFd);
            return;
        }
    }
    const bool copied = run("cp -a " + shared + " " + data_);
    if (lockFd >= 0) close(lockFd);
    if (!copied) return;
    std::random_device rd;
    port_ = 20000 + static_cast<int>(rd() % 30000);
    start();
}

std::string PgServer::url() const {
    return "postgresql:///postgres?host=" + dir_ + "&port=" + std::to_string(port_) + "&user=postgres";
}

std::string PgServer::urlAs(const std::string& user) const {
    return "postgresql:///postgres?host=" + dir_ + "&port=" + std::to_string(port_) + "&user=" + user;
}

bool PgServer::runScript(const std::string& file) {
    // The server's user may not read the source tree (a clone in a home
    // folder only its owner can enter): the script is handed over as a copy
    // in the server's own folder.
    const std::string copy = dir_ + "/script.sql";
    std::error_code ec;
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        why_ = "cannot copy " + file + " for the server: " + ec.message();
        return false;
    }
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    ec);
    return run(bin_ + "/psql -X -q -v ON_ERROR_STOP=1 -h " + dir_ + " -p " + std::to_string(port_) +
               " -U postgres -d postgres -f " + copy);
}

std::unique_ptr<PgServer> PgServer::StandbyOf(const PgServer& primary) {
    std::unique_ptr<PgServer> s(new PgServer(Empty{}));
    s->bin_ = primary.bin_;
    char tmpl[] = "/tmp/vesk-pg-XXXXXX";
    if (!mkdtemp(tmpl)) {
        s->why_ = "cannot make a temporary folder";
        return s;
    }
    s->dir_ = tmpl;
    openUp(s->dir_);
    s->data_ = s->dir_ + "/data";
    // -R: the copy starts as a standby that streams from the primary.
    if (!s->run(s->bin_ + "/pg_basebackup -h " + primary.dir_ + " -p " + std::to_string(primary.port_) +
                " -U postgres -D " + s->data_ + " -R -X stream --no-sync"))
        return s;
    s->port_ = primary.port_ + 1;
    s->start();
    return s;
}

bool PgServer::promote() { return run(bin_ + "/pg_ctl -D " + data_ + " -w -t 30 promote"); }

std::string PgServer::tcpUrl() const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres";
}

std::string PgServer::urlWithPassword(const std::string& password) const {
    return "postgresql://postgres:" + password + "@/postgres?host=" + dir_ + "&port=" + std::to_string(port_);
}

bool PgServer::start() {
    running_ = run(bin_ + "/pg_ctl -D " + data_ + " -l " + dir_ + "/server.log -w -t 30 -o \"-k " + dir_ + " -p " +
                   std::to_string(port_) + " -c listen_addresses='" + (tcp_ ? "127.0.0.1" : "") + "' -c fsync=off -c max_connections=100\" start");
    return running_;
}

bool PgServer::stop(bool immediate) {
    const bool ok = run(bin_ + "/pg_ctl -D " + data_ + " -w -t 30 -m " + (immediate ? "immediate" : "fast") + " stop");
    running_ = false;
    return ok;
}

PgServer::~PgServer() {
    // The data is deleted next, so there is nothing worth an orderly shutdown.
    if (running_) run(bin_ + "/pg_ctl -D " + data_ + " -w -t 30 -m immediate stop");
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

}  // namespace test
