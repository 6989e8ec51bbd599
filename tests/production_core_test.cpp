// The production core under every front end: the same fault run from the
// window and from vesk-cli leaves the same record; the window takes MAC
// addresses from a pool as the command line does; the port model reads the
// same from a job's events as from a worker's JSON.
#include <gtest/gtest.h>

#include <set>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "app/main_panel.h"
#include "app/window_jobs.h"
#include "app/window_settings.h"
#include "cli/json.h"
#include "run/board_run.h"
#include "run/supervisor.h"
#include "run/worker_events.h"
#include "records/store.h"
#include "run/port_state.h"
#include "tests/records_support.h"
#include "report/unit_report.h"
#include "tests/support.h"

namespace {

using records::Board;

std::string tempPath(const std::string& name) {
    const std::string p = ::testing::TempDir() + "/" + name + "-" + std::to_string(getpid());
    std::filesystem::remove_all(p);
    return p;
}

// The window with its settings read from a settings file of the test's own.
class CoreWindow : public test::PanelFixture {
protected:
    void settings(const std::string& toml) {
        const std::string dir = std::string(std::getenv("XDG_CONFIG_HOME")) + "/vesk";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/vesk.toml") << toml;
        std::string why;
        ASSERT_TRUE(LoadWindowSettings(&why)) << why;
    }
    void TearDown() override {
        std::filesystem::remove_all(std::string(std::getenv("XDG_CONFIG_HOME")) + "/vesk");
        std::string ignored;
        LoadWindowSettings(&ignored);
        PanelFixture::TearDown();
    }
    std::vector<Board> records(const std::string& db) {
        std::string why;
        auto store = test::OpenStore(db, &why);
        EXPECT_TRUE(store) << why;
        std::vector<Board> all;
        if (store) {
            EXPECT_TRUE(test::Ok(store->history({}, &all)));
        }
        return all;
    }
};

struct Fault {
    const char* name;
    std::string port;             // the simulated board with its fault
    std::string command;          // download, verify or mac
};
VESK_PRINT_BY_NAME(Fault)

class SameFault : public CoreWindow, public ::testing::WithParamInterface<Fault> {};

// The same fault from the window and from vesk-cli: one board, one record,
// field by field (but for where and when).
TEST_P(SameFault, LeavesTheSameRecordFromEitherFrontEnd) {
    const Fault& f = GetParam();
    const std::string db = tempPath(std::string("same-") + f.name + ".db");
    const std::string image = test::writeTempFile("same.bin", test::patternImage(900, 41));
    settings("db = \"" + db + "\"\nstation = \"bench-7\"\n");
    platform::setEnvironment("VESK_COM1", f.port);
    openPort();
    ASSERT_EQ(cCOMOPEN, 1);
    platform::setFileSelectHook([&](std::string* p) {
        *p = image;
        return 1;
    });
    if (f.command == "mac") {
        const unsigned char mac[] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x09};
        for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, mac[i]);
    }
    commit(f.command == "download" ? PANEL_DOWNLOAD : f.command == "verify" ? PANEL_VERIFY : PANEL_SET_MAC);
    std::vector<std::string> args = {f.command, "-p", f.port, "--db", db, "--station", "bench-7"};
    if (f.command == "mac") args.push_back("02:00:5E:10:00:09");
    else args.push_back(image);
    const test::CliRun r = test::runCli(args);
    EXPECT_EQ(r.status, 1) << r.err;

    const std::vector<Board> all = records(db);
    ASSERT_EQ(all.size(), 2u);
    const Board& window = all[0];
    const Board& cli = all[1];
    for (const auto& [field, a, b] : std::vector<std::tuple<const char*, std::string, std::string>>{
             {"command", window.command, cli.command},       {"station", window.station, cli.station},
             {"device", window.device, cli.device},          {"result", window.result, cli.result},
             {"failed step", window.failedStep, cli.failedStep}, {"bank CRCs", window.bankCrcs, cli.bankCrcs},
             {"sent", window.sent, cli.sent},                {"received", window.received, cli.received},
             {"expected", window.expected, cli.expected},    {"hint", window.hint, cli.hint},
             {"MAC", window.mac, cli.mac},                   {"image", window.imageName, cli.imageName},
             {"format", window.imageFormat, cli.imageFormat}, {"SHA-256", window.imageSha256, cli.imageSha256},
             {"version", window.toolVersion, cli.toolVersion}})
        EXPECT_EQ(a, b) << field;
    EXPECT_EQ(window.imageSize, cli.imageSize);
    EXPECT_NE(window.result, "running");
    EXPECT_FALSE(window.failedStep.empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, SameFault,
                         ::testing::Values(Fault{"CrcDiffers", "sim:wrongcrc", "download"},
                                           Fault{"VerifyDiffers", "sim", "verify"},
                                           Fault{"NoAnswerAtTheErase", "sim:silent=3", "mac"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Set MAC with a pool in the settings: the next address is taken with the
// record, shown in the fields and asked about before it is written.
// A settings file the window cannot take is refused with the file, the line
// and what is wrong with it, so that the user can mend it; the command line
// refuses the same file in the same words (both read it through one
// resolver).
TEST_F(CoreWindow, ABadSettingsFileIsNamedWithItsLine) {
    const std::string dir = std::string(std::getenv("XDG_CONFIG_HOME")) + "/vesk";
    std::filesystem::create_directories(dir);
    const struct {
        const char* toml;
        const char* says;
    } cases[] = {
        {"port = \"sim\"\nbaud = \"fast\n", "vesk.toml line 2"},
        {"# slow\nbaud = 10\n", "vesk.toml line 2: key \"baud\": 10 is out of range"},
        {"port = \"sim\"\n\nreset-line = \"cts\"\n", "vesk.toml line 3"},
        {"base = \"0x\"\n", "vesk.toml line 1"},
        {"mac-pool = \"line3\"\nmac-series = \"line3.series\"\n",
         "a MAC address comes from a pool or a series file, not both (mac-pool and mac-series)"},
        {"tell = \"mes-check 'line 3\"\n", "vesk.toml line 1: key \"tell\": the command has an open ' quote"},
    };
    for (const auto& c : cases) {
        std::ofstream(dir + "/vesk.toml") << c.toml;
        std::string why;
        EXPECT_FALSE(LoadWindowSettings(&why)) << c.toml;
        EXPECT_NE(why.find(c.says), std::string::npos) << c.toml << " gave: " << why;
        const test::CliRun cli = test::runCli({"download", "-p", "sim", "--db", "none", "no-image.bin"});
        EXPECT_EQ(cli.status, 2) << c.toml;
        EXPECT_NE(cli.err.find(c.says), std::string::npos) << c.toml << " gave: " << cli.err;
    }
}

// The plant's systems from the window's settings file: the MES asked before
// a job (a held unit refused, nothing sent), told after it, and the unit
// report in the drop folder, as a station's.
TEST_F(CoreWindow, TheWindowsJobsAskTellAndReportAsAStationsDo) {
    const std::string dir = tempPath("window-plant");
    std::filesystem::create_directories(dir);
    const std::string mes = dir + "/mes.sh";
    std::ofstream(mes) << "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$VESK_SERIAL $VESK_RESULT\" >> \"$0.log\"\n"
                          "case \"$VESK_SERIAL\" in HOLD*) echo \"unit $VESK_SERIAL is held\"; exit 1;; esac\n";
    std::filesystem::permissions(mes, std::filesystem::perms::owner_all);
    const std::string db = dir + "/line.db";
    settings("db = \"" + db + "\"\nstation = \"bench-7\"\nunit-reports = \"" + dir + "/drop\"\nask = \"" + mes +
             " ask\"\ntell = \"" + mes + " tell\"\n");
    const std::string image = test::writeTempFile("window-plant.bin", test::patternImage(2000, 13));
    openPort();
    platform::setFileSelectHook([&](std::string* p) {
        *p = image;
        return 1;
    });
    SetCtrlVal(nMainPanel, PANEL_SERIAL, "HOLD-1");
    board_->clearTranscript();
    commit(PANEL_DOWNLOAD);
    ASSERT_FALSE(popups_.empty());
    EXPECT_NE(popups_.back().second.find("The MES refused the board: unit HOLD-1 is held"), std::string::npos)
        << popups_.back().second;
    EXPECT_EQ(board_->transcript(), "");
    SetCtrlVal(nMainPanel, PANEL_SERIAL, "SN-1");
    commit(PANEL_DOWNLOAD);
    EXPECT_EQ(DownloadSuccess, 1);
    const std::vector<Board> all = records(db);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(test::readFile(mes + ".log"), "ask HOLD-1 \nask SN-1 \ntell SN-1 ok\n");
    const cli::Json report =
        cli::Json::parse(test::readFile(dir + "/drop/" + report::UnitReportName(all[0]) + ".wsjf.json"));
    EXPECT_EQ(report["sn"], "SN-1");
    EXPECT_EQ(report["machineName"], "bench-7");
    // Where the window's board spent its time is on record, as a station's.
    EXPECT_EQ(all[0].stepTimes.rfind("40:reset=", 0), 0u) << all[0].stepTimes;
    ASSERT_FALSE(report["root"]["steps"].empty());
    EXPECT_EQ(report["root"]["steps"][0]["name"], "bank 40");
}

// skip-unchanged in the settings file: the window's Download leaves a bank
// the board holds already, says so in its log, and starts the program.
TEST_F(CoreWindow, DownloadLeavesABankTheBoardHoldsWhenTheSettingsSaySo) {
    const std::string image = test::writeTempFile("window-skip.bin", test::patternImage(2000, 12));
    settings("db = \"none\"\nskip-unchanged = true\n");
    openPort();
    platform::setFileSelectHook([&](std::string* p) {
        *p = image;
        return 1;
    });
    commit(PANEL_DOWNLOAD);
    EXPECT_NE(log().find("Bank 40 Download Finished"), std::string::npos) << log();
    board_->clearTranscript();
    const size_t before = log().size();
    commit(PANEL_DOWNLOAD);
    const std::string second = log().substr(before);
    EXPECT_NE(second.find("Bank 40 unchanged (CRC "), std::string::npos) << second;
    EXPECT_EQ(second.find("Erase Bank"), std::string::npos) << second;
    EXPECT_NE(second.find("Restart the program"), std::string::npos) << second;
    EXPECT_EQ(board_->transcript().find("Z40"), std::string::npos);
    EXPECT_EQ(DownloadSuccess, 1);
}

TEST_F(CoreWindow, SetMacTakesTheNextAddressOfThePool) {
    const std::string db = tempPath("window-pool.db");
    std::string why;
    {
        auto store = test::OpenStore(db, &why);
        ASSERT_TRUE(store) << why;
        ASSERT_TRUE(test::Ok(store->addPool("bench", "02:00:5E:20:00:00", "02:00:5E:20:00:FF", false)));
    }
    settings("db = \"" + db + "\"\nmac-pool = \"bench\"\n");
    openPort();
    commit(PANEL_SET_MAC);
    ASSERT_EQ(confirms_.size(), 1u);
    EXPECT_NE(confirms_[0].second.find("Take the next free address of the pool \"bench\""), std::string::npos)
        << confirms_[0].second;
    EXPECT_EQ(intValue(PANEL_MAC_0 - 5), 0);  // the fields show it
    EXPECT_EQ(board_->bank(0x45)[2], 0x5E);
    // The user says no to the next one: nothing is taken, nothing written,
    // and the next board gets the address the no left free.
    platform::setConfirmHook([](const std::string&, const std::string&) { return 0; });
    board_->clearTranscript();
    commit(PANEL_SET_MAC);
    EXPECT_EQ(board_->transcript(), "");
    const std::vector<Board> all = records(db);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].mac, "02:00:5E:20:00:00");
    EXPECT_EQ(all[0].result, "ok");
    EXPECT_EQ(all[0].pool, "bench");
    platform::setConfirmHook([](const std::string&, const std::string&) { return 1; });
    commit(PANEL_SET_MAC);
    EXPECT_EQ(records(db).back().mac, "02:00:5E:20:00:01");
}

// One port model, whatever feeds it: a worker's JSON lines.
TEST(PortModel, AStationPortThatKeepsFailingSaysSo) {
    run::PortModel m;
    m.label = "sim#2";
    m.station = true;
    const char* lines[] = {
        R"({"event":"station","state":"programming","board":1,"passed":0,"failed":0})",
        R"({"event":"step_failed","bank":64,"step":"erase","step_key":"erase"})",
        R"({"event":"result","ok":false,"exit":1,"reason":"failed: erase of bank 40"})",
        R"({"event":"station","state":"programming","board":2,"passed":0,"failed":1})",
        R"({"event":"step_failed","bank":65,"step":"erase","step_key":"erase"})",
        R"({"event":"result","ok":false,"exit":1,"reason":"failed: erase of bank 41"})",
        R"({"event":"station","state":"programming","board":3,"passed":0,"failed":2})",
        R"({"event":"step_failed","bank":64,"step":"erase","step_key":"erase"})",
        R"({"event":"result","ok":false,"exit":1,"reason":"failed: erase of bank 40"})",
        R"({"event":"station","state":"remove","board":3,"passed":0,"failed":3})",
    };
    for (const char* line : lines) {
        cli::Json e;
        ASSERT_TRUE(cli::parseEvent(line, &e)) << line;
        run::applyEvent(m, e);
    }
    EXPECT_EQ(m.lastBoard, "FAIL: erase of bank 40");
    EXPECT_EQ(m.warning(), "3 failures in a row at erase: check the fixture");
    EXPECT_EQ(m.failedAt.at(run::FailPoint{jobs::Step::Erase, ""}), 3);
    EXPECT_EQ(m.doing(), "take board 3 out");

    // A board stopped by its operator is neither a failure nor a fixture's
    // warning, and rings no bell.
    for (const char* line : {R"({"event":"station","state":"programming","board":4,"passed":0,"failed":3})",
                             R"({"event":"step_failed","bank":64,"step":"data transfer and reset","step_key":"transfer"})",
                             R"({"event":"result","ok":false,"exit":130,"reason":"interrupted"})"}) {
        cli::Json e;
        ASSERT_TRUE(cli::parseEvent(line, &e)) << line;
        const run::Applied a = run::applyEvent(m, e);
        if (a.change == run::Change::BoardEnded) {
            EXPECT_TRUE(a.interrupted);
        }
    }
    EXPECT_EQ(m.lastBoard, "INTERRUPTED at data transfer and reset of bank 40");
    EXPECT_FALSE(m.lastFailed);
    EXPECT_EQ(m.failedAt.count(run::FailPoint{jobs::Step::Transfer, ""}), 0u);
    EXPECT_EQ(m.warning(), "3 failures in a row at erase: check the fixture");
    cli::Json low;
    ASSERT_TRUE(cli::parseEvent(R"({"event":"pool_low","reason":"the MAC address pool \"line\" is running low: 2 addresses free"})", &low));
    EXPECT_EQ(run::applyEvent(m, low).change, run::Change::PoolLow);
    EXPECT_EQ(m.poolLow, "the MAC address pool \"line\" is running low: 2 addresses free");
}

// A step is known again by its key, never by its name: steps of the same
// name ("select" while programming and while verifying) stay apart, and an
// event whose key names no step changes nothing.
TEST(PortModel, KnowsAStepByItsKey) {
    std::set<std::string> keys;
    for (int i = 0; i <= static_cast<int>(jobs::Step::Banner); ++i) {
        const auto step = static_cast<jobs::Step>(i);
        jobs::Step back;
        ASSERT_TRUE(jobs::StepFromKey(jobs::StepKey(step), &back)) << jobs::StepKey(step);
        EXPECT_EQ(back, step);
        EXPECT_TRUE(keys.insert(jobs::StepKey(step)).second) << jobs::StepKey(step);
    }
    run::PortModel m;
    cli::Json e;
    ASSERT_TRUE(cli::parseEvent(R"({"event":"step_failed","bank":64,"step":"select","step_key":"verify_select"})", &e));
    EXPECT_EQ(run::applyEvent(m, e).change, run::Change::Step);
    EXPECT_EQ(m.failedStep, jobs::Step::VerifySelect);
    EXPECT_EQ(m.failure(), "select of bank 40");
    ASSERT_TRUE(cli::parseEvent(R"({"event":"step","bank":65,"step":"erase"})", &e));
    EXPECT_EQ(run::applyEvent(m, e).change, run::Change::None);
    EXPECT_EQ(m.bank, 0x40u);
}

// A run's figures over its ports: every port's boards counted once, and
// failures by the step's words (a step of one name at any bank is one
// line), most first.
TEST(PortModel, AShiftSumsItsPortsUp) {
    std::vector<run::PortModel> ports(2);
    auto board = [](run::PortModel& m, const char* stepKey, bool ok) {
        const int passed = m.passed(), failed = m.failed();
        for (const std::string& line :
             {std::string(R"({"event":"station","state":"programming","board":1,"passed":)") + std::to_string(passed) +
                  ",\"failed\":" + std::to_string(failed) + "}",
              std::string(R"({"event":"step_failed","bank":64,"step":"-","step_key":")") + stepKey + "\"}",
              std::string(R"({"event":"result","ok":)") + (ok ? "true" : "false") + ",\"exit\":" + (ok ? "0" : "1") + "}",
              std::string(R"({"event":"station","state":"remove","board":1,"passed":)") + std::to_string(passed + ok) +
                  ",\"failed\":" + std::to_string(failed + !ok) + "}"}) {
            cli::Json e;
            ASSERT_TRUE(cli::parseEvent(line, &e)) << line;
            run::applyEvent(m, e);
        }
    };
    EXPECT_FALSE(run::ShiftOf(ports).yield());
    board(ports[0], "erase", false);
    board(ports[1], "erase", false);
    board(ports[1], "select", false);
    board(ports[0], "verify_select", false);
    board(ports[0], "crc_check", false);
    board(ports[0], "erase", true);
    const run::Shift shift = run::ShiftOf(ports);
    EXPECT_EQ(shift.passed, 1);
    EXPECT_EQ(shift.failed, 5);
    EXPECT_DOUBLE_EQ(*shift.yield(), 1.0 / 6);
    EXPECT_EQ(shift.failures, (std::vector<std::pair<std::string, int>>{{"erase", 2}, {"select", 2}, {"CRC check", 1}}));
}

// The supervisor with no terminal at all: two station workers on simulated
// fixtures, codes fed as a scanner sends them, and what the supervisor
// tells read as typed notices and events. Each code goes to the port that
// waits for it; a double read, an "@" that names no port and the code after
// it are refused with their reasons; both boards pass on record.
TEST(Supervisor, RoutesScannedCodesAndTellsItsFrontEndInTypes) {
    using Kind = run::CodeNotice::Kind;
    const std::string db = tempPath("supervisor.db");
    const std::string image = test::writeTempFile("supervisor.bin", test::patternImage(1500, 9));
    struct Seen : run::SupervisorObserver {
        std::vector<run::CodeNotice> notices;
        std::vector<std::pair<size_t, bool>> boards;  // port, passed
        std::set<size_t> waited;                      // ports that have waited for a code
        void code(const run::CodeNotice& n) override { notices.push_back(n); }
        void event(size_t port, const nlohmann::ordered_json& e, const run::Applied& a) override {
            if (a.change == run::Change::BoardEnded) boards.push_back({port, a.ok});
            if (e.value("event", "") == "station" && e.value("state", "") == "key") waited.insert(port);
        }
        bool saw(Kind kind, const std::string& reasonOrCode, int port = -1) const {
            for (const auto& n : notices)
                if (n.kind == kind && (n.reason == reasonOrCode || n.code == reasonOrCode) && (port < 0 || n.port == port))
                    return true;
            return false;
        }
    } seen;
    std::vector<run::WorkerStart> starts;
    for (const char* label : {"sim#1", "sim#2"}) {  // each its own simulated board, as the command line names them
        run::WorkerStart w;
        w.label = label;
        w.program = test::cliPath();
        w.args = {"station", "--json", "-p", "sim:swap=600", "--next", "key", "--db", db, "--", image};
        w.env = {{"VESK_STATION_WORKER", std::to_string(getpid())}, {"VESK_TEST_VIRTUAL_CLOCK", "1"},
                 {"VESK_PORT_LABEL", label}};
        starts.push_back(w);
    }
    // What the scanner sends, each once what comes before it has been seen.
    struct Scan {
        std::string line;
        std::function<bool()> when;
    };
    // Once both ports wait, the first said to wait takes the first code and
    // the other the second (it has waited longer than the first, which
    // waits again once its board is done).
    auto first = [&] {
        for (const auto& n : seen.notices)
            if (n.kind == Kind::Next) return n.port;
        return -1;
    };
    const std::vector<Scan> scans = {
        {"C1\n", [&] { return first() >= 0 && seen.waited.size() == 2; }},
        {"C1\n", [&] { return seen.saw(Kind::Taken, "C1", first()); }},
        {"@9\n", [&] { return seen.saw(Kind::Refused, "in progress"); }},
        {"X9\n", [&] { return seen.saw(Kind::Refused, "no such port"); }},
        {"C2\n", [&] { return seen.saw(Kind::Refused, "after a refused @") && seen.saw(Kind::Next, "", 1 - first()); }},
    };
    size_t sent = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    run::SupervisorOptions o;
    o.station = true;
    o.scanning = true;
    o.input = [&](std::string* text) {
        if (sent < scans.size() && scans[sent].when()) *text += scans[sent++].line;
        // The input ends once both boards are done.
        return sent < scans.size() || seen.boards.size() < 2;
    };
    o.stopRequests = [&] { return std::chrono::steady_clock::now() > giveUp ? 2 : 0; };
    run::Supervisor supervisor(o, starts, seen);
    supervisor.run();

    EXPECT_EQ(sent, scans.size());
    ASSERT_GE(first(), 0);
    EXPECT_TRUE(seen.saw(Kind::Taken, "C1", first()));
    EXPECT_TRUE(seen.saw(Kind::Taken, "C2", 1 - first()));
    EXPECT_TRUE(seen.saw(Kind::Refused, "X9"));
    ASSERT_EQ(seen.boards.size(), 2u);
    for (const auto& [port, ok] : seen.boards) EXPECT_TRUE(ok) << port;
    for (size_t i = 0; i < supervisor.size(); ++i) {
        EXPECT_EQ(supervisor.model(i).passed(), 1) << supervisor.model(i).label;
        EXPECT_TRUE(supervisor.model(i).ended);
        EXPECT_FALSE(supervisor.model(i).hung);
    }
    std::string why;
    auto store = test::OpenStore(db, &why);
    ASSERT_TRUE(store) << why;
    std::vector<Board> boards;
    records::Query q;
    ASSERT_TRUE(test::Ok(store->history(q, &boards)));
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[0].serial + boards[1].serial, "C1C2");
}

// Whatever front end gives a board's serial number (the window's field, a
// script), the production core refuses one that cannot be, before any
// record is written or anything sent; a good one is on the record.
TEST(BoardRun, ASerialThatCannotBeIsRefusedBeforeTheRecord) {
    const std::string db = tempPath("board-run-serial.db");
    std::string why;
    auto store = test::OpenStore(db, &why);
    ASSERT_TRUE(store) << why;
    for (const std::string& serial : {std::string("SN-1\x1b[2J"), std::string(101, 'S'), std::string("SN-9")}) {
        run::BoardRun board;
        run::BoardRun::Start start;
        start.place = {"line-a", "sim", "sim", ""};
        start.command = "download";
        start.serial = serial;
        const run::Verdict v = board.begin(store.get(), start, nullptr);
        if (serial == "SN-9") {
            EXPECT_TRUE(v.ok()) << v.why;
        } else {
            EXPECT_FALSE(v.ok());
            EXPECT_NE(v.why.find("the board's serial number is refused: a serial number"), std::string::npos) << v.why;
        }
    }
    std::vector<Board> boards;
    ASSERT_TRUE(test::Ok(store->history({}, &boards)));
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].serial, "SN-9");
}

// A port that refused its code keeps its place: its board is still in the
// fixture, so the code scanned next (the board's right one) is for it, not
// for the port that waited after it.
TEST(Supervisor, APortThatRefusedItsCodeIsTheNextCodesPort) {
    using Kind = run::CodeNotice::Kind;
    const std::string dir = tempPath("routing-refused-keeps-place");
    const std::string db = dir + "/records.db";
    ASSERT_TRUE(test::ReleaseJob(db, dir, "kept", "SN-[0-9]+", 600));
    struct Seen : run::SupervisorObserver {
        std::vector<run::CodeNotice> notices;
        void code(const run::CodeNotice& n) override { notices.push_back(n); }
        void event(size_t, const nlohmann::ordered_json&, const run::Applied&) override {}
        int portOf(Kind kind, const std::string& code) const {
            for (const auto& n : notices)
                if (n.kind == kind && n.code == code) return n.port;
            return -2;
        }
    } seen;
    std::vector<run::WorkerStart> starts;
    for (int i = 0; i < 3; ++i) {
        run::WorkerStart w;
        w.label = "sim#" + std::to_string(i + 1);
        w.program = test::cliPath();
        w.args = {"station", "--json", "-p", "sim", "--next", "key", "--job", "kept", "--db", db};
        w.env = {{"VESK_STATION_WORKER", std::to_string(getpid())}, {"VESK_TEST_VIRTUAL_CLOCK", "1"},
                 {"VESK_PORT_LABEL", w.label}};
        starts.push_back(w);
    }
    const std::vector<std::string> lines = {"BAD-1", "SN-1", "SN-2"};
    size_t sent = 0;
    std::unique_ptr<run::Supervisor> supervisor;
    // Each line once every port waits again and the next code's port is
    // said after the line before was dealt with (the refusal, the board).
    size_t dealtWith = 0;  // notices up to the last line's outcome
    auto settled = [&] {
        for (size_t i = 0; i < supervisor->size(); ++i) {
            const run::PortModel& m = supervisor->model(i);
            if (m.ended || !m.hasState || m.state.kind != run::StationState::Kind::Key) return false;
        }
        if (sent == 0) return true;
        if (dealtWith == 0) {
            for (size_t i = 0; i < seen.notices.size(); ++i)
                if (seen.notices[i].code == lines[sent - 1] && seen.notices[i].kind != Kind::Taken) dealtWith = i + 1;
            if (sent > 1 && dealtWith == 0 && seen.portOf(Kind::Taken, lines[sent - 1]) != -2) {
                // A good code: dealt with once its port waits again (above).
                dealtWith = seen.notices.size();
            }
            if (dealtWith == 0) return false;
        }
        for (size_t i = dealtWith; i < seen.notices.size(); ++i)
            if (seen.notices[i].kind == Kind::Next) return true;
        return false;
    };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    run::SupervisorOptions o;
    o.station = true;
    o.scanning = true;
    o.input = [&](std::string* text) {
        if (sent < lines.size() && settled()) *text += lines[sent++] + "\n", dealtWith = 0;
        return sent < lines.size() || !settled();
    };
    o.stopRequests = [&] { return std::chrono::steady_clock::now() > giveUp ? 2 : 0; };
    supervisor = std::make_unique<run::Supervisor>(o, starts, seen);
    supervisor->run();
    const int refusedOn = seen.portOf(Kind::Worker, "BAD-1");
    ASSERT_GE(refusedOn, 0);
    EXPECT_EQ(seen.portOf(Kind::Taken, "SN-1"), refusedOn) << "the code after a refused one goes to its port";
    EXPECT_NE(seen.portOf(Kind::Taken, "SN-2"), refusedOn);
}

// The scanner's routing as a property: for sequences of codes drawn from a
// fixed seed (good codes, codes the job's pattern refuses, codes that passed
// before, double reads, "@N", Enter alone, a code too long for a serial
// number; sent at once, while a port programs, or while the station
// starts), fed to the supervisor with two or three station workers on
// simulated fixtures on the virtual clock:
// - every code is taken or refused with a notice, and every code taken
//   ends on record, refused by its port, or said lost: none vanishes;
// - no board is programmed twice;
// - a good code sent while some port waits (no "@" before it) is taken,
//   and at the end each port, whatever it refused, takes a good code.
TEST(Supervisor, EveryWaitingPortIsOfferedTheNextGoodCodeAndNoneIsLost) {
    using Kind = run::CodeNotice::Kind;
    const std::string dir = tempPath("routing-property");
    const std::string db = dir + "/records.db";
    ASSERT_TRUE(test::ReleaseJob(db, dir, "routed", "SN-[0-9]+", 600));

    struct Seen : run::SupervisorObserver {
        std::vector<run::CodeNotice> notices;
        std::map<std::string, int> boards;  // serial -> boards that ended with it
        std::map<size_t, std::string> inFlight;  // port -> the code it took, until its board ends or it refuses it
        void code(const run::CodeNotice& n) override {
            notices.push_back(n);
            const size_t port = static_cast<size_t>(n.port);
            if (n.kind == Kind::Taken) inFlight[port] = n.code;
            if ((n.kind == Kind::Worker || n.kind == Kind::Dropped) && inFlight.count(port) && inFlight[port] == n.code)
                inFlight.erase(port);
        }
        void event(size_t port, const nlohmann::ordered_json&, const run::Applied& a) override {
            if (a.change != run::Change::BoardEnded || a.notProgrammed || !inFlight.count(port)) return;
            ++boards[inFlight[port]];
            inFlight.erase(port);
        }
        int count(Kind kind, const std::string& code) const {
            return static_cast<int>(std::count_if(notices.begin(), notices.end(), [&](const run::CodeNotice& n) {
                return n.kind == kind && n.code == code;
            }));
        }
    };
    enum class Draw { Good, Bad, Passed, Double, At, Enter, Long };
    std::mt19937 random(20270103);
    int fresh = 0;
    const int sequences = 40;
    for (int sequence = 0; sequence < sequences; ++sequence) {
        SCOPED_TRACE("sequence " + std::to_string(sequence));
        const size_t portCount = 2 + static_cast<size_t>(sequence % 2);
        std::vector<run::WorkerStart> starts;
        for (size_t i = 0; i < portCount; ++i) {
            run::WorkerStart w;
            w.label = "sim#" + std::to_string(i + 1);
            w.program = test::cliPath();
            w.args = {"station", "--json", "-p", "sim", "--next", "key", "--job", "routed", "--db", db};
            w.env = {{"VESK_STATION_WORKER", std::to_string(getpid())}, {"VESK_TEST_VIRTUAL_CLOCK", "1"},
                     {"VESK_PORT_LABEL", w.label}};
            starts.push_back(w);
        }
        // The sequence: each line, and whether it waits until every port
        // has settled (no code in flight, each waiting for a code).
        struct Step {
            std::string line;
            bool settled;
            bool mustBeTaken = false;
        };
        std::vector<Step> steps;
        std::vector<std::string> passedCodes;
        // An "@" that names no port has the next code refused too (Enter
        // alone is no code); one that names a port ends that.
        bool badAt = false;
        auto follows = [&](const std::string& line) {
            if (!line.empty() && line[0] == '@') badAt = std::stoul(line.substr(1)) > portCount;
            else if (!line.empty()) badAt = false;
        };
        const int length = 8 + static_cast<int>(random() % 8);
        for (int i = 0; i < length; ++i) {
            const Draw d = static_cast<Draw>(random() % 7);
            // The first step of some sequences comes while the station starts.
            const bool settled = !(i == 0 && sequence % 3 == 0) && random() % 3 != 0;
            std::string line;
            switch (d) {
                case Draw::Good: line = "SN-" + std::to_string(++fresh); break;
                case Draw::Bad: line = "BAD-" + std::to_string(++fresh); break;
                case Draw::Passed: line = passedCodes.empty() ? "SN-" + std::to_string(++fresh) : passedCodes[random() % passedCodes.size()]; break;
                case Draw::Double: line = steps.empty() ? "SN-" + std::to_string(++fresh) : steps.back().line; break;
                case Draw::At: line = "@" + std::to_string(1 + random() % (portCount + 1)); break;  // one names no port
                case Draw::Enter: line = ""; break;
                case Draw::Long: line = "SN-" + std::string(200 + random() % 30000, '4'); break;
            }
            if (d == Draw::Good) passedCodes.push_back(line);
            // A good code for a waiting port, unless an "@" chose the port or refused it.
            const bool afterAt = !steps.empty() && !steps.back().line.empty() && steps.back().line[0] == '@';
            steps.push_back({line, settled, d == Draw::Good && settled && !afterAt && !badAt});
            follows(line);
            if (d == Draw::Double) steps.push_back({line, false}), follows(line);  // the second read at once
        }
        // At the end, each port takes a good code, whatever it refused before.
        if (badAt) steps.push_back({"SN-" + std::to_string(++fresh), true});
        for (size_t i = 0; i < portCount; ++i) steps.push_back({"SN-" + std::to_string(++fresh), true, true});

        Seen seen;
        std::map<std::string, int> fed;
        size_t sent = 0;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::unique_ptr<run::Supervisor> supervisor;
        auto settled = [&] {
            if (!seen.inFlight.empty()) return false;
            for (size_t i = 0; i < supervisor->size(); ++i) {
                const run::PortModel& m = supervisor->model(i);
                if (m.ended || !m.hasState || m.state.kind != run::StationState::Kind::Key) return false;
            }
            return true;
        };
        run::SupervisorOptions o;
        o.station = true;
        o.scanning = true;
        std::vector<std::string> notTaken;
        o.input = [&](std::string* text) {
            if (sent > 0 && steps[sent - 1].mustBeTaken && seen.count(Kind::Refused, steps[sent - 1].line) > 0)
                notTaken.push_back(steps[sent - 1].line);
            if (sent < steps.size() && (!steps[sent].settled || settled())) {
                ++fed[steps[sent].line];
                *text += steps[sent++].line + "\n";
            }
            return sent < steps.size() || !settled();
        };
        o.stopRequests = [&] { return std::chrono::steady_clock::now() > giveUp ? 2 : 0; };
        supervisor = std::make_unique<run::Supervisor>(o, starts, seen);
        supervisor->run();

        ASSERT_EQ(sent, steps.size());
        std::string said;
        for (const auto& n : seen.notices)
            said += std::to_string(static_cast<int>(n.kind)) + " " + std::to_string(n.port) + " " + n.code.substr(0, 12) + ": " + n.text.substr(0, 150) + "\n";
        EXPECT_TRUE(notTaken.empty()) << notTaken.front() << "\n" << said;
        for (const auto& [line, times] : fed) {
            std::string code = line;
            while (!code.empty() && code.back() == ' ') code.pop_back();
            if (!code.empty() && code[0] == '@') continue;
            if (code.size() > 100) code = code.substr(0, 100) + "... (" + std::to_string(code.size()) + " characters)";
            // Taken or refused, each time it came.
            EXPECT_EQ(seen.count(Kind::Taken, code) + seen.count(Kind::Refused, code), times) << code;
            // Each time taken: on a board, refused by its port, or said lost.
            const int boards = seen.boards.count(code) ? seen.boards.at(code) : 0;
            EXPECT_EQ(seen.count(Kind::Taken, code), boards + seen.count(Kind::Worker, code) + seen.count(Kind::Dropped, code))
                << code;
            EXPECT_LE(boards, 1) << code << " programmed twice";
        }
        for (size_t i = 0; i < supervisor->size(); ++i) {
            EXPECT_FALSE(supervisor->model(i).hung) << supervisor->model(i).label;
            EXPECT_EQ(supervisor->model(i).exit, 0) << supervisor->model(i).label << ": " << supervisor->model(i).reason;
        }
    }
    // No board twice on record either, across every sequence.
    std::string why;
    auto store = test::OpenStore(db, &why);
    ASSERT_TRUE(store) << why;
    std::vector<Board> boards;
    records::Query all;
    all.limit = 0;
    ASSERT_TRUE(test::Ok(store->history(all, &boards)));
    std::set<std::string> serials;
    for (const auto& b : boards) {
        EXPECT_EQ(b.result, "ok") << b.serial;
        EXPECT_TRUE(serials.insert(b.serial).second) << b.serial << " programmed twice";
        EXPECT_EQ(b.serial.rfind("SN-", 0), 0u) << b.serial;
    }
    EXPECT_GE(serials.size(), static_cast<size_t>(2 * sequences));
}

}  // namespace
