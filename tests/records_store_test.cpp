// The record store's own cases, one table for every back end: SQLite in a
// file and a real PostgreSQL server, through their client libraries on
// Linux and through the ODBC driver manager and the databases' ODBC drivers
// on Windows (under Wine: unixODBC, Debian's SQLite and PostgreSQL drivers;
// scripts/test-windows gives the server and a folder the drivers reach).
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <tuple>

#include "records/database.h"
#include "records/store.h"
#include "platform/digest/sha256.h"
#include "platform/os/system.h"
#include "tests/records_support.h"
#ifndef _WIN32
#include "tests/pg_server.h"
#endif

namespace {

using records::Board;
using records::Store;
using test::query;
using test::sampleBoard;

// A new file name in the tests' folder (on Windows, the folder the test
// script names, which the drivers reach by the same name).
std::string newDatabaseFile() {
    const char* dir = std::getenv("VESK_TEST_RECORDS_DIR");
    std::random_device rd;
    const std::string name = "store-" + std::to_string(rd()) + ".db";
    return dir && *dir ? std::string(dir) + "/" + name : ::testing::TempDir() + name;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "postgresql") {
#ifdef _WIN32
            const char* url = std::getenv("VESK_TEST_PG_URL");
            if (!url || !*url) GTEST_SKIP() << "scripts/test-windows gives the PostgreSQL server (VESK_TEST_PG_URL)";
            where_ = url;
            // Each test its own tables: the server is shared by the run.
            std::string why;
            auto raw = records::OpenPostgres(where_, &why);
            ASSERT_TRUE(raw) << why;
            ASSERT_TRUE(raw->exec("DROP TABLE IF EXISTS addresses, pools, boards, schema_version, jobs, trail, trail_head, unit_reports, scans", {}, nullptr, &why))
                << why;
#else
            server_ = std::make_unique<test::PgServer>();
            ASSERT_TRUE(server_->running()) << server_->why();
            where_ = server_->url();
#endif
        } else {
            where_ = newDatabaseFile();
        }
        std::string why;
        store_ = test::OpenStore(where_, &why);
        ASSERT_TRUE(store_) << why;
    }
    void TearDown() override {
        store_.reset();
        if (GetParam() == "sqlite") {
            std::error_code ec;
            for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(where_ + end, ec);
        }
    }

    // The database itself, below the store.
    std::unique_ptr<records::Database> openRaw(std::string* why) {
        return GetParam() == "postgresql" ? records::OpenPostgres(where_, why) : records::OpenSqlite(where_, why);
    }

#ifndef _WIN32
    std::unique_ptr<test::PgServer> server_;
#endif
    std::string where_;
    std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, ARecordKeepsEveryFieldAndIsFoundByEachFilter) {
    std::string why;
    Board a = sampleBoard("3");
    ASSERT_TRUE(test::Ok(store_->begin(&a)));
    a.ended = Store::Now();
    a.result = "failed";
    a.failedStep = "CRC check of bank 40";
    a.sent = std::string("C 0 FFFF\r", 9);
    // A zero byte, a byte that is not UTF-8 and a '%' from the target survive.
    a.received = std::string("C 0 FFFF\r\nCRC= 1234\r\n\0\xff%41>", 27);
    a.expected = "CRC 5678";
    a.hint = "CRC differs";
    a.bankCrcs = "40:5678";
    a.durationMs = 6100;
    ASSERT_TRUE(test::Ok(store_->finish(a)));
    Board b = sampleBoard("/dev/ttyUSB1", "bench-2");
    b.mac = "02:00:5E:10:00:07";
    ASSERT_TRUE(test::Ok(store_->begin(&b)));
    b.result = "ok";
    b.ended = Store::Now();
    ASSERT_TRUE(test::Ok(store_->finish(b)));

    std::vector<Board> all;
    ASSERT_TRUE(test::Ok(store_->history({}, &all)));
    ASSERT_EQ(all.size(), 2u);
    const Board& got = all[0];
    EXPECT_EQ(got.id, a.id);
    for (const auto& [name, have, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"station", got.station, a.station},       {"port", got.port, a.port},
             {"device", got.device, a.device},          {"usb serial", got.usbSerial, a.usbSerial},
             {"command", got.command, a.command},       {"image", got.imageName, a.imageName},
             {"format", got.imageFormat, a.imageFormat}, {"sha256", got.imageSha256, a.imageSha256},
             {"crcs", got.bankCrcs, a.bankCrcs},        {"result", got.result, "failed"},
             {"step", got.failedStep, a.failedStep},    {"sent", got.sent, a.sent},
             {"received", got.received, a.received},    {"expected", got.expected, a.expected},
             {"hint", got.hint, a.hint},                {"version", got.toolVersion, a.toolVersion},
             {"started", got.started, a.started},       {"ended", got.ended, a.ended}})
        EXPECT_EQ(have, want) << name;
    EXPECT_EQ(got.imageSize, 70000);
    EXPECT_EQ(got.durationMs, 6100);

    struct Case {
        const char* what;
        records::Query q;
        std::vector<long long> ids;
    };
    const std::vector<Case> cases = {
        {"mac, written another way", query("02-00-5e-10-00-07", "", "", "", ""), {b.id}},
        {"port", query("", "3", "", "", ""), {a.id}},
        {"station", query("", "", "bench-2", "", ""), {b.id}},
        {"result", query("", "", "", "failed", ""), {a.id}},
        {"since a day", query("", "", "", "", a.started.substr(0, 10)), {a.id, b.id}},
        {"since after both", query("", "", "", "", "2999-01-01"), {}},
        {"nothing matches", query("", "", "bench-9", "", ""), {}},
    };
    for (const auto& c : cases) {
        std::vector<Board> found;
        ASSERT_TRUE(test::Ok(store_->history(c.q, &found))) << c.what;
        std::vector<long long> ids;
        for (const auto& f : found) ids.push_back(f.id);
        EXPECT_EQ(ids, c.ids) << c.what;
    }
    std::vector<Board> none;
    EXPECT_TRUE(test::Fails(store_->history(query("not-a-mac", "", "", "", ""), &none), &why));
    EXPECT_NE(why.find("not a MAC address"), std::string::npos) << why;
}

TEST_P(StoreTest, PoolsRefuseWhatWouldGiveAnAddressTwice) {
    std::string why;
    ASSERT_TRUE(test::Ok(store_->addPool("line1", "02:00:5E:10:00:00", "02:00:5E:10:00:FF", false)));
    struct Case {
        const char *name, *first, *last;
        bool allowAny;
        const char* refusal;  // "" when it is made
    };
    const Case cases[] = {
        {"line1", "02:00:5E:20:00:00", "02:00:5E:20:00:01", false, "exists already"},
        {"line2", "02:00:5E:10:00:80", "02:00:5E:10:01:80", false, "overlaps the pool \"line1\""},
        {"line2", "02:00:5E:0F:00:00", "02:00:5E:10:00:00", false, "overlaps the pool \"line1\""},
        {"line2", "02:00:5E:30:00:09", "02:00:5E:30:00:01", false, "lies beyond its last"},
        {"line2", "01:00:5E:30:00:00", "01:00:5E:30:00:09", false, "--allow-any-mac"},
        {"line2", "02:00:5E:30:00", "02:00:5E:30:00:09", false, "is not a MAC address"},
        {"line2", "02:00:5E:10:01:00", "02:00:5E:10:01:FF", false, ""},
        {"multi", "01:00:5E:30:00:00", "01:00:5E:30:00:09", true, ""},
    };
    for (const auto& c : cases) {
        const bool made = !test::Fails(store_->addPool(c.name, c.first, c.last, c.allowAny), &why);
        EXPECT_EQ(made, std::string(c.refusal).empty()) << c.name << " " << c.first << ": " << why;
        if (!made) {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        }
    }
    std::vector<records::PoolInfo> pools;
    ASSERT_TRUE(test::Ok(store_->listPools(&pools)));
    ASSERT_EQ(pools.size(), 3u);
    EXPECT_EQ(pools[0].name, "line1");
    EXPECT_EQ(pools[0].free, 256);
}

TEST_P(StoreTest, AnAddressIsTakenWithItsRecordAndNeverGivenAgain) {
    std::string why;
    ASSERT_TRUE(test::Ok(store_->addPool("p", "02:00:5E:10:00:00", "02:00:5E:10:00:05", false)));
    // An address known to be on a board already (imported): passed over.
    ASSERT_TRUE(test::Ok(store_->spend("p", "02:00:5E:10:00:02", "given-by-series")));
    std::vector<Board> taken(3);
    for (auto& b : taken) {
        b = sampleBoard("1");
        ASSERT_TRUE(test::Ok(store_->takeAddress("p", &b)));
    }
    EXPECT_EQ(taken[0].mac, "02:00:5E:10:00:00");
    EXPECT_EQ(taken[1].mac, "02:00:5E:10:00:01");
    EXPECT_EQ(taken[2].mac, "02:00:5E:10:00:03");
    // The first written, the second failed, the third never finished (its
    // process died): only the first is used, the others are spent.
    taken[0].result = "ok";
    ASSERT_TRUE(test::Ok(store_->finish(taken[0])));
    taken[1].result = "failed";
    taken[1].failedStep = "CRC check of bank 45";
    ASSERT_TRUE(test::Ok(store_->finish(taken[1])));
    std::vector<records::PoolInfo> pools;
    ASSERT_TRUE(test::Ok(store_->listPools(&pools)));
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].used, 1);
    EXPECT_EQ(pools[0].spent, 2);    // the failed and the imported one
    EXPECT_EQ(pools[0].writing, 1);  // the unfinished one
    EXPECT_EQ(pools[0].free, 2);
    long long free = 0;
    ASSERT_TRUE(test::Ok(store_->freeAddresses("p", &free)));
    EXPECT_EQ(free, 2);

    // Each record holds its address; history finds the failed one by it.
    std::vector<Board> found;
    ASSERT_TRUE(test::Ok(store_->history(query("02:00:5E:10:00:01", "", "", "", ""), &found)));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].result, "failed");
    EXPECT_EQ(found[0].pool, "p");

    Board b = sampleBoard("1");
    ASSERT_TRUE(test::Ok(store_->takeAddress("p", &b)));
    EXPECT_EQ(b.mac, "02:00:5E:10:00:04");
    ASSERT_TRUE(test::Ok(store_->takeAddress("p", &b)));
    EXPECT_EQ(b.mac, "02:00:5E:10:00:05");
    EXPECT_TRUE(test::Fails(store_->takeAddress("p", &b), &why));
    EXPECT_NE(why.find("is used up"), std::string::npos) << why;
    EXPECT_TRUE(test::Fails(store_->takeAddress("nope", &b), &why));
    EXPECT_NE(why.find("no MAC address pool \"nope\""), std::string::npos) << why;
}

// A request's result says whether the records said no or did not answer:
// a used-up or unknown pool is a refusal, whatever failed before it; a
// database that is away is worth waiting for.
TEST_P(StoreTest, ItsResultTellsARefusalFromADatabaseThatDoesNotAnswer) {
    ASSERT_TRUE(test::Ok(store_->addPool("p", "02:00:5E:10:00:01", "02:00:5E:10:00:01", false)));
    Board b = sampleBoard("1");
    ASSERT_TRUE(test::Ok(store_->takeAddress("p", &b)));
    EXPECT_EQ(store_->takeAddress("p", &b).kind, records::Result::Kind::Refused);
    EXPECT_EQ(store_->takeAddress("nope", &b).kind, records::Result::Kind::Refused);
    EXPECT_EQ(store_->spend("p", "not-a-mac", "given-by-series").kind, records::Result::Kind::Refused);
#ifndef _WIN32
    if (GetParam() != "postgresql") return;
    ASSERT_TRUE(server_->stop(true));
    const records::Result away = store_->takeAddress("p", &b);
    EXPECT_EQ(away.kind, records::Result::Kind::Unavailable) << away.why;
    EXPECT_EQ(store_->ping().kind, records::Result::Kind::Unavailable);
    // What does not depend on the database is still a refusal.
    EXPECT_EQ(store_->spend("p", "not-a-mac", "given-by-series").kind, records::Result::Kind::Refused);
    ASSERT_TRUE(server_->start());
    EXPECT_TRUE(test::Ok(store_->ping()));
#endif
}

// A board scanned again after a failed attempt gets the address that
// attempt verified on it, and nothing else does: not a board whose address
// write itself failed, not one whose address another board's record has
// since been given, not a board without a serial number.
TEST_P(StoreTest, ABoardBackForAnotherAttemptKeepsTheAddressItsFailedAttemptVerified) {
    std::string why;
    ASSERT_TRUE(test::Ok(store_->addPool("p", "02:00:5E:10:00:00", "02:00:5E:10:00:0F", false)));
    // Takes an address for `serial`, then ends the attempt as `result`.
    auto attempt = [&](const std::string& serial, const std::string& result, bool macOnBoard, bool* again) {
        Board b = sampleBoard("1");
        b.serial = serial;
        EXPECT_TRUE(test::Ok(store_->takeAddress("p", &b, again)));
        b.result = result;
        b.macOnBoard = macOnBoard;
        b.ended = Store::Now();
        EXPECT_TRUE(test::Ok(store_->finish(b)));
        return b.mac;
    };
    bool again = true;
    // Failed in bank 40 after the address was verified: the retry keeps it,
    // and once it passes the address is used, not spent.
    const std::string first = attempt("SN-1", "failed", true, &again);
    EXPECT_FALSE(again);
    EXPECT_EQ(attempt("SN-1", "failed", true, &again), first);
    EXPECT_TRUE(again);
    EXPECT_EQ(attempt("SN-1", "ok", true, &again), first);
    EXPECT_TRUE(again);
    // Passed: a board given again afterwards is not a retry.
    EXPECT_NE(attempt("SN-1", "failed", false, &again), first);
    EXPECT_FALSE(again);

    struct Case {
        const char* name;
        bool macOnBoard;      // the failed attempt's address was verified on the board
        bool otherHoldsIt;    // a record of another board has been given the address since
        const char* serial;   // the board's serial number
        bool kept;
    };
    const Case cases[] = {
        {"the address write itself failed", false, false, "SN-2", false},
        {"another board's record holds it", true, true, "SN-3", false},
        {"no serial number", true, false, "", false},
    };
    for (const Case& c : cases) {
        const std::string failed = attempt(c.serial, "failed", c.macOnBoard, &again);
        if (c.otherHoldsIt) {
            Board other = sampleBoard("2");
            other.serial = "SN-OTHER";
            other.mac = failed;
            ASSERT_TRUE(test::Ok(store_->begin(&other)));
        }
        const std::string next = attempt(c.serial, "ok", true, &again);
        EXPECT_EQ(next == failed, c.kept) << c.name;
        EXPECT_EQ(again, c.kept) << c.name;
    }
    // Each address is in the table once; the pool counts the retried one
    // as used once, and nothing as given twice.
    std::vector<records::PoolInfo> pools;
    ASSERT_TRUE(test::Ok(store_->listPools(&pools)));
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].used, 4);   // SN-1 and the three cases' second attempts
    EXPECT_EQ(pools[0].spent, 4);  // SN-1's last, and each case's first
    EXPECT_EQ(pools[0].writing, 0);
}

// A station killed in the middle of a board leaves its record "running"
// and its address being written: when a station of that name starts again
// on this machine, the records whose process is gone are closed as
// interrupted (their addresses spent); a living process's and another
// machine's are left alone.
TEST_P(StoreTest, RecordsOfAProcessThatDiedAreClosedAsInterrupted) {
    std::string why;
    ASSERT_TRUE(test::Ok(store_->addPool("k", "02:00:5E:10:01:00", "02:00:5E:10:01:0F", false)));
    const std::string host = platform::hostName();
    struct Left {
        std::string owner;
        bool closed;
    } left[] = {{host + "/99999999", true},  // no such process
                {records::OwnerOfThisProcess(), false},
                {"another-host/99999999", false}};
    for (const Left& l : left) {
        Board b = sampleBoard("1", "line-k");
        b.owner = l.owner;
        ASSERT_TRUE(test::Ok(store_->takeAddress("k", &b)));
    }
    int closed = -1;
    ASSERT_TRUE(test::Ok(store_->closeOrphans("line-k", &closed)));
    EXPECT_EQ(closed, 1);
    std::vector<Board> all;
    ASSERT_TRUE(test::Ok(store_->history({}, &all)));
    ASSERT_EQ(all.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(all[i].result, left[i].closed ? "interrupted" : "running") << left[i].owner;
    std::vector<records::PoolInfo> pools;
    ASSERT_TRUE(test::Ok(store_->listPools(&pools)));
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_EQ(pools[0].spent, 1);
    EXPECT_EQ(pools[0].writing, 2);
    // Another station's records are not this one's to close.
    ASSERT_TRUE(test::Ok(store_->closeOrphans("line-z", &closed)));
    EXPECT_EQ(closed, 0);
}

TEST_P(StoreTest, TheSchemaIsMadeOnceAndANewerOneIsRefused) {
    std::string why;
    EXPECT_EQ(store_->schemaVersion(), 8);
    const std::string newer = std::to_string(store_->schemaVersion() + 1);
    Board a = sampleBoard("1");
    ASSERT_TRUE(test::Ok(store_->begin(&a)));
    store_.reset();
    // Opened again: the records are kept.
    auto again = test::OpenStore(where_, &why);
    ASSERT_TRUE(again) << why;
    std::vector<Board> all;
    ASSERT_TRUE(test::Ok(again->history({}, &all)));
    EXPECT_EQ(all.size(), 1u);
    again.reset();
    // A database that a newer tool has moved on is left alone.
    auto raw = openRaw(&why);
    ASSERT_TRUE(raw) << why;
    ASSERT_TRUE(raw->exec("UPDATE schema_version SET version = " + newer, {}, nullptr, &why)) << why;
    raw.reset();
    EXPECT_FALSE(test::OpenStore(where_, &why));
    EXPECT_NE(why.find("newer version of the tool (schema " + newer), std::string::npos) << why;
}

// Refused and lost scans beside the boards: each kept with when, where, the
// code and why; found by station, port, code and period, the latest first
// cut by the limit and shown oldest first. What a scanner sent is kept as
// a person reads it (a control character escaped, a code of 30 000
// characters cut), on either kind of database.
TEST_P(StoreTest, RefusedAndLostScansAreOnRecordAndFoundByEachFilter) {
    struct Written {
        const char *at, *station, *port, *code, *outcome, *reason;
    } written[] = {
        {"2026-06-01T08:00:00.000Z", "line-a", "", "SN-1", "refused", "no port waits"},
        {"2026-06-01T08:01:00.000Z", "line-a", "sim#1", "BAD-1", "refused", "it does not match the job's serial pattern"},
        {"2026-06-01T08:02:00.000Z", "line-a", "sim#2", "SN-2", "lost", "the port ended"},
        {"2026-06-01T08:03:00.000Z", "line-b", "sim#1", "A\x1b[2J", "refused", "not a serial number"},  // an escape sequence
    };
    for (const Written& w : written) {
        records::Scan s{0, w.at, w.station, w.port, w.code, w.outcome, w.reason};
        ASSERT_TRUE(test::Ok(store_->recordScan(&s)));
        EXPECT_GT(s.id, 0);
    }
    records::Scan longCode{0, "", "line-b", "sim#2", "SN-" + std::string(30000, '0'), "refused", "not a serial number"};
    ASSERT_TRUE(test::Ok(store_->recordScan(&longCode)));
    EXPECT_FALSE(longCode.at.empty());  // now

    std::vector<records::Scan> all;
    bool more = true;
    ASSERT_TRUE(test::Ok(store_->scans({}, &all, &more)));
    EXPECT_FALSE(more);
    ASSERT_EQ(all.size(), 5u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i].at, written[i].at);
        EXPECT_EQ(all[i].station, written[i].station);
        EXPECT_EQ(all[i].port, written[i].port);
        EXPECT_EQ(all[i].code, written[i].code);
        EXPECT_EQ(all[i].outcome, written[i].outcome);
        EXPECT_EQ(all[i].reason, written[i].reason);
    }
    EXPECT_EQ(all[3].code, "A\\x1B[2J");  // never an escape sequence on a terminal that shows it
    EXPECT_LT(all[4].code.size(), 500u);
    EXPECT_NE(all[4].code.find("(30003 bytes)"), std::string::npos) << all[4].code;

    auto codes = [&](records::Query q) {
        std::vector<records::Scan> found;
        EXPECT_TRUE(test::Ok(store_->scans(q, &found, &more)));
        std::string s;
        for (const auto& f : found) s += (s.empty() ? "" : " ") + f.code.substr(0, 5);
        return s;
    };
    records::Query q;
    q.station = "line-a";
    EXPECT_EQ(codes(q), "SN-1 BAD-1 SN-2");
    q.port = "sim#1";
    EXPECT_EQ(codes(q), "BAD-1");
    q = {};
    q.serial = "SN-2";
    EXPECT_EQ(codes(q), "SN-2");
    q = {};
    q.since = "2026-06-01T08:01:00";
    q.until = "2026-06-01T08:03:00";
    EXPECT_EQ(codes(q), "BAD-1 SN-2");
    q = {};
    q.limit = 2;
    EXPECT_EQ(codes(q), "A\\x1B SN-00");
    EXPECT_TRUE(more);
}

// A database of the version before the scans table gets it when opened,
// its records kept.
TEST_P(StoreTest, ADatabaseFromBeforeTheScansTableGetsIt) {
    std::string why;
    Board a = sampleBoard("1");
    ASSERT_TRUE(test::Ok(store_->begin(&a)));
    store_.reset();
    auto raw = openRaw(&why);
    ASSERT_TRUE(raw) << why;
    // Version 6 as it was: without the scans and what came after them.
    for (const char* undo : {"DROP TABLE scans", "ALTER TABLE boards DROP COLUMN login",
                             "ALTER TABLE trail_head DROP COLUMN before_pools", "UPDATE schema_version SET version = 6"})
        ASSERT_TRUE(raw->exec(undo, {}, nullptr, &why)) << undo << ": " << why;
    raw.reset();
    store_ = test::OpenStore(where_, &why);
    ASSERT_TRUE(store_) << why;
    records::Scan s{0, "", "line-a", "sim", "BAD-1", "refused", "pattern"};
    EXPECT_TRUE(test::Ok(store_->recordScan(&s)));
    std::vector<Board> boards;
    ASSERT_TRUE(test::Ok(store_->history({}, &boards)));
    EXPECT_EQ(boards.size(), 1u);
}

// What a report reads as it streams: every record of the period, and each
// board under its serial number by its first and last attempt in order of
// their starts, whatever order they were written in.
TEST_P(StoreTest, AReportsStreamsFindEachBoardsFirstAndLastAttemptByItsStart) {
    struct Written {
        const char* serial;
        const char* started;
        const char* command;
        const char* result;
    };
    // Written out of order: SN-1's passing attempt has the later start.
    const Written written[] = {{"SN-1", "2026-06-01T10:00:00.000Z", "download", "ok"},
                               {"SN-1", "2026-06-01T09:00:00.000Z", "station", "failed"},
                               {"SN-2", "2026-06-01T09:30:00.000Z", "station", "interrupted"},
                               {"SN-2", "2026-06-01T09:40:00.000Z", "verify", "ok"},  // a check, not an attempt
                               {"", "2026-06-01T09:50:00.000Z", "download", "ok"},
                               {"SN-3", "2026-06-02T09:00:00.000Z", "download", "ok"}};  // after the period
    for (const Written& w : written) {
        Board b = sampleBoard("1");
        b.serial = w.serial;
        b.started = w.started;
        b.command = w.command;
        ASSERT_TRUE(test::Ok(store_->begin(&b)));
        b.result = w.result;
        b.ended = b.started;
        ASSERT_TRUE(test::Ok(store_->finish(b)));
    }
    records::Query q;
    q.since = "2026-06-01T00:00";
    q.until = "2026-06-02T00:00";
    std::vector<std::string> seen;
    ASSERT_TRUE(test::Ok(store_->reading([&] {
        return store_->eachRecord(q, [&](const Board& b) { seen.push_back(b.started + " " + b.serial + " " + b.result); });
    })));
    std::sort(seen.begin(), seen.end());
    // Of a serial number only whether there is one.
    EXPECT_EQ(seen, (std::vector<std::string>{"2026-06-01T09:00:00.000Z s failed", "2026-06-01T09:30:00.000Z s interrupted",
                                              "2026-06-01T09:40:00.000Z s ok", "2026-06-01T09:50:00.000Z  ok",
                                              "2026-06-01T10:00:00.000Z s ok"}));
    q.commands = {"download", "station"};
    std::vector<std::string> units;
    ASSERT_TRUE(test::Ok(store_->eachUnit(q, [&](const records::Unit& u) {
        units.push_back(u.firstStarted + " " + u.firstResult + " " + u.lastResult + " " + std::to_string(u.attempts));
    })));
    std::sort(units.begin(), units.end());
    EXPECT_EQ(units, (std::vector<std::string>{"2026-06-01T09:00:00.000Z failed ok 2",
                                               "2026-06-01T09:30:00.000Z interrupted interrupted 1"}));
}

// A streamed read that the database refuses, at once or after some rows,
// says why and leaves the connection ready for the next statement.
TEST_P(StoreTest, AStreamedReadThatFailsSaysWhyAndLeavesTheConnectionReady) {
    std::string why;
    auto raw = openRaw(&why);
    ASSERT_TRUE(raw) << why;
    int rows = 0;
    auto count = [&](records::Row&) { ++rows; };
    EXPECT_FALSE(raw->each("SELECT x FROM no_such_table", {}, count, &why));
    EXPECT_NE(why.find("no_such_table"), std::string::npos) << why;
    if (GetParam() == "postgresql") {
        // The third row fails; the client library sends the two before it
        // (an ODBC driver may hold them back until the whole result came).
        EXPECT_FALSE(raw->each("SELECT 10 / (3 - n) FROM generate_series(1, 5) AS n", {}, count, &why));
        EXPECT_NE(why.find("division by zero"), std::string::npos) << why;
#ifdef _WIN32
        EXPECT_LE(rows, 2);
#else
        EXPECT_EQ(rows, 2);
#endif
    }
    std::vector<std::string> got;
    ASSERT_TRUE(raw->each("SELECT ? UNION ALL SELECT ?", {records::Value::of("a"), records::Value::none()},
                          [&](records::Row& r) { got.push_back(r[0].null ? "null" : r[0].text); }, &why))
        << why;
    EXPECT_EQ(got, (std::vector<std::string>{"a", "null"}));
    EXPECT_TRUE(raw->exec("SELECT 1", {}, nullptr, &why)) << why;
}

// What a pool gives: ordinary unicast addresses that no board's record
// holds, each once, whatever the pools and series before it did.
TEST_P(StoreTest, APoolGivesOnlyUnicastAddressesThatNoRecordHolds) {
    std::string why;
    // A range with multicast addresses in it (01:...) is refused whole;
    // --allow-any-mac makes it.
    EXPECT_TRUE(test::Fails(store_->addPool("span", "00:FF:FF:FF:FF:FE", "02:00:00:00:00:01", false), &why));
    EXPECT_NE(why.find("01:00:00:00:00:00 is a multicast address"), std::string::npos) << why;
    EXPECT_NE(why.find("--allow-any-mac"), std::string::npos) << why;
    EXPECT_TRUE(test::Fails(store_->addPool("zero", "00:00:00:00:00:00", "00:00:00:00:00:05", false), &why));
    EXPECT_NE(why.find("all zero"), std::string::npos) << why;

    // A pool made before ranges were checked whole (written as an older
    // tool did) still never gives one: it is passed over.
    auto raw = openRaw(&why);
    ASSERT_TRUE(raw) << why;
    const long long first = 0xFFFFFFFFFEll, last = 0x020000000001ll;
    ASSERT_TRUE(raw->exec("INSERT INTO pools (name, first_mac, last_mac, next_mac) VALUES ('old', ?, ?, ?)",
                          {records::Value::of(first), records::Value::of(last), records::Value::of(first)}, nullptr,
                          &why))
        << why;
    std::vector<std::string> given;
    for (int i = 0; i < 4; ++i) {
        Board b = sampleBoard("1");
        ASSERT_TRUE(test::Ok(store_->takeAddress("old", &b)));
        given.push_back(b.mac);
    }
    EXPECT_EQ(given, (std::vector<std::string>{"00:FF:FF:FF:FF:FE", "00:FF:FF:FF:FF:FF", "02:00:00:00:00:00",
                                               "02:00:00:00:00:01"}));

    // An address that a board's record holds (written as typed, or from a
    // series) is never given: spent when the pool is made, or passed over
    // when taken later.
    Board typed = sampleBoard("2");
    typed.mac = "02:00:5E:70:00:00";
    ASSERT_TRUE(test::Ok(store_->begin(&typed)));
    ASSERT_TRUE(test::Ok(store_->addPool("p", "02:00:5E:70:00:00", "02:00:5E:70:00:03", false)));
    Board later = sampleBoard("2");
    later.mac = "02:00:5E:70:00:02";
    ASSERT_TRUE(test::Ok(store_->begin(&later)));
    given.clear();
    for (Board b = sampleBoard("1"); !test::Fails(store_->takeAddress("p", &b), &why); b = sampleBoard("1")) given.push_back(b.mac);
    EXPECT_EQ(given, (std::vector<std::string>{"02:00:5E:70:00:01", "02:00:5E:70:00:03"}));
    EXPECT_NE(why.find("is used up"), std::string::npos) << why;

    // A pool made to give any address gives them, multicast included.
    ASSERT_TRUE(test::Ok(store_->addPool("any", "03:00:5E:00:00:00", "03:00:5E:00:00:01", true)));
    Board m = sampleBoard("3");
    ASSERT_TRUE(test::Ok(store_->takeAddress("any", &m)));
    EXPECT_EQ(m.mac, "03:00:5E:00:00:00");
    std::vector<records::PoolInfo> pools;
    ASSERT_TRUE(test::Ok(store_->listPools(&pools)));
    for (const auto& pool : pools)
        if (pool.name == "any") {
            EXPECT_TRUE(pool.allowAny);
            EXPECT_EQ(pool.free, 1);
        }
}

// A job as released: its image's bytes (every byte value) come back as they
// went in, a revision is released once, the latest revision is the one a
// station runs, and a retired job says so; the records it ran are found by
// job and part.
TEST_P(StoreTest, AReleasedJobIsRunUnderItsNameAsReleasedUntilRetired) {
    std::string why;
    records::Job job;
    job.name = "main-board";
    job.revision = "3";
    job.part = "1234-567";
    job.imageName = "fw.bin";
    for (int i = 0; i < 1000; ++i) job.image += static_cast<char>(i * 7 % 256);
    job.imageSha256 = platform::Sha256(job.image);
    job.content = "name = \"main-board\"\nrevision = 3\n";
    ASSERT_TRUE(test::Ok(store_->releaseJob(&job)));
    EXPECT_FALSE(job.releasedBy.empty());
    EXPECT_EQ(job.releasedOn, platform::hostName());
    records::Job again = job;
    ASSERT_TRUE(test::Fails(store_->releaseJob(&again), &why));
    EXPECT_NE(why.find("a released job never changes"), std::string::npos) << why;

    records::Job found;
    ASSERT_TRUE(test::Ok(store_->findJob("main-board", &found)));
    EXPECT_EQ(found.image, job.image);
    EXPECT_EQ(found.content, job.content);
    EXPECT_EQ(found.revision, "3");
    EXPECT_TRUE(found.retired.empty());
    records::Job next = job;
    next.revision = "4";
    next.image = "\x00\x01" "abc";
    next.imageSha256 = platform::Sha256(next.image);
    ASSERT_TRUE(test::Ok(store_->releaseJob(&next)));
    ASSERT_TRUE(test::Ok(store_->findJob("main-board", &found)));
    EXPECT_EQ(found.revision, "4");
    EXPECT_EQ(found.image, next.image);
    ASSERT_TRUE(test::Fails(store_->findJob("other", &found), &why));
    EXPECT_NE(why.find("no job \"other\" was released"), std::string::npos) << why;

    // Boards that ran it, found by job and by part.
    for (const char* result : {"ok", "ok", "failed"}) {
        Board b = sampleBoard("1");
        b.job = "main-board", b.jobRevision = "4", b.part = "1234-567";
        ASSERT_TRUE(test::Ok(store_->begin(&b)));
        b.result = result;
        b.ended = Store::Now();
        ASSERT_TRUE(test::Ok(store_->finish(b)));
    }
    Board other = sampleBoard("2");
    ASSERT_TRUE(test::Ok(store_->begin(&other)));
    long long passed = 0;
    ASSERT_TRUE(test::Ok(store_->passedUnder("main-board", "4", &passed)));
    EXPECT_EQ(passed, 2);
    std::vector<Board> boards;
    records::Query q;
    q.job = "main-board";
    ASSERT_TRUE(test::Ok(store_->history(q, &boards)));
    ASSERT_EQ(boards.size(), 3u);
    EXPECT_EQ(boards[0].jobRevision, "4");
    q = {};
    q.part = "1234-567";
    ASSERT_TRUE(test::Ok(store_->history(q, &boards)));
    EXPECT_EQ(boards.size(), 3u);

    ASSERT_TRUE(test::Ok(store_->retireJob("main-board", &found)));
    EXPECT_EQ(found.revision, "4");
    ASSERT_TRUE(test::Ok(store_->findJob("main-board", &found)));
    EXPECT_FALSE(found.retired.empty());
    ASSERT_TRUE(test::Fails(store_->retireJob("main-board", &found), &why));
    std::vector<records::Job> all;
    ASSERT_TRUE(test::Ok(store_->listJobs(&all)));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_FALSE(all[0].retired.empty());  // every revision retires with the job
    EXPECT_TRUE(all[0].image.empty());     // a list leaves the images in the database
}

// The trail finds each kind of change made behind the tool's back, and
// names it first: a record changed, one put in, one removed; an entry of
// the trail changed, removed, or put past its end. Each case is undone
// before the next.
TEST_P(StoreTest, TheTrailNamesWhatWasChangedRemovedOrPutIn) {
    std::string why;
    ASSERT_TRUE(test::Ok(store_->addPool("k", "02:00:5E:10:01:00", "02:00:5E:10:01:0F", false)));
    std::vector<long long> ids;
    for (const char* result : {"ok", "failed", "ok"}) {
        Board b = sampleBoard("1");
        ASSERT_TRUE(test::Ok(store_->takeAddress("k", &b)));
        b.result = result;
        b.ended = Store::Now();
        ASSERT_TRUE(test::Ok(store_->finish(b)));
        ids.push_back(b.id);
    }
    Board running = sampleBoard("2");
    ASSERT_TRUE(test::Ok(store_->begin(&running)));
    records::Job job;
    job.name = "j", job.revision = "1", job.part = "p", job.imageName = "fw.bin", job.image = "abc";
    job.imageSha256 = platform::Sha256(job.image), job.content = "x";
    ASSERT_TRUE(test::Ok(store_->releaseJob(&job)));

    records::TrailCheck check;
    ASSERT_TRUE(test::Ok(store_->verifyTrail({}, &check)));
    EXPECT_TRUE(check.whole()) << check.problems.front();
    EXPECT_EQ(check.entries, 5);  // the pool, three records, the job
    EXPECT_EQ(check.records, 4);
    EXPECT_EQ(check.running, 1);
    EXPECT_EQ(check.headSeq, 5);
    EXPECT_EQ(check.headChain.size(), 64u);

    auto raw = openRaw(&why);
    ASSERT_TRUE(raw) << why;
    auto sql = [&](const std::string& statement) {
        std::string w;
        EXPECT_TRUE(raw->exec(statement, {}, nullptr, &w)) << statement << ": " << w;
    };
    const std::string second = std::to_string(ids[1]), first = std::to_string(ids[0]);
    const std::string columns =
        "started, station, port, command, result, tool_version";
    struct Case {
        const char* what;
        std::string change, undo;
        std::string named;  // the first problem says this
    } cases[] = {
        {"a record changed", "UPDATE boards SET result = 'ok' WHERE id = " + second,
         "UPDATE boards SET result = 'failed' WHERE id = " + second, "record " + second + " was changed"},
        {"a job changed", "UPDATE jobs SET image_data = 'YWJk' WHERE name = 'j'",
         "UPDATE jobs SET image_data = 'YWJj' WHERE name = 'j'", "job j@1 was changed"},
        {"a record put in", "INSERT INTO boards (id, " + columns + ") VALUES (900, '2026-12-15T08:00:00.000Z', 's', '1', 'download', 'ok', 'x')",
         "DELETE FROM boards WHERE id = 900", "record 900 is not in the trail"},
        {"an entry changed", "UPDATE trail SET at = '2020-01-01T00:00:00.000Z' WHERE seq = 3",
         "", "entry 3 of the trail (board " + second},
        {"an entry removed", "DELETE FROM trail WHERE seq = 2", "", "entries 2 to 2 of the trail were removed"},
        {"an entry put past the end",
         "INSERT INTO trail (seq, at, kind, subject, digest, chain) VALUES (6, 'x', 'board', '900', 'd', 'c')",
         "DELETE FROM trail WHERE seq = 6", "entries 6 to 6 lie past the trail's head"},
        {"the last entry removed", "DELETE FROM trail WHERE seq = 5", "", "entries 5 to 5 of the trail were removed"},
        {"a record removed", "DELETE FROM addresses WHERE board_id = " + first + ";DELETE FROM boards WHERE id = " + first, "",
         "record " + first + " is in the trail (entry 2) but no longer in the database"},
    };
    // The entries a case removes or changes, put back as they were.
        for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<records::Row> rows;
        ASSERT_TRUE(raw->exec("SELECT seq, at, kind, subject, digest, chain FROM trail ORDER BY seq", {}, &rows, &why));
        // A change of several statements, one at a time.
        for (size_t at = 0, end = 0; at < c.change.size(); at = end + 1) {
            end = std::min(c.change.find(';', at), c.change.size());
            sql(c.change.substr(at, end - at));
        }
        ASSERT_TRUE(test::Ok(store_->verifyTrail({}, &check)));
        ASSERT_FALSE(check.whole());
        EXPECT_NE(check.problems.front().find(c.named), std::string::npos) << check.problems.front();
        if (!c.undo.empty()) {
            sql(c.undo);
        } else if (std::string(c.what).find("entr") != std::string::npos) {
            sql("DELETE FROM trail");
            for (const records::Row& r : rows)
                ASSERT_TRUE(raw->exec("INSERT INTO trail (seq, at, kind, subject, digest, chain) VALUES (?, ?, ?, ?, ?, ?)",
                                      {r[0], r[1], r[2], r[3], r[4], r[5]}, nullptr, &why))
                    << why;
        }
        if (&c != &cases[std::size(cases) - 1]) {
            ASSERT_TRUE(test::Ok(store_->verifyTrail({}, &check)));
            EXPECT_TRUE(check.whole()) << "not undone: " << check.problems.front();
        }
    }
}

// Stations that complete records at once on one database keep one chain:
// every entry follows from the one before, none is lost.
TEST_P(StoreTest, StationsThatWriteAtOnceKeepOneWholeChain) {
    std::string why;
    constexpr int kStations = 4, kBoards = 15;
    std::vector<std::thread> stations;
    std::atomic<int> failures{0};
    for (int s = 0; s < kStations; ++s)
        stations.emplace_back([&, s] {
            std::string w;
            auto store = test::OpenStore(where_, &w);
            if (!store) return void(++failures);
            for (int i = 0; i < kBoards; ++i) {
                Board b = sampleBoard(std::to_string(s), "line-" + std::to_string(s));
                if (!store->begin(&b).ok()) return void(++failures);
                b.result = "ok";
                b.ended = Store::Now();
                if (!store->finish(b).ok()) return void(++failures);
            }
        });
    for (auto& t : stations) t.join();
    ASSERT_EQ(failures.load(), 0);
    records::TrailCheck check;
    ASSERT_TRUE(test::Ok(store_->verifyTrail({}, &check)));
    EXPECT_TRUE(check.whole()) << check.problems.front();
    EXPECT_EQ(check.entries, kStations * kBoards);
    EXPECT_EQ(check.headSeq, kStations * kBoards);
    // A period's part of it: the records started in it, against the
    // entries from its first on; a period after them holds none.
    records::Query period;
    period.since = "2000-01-01T00:00";
    ASSERT_TRUE(test::Ok(store_->verifyTrail(period, &check)));
    EXPECT_TRUE(check.whole()) << check.problems.front();
    EXPECT_EQ(check.records, kStations * kBoards);
    period.since = "2999-01-01T00:00";
    ASSERT_TRUE(test::Ok(store_->verifyTrail(period, &check)));
    EXPECT_TRUE(check.whole()) << check.problems.front();
    EXPECT_EQ(check.records, 0);
    EXPECT_EQ(check.entries, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
