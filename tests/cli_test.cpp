// vesk-cli as a user runs it: a separate process, its exit status, standard
// output and standard error. The simulated target runs on a virtual clock
// here, except for the real-clock runs through a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/mac_address.h"
#include "cli/step_tracker.h"
#include "tests/support.h"

namespace {

using test::CliRun;
using test::runCli;

std::string image(size_t size) {
    return test::writeTempFile("cli-" + std::to_string(size) + ".bin", test::patternImage(size));
}

TEST(Cli, DownloadTwoBanksIntoTheSimulatedTarget) {
    CliRun r = runCli({"download", "--port", "sim", image(70000)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("BIN File Used Two Banks\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("Bank 41 Download Finished\r\nRestart the program\r\n"), std::string::npos);
    // In a pipe, progress is a line every 10 % for each bank.
    EXPECT_NE(r.err.find("Bank 40: 100% (65536/65536 B)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Bank 41: 0% (0/4464 B)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Bank 41: 100% (4464/4464 B)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("port sim at 115200 baud\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("done: banks 40 and 41 programmed and verified"), std::string::npos) << r.err;
}

struct FailCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // part of standard error
};
VESK_PRINT_BY_NAME(FailCase)

class CliFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(CliFailure, ExitStatusAndOneLineReason) {
    CliRun r = runCli(GetParam().args);
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
    EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliFailure,
    ::testing::Values(
        FailCase{"CrcFails", {"download", "--port", "sim:wrongcrc", image(1000)}, 1,
                 "failed: CRC check of bank 40\n"},
        FailCase{"SecondBankErase", {"download", "--port", "sim:silent=13", image(70000)}, 1,
                 "failed: erase of bank 41\n"},
        FailCase{"NoBanner", {"mac", "--port", "sim:nobanner", "00:11:22:33:44:55"}, 1,
                 "failed: initial reset of bank 45\n"},
        FailCase{"MissingFile", {"download", "--port", "sim", "/nonexistent/x.bin"}, 2, "not found"},
        FailCase{"EmptyFile", {"download", "--port", "sim", image(0)}, 2, "empty"},
        FailCase{"TooLarge", {"download", "--port", "sim", image(131073)}, 2, "131073 bytes"},
        FailCase{"Directory", {"download", "--port", "sim", "/tmp"}, 2, "not a regular file"},
        FailCase{"NoSuchDevice", {"download", "--port", "/dev/nonexistent-tty", image(10)}, 2,
                 "cannot open port"},
        FailCase{"BadSimOption", {"reset", "--port", "sim:bogus"}, 2, "unknown simulated"},
        FailCase{"BadMac", {"mac", "--port", "sim", "00:11:22:33:44"}, 2, "not a MAC address"},
        FailCase{"BadBaud", {"reset", "--baud", "-5"}, 2, "baud"},
        FailCase{"UnknownCommand", {"flash"}, 2, ""},
        FailCase{"MissingImage", {"download"}, 2, "IMAGE"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed step says what was sent, what came back, what was expected and,
// where one is likely, why.
struct ExplainCase {
    const char* name;
    std::string port;
    std::vector<std::string> lines;  // each must appear in standard error
};
VESK_PRINT_BY_NAME(ExplainCase)

class CliExplains : public ::testing::TestWithParam<ExplainCase> {};

TEST_P(CliExplains, WhatWasSentReceivedAndExpected) {
    CliRun r = runCli({"download", "--port", GetParam().port, image(1000)});
    EXPECT_EQ(r.status, 1) << r.err;
    for (const auto& l : GetParam().lines) EXPECT_NE(r.err.find(l), std::string::npos) << l << "\n" << r.err;
    // The same in the JSON result.
    CliRun j = runCli({"download", "--json", "--port", GetParam().port, image(1000)});
    auto last = j.out.substr(j.out.rfind('{'));
    QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(last)).object();
    EXPECT_EQ(o["event"].toString(), "result") << j.out;
    EXPECT_FALSE(o["sent"].toString().isEmpty()) << last;
    EXPECT_FALSE(o["expected"].toString().isEmpty()) << last;
    EXPECT_FALSE(o["hint"].toString().isEmpty()) << last;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CliExplains,
    ::testing::Values(
        ExplainCase{"NoBanner", "sim:nobanner",
                    {"failed: initial reset of bank 40", "sent:     a reset pulse on DTR, then \"\\r\"",
                     "received: nothing", "hint: no answer: is the target powered"}},
        ExplainCase{"StrayByte", "sim:stray",
                    {"received: \"\\x00\\r\\n\\r\\nDS", "...\"\n", "hint: no banner"}},
        ExplainCase{"WrongEcho", "sim:badecho",
                    {"failed: erase of bank 40", "sent:     \"Z40\"", "received: \"z40\"",
                     "expected: the echo \"Z40\"", "hint: the echo differs"}},
        ExplainCase{"NoQuestion", "sim:noask",
                    {"failed: erase of bank 40", "sent:     \"Z40\\r\"",
                     "received: \"Z40\\r\\nZap 40 Y/N: \"", "expected: '?'"}},
        ExplainCase{"WrongCrc", "sim:wrongcrc",
                    {"failed: CRC check of bank 40", "sent:     \"C 0 3E7\\x00\\r\"",
                     "hint: CRC differs: target"}},
        ExplainCase{"Silence", "sim:silent=5",
                    {"failed: select of bank 40", "sent:     \"B40\"", "received: nothing",
                     "expected: the echo \"B40\"", "hint: no answer"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Cli, BusyPortIsASetupError) {
    std::string slave;
    int master = test::openPty(&slave);
    int holder = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    CliRun r = runCli({"reset", "--port", slave});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
    close(holder);
    close(master);
}

TEST(Cli, JsonLinesParseBack) {
    CliRun r = runCli({"download", "--json", "--port", "sim", image(1000)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int steps = 0, progress = 0, restarts = 0;
    QJsonObject last, lastProgress;
    while (std::getline(lines, line)) {
        QJsonParseError err{};
        auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &err);
        ASSERT_EQ(err.error, QJsonParseError::NoError) << line;
        last = doc.object();
        QString ev = last["event"].toString();
        if (ev == "step") {
            ++steps;
            EXPECT_EQ(last["outcome"].toString(), "ok");
            EXPECT_EQ(last["bank"].toString(), "40");
        }
        if (ev == "progress") {
            ++progress;
            lastProgress = last;
            EXPECT_EQ(last["bank"].toString(), "40");
            EXPECT_EQ(last["size"].toInt(), 1000);
        }
        if (ev == "restart") ++restarts;
    }
    EXPECT_EQ(steps, 9);
    EXPECT_GE(progress, 5);
    EXPECT_EQ(lastProgress["bytes"].toInt(), 1000);
    EXPECT_EQ(lastProgress["percent"].toInt(), 100);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(last["event"].toString(), "result");
    EXPECT_TRUE(last["ok"].toBool());
    EXPECT_EQ(last["exit"].toInt(), 0);
}

TEST(Cli, TraceRecordsBothDirectionsAndDtr) {
    std::string trace = test::writeTempFile("trace.txt", {});
    CliRun r = runCli({"mac", "--port", "sim", "--trace", trace, "0a-0b-0c-0d-0e-0f"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream f(trace);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string t = ss.str();
    EXPECT_NE(t.find("DTR set"), std::string::npos);
    EXPECT_NE(t.find("DTR clear"), std::string::npos);
    EXPECT_NE(t.find("-> 0A\n"), std::string::npos);     // a MAC byte out
    EXPECT_NE(t.find("<- 0D 0A 0D 0A 44 53"), std::string::npos);  // the banner in
}

// Real clock through a pseudo-terminal: the test is the target.
class PtyPeer {
public:
    PtyPeer() {
        master_ = test::openPty(&slave_);
        // Keep a handle on the slave so the master never sees a hang-up
        // between the tool's openings.
        keep_ = open(slave_.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        tcgetattr(keep_, &t);
        cfmakeraw(&t);
        tcsetattr(keep_, TCSANOW, &t);
    }
    ~PtyPeer() {
        close(keep_);
        close(master_);
    }
    // Reads until `until` has been seen (or 10 s pass).
    std::string readUntil(const std::string& until) {
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char b[256];
            ssize_t n = read(master_, b, sizeof b);
            if (n > 0) got.append(b, static_cast<size_t>(n));
        }
        return got;
    }
    void write(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), (ssize_t)s.size()); }
    const std::string& slave() const { return slave_; }

private:
    int master_, keep_;
    std::string slave_;
};

TEST(CliRealClock, TerminalThroughAPseudoTerminal) {
    PtyPeer peer;
    std::string seen;
    CliRun r = runCli({"term", "--port", peer.slave()}, "Z40\nB41\n", false, [&] {
        seen = peer.readUntil("B41\r");
        peer.write("Z40 echoed\r\n");
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(seen, "Z40\rB41\r");
    EXPECT_NE(r.out.find("Z40 echoed\r\n"), std::string::npos) << r.out;
}

TEST(CliRealClock, ResetShowsTheBannerFromAPseudoTerminal) {
    PtyPeer peer;
    std::string seen;
    CliRun r = runCli({"reset", "--port", peer.slave()}, "", false, [&] {
        seen = peer.readUntil("\r");
        peer.write(sim::SimTarget::banner());
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(seen, "\r");
    EXPECT_NE(r.out.find(sim::SimTarget::banner()), std::string::npos);
}

TEST(CliRealClock, ResetAgainstTheBuiltInTarget) {
    CliRun r = runCli({"reset", "--port", "sim"}, "", false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\r\n\r\nDS"), std::string::npos);
}

TEST(Cli, PortsListsTheTableEntries) {
    setenv("VESK_COM7", "sim", 1);
    CliRun r = runCli({"ports"});
    unsetenv("VESK_COM7");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Serial ports found:"), std::string::npos);
    EXPECT_NE(r.out.find(" 7  sim  (from VESK_COM7)"), std::string::npos) << r.out;
}

// ---- pieces of the command line -------------------------------------------------

TEST(MacParser, GoodAndBadInputs) {
    struct Case {
        const char* text;
        bool ok;
        std::array<uint8_t, 6> mac;
    } cases[] = {
        {"00:11:22:33:44:55", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"aa-BB-cc-DD-ee-FF", true, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"00:11:22:33:44", false, {}},
        {"00:11:22:33:44:55:66", false, {}},
        {"00:11-22:33:44:55", false, {}},
        {"0:11:22:33:44:555", false, {}},
        {"00:11:22:33:44:5g", false, {}},
        {"00 11 22 33 44 55", false, {}},
        {"001122334455", false, {}},
        {"", false, {}},
        {"+0:11:22:33:44:55", false, {}},
    };
    for (const auto& c : cases) {
        auto m = cli::parseMac(c.text);
        EXPECT_EQ(m.has_value(), c.ok) << c.text;
        if (m && c.ok) {
            EXPECT_EQ(*m, c.mac) << c.text;
        }
    }
}

TEST(StepTracker, NamesTheFailedStepOfTheRightBank) {
    struct Case {
        std::vector<std::string> texts;
        std::string failed;
    } cases[] = {
        {{"BIN File Used One Bank\r\n", "Fail\r\n"}, "initial reset of bank 40"},
        {{"Erase Bank 40...", "OK\r\n", "Fail\r\n"}, "reset after erase of bank 40"},
        {{"Erase Bank 40...", "OK\r\n", "Select Bank 40...", "OK\r\nSet Download Mode...",
          "OK\r\nTransmit Data ...", "Fail\r\n"},
         "data transfer and reset of bank 40"},
        {{"Erase Bank 40...", "OK\r\n", "Select Bank 40...", "OK\r\nSet Download Mode...",
          "OK\r\nTransmit Data ...", "OK\r\nSelect Bank ...", "OK\r\nCRC Check ...",
          "OK\r\nReset CPU...", "OK\r\nBank 40 Download Finished\r\n", "Fail\r\n"},
         "initial reset of bank 41"},
        {{"Erase Bank 41...", "Fail\r\n"}, "erase of bank 41"},
    };
    for (const auto& c : cases) {
        cli::StepTracker t(0x40);
        for (const auto& s : c.texts) t.feed(s);
        EXPECT_TRUE(t.failed());
        EXPECT_EQ(t.failedStep(), c.failed);
    }
}

}  // namespace
