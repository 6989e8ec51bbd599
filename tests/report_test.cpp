// The line manager's report: a generated history with known answers (yields,
// the failure Pareto, the port that stands out, the day a pool runs out) on
// both back ends; the same figures as text, JSON, CSV and an HTML page that a
// real browser (headless Chromium, offline) shows; local times across a
// daylight-saving change.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>

#include "cli/json.h"
#include "records/period.h"
#include "records/report.h"
#include "records/store.h"
#include "tests/pg_server.h"
#include "tests/records_support.h"
#include "tests/support.h"

namespace {

using records::Board;
using records::Store;

// Every test here reads and shows times in one zone, whatever the machine's.
struct Zone {
    explicit Zone(const char* tz) {
        const char* was = getenv("TZ");
        had_ = was != nullptr;
        if (had_) old_ = was;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    bool had_ = false;
    std::string old_;
};

std::time_t utc(const char* text) {
    std::time_t t = 0;
    std::string why;
    EXPECT_TRUE(records::ParseWhen(std::string(text) + "Z", 0, &t, &why)) << why;
    return t;
}

std::string utcText(std::time_t t) { return records::UtcText(t) + ".000Z"; }

// One attempt of the generated history.
Board attempt(const std::string& station, const std::string& port, const std::string& serial, bool ok,
              const std::string& step, std::time_t started, long seconds, char image) {
    Board b = test::sampleBoard(port, station);
    b.command = "station";
    b.serial = serial;
    b.started = utcText(started);
    b.ended = utcText(started + seconds);
    b.durationMs = seconds * 1000;
    b.result = ok ? "ok" : "failed";
    b.failedStep = ok ? "" : step;
    b.imageName = std::string("fw-") + image + ".hex";
    b.imageSha256 = std::string(64, image);
    return b;
}

// A morning of two stations: station A's ports 1 and 2 fail one board each,
// its port 3 (a wearing fixture) eight, four of them tried again and passed;
// station B's ten boards all pass, each with an address from the pool.
void writeHistory(Store& store) {
    std::string why;
    ASSERT_TRUE(store.addPool("line", "02:00:5E:50:00:00", "02:00:5E:50:00:FF", false, &why)) << why;
    std::time_t at = utc("2026-06-01T08:00:00");
    auto add = [&](Board b, bool fromPool) {
        if (fromPool) {
            const std::string result = b.result;
            ASSERT_TRUE(store.takeAddress("line", &b, &why)) << why;
            b.result = result;
        } else {
            ASSERT_TRUE(store.begin(&b, &why)) << why;
        }
        ASSERT_TRUE(store.finish(b, &why)) << why;
        at += 120;
    };
    for (int i = 0; i < 20; ++i) add(attempt("A", "1", "A1-" + std::to_string(i), i != 0, "erase of bank 40", at, 30, 'a'), false);
    for (int i = 0; i < 20; ++i) add(attempt("A", "2", "A2-" + std::to_string(i), i != 0, "CRC check of bank 40", at, 30, 'a'), false);
    for (int i = 0; i < 8; ++i) add(attempt("A", "3", "A3-" + std::to_string(i), false, "erase of bank 40", at, 30, 'a'), false);
    for (int i = 0; i < 4; ++i) add(attempt("A", "3", "A3-" + std::to_string(i), true, "", at, 30, 'a'), false);
    for (int i = 8; i < 16; ++i) add(attempt("A", "3", "A3-" + std::to_string(i), true, "", at, 30, 'a'), false);
    for (int i = 0; i < 10; ++i) add(attempt("B", "1", "B1-" + std::to_string(i), true, "", at, 40, 'b'), true);
    // Neither counts: a check of a board, and a board of the day before.
    Board check = attempt("B", "1", "B1-0", false, "CRC check of bank 40", at, 5, 'b');
    check.command = "verify";
    check.result = "differs";
    ASSERT_TRUE(store.begin(&check, &why) && store.finish(check, &why)) << why;
    Board before = attempt("A", "1", "old", false, "erase of bank 40", utc("2026-05-31T12:00:00"), 30, 'a');
    ASSERT_TRUE(store.begin(&before, &why) && store.finish(before, &why)) << why;
}

class ReportTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "postgresql") {
            server_ = std::make_unique<test::PgServer>();
            ASSERT_TRUE(server_->running()) << server_->why();
            where_ = server_->url();
        } else {
            where_ = ::testing::TempDir() + "report-" + std::to_string(getpid()) + ".db";
            std::filesystem::remove(where_);
        }
        std::string why;
        store_ = Store::Open(where_, &why);
        ASSERT_TRUE(store_) << why;
        writeHistory(*store_);
    }
    void TearDown() override {
        if (GetParam() == "sqlite")
            for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(where_ + end);
    }
    Zone zone_{"UTC"};
    std::unique_ptr<test::PgServer> server_;
    std::string where_;
    std::unique_ptr<Store> store_;
};

TEST_P(ReportTest, TheFiguresOfAKnownHistory) {
    records::ReportFilter f;
    f.since = utc("2026-06-01T00:00:00");
    f.until = utc("2026-06-02T00:00:00");
    records::Report r;
    std::string why;
    ASSERT_TRUE(records::BuildReport(*store_, f, f.until, &r, &why)) << why;
    EXPECT_EQ(r.attempts, 70);
    EXPECT_EQ(r.passed, 60);
    EXPECT_EQ(r.boards, 66);
    EXPECT_EQ(r.firstPass, 56);
    EXPECT_EQ(r.finalPass, 60);
    EXPECT_EQ(r.retried, 4);
    // From the first start (08:00) to the last end (10:18:40).
    EXPECT_NEAR(r.boardsPerHour, 60 * 3600.0 / 8320.0, 1e-9);
    EXPECT_EQ(r.cycleMedian, 30);
    EXPECT_EQ(r.cycleP95, 40);
    ASSERT_EQ(r.steps.size(), 2u);
    EXPECT_EQ(r.steps[0].name, "erase of bank 40");
    EXPECT_EQ(r.steps[0].attempts, 9);
    EXPECT_EQ(r.steps[1].name, "CRC check of bank 40");
    std::vector<std::string> standOut;
    for (const auto& p : r.ports)
        if (p.standsOut) standOut.push_back(p.station + "/" + p.port);
    EXPECT_EQ(standOut, std::vector<std::string>{"A/3"});
    ASSERT_EQ(r.images.size(), 2u);
    EXPECT_EQ(r.images[0].name, "fw-a.hex");
    EXPECT_EQ(r.images[0].tally.attempts, 60);
    EXPECT_EQ(r.images[1].tally.passed, 10);
    ASSERT_EQ(r.pools.size(), 1u);
    EXPECT_EQ(r.pools[0].free, 246);
    EXPECT_EQ(r.pools[0].takenInPeriod, 10);
    EXPECT_EQ(r.pools[0].runsOut, "2026-06-26");  // 246 free at 10 a day
    EXPECT_EQ(r.hours.size(), 3u);                // 08:00, 09:00, 10:00

    // Filters: a station, a port, an image.
    f.station = "A";
    f.port = "3";
    ASSERT_TRUE(records::BuildReport(*store_, f, f.until, &r, &why)) << why;
    EXPECT_EQ(r.attempts, 20);
    EXPECT_EQ(r.boards, 16);
    f = records::ReportFilter{utc("2026-06-01T00:00:00"), utc("2026-06-02T00:00:00"), "", "", std::string(64, 'b'), ""};
    ASSERT_TRUE(records::BuildReport(*store_, f, f.until, &r, &why)) << why;
    EXPECT_EQ(r.attempts, 10);
}

// The command: the same figures as text, JSON, CSV and HTML; the page opens
// in a real browser with no network and shows the text report's numbers.
TEST_P(ReportTest, EveryFormShowsTheSameFigures) {
    const std::vector<std::string> period = {"--db", where_, "--since", "2026-06-01", "--until", "2026-06-02"};
    auto run = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"report"};
        args.insert(args.end(), period.begin(), period.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return test::runCli(args);
    };
    const test::CliRun text = run({});
    ASSERT_EQ(text.status, 0) << text.err;
    for (const char* says : {"66 boards (70 attempts): 60 passed, 10 failed", "first-pass yield 84.8 %, final yield 90.9 %",
                             "check the fixture: A port 3 failed 40.0 % of its boards, the rest of its station 5.0 %",
                             "erase of bank 40", "line  246"})
        EXPECT_NE(text.out.find(says), std::string::npos) << says << "\n" << text.out;
    const test::CliRun json = run({"--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    cli::Json j;
    ASSERT_TRUE(cli::parseEvent(json.out.substr(0, json.out.find('\n')), &j)) << json.out;
    EXPECT_EQ(j["boards"], 66);
    EXPECT_EQ(j["steps"][0]["failures"], 9);
    const test::CliRun csv = run({"--csv", "--table", "steps"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out, "failing step,failures,share\nerase of bank 40,9,90.0 %\nCRC check of bank 40,1,10.0 %\n");
    EXPECT_EQ(run({"--since", "lastweek"}).status, 2);

    const std::string page = ::testing::TempDir() + "report-" + std::to_string(getpid()) + ".html";
    const test::CliRun html = run({"--html", page, "-q"});
    ASSERT_EQ(html.status, 0) << html.err;
    const std::string h = test::readFile(page);
    // Nothing from anywhere: no address, no script, and a policy that forbids it.
    EXPECT_EQ(h.find("http:"), std::string::npos);
    EXPECT_EQ(h.find("https:"), std::string::npos);
    EXPECT_EQ(h.find("<script"), std::string::npos);
    EXPECT_NE(h.find("default-src 'none'"), std::string::npos);
    if (GetParam() != "sqlite") return;  // one browser run is enough
    const char* chromium = "/usr/bin/chromium";
    if (access(chromium, X_OK) != 0) GTEST_SKIP() << "no headless Chromium (scripts/install-deps installs it)";
    const std::string dom = page + ".dom";
    const std::string profile = ::testing::TempDir() + "chromium-" + std::to_string(getpid());
    // No network: every connection goes to a proxy that is not there.
    const std::string command = std::string(chromium) +
                                " --headless --no-sandbox --disable-gpu --proxy-server=127.0.0.1:9 --user-data-dir=" +
                                profile + " --dump-dom file://" + page + " >" + dom + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string shown = test::readFile(dom);
    for (const auto& [id, value] : std::vector<std::pair<std::string, std::string>>{
             {"boards", "66"}, {"first-pass", "84.8 %"}, {"final", "90.9 %"}, {"failed", "10"}})
        EXPECT_NE(shown.find("id=\"" + id + "\">" + value + "<"), std::string::npos) << id << "\n" << shown.substr(0, 2000);
    EXPECT_NE(shown.find("<svg"), std::string::npos);
    std::filesystem::remove_all(profile);
    std::filesystem::remove(dom);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReportTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// Local time across the clock's changes: a day of 23 hours in spring and of
// 25 in autumn, "yesterday" over the change, shown with the offset in force.
TEST(LocalTime, DaysAcrossDaylightSavingChanges) {
    Zone berlin("Europe/Berlin");
    std::string why;
    std::time_t a = 0, b = 0;
    ASSERT_TRUE(records::ParseWhen("2026-03-29", 0, &a, &why)) << why;
    ASSERT_TRUE(records::ParseWhen("2026-03-30", 0, &b, &why)) << why;
    EXPECT_EQ(b - a, 23 * 3600);
    EXPECT_EQ(records::UtcText(a), "2026-03-28T23:00:00");
    ASSERT_TRUE(records::ParseWhen("2026-10-25", 0, &a, &why) && records::ParseWhen("2026-10-26", 0, &b, &why)) << why;
    EXPECT_EQ(b - a, 25 * 3600);
    const std::time_t monday = utc("2026-03-30T08:00:00");  // 10:00 in Berlin, summer time
    ASSERT_TRUE(records::ParseWhen("yesterday", monday, &a, &why)) << why;
    EXPECT_EQ(records::UtcText(a), "2026-03-28T23:00:00");
    ASSERT_TRUE(records::ParseWhen("today", monday, &a, &why)) << why;
    EXPECT_EQ(records::UtcText(a), "2026-03-29T22:00:00");
    ASSERT_TRUE(records::ParseWhen("8h", monday, &a, &why)) << why;
    EXPECT_EQ(monday - a, 8 * 3600);
    ASSERT_TRUE(records::ParseWhen("2026-03-29 12:30", 0, &a, &why)) << why;
    EXPECT_EQ(records::LocalText(a), "2026-03-29 12:30:00 +02:00");
    EXPECT_EQ(records::LocalText(utc("2026-03-29T00:30:00")), "2026-03-29 01:30:00 +01:00");
    for (const char* bad : {"2026-02-30", "2026-13-01", "tomorrow-ish", "2026-03-29 25:00", "7w"})
        EXPECT_FALSE(records::ParseWhen(bad, monday, &a, &why)) << bad;
}

}  // namespace
