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
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>

#include "cli/json.h"
#include "records/database.h"
#include "records/period.h"
#include "records/store.h"
#include "report/model.h"
#include "report/plot.h"
#include "report/render.h"
#include "report/tables.h"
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
        write(*store_);
    }
    virtual void write(Store& store) { writeHistory(store); }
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
    f = report::Filter{utc("2026-06-01T00:00:00"), utc("2026-06-02T00:00:00"), "", "", std::string(64, 'b'), "", "", "", 0, {}};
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

// A known history of three days: boards that fail known steps and are tried
// again under the same serial number on other ports, other stations and other
// days, one attempt interrupted, each board's attempts with one address from
// the pool (a retry reuses it).
struct Try {
    const char* serial;
    const char* station;
    const char* port;
    const char* started;  // UTC
    const char* result;
    const char* step;
};
const Try kThreeDays[] = {
    {"S01", "line1", "1", "2027-01-01T08:00:00", "failed", "erase of bank 40"},
    {"S01", "line1", "2", "2027-01-01T08:02:00", "failed", "erase of bank 40"},
    {"S02", "line1", "1", "2027-01-01T08:04:00", "ok", ""},
    {"S03", "line1", "2", "2027-01-01T08:06:00", "ok", ""},
    {"S04", "line1", "3", "2027-01-01T08:08:00", "failed", "CRC check of bank 40"},
    {"S05", "line1", "3", "2027-01-01T08:10:00", "failed", "CRC check of bank 40"},
    {"S06", "line1", "1", "2027-01-01T08:12:00", "interrupted", ""},
    {"S06", "line1", "1", "2027-01-01T08:14:00", "ok", ""},
    {"S01", "line1", "1", "2027-01-02T08:00:00", "ok", ""},
    {"S07", "line1", "1", "2027-01-02T08:02:00", "ok", ""},
    {"S08", "line1", "2", "2027-01-02T08:04:00", "ok", ""},
    {"S10", "line1", "3", "2027-01-02T08:06:00", "failed", "CRC check of bank 40"},
    {"S04", "line2", "sim", "2027-01-02T09:00:00", "ok", ""},
    {"S05", "line2", "sim", "2027-01-02T09:02:00", "ok", ""},
    {"S09", "line2", "sim", "2027-01-02T09:04:00", "ok", ""},
    {"S11", "line2", "sim", "2027-01-03T10:00:00", "ok", ""},
    {"S12", "line1", "3", "2027-01-03T10:02:00", "failed", "erase of bank 40"},
    {"S12", "line2", "sim", "2027-01-03T10:04:00", "ok", ""},
    {"S13", "line2", "sim", "2027-01-03T10:06:00", "failed", "erase of bank 40"},
    {"S14", "line2", "sim", "2027-01-03T10:08:00", "ok", ""},
};
constexpr long kTrySeconds = 30;

// The figures of a cut worked out from the rows above, plainly: the boards
// with an attempt the cut holds, each judged by its first attempt on record
// that ended and its last one up to `end`.
struct Expected {
    long long boards = 0, firstPass = 0, passed = 0, interrupted = 0, retried = 0, attempts = 0, attemptsPassed = 0;
    std::vector<std::string> open;
};
Expected expect(const std::function<bool(const Try&)>& inCut, std::time_t end) {
    Expected e;
    std::vector<std::string> serials;
    for (const Try& t : kThreeDays)
        if (inCut(t)) {
            ++e.attempts;
            e.attemptsPassed += std::string(t.result) == "ok";
            if (std::find(serials.begin(), serials.end(), t.serial) == serials.end()) serials.push_back(t.serial);
        }
    for (const std::string& serial : serials) {
        const Try *first = nullptr, *last = nullptr;
        int tries = 0;
        for (const Try& t : kThreeDays) {
            if (serial != t.serial || utc(t.started) >= end) continue;
            ++tries;
            if (std::string(t.result) == "interrupted") continue;
            if (!first) first = &t;
            last = &t;
        }
        ++e.boards;
        e.retried += tries > 1;
        if (!first) {
            ++e.interrupted;
            continue;
        }
        e.firstPass += std::string(first->result) == "ok";
        e.passed += std::string(last->result) == "ok";
        if (std::string(last->result) != "ok") e.open.push_back(serial);
    }
    std::sort(e.open.begin(), e.open.end());
    return e;
}

void expectFigures(const report::Boards& b, const report::Tally* a, const Expected& e, const std::string& cut) {
    EXPECT_EQ(b.count, e.boards) << cut;
    EXPECT_EQ(b.firstPass, e.firstPass) << cut;
    EXPECT_EQ(b.passed, e.passed) << cut;
    EXPECT_EQ(b.interrupted, e.interrupted) << cut;
    EXPECT_EQ(b.retried, e.retried) << cut;
    if (a) {
        EXPECT_EQ(a->attempts, e.attempts) << cut;
        EXPECT_EQ(a->passed, e.attemptsPassed) << cut;
    }
}

class ReportCutTest : public ReportTest {
protected:
    void write(Store& store) override {
        ASSERT_TRUE(test::Ok(store.addPool("line", "02:00:5E:60:00:00", "02:00:5E:60:00:FF", false)));
        for (const Try& t : kThreeDays) {
            Board b = attempt(t.station, t.port, t.serial, false, t.step, utc(t.started), kTrySeconds, 'a');
            b.result = t.result;
            b.pool = "line";
            b.mac = "02:00:5E:60:00:" + std::string(t.serial).substr(1);
            ASSERT_TRUE(test::Ok(store.begin(&b)));
            ASSERT_TRUE(test::Ok(store.finish(b)));
        }
        // A server that does every write itself keeps a pool on a record
        // only when the record took its address from the pool; these
        // addresses are given (a retry keeps its board's), so the owner
        // names their pool.
        if (GetParam() == "postgresql") {
            std::string why;
            auto owner = records::OpenPostgres(where_, &why);
            ASSERT_TRUE(owner) << why;
            ASSERT_TRUE(owner->exec("UPDATE boards SET pool = 'line' WHERE mac LIKE '02:00:5E:60:%'", {}, nullptr, &why))
                << why;
        }
    }
    report::Report build(report::Filter f) {
        report::Report r;
        EXPECT_TRUE(test::Ok(report::Build(*store_, f, utc("2027-01-04T00:00:00"), &r)));
        return r;
    }
};

// Each cut (a day, the whole period, a station, a port) gives the figures
// worked out from the rows: a board is judged by its whole record, not by
// the attempts the cut holds; a day shows the same figures whatever period
// it is part of.
TEST_P(ReportCutTest, EachCutJudgesItsBoardsByTheirWholeRecord) {
    const std::time_t day1 = utc("2027-01-01T00:00:00"), day2 = utc("2027-01-02T00:00:00"),
                      day3 = utc("2027-01-03T00:00:00"), end = utc("2027-01-04T00:00:00");
    struct Cut {
        std::string name, station, port;
        std::time_t since, until;
    };
    const Cut cuts[] = {{"whole", "", "", day1, end},          {"day 1", "", "", day1, day2},
                        {"day 2", "", "", day2, day3},         {"day 3", "", "", day3, end},
                        {"line1", "line1", "", day1, end},     {"line2", "line2", "", day1, end},
                        {"port sim", "", "sim", day1, end},    {"line1 port 3", "line1", "3", day1, end},
                        {"line2, day 2", "line2", "", day2, day3},
                        // a few of the records: its boards found by their serial numbers
                        {"day 3 from 10:04", "", "", utc("2027-01-03T10:04:00"), end}};
    for (const Cut& c : cuts) {
        report::Filter f;
        f.since = c.since, f.until = c.until, f.station = c.station, f.port = c.port;
        const report::Report r = build(f);
        const Expected e = expect(
            [&](const Try& t) {
                return utc(t.started) >= c.since && utc(t.started) < c.until && (c.station.empty() || c.station == t.station) &&
                       (c.port.empty() || c.port == t.port);
            },
            c.until);
        expectFigures(r.boards, &r.attempts, e, c.name);
        std::vector<std::string> open;
        for (const auto& o : r.open) open.push_back(o.serial);
        std::sort(open.begin(), open.end());
        EXPECT_EQ(open, e.open) << c.name;
    }
    // Worked by hand: on day 2, S01 (failed twice on day 1) and S04, S05 (failed
    // at line1) pass, but not first: 3 of 7 boards (S07, S08, S09) passed first.
    report::Filter f;
    f.since = day2, f.until = day3;
    report::Report r = build(f);
    EXPECT_EQ(r.boards.count, 7);
    EXPECT_EQ(r.boards.firstPass, 3);
    EXPECT_EQ(r.boards.retried, 3);
    EXPECT_EQ(report::Percent(r.boards.firstPassYield()), "42.9 %");
    // line2 tried 7 boards; S04, S05 and S12 had failed at line1 and S13 failed: 3 of 7.
    f.since = day1, f.until = end, f.station = "line2";
    r = build(f);
    EXPECT_EQ(r.boards.firstPass, 3);
    EXPECT_EQ(r.boards.retried, 3);
    ASSERT_EQ(r.open.size(), 1u);
    EXPECT_EQ(r.open[0].serial, "S13");
    EXPECT_EQ(r.open[0].step, "erase of bank 40");
    EXPECT_EQ(r.open[0].port, "sim");

    // The whole period's days: each the figures of that day's own report.
    f = report::Filter{};
    f.since = day1, f.until = end;
    r = build(f);
    ASSERT_EQ(r.days.size(), 3u);
    for (int d = 0; d < 3; ++d) {
        const std::time_t from = day1 + 86400 * d, to = from + 86400;
        expectFigures(r.days[d].boards, nullptr, expect([&](const Try& t) { return utc(t.started) >= from && utc(t.started) < to; }, to),
                      r.days[d].day);
    }
    // The one interrupted attempt counts in no yield: line1 port 1 passed 4
    // of its 5 attempts that ended.
    for (const auto& p : r.ports)
        if (p.station == "line1" && p.port == "1") {
            EXPECT_EQ(p.tally.interrupted, 1);
            EXPECT_EQ(report::Percent(p.tally.yield()), "80.0 %");
        }
    // The pace: 12 passed attempts over the time boards were run. Each day's
    // attempts are 2 minutes apart (a board's change): day 1 08:00-08:14:30,
    // day 2 08:00-08:06:30 and 09:00-09:04:30, day 3 10:00-10:08:30.
    EXPECT_EQ(r.runningSeconds, 870 + 390 + 270 + 510);
    EXPECT_NEAR(r.boardsPerHour.value_or(0), 12 * 3600.0 / 2040, 1e-9);
    // The addresses: 14 boards took one each; retries took theirs again.
    ASSERT_EQ(r.pools.size(), 1u);
    EXPECT_EQ(r.pools[0].takenInPeriod, 14);
    EXPECT_EQ(r.pools[0].takenByDay, (std::vector<std::pair<std::string, long long>>{
                                         {"2027-01-01", 6}, {"2027-01-02", 4}, {"2027-01-03", 4}}));
    // One day: 14.5 minutes of running is too little for a pace.
    f.until = day2;
    r = build(f);
    EXPECT_EQ(r.runningSeconds, 870);
    EXPECT_FALSE(r.boardsPerHour);
    EXPECT_EQ(r.pools[0].takenInPeriod, 6);
}

// --against: the period before of the same length beside it, with the change
// of each headline figure; shifts from the settings, each with its figures.
TEST_P(ReportCutTest, AgainstThePeriodBeforeAndEachShift) {
    const std::string settings = "shifts = [\"early=08:00-09:00\", \"09:00-12:00\"]\n";
    const std::string config =
        test::writeTempFile("report-shifts-" + std::to_string(getpid()) + ".toml", {settings.begin(), settings.end()});
    const std::vector<std::string> args = {"report", "--db", where_, "--config", config,
                                           "--since", "2027-01-02", "--until", "2027-01-03", "--against"};
    auto run = [&](std::vector<std::string> extra) {
        std::vector<std::string> all = args;
        all.insert(all.end(), extra.begin(), extra.end());
        return test::runCli(all);
    };
    const test::CliRun json = run({"--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    cli::Json j;
    ASSERT_TRUE(cli::parseEvent(json.out.substr(0, json.out.find('\n')), &j)) << json.out;
    // Day 2 against day 1: 7 boards against 6; first-pass 3 of 7 against 3 of 6
    // (S06's attempt before was interrupted: it passed first).
    EXPECT_EQ(j["against"]["since"], "2027-01-01T00:00:00Z");
    EXPECT_EQ(j["against"]["boards"]["now"], 7);
    EXPECT_EQ(j["against"]["boards"]["before"], 6);
    EXPECT_EQ(j["against"]["boards"]["change"], 1);
    EXPECT_NEAR(j["against"]["first_pass_yield"]["before"].get<double>(), 0.5, 1e-12);
    EXPECT_NEAR(j["against"]["first_pass_yield"]["change"].get<double>(), 3.0 / 7.0 - 0.5, 1e-12);
    EXPECT_EQ(j["against"]["boards_open"]["before"], 3);  // S01, S04, S05, as day 1 ended
    // The shifts: 08:00-09:00 holds line1's four attempts, 09:00-12:00 line2's three.
    ASSERT_EQ(j["shifts"].size(), 2u) << j["shifts"].dump();
    EXPECT_EQ(j["shifts"][0]["shift"], "early");
    EXPECT_EQ(j["shifts"][0]["boards"], 4);
    EXPECT_NEAR(j["shifts"][0]["first_pass_yield"].get<double>(), 0.5, 1e-12);
    EXPECT_EQ(j["shifts"][0]["attempts"]["failed"], 1);
    EXPECT_EQ(j["shifts"][1]["shift"], "09:00-12:00");
    EXPECT_EQ(j["shifts"][1]["boards"], 3);
    EXPECT_NEAR(j["shifts"][1]["first_pass_yield"].get<double>(), 1.0 / 3.0, 1e-12);
    EXPECT_EQ(j["hours"].size(), 2u);
    EXPECT_EQ(j["hours"][1]["hour"], "2027-01-02T09:00:00Z");
    EXPECT_EQ(j["hours"][1]["passed"], 3);
    const test::CliRun text = run({});
    ASSERT_EQ(text.status, 0) << text.err;
    for (const char* says : {"Against the period before (2027-01-01 00:00 +00:00 to 2027-01-02 00:00 +00:00)",
                             "42.9 %", "-7.1 points", "Each shift", "early",
                             "1 board is still open (last attempt did not pass): S10 (line1 port 3, CRC check of bank 40)"})
        EXPECT_NE(text.out.find(says), std::string::npos) << says << "\n" << text.out;
    const test::CliRun open = run({"--csv", "--table", "open"});
    EXPECT_EQ(open.out,
              "serial,last attempt,station,port,result,failing step\n"
              "S10,2027-01-02T08:06:00.000Z,line1,3,failed,CRC check of bank 40\n");
    // The CSV's hours in local time with the offset, as the page shows them, and in UTC.
    const test::CliRun hours = run({"--csv", "--table", "hours"});
    EXPECT_NE(hours.out.find("\n2027-01-02 08:00 +00:00,2027-01-02T08:00:00Z,4,3,1,0,75.0\n"), std::string::npos) << hours.out;
    // A shift that is not one.
    for (const char* bad : {"8-16", "06:00-06:00", "=06:00-14:00", "06:00-25:00"}) {
        const test::CliRun refused = test::runCli({"report", "--db", where_, "--shifts", bad});
        EXPECT_EQ(refused.status, 2) << bad;
        EXPECT_NE(refused.err.find("shift"), std::string::npos) << bad << ": " << refused.err;
    }
    std::filesystem::remove(config);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReportCutTest, ::testing::Values("sqlite", "postgresql"),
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
    // S1's first attempt that ended passed: stopped before, it was not tried.
    EXPECT_EQ(r.boards.firstPass, 1);
    // No yield counts what was interrupted: S3 (only stopped) is in neither.
    EXPECT_EQ(r.boards.firstPassYield(), 0.5);
    EXPECT_EQ(r.boards.finalYield(), 0.5);
    EXPECT_EQ(r.attempts.yield(), 0.5);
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

// Whether a port stands out, at small counts as at large: one-sided Fisher's
// exact test under 1 in 100, 3 failures at least, and twice the rest's rate
// and 5 points above it.
TEST(ReportModel, APortStandsOutByFishersTest) {
    const struct {
        long long failed, ended, othersFailed, othersEnded;
        bool standsOut;
    } cases[] = {
        {6, 6, 0, 14, true},          // every board failing beside 14 that passed
        {3, 3, 0, 14, true},          // chance 1 in 680
        {2, 2, 0, 14, false},         // two failures are never enough
        {1, 1, 0, 100, false},
        {3, 6, 1, 14, false},         // chance 6 in 100
        {8, 20, 2, 40, true},         // a wearing fixture
        {1, 20, 9, 40, false},        // better than the rest
        {60, 1000, 300, 10000, false},  // 6 % beside 3 %: likely, but only 3 points
        {100, 1000, 300, 10000, true},
        {0, 10, 0, 10, false},
        {5, 5, 0, 0, false},          // nothing to compare with
    };
    for (const auto& c : cases) {
        double chance = 0;
        EXPECT_EQ(report::StandsOut(c.failed, c.ended, c.othersFailed, c.othersEnded, &chance), c.standsOut)
            << c.failed << "/" << c.ended << " beside " << c.othersFailed << "/" << c.othersEnded << ": " << chance;
    }
    double chance = 0;
    report::StandsOut(6, 6, 0, 14, &chance);
    EXPECT_NEAR(chance, 1.0 / 38760, 1e-12);  // 1 of the C(20, 6) ways
    // In the report: 6 of 6 failed on port 2 beside 14 of 14 passed on port 1.
    Zone zone("UTC");
    std::vector<Board> records;
    for (int i = 0; i < 14; ++i) records.push_back(seen("1", "P" + std::to_string(i), "ok", i));
    for (int i = 0; i < 6; ++i) records.push_back(seen("2", "Q" + std::to_string(i), "failed", 20 + i, 30, "erase of bank 40"));
    const report::Report r = report::Make(day(), records, {}, utc("2026-06-02T00:00:00"));
    EXPECT_NE(report::Text(r, "records.db").find("check the fixture: A port 2 failed 100.0 % of its boards, the rest of its station 0.0 %"),
              std::string::npos)
        << report::Text(r, "records.db");
    EXPECT_NE(report::Html(r, "records.db").find(">14/0</text>"), std::string::npos);  // each bar's counts over it
}

// The running time of many boards one at a time, far apart (each its own
// span, more than are kept apart), and of boards a port runs back to back.
TEST(ReportModel, RunningTimeOfAYearOfBoardsOneAtATime) {
    Zone zone("UTC");
    std::vector<Board> records;
    for (int i = 0; i < 6000; ++i) records.push_back(seen("1", "", "ok", 5 * i, 30));
    report::Filter f = day();
    f.until = f.since + 40 * 86400;
    report::Report r = report::Make(f, records, {}, f.until);
    EXPECT_EQ(r.runningSeconds, 6000 * 30);
    EXPECT_NEAR(r.boardsPerHour.value_or(0), 120, 1e-9);
    // Two minutes apart: the change of a board is running time.
    records.clear();
    for (int i = 0; i < 30; ++i) records.push_back(seen("1", "", i % 3 ? "ok" : "failed", 2 * i, 30));
    r = report::Make(f, records, {}, f.until);
    EXPECT_EQ(r.runningSeconds, 29 * 120 + 30);
    EXPECT_NEAR(r.boardsPerHour.value_or(0), 20 * 3600.0 / (29 * 120 + 30), 1e-9);
}

// A year's open boards are all counted; the latest of them are listed.
TEST(ReportModel, TheLatestOpenBoardsAreListed) {
    Zone zone("UTC");
    std::vector<Board> records;
    const int many = static_cast<int>(report::kMostOpen) * 3 + 7;
    for (int i = 0; i < many; ++i) records.push_back(seen("1", "F" + std::to_string(100000 + i), "failed", i, 30, "erase of bank 40"));
    report::Filter f = day();
    f.until = f.since + 30 * 86400;
    const report::Report r = report::Make(f, records, {}, f.until);
    EXPECT_EQ(r.openCount, many);
    ASSERT_EQ(r.open.size(), report::kMostOpen);
    EXPECT_EQ(r.open.front().serial, "F" + std::to_string(100000 + many - static_cast<int>(report::kMostOpen)));
    EXPECT_EQ(r.open.back().serial, "F" + std::to_string(100000 + many - 1));
    EXPECT_NE(report::Text(r, "records.db").find(std::to_string(many) + " boards are still open"), std::string::npos);
}
