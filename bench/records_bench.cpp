// What the record database costs a board: the address taken from a pool with
// the board's record (one transaction), and the record completed at the end,
// on SQLite in a file and on a PostgreSQL server of its own (Unix socket);
// the Windows build, through ODBC, on the file and the server it is given
// (bench/run-windows). Each board also opens the store, as a station does
// before each board; that is measured apart.
//
//   records_bench [BOARDS]
//   records_bench.exe BOARDS SQLITE-FILE POSTGRESQL-URL
#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "records/columns.h"
#include "records/store.h"
#ifndef _WIN32
#include <unistd.h>

#include "tests/pg_server.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    double openMean = 0, boardMean = 0, boardP95 = 0;
    double chainMean = 0;  // the trail's entry of a record, within its transaction
    bool ok = false;
};

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// What the trail adds to a record's completion: the same write transaction
// with and without the entry appended (the row's digest read, the head
// locked, the entry written, the head moved), the difference of the means.
double chainCost(const std::string& where, int boards) {
    std::string why;
    const records::Location l = records::Locate(where);
    std::unique_ptr<records::Database> db =
        l.kind == records::Location::Kind::Postgres ? records::OpenPostgres(l.target, &why)
        : l.kind == records::Location::Kind::Odbc   ? records::OpenOdbc(l.target, &why)
                                                     : records::OpenSqlite(l.target, &why);
    std::vector<records::Row> rows;
    if (!db || !db->exec("SELECT MAX(id) FROM boards", {}, &rows, &why) || rows.empty()) {
        std::fprintf(stderr, "%s: %s\n", where.c_str(), why.c_str());
        return -1;
    }
    const std::string id = rows[0][0].text;
    std::vector<double> with, without;
    for (int i = 0; i < boards; ++i) {
        for (bool append : {false, true}) {
            const auto t0 = Clock::now();
            bool ok = db->beginWrite(&why) &&
                      db->exec("UPDATE boards SET duration_ms = duration_ms WHERE id = ?",
                               {records::Value::of(std::atoll(id.c_str()))}, nullptr, &why);
            if (ok && append) ok = records::AppendTrail(*db, "board", id, &why);
            ok = ok && db->commit(&why);
            if (!ok) {
                std::fprintf(stderr, "%s: %s\n", where.c_str(), why.c_str());
                return -1;
            }
            (append ? with : without).push_back(ms(Clock::now() - t0));
        }
    }
    return mean(with) - mean(without);
}

Figures measure(const std::string& where, int boards) {
    Figures f;
    std::unique_ptr<records::Store> setup;
    records::Result r = records::Store::Open(where, &setup);
    if (r.ok()) r = setup->addPool("bench", "02:00:5E:00:00:00", "02:00:5E:0F:FF:FF", false);
    if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", where.c_str(), r.why.c_str());
        return f;
    }
    setup.reset();
    std::vector<double> open, board;
    for (int i = 0; i < boards; ++i) {
        const auto t0 = Clock::now();
        std::unique_ptr<records::Store> store;
        r = records::Store::Open(where, &store);
        const auto t1 = Clock::now();
        records::Board b;
        b.started = records::Store::Now();
        b.station = "bench";
        b.port = "1";
        b.command = "station";
        b.imageName = "fw.hex";
        b.imageSha256 = std::string(64, 'a');
        b.toolVersion = "bench";
        if (r.ok()) r = store->takeAddress("bench", &b);
        if (!r.ok()) {
            std::fprintf(stderr, "%s: %s\n", where.c_str(), r.why.c_str());
            return f;
        }
        b.result = "ok";
        b.ended = records::Store::Now();
        b.bankCrcs = "45:1234 40:ABCD";
        if (r = store->finish(b); !r.ok()) {
            std::fprintf(stderr, "%s: %s\n", where.c_str(), r.why.c_str());
            return f;
        }
        const auto t2 = Clock::now();
        open.push_back(ms(t1 - t0));
        board.push_back(ms(t2 - t1));
    }
    f.openMean = mean(open);
    f.boardMean = mean(board);
    std::sort(board.begin(), board.end());
    f.boardP95 = board[static_cast<size_t>(static_cast<double>(board.size() - 1) * 0.95)];
    f.chainMean = chainCost(where, boards);
    f.ok = f.chainMean >= -0.5;  // a difference of means may come out a little below 0
    return f;
}

void report(int boards, const Figures& sqlite, const Figures& pg) {
    std::printf("boards=%d sqlite_board_ms=%.2f sqlite_board_p95_ms=%.2f sqlite_open_ms=%.2f sqlite_chain_ms=%.3f "
                "pg_board_ms=%.2f pg_board_p95_ms=%.2f pg_open_ms=%.2f pg_chain_ms=%.3f ok=%d\n",
                boards, sqlite.boardMean, sqlite.boardP95, sqlite.openMean, sqlite.chainMean, pg.boardMean, pg.boardP95,
                pg.openMean, pg.chainMean, sqlite.ok && pg.ok ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
    const int boards = argc > 1 ? std::atoi(argv[1]) : 300;
#ifdef _WIN32
    if (argc < 4) {
        std::fprintf(stderr, "usage: records_bench.exe BOARDS SQLITE-FILE POSTGRESQL-URL\n");
        return 2;
    }
    const Figures sqlite = measure(argv[2], boards);
    const Figures pg = measure(argv[3], boards);
#else
    char dir[] = "/tmp/vesk-records-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const Figures sqlite = measure(std::string(dir) + "/records.db", boards);
    std::system((std::string("rm -rf ") + dir).c_str());
    test::PgServer server;
    if (!server.running()) std::fprintf(stderr, "PostgreSQL: %s\n", server.why().c_str());
    const Figures pg = server.running() ? measure(server.url(), boards) : Figures{};
#endif
    report(boards, sqlite, pg);
    return sqlite.ok && pg.ok ? 0 : 1;
}
