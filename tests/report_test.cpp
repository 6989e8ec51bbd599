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
#include "records/store.h"
#include "report/model.h"
#include "report/plot.h"
#include "report/render.h"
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
    ASSERT_TRUE(test::Ok(store.addPool("line", "02:00:5E:50:00:00", "02:00:5E:50:00:FF", false)));
    std::time_t at = utc("2026-06-01T08:00:00");
    auto add = [&](Board b, bool fromPool) {
        if (fromPool) {
            const std::string result = b.result;
            ASSERT_TRUE(test::Ok(store.takeAddress("line", &b)));
            b.result = result;
        } else {
            ASSERT_TRUE(test::Ok(store.begin(&b)));
        }
        ASSERT_TRUE(test::Ok(store.finish(b)));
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
    ASSERT_TRUE(test::Ok(store.begin(&check)));
    ASSERT_TRUE(test::Ok(store.finish(check)));
    Board before = attempt("A", "1", "old", false, "erase of bank 40", utc("2026-05-31T12:00:00"), 30, 'a');
    ASSERT_TRUE(test::Ok(store.begin(&before)));
    ASSERT_TRUE(test::Ok(store.finish(before)));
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
        store_ = test::OpenStore(where_, &why);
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
    report::Filter f;
    f.since = utc("2026-06-01T00:00:00");
    f.until = utc("2026-06-02T00:00:00");
    report::Report r;
    std::string why;
    ASSERT_TRUE(test::Ok(report::Build(*store_, f, f.until, &r)));
    EXPECT_EQ(r.attempts.attempts, 70);
    EXPECT_EQ(r.attempts.passed, 60);
    EXPECT_EQ(r.boards.count, 66);
    EXPECT_EQ(r.boards.firstPass, 56);
    EXPECT_EQ(r.boards.passed, 60);
    EXPECT_EQ(r.boards.failed(), 6);
    EXPECT_EQ(r.boards.retried, 4);
    // From the first start (08:00) to the last end (10:18:40).
    EXPECT_NEAR(r.boardsPerHour.value_or(0), 60 * 3600.0 / 8320.0, 1e-9);
    EXPECT_EQ(r.cycleMedian, 30.0);
    EXPECT_EQ(r.cycleP95, 40.0);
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
    ASSERT_TRUE(test::Ok(report::Build(*store_, f, f.until, &r)));
    EXPECT_EQ(r.attempts.attempts, 20);
    EXPECT_EQ(r.boards.count, 16);
    f = report::Filter{utc("2026-06-01T00:00:00"), utc("2026-06-02T00:00:00"), "", "", std::string(64, 'b'), "", "", "", 0};
    ASSERT_TRUE(test::Ok(report::Build(*store_, f, f.until, &r)));
    EXPECT_EQ(r.attempts.attempts, 10);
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
    for (const char* says : {"66 boards, by each one's last attempt: 60 passed, 6 failed\n70 attempts: 60 passed, 10 failed\n",
                             "first-pass yield 84.8 %, final yield 90.9 %",
                             "check the fixture: A port 3 failed 40.0 % of its boards, the rest of its station 5.0 %",
                             "erase of bank 40", "line  256   10    0      0        246"})
        EXPECT_NE(text.out.find(says), std::string::npos) << says << "\n" << text.out;
    const test::CliRun json = run({"--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    cli::Json j;
    ASSERT_TRUE(cli::parseEvent(json.out.substr(0, json.out.find('\n')), &j)) << json.out;
    EXPECT_EQ(j["boards"], 66);
    EXPECT_EQ(j["boards_failed"], 6);
    EXPECT_EQ(j["attempts_failed"], 10);
    EXPECT_EQ(j["until"], "2026-06-02T00:00:00Z");
    EXPECT_EQ(j["steps"][0]["failures"], 9);
    const test::CliRun csv = run({"--csv", "--table", "steps"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    // Numbers a spreadsheet reads as numbers, the unit in the heading.
    EXPECT_EQ(csv.out, "failing step,failures,share %\nerase of bank 40,9,90.0\nCRC check of bank 40,1,10.0\n");
    const test::CliRun summary = run({"--csv", "--table", "summary"});
    EXPECT_NE(summary.out.find("\nfirst-pass yield %,84.8\n"), std::string::npos) << summary.out;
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
             {"boards", "66"}, {"first-pass", "84.8 %"}, {"final", "90.9 %"}, {"boards-failed", "6"}, {"attempts-failed", "10"}})
        EXPECT_NE(shown.find("id=\"" + id + "\">" + value + "<"), std::string::npos) << id << "\n" << shown.substr(0, 2000);
    EXPECT_NE(shown.find("<svg"), std::string::npos);
    std::filesystem::remove_all(profile);
    std::filesystem::remove(dom);
}

// A report says whether its period's part of the trail is whole, and the
// first thing that breaks it.
TEST_P(ReportTest, SaysWhetherThePeriodsTrailIsWhole) {
    const std::vector<std::string> args = {"report", "--db", where_, "--since", "2026-06-01"};
    test::CliRun r = test::runCli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("the trail of the period is whole"), std::string::npos) << r.out;
    std::string why;
    {
        auto raw = GetParam() == "postgresql" ? records::OpenPostgres(where_, &why) : records::OpenSqlite(where_, &why);
        ASSERT_TRUE(raw) << why;
        ASSERT_TRUE(raw->exec("UPDATE trail SET subject = '1' WHERE seq = 10", {}, nullptr, &why)) << why;
    }
    r = test::runCli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("the trail is NOT whole for this period: entry 10 of the trail"), std::string::npos) << r.out;
    std::vector<std::string> json = args;
    json.push_back("--json");
    r = test::runCli(json);
    cli::Json j;
    ASSERT_TRUE(cli::parseEvent(r.out.substr(0, r.out.find('\n')), &j)) << r.out;
    EXPECT_EQ(j["trail"]["whole"], false);
    EXPECT_NE(j["trail"]["first_problem"].get<std::string>().find("entry 10"), std::string::npos) << j.dump();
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

namespace {

// An attempt as the report reads it, at a minute of 2026-06-01 (UTC).
Board seen(const std::string& port, const std::string& serial, const std::string& result, int minute, long seconds = 30,
           const std::string& step = "") {
    Board b = test::sampleBoard(port, "A");
    static long long id = 0;
    b.id = ++id;
    b.command = "station";
    b.serial = serial;
    b.started = utcText(utc("2026-06-01T08:00:00") + 60 * minute);
    b.ended = utcText(utc("2026-06-01T08:00:00") + 60 * minute + seconds);
    b.durationMs = seconds * 1000;
    b.result = result;
    b.failedStep = step;
    return b;
}

report::Filter day() {
    report::Filter f;
    f.since = utc("2026-06-01T00:00:00");
    f.until = utc("2026-06-02T00:00:00");
    return f;
}

}  // namespace

// A board stopped by its operator is interrupted: not passed, not failed,
// not a failing step, in every form; boards and attempts are told apart.
TEST(ReportModel, InterruptedAttemptsAreNeitherPassedNorFailed) {
    Zone zone("UTC");
    const std::vector<Board> records = {seen("1", "S1", "interrupted", 0, 5, "erase of bank 40"),
                                        seen("1", "S1", "ok", 1), seen("2", "S2", "failed", 2, 30, "erase of bank 40"),
                                        seen("2", "S3", "interrupted", 3, 5)};
    const report::Report r = report::Make(day(), records, {}, utc("2026-06-02T00:00:00"));
    EXPECT_EQ(r.attempts.attempts, 4);
    EXPECT_EQ(r.attempts.passed, 1);
    EXPECT_EQ(r.attempts.failed(), 1);
    EXPECT_EQ(r.attempts.interrupted, 2);
    EXPECT_EQ(r.boards.count, 3);
    EXPECT_EQ(r.boards.passed, 1);
    EXPECT_EQ(r.boards.failed(), 1);
    EXPECT_EQ(r.boards.interrupted, 1);
    EXPECT_EQ(r.boards.firstPass, 0);
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0].attempts, 1);
    const std::string text = report::Text(r, "records.db");
    EXPECT_NE(text.find("3 boards, by each one's last attempt: 1 passed, 1 failed, 1 interrupted\n"
                        "4 attempts: 1 passed, 1 failed, 2 interrupted\n"),
              std::string::npos)
        << text;
    const auto j = report::Json(r);
    EXPECT_EQ(j["attempts_interrupted"], 2);
    EXPECT_EQ(j["attempts_failed"], 1);
    bool known = false;
    EXPECT_EQ(report::Csv(r, "steps", false, &known), "failing step,failures,share %\nerase of bank 40,1,100.0\n");
    const std::string page = report::Html(r, "records.db");
    EXPECT_NE(page.find("id=\"attempts-interrupted\">2<"), std::string::npos);
}

// A period with no boards: its end is the time it was made, and what
// nothing measured is null (JSON), empty (CSV) or "-", never 0.
TEST(ReportModel, AnEmptyPeriodMeasuresNothing) {
    Zone zone("UTC");
    report::Filter f = day();
    f.until = 0;
    const report::Report r = report::Make(f, {}, {}, utc("2026-06-01T10:30:00"));
    const auto j = report::Json(r);
    EXPECT_EQ(j["until"], "2026-06-01T10:30:00Z");
    for (const char* none : {"first_pass_yield", "final_yield", "cycle_median_s", "cycle_p95_s", "boards_passed_per_hour"})
        EXPECT_TRUE(j[none].is_null()) << none << ": " << j[none];
    bool known = false;
    const std::string csv = report::Csv(r, "summary", false, &known);
    EXPECT_NE(csv.find("\nfirst-pass yield %,\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\nto,2026-06-01T10:30:00Z\n"), std::string::npos) << csv;
    EXPECT_NE(report::Text(r, "records.db").find("(no boards in this period)"), std::string::npos);
}

// Port names that share a long start are labelled by what tells them apart.
TEST(ReportLabels, NamesThatShareALongStartStayApart) {
    const std::string byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_";
    const std::string far(30, 'x'), tail(20, 'y');
    const struct {
        std::vector<std::string> names, labels;
    } cases[] = {
        {{"1", "2", "sim:swap=1"}, {"1", "2", "sim:swap=1"}},
        {{byId + "A1-if00-port0", byId + "A2-if00-port0"}, {"\u2026A1-if00-port0", "\u2026A2-if00-port0"}},
        {{"sim:swap=1,drop=0.125,seed=1", "sim:swap=1,drop=0.125,seed=2"}, {"\u2026seed=1", "\u2026seed=2"}},
        {{far + "A" + tail, far + "B" + tail, far + "A" + tail},
         {"\u2026" + tail.substr(3) + " #1", "\u2026" + tail.substr(3) + " #2", "\u2026" + tail.substr(3) + " #1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(report::DistinctLabels(c.names), c.labels) << c.names.front();
}

// The cycle-time bins come from the data: a slow outlier does not squeeze
// every other board into the first bin, and a far one gets an open bin.
TEST(ReportPlots, CycleTimeBinsFollowTheData) {
    std::vector<double> cycles;
    for (int i = 0; i < 34; ++i) cycles.push_back(9.5 + 0.03 * i);
    cycles.push_back(12.1);
    auto bins = report::Histogram(cycles, "s");
    double total = 0, most = 0;
    for (const auto& b : bins) total += b.count, most = std::max(most, b.count);
    EXPECT_EQ(total, 35);
    EXPECT_LT(most, 34) << bins.front().label;
    EXPECT_GE(bins.size(), 4u);
    cycles.push_back(1000);
    bins = report::Histogram(cycles, "s");
    EXPECT_LE(bins.size(), 24u);
    EXPECT_EQ(bins.back().label.rfind("\u2265 ", 0), 0u) << bins.back().label;
    EXPECT_EQ(report::Histogram({7.0}, "s").size(), 1u);
}

// The page draws a bar for a port that never passed, names the failing
// steps apart, and warns of a pool about to run out, with its plot.
TEST(ReportPlots, ThePageShowsEveryPortAndALowPool) {
    Zone zone("UTC");
    std::vector<Board> records;
    for (int i = 0; i < 4; ++i) records.push_back(seen("1", "P" + std::to_string(i), "ok", i));
    for (int i = 0; i < 3; ++i)
        records.push_back(seen("2", "Q" + std::to_string(i), "failed", 10 + i, 30, i ? "CRC check of bank 45" : "CRC check of bank 40"));
    records::PoolInfo pool;
    pool.name = "line";
    pool.used = 6;
    pool.spent = 1;
    pool.free = 1;
    report::Filter f = day();
    f.lowStock = 20;
    const report::Report r = report::Make(f, records, {pool}, utc("2026-06-02T00:00:00"));
    const std::string page = report::Html(r, "records.db");
    EXPECT_NE(page.find("<title>A 2 (3 attempts): failed 100%</title>"), std::string::npos);
    EXPECT_NE(page.find(">CRC check of bank 40</text>"), std::string::npos);
    EXPECT_NE(page.find(">CRC check of bank 45</text>"), std::string::npos);
    EXPECT_NE(page.find("pool line is running low: 1 address free of 8"), std::string::npos);
    EXPECT_NE(page.find("aria-label=\"Each pool&#39;s addresses\""), std::string::npos);
    EXPECT_NE(report::Text(r, "records.db").find("pool line is running low: 1 address free of 8\n"), std::string::npos);
    f.lowStock = 0;
    EXPECT_EQ(report::Html(report::Make(f, records, {pool}, utc("2026-06-02T00:00:00")), "records.db").find("running low"),
              std::string::npos);
}
