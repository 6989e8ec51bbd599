// The station view: the window's tile a port, driven as a line operator
// drives it (codes typed into the scan field key by key, Enter, the Stop
// button), against a real station of simulated boards; what it leaves on
// record, in its logs and in its series' journal is what vesk-cli station
// leaves for the same codes.
#include <gtest/gtest.h>

#include <QApplication>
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
#include "platform/digest/password.h"
#include "platform/os/process.h"
#include "platform/ui/ui.h"
#include "records/store.h"
#include "tests/qt_support.h"
#include "tests/records_support.h"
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
    EXPECT_TRUE(w.unlock("line-3 engineer"));
    EXPECT_FALSE(w.locked());
    EXPECT_FALSE(app::RefusedWhileLocked());
    EXPECT_EQ(said.size(), 1u);
    platform::setPopupHook(nullptr);
}

}  // namespace
