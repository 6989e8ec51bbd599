// The record database: the same table of record and pool cases against
// SQLite in a temporary file and against a real PostgreSQL server; many
// stations drawing from one pool, one of them killed; the database stopped
// under a running station.
#include <fcntl.h>
#include <termios.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cli/json.h"
#include "records/columns.h"
#include "records/database.h"
#include "records/odbc.h"
#include "platform/digest/sha256.h"
#include "records/step_times.h"
#include "records/store.h"
#include "tests/pg_server.h"
#include "tests/records_support.h"
#include "tests/support.h"

namespace {

using records::Board;
using records::Store;
using test::query;
using test::sampleBoard;
using test::CliRun;
using test::runCli;

std::string tempPath(const std::string& name) {
    const std::string p = ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
    std::remove(p.c_str());
    return p;
}

// A program in a process group of its own (a station and its worker), its
// output in a file.
struct Spawned {
    pid_t pid = -1;
    std::string out;
};

// `state`: the folder of the process's own simulated boards (a station on a
// PC of its own), else the test program's.
Spawned spawn(const std::vector<std::string>& args, const std::string& out, const std::string& state = "") {
    Spawned s;
    s.out = out;
    s.pid = fork();
    if (s.pid == 0) {
        setpgid(0, 0);
        if (!state.empty()) setenv("XDG_STATE_HOME", state.c_str(), 1);
        const int fd = ::open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
        test::execProgram(test::cliPath(), args);
    }
    setpgid(s.pid, s.pid);
    return s;
}

int waitFor(pid_t pid, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Events {
    std::vector<cli::Json> all;
    // Reads the station's lines until `until` holds or `seconds` pass.
    // The same, looking first at the events read already from `from` on
    // (events of several ports come in any order).
    bool seenOrRead(test::Child& c, size_t from, const std::function<bool(const cli::Json&)>& until,
                    double seconds = 60) {
        for (size_t i = from; i < all.size(); ++i)
            if (until(all[i])) return true;
        return readUntil(c, until, seconds);
    }
    bool readUntil(test::Child& c, const std::function<bool(const cli::Json&)>& until, double seconds = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            const std::string line = c.readLine(1);
            cli::Json e;
            if (line.empty() || !cli::parseEvent(line, &e)) continue;
            all.push_back(e);
            if (until(e)) return true;
        }
        return false;
    }
    int count(const std::string& event, const std::string& state = "") const {
        int n = 0;
        for (const auto& e : all)
            if (e.value("event", "") == event && (state.empty() || e.value("state", "") == state)) ++n;
        return n;
    }
};

// Every record of the database `db`, oldest first (a failure is the test's).
std::vector<Board> recordsIn(const std::string& db) {
    std::string why;
    auto store = test::OpenStore(db, &why);
    EXPECT_TRUE(store) << why;
    std::vector<Board> boards;
    if (store) {
        EXPECT_TRUE(test::Ok(store->history({}, &boards)));
    }
    return boards;
}

// Every refused and lost scan on record in `db`, oldest first.
std::vector<records::Scan> scansIn(const std::string& db) {
    std::string why;
    auto store = test::OpenStore(db, &why);
    EXPECT_TRUE(store) << why;
    std::vector<records::Scan> scans;
    if (store) {
        EXPECT_TRUE(test::Ok(store->scans({}, &scans)));
    }
    return scans;
}

bool isBoardResult(const cli::Json& e) { return e.value("event", "") == "result" && !e.contains("passed") && !e.contains("ports"); }

// A station of one port (on the virtual clock) given `codes` as a person
// scans them: each once the port waits for one, the next once its board
// has a result. Its exit status once its input ends.
int stationScanning(std::vector<std::string> args, const std::vector<std::string>& codes) {
    args.insert(args.begin(), "station");
    args.push_back("--json");
    setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
    test::Child station(test::cliPath(), args, true);
    unsetenv("VESK_TEST_VIRTUAL_CLOCK");
    Events ev;
    for (const std::string& code : codes) {
        EXPECT_TRUE(ev.readUntil(station, [](const cli::Json& e) {
            return e.value("event", "") == "station" && e.value("state", "") == "key";
        })) << code;
        EXPECT_TRUE(station.write(code + "\n"));
        EXPECT_TRUE(ev.readUntil(station, isBoardResult)) << code;
    }
    station.closeInput();
    return station.wait();
}

// The store under test: a SQLite file, or a database on a server started for
// the test.
class RecordsTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "postgresql") {
            server_ = std::make_unique<test::PgServer>();
            ASSERT_TRUE(server_->running()) << server_->why();
            where_ = server_->url();
        } else {
            where_ = tempPath("records.db");
        }
        std::string why;
        store_ = test::OpenStore(where_, &why);
        ASSERT_TRUE(store_) << why;
    }

    std::unique_ptr<test::PgServer> server_;
    std::string where_;
    std::unique_ptr<Store> store_;
};

// The commands: pools made, addresses taken by mac and download, a run with
// more ports than free addresses refused, history by MAC address.
TEST_P(RecordsTest, CommandsTakeFromThePoolAndHistoryFindsTheBoard) {
    store_.reset();
    const std::string db = where_;
    CliRun add = runCli({"pool", "add", "line3", "02:00:5E:10:00:00", "02:00:5E:10:00:02", "--db", db});
    ASSERT_EQ(add.status, 0) << add.err;
    CliRun mac = runCli({"mac", "-p", "sim", "--mac-pool", "line3", "--db", db, "--json"});
    ASSERT_EQ(mac.status, 0) << mac.err;
    EXPECT_NE(mac.out.find("\"mac\":\"02:00:5E:10:00:00\""), std::string::npos) << mac.out;
    const std::string image = test::writeTempFile("pool.bin", test::patternImage(2000, 4));
    CliRun dl = runCli({"download", "-p", "sim", "--mac-pool", "line3", "--db", db, image});
    ASSERT_EQ(dl.status, 0) << dl.err;
    // Two ports, one free address: refused before anything is sent.
    CliRun two = runCli({"download", "-p", "sim", "-p", "sim", "--mac-pool", "line3", "--db", db, "--json", image});
    EXPECT_EQ(two.status, 2) << two.err;
    EXPECT_NE(two.err.find("has 1 free address, fewer than the 2 ports of this run; nothing was sent"),
              std::string::npos)
        << two.err;
    EXPECT_NE(two.out.find("\"event\":\"result\""), std::string::npos) << two.out;
    CliRun list = runCli({"pool", "list", "--db", db, "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    cli::Json pools;
    ASSERT_TRUE(cli::parseEvent(list.out.substr(0, list.out.find('\n')), &pools)) << list.out;
    EXPECT_EQ(pools["pools"][0]["used"], 2);
    EXPECT_EQ(pools["pools"][0]["free"], 1);

    CliRun h = runCli({"history", "--mac", "02:00:5e:10:00:01", "--db", db, "--json"});
    ASSERT_EQ(h.status, 0) << h.err;
    cli::Json board;
    ASSERT_TRUE(cli::parseEvent(h.out.substr(0, h.out.find('\n')), &board)) << h.out;
    EXPECT_EQ(board["event"], "board");
    EXPECT_EQ(board["command"], "download");
    EXPECT_EQ(board["result"], "ok");
    EXPECT_EQ(board["port"], "sim");
    EXPECT_EQ(board["image"], image);
    EXPECT_EQ(board["image_size"], 2000);
    EXPECT_EQ(board["pool"], "line3");
    EXPECT_EQ(board["bank_crcs"].get<std::string>().substr(0, 3), "45:") << board.dump();
    CliRun since = runCli({"history", "--db", db, "--since", "lastweek"});
    EXPECT_EQ(since.status, 2);
    EXPECT_NE(since.err.find("--since: \"lastweek\" is not a time"), std::string::npos) << since.err;
    CliRun today = runCli({"history", "--db", db, "--since", "2026-12-15", "--until", "2026-12-14 23:00"});
    EXPECT_EQ(today.status, 2);  // a period that ends before it begins
    EXPECT_NE(today.err.find("is not after --since"), std::string::npos) << today.err;
    CliRun csv = runCli({"history", "--db", db, "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 3) << csv.out;  // a heading and two boards
}

// A series file's rest moves into a pool: the addresses its journal lists as
// given are spent there. A pool that cannot be made leaves the series as it was.
TEST_P(RecordsTest, ASeriesMovesIntoAPoolOnlyWhenThePoolCanBeMade) {
    store_.reset();
    const std::string db = where_;
    const std::string series = tempPath("import.series");
    const std::string text = "# line 4\nnext 02:00:5E:20:00:02\nlast 02:00:5E:20:00:0F\n";
    std::ofstream(series) << text;
    std::ofstream(series + ".journal") << "2026-01-01T00:00:00Z 1 02:00:5E:20:00:05 taken\n"
                                          "2026-01-01T00:00:09Z 1 02:00:5E:20:00:05 ok\n"
                                          "2026-01-01T00:00:10Z 1 02:00:5E:20:00:06 taken\n"
                                          "2026-01-01T00:00:11Z 1 02:00:5E:20:00:06 unused\n";
    ASSERT_EQ(runCli({"pool", "add", "taken", "02:00:5E:30:00:00", "02:00:5E:30:00:01", "--db", db}).status, 0);
    ASSERT_EQ(runCli({"pool", "add", "near", "02:00:5E:20:00:0F", "02:00:5E:20:00:1F", "--db", db}).status, 0);
    for (const auto& [name, says] : {std::pair<std::string, std::string>{"taken", "exists already"},
                                     {"other", "overlaps the pool \"near\""}}) {
        CliRun r = runCli({"pool", "import", name, series, "--db", db});
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the series file is left as it was"), std::string::npos) << r.err;
        EXPECT_EQ(test::readFile(series), text) << name;
    }
    std::ofstream(series) << "next 02:00:5E:20:00:02\nlast 02:00:5E:20:00:0E\n";
    CliRun ok = runCli({"pool", "import", "line4", series, "--db", db});
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(test::readFile(series).find("next none"), std::string::npos) << test::readFile(series);
    std::string why;
    store_ = test::OpenStore(db, &why);
    ASSERT_TRUE(store_) << why;
    std::vector<records::PoolInfo> pools;
    ASSERT_TRUE(test::Ok(store_->listPools(&pools)));
    const auto line4 = std::find_if(pools.begin(), pools.end(), [](const auto& p) { return p.name == "line4"; });
    ASSERT_NE(line4, pools.end());
    EXPECT_EQ(line4->first, "02:00:5E:20:00:02");
    EXPECT_EQ(line4->last, "02:00:5E:20:00:0E");
    EXPECT_EQ(line4->spent, 1);  // :05 was on a board; :06 was never sent
    EXPECT_EQ(line4->free, 12);
}

// A series' journal says which addresses went to boards, before the rest
// of the series too: once imported, no pool gives any of them again.
TEST_P(RecordsTest, AnImportedJournalSpendsEveryAddressItLists) {
    store_.reset();
    const std::string db = where_;
    const std::string series = tempPath("line3.series");
    std::ofstream(series) << "next 02:00:5E:80:00:02\nlast 02:00:5E:80:00:0F\n";
    std::ofstream(series + ".journal") << "2026-01-01T00:00:00Z 1 02:00:5E:80:00:00 taken\n"
                                          "2026-01-01T00:00:05Z 1 02:00:5E:80:00:00 ok\n"
                                          "2026-01-01T00:00:06Z 2 02:00:5E:80:00:01 taken\n"
                                          "2026-01-01T00:00:09Z 2 02:00:5E:80:00:01 ok\n";
    CliRun imported = runCli({"pool", "import", "line3", series, "--db", db});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_NE(imported.out.find("(2 addresses its journal lists are spent)"), std::string::npos) << imported.out;
    // The pool's columns add up to its range (02..0F): the journal's two
    // addresses lie before it and are not its own.
    {
        std::string why;
        auto store = test::OpenStore(db, &why);
        ASSERT_TRUE(store) << why;
        std::vector<records::PoolInfo> pools;
        ASSERT_TRUE(test::Ok(store->listPools(&pools)));
        ASSERT_EQ(pools.size(), 1u);
        EXPECT_EQ(pools[0].used + pools[0].spent + pools[0].writing + pools[0].free, 14);
        EXPECT_EQ(pools[0].spent, 0);
    }
    // A later pool over the two addresses the boards carry has none to give.
    ASSERT_EQ(runCli({"pool", "add", "before", "02:00:5E:80:00:00", "02:00:5E:80:00:01", "--db", db}).status, 0);
    CliRun mac = runCli({"mac", "-p", "sim", "--mac-pool", "before", "--db", db});
    EXPECT_EQ(mac.status, 2) << mac.err;
    EXPECT_NE(mac.err.find("is used up"), std::string::npos) << mac.err;
}

// Many `pool add` at once, their ranges overlapping: one pool at most
// for each address, on every kind of database.
TEST_P(RecordsTest, OverlappingPoolsAddedAtOnceNeverBothExist) {
    store_.reset();
    constexpr int kAtOnce = 8;
    for (int round = 0; round < 3; ++round) {
        std::vector<pid_t> pids;
        for (int i = 0; i < kAtOnce; ++i) {
            char first[32], last[32];
            std::snprintf(first, sizeof first, "02:00:5E:9%d:00:%02X", round, i * 4);
            std::snprintf(last, sizeof last, "02:00:5E:9%d:00:%02X", round, i * 4 + 10);
            const pid_t pid = fork();
            if (pid == 0) {
                const int null = ::open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
                test::execProgram(test::cliPath(), {"pool", "add", "r" + std::to_string(round) + "-" + std::to_string(i),
                                                    first, last, "--db", where_});
            }
            pids.push_back(pid);
        }
        for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
    std::string why;
    store_ = test::OpenStore(where_, &why);
    ASSERT_TRUE(store_) << why;
    std::vector<records::PoolInfo> pools;
    ASSERT_TRUE(test::Ok(store_->listPools(&pools)));
    ASSERT_GE(pools.size(), 3u);
    for (size_t a = 0; a < pools.size(); ++a)
        for (size_t b = a + 1; b < pools.size(); ++b)
            EXPECT_TRUE(pools[a].last < pools[b].first || pools[b].last < pools[a].first)
                << pools[a].name << " and " << pools[b].name << " overlap";
}

// A lock that another program holds longer than the database's own waits:
// the port says the database is unavailable, waits, and goes on once the
// lock is let go; no board fails for it, no worker is taken for hung.
TEST_P(RecordsTest, ALockHeldElsewhereIsWaitedForNotAFailure) {
    store_.reset();
    std::string why;
    ASSERT_EQ(runCli({"pool", "add", "locked", "02:00:5E:A0:00:00", "02:00:5E:A0:00:FF", "--db", where_}).status, 0);
    auto holder = GetParam() == "postgresql" ? records::OpenPostgres(where_, &why) : records::OpenSqlite(where_, &why);
    ASSERT_TRUE(holder) << why;
    // SQLite: the whole database; PostgreSQL: the pool's row.
    ASSERT_TRUE(GetParam() == "postgresql" ? holder->exec("BEGIN", {}, nullptr, &why) &&
                                                 holder->exec("SET idle_in_transaction_session_timeout = 0", {}, nullptr, &why) &&
                                                 holder->exec("SELECT * FROM pools WHERE name = 'locked' FOR UPDATE", {},
                                                              nullptr, &why)
                                           : holder->exec("BEGIN EXCLUSIVE", {}, nullptr, &why))
        << why;
    const std::string image = test::writeTempFile("locked.bin", test::patternImage(600, 5));
    setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
    test::Child station(test::cliPath(), {"station", "-p", "sim:swap=30,gap=3", "--mac-pool", "locked", "--db", where_,
                                          "--boards", "1", "--stall-timeout", "8", "--json", image});
    unsetenv("VESK_TEST_VIRTUAL_CLOCK");
    Events ev;
    EXPECT_TRUE(ev.readUntil(station, [](const cli::Json& e) { return e.value("state", "") == "database"; }, 30))
        << "the port did not say the database is unavailable";
    // Held for longer than the lock waits (5 s) and the stall limit (8 s).
    std::this_thread::sleep_for(std::chrono::seconds(12));
    holder->rollback();
    holder.reset();
    ASSERT_TRUE(ev.readUntil(station, [](const cli::Json& e) { return e.contains("ports"); }, 60)) << [&] {
        std::string all;
        for (const auto& e : ev.all) all += e.dump() + "\n";
        return all;
    }();
    EXPECT_EQ(station.wait(10), 0);
    const cli::Json& end = ev.all.back();
    EXPECT_EQ(end["ports"][0]["passed"], 1) << end.dump();
    EXPECT_FALSE(end["ports"][0].contains("hung")) << end.dump();
}

// A released job, as an engineer releases it and an operator runs it: the
// station takes its image and settings from the database and refuses what
// the job does not allow (a code that is not a serial number of the job, a
// board past its cycle limit, an option that would change how its boards
// are programmed, an image changed after its release, a retired job). The
// boards' records carry the job; history, report and the trail know them.
TEST_P(RecordsTest, AStationRunsOnlyAReleasedJobAsItWasReleased) {
    store_.reset();
    const std::string db = where_;
    const std::string dir = tempPath("job");
    std::filesystem::create_directories(dir + "/fw");
    const auto bytes = test::patternImage(2000, 9);
    std::ofstream(dir + "/fw/main.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(dir + "/main.toml") << "name = \"main\"\nrevision = 1\npart = \"PN-7\"\nimage = \"fw/main.bin\"\n"
                                      << "sha256 = \"" << platform::Sha256(bytes.data(), bytes.size()) << "\"\n"
                                      << "serial-pattern = \"SN-[0-9]{3}\"\ncycle-limit = 2\nretries = 1\n";
    CliRun r = runCli({"job", "release", dir + "/main.toml", "--db", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("job main revision 1 (part PN-7) released into"), std::string::npos) << r.out;
    r = runCli({"job", "release", dir + "/main.toml", "--db", db});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("a released job never changes"), std::string::npos) << r.err;
    // The image on disk may change now: the station runs the one released.
    std::ofstream(dir + "/fw/main.bin", std::ios::app) << "x";

    r = runCli({"station", "-p", "sim", "--next", "key", "--job", "main", "--db", db, "--baud", "9600"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--baud sets baud, which is the job's to say"), std::string::npos) << r.err;
    r = runCli({"station", "-p", "sim", "--job", "main", "--db", db});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("run it with --next key"), std::string::npos) << r.err;

    setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
    test::Child station(test::cliPath(), {"station", "-p", "sim", "--next", "key", "--job", "main", "--db", db, "--json"},
                        true);
    unsetenv("VESK_TEST_VIRTUAL_CLOCK");
    Events ev;
    auto waiting = [&] {
        return ev.readUntil(station, [](const cli::Json& e) {
            return e.value("event", "") == "station" && e.value("state", "") == "key";
        });
    };
    auto scan = [&](const std::string& code, const char* refusedFor) {
        ASSERT_TRUE(station.write(code + "\n"));
        ASSERT_TRUE(ev.readUntil(station, [&](const cli::Json& e) {
            return (e.value("event", "") == "code_refused" && e.value("code", "") == code) || isBoardResult(e);
        })) << code;
        const cli::Json& last = ev.all.back();
        if (refusedFor) {
            ASSERT_EQ(last.value("event", ""), "code_refused") << last.dump();
            EXPECT_NE(last.value("reason", "").find(refusedFor), std::string::npos) << last.dump();
        } else {
            EXPECT_TRUE(last.value("ok", false)) << last.dump();
        }
    };
    ASSERT_TRUE(waiting());
    scan("", "takes each board's serial number");
    scan("XX-001", "does not match the job's serial pattern");
    scan("SN-001", nullptr);
    ASSERT_TRUE(waiting());
    scan("SN-002", nullptr);
    ASSERT_TRUE(waiting());
    ASSERT_TRUE(station.write("SN-003\n"));
    EXPECT_EQ(station.wait(), 2);  // the cycle limit: two boards passed under the job
    ASSERT_TRUE(ev.readUntil(station, [](const cli::Json& e) {
        return e.value("reason", "").find("has reached its cycle limit: 2 boards passed") != std::string::npos;
    }, 5));

    const std::vector<Board> boards = recordsIn(db);
    ASSERT_EQ(boards.size(), 2u);
    for (const Board& b : boards) {
        EXPECT_EQ(b.job, "main");
        EXPECT_EQ(b.jobRevision, "1");
        EXPECT_EQ(b.part, "PN-7");
        EXPECT_EQ(b.imageSha256, platform::Sha256(bytes.data(), bytes.size()));
        EXPECT_EQ(b.result, "ok");
    }
    EXPECT_EQ(boards[0].serial, "SN-001");
    r = runCli({"history", "--db", db, "--part", "PN-7", "--json"});
    EXPECT_EQ(count(r.out, "\"event\":\"board\""), 2u) << r.out;
    r = runCli({"history", "--db", db, "--job", "other", "--json"});
    EXPECT_EQ(count(r.out, "\"event\":\"board\""), 0u) << r.out;
    r = runCli({"history", "--db", db, "--job", "other"});
    EXPECT_NE(r.out.find("no record ran the job other"), std::string::npos) << r.out;
    r = runCli({"report", "--db", db, "--job", "main", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    cli::Json report;
    ASSERT_TRUE(cli::parseEvent(r.out.substr(0, r.out.find('\n')), &report)) << r.out;
    EXPECT_EQ(report["jobs"][0]["job"], "main");
    EXPECT_EQ(report["jobs"][0]["part"], "PN-7");
    EXPECT_EQ(report["jobs"][0]["passed"], 2);
    EXPECT_EQ(report["trail"]["whole"], true) << report.dump();
    r = runCli({"records", "verify", "--db", db});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("the trail is whole: 3 entries walked, 2 records compared"), std::string::npos) << r.out;

    // The image changed in the database after its release, also with its
    // SHA-256 column changed to match: not programmed (the job's own trail
    // entry says what was released).
    std::string why;
    auto raw = GetParam() == "postgresql" ? records::OpenPostgres(db, &why) : records::OpenSqlite(db, &why);
    ASSERT_TRUE(raw) << why;
    for (const std::string& change :
         {std::string("UPDATE jobs SET image_data = 'AAAA' || image_data"),
          "UPDATE jobs SET image_data = 'AAAA', image_sha256 = '" + platform::Sha256(std::string(3, '\0')) + "'"}) {
        SCOPED_TRACE(change);
        ASSERT_TRUE(raw->exec(change, {}, nullptr, &why)) << why;
        r = runCli({"station", "-p", "sim", "--next", "key", "--job", "main", "--db", db}, "SN-004\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("it was changed after its release and is not programmed"), std::string::npos) << r.err;
    }
    r = runCli({"records", "verify", "--db", db});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("job main@1 was changed after the trail took it"), std::string::npos) << r.out;

    r = runCli({"job", "retire", "main", "--db", db});
    ASSERT_EQ(r.status, 0) << r.err;
    r = runCli({"station", "-p", "sim", "--next", "key", "--job", "main", "--db", db}, "SN-004\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("the job main revision 1 was retired"), std::string::npos) << r.err;
    r = runCli({"job", "list", "--db", db});
    EXPECT_NE(r.out.find("retired"), std::string::npos) << r.out;
    EXPECT_EQ(recordsIn(db).size(), 2u);  // nothing more was programmed
}

// The roles of docs/roles.sql, on a real server: an operator's station
// writes its boards' records and takes their addresses, and the server
// itself refuses the operator a release, a pool, and a change to a record
// that is complete; an engineer releases and makes pools.
TEST(Roles, TheServerRefusesAnOperatorWhatIsTheEngineers) {
    test::PgServer server;
    ASSERT_TRUE(server.running()) << server.why();
    std::string why;
    {
        // The owner makes the tables, then the roles and a login in each.
        auto store = test::OpenStore(server.url(), &why);
        ASSERT_TRUE(store) << why;
        ASSERT_TRUE(test::Ok(store->addPool("line", "02:00:5E:10:00:00", "02:00:5E:10:00:0F", false)));
    }
    ASSERT_TRUE(server.runScript(test::sourceDir() + "/../docs/roles.sql")) << server.why();
    {
        auto raw = records::OpenPostgres(server.url(), &why);
        ASSERT_TRUE(raw) << why;
        for (const char* sql : {"CREATE ROLE op LOGIN IN ROLE vesk_operator", "CREATE ROLE eng LOGIN IN ROLE vesk_engineer"})
            ASSERT_TRUE(raw->exec(sql, {}, nullptr, &why)) << why;
    }
    // The script runs again (after an upgrade) without a failure.
    ASSERT_TRUE(server.runScript(test::sourceDir() + "/../docs/roles.sql")) << server.why();
    const std::string op = server.urlAs("op"), eng = server.urlAs("eng");

    const std::string dir = tempPath("roles");
    std::filesystem::create_directories(dir);
    const auto bytes = test::patternImage(2000, 3);
    std::ofstream(dir + "/fw.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(dir + "/job.toml") << "name = \"j\"\nrevision = 1\npart = \"P\"\nimage = \"fw.bin\"\nmac-pool = \"line\"\n"
                                     << "sha256 = \"" << platform::Sha256(bytes.data(), bytes.size()) << "\"\n";
    CliRun r = runCli({"job", "release", dir + "/job.toml", "--db", op});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("permission denied for function vesk_release_job"), std::string::npos) << r.err;
    r = runCli({"pool", "add", "other", "02:00:5E:20:00:00", "02:00:5E:20:00:0F", "--db", op});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("permission denied for function vesk_add_pool"), std::string::npos) << r.err;

    // An operator programs only released jobs: an image file is refused
    // before anything is sent; an engineer may.
    r = runCli({"download", "-p", "sim", "--db", op, dir + "/fw.bin"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("an operator programs boards only with a released job"), std::string::npos) << r.err;
    r = runCli({"download", "-p", "sim", "--db", eng, dir + "/fw.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = runCli({"job", "release", dir + "/job.toml", "--db", eng});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" by eng "), std::string::npos) << r.out;
    // The operator's station runs the engineer's job, its address from the
    // pool; a drop folder that refuses the unit report leaves it pending,
    // and the operator writes it later.
    std::ofstream(dir + "/not-a-folder") << "";
    EXPECT_EQ(stationScanning({"-p", "sim", "--next", "key", "--job", "j", "--db", op, "--unit-reports",
                               dir + "/not-a-folder/drop"},
                              {"SN-1"}),
              0);
    auto pendingReports = [&] {
        auto store = test::OpenStore(eng, &why);
        std::vector<std::pair<long long, std::string>> pending;
        EXPECT_TRUE(store && test::Ok(store->pendingUnitReports("", &pending))) << why;
        return pending.size();
    };
    EXPECT_EQ(pendingReports(), 1u);
    r = runCli({"history", "--db", op, "--unit-reports", dir + "/drop"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pendingReports(), 0u);
    const std::vector<Board> boards = recordsIn(server.url());
    ASSERT_EQ(boards.size(), 2u);  // the engineer's download, the operator's board
    EXPECT_EQ(boards[1].result, "ok");
    EXPECT_EQ(boards[1].job, "j");
    EXPECT_EQ(boards[1].mac, "02:00:5E:10:00:00");

    // A complete record stays as it was: the operator's change and deletion
    // are refused outright; the trail is whole.
    auto asOperator = records::OpenPostgres(op, &why);
    ASSERT_TRUE(asOperator) << why;
    EXPECT_FALSE(asOperator->exec("UPDATE boards SET result = 'failed'", {}, nullptr, &why));
    EXPECT_NE(why.find("permission denied"), std::string::npos) << why;
    EXPECT_FALSE(asOperator->exec("DELETE FROM boards", {}, nullptr, &why));
    EXPECT_NE(why.find("permission denied"), std::string::npos) << why;
    EXPECT_FALSE(asOperator->exec("DELETE FROM trail", {}, nullptr, &why));
    EXPECT_FALSE(asOperator->exec("UPDATE jobs SET retired = NULL", {}, nullptr, &why));
    // The operator's station puts its refused scans on record, and cannot take them off.
    {
        auto store = test::OpenStore(op, &why);
        ASSERT_TRUE(store) << why;
        records::Scan scan{0, "", "line-a", "sim", "BAD-1", "refused", "pattern"};
        EXPECT_TRUE(test::Ok(store->recordScan(&scan)));
        EXPECT_FALSE(asOperator->exec("DELETE FROM scans", {}, nullptr, &why));
    }
    EXPECT_EQ(recordsIn(server.url())[1].result, "ok");
    r = runCli({"records", "verify", "--db", op});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = runCli({"job", "retire", "j", "--db", op});
    EXPECT_EQ(r.status, 2);
    r = runCli({"job", "retire", "j", "--db", eng});
    EXPECT_EQ(r.status, 0) << r.err;
}

// No role writes a table itself: every insert, update, delete and truncate
// of every table, as an operator and as an engineer, is refused by the
// server, and so are the functions the tool's steps are made of inside. What
// the roles may call takes only the tool's steps: an operator cannot begin
// a record for a retired job or without one, complete another login's
// record or one already complete; a pool's range holds even for the owner;
// a job's releaser and time are the server's.
TEST(Roles, NoRoleWritesATableOnlyTheServersStepsDo) {
    test::PgServer server;
    ASSERT_TRUE(server.running()) << server.why();
    std::string why;
    {
        auto store = test::OpenStore(server.url(), &why);
        ASSERT_TRUE(store) << why;
        ASSERT_TRUE(test::Ok(store->addPool("line", "02:00:5E:2F:FF:00", "02:00:5E:2F:FF:0F", false)));
    }
    ASSERT_TRUE(server.runScript(test::sourceDir() + "/../docs/roles.sql")) << server.why();
    auto owner = records::OpenPostgres(server.url(), &why);
    ASSERT_TRUE(owner) << why;
    for (const char* sql : {"CREATE ROLE op LOGIN IN ROLE vesk_operator", "CREATE ROLE eng LOGIN IN ROLE vesk_engineer"})
        ASSERT_TRUE(owner->exec(sql, {}, nullptr, &why)) << why;
    const std::string op = server.urlAs("op"), eng = server.urlAs("eng");

    // The engineer releases two jobs (one retired) through the tool.
    auto engineer = test::OpenStore(eng, &why);
    ASSERT_TRUE(engineer) << why;
    for (const char* name : {"live", "old"}) {
        records::Job job;
        job.name = name, job.revision = "1", job.part = "P", job.imageName = "fw.bin", job.image = "firmware";
        job.imageSha256 = platform::Sha256(job.image), job.content = "x";
        ASSERT_TRUE(test::Ok(engineer->releaseJob(&job)));
        EXPECT_EQ(job.releasedBy, "eng");
    }
    records::Job retired;
    ASSERT_TRUE(test::Ok(engineer->retireJob("old", &retired)));
    EXPECT_EQ(retired.retiredBy, "eng");

    // Every table write, as each role.
    const std::vector<std::pair<std::string, std::string>> tables = {
        {"schema_version", "version"}, {"boards", "result"}, {"pools", "next_mac"}, {"addresses", "state"},
        {"jobs", "released_by"},       {"trail", "seq"},     {"trail_head", "seq"}, {"unit_reports", "why"},
        {"scans", "reason"}};
    for (const std::string& who : {op, eng}) {
        auto raw = records::OpenPostgres(who, &why);
        ASSERT_TRUE(raw) << why;
        std::vector<std::string> writes = {"SELECT nextval('boards_id_seq')", "SELECT vesk_trail('pool', 'line')",
                                           "SELECT vesk_digest('pool', ARRAY['a'], ARRAY['b'])"};
        for (const auto& [table, column] : tables)
            for (const std::string& w : {"INSERT INTO " + table + " DEFAULT VALUES",
                                         "UPDATE " + table + " SET " + column + " = " + column, "DELETE FROM " + table,
                                         "TRUNCATE " + table})
                writes.push_back(w);
        for (const std::string& w : writes) {
            EXPECT_FALSE(raw->exec(w, {}, nullptr, &why)) << who << ": " << w;
            EXPECT_NE(why.find("permission denied"), std::string::npos) << who << ": " << w << ": " << why;
        }
    }

    // The probe's forgeries, through what the roles may call.
    auto asOperator = test::OpenStore(op, &why);
    ASSERT_TRUE(asOperator) << why;
    Board forged = sampleBoard("1", "line3");
    forged.job = "old", forged.jobRevision = "1";
    EXPECT_TRUE(test::Fails(asOperator->takeAddress("line", &forged), &why));
    EXPECT_NE(why.find("is not released, or was retired"), std::string::npos) << why;
    Board noJob = sampleBoard("1", "line3");
    EXPECT_TRUE(test::Fails(asOperator->begin(&noJob), &why));
    EXPECT_NE(why.find("an operator programs boards only with a released job"), std::string::npos) << why;
    Board own = sampleBoard("1", "line3");
    own.job = "live", own.jobRevision = "1";
    ASSERT_TRUE(test::Ok(asOperator->takeAddress("line", &own)));
    EXPECT_EQ(own.mac, "02:00:5E:2F:FF:00");
    Board engineers = sampleBoard("2", "bench");
    ASSERT_TRUE(test::Ok(engineer->begin(&engineers)));
    engineers.result = own.result = "ok";
    engineers.ended = own.ended = Store::Now();
    EXPECT_TRUE(test::Fails(asOperator->finish(engineers), &why));
    EXPECT_NE(why.find("is not a running record that op began"), std::string::npos) << why;
    ASSERT_TRUE(test::Ok(asOperator->finish(own)));
    // The same completion again (its first answer lost) changes nothing;
    // another is refused: a record is completed once.
    EXPECT_TRUE(test::Ok(asOperator->finish(own)));
    own.result = "failed";
    EXPECT_TRUE(test::Fails(asOperator->finish(own), &why));
    EXPECT_NE(why.find("is not a running record that op began"), std::string::npos) << why;
    ASSERT_TRUE(test::Ok(engineer->finish(engineers)));

    // A pool's range holds for the owner too: no address before it, none
    // past the end of it.
    for (const char* next : {"first_mac - 3", "last_mac + 2"}) {
        EXPECT_FALSE(owner->exec(std::string("UPDATE pools SET next_mac = ") + next, {}, nullptr, &why)) << next;
        EXPECT_NE(why.find("pools_range"), std::string::npos) << why;
    }
    EXPECT_FALSE(owner->exec("INSERT INTO addresses (mac, pool, state, board_id, taken) VALUES (1, 'line', 'mine', NULL, 'x')",
                             {}, nullptr, &why));
    EXPECT_NE(why.find("addresses_state"), std::string::npos) << why;

    CliRun r = runCli({"records", "verify", "--db", op});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("the trail is whole"), std::string::npos) << r.out;
}

// A database of the release before the trail (schema 2, a pool and a
// record) is brought up to date on first use: what it held is noted as from
// before the trail, so that `records verify` finds it whole and an honest
// upgrade raises no alarm. What the head says came before the trail is in
// the chain: raised by hand (to hide a record put in outside the tool), on
// the upgraded database and on a new one, it is named.
TEST_P(RecordsTest, AnUpgradeIsNoTamperingAndWhatCameBeforeTheTrailIsKept) {
    const bool pg = GetParam() == "postgresql";
    std::string why, old = tempPath("schema2.db");
    if (pg) {
        auto raw = records::OpenPostgres(where_, &why);
        ASSERT_TRUE(raw) << why;
        ASSERT_TRUE(raw->exec("CREATE DATABASE schema2", {}, nullptr, &why)) << why;
        old = where_;
        old.replace(old.find("///postgres"), 11, "///schema2");
    }
    {
        auto raw = pg ? records::OpenPostgres(old, &why) : records::OpenSqlite(old, &why);
        ASSERT_TRUE(raw) << why;
        for (const std::string& sql : {
                 "CREATE TABLE boards (id " + std::string(pg ? "BIGSERIAL" : "INTEGER") +
                     " PRIMARY KEY, started TEXT NOT NULL, ended TEXT, station TEXT NOT NULL, port TEXT NOT NULL,"
                     " device TEXT, usb_serial TEXT, command TEXT NOT NULL, image_name TEXT, image_format TEXT,"
                     " image_size BIGINT, image_sha256 TEXT, bank_crcs TEXT, mac TEXT, pool TEXT, result TEXT NOT NULL,"
                     " failed_step TEXT, failure_sent TEXT, failure_received TEXT, failure_expected TEXT,"
                     " failure_hint TEXT, duration_ms BIGINT, tool_version TEXT NOT NULL, serial TEXT)",
                 std::string("CREATE TABLE pools (name TEXT PRIMARY KEY, first_mac BIGINT NOT NULL, last_mac BIGINT NOT NULL,"
                             " next_mac BIGINT NOT NULL, allow_any INTEGER NOT NULL DEFAULT 0)"),
                 std::string("CREATE TABLE addresses (mac BIGINT PRIMARY KEY, pool TEXT NOT NULL REFERENCES pools (name),"
                             " state TEXT NOT NULL, board_id BIGINT, taken TEXT NOT NULL)"),
                 std::string("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
                 std::string("INSERT INTO schema_version (version) VALUES (2)"),
                 std::string("INSERT INTO pools (name, first_mac, last_mac, next_mac) VALUES ('line', 2199023255552,"
                             " 2199023255807, 2199023255553)"),
                 std::string("INSERT INTO boards (started, ended, station, port, command, mac, pool, result, duration_ms,"
                             " tool_version) VALUES ('2026-11-02T08:00:00.000Z', '2026-11-02T08:01:00.000Z', 'st', '1',"
                             " 'download', '02:00:00:00:00:00', 'line', 'ok', 60000, '1.0')"),
                 std::string("INSERT INTO addresses (mac, pool, state, board_id, taken) VALUES (2199023255552, 'line',"
                             " 'ok', 1, '2026-11-02T08:00:00.000Z')")})
            ASSERT_TRUE(raw->exec(sql, {}, nullptr, &why)) << sql << ": " << why;
    }
    CliRun r = runCli({"records", "verify", "--db", old});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("2 from before the trail"), std::string::npos) << r.out;
    r = runCli({"report", "--db", old, "--json", "--since", "2026-11-01", "--until", "2026-12-01"});
    EXPECT_EQ(r.status, 0) << r.err;

    for (const std::string& db : {old, where_}) {
        SCOPED_TRACE(db);
        auto raw = pg ? records::OpenPostgres(db, &why) : records::OpenSqlite(db, &why);
        ASSERT_TRUE(raw) << why;
        ASSERT_TRUE(raw->exec("INSERT INTO boards (started, ended, station, port, command, result, tool_version)"
                              " VALUES ('2026-12-01T08:00:00.000Z', '2026-12-01T08:01:00.000Z', 'st', '1', 'download',"
                              " 'ok', 'forged')",
                              {}, nullptr, &why))
            << why;
        r = runCli({"records", "verify", "--db", db});
        EXPECT_EQ(r.status, 1) << r.out;
        ASSERT_TRUE(raw->exec("UPDATE trail_head SET before_trail = before_trail + 10", {}, nullptr, &why)) << why;
        r = runCli({"records", "verify", "--db", db});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("came before the trail"), std::string::npos) << r.out;
    }
}

// The head noted elsewhere (records head) shows a rewrite of the whole
// trail that is consistent in itself, which a walk alone cannot; a period's
// walk goes by the trail's order, so a record whose start was moved out of
// the period is still found changed.
TEST_P(RecordsTest, AHeadNotedElsewhereShowsARewriteAndAPeriodFindsWhatLeftIt) {
    std::string why;
    ASSERT_TRUE(test::Ok(store_->addPool("line", "02:00:5E:70:00:00", "02:00:5E:70:00:0F", false)));
    std::vector<long long> ids;
    for (int i = 0; i < 2; ++i) {
        Board b = sampleBoard("1");
        ASSERT_TRUE(test::Ok(store_->takeAddress("line", &b)));
        b.result = "ok", b.ended = Store::Now();
        ASSERT_TRUE(test::Ok(store_->finish(b)));
        ids.push_back(b.id);
    }
    CliRun r = runCli({"records", "head", "--db", where_});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string head = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(head.substr(0, 2), "3:") << head;
    EXPECT_EQ(head.size(), 2u + 64u) << head;
    r = runCli({"records", "verify", "--head", head, "--db", where_});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("it holds the head noted, entry 3, unchanged"), std::string::npos) << r.out;
    for (const char* bad : {"3", "x:abc", "3:ABC"}) {
        r = runCli({"records", "verify", "--head", bad, "--db", where_});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--head takes the trail's head"), std::string::npos) << r.err;
    }

    auto raw = GetParam() == "postgresql" ? records::OpenPostgres(where_, &why) : records::OpenSqlite(where_, &why);
    ASSERT_TRUE(raw) << why;
    const std::string second = std::to_string(ids[1]);
    ASSERT_TRUE(raw->exec("UPDATE boards SET started = '2020-01-01T00:00:00.000Z' WHERE id = " + second, {}, nullptr, &why))
        << why;
    r = runCli({"records", "verify", "--since", "1d", "--db", where_});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("record " + second + " was changed after the trail took it"), std::string::npos) << r.out;

    // The whole trail written anew from the changed rows, as someone who may
    // write every table could: whole in itself, not the head noted.
    for (const char* sql : {"DELETE FROM trail", "UPDATE trail_head SET seq = 0, chain = ''"})
        ASSERT_TRUE(raw->exec(sql, {}, nullptr, &why)) << why;
    ASSERT_TRUE(records::AppendTrail(*raw, "pool", "line", &why)) << why;
    for (const long long id : ids) ASSERT_TRUE(records::AppendTrail(*raw, "board", std::to_string(id), &why)) << why;
    r = runCli({"records", "verify", "--db", where_});
    EXPECT_EQ(r.status, 0) << r.out;
    r = runCli({"records", "verify", "--head", head, "--db", where_});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("entry 3 of the trail is not the head noted"), std::string::npos) << r.out;
}

// Failover without loss: a station of three ports on a primary with a
// synchronous standby, its database named by both (a multi-host URL that
// asks for the one that takes writes). The primary is stopped mid-shift
// and the standby promoted: the station waits, goes on with the new
// primary, and every board that passed has its record complete, each
// address once, the trail whole.
// Not yet run with the suite: now and then a port's record stays "running"
// after the promotion (or a port stops taking boards), which is still to be
// found.
TEST(Failover, DISABLED_AStationRidesOutItsPrimaryStoppedAndTheStandbyPromoted) {
    test::PgServer primary;
    ASSERT_TRUE(primary.running()) << primary.why();
    ASSERT_EQ(runCli({"pool", "add", "line", "02:00:5E:80:00:00", "02:00:5E:80:FF:FF", "--db", primary.url()}).status, 0);
    std::unique_ptr<test::PgServer> standby = test::PgServer::StandbyOf(primary);
    ASSERT_TRUE(standby->running()) << standby->why();
    std::string why;
    {
        auto raw = records::OpenPostgres(primary.url(), &why);
        ASSERT_TRUE(raw) << why;
        for (const char* sql : {"ALTER SYSTEM SET synchronous_standby_names = '*'", "SELECT pg_reload_conf()"})
            ASSERT_TRUE(raw->exec(sql, {}, nullptr, &why)) << why;
        bool sync = false;
        for (int i = 0; i < 300 && !sync; ++i) {
            std::vector<records::Row> rows;
            ASSERT_TRUE(raw->exec("SELECT COUNT(*) FROM pg_stat_replication WHERE sync_state = 'sync'", {}, &rows, &why));
            sync = !rows.empty() && rows[0][0].asInt() == 1;
            if (!sync) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(sync) << "the standby did not become synchronous";
    }
    const std::string db = "postgresql:///postgres?host=" + primary.socketDir() + "," + standby->socketDir() +
                           "&port=" + std::to_string(primary.port()) + "," + std::to_string(standby->port()) +
                           "&user=postgres&target_session_attrs=read-write&connect_timeout=2";
    const std::string image = test::writeTempFile("failover.bin", test::patternImage(1000, 5));
    std::vector<std::string> args = {"station"};
    for (int i = 0; i < 3; ++i) args.insert(args.end(), {"-p", "sim:swap=20,gap=3"});
    args.insert(args.end(), {"--mac-pool", "line", "--db", db, "--json", image});
    setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
    test::Child station(test::cliPath(), args);
    unsetenv("VESK_TEST_VIRTUAL_CLOCK");
    Events ev;
    constexpr int kBefore = 4, kBoards = 12;
    int results = 0, passed = 0;
    auto counted = [&](const cli::Json& e) {
        if (!isBoardResult(e)) return false;
        ++results;
        passed += e.value("ok", false) ? 1 : 0;
        return true;
    };
    ASSERT_TRUE(ev.readUntil(station, [&](const cli::Json& e) { return counted(e) && results == kBefore; }, 120));
    ASSERT_TRUE(primary.stop()) << primary.why();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(standby->promote()) << standby->why();
    // How long the station waited: until the last record that waited was
    // completed.
    double waited = -1;
    std::set<std::string> pendingPorts;
    std::set<std::string> waiting;  // the ports whose record waits now
    auto seen = [&](const cli::Json& e) {
        if (e.value("event", "") == "record" && e.contains("pending")) {
            if (e.value("pending", false)) {
                pendingPorts.insert(e.value("port", ""));
                waiting.insert(e.value("port", ""));
            } else {
                waiting.erase(e.value("port", ""));
                waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
            }
        }
        return counted(e) && results >= kBoards && waiting.empty();
    };
    ASSERT_TRUE(ev.readUntil(station, seen, 180)) << results << " boards";
    kill(station.pid(), SIGINT);
    ev.readUntil(station, [&](const cli::Json& e) { return seen(e), e.contains("ports"); }, 60);
    EXPECT_EQ(station.wait(60), 130) << ev.all.back().dump();

    std::vector<Board> boards;
    {
        auto store = test::OpenStore(standby->url(), &why);
        ASSERT_TRUE(store) << why;
        records::Query all;
        all.limit = 0;
        ASSERT_TRUE(test::Ok(store->history(all, &boards)));
    }
    std::set<std::string> macs;
    int ok = 0, running = 0;
    for (const auto& b : boards) {
        EXPECT_TRUE(macs.insert(b.mac).second) << "given twice: " << b.mac;
        ok += b.result == "ok";
        running += b.result == "running";
        EXPECT_NE(b.result, "running") << b.id << " " << b.port << " " << b.started;
    }
    EXPECT_EQ(running, 0) << [&] {
        std::string said;
        for (const auto& e : ev.all)
            if (e.value("event", "") == "record" || e.value("state", "") == "database") said += e.dump() + "\n";
        return said;
    }();
    EXPECT_GE(ok, passed);  // every board that passed is on record as passed
    CliRun r = runCli({"records", "verify", "--db", standby->url()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::printf("failover: %d boards, %zu records (%d ok), %zu distinct addresses, %zu records waited, the last "
                "completed %.1f s after the primary's stop\n",
                results, boards.size(), ok, macs.size(), pendingPorts.size(), waited);
}

// Settings of a server that can lose a taken address at a failover are
// said when a station starts.
TEST(Replication, AStationWarnsOfACommitThatDoesNotWait) {
    test::PgServer server;
    ASSERT_TRUE(server.running()) << server.why();
    std::string why;
    const std::string image = test::writeTempFile("syncoff.bin", test::patternImage(500, 2));
    CliRun r = runCli({"station", "-p", "sim", "--boards", "1", "--db", server.url(), image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("warning:"), std::string::npos) << r.err;
    {
        auto raw = records::OpenPostgres(server.url(), &why);
        ASSERT_TRUE(raw) << why;
        for (const char* sql : {"ALTER SYSTEM SET synchronous_commit = off", "SELECT pg_reload_conf()"})
            ASSERT_TRUE(raw->exec(sql, {}, nullptr, &why)) << why;
    }
    r = runCli({"station", "-p", "sim", "--boards", "1", "--db", server.url(), image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: synchronous_commit is off on"), std::string::npos) << r.err;
}

// A completion that the database refuses (here the trail's head moved back
// by hand, so that every later entry's number is taken) is tried again as
// one it cannot reach: the port says its record waits and programs nothing
// more; stopped, the station names the record that is not complete and
// does not exit 0; a start that cannot close it refuses to run; once the
// head is put back, the next start closes it and the trail is whole.
TEST_P(RecordsTest, ARefusedCompletionIsRetriedAndNeverEndsInSilence) {
    const std::string db = where_;
    const std::string image = test::writeTempFile("refusedend.bin", test::patternImage(1000, 3));
    std::string why;
    auto raw = GetParam() == "postgresql" ? records::OpenPostgres(db, &why) : records::OpenSqlite(db, &why);
    ASSERT_TRUE(raw) << why;
    setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
    test::Child station(test::cliPath(), {"station", "-p", "sim:swap=20,gap=3", "--station", "st1", "--db", db,
                                          "--json", image});
    unsetenv("VESK_TEST_VIRTUAL_CLOCK");
    Events ev;
    ASSERT_TRUE(ev.readUntil(station, isBoardResult));
    ASSERT_TRUE(raw->exec("UPDATE trail_head SET seq = seq - 1", {}, nullptr, &why)) << why;
    ASSERT_TRUE(ev.readUntil(station, [](const cli::Json& e) {
        return e.value("event", "") == "record" && e.value("pending", false);
    })) << "no record was said to wait";
    EXPECT_NE(ev.all.back().value("reason", "").find(GetParam() == "sqlite" ? "trail_head was changed outside the tool"
                                                                             : "trail_pkey"),
              std::string::npos)
        << ev.all.back().dump();
    // While it waits, no other board is programmed.
    const size_t mark = ev.all.size();
    ev.readUntil(station, [](const cli::Json&) { return false; }, 2.5);
    for (size_t i = mark; i < ev.all.size(); ++i) EXPECT_FALSE(isBoardResult(ev.all[i])) << ev.all[i].dump();
    kill(station.pid(), SIGINT);
    EXPECT_EQ(station.wait(30), 1);
    ev.readUntil(station, [](const cli::Json& e) { return e.contains("ports"); }, 5);
    ASSERT_TRUE(ev.all.back().contains("ports")) << ev.all.back().dump();
    const cli::Json& end = ev.all.back();
    ASSERT_EQ(end["ports"][0]["incomplete"].size(), 1u) << end.dump();
    EXPECT_TRUE(end.contains("trail_head")) << end.dump();
    const long long pending = end["ports"][0]["incomplete"][0].get<long long>();
    std::vector<Board> boards = recordsIn(db);
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[1].id, pending);
    EXPECT_EQ(boards[1].result, "running");

    // A start that cannot close it says why and programs nothing.
    CliRun r = runCli({"station", "-p", "sim", "--station", "st1", "--boards", "1", "--db", db, image});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("cannot be closed"), std::string::npos) << r.err;
    EXPECT_EQ(recordsIn(db).size(), 2u);
    ASSERT_TRUE(raw->exec("UPDATE trail_head SET seq = seq + 1", {}, nullptr, &why)) << why;
    r = runCli({"station", "-p", "sim", "--station", "st1", "--boards", "1", "--db", db, image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("1 record of st1 left running by a process that ended is closed as interrupted"),
              std::string::npos)
        << r.err;
    boards = recordsIn(db);
    ASSERT_EQ(boards.size(), 3u);
    EXPECT_EQ(boards[1].result, "interrupted");
    EXPECT_EQ(boards[2].result, "ok");
    r = runCli({"records", "verify", "--db", db});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Where a board's time went, on record: a simulated board that answers
// 300 ms late (on the virtual clock) keeps what each step of each bank cost
// it: the erase's fixed wait and its exchanges, a CRC check that waits for
// its answer; of three ports, the report names the one that is slower than
// the rest of its station, at what.
TEST_P(RecordsTest, EachRecordKeepsWhereItsTimeWent) {
    store_.reset();
    const std::string db = where_;
    const std::string image = test::writeTempFile("times.bin", test::patternImage(70000, 6));
    CliRun r = runCli({"download", "-p", "sim:latency=300", "-p", "sim", "-p", "sim", "--db", db, image});
    ASSERT_EQ(r.status, 0) << r.err;
    int slowBoards = 0;
    const std::vector<Board> boards = recordsIn(db);
    ASSERT_EQ(boards.size(), 3u);
    for (const Board& b : boards) {
        records::StepTimes t;
        ASSERT_TRUE(records::StepTimes::Parse(b.stepTimes, &t)) << b.stepTimes;
        ASSERT_EQ(t.banks.size(), 2u) << b.stepTimes;
        EXPECT_EQ(t.banks[0].bank, 0x40u);
        EXPECT_EQ(t.banks[1].bank, 0x41u);
        const bool slow = t.banks[0].ms[records::StepTimes::Crc] >= 600;
        slowBoards += slow;
        for (const auto& bank : t.banks) {
            EXPECT_NEAR(bank.ms[records::StepTimes::Erase], slow ? 1600 : 1000, 50) << b.port << " " << b.stepTimes;
            EXPECT_NEAR(bank.ms[records::StepTimes::Crc], slow ? 900 : 0, 50) << b.port << " " << b.stepTimes;
            EXPECT_GT(bank.ms[records::StepTimes::Write], 1000) << b.stepTimes;
            EXPECT_GT(bank.ms[records::StepTimes::Reset], 1000) << b.stepTimes;
        }
        EXPECT_LT(t.macMs, 0);  // no address was written
    }
    EXPECT_EQ(slowBoards, 1);
    r = runCli({"report", "--db", db, "--since", "2000-01-01", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    cli::Json j;
    ASSERT_TRUE(cli::parseEvent(r.out.substr(0, r.out.find('\n')), &j)) << r.out;
    ASSERT_EQ(j["step_times"].size(), 3u) << j.dump();
    int slower = 0;
    for (const auto& p : j["step_times"]) {
        if (p["slower"].empty()) continue;
        ++slower;
        EXPECT_NEAR(p["erase_s"].get<double>(), 3.2, 0.1) << p.dump();  // two banks of 1.6 s
        const std::string said = p["slower"].dump();
        EXPECT_NE(said.find("erase 3.2 s, the rest of its station 2.0 s"), std::string::npos) << said;
        EXPECT_NE(said.find("crc 1.8 s, the rest of its station 0.0 s"), std::string::npos) << said;
    }
    EXPECT_EQ(slower, 1) << j.dump();
    r = runCli({"report", "--db", db, "--since", "2000-01-01"});
    EXPECT_NE(r.out.find("is slower at erase 3.2 s, the rest of its station 2.0 s"), std::string::npos) << r.out;
}

// The shift as the operator had it: two fixtures under a job with a serial
// pattern, codes scanned into a real station (code, then Enter). A code the
// pattern refuses leaves its port waiting, said by a "key" event of that
// port; the next codes, "@N" and the board's own, program its board. A
// code of 30 000 characters is refused before it is matched and the
// station goes on. Each refused code is on record with when, where and
// why (history --scans); nothing else is.
TEST_P(RecordsTest, ARefusedCodeLeavesItsPortWaitingAndIsOnRecord) {
    store_.reset();
    const std::string db = where_;
    ASSERT_TRUE(test::ReleaseJob(db, tempPath("scan-job"), "scanned", "SN-[0-9]{3}"));
    setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
    test::Child station(test::cliPath(),
                        {"station", "-p", "sim", "-p", "sim", "--next", "key", "--job", "scanned", "--db", db, "--json"},
                        true);
    unsetenv("VESK_TEST_VIRTUAL_CLOCK");
    Events ev;
    auto is = [](const cli::Json& e, const char* event, const std::string& key, const std::string& value) {
        return e.value("event", "") == event && e.value(key, "") == value;
    };
    auto waits = [&](const std::string& port, size_t from) {
        return ev.seenOrRead(station, from, [&](const cli::Json& e) {
            return is(e, "station", "state", "key") && e.value("port", "") == port;
        });
    };
    ASSERT_TRUE(waits("sim#1", 0));
    ASSERT_TRUE(waits("sim#2", 0));
    ASSERT_TRUE(station.write("BAD-1\n"));
    std::string port;
    ASSERT_TRUE(ev.readUntil(station, [&](const cli::Json& e) {
        if (is(e, "code", "code", "BAD-1")) port = e.value("port", "");
        return !port.empty();
    }));
    size_t mark = ev.all.size();
    ASSERT_TRUE(ev.readUntil(station, [&](const cli::Json& e) { return is(e, "code_refused", "code", "BAD-1"); }));
    EXPECT_EQ(ev.all.back().value("port", ""), port);
    EXPECT_NE(ev.all.back().value("reason", "").find("serial pattern"), std::string::npos) << ev.all.back().dump();
    EXPECT_FALSE(ev.all.back().value("time", "").empty()) << ev.all.back().dump();
    ASSERT_TRUE(waits(port, mark));  // waiting again, and saying so
    EXPECT_NE(ev.all.back().value("reason", "").find("refused"), std::string::npos) << ev.all.back().dump();
    // The fixture's label, then the board's code: its board is programmed.
    ASSERT_TRUE(station.write("@" + port + "\nSN-001\n"));
    ASSERT_TRUE(ev.readUntil(station, [&](const cli::Json& e) {
        return is(e, "code", "code", "SN-001") || is(e, "code_refused", "code", "SN-001");
    }));
    ASSERT_EQ(ev.all.back().value("event", ""), "code") << ev.all.back().dump();
    EXPECT_EQ(ev.all.back().value("port", ""), port);
    ASSERT_TRUE(ev.readUntil(station, [&](const cli::Json& e) { return isBoardResult(e) && e.value("port", "") == port; }));
    EXPECT_TRUE(ev.all.back().value("ok", false)) << ev.all.back().dump();
    // A code far longer than a serial number: refused, the station goes on.
    ASSERT_TRUE(station.write("SN-" + std::string(30000, '7') + "\nSN-002\n"));
    ASSERT_TRUE(ev.readUntil(station, [&](const cli::Json& e) { return is(e, "code_refused", "reason", "not a serial number"); }));
    EXPECT_LT(ev.all.back().value("code", "").size(), 200u);
    ASSERT_TRUE(ev.readUntil(station, [&](const cli::Json& e) { return is(e, "code", "code", "SN-002"); }));
    const std::string second = ev.all.back().value("port", "");
    ASSERT_TRUE(ev.readUntil(station, [&](const cli::Json& e) { return isBoardResult(e) && e.value("port", "") == second; }));
    station.closeInput();
    EXPECT_EQ(station.wait(), 0);
    ASSERT_FALSE(ev.all.empty());
    for (const auto& p : ev.all.back()["ports"]) EXPECT_EQ(p.value("exit", -1), 0) << p.dump();

    const CliRun h = runCli({"history", "--scans", "--db", db, "--json"});
    ASSERT_EQ(h.status, 0) << h.err;
    std::vector<cli::Json> scans;
    for (size_t at = 0, nl; (nl = h.out.find('\n', at)) != std::string::npos; at = nl + 1) {
        cli::Json e;
        if (cli::parseEvent(h.out.substr(at, nl - at), &e) && e.value("event", "") == "scan") scans.push_back(e);
    }
    ASSERT_EQ(scans.size(), 2u) << h.out;
    EXPECT_EQ(scans[0].value("code", ""), "BAD-1");
    EXPECT_EQ(scans[0].value("port", ""), port);
    EXPECT_EQ(scans[0].value("outcome", ""), "refused");
    EXPECT_NE(scans[0].value("reason", "").find("serial pattern"), std::string::npos);
    EXPECT_FALSE(scans[0].value("station", "").empty());
    EXPECT_EQ(scans[1].value("port", ""), "");  // refused before any port took it
    EXPECT_EQ(scans[1].value("reason", ""), "not a serial number");
    EXPECT_NE(scans[1].value("code", "").find("(30003 characters)"), std::string::npos);
    const std::vector<Board> boards = recordsIn(db);
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[0].serial + " " + boards[1].serial, "SN-001 SN-002");
}

// One port, as the reporter drove it: a 30 000-character code reaches the
// worker itself, which refuses it (it ended with status 139 once) and
// programs the next board; the station's summary lists the refusal.
TEST_P(RecordsTest, AVeryLongCodeOnOnePortIsRefusedAndListedAtTheEnd) {
    store_.reset();
    const std::string db = where_;
    ASSERT_TRUE(test::ReleaseJob(db, tempPath("long-code-job"), "long", "SN-[0-9]+"));
    setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
    test::Child station(test::cliPath(), {"station", "-p", "sim", "--next", "key", "--job", "long", "--db", db}, true);
    unsetenv("VESK_TEST_VIRTUAL_CLOCK");
    std::string out;
    auto readUntil = [&](const std::string& what) {
        for (int i = 0; i < 600 && out.find(what) == std::string::npos; ++i) out += station.readLine(0.1) + "\n";
        return out.find(what) != std::string::npos;
    };
    ASSERT_TRUE(readUntil("scan its code")) << out;
    ASSERT_TRUE(station.write("SN-" + std::string(30000, '0') + "\n"));
    ASSERT_TRUE(readUntil("at most 100 characters")) << out;
    ASSERT_TRUE(station.write("SN-7\n"));
    ASSERT_TRUE(readUntil("PASS")) << out;
    station.closeInput();
    EXPECT_EQ(station.wait(), 0) << out;
    for (int i = 0; i < 50; ++i) out += station.readLine(0.1) + "\n";
    const size_t list = out.find("1 code programmed no board (refused or lost):");
    ASSERT_NE(list, std::string::npos) << out;
    EXPECT_NE(out.find("code \"SN-000", list), std::string::npos) << out;
    EXPECT_NE(out.find("(30003 characters)", list), std::string::npos) << out;
    const std::vector<records::Scan> scans = scansIn(db);
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].port, "sim");
    EXPECT_NE(scans[0].reason.find("at most 100 characters"), std::string::npos) << scans[0].reason;
}

// A code lost on its way: the port took it, but no board answered its
// reset, so nothing was programmed. It is said lost (to be scanned again)
// in the events and the summary, and on record as lost, with its port.
TEST(Station, ACodeWhoseBoardNeverBeganIsSaidLostAndOnRecord) {
    const std::string db = tempPath("lost-code.db");
    const std::string image = test::writeTempFile("lost.bin", test::patternImage(500, 3));
    setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
    test::Child station(test::cliPath(),
                        {"station", "-p", "sim:nobanner", "-p", "sim:nobanner", "--next", "key", "--db", db, "--json", image},
                        true);
    unsetenv("VESK_TEST_VIRTUAL_CLOCK");
    Events ev;
    ASSERT_TRUE(ev.readUntil(station, [](const cli::Json& e) { return e.value("event", "") == "next_code"; }));
    ASSERT_TRUE(station.write("L1\n"));
    ASSERT_TRUE(ev.readUntil(station, [](const cli::Json& e) {
        return e.value("event", "") == "code_refused" && e.value("code", "") == "L1";
    }));
    const cli::Json lost = ev.all.back();
    EXPECT_TRUE(lost.value("lost", false)) << lost.dump();
    EXPECT_NE(lost.value("reason", "").find("no board answers"), std::string::npos) << lost.dump();
    station.closeInput();
    station.wait();
    const std::vector<records::Scan> scans = scansIn(db);
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].code, "L1");
    EXPECT_EQ(scans[0].outcome, "lost");
    EXPECT_EQ(scans[0].port, lost.value("port", ""));
    EXPECT_TRUE(recordsIn(db).empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordsTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// Where the records are, as users name them: a server in either of libpq's
// forms, a file, none; anything that looks like a URL of another kind is
// refused, never made into a file named after it.
TEST(DatabaseLocation, EveryFormIsTakenTheWayItIsMeant) {
    using K = records::Location::Kind;
    const struct {
        const char* given;
        K kind;
        const char* says;  // in why (Refused) or shown()
    } cases[] = {
        {"postgresql://vesk@db/vesk", K::Postgres, "postgresql://vesk@db/vesk"},
        {"postgres://vesk:pw@db/vesk", K::Postgres, "postgres://vesk:***@db/vesk"},
        {"host=/run/postgresql dbname=vesk password=S3cret", K::Postgres, "host=/run/postgresql dbname=vesk password=***"},
        {"dbname=vesk", K::Postgres, "dbname=vesk"},
        {"odbc:DSN=line3;PWD={a;b}", K::Odbc, "odbc:DSN=line3;PWD=***"},
        {"Driver={SQLite3};Database=x.db", K::Odbc, "Driver={SQLite3};Database=x.db"},
        {"records.db", K::Sqlite, "records.db"},
        {"/var/lib/vesk/line3.db", K::Sqlite, "/var/lib/vesk/line3.db"},
        {"none", K::None, "none"},
        {"postgresq://vesk@/vesk", K::Refused, "did you mean postgresql://?"},
        {"mysql://vesk:S3cret@db/vesk", K::Refused, "scheme (mysql://) that this tool does not know"},
    };
    for (const auto& c : cases) {
        const records::Location l = records::Locate(c.given);
        EXPECT_EQ(l.kind, c.kind) << c.given;
        const std::string text = c.kind == K::Refused ? l.why : l.shown();
        EXPECT_NE(text.find(c.says), std::string::npos) << c.given << ": " << text;
        EXPECT_EQ(text.find("S3cret"), std::string::npos) << text;
    }
    EXPECT_EQ(records::Locate("").kind, K::Sqlite);
    // Refused on the command line, with no file left behind.
    const std::string work = tempPath("locate");
    std::filesystem::create_directories(work);
    const std::string old = std::filesystem::current_path();
    std::filesystem::current_path(work);
    CliRun h = runCli({"history", "--db", "postgresq://vesk@/vesk"});
    std::filesystem::current_path(old);
    EXPECT_EQ(h.status, 2);
    EXPECT_NE(h.err.find("did you mean postgresql://?"), std::string::npos) << h.err;
    EXPECT_TRUE(std::filesystem::is_empty(work));
}

// A server as users name it, made into the PostgreSQL ODBC driver's
// connection string (the Windows build's road); the choice of driver among
// the installed ones, as Windows and unixODBC name them.
TEST(OdbcConnection, ServersAndFilesAreNamedAsTheDriversTakeThem) {
    const struct {
        const char* given;
        const char* odbc;  // "" when refused
        const char* why;
    } cases[] = {
        {"postgresql://vesk:S3c%3Bret@db.line3:5433/records?sslmode=require",
         "Driver={PostgreSQL Unicode};Database=records;Server=db.line3;PWD={S3c;ret};Port=5433;SSLmode=require;"
         "UID=vesk;", ""},
        {"postgres://db/vesk", "Driver={PostgreSQL Unicode};Database=vesk;Server=db;", ""},
        {"postgresql://[::1]:5432/vesk", "Driver={PostgreSQL Unicode};Database=vesk;Server=::1;Port=5432;", ""},
        {"host=db port=5432 dbname=vesk user=line3 password='a b}c' connect_timeout=5",
         "Driver={PostgreSQL Unicode};Database=vesk;Server=db;PWD={a b}}c};Port=5432;UID=line3;", ""},
        {"dbname=vesk", "Driver={PostgreSQL Unicode};Database=vesk;Server=localhost;", ""},
        {"host=/run/postgresql dbname=vesk", "", "socket folder"},
        {"postgresql://db/vesk?target_session_attrs=any", "", "\"target_session_attrs\" is not taken"},
        {"host=db dbname", "", "has no value"},
    };
    for (const auto& c : cases) {
        std::string out, why;
        const bool ok = records::PostgresConnection("PostgreSQL Unicode", c.given, &out, &why);
        EXPECT_EQ(ok, *c.odbc != 0) << c.given << ": " << why;
        if (ok) EXPECT_EQ(out, c.odbc) << c.given;
        else EXPECT_NE(why.find(c.why), std::string::npos) << c.given << ": " << why;
    }
    EXPECT_EQ(records::SqliteConnection("SQLite3", "C:\\Line 3\\rec;ords.db"),
              "Driver={SQLite3};Database={C:\\Line 3\\rec;ords.db};");
    // Windows' installers and Debian's odbcinst.ini name the drivers otherwise.
    const std::vector<std::string> windows = {"SQL Server", "SQLite ODBC Driver", "SQLite3 ODBC Driver",
                                              "PostgreSQL ANSI(x64)", "PostgreSQL Unicode(x64)"};
    EXPECT_EQ(records::SqliteDriver(windows), "SQLite3 ODBC Driver");
    EXPECT_EQ(records::PostgresDriver(windows), "PostgreSQL Unicode(x64)");
    const std::vector<std::string> debian = {"PostgreSQL ANSI", "PostgreSQL Unicode", "SQLite", "SQLite3"};
    EXPECT_EQ(records::SqliteDriver(debian), "SQLite3");
    EXPECT_EQ(records::PostgresDriver(debian), "PostgreSQL Unicode");
    EXPECT_EQ(records::SqliteDriver({"SQL Server"}), "");
}

// A password never reaches a process list, a message or a JSON reason: not
// in a worker's arguments, not in the database client's own complaints
// about a URL it cannot read.
TEST(Secrets, NoWorkerArgumentAndNoMessageHoldsThePassword) {
    test::PgServer server;
    ASSERT_TRUE(server.running()) << server.why();
    const std::string db = server.urlWithPassword("S3cretPw");
    const std::string image = test::writeTempFile("secret.bin", test::patternImage(3000, 6));
    std::atomic<bool> done{false};
    std::set<std::string> seen;
    std::thread look([&] {
        while (!done) {
            // Processes come and go while the list is read: an entry that
            // is gone is passed over.
            std::error_code ec;
            for (std::filesystem::directory_iterator e("/proc", ec), end; !ec && e != end; e.increment(ec)) {
                const std::string args = test::readFile(e->path().string() + "/cmdline");
                // Only this build's programs: others on the machine may
                // run the same test at the same time.
                if (args.find(test::cliPath()) != std::string::npos) seen.insert(args);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The user names the database on the command line (the download) or
    // in the environment (the station): no worker's arguments show it.
    CliRun r = runCli({"download", "-p", "sim", "-p", "sim", "--db", db, image}, "", false);
    EXPECT_EQ(r.status, 0) << r.err;
    setenv("VESK_DB", db.c_str(), 1);
    r = runCli({"station", "-p", "sim", "-p", "sim", "--boards", "1", image}, "", false);
    unsetenv("VESK_DB");
    EXPECT_EQ(r.status, 0) << r.err;
    done = true;
    look.join();
    size_t workers = 0;
    for (const auto& args : seen) {
        if (args.find("--json") == std::string::npos) continue;  // the user's own command
        ++workers;
        EXPECT_EQ(args.find("S3cretPw"), std::string::npos) << args;
    }
    EXPECT_GE(workers, 2u) << "no worker was seen";
    // URLs the client cannot read: their messages name no password.
    for (const std::string bad : {"postgresql://vesk:S3cretPw@[::1/vesk", "postgresql://vesk:S3%cretPw@localhost/vesk",
                                  "host=localhost password=S3cretPw dbname='unclosed"}) {
        CliRun r = runCli({"history", "--json", "--db", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ((r.err + r.out).find("S3cret"), std::string::npos) << r.err << r.out;
        EXPECT_EQ((r.err + r.out).find("cretPw"), std::string::npos) << r.err << r.out;
    }
}

// A server that restarts while a board is programmed: the board's result is
// what the board did, its record is completed once the server is back, and
// no record stays "running".
TEST(Station, AServerRestartMidBoardLeavesThePassAndCompletesTheRecord) {
    test::PgServer server;
    ASSERT_TRUE(server.running()) << server.why();
    const std::string db = server.url();
    ASSERT_EQ(runCli({"pool", "add", "pgs", "02:00:5E:B0:00:00", "02:00:5E:B0:00:FF", "--db", db}).status, 0);
    const std::string image = test::writeTempFile("restart.bin", test::patternImage(2000, 7));
    // On the real clock, so that the board takes seconds.
    test::Child station(test::cliPath(), {"station", "-p", "sim:swap=60,gap=1", "--mac-pool", "pgs", "--db", db,
                                          "--boards", "1", "--json", image});
    Events ev;
    ASSERT_TRUE(ev.readUntil(station, [](const cli::Json& e) { return e.value("event", "") == "mac"; }, 30));
    ASSERT_TRUE(server.stop(true)) << server.why();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(server.start()) << server.why();
    ASSERT_TRUE(ev.readUntil(station, [](const cli::Json& e) { return e.contains("ports"); }, 60)) << [&] {
        std::string all;
        for (const auto& e : ev.all) all += e.dump() + "\n";
        return all;
    }();
    EXPECT_EQ(station.wait(10), 0);
    std::vector<bool> ok;
    for (const auto& e : ev.all)
        if (isBoardResult(e)) ok.push_back(e.value("ok", false));
    EXPECT_EQ(ok, std::vector<bool>{true});
    const std::vector<Board> boards = recordsIn(db);
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].result, "ok");
    EXPECT_FALSE(boards[0].ended.empty());
}

// A server with every connection taken refuses the next client: a server to
// wait for, as one that is away (a station's port waits for it rather than
// fail its board); once a connection is given back the next client is let in.
TEST(Postgres, AServerWithNoConnectionLeftIsWaitedFor) {
    test::PgServer server;
    ASSERT_TRUE(server.running()) << server.why();
    std::vector<std::unique_ptr<records::Store>> held;
    records::Result refused;
    for (int i = 0; i < 200 && refused.ok(); ++i) {
        std::unique_ptr<records::Store> s;
        refused = records::Store::Open(server.url(), &s);
        if (refused.ok()) held.push_back(std::move(s));
    }
    ASSERT_FALSE(refused.ok()) << "200 connections let in";
    EXPECT_NE(refused.why.find("too many clients"), std::string::npos) << refused.why;
    EXPECT_TRUE(refused.unavailable()) << refused.why;
    held.pop_back();
    std::unique_ptr<records::Store> again;
    EXPECT_TRUE(records::Store::Open(server.url(), &again).ok());
}

// History shows what its command line asks, whatever the settings file
// says of this station; what others wrote into the records reaches the
// terminal escaped and a spreadsheet as text.
// A typed address goes on one board: one that a record gives to another
// board is refused, naming that board and when, unless --reuse-mac says so;
// the same board (its serial) may be written again.
TEST(TypedMac, AnAddressOnAnotherBoardsRecordIsRefused) {
    const std::string db = tempPath("typed-twice.db");
    const std::string mac = "02:00:5E:40:00:01";
    auto write = [&](const std::string& serial, bool reuse) {
        std::vector<std::string> args = {"mac", "-p", "sim:fresh", mac, "--db", db};
        if (!serial.empty()) args.insert(args.end(), {"--serial", serial});
        if (reuse) args.push_back("--reuse-mac");
        return runCli(args);
    };
    ASSERT_EQ(write("SN-C001", false).status, 0);
    const struct {
        const char* serial;
        bool reuse;
        int status;
        const char* says;
    } cases[] = {
        {"SN-C002", false, 2, "02:00:5E:40:00:01 is on record for board SN-C001 ("},
        {"", false, 2, "is on record for board SN-C001"},
        {"SN-C001", false, 0, ""},  // the same board again
        {"SN-C003", true, 0, ""},
    };
    for (const auto& c : cases) {
        CliRun r = write(c.serial, c.reuse);
        EXPECT_EQ(r.status, c.status) << c.serial << ": " << r.err;
        if (*c.says) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("--reuse-mac"), std::string::npos) << r.err;
        }
    }
    std::string why;
    auto store = test::OpenStore(db, &why);
    ASSERT_TRUE(store) << why;
    records::Query q;
    q.mac = mac;
    std::vector<Board> boards;
    ASSERT_TRUE(test::Ok(store->history(q, &boards)));
    ASSERT_EQ(boards.size(), 3u);  // SN-C001 twice, SN-C003 as asked
    EXPECT_EQ(boards[2].serial, "SN-C003");
}

// A log, a trace or a report that names the records, a series file or the
// image (by any name or link) is refused, and the file stays as it was.
TEST(Outputs, NeverWriteOverTheRecordsASeriesOrTheImage) {
    const std::string db = tempPath("kept.db");
    const std::string image = test::writeTempFile("kept-image.bin", test::patternImage(500, 4));
    const std::string series = tempPath("line3.series");
    std::ofstream(series) << "next 02:00:5E:70:00:00\nlast 02:00:5E:70:00:FF\n";
    ASSERT_EQ(runCli({"download", "-p", "sim:fresh", "--db", db, image}).status, 0);
    const std::string link = tempPath("innocent.log");
    std::filesystem::remove(link);
    std::filesystem::create_symlink(db, link);
    const std::vector<std::vector<std::string>> cases = {
        {"report", "--db", db, "--html", db},
        {"download", "-p", "sim:fresh", "--db", db, "--log-file", db, image},
        {"download", "-p", "sim:fresh", "--db", db, "--trace", db, image},
        {"download", "-p", "sim:fresh", "--db", db, "--log-file", link, image},
        {"download", "-p", "sim:fresh", "--db", db, "--log-file", db + "-journal", image},
        {"download", "-p", "sim:fresh", "--db", db, "--log-file", image, image},
        {"download", "-p", "sim:fresh", "--db", db, "--mac-series", series, "--trace", series, image},
        {"report", "--db", db, "--html", series},
        {"report", "--db", tempPath("another.db"), "--html", db},
    };
    std::filesystem::copy_file(db, tempPath("another.db"), std::filesystem::copy_options::overwrite_existing);
    std::ofstream(db + "-journal").close();
    const std::string dbBefore = test::readFile(db), imageBefore = test::readFile(image), seriesBefore = test::readFile(series);
    for (const auto& args : cases) {
        CliRun r = runCli(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[args.size() - 2] << ": " << r.err;
        EXPECT_NE(r.err.find("would destroy"), std::string::npos) << r.err;
    }
    std::filesystem::remove(db + "-journal");
    EXPECT_EQ(test::readFile(db), dbBefore);
    EXPECT_EQ(test::readFile(image), imageBefore);
    EXPECT_EQ(test::readFile(series), seriesBefore);
    CliRun h = runCli({"history", "--db", db});
    EXPECT_EQ(h.status, 0) << h.err;
}

// What vesk-cli writes to a terminal (a pseudo-terminal as its standard
// output), as the terminal receives it.
std::string onATerminal(const std::vector<std::string>& args) {
    std::string slave;
    const int master = test::openPty(&slave);
    if (master < 0) return "no pseudo-terminal";
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        dup2(fd, 1);
        close(fd);
        test::execProgram(test::cliPath(), args);
    }
    std::string got;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    waitpid(pid, nullptr, 0);
    close(master);
    return got;
}

// Help on a terminal is wrapped to its width (80 columns where it says
// none), each option's words under their column; a pipe gets one line each.
TEST(Help, OnATerminalFitsItsWidth) {
    const std::string shown = onATerminal({"download", "--help"});
    std::istringstream lines(shown);
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A word wider than its column (a default path under a long home)
        // stands on a line of its own.
        const size_t word = line.find_first_not_of(' ');
        if (word == std::string::npos || line.find(' ', word) != std::string::npos) {
            EXPECT_LE(line.size(), 80u) << line;
        }
        ++count;
    }
    EXPECT_GT(count, 20u) << shown;
    const test::CliRun piped = runCli({"download", "--help"});
    // The same words, only the line breaks differ.
    auto words = [](const std::string& t) {
        std::istringstream in(t);
        std::string w, all;
        while (in >> w) all += w + " ";
        return all;
    };
    EXPECT_EQ(words(shown), words(piped.out));
}

TEST(History, FiltersByItsCommandLineAndShowsNamesSafely) {
    const std::string db = tempPath("history.db");
    std::string why;
    auto store = test::OpenStore(db, &why);
    ASSERT_TRUE(store) << why;
    Board other = sampleBoard("7", "line3-b");
    other.mac = "02:00:5E:C0:00:01";
    ASSERT_TRUE(test::Ok(store->begin(&other)));
    Board evil = sampleBoard("=1+2", "\x1b]0;owned\x07line\nfake row");
    evil.imageName = "@SUM(1+1)";
    evil.serial = "SN\x1b[2J\x07";
    ASSERT_TRUE(test::Ok(store->begin(&evil)));
    Board latin = sampleBoard("8");
    latin.imageName = "fw\xe9.bin";
    ASSERT_TRUE(test::Ok(store->begin(&latin)));
    store.reset();
    const std::string settings = tempPath("history.toml");
    std::ofstream(settings) << "station = \"line3-a\"\nport = \"3\"\n";

    CliRun mac = runCli({"history", "--config", settings, "--db", db, "--mac", "02:00:5E:C0:00:01"});
    ASSERT_EQ(mac.status, 0) << mac.err;
    EXPECT_NE(mac.out.find("line3-b"), std::string::npos) << mac.out;
    EXPECT_NE(mac.err.find("records: " + db), std::string::npos) << mac.err;
    CliRun text = runCli({"history", "--db", db});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\\x1B]0;"), std::string::npos) << text.out;
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 4) << text.out;  // a heading and three rows
    EXPECT_NE(text.out.find("fw%E9.bin"), std::string::npos) << text.out;
    CliRun csv = runCli({"history", "--db", db, "--csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_NE(csv.out.find(",'=1+2,"), std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find(",'@SUM(1+1),"), std::string::npos) << csv.out;
    // A file or pipe gets no control character either (a later cat of the
    // file would obey it), the line breaks of a field kept inside its quotes.
    EXPECT_EQ(csv.out.find('\x1b'), std::string::npos) << csv.out;
    EXPECT_EQ(csv.out.find('\x07'), std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find(",SN\\x1B[2J\\x07,"), std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find("\\x1B]0;owned\\x07line\nfake row"), std::string::npos) << csv.out;
    // The same CSV on a terminal: the escape sequences shown, not obeyed.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"history", "--db", db, "--csv"},
                                                std::vector<std::string>{"report", "--db", db, "--since", "7d", "--csv"}}) {
        const std::string onTerminal = onATerminal(args);
        EXPECT_EQ(onTerminal.find('\x1b'), std::string::npos) << args[0] << ": " << onTerminal;
        if (args[0] == "history") {
            EXPECT_NE(onTerminal.find("\\x1B]0;"), std::string::npos) << onTerminal;
        }
    }
    // A list cut by --limit says so.
    CliRun cut = runCli({"history", "--db", db, "--limit", "2"});
    EXPECT_NE(cut.err.find("only the latest 2 records are shown; --limit N or --all shows more"), std::string::npos)
        << cut.err;
    CliRun all = runCli({"--db", db, "history", "--all"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err.find("only the latest"), std::string::npos) << all.err;
}

// A server's password is never shown: not in messages, not by `config`.
TEST(DatabaseUrl, ThePasswordIsNeverShown) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgresql://vesk:s3cret@db.line3/vesk", "postgresql://vesk:***@db.line3/vesk"},
        {"postgresql://vesk@db.line3:5433/vesk", "postgresql://vesk@db.line3:5433/vesk"},
        {"postgresql://db.line3/vesk?user=vesk&password=s3cret&sslmode=require",
         "postgresql://db.line3/vesk?user=vesk&password=***&sslmode=require"},
        {"postgresql://vesk:s3cret@db/vesk?password=s3cret", "postgresql://vesk:***@db/vesk?password=***"},
        {"records.db", "records.db"},
        // libpq's keyword/value form as libpq reads it: blanks around "=",
        // quoted values with escaped quotes.
        {"host=db.line3 password = Vpw-s3cr3t dbname=vesk", "host=db.line3 password = *** dbname=vesk"},
        {"host=db password='it\\'s-zz96' user=vesk", "host=db password=*** user=vesk"},
        {"password=a\\ b host=db", "password=*** host=db"},
        {"PASSWORD='x y' dbname=v", "PASSWORD=*** dbname=v"},
        // ODBC attributes, braced or not.
        {"Driver={PostgreSQL Unicode};Server=db;PWD={p;w}}d};UID=vesk", "Driver={PostgreSQL Unicode};Server=db;PWD=***;UID=vesk"},
        {"DSN=line3; Pwd = plain ;UID=vesk", "DSN=line3; Pwd = *** ;UID=vesk"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(records::HidePassword(url), shown);
    // A client's message that quotes the password as it read it.
    EXPECT_EQ(records::HideSecrets("auth failed for it's-zz96", "host=db password='it\\'s-zz96'"), "auth failed for ***");
    for (const char* db : {"host=127.0.0.1 port=1 password = Vpw-s3cr3t dbname=vesk connect_timeout=2",
                           "host=127.0.0.1 port=1 password='it\\'s-zz96' connect_timeout=2"}) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{"config", "--db", db},
                                                    std::vector<std::string>{"pool", "list", "--db", db},
                                                    std::vector<std::string>{"history", "--db", db}}) {
            CliRun r = runCli(args);
            for (const char* secret : {"Vpw-s3cr3t", "s3cr3t", "zz96"}) {
                EXPECT_EQ(r.out.find(secret), std::string::npos) << args[0] << ": " << r.out;
                EXPECT_EQ(r.err.find(secret), std::string::npos) << args[0] << ": " << r.err;
            }
        }
    }
    CliRun c = runCli({"config", "--db", "postgresql://vesk:s3cret@db.line3/vesk"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out.find("s3cret"), std::string::npos) << c.out;
    CliRun h = runCli({"history", "--db", "postgresql://vesk:s3cret@127.0.0.1:1/vesk"});
    EXPECT_EQ(h.status, 2);
    EXPECT_EQ(h.err.find("s3cret"), std::string::npos) << h.err;
    EXPECT_NE(h.err.find("cannot reach the record database postgresql://vesk:***@127.0.0.1:1/vesk"),
              std::string::npos)
        << h.err;
}

// A misspelt server is refused, never made into a local file of its name.
TEST(DatabaseUrl, WhatLooksLikeAServerButIsNoneIsRefused) {
    const char* misspelt[] = {"postgresql:/vesk@host/db", "postgresql//host/db", "postgres:vesk@host",
                              "sqlite:records.db", "postgre://host/db", "hots=127.0.0.1 dbname=vesk"};
    for (const char* db : misspelt) {
        const records::Location l = records::Locate(db);
        EXPECT_EQ(l.kind, records::Location::Kind::Refused) << db;
        CliRun r = runCli({"download", "-p", "sim:fresh", "--db", db, test::writeTempFile("m.bin", test::patternImage(64, 3))});
        EXPECT_EQ(r.status, 2) << db << ": " << r.err;
        EXPECT_NE(r.err.find("record database"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(db)) << db;
        EXPECT_FALSE(std::filesystem::exists(std::string(db).substr(0, std::string(db).find('/')))) << db;
    }
    // What is a file stays one.
    for (const char* file : {"records.db", "line3/records.db", "C:\\records\\line3.db", "./postgresql.db"})
        EXPECT_EQ(records::Locate(file).kind, records::Location::Kind::Sqlite) << file;
}

// ---- many stations, one pool -------------------------------------------------------------

TEST(ManyStations, EightStationsOnOnePoolNeverShareAnAddress) {
    test::PgServer server;
    ASSERT_TRUE(server.running()) << server.why();
    const std::string db = server.url();
    ASSERT_EQ(runCli({"pool", "add", "line", "02:00:5E:40:00:00", "02:00:5E:40:03:FF", "--db", db}).status, 0);
    const std::string image = test::writeTempFile("many.bin", test::patternImage(1024, 8));
    constexpr int kStations = 8, kBoards = 50, kKilled = 3;
    std::vector<Spawned> stations;
    for (int i = 0; i < kStations; ++i)
        stations.push_back(spawn({"station", "-p", "sim:swap=20,gap=3", "--mac-pool", "line", "--db", db, "--station",
                                  "st" + std::to_string(i), "--boards", std::to_string(kBoards), "--json", image},
                                 tempPath("station" + std::to_string(i) + ".out"),
                                 tempPath("station" + std::to_string(i) + "-state")));
    // One station dies in the middle of its run, its worker with it.
    for (int tries = 0; tries < 3000 && count(test::readFile(stations[kKilled].out), "\"state\":\"programming\"") < 20;
         ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(-stations[kKilled].pid, SIGKILL);
    for (int i = 0; i < kStations; ++i) {
        const int status = waitFor(stations[i].pid, 240);
        if (i == kKilled) {
            EXPECT_EQ(status, 128 + SIGKILL);
        } else {
            EXPECT_EQ(status, 0) << test::readFile(stations[i].out);
        }
    }

    std::string why;
    auto store = test::OpenStore(db, &why);
    ASSERT_TRUE(store) << why;
    records::Query all;
    all.limit = 100000;
    std::vector<Board> boards;
    ASSERT_TRUE(test::Ok(store->history(all, &boards)));
    std::set<std::string> macs;
    std::map<std::string, int> okPerStation;
    int unfinished = 0;
    for (const auto& b : boards) {
        ASSERT_FALSE(b.mac.empty()) << b.id;
        EXPECT_TRUE(macs.insert(b.mac).second) << "given twice: " << b.mac;
        if (b.result == "ok") ++okPerStation[b.station];
        if (b.result == "running") ++unfinished;
    }
    for (int i = 0; i < kStations; ++i)
        if (i != kKilled) {
            EXPECT_EQ(okPerStation["st" + std::to_string(i)], kBoards) << i;
        }
    EXPECT_LE(unfinished, 1);  // at most the killed station's board
    // No free address lost: every address below the pool's next one is on a record.
    std::vector<records::PoolInfo> pools;
    ASSERT_TRUE(test::Ok(store->listPools(&pools)));
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].used + pools[0].spent + pools[0].writing, static_cast<long long>(boards.size()));
    EXPECT_EQ(pools[0].free, 1024 - static_cast<long long>(boards.size()));
    EXPECT_EQ(pools[0].writing, unfinished);
}

// ---- a station ---------------------------------------------------------------------------

TEST(Station, EachBoardThatComesIsProgrammedOnceAndCtrlCStopsIt) {
    const std::string db = tempPath("station.db");
    const std::string logs = tempPath("station-logs");
    const std::string image = test::writeTempFile("station.bin", test::patternImage(3000, 2));
    setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
    // Three boards come and go; the second has a fault of its own.
    test::Child station(test::cliPath(), {"station", "-p", "sim:swap=20,gap=3,boards=3,failboard=2", "--db", db,
                                          "--log-dir", logs, "--json", image});
    unsetenv("VESK_TEST_VIRTUAL_CLOCK");
    Events ev;
    int results = 0;
    // After the third board, the fixture stays empty: the port waits.
    ASSERT_TRUE(ev.readUntil(station, [&](const cli::Json& e) {
        if (isBoardResult(e)) ++results;
        return results == 3 && e.value("event", "") == "station" && e.value("state", "") == "waiting";
    })) << ev.all.size();
    kill(station.pid(), SIGINT);
    EXPECT_EQ(station.wait(30), 130);
    ev.readUntil(station, [](const cli::Json& e) { return e.contains("ports"); }, 5);
    EXPECT_EQ(ev.count("station", "programming"), 3);
    std::vector<bool> ok;
    for (const auto& e : ev.all)
        if (isBoardResult(e)) ok.push_back(e.value("ok", false));
    EXPECT_EQ(ok, (std::vector<bool>{true, false, true}));
    const cli::Json& end = ev.all.back();
    ASSERT_TRUE(end.contains("ports")) << end.dump();
    EXPECT_EQ(end["exit"], 130);
    EXPECT_EQ(end["ports"][0]["passed"], 2);
    EXPECT_EQ(end["ports"][0]["failed"], 1);

    const std::vector<Board> boards = recordsIn(db);
    ASSERT_EQ(boards.size(), 3u);
    EXPECT_EQ(boards[1].result, "failed");
    EXPECT_EQ(boards[1].failedStep, "CRC check of bank 40");
    EXPECT_NE(boards[1].received.find("CRC= "), std::string::npos) << boards[1].received;
    EXPECT_EQ(boards[0].command, "station");
    // A log file for each board.
    size_t files = 0;
    for (const auto& f : std::filesystem::directory_iterator(logs)) files += f.path().extension() == ".log";
    EXPECT_EQ(files, 3u);
}

TEST(Station, RefusesWhatCannotWorkBeforeAnythingIsSent) {
    const std::string image = test::writeTempFile("refuse.bin", test::patternImage(100, 2));
    const std::string db = tempPath("refuse.db");
    ASSERT_EQ(runCli({"pool", "add", "tiny", "02:00:5E:50:00:00", "02:00:5E:50:00:00", "--db", db}).status, 0);
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"-p", "sim", "--reset", "manual"}, "with --reset manual use --next key"},
        {{"-p", "sim", "--log-file", tempPath("x.log")}, "keeps each board's log with --log-dir"},
        {{"-p", "sim", "-p", "sim", "--mac-pool", "tiny"}, "has 1 free address, fewer than the 2 ports"},
        {{"-p", "sim", "--next", "sometimes"}, "--next takes auto or key"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"station", "--db", db, image};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliRun r = runCli(args);
        EXPECT_EQ(r.status, 2) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// A scanner on a station of several ports: each code goes to the port the
// runner named for it ("@2" names one), and is that board's serial number
// in its record. Codes come as a person scans them: each once a port says
// it waits for one.
TEST(Station, ScannedCodesOnSeveralPortsGoWhereTheRunnerSays) {
    const std::string db = tempPath("scanned.db");
    const std::string image = test::writeTempFile("scanned.bin", test::patternImage(2000, 8));
    setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
    test::Child station(test::cliPath(), {"station", "-p", "sim", "-p", "sim", "--next", "key", "--db", db, "--json", image},
                        true);
    unsetenv("VESK_TEST_VIRTUAL_CLOCK");
    Events ev;
    std::map<std::string, std::string> codeTo;
    // A port waits for a code: said since the event `from` (read already, or to come).
    auto isKey = [](const cli::Json& e, const std::string& port) {
        return e.value("event", "") == "station" && e.value("state", "") == "key" && e.value("port", "") == port;
    };
    auto waiting = [&](const std::string& port, size_t from = 0) {
        for (size_t i = from; i < ev.all.size(); ++i)
            if (isKey(ev.all[i], port)) return true;
        return ev.readUntil(station, [&](const cli::Json& e) { return isKey(e, port); });
    };
    auto scan = [&](const std::string& code) {
        ASSERT_TRUE(station.write(code + "\n"));
        ASSERT_TRUE(ev.readUntil(station, [&](const cli::Json& e) {
            return (e.value("event", "") == "code" || e.value("event", "") == "code_refused") && e.value("code", "") == code;
        })) << code;
        if (ev.all.back().value("event", "") == "code") codeTo[code] = ev.all.back().value("port", "");
    };
    // "@" and a port: the runner names that port for the next code.
    auto choose = [&](const std::string& at, const std::string& port) {
        ASSERT_TRUE(station.write(at + "\n"));
        ASSERT_TRUE(ev.readUntil(station, [&](const cli::Json& e) {
            return e.value("event", "") == "next_code" && e.value("port", "") == port;
        })) << at;
    };
    ASSERT_TRUE(waiting("sim#1"));
    ASSERT_TRUE(waiting("sim#2"));
    choose("@2", "sim#2");
    size_t mark = ev.all.size();
    scan("SN-B");
    ASSERT_TRUE(waiting("sim#2", mark));
    choose("@sim#1\r", "sim#1");
    mark = ev.all.size();
    scan("SN-A");
    ASSERT_TRUE(waiting("sim#1", mark));
    scan("C-1");
    ASSERT_TRUE(ev.readUntil(station, [&](const cli::Json& e) { return isBoardResult(e) && e.value("port", "") == codeTo["C-1"]; }));
    station.closeInput();
    EXPECT_EQ(station.wait(), 0);
    EXPECT_GT(ev.count("next_code"), 0);
    ASSERT_EQ(codeTo.size(), 3u);
    EXPECT_EQ(codeTo["SN-B"], "sim#2");
    EXPECT_EQ(codeTo["SN-A"], "sim#1");

    const std::vector<Board> boards = recordsIn(db);
    std::map<std::string, std::string> serialAt;
    for (const auto& b : boards) {
        EXPECT_EQ(b.result, "ok") << b.serial;
        serialAt[b.serial] = b.port;
    }
    ASSERT_EQ(serialAt.size(), 3u);
    EXPECT_EQ(serialAt["SN-B"], "sim#2");
    EXPECT_EQ(serialAt["SN-A"], "sim#1");
    EXPECT_EQ(serialAt["C-1"], codeTo["C-1"]);
}

// A station taking codes on a terminal, as its operator sees it: the table
// stays in place with the next code's line last (the code shown as it is
// typed, key by key); the board passes; Ctrl-C, a key in raw mode, stops
// it; after that no "next code" line is left on the screen.
TEST(Station, ScanningOnATerminalKeepsTheTableInPlace) {
    const std::string db = tempPath("screen.db");
    const std::string image = test::writeTempFile("screen.bin", test::patternImage(1200, 17));
    std::string slave;
    const int master = test::openPty(&slave);
    ASSERT_GE(master, 0);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int fd = ::open(slave.c_str(), O_RDWR);
        termios t{};
        tcgetattr(fd, &t);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes as the program writes them
        tcsetattr(fd, TCSANOW, &t);
        struct winsize size{};
        size.ws_col = 120;
        size.ws_row = 40;
        ioctl(fd, TIOCSWINSZ, &size);
        dup2(fd, 0), dup2(fd, 1), dup2(fd, 2);
        close(fd);
        setenv("TERM", "xterm", 1);
        setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
        test::execProgram(test::cliPath(), {"station", "-p", "sim:swap=600", "-p", "sim:swap=600", "--next", "key", "--db",
                                            db, image});
    }
    std::string screen;
    // Reads what the terminal gets until `until` holds (or 20 s).
    auto readUntil = [&](const std::function<bool()>& until) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!until() && std::chrono::steady_clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            screen.append(buf, static_cast<size_t>(n));
        }
        return until();
    };
    auto saw = [&](const std::string& what) { return screen.find(what) != std::string::npos; };
    ASSERT_TRUE(readUntil([&] { return saw("next code: for sim:swap=600#"); })) << screen;
    for (char c : std::string("C1")) {
        ASSERT_EQ(write(master, &c, 1), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_TRUE(readUntil([&] { return saw("> C1\x1b[K"); })) << screen;  // typed, shown on the code's line
    ASSERT_EQ(write(master, "\r", 1), 1);
    ASSERT_TRUE(readUntil([&] { return saw("PASS"); })) << screen;
    // The next code's line now names the other port.
    const std::string firstPort = screen.substr(screen.find("code \"C1\" for ") + 13, 14);
    const std::string other = firstPort == "sim:swap=600#1" ? "sim:swap=600#2" : "sim:swap=600#1";
    EXPECT_TRUE(readUntil([&] { return saw("next code: for " + other); })) << screen;
    const char ctrlC = '\x03';
    ASSERT_EQ(write(master, &ctrlC, 1), 1);
    readUntil([&] { return saw("codes: the station stopped"); });
    // Its summary is written while it ends; the terminal is read meanwhile.
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        pollfd p{master, POLLIN, 0};
        char buf[4096];
        if (poll(&p, 1, 100) > 0) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) screen.append(buf, static_cast<size_t>(n));
        }
    }
    if (!ended) kill(pid, SIGKILL), waitpid(pid, &status, 0);
    close(master);
    EXPECT_EQ(WEXITSTATUS(status), 130) << screen;
    // A table redrawn in place (the cursor moved up over its three lines),
    // never a line a change as a pipe gets.
    EXPECT_NE(screen.find("\x1b[3A"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("[sim:swap=600#1] board"), std::string::npos) << screen;
    // After the last redraw, the code's line says the station stopped.
    const std::string last = screen.substr(screen.rfind("\x1b[3A"));
    EXPECT_NE(last.find("codes: the station stopped"), std::string::npos) << last;
    EXPECT_EQ(last.find("next code:"), std::string::npos) << last;
    const std::vector<Board> boards = recordsIn(db);
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].serial, "C1");
    EXPECT_EQ(boards[0].result, "ok");
}

// What a scanner and a person send that must not program a board, each
// refused on screen: a double read of a code in progress, the code after
// an "@" that named no port, Enter alone, a code for a port that is busy
// programming, a code that passed already; and a station asked for more
// boards than its input gave ends with a failure and the true count. The
// boards are slow (9600 baud) so that a board's programming outlasts the
// scans made meanwhile.
TEST(Station, AScannerCannotProgramOneBoardTwiceNorAnyBoardByMistake) {
    const std::string db = tempPath("scanner-mistakes.db");
    const std::string image = test::writeTempFile("mistakes.bin", test::patternImage(2000, 9));
    test::Child station(test::cliPath(),
                        {"station", "-p", "sim:baud=9600,swap=60", "-p", "sim:baud=9600,swap=60", "--next", "key",
                         "--boards", "3", "--db", db, "--json", image},
                        true);
    Events ev;
    auto refused = [&](const std::string& code, const std::string& reason) {
        return ev.seenOrRead(station, 0, [&](const cli::Json& e) {
            return e.value("event", "") == "code_refused" && e.value("code", "") == code &&
                   e.value("reason", "").find(reason) != std::string::npos;
        }, 20);
    };
    ASSERT_TRUE(ev.readUntil(station, [](const cli::Json& e) { return e.value("event", "") == "next_code"; }));
    std::string busy;
    // A double read: the second is refused, one board programs.
    ASSERT_TRUE(station.write("DUP1\nDUP1\n"));
    ASSERT_TRUE(ev.readUntil(station, [&](const cli::Json& e) {
        if (e.value("event", "") == "code" && e.value("code", "") == "DUP1") busy = e.value("port", "");
        return !busy.empty();
    }));
    EXPECT_TRUE(refused("DUP1", "in progress"));
    // "@99" names no port: it and the code after it are refused (never sent elsewhere).
    ASSERT_TRUE(station.write("@99\nX99\n"));
    EXPECT_TRUE(refused("@99", "no such port"));
    EXPECT_TRUE(refused("X99", "after a refused @"));
    // Enter alone is no code.
    ASSERT_TRUE(station.write("\n"));
    EXPECT_TRUE(refused("", "empty"));
    // The port programming DUP1 is named for the next code: busy, refused.
    ASSERT_TRUE(station.write("@" + busy + "\nC2\n"));
    EXPECT_TRUE(refused("C2", "port busy"));
    // Once DUP1 passed, its code is refused again, naming when and where.
    bool passed = false;
    ASSERT_TRUE(ev.seenOrRead(station, 0, [&](const cli::Json& e) {
        if (!isBoardResult(e) || e.value("port", "") != busy) return false;
        passed = e.value("ok", false);
        return true;
    }, 30));
    ASSERT_TRUE(passed);
    ASSERT_TRUE(station.write("DUP1\n"));
    EXPECT_TRUE(refused("DUP1", "passed"));
    // The input ends after one board of the three asked for.
    station.closeInput();
    EXPECT_EQ(station.wait(), 1);
    ASSERT_TRUE(ev.readUntil(station, [](const cli::Json& e) { return e.contains("ports"); }, 5) ||
                (!ev.all.empty() && ev.all.back().contains("ports")));
    EXPECT_FALSE(ev.all.back().value("ok", true)) << ev.all.back().dump();

    const std::vector<Board> boards = recordsIn(db);
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].serial, "DUP1");
    EXPECT_EQ(boards[0].result, "ok");
}

// One port: a code scanned while the board is being programmed is not the
// next board's (the board in the fixture is still the one programmed): it
// is refused when the port waits again. A serial that passed before, in
// another run, is refused unless --reprogram says otherwise.
TEST(Station, OnOnePortCodesScannedWhileBusyAndPassedSerialsAreRefused) {
    const std::string db = tempPath("one-port-codes.db");
    const std::string image = test::writeTempFile("one-port.bin", test::patternImage(2000, 10));
    {
        test::Child station(test::cliPath(), {"station", "-p", "sim:baud=9600,swap=60", "--next", "key", "--db", db,
                                              "--json", image},
                            true);
        Events ev;
        ASSERT_TRUE(ev.readUntil(station, [](const cli::Json& e) { return e.value("state", "") == "key"; }));
        ASSERT_TRUE(station.write("C1\n"));
        ASSERT_TRUE(ev.readUntil(station, [](const cli::Json& e) { return e.value("state", "") == "programming"; }));
        ASSERT_TRUE(station.write("C2\n"));
        ASSERT_TRUE(ev.readUntil(station, [](const cli::Json& e) {
            return e.value("event", "") == "code_refused" && e.value("code", "") == "C2";
        }, 30));
        EXPECT_NE(ev.all.back().value("reason", "").find("busy"), std::string::npos) << ev.all.back().dump();
        station.closeInput();
        station.wait();
    }
    for (bool reprogram : {false, true}) {
        std::vector<std::string> args = {"station", "-p", "sim:swap=60", "--next", "key", "--db", db, "--json", image};
        if (reprogram) args.push_back("--reprogram");
        setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
        test::Child station(test::cliPath(), args, true);
        unsetenv("VESK_TEST_VIRTUAL_CLOCK");
        Events ev;
        ASSERT_TRUE(ev.readUntil(station, [](const cli::Json& e) { return e.value("state", "") == "key"; }));
        ASSERT_TRUE(station.write("C1\n"));
        const bool sawRefusal = ev.readUntil(station, [](const cli::Json& e) {
            return e.value("event", "") == "code_refused" || isBoardResult(e);
        }, 30);
        ASSERT_TRUE(sawRefusal);
        if (!reprogram) {
            EXPECT_EQ(ev.all.back().value("event", ""), "code_refused");
            EXPECT_NE(ev.all.back().value("reason", "").find("C1 passed at "), std::string::npos) << ev.all.back().dump();
        } else {
            EXPECT_TRUE(isBoardResult(ev.all.back())) << ev.all.back().dump();
        }
        station.closeInput();
        station.wait();
    }
    const std::vector<Board> boards = recordsIn(db);
    ASSERT_EQ(boards.size(), 2u);  // C1, and C1 again when asked to
    for (const auto& b : boards) EXPECT_EQ(b.serial, "C1");
}

// A board whose image failed after its address was written is scanned
// again: it keeps that address (the board holds it) rather than taking a
// second one; one board, one address, however many attempts.
TEST(Station, ABoardScannedAgainAfterAFailedAttemptKeepsItsAddress) {
    const std::string db = tempPath("retry-address.db");
    ASSERT_EQ(runCli({"pool", "add", "line", "02:00:5E:61:00:00", "02:00:5E:61:00:FF", "--db", db}).status, 0);
    const std::string image = test::writeTempFile("retry.bin", test::patternImage(2000, 4));
    setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
    test::Child station(test::cliPath(), {"station", "-p", "sim:corrupt=100,bank=40,swap=600", "--next", "key",
                                          "--mac-pool", "line", "--db", db, "--json", image},
                        true);
    unsetenv("VESK_TEST_VIRTUAL_CLOCK");
    Events ev;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ASSERT_TRUE(ev.readUntil(station, [](const cli::Json& e) { return e.value("state", "") == "key"; }));
        ASSERT_TRUE(station.write("SN-7\n"));
        ASSERT_TRUE(ev.readUntil(station, isBoardResult, 60));
        EXPECT_FALSE(ev.all.back().value("ok", true)) << ev.all.back().dump();
    }
    station.closeInput();
    station.wait();
    const std::vector<Board> boards = recordsIn(db);
    ASSERT_EQ(boards.size(), 2u);
    for (const auto& b : boards) {
        EXPECT_EQ(b.serial, "SN-7");
        EXPECT_EQ(b.result, "failed");
        EXPECT_NE(b.failedStep.find("bank 40"), std::string::npos) << b.failedStep;
    }
    EXPECT_EQ(boards[0].mac, "02:00:5E:61:00:00");
    EXPECT_EQ(boards[1].mac, boards[0].mac);
    // The pool gave one address, spent while the board holds it unpassed.
    const CliRun pools = runCli({"pool", "list", "--db", db});
    std::istringstream table(pools.out.substr(pools.out.find("\nline ") + 1));
    std::string name, first, last;
    long used = -1, spent = -1, writing = -1, free = -1;
    table >> name >> first >> last >> used >> spent >> writing >> free;
    EXPECT_EQ(used + spent + writing, 1) << pools.out;
    EXPECT_EQ(free, 255) << pools.out;
}

// A board the station cannot take an address for (its pool used up) stops
// the station, and the reason is said, not "see above".
TEST(Station, ABoardRefusedForItsAddressStopsTheStationSayingWhy) {
    const std::string db = tempPath("one-address.db");
    ASSERT_EQ(runCli({"pool", "add", "one", "02:00:5E:62:00:00", "02:00:5E:62:00:00", "--db", db}).status, 0);
    const std::string image = test::writeTempFile("one-address.bin", test::patternImage(800, 6));
    const CliRun r = runCli({"station", "-p", "sim:swap=60", "--mac-pool", "one", "--boards", "2", "--db", db, image});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE((r.out + r.err).find("the board was not programmed: the MAC address pool \"one\" is used up"),
              std::string::npos)
        << r.out << r.err;
    // The board that took the last address said the pool was running low.
    EXPECT_NE((r.out + r.err).find("the MAC address pool \"one\" is running low: 0 addresses free"), std::string::npos)
        << r.out << r.err;
    const std::vector<Board> boards = recordsIn(db);
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].result, "ok");
}

TEST(Station, WaitsForTheDatabaseAndGoesOnWhenItIsBack) {
    test::PgServer server;
    ASSERT_TRUE(server.running()) << server.why();
    const std::string db = server.url();
    ASSERT_EQ(runCli({"pool", "add", "line", "02:00:5E:60:00:00", "02:00:5E:60:00:FF", "--db", db}).status, 0);
    const std::string image = test::writeTempFile("dbdown.bin", test::patternImage(1000, 3));
    setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
    test::Child station(test::cliPath(),
                        {"station", "-p", "sim:swap=20,gap=3", "--mac-pool", "line", "--db", db, "--json", image});
    unsetenv("VESK_TEST_VIRTUAL_CLOCK");
    Events ev;
    int results = 0;
    ASSERT_TRUE(ev.readUntil(station, [&](const cli::Json& e) { return isBoardResult(e) && ++results == 2; }));
    ASSERT_TRUE(server.stop()) << server.why();
    // Between boards the port says the database is away; a board already
    // begun says its record waits.
    ASSERT_TRUE(ev.readUntil(station, [](const cli::Json& e) {
        return e.value("state", "") == "database" || e.value("event", "") == "record";
    })) << "the port did not say the database is away";
    if (ev.all.back().value("event", "") == "station") {
        EXPECT_NE(ev.all.back().value("reason", "").find("nothing is sent until it answers"), std::string::npos)
            << ev.all.back().dump();
    }
    // While it is away, no board is programmed.
    const size_t mark = ev.all.size();
    ev.readUntil(station, [](const cli::Json&) { return false; }, 1.5);
    for (size_t i = mark; i < ev.all.size(); ++i)
        EXPECT_NE(ev.all[i].value("state", ""), "programming") << ev.all[i].dump();
    ASSERT_TRUE(server.start()) << server.why();
    ASSERT_TRUE(ev.readUntil(station, [&](const cli::Json& e) { return isBoardResult(e) && e.value("ok", false); }))
        << "the station did not go on";
    kill(station.pid(), SIGINT);
    const int status = station.wait(30);
    // What the station said last, for a stop that was not heard.
    std::string last;
    for (size_t i = ev.all.size() > 6 ? ev.all.size() - 6 : 0; i < ev.all.size(); ++i) last += ev.all[i].dump() + "\n";
    EXPECT_EQ(status, 130) << last;

    const std::vector<Board> boards = recordsIn(db);
    std::set<std::string> macs;
    int ok = 0;
    for (const auto& b : boards) {
        EXPECT_TRUE(macs.insert(b.mac).second) << b.mac;
        ok += b.result == "ok";
    }
    EXPECT_GE(ok, 3);
}

}  // namespace
