// The station view: the window's tile a port, driven as a line operator
// drives it (codes typed into the scan field key by key, Enter, the Stop
// button), against a real station of simulated boards; what it leaves on
// record, in its logs and in its series' journal is what vesk-cli station
// leaves for the same codes.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "app/station_qt.h"
#include "app/station_text.h"
#include "app/station_view.h"
#include "platform/clock/clock.h"
#include "platform/digest/password.h"
#include "platform/digest/sha256.h"
#include "platform/os/process.h"
#include "platform/ui/ui.h"
#include "records/store.h"
#include "tests/qt_support.h"
#include "tests/records_support.h"
#include "tests/station_shift.h"
#include "tests/support.h"

namespace {

using app::StationFeed;
using app::TileLook;

std::string tempPath(const std::string& name) {
    const std::string p = ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
    std::filesystem::remove_all(p);
    return p;
}

bool until(const std::function<bool()>& done, double seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ---- the feed: a station's events into tiles and figures -------------------------------

// A station's events as they come, one table row a line, and what the
// tiles and the figures say after it.
TEST(StationFeed, ReadsAStationsEventsIntoTilesAndTheShift) {
    StationFeed feed(StationFeed::Clock::now() - std::chrono::hours(2));
    for (const char* line : {
             R"({"event":"ports","ports":["sim#1","fixture-b"]})",
             R"({"port":"sim#1","event":"station","state":"key","board":0,"passed":0,"failed":0})",
             R"({"port":"fixture-b","event":"station","state":"key","board":0,"passed":0,"failed":0})",
             R"({"event":"next_code","port":"fixture-b"})",
         })
        feed.line(line);
    ASSERT_EQ(feed.tiles().size(), 2u);
    EXPECT_EQ(feed.nextPort(), 1);
    EXPECT_EQ(app::NextLine(feed), "NEXT CODE FOR: fixture-b");
    EXPECT_EQ(feed.tiles()[0].look(), TileLook::Idle);
    EXPECT_EQ(feed.tiles()[0].word(), "WAITING");

    // A board of fixture-b, through a bank's transfer, to a CRC failure.
    for (const char* line : {
             R"({"event":"code","code":"SN-7","port":"fixture-b"})",
             R"({"port":"fixture-b","event":"station","state":"programming","board":1,"passed":0,"failed":0})",
             R"({"port":"fixture-b","event":"mac","mac":"02:00:5E:10:00:07"})",
             R"({"port":"fixture-b","event":"pool","pool":"line3","free":12})",
             R"({"port":"fixture-b","event":"progress","bank":64,"bytes":16384,"size":65536})",
         })
        feed.line(line);
    const app::Tile& b = feed.tiles()[1];
    EXPECT_EQ(feed.nextPort(), -1);
    EXPECT_EQ(b.look(), TileLook::Busy);
    EXPECT_EQ(feed.inProgress(), 1);
    ASSERT_TRUE(b.progress());
    EXPECT_DOUBLE_EQ(*b.progress(), 0.25);
    EXPECT_EQ(app::TextOf(b).board, "SN-7  02:00:5E:10:00:07");
    for (const char* line : {
             R"({"port":"fixture-b","event":"step_failed","bank":65,"step":"CRC check","step_key":"crc_check"})",
             R"({"port":"fixture-b","event":"result","ok":false,"exit":1,"reason":"CRC check of bank 41 failed","mac":"02:00:5E:10:00:07"})",
             R"({"port":"fixture-b","event":"station","state":"key","board":1,"passed":0,"failed":1})",
         })
        feed.line(line);
    EXPECT_EQ(b.look(), TileLook::Fail);
    EXPECT_EQ(b.word(), "FAIL");
    EXPECT_EQ(b.detail(), "failed at CRC check of bank 41");
    EXPECT_FALSE(b.lastTime.empty());

    // Refusals are said as refusals (a view sounds the alert on each).
    const long before = feed.notice().number;
    feed.line(R"({"event":"code_refused","code":"","reason":"empty"})");
    EXPECT_TRUE(feed.notice().refusal);
    EXPECT_EQ(feed.notice().text, "an empty code refused: empty");
    feed.line(R"({"event":"code_refused","code":"SN-1","reason":"passed"})");
    EXPECT_EQ(feed.notice().number, before + 2);

    // Two more failures at the CRC check: the tile says to check the fixture.
    for (int board = 2; board <= 3; ++board) {
        const std::string n = std::to_string(board);
        feed.line(R"({"event":"code","code":"SN-)" + std::to_string(7 + board) + R"(","port":"fixture-b"})");
        feed.line(R"({"port":"fixture-b","event":"station","state":"programming","board":)" + n + R"(,"passed":0,"failed":)" +
                  std::to_string(board - 1) + "}");
        feed.line(R"({"port":"fixture-b","event":"step_failed","bank":64,"step":"CRC check","step_key":"crc_check"})");
        feed.line(R"({"port":"fixture-b","event":"result","ok":false,"exit":1,"reason":"CRC"})");
        feed.line(R"({"port":"fixture-b","event":"station","state":"key","board":)" + n + R"(,"passed":0,"failed":)" + n + "}");
    }
    EXPECT_EQ(app::TextOf(b).warning, "3 failures in a row at CRC check: check the fixture");

    // sim#1: SN-7 again (its next attempt, not a first pass), then SN-20.
    for (const char* code : {"SN-7", "SN-20"}) {
        feed.line(std::string(R"({"event":"code","code":")") + code + R"(","port":"sim#1"})");
        feed.line(R"({"port":"sim#1","event":"station","state":"programming","board":1,"passed":0,"failed":0})");
        feed.line(R"({"port":"sim#1","event":"result","ok":true,"exit":0})");
        feed.line(R"({"port":"sim#1","event":"station","state":"key","board":1,"passed":1,"failed":0})");
    }
    feed.line(R"({"port":"sim#1","event":"station","state":"key","board":2,"passed":2,"failed":0})");
    EXPECT_EQ(feed.tiles()[0].look(), TileLook::Pass);
    const app::ShiftFigures f = feed.shift(100, 20);
    EXPECT_EQ(f.passed, 2);
    EXPECT_EQ(f.failed, 3);
    EXPECT_EQ(f.total, 5);
    // Units: SN-7 (failed first), SN-9, SN-10 (failed), SN-20 (passed first): 1 of 4.
    ASSERT_TRUE(f.firstPassYield);
    EXPECT_DOUBLE_EQ(*f.firstPassYield, 0.25);
    ASSERT_TRUE(f.perHour);
    EXPECT_NEAR(*f.perHour, 1.0, 0.01);
    EXPECT_TRUE(f.poolLow);
    EXPECT_EQ(app::ShiftLine(f),
              "Passed 2   Failed 3   Total 5   First-pass yield 25.0 %   1 an hour   Target 2 / 100   Pool 12 free (LOW)");

    // A worker that ended on its own, and the station's last words.
    feed.line(R"({"port":"sim#1","event":"result","ok":false,"exit":2,"reason":"cannot open port","passed":2,"failed":0})");
    EXPECT_EQ(feed.tiles()[0].look(), TileLook::Attention);
    EXPECT_EQ(feed.tiles()[0].detail(), "cannot open port");
    feed.line(R"({"event":"result","ok":false,"exit":1,"ports":[]})");
    EXPECT_TRUE(feed.finished());
    // Lines that are not events change nothing.
    feed.line("not json");
    feed.line(R"({"port":"nobody","event":"station","state":"programming"})");
    EXPECT_EQ(feed.tiles().size(), 2u);
}

// Up to 32 tiles share the screen in a grid near the tiles' own shape.
TEST(StationFeed, TilesShareTheScreen) {
    const struct {
        int tiles, width, height;
    } cases[] = {{1, 1920, 1000}, {4, 1920, 1000}, {8, 1920, 1000}, {32, 1920, 1000}, {32, 960, 500}, {3, 1920, 400}};
    for (const auto& c : cases) {
        const app::GridShape g = app::GridFor(c.tiles, c.width, c.height);
        const std::string where = std::to_string(c.tiles) + " in " + std::to_string(c.width) + "x" + std::to_string(c.height);
        // Every tile has its place, and no row or column stands empty.
        EXPECT_GE(g.columns * g.rows, c.tiles) << where;
        EXPECT_LT(g.columns * (g.rows - 1), c.tiles) << where;
        EXPECT_LT((g.columns - 1) * g.rows, c.tiles) << where;
        // A tile is never more than twice as wide as it is high, or the other way round.
        const double w = static_cast<double>(c.width) / g.columns, h = static_cast<double>(c.height) / g.rows;
        if (c.tiles > 3) {
            EXPECT_LE(std::max(w / h, h / w), 2.0) << where;
        }
    }
    // 32 ports at 1920x1080 (200 %: 960x540 of the window's own pixels) stay readable.
    const app::GridShape g = app::GridFor(32, 960, 500);
    EXPECT_GE(960 / g.columns, 120);
    EXPECT_GE(500 / g.rows, 80);
}

// The operator lock takes only a stored hash, and only its password opens it.
TEST(StationFeed, TheLockTakesAStoredHashNeverAPassword) {
    std::string why;
    EXPECT_FALSE(app::LockAvailable("", &why));
    EXPECT_NE(why.find("no engineer password"), std::string::npos) << why;
    EXPECT_FALSE(app::LockAvailable("hunter2", &why));
    EXPECT_NE(why.find("not a stored hash"), std::string::npos) << why;
    const std::string stored = platform::HashPassword("line-3 engineer", 1000);
    EXPECT_TRUE(app::LockAvailable(stored, &why)) << why;
    EXPECT_TRUE(app::Unlocks(stored, "line-3 engineer"));
    EXPECT_FALSE(app::Unlocks(stored, "line-3 engineer "));
    EXPECT_FALSE(app::Unlocks(stored, ""));
}

// A wrong password waits a second more each time, a minute after five in
// a row, on the platform clock; no password is tried while it runs (not
// even the right one); the right one unlocks and ends the run.
TEST(StationFeed, AWrongPasswordWaitsLongerEachTime) {
    platform::VirtualClock clock;
    platform::ScopedClock scoped(clock);
    app::StationSetup setup;
    setup.engineerPassword = platform::HashPassword("line-3 engineer", 1000);
    bool locked = false;
    ASSERT_EQ(app::LockStation(setup, &locked), "");
    ASSERT_TRUE(locked);
    app::UnlockWait wait;
    using U = app::Unlocked;
    // Each wrong password in a row, and the wait it starts.
    const std::vector<std::pair<int, long>> waits = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 60}, {6, 60}};
    for (const auto& [n, seconds] : waits) {
        EXPECT_EQ(app::UnlockStation(setup, "line-3", &locked, &wait), U::Wrong) << n;
        EXPECT_EQ(wait.wrongInARow(), n);
        EXPECT_EQ(wait.secondsLeft(), seconds) << n;
        EXPECT_EQ(wait.text(), "wrong password: try again in " + std::to_string(seconds) + " s");
        // Refused untried, the right password too, until its last nanosecond.
        clock.advance(std::chrono::seconds(seconds) - std::chrono::nanoseconds(1));
        EXPECT_EQ(wait.secondsLeft(), 1) << n;
        EXPECT_EQ(app::UnlockStation(setup, "line-3 engineer", &locked, &wait), U::Waiting) << n;
        EXPECT_EQ(app::UnlockStation(setup, "line-3", &locked, &wait), U::Waiting) << n;
        EXPECT_TRUE(locked);
        EXPECT_EQ(wait.wrongInARow(), n) << "a password refused untried is not counted";
        clock.advance(std::chrono::nanoseconds(1));
        EXPECT_EQ(wait.secondsLeft(), 0) << n;
        EXPECT_EQ(wait.text(), "");
    }
    // The right one unlocks and the count starts again.
    EXPECT_EQ(app::UnlockStation(setup, "line-3 engineer", &locked, &wait), U::Yes);
    EXPECT_FALSE(locked);
    EXPECT_EQ(wait.wrongInARow(), 0);
    ASSERT_EQ(app::LockStation(setup, &locked), "");
    EXPECT_EQ(app::UnlockStation(setup, "", &locked, &wait), U::Wrong);
    EXPECT_EQ(wait.secondsLeft(), 1);
    app::NoteStationLocked(false);
}

// `config password` makes no hash of a password under 8 characters
// (counted as typed, not in bytes); the line it prints for one of 8 or
// more holds a hash that opens the lock with that password alone.
TEST(OperatorLock, ConfigPasswordTakesEightCharactersAtLeast) {
    struct Case {
        std::string typed;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"", 2, "no password was given"},
        {"line-3", 2, "the password is too short: it has 6 characters, an engineer password needs at least 8"},
        {"line-3e", 2, "it has 7 characters"},
        {"\xc3\xa4\xc3\xb6\xc3\xbc-lin", 2, "it has 7 characters"},  // "äöü-lin": 10 bytes
        {"line-3en", 0, ""},
        {"\xc3\xa4\xc3\xb6\xc3\xbc-line", 0, ""},
        {"line-3 engineer", 0, ""}};
    for (const Case& c : cases) {
        const test::CliRun r = test::runCli({"config", "password"}, c.typed + "\n");
        EXPECT_EQ(r.status, c.status) << c.typed << "\n" << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "") << "nothing made";
            continue;
        }
        const std::string prefix = "engineer-password = \"";
        ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
        const std::string stored = r.out.substr(prefix.size(), r.out.find('"', prefix.size()) - prefix.size());
        std::string why;
        EXPECT_TRUE(app::LockAvailable(stored, &why)) << why;
        EXPECT_TRUE(app::Unlocks(stored, c.typed));
        EXPECT_FALSE(app::Unlocks(stored, c.typed.substr(0, 7)));
    }
}

// start-locked in the settings file (or --start-locked) opens the view
// locked; with no engineer password to open it, the view is not started.
TEST(StationFeed, StartLockedComesFromTheSettings) {
    const std::string dir = tempPath("start-locked");
    std::filesystem::create_directories(dir);
    const std::string stored = platform::HashPassword("line-3 engineer", 1000);
    const std::string withPassword = dir + "/locked.toml", without = dir + "/nopassword.toml", plain = dir + "/plain.toml";
    std::ofstream(withPassword) << "start-locked = true\nengineer-password = \"" << stored << "\"\n";
    std::ofstream(without) << "start-locked = true\n";
    std::ofstream(plain) << "engineer-password = \"" << stored << "\"\n";
    struct Case {
        std::vector<std::string> args;
        bool reads, startsLocked;
    };
    const std::vector<Case> cases = {{{"--config", withPassword}, true, true},
                                     {{"--config", plain}, true, false},
                                     {{"--config", plain, "--start-locked"}, true, true},
                                     {{"--config", without}, false, false},
                                     {{"--config", plain, "--start-locked", "--engineer-password", ""}, false, false}};
    for (const Case& c : cases) {
        app::StationSetup setup;
        std::string why;
        EXPECT_EQ(app::StationSetupFrom(c.args, &setup, &why), c.reads) << c.args.back() << ": " << why;
        if (!c.reads) {
            EXPECT_NE(why.find("start-locked"), std::string::npos) << why;
            EXPECT_NE(why.find("no engineer password"), std::string::npos) << why;
            continue;
        }
        EXPECT_EQ(setup.startLocked, c.startsLocked) << c.args.back();
        bool locked = false;
        EXPECT_EQ(app::LockAtStart(setup, &locked), "");
        EXPECT_EQ(locked, c.startsLocked);
    }
    app::NoteStationLocked(false);
    std::filesystem::remove_all(dir);
}

// The station's first event names its job and image: the header says
// "job NAME rev N, part P, image FILE (SHA-256 of 12 digits)", the image
// alone for a station given an image file, nothing before the station says.
TEST(StationFeed, TheHeaderNamesTheJobAndItsImage) {
    const std::string sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"event":"ports","ports":["sim"]})", ""},
        {R"({"event":"ports","ports":["sim"],"image":{"file":"board.hex","sha256":")" + sha + R"("}})",
         "image board.hex (SHA-256 9f86d081884c)"},
        {R"({"event":"ports","ports":["sim","sim"],"job":{"name":"main","revision":"3","part":"PN-7"},)"
         R"("image":{"file":"main.bin","sha256":")" + sha + R"("}})",
         "job main rev 3, part PN-7, image main.bin (SHA-256 9f86d081884c)"},
        // What a station does not say is left out, never made up.
        {R"({"event":"ports","ports":["sim"],"job":{"name":"main","revision":"","part":""},"image":{"file":"m.bin"}})",
         "job main, image m.bin"},
        {R"({"event":"ports","ports":["sim"],"job":"main","image":7})", ""}};
    for (const auto& [event, header] : cases) {
        StationFeed feed;
        EXPECT_EQ(app::JobHeader(feed), "");
        feed.line(event);
        EXPECT_EQ(app::JobHeader(feed), header) << event;
        // The same job read back from the members a station writes.
        nlohmann::ordered_json again = live::JobMembers(feed.job());
        EXPECT_EQ(live::JobLine(live::JobFrom(again)), header) << event;
    }
}

// A refusal stays until the next scan (what the station says meanwhile,
// the next code's port above all, does not cover it), and every refused or
// lost code is kept, newest first, a bounded number; once stopping, no
// code is asked for.
TEST(StationFeed, ARefusalStaysUntilTheNextScanAndEveryRefusalIsKept) {
    StationFeed feed;
    for (const char* line : {R"({"event":"ports","ports":["sim#1","sim#2"]})",
                             R"({"port":"sim#1","event":"station","state":"key","board":0,"passed":0,"failed":0})",
                             R"({"event":"next_code","port":"sim#1"})"})
        feed.line(line);
    EXPECT_TRUE(feed.notice().prompt);
    EXPECT_EQ(feed.notice().text, "scan the code of the board in sim#1");
    feed.sent("SN-1");
    feed.line(R"({"event":"code","code":"SN-1","port":"sim#1"})");
    // Its code taken, the prompt goes (it named a port that waits no more).
    EXPECT_EQ(feed.notice().text, "");
    EXPECT_EQ(feed.nextPort(), -1);

    // The code lost on its port, the port waiting again at once.
    feed.line(R"({"event":"code_refused","code":"SN-1","port":"sim#1","reason":"the pool line3 is used up","text":"code \"SN-1\" was not programmed on sim#1 (the pool line3 is used up); scan it again"})");
    const app::Notice refused = feed.notice();
    EXPECT_TRUE(refused.refusal);
    EXPECT_EQ(feed.tiles()[0].serial, "") << "a refused code is not the port's board";
    for (const char* line : {R"({"event":"next_code","port":"sim#1"})",
                             R"({"port":"sim#1","event":"station","state":"key","board":1,"passed":0,"failed":0})",
                             R"({"event":"listening","url":"http://127.0.0.1:9100/"})"})
        feed.line(line);
    feed.said("vesk-cli: a line on standard error");
    EXPECT_EQ(feed.notice().text, refused.text);
    EXPECT_TRUE(feed.notice().refusal);
    EXPECT_EQ(feed.notice().number, refused.number);  // sounded once
    EXPECT_EQ(feed.nextPort(), 0);
    // The next scan: the refusal gives way.
    feed.sent("SN-1");
    EXPECT_FALSE(feed.notice().refusal);
    EXPECT_EQ(feed.notice().text, "");

    // Refusals of the station, of a port, and of the view itself, newest first.
    feed.line(R"({"event":"code_refused","code":"","reason":"empty","text":"an empty code (Enter alone): scan the board's code"})");
    feed.line(R"({"port":"sim#2","event":"code_refused","code":"SN-9","reason":"it came while the port was busy; scan it again now that the port waits"})");
    feed.line(R"({"event":"code_refused","code":"SN-4","reason":"the port ended","text":"the code \"SN-4\" did not reach sim#2; scan it again"})");
    feed.refuse("Not running: press Start first", "SN-5", "the station was not running");
    const auto& r = feed.refusals();
    ASSERT_EQ(r.size(), 5u);
    const struct {
        const char *port, *code, *reason;
        bool lost;
    } expected[] = {{"", "SN-5", "the station was not running", false},
                    {"", "SN-4", "the port ended", true},
                    {"sim#2", "SN-9", "it came while the port was busy; scan it again now that the port waits", false},
                    {"", "", "empty", false},
                    {"sim#1", "SN-1", "the pool line3 is used up", true}};
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].port, expected[i].port) << i;
        EXPECT_EQ(r[i].code, expected[i].code) << i;
        EXPECT_EQ(r[i].reason, expected[i].reason) << i;
        EXPECT_EQ(r[i].lost, expected[i].lost) << i;
        EXPECT_EQ(r[i].time.size(), 8u) << i;
    }
    const std::string text = app::RefusalsText(feed, 3);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find("SN-5  REFUSED: the station was not running"), std::string::npos) << text;
    EXPECT_NE(text.find("SN-4  LOST: the port ended"), std::string::npos) << text;
    EXPECT_EQ(text.find("SN-1"), std::string::npos) << text;
    EXPECT_NE(app::RefusalsText(feed, 10).find("sim#1  SN-1  LOST: the pool line3 is used up"), std::string::npos);
    EXPECT_NE(app::RefusalsText(feed, 10).find("(Enter alone)  REFUSED: empty"), std::string::npos);
    // Bounded: the oldest go.
    for (int i = 0; i < 250; ++i)
        feed.line(R"({"event":"code_refused","code":"X-)" + std::to_string(i) + R"(","reason":"no port waits"})");
    EXPECT_EQ(feed.refusals().size(), StationFeed::kRefusalsKept);
    EXPECT_EQ(feed.refusals().front().code, "X-249");

    // Stopping: the prompt goes and stays gone.
    feed.sent("");
    feed.line(R"({"event":"next_code","port":"sim#2"})");
    EXPECT_EQ(app::NextLine(feed), "NEXT CODE FOR: sim#2");
    feed.stopping();
    EXPECT_EQ(app::NextLine(feed), "");
    EXPECT_EQ(feed.nextPort(), -1);
    feed.line(R"({"event":"next_code","port":"sim#1"})");
    EXPECT_EQ(app::NextLine(feed), "");
    EXPECT_EQ(feed.notice().text.find("scan the code"), std::string::npos) << feed.notice().text;
}

// Every text on a tile fits its tile, at 100 % and at 200 % (half the
// window's own pixels on the same screen): wrapped, shrunk within limits,
// never over another (NEXT beside the port's name), cut only on tiles too
// small to hold it, and then whole in the tile's description.
TEST(StationFeed, TileTextsFitTheirTilesAt100And200) {
    test::qtUi();
    QFont base = QApplication::font();
    const app::Measure measure = [&](const std::string& s, int px, bool bold) {
        QFont f = base;
        f.setPixelSize(px);
        f.setBold(bold);
        return QFontMetricsF(f).horizontalAdvance(QString::fromStdString(s));
    };
    StationFeed feed;
    for (const auto& l : test::kTroubledShift) feed.line(l);
    feed.line(R"({"event":"code","code":"SN-0004-LONG-SERIAL-FROM-THE-LABEL","port":"sim#1"})");
    feed.line(R"({"port":"sim#1","event":"station","state":"programming","board":2,"passed":1,"failed":0})");
    feed.line(R"({"port":"sim#1","event":"progress","bank":64,"bytes":30000,"size":65536})");
    std::vector<app::TileText> texts;
    for (const auto& t : feed.tiles()) texts.push_back(app::TextOf(t));
    texts[1].warning = "3 failures in a row at CRC check: check the fixture";
    texts[2].title = "fixture-with-a-long-name:latency=100,wrongcrc";
    const struct {
        int tiles, width, height;
        bool whole;  // every word on the tile
    } cases[] = {{1, 1900, 900, true},  {4, 1900, 900, true},  {8, 1900, 900, true},  {16, 1900, 900, true},
                 {32, 1900, 900, false}, {1, 950, 450, true},  {4, 950, 450, true},   {8, 950, 450, true},
                 {16, 950, 450, false},  {32, 950, 450, false}, {4, 1500, 420, true}, {4, 420, 1000, true}};
    for (const auto& c : cases) {
        for (int i = 0; i < c.tiles; ++i) {
            const app::TileText& text = texts[static_cast<size_t>(i) % texts.size()];
            const bool next = i % 4 == 3;
            const app::Box tile = app::TileBox(c.tiles, i, c.width, c.height);
            const auto progress = i % 4 == 0 ? std::optional<double>(0.45) : std::nullopt;
            const app::TileLayout l = app::LayOutTile(text, next, progress, tile, measure);
            const std::string where = std::to_string(c.tiles) + " tiles in " + std::to_string(c.width) + "x" +
                                      std::to_string(c.height) + ", tile " + std::to_string(i);
            std::string shown;
            for (size_t a = 0; a < l.lines.size(); ++a) {
                const app::TextLine& x = l.lines[a];
                shown += x.text + " ";
                EXPECT_LE(measure(x.text, x.px, x.bold), x.box.w + 0.5) << where << ": " << x.text;
                EXPECT_GE(x.px, 8) << where << ": " << x.text;
                EXPECT_GE(x.box.x, tile.x) << where;
                EXPECT_LE(x.box.right(), tile.right() + 0.5) << where << ": " << x.text;
                EXPECT_GE(x.box.y, tile.y) << where;
                EXPECT_LE(x.box.bottom(), tile.bottom() + 0.5) << where << ": " << x.text;
                for (size_t b = a + 1; b < l.lines.size(); ++b) {
                    const app::Box& o = l.lines[b].box;
                    const bool apart = x.box.right() <= o.x + 0.5 || o.right() <= x.box.x + 0.5 ||
                                       x.box.bottom() <= o.y + 0.5 || o.bottom() <= x.box.y + 0.5;
                    EXPECT_TRUE(apart) << where << ": \"" << x.text << "\" over \"" << l.lines[b].text << "\"";
                }
                if (l.bar) {
                    EXPECT_LE(x.box.bottom(), l.bar->y + 0.5) << where << ": " << x.text;
                }
            }
            if (c.whole) {
                EXPECT_FALSE(l.cut) << where << ": " << shown;
                std::string all = text.title + " " + text.word + " " + text.detail + " " + text.board + " " + text.when +
                                  " " + text.warning;
                std::string squeezed, kept;
                for (char ch : all)
                    if (ch != ' ' && ch != '!') squeezed += ch;
                for (char ch : shown)
                    if (ch != ' ' && ch != '!') kept += ch;
                // The words in their order, NEXT first (it heads the title's row).
                EXPECT_EQ(kept, (next ? "NEXT" : "") + squeezed) << where;
            }
        }
    }
    // The description has it all, whatever the tile shows.
    const std::string d = app::TileDescription(texts[3]);
    EXPECT_NE(d.find(texts[3].detail), std::string::npos) << d;
    EXPECT_EQ(app::TileName(texts[3], true), "sim#4: WAITING, next code");
}

// ---- the window against a real station --------------------------------------------------

std::vector<records::Board> recordsOf(const std::string& db) {
    std::string why;
    auto store = test::OpenStore(db, &why);
    EXPECT_TRUE(store) << why;
    std::vector<records::Board> all;
    if (store) {
        EXPECT_TRUE(test::Ok(store->history({}, &all)));
    }
    return all;
}

int completed(const std::string& db) {
    int n = 0;
    for (const auto& b : recordsOf(db)) n += b.result != "running";
    return n;
}

// A log or journal line without its times and durations; and without what
// the target says once its program runs, which comes as it comes (a log
// holds what came in the moments after the restart).
std::string withoutTimes(const std::string& text) {
    std::string t = std::regex_replace(text, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z|[0-9]+\\.[0-9] s"), "#");
    return std::regex_replace(t, std::regex("(Restart the program\r\n)(\r\n(?=>))?(>E\r\n)?(Running\r\n)?(Application started\r\n)?"),
                              "$1");
}

// What a session left: each record as its serial and how it went, each
// log and each journal line without its numbers; sorted (boards on
// several ports end in any order).
struct Session {
    std::vector<std::string> records, logs, journal;
};

Session sessionOf(const std::string& db, const std::string& logs, const std::string& series) {
    Session s;
    for (const auto& b : recordsOf(db)) {
        std::ostringstream r;
        r << b.serial << " | " << b.port << " | " << b.command << " | " << b.station << " | " << b.result << " | "
          << b.failedStep << " | " << b.bankCrcs << " | " << b.imageSha256 << " | " << b.hint << " | "
          << (b.mac.empty() ? "no address" : "an address") << " | " << b.sent << " | " << b.received;
        s.records.push_back(r.str());
    }
    for (const auto& e : std::filesystem::directory_iterator(logs)) {
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        s.logs.push_back(withoutTimes(text.str()));
    }
    std::ifstream journal(series + ".journal");
    for (std::string line; std::getline(journal, line);) s.journal.push_back(withoutTimes(line));
    for (auto* v : {&s.records, &s.logs, &s.journal}) std::sort(v->begin(), v->end());
    return s;
}

std::string seriesFile(const std::string& dir) {
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/line.series";
    std::ofstream(path) << "next 02:00:5E:10:00:10\nlast 02:00:5E:10:00:FF\n";
    return path;
}

class StationWindowTest : public ::testing::Test {
protected:
    void SetUp() override { test::qtUi(); }

    void type(QLineEdit* field, const std::string& text) {
        QTest::keyClicks(field, QString::fromStdString(text));
        QTest::keyClick(field, Qt::Key_Return);
        QApplication::processEvents();
    }
};

// A shift of four simulated ports (one failing its CRC check, one slow),
// driven through the scan field with codes typed key by key: the refused
// kinds are refused with the alert and leave no record, a failed serial
// comes back as its next attempt, Stop lets the boards in progress finish;
// and vesk-cli station, given the same codes, leaves the same records,
// logs and journal.
TEST_F(StationWindowTest, AShiftOfFourPortsLeavesWhatTheCommandLinesStationLeaves) {
    const std::string dir = tempPath("station-window");
    std::filesystem::create_directories(dir);
    const std::string image = dir + "/small.bin";
    {
        const auto bytes = test::patternImage(900, 7);
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
    }
    const std::string ports = "sim,sim:wrongcrc,sim:latency=100,sim";
    auto args = [&](const std::string& run) {
        return std::vector<std::string>{"-p", ports, "--next", "key", "--db", dir + "/" + run + ".db", "--station",
                                        "line-3", "--log-dir", dir + "/" + run + "-logs", "--mac-series",
                                        seriesFile(dir + "/" + run), image};
    };

    // The window, in real time.
    app::StationSetup setup;
    std::string why;
    ASSERT_TRUE(app::StationSetupFrom(args("window"), &setup, &why)) << why;
    EXPECT_TRUE(setup.imageNamed);
    app::StationWindow w(setup);
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QLineEdit* scan = w.scanField();
    ASSERT_TRUE(w.start(&why)) << why;
    ASSERT_TRUE(until([&] { return w.feed().nextPort() >= 0; })) << w.noticeText().toStdString();
    EXPECT_TRUE(scan->hasFocus());
    const auto& tiles = w.feed().tiles();
    ASSERT_EQ(tiles.size(), 4u);
    // The header names the image the station runs, with its file's SHA-256.
    EXPECT_EQ(w.jobText().toStdString(), "image small.bin (SHA-256 " + platform::Sha256(test::readFile(image)).substr(0, 12) + ")");

    // Enter alone: refused with the alert.
    type(scan, "");
    ASSERT_TRUE(until([&] { return w.alerts() == 1; }));
    EXPECT_NE(w.noticeText().toStdString().find("REFUSED"), std::string::npos);
    // A click on a button leaves the focus with the scan field.
    // (No password is set: the lock says so in a message, closed here.)
    QTimer::singleShot(300, [] {
        if (QWidget* m = QApplication::activeModalWidget()) m->close();
    });
    QTest::mouseClick(w.lockButton(), Qt::LeftButton);
    w.activateWindow();
    until([&] { return scan->hasFocus(); }, 2);
    EXPECT_TRUE(scan->hasFocus());
    EXPECT_FALSE(w.locked());

    // The session: each board's port and code, a board after the one before
    // has ended (so that both runs give the series' addresses in one order).
    const std::vector<std::pair<int, std::string>> boards = {
        {1, "SN-0001"}, {2, "SN-0002"}, {4, "SN-0004"}, {4, "SN-0002"}, {3, "SN-0003"}};
    auto waitsForCode = [&](int port) {
        const run::PortModel& m = tiles[static_cast<size_t>(port - 1)].model;
        return m.hasState && m.state.kind == run::StationState::Kind::Key;
    };
    for (size_t i = 0; i + 1 < boards.size(); ++i) {
        const auto& [port, code] = boards[i];
        ASSERT_TRUE(until([&] { return waitsForCode(port); }));
        type(scan, "@" + std::to_string(port));
        type(scan, code);
        ASSERT_TRUE(until([&] { return completed(dir + "/window.db") == static_cast<int>(i) + 1; }))
            << w.noticeText().toStdString();
        if (i == 0) {
            // A serial that passed is refused.
            ASSERT_TRUE(until([&] { return waitsForCode(4); }));
            type(scan, "@4");
            type(scan, "SN-0001");
            ASSERT_TRUE(until([&] { return w.alerts() == 2; })) << w.noticeText().toStdString();
            EXPECT_NE(w.noticeText().toStdString().find("SN-0001"), std::string::npos) << w.noticeText().toStdString();
            EXPECT_EQ(app::TextOf(tiles[0]).board, "SN-0001  02:00:5E:10:00:10");
            EXPECT_EQ(tiles[0].look(), TileLook::Pass);
        }
    }
    // (Its address is written first: bank 45's CRC check is the one that fails.)
    EXPECT_EQ(tiles[1].look(), TileLook::Fail);
    EXPECT_EQ(tiles[1].detail(), "failed at CRC check of bank 45");
    // SN-0002 failed on port 2: its next attempt was taken on port 4.
    EXPECT_EQ(tiles[3].serial, "SN-0002");
    EXPECT_TRUE(tiles[3].lastPassed);

    // Stop while the slow port programs: its board finishes, then the station stops.
    ASSERT_TRUE(until([&] { return waitsForCode(3); }));
    type(scan, "@3");
    type(scan, "SN-0003");
    ASSERT_TRUE(until([&] { return tiles[2].look() == TileLook::Busy; }));
    QTest::mouseClick(w.stopButton(), Qt::LeftButton);
    ASSERT_TRUE(until([&] { return !w.running(); })) << w.noticeText().toStdString();
    EXPECT_EQ(tiles[2].word(), "STOPPED");
    EXPECT_TRUE(tiles[2].lastPassed);
    EXPECT_EQ(w.alerts(), 2);
    const app::ShiftFigures f = w.feed().shift(0, 20);
    EXPECT_EQ(f.passed, 4);
    EXPECT_EQ(f.failed, 1);
    ASSERT_TRUE(f.firstPassYield);
    EXPECT_DOUBLE_EQ(*f.firstPassYield, 0.75);
    EXPECT_EQ(completed(dir + "/window.db"), 5);

    // vesk-cli station as a person runs it, the same codes from a pipe (on
    // the virtual clock: only the times differ).
    platform::ChildProcess cli;
    std::vector<std::string> cliArgs = {"station"};
    for (const auto& a : args("cli")) cliArgs.push_back(a);
    ASSERT_TRUE(platform::startProgram(test::cliPath(), cliArgs, {{"VESK_TEST_VIRTUAL_CLOCK", "1"}}, &cli, &why, true))
        << why;
    std::string said;
    auto saidNow = [&] {
        std::vector<bool> ready;
        for (int fd : {cli.out, cli.err}) {
            platform::waitReadable({fd}, 0, &ready);
            char buf[4096];
            const long n = ready[0] ? platform::readSome(fd, buf, sizeof buf) : 0;
            if (n > 0) said.append(buf, static_cast<size_t>(n));
        }
    };
    const char* const labels[] = {"sim#1", "sim:wrongcrc", "sim:latency=100", "sim#2"};
    std::map<int, int> used;
    for (size_t i = 0; i < boards.size(); ++i) {
        const auto& [port, code] = boards[i];
        // Until the port has said as often as it had boards that it waits for the next code.
        const std::string waits = std::string("[") + labels[port - 1] + "] next board";
        ASSERT_TRUE(until([&] {
            saidNow();
            int n = 0;
            for (size_t at = said.find(waits); at != std::string::npos; at = said.find(waits, at + 1)) ++n;
            return n > used[port];
        })) << said;
        ++used[port];
        platform::writeAll(cli.in, "@" + std::to_string(port) + "\n" + code + "\n");
        ASSERT_TRUE(until([&] { return saidNow(), completed(dir + "/cli.db") == static_cast<int>(i) + 1; })) << said;
    }
    platform::interruptChild(cli);
    int status = 0;
    EXPECT_TRUE(until([&] { return saidNow(), platform::reapChild(cli, false, &status); }));
    for (int fd : {cli.in, cli.out, cli.err}) platform::closeFd(fd);

    const Session window = sessionOf(dir + "/window.db", dir + "/window-logs", dir + "/window/line.series");
    const Session command = sessionOf(dir + "/cli.db", dir + "/cli-logs", dir + "/cli/line.series");
    EXPECT_EQ(window.records, command.records);
    EXPECT_EQ(window.logs, command.logs);
    EXPECT_EQ(window.journal, command.journal);
    EXPECT_EQ(window.records.size(), 5u);
    EXPECT_EQ(window.logs.size(), 5u);
    EXPECT_FALSE(window.journal.empty());
}

// The view of a troubled shift: a refusal stays on screen through the
// next code's prompt and 150 ms and more of events; the refused and lost
// codes are listed; each tile says its state to a screen reader; only the
// pool's figure is red; and a scan typed while the Unlock window is open
// is refused on screen (what was typed never shown), the lock kept.
TEST_F(StationWindowTest, RefusalsStayTilesSpeakAndAScanInTheUnlockWindowIsRefused) {
    // The wait after a wrong password on the virtual clock.
    platform::VirtualClock clock;
    platform::ScopedClock scoped(clock);
    app::StationSetup setup;
    setup.program = test::cliPath();
    setup.engineerPassword = platform::HashPassword("line-3 engineer", 1000);
    app::StationWindow w(setup);
    w.resize(1280, 800);
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    w.replay(test::kTroubledShift);
    const std::string refusal = w.noticeText().toStdString();
    EXPECT_EQ(refusal.rfind("REFUSED: code \"SN-0001\" refused: it passed", 0), 0u) << refusal;
    const int alerts = w.alerts();
    EXPECT_GE(alerts, 1);
    w.replay({R"({"event":"next_code","port":"sim#4"})",
              R"({"port":"sim#1","event":"station","state":"key","board":1,"passed":1,"failed":0})"});
    QTest::qWait(250);
    EXPECT_EQ(w.noticeText().toStdString(), refusal);
    EXPECT_EQ(w.nextText().toStdString(), "NEXT CODE FOR: sim#4");
    EXPECT_EQ(w.alerts(), alerts);
    const std::string list = w.refusalsText().toStdString();
    const size_t passed = list.find("SN-0001  REFUSED: passed"), lost = list.find("sim#4  SN-0003  LOST: the pool line3 is used up");
    EXPECT_NE(passed, std::string::npos) << list;
    EXPECT_NE(lost, std::string::npos) << list;
    EXPECT_LT(passed, lost) << list;  // newest first

    // Only the pool's figure is red.
    const QString figures = w.findChild<QLabel*>("shiftFigures")->text();
    EXPECT_TRUE(figures.startsWith("Passed")) << figures.toStdString();
    EXPECT_EQ(figures.count("<span"), 1) << figures.toStdString();
    EXPECT_GT(figures.indexOf("<span"), figures.indexOf("Total")) << figures.toStdString();
    EXPECT_TRUE(figures.contains("color:#b00000\">Pool&nbsp;3&nbsp;free&nbsp;(LOW)</span>")) << figures.toStdString();

    // Each tile on the accessibility bus: its name and state, its reason whole.
    const auto spots = w.tileWidgets();
    ASSERT_EQ(spots.size(), 4u);
    QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(w.findChild<QWidget*>("tiles"));
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->childCount(), 4);
    const std::vector<std::pair<std::string, std::string>> said = {
        {"sim#1: PASS", "next board: scan its code"},
        {"fixture-b:latency=100: FAIL", "failed at CRC check of bank 41"},
        {"sim#3: ATTENTION", "port lost: the device /dev/ttyUSB2 is gone (unplugged, or its hub lost power): waiting for it to come back"},
        {"sim#4: WAITING, next code", "the board was not programmed: the pool line3 is used up (vesk-cli pool add line3 FIRST LAST adds addresses)"}};
    for (size_t i = 0; i < spots.size(); ++i) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(spots[i]);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->text(QAccessible::Name).toStdString(), said[i].first) << i;
        EXPECT_EQ(a->text(QAccessible::Description).toStdString().rfind(said[i].second, 0), 0u)
            << a->text(QAccessible::Description).toStdString();
        EXPECT_TRUE(spots[i]->toolTip().contains(QString::fromStdString(said[i].second))) << i;
        EXPECT_TRUE(a->rect().intersects(grid->rect())) << i;
    }
    // The reasons fit their tiles at 100 % and at 200 % (a 1920x1080 screen: half its pixels).
    for (const QSize size : {QSize(1920, 1080), QSize(960, 540)}) {
        w.resize(size);
        QApplication::processEvents();
        for (size_t i = 0; i < spots.size(); ++i) {
            const app::TileLayout l = w.tileLayout(i);
            EXPECT_FALSE(l.cut) << size.width() << "x" << size.height() << " tile " << i;
            // Its child covers the tile.
            const QWidget* tilesWidget = w.findChild<QWidget*>("tiles");
            const app::Box b = app::TileBox(4, static_cast<int>(i), tilesWidget->width(), tilesWidget->height());
            EXPECT_NEAR(spots[i]->geometry().width(), b.w, 1.5) << i;
            EXPECT_NEAR(spots[i]->geometry().y(), b.y, 1.5) << i;
        }
    }
    w.resize(1280, 800);

    // A scan into the Unlock window (code and Enter, as the scanner types it).
    w.lock();
    ASSERT_TRUE(w.locked());
    auto typeIntoTheDialog = [&](const std::string& text) {
        QTimer::singleShot(300, [text] {
            QWidget* dialog = QApplication::activeModalWidget();
            QWidget* field = dialog ? dialog->focusWidget() : nullptr;
            if (!field) return;
            QTest::keyClicks(field, QString::fromStdString(text));
            QTest::keyClick(field, Qt::Key_Return);
        });
        QTest::mouseClick(w.lockButton(), Qt::LeftButton);
    };
    typeIntoTheDialog("SN-0005");
    EXPECT_TRUE(w.locked());
    EXPECT_EQ(w.alerts(), alerts + 1);
    const std::string notice = w.noticeText().toStdString();
    EXPECT_NE(notice.find("REFUSED"), std::string::npos) << notice;
    EXPECT_NE(notice.find("Unlock window"), std::string::npos) << notice;
    EXPECT_EQ(notice.find("SN-0005"), std::string::npos) << notice;
    EXPECT_EQ(w.refusalsText().toStdString().find("SN-0005"), std::string::npos);
    EXPECT_NE(w.refusalsText().toStdString().rfind("(not shown)  REFUSED: typed into the Unlock window"), std::string::npos);
    EXPECT_EQ(w.feed().refusals().front().code, "(not shown)");
    // The next scan clears it; the engineer's password unlocks (once the
    // wait after the wrong one has run).
    clock.advance(std::chrono::seconds(1));
    typeIntoTheDialog("line-3 engineer");
    EXPECT_FALSE(w.locked());
    EXPECT_EQ(w.alerts(), alerts + 1);
    // A scan while the station does not run: refused and kept.
    type(w.scanField(), "SN-0006");
    EXPECT_EQ(w.alerts(), alerts + 2);
    EXPECT_EQ(w.feed().refusals().front().code, "SN-0006");
    EXPECT_NE(w.noticeText().toStdString().find("SN-0006"), std::string::npos);
}

// The scan field gives the code as the person or the scanner left it:
// corrected with Backspace, typed over a selection, pasted, with a Tab by
// habit before Enter (the focus stays in the field). Not running, each is
// refused and listed with the code it was.
TEST_F(StationWindowTest, TheScanFieldGivesTheCodeHoweverItWasTyped) {
    app::StationSetup setup;
    setup.program = test::cliPath();
    app::StationWindow w(setup);
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QLineEdit* scan = w.scanField();
    const struct {
        const char* name;
        std::function<void()> keys;
        const char* code;
    } ways[] = {
        {"Backspace", [&] { QTest::keyClicks(scan, "SN-00X"); QTest::keyClick(scan, Qt::Key_Backspace); QTest::keyClicks(scan, "1"); }, "SN-001"},
        {"over a selection", [&] { QTest::keyClicks(scan, "wrong"); QTest::keyClick(scan, Qt::Key_A, Qt::ControlModifier); QTest::keyClicks(scan, "SN-002"); }, "SN-002"},
        {"pasted", [&] { QApplication::clipboard()->setText("SN-003"); QTest::keyClick(scan, Qt::Key_V, Qt::ControlModifier); }, "SN-003"},
        {"Tab by habit", [&] { QTest::keyClicks(scan, "SN-004"); QTest::keyClick(scan, Qt::Key_Tab); }, "SN-004"},
        {"Shift+Tab", [&] { QTest::keyClicks(scan, "SN-005"); QTest::keyClick(scan, Qt::Key_Backtab, Qt::ShiftModifier); }, "SN-005"},
    };
    int alerts = w.alerts();
    for (const auto& way : ways) {
        way.keys();
        QApplication::processEvents();
        until([&] { return scan->hasFocus(); }, 2);
        ASSERT_TRUE(scan->hasFocus()) << way.name;
        QTest::keyClick(scan, Qt::Key_Return);
        QApplication::processEvents();
        EXPECT_EQ(w.alerts(), ++alerts) << way.name;
        ASSERT_FALSE(w.feed().refusals().empty());
        EXPECT_EQ(w.feed().refusals().front().code, way.code) << way.name;
        EXPECT_TRUE(scan->text().isEmpty()) << way.name;
    }
    EXPECT_EQ(w.feed().refusals().size(), 5u);
}

// A code lost on a port whose series of addresses ran out, against a real
// station: refused on screen, still there after the port waits again and
// 150 ms and more, and listed as lost.
TEST_F(StationWindowTest, ACodeLostOnItsPortStaysOnScreenAndListed) {
    const std::string dir = tempPath("station-lost");
    std::filesystem::create_directories(dir);
    const std::string image = dir + "/lost.bin";
    {
        const auto bytes = test::patternImage(900, 5);
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
        std::ofstream(dir + "/two.series") << "next 02:00:5E:10:00:10\nlast 02:00:5E:10:00:11\n";
    }
    app::StationSetup setup;
    std::string why;
    ASSERT_TRUE(app::StationSetupFrom({"-p", "sim,sim", "--next", "key", "--db", "none", "--mac-series",
                                       dir + "/two.series", image},
                                      &setup, &why))
        << why;
    app::StationWindow w(setup);
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    ASSERT_TRUE(w.start(&why)) << why;
    const auto& tiles = w.feed().tiles();
    ASSERT_TRUE(until([&] { return w.feed().nextPort() >= 0; })) << w.noticeText().toStdString();
    // The first code goes to the port that said first that it waits:
    // either; the second to the other.
    type(w.scanField(), "SN-1");
    ASSERT_TRUE(until([&] { return tiles[0].look() == TileLook::Pass || tiles[1].look() == TileLook::Pass; }))
        << w.noticeText().toStdString();
    ASSERT_TRUE(until([&] { return w.feed().nextPort() >= 0; })) << w.noticeText().toStdString();
    type(w.scanField(), "SN-2");
    ASSERT_TRUE(until([&] { return tiles[0].look() == TileLook::Pass && tiles[1].look() == TileLook::Pass; }))
        << w.noticeText().toStdString();
    ASSERT_TRUE(until([&] { return w.feed().nextPort() >= 0; })) << w.noticeText().toStdString();
    EXPECT_EQ(w.alerts(), 0);
    type(w.scanField(), "SN-3");
    ASSERT_TRUE(until([&] { return w.alerts() == 1; })) << w.noticeText().toStdString();
    QTest::qWait(300);
    const std::string notice = w.noticeText().toStdString();
    EXPECT_NE(notice.find("REFUSED"), std::string::npos) << notice;
    EXPECT_NE(notice.find("SN-3"), std::string::npos) << notice;
    ASSERT_FALSE(w.feed().refusals().empty());
    EXPECT_EQ(w.feed().refusals().front().code, "SN-3");
    EXPECT_TRUE(w.feed().refusals().front().lost);
    EXPECT_NE(w.refusalsText().toStdString().find("SN-3  LOST: "), std::string::npos) << w.refusalsText().toStdString();
    // Stop: the boards done, no code is asked for.
    QTest::mouseClick(w.stopButton(), Qt::LeftButton);
    EXPECT_EQ(w.nextText().toStdString(), "");
    ASSERT_TRUE(until([&] { return !w.running(); })) << w.noticeText().toStdString();
    EXPECT_EQ(w.noticeText().toStdString().find("scan the code"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// A station whose window went away (killed, crashed) finishes its boards
// and stops: it never goes on programming boards that nobody sees.
TEST_F(StationWindowTest, AStationEndsWhenItsWindowIsGone) {
    const std::string dir = tempPath("station-orphan");
    std::filesystem::create_directories(dir);
    const std::string image = test::writeTempFile("orphan.bin", test::patternImage(900, 3));
    // The "window": a process that ends on its own in a second.
    platform::ChildProcess window, station;
    std::string why;
    ASSERT_TRUE(platform::startProgram("/bin/sleep", {"1"}, {}, &window, &why)) << why;
    ASSERT_TRUE(platform::startProgram(test::cliPath(),
                                       app::StationArguments({"-p", "sim,sim", "--db", "none", "-q", image}),
                                       {{"VESK_STATION_WINDOW", std::to_string(window.pid)}}, &station, &why, true))
        << why;
    int status = -1;
    EXPECT_TRUE(until([&] { return platform::reapChild(window, false, &status); }, 10));
    // Its output is read as it comes, so that a full pipe holds nothing up.
    std::string said;
    EXPECT_TRUE(until(
        [&] {
            std::vector<bool> ready;
            platform::waitReadable({station.out}, 0, &ready);
            char buf[4096];
            const long n = ready[0] ? platform::readSome(station.out, buf, sizeof buf) : 0;
            if (n > 0) said.append(buf, static_cast<size_t>(n));
            return platform::reapChild(station, false, &status);
        },
        60))
        << said;
    EXPECT_NE(said.find(R"("event":"result")"), std::string::npos) << said;
    for (int fd : {station.in, station.out, station.err}) platform::closeFd(fd);
}

// Locked, the view takes codes and Start/Stop, and nothing that needs the
// engineer: the lock comes off only with the password.
TEST_F(StationWindowTest, TheOperatorLockNeedsTheEngineersPassword) {
    platform::VirtualClock clock;
    platform::ScopedClock scoped(clock);
    app::StationSetup setup;
    setup.program = test::cliPath();
    setup.engineerPassword = platform::HashPassword("line-3 engineer", 1000);
    app::StationWindow w(setup);
    w.show();
    w.lock();
    EXPECT_TRUE(w.locked());
    EXPECT_EQ(w.lockButton()->text().toStdString(), "Unlock...");
    // No image named and none chosen: a locked view does not ask for one.
    std::string why;
    EXPECT_FALSE(w.start(&why));
    EXPECT_NE(why.find("an engineer chooses it"), std::string::npos) << why;
    // Beside a locked view the panel's jobs are refused, with a message.
    std::vector<std::string> said;
    platform::setPopupHook([&](const std::string&, const std::string& message) { said.push_back(message); });
    EXPECT_TRUE(app::RefusedWhileLocked());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("locked"), std::string::npos) << said[0];
    EXPECT_FALSE(w.unlock("line-3"));
    EXPECT_TRUE(w.locked());
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(w.unlock("line-3 engineer"));
    EXPECT_FALSE(w.locked());
    EXPECT_FALSE(app::RefusedWhileLocked());
    EXPECT_EQ(said.size(), 1u);
    platform::setPopupHook(nullptr);
}

// Opened locked by the settings; the password typed key by key into the
// Unlock window. A wrong one: the wait said and counted down, the Unlock
// window not even opened while it runs (the alert instead); five in a row:
// a minute. The right one, once the wait has run, unlocks.
TEST_F(StationWindowTest, TheUnlockWindowWaitsAfterEachWrongPassword) {
    platform::VirtualClock clock;
    platform::ScopedClock scoped(clock);
    const std::string dir = tempPath("unlock-wait");
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/vesk.toml") << "start-locked = true\nengineer-password = \""
                                      << platform::HashPassword("line-3 engineer", 1000) << "\"\n";
    app::StationSetup setup;
    std::string why;
    ASSERT_TRUE(app::StationSetupFrom({"--config", dir + "/vesk.toml"}, &setup, &why)) << why;
    setup.program = test::cliPath();
    app::StationWindow w(setup);
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    EXPECT_TRUE(w.locked());
    EXPECT_EQ(w.lockButton()->text().toStdString(), "Unlock...");
    EXPECT_EQ(w.findChild<QLabel*>("lockState")->text().toStdString(), "LOCKED");

    // Types into the Unlock window, if one opens, key by key (Backspace
    // over a slip included) and Enter; says whether one opened.
    auto typeIntoTheDialog = [&](const std::string& text) {
        bool opened = false;
        QTimer::singleShot(300, [&opened, text] {
            QWidget* dialog = QApplication::activeModalWidget();
            QWidget* field = dialog ? dialog->focusWidget() : nullptr;
            if (!field) return;
            opened = true;
            QTest::keyClicks(field, QString::fromStdString(text) + "x");
            QTest::keyClick(field, Qt::Key_Backspace);
            QTest::keyClick(field, Qt::Key_Return);
        });
        QTest::mouseClick(w.lockButton(), Qt::LeftButton);
        QTest::qWait(400);  // past the window's moment, whether it opened or not
        w.poll();
        return opened;
    };
    auto notice = [&] { return w.noticeText().toStdString(); };
    int alerts = w.alerts();
    for (int n = 1; n <= 5; ++n) {
        ASSERT_TRUE(typeIntoTheDialog("line-3")) << n;
        EXPECT_TRUE(w.locked());
        const long seconds = n < 5 ? n : 60;
        const std::string said = "wrong password: try again in " + std::to_string(seconds) + " s";
        EXPECT_EQ(notice().rfind(said, 0), 0u) << notice();
        EXPECT_EQ(w.waitText(), said);
        EXPECT_EQ(w.alerts(), ++alerts);
        EXPECT_EQ(notice().find("line-3"), std::string::npos) << "what was typed is never shown";
        // Unlock again at once: refused with the alert, no window opens.
        EXPECT_FALSE(typeIntoTheDialog("line-3 engineer")) << n;
        EXPECT_TRUE(w.locked());
        EXPECT_EQ(w.alerts(), ++alerts);
        EXPECT_EQ(notice().rfind(said, 0), 0u) << notice();
        if (n == 5) {
            // Counted down on the clock.
            clock.advance(std::chrono::seconds(30));
            w.poll();
            EXPECT_EQ(notice().rfind("wrong password: try again in 30 s", 0), 0u) << notice();
            clock.advance(std::chrono::seconds(29));
            w.poll();
            EXPECT_EQ(notice().rfind("wrong password: try again in 1 s", 0), 0u) << notice();
            clock.advance(std::chrono::seconds(1));
        } else {
            clock.advance(std::chrono::seconds(seconds));
        }
        w.poll();
        EXPECT_EQ(notice().find("wrong password"), std::string::npos) << notice();
    }
    ASSERT_TRUE(typeIntoTheDialog("line-3 engineer"));
    EXPECT_FALSE(w.locked());
    EXPECT_EQ(w.lockButton()->text().toStdString(), "Lock");
    // Locked again, a wrong password waits a second again.
    w.lock();
    ASSERT_TRUE(typeIntoTheDialog(""));
    EXPECT_EQ(w.waitText(), "wrong password: try again in 1 s");
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(typeIntoTheDialog("line-3 engineer"));
    EXPECT_FALSE(w.locked());
    std::filesystem::remove_all(dir);
}

}  // namespace
