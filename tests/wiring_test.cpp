// The board's reset as fixtures wire it: DTR or RTS, straight or through an
// inverting transistor, a button pressed by hand, or no line at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "jobs/jobs.h"
#include "loader/loader.h"
#include "platform/serial/port_state.h"
#include "jobs/failure_text.h"
#include "jobs/line.h"
#include "tests/support.h"

namespace {

using test::CliRun;
using test::runCli;

// The line changes of a trace, in order: "DTR set", "RTS clear", ...
std::vector<std::string> lineChanges(const std::string& trace) {
    std::vector<std::string> changes;
    std::istringstream in(trace);
    std::string t, what, level;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        if (words >> t >> what >> level && (what == "DTR" || what == "RTS")) changes.push_back(what + " " + level);
    }
    return changes;
}

struct Wiring {
    const char* name;
    std::string port;                 // the simulated board, wired its way
    std::vector<std::string> options;
    std::vector<std::string> changes;  // after the port's opening
    int status;
    const char* says;                 // on standard error
};
VESK_PRINT_BY_NAME(Wiring)

class ResetWiring : public ::testing::TestWithParam<Wiring> {};

TEST_P(ResetWiring, TheChosenLineMovesAndTheBoardAnswers) {
    const Wiring& c = GetParam();
    const std::string trace = test::writeTempFile(std::string("wiring-") + c.name + ".txt", {});
    std::vector<std::string> args = {"reset", "-p", c.port, "--trace", trace};
    args.insert(args.end(), c.options.begin(), c.options.end());
    CliRun r = runCli(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // The port opens holding the board in reset on its wired line (DTR set
    // with the default wiring, and where no line is wired).
    const bool rts = std::find(c.options.begin(), c.options.end(), "rts") != c.options.end();
    const bool inverted = std::find(c.options.begin(), c.options.end(), "--reset-invert") != c.options.end();
    std::vector<std::string> expected = {std::string(rts ? "RTS" : "DTR") + (inverted ? " clear" : " set")};
    expected.insert(expected.end(), c.changes.begin(), c.changes.end());
    EXPECT_EQ(lineChanges(test::readFile(trace)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ResetWiring,
    ::testing::Values(
        Wiring{"Dtr", "sim", {}, {"DTR set", "DTR clear"}, 0, "done: banner received"},
        Wiring{"Rts", "sim:reset=rts", {"--reset-line", "rts"}, {"RTS set", "RTS clear"}, 0, "done: banner received"},
        Wiring{"DtrInverted", "sim:reset=dtr-inverted", {"--reset-invert"}, {"DTR clear", "DTR set"}, 0,
               "done: banner received"},
        Wiring{"RtsInverted", "sim:reset=rts-inverted", {"--reset-line", "rts", "--reset-invert"},
               {"RTS clear", "RTS set"}, 0, "done: banner received"},
        Wiring{"WrongLine", "sim:reset=rts", {}, {"DTR set", "DTR clear"}, 1, "no banner received"},
        Wiring{"Manual", "sim:reset=button", {"--reset", "manual"}, {}, 0, "press the board's reset button"},
        Wiring{"ManualNobodyPresses", "sim", {"--reset", "manual", "--reset-wait", "2"}, {}, 1,
               "press the board's reset button (waiting up to 2 s)"},
        Wiring{"None", "sim:reset=button", {"--reset", "none"}, {}, 0, "done: banner received"}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole download with the reset on RTS, and one with a button pressed for
// every reset (the simulated hand presses when the tool asks).
TEST(ResetWiringJobs, DownloadsWithRtsAndWithAButton) {
    const std::string image = test::writeTempFile("wiring.bin", test::patternImage(70000, 31));
    struct Case {
        std::vector<std::string> args;
    } cases[] = {{{"download", "-p", "sim:reset=rts", "--reset-line", "rts", image}},
                 {{"download", "-p", "sim:reset=rts-inverted", "--reset-line", "rts", "--reset-invert", image}},
                 {{"download", "-p", "sim:reset=button", "--reset", "manual", image}}};
    for (const auto& c : cases) {
        CliRun r = runCli(c.args);
        EXPECT_EQ(r.status, 0) << c.args[2] << r.err;
        EXPECT_NE(r.err.find("done: banks 40 and 41 programmed and verified"), std::string::npos) << r.err;
    }
}

// The terminal lets the board run at start and says so; --hold-reset keeps
// it held.
TEST(ResetWiringTerm, TheTerminalReleasesTheBoard) {
    struct Case {
        std::vector<std::string> options;
        const char* first;
        const char* lastChange;
    } cases[] = {// (With input from a pipe, no Ctrl-T menu is offered.)
                 {{}, "DTR clear: the board runs\n", "DTR clear"},
                 {{"--hold-reset"}, "DTR set: the board is held in reset\n", "DTR set"},
                 {{"--reset-line", "rts", "--reset-invert"}, "RTS set: the board runs", "RTS set"}};
    for (const auto& c : cases) {
        const std::string trace = test::writeTempFile("term-wiring.txt", {});
        std::vector<std::string> args = {"term", "-p", "sim", "--idle", "0.1", "--trace", trace};
        args.insert(args.end(), c.options.begin(), c.options.end());
        CliRun r = runCli(args, "\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.first), std::string::npos) << r.err;
        EXPECT_EQ(lineChanges(test::readFile(trace)).back(), c.lastChange);
    }
}

// On the real clock through a pseudo-terminal, with the board's reset on RTS.
class RtsOnAPty : public test::PortFixture {
protected:
    bool virtualClock() const override { return false; }
};

TEST_F(RtsOnAPty, ADownloadResetsTheBoardThroughRts) {
    sim::Faults f;
    f.reset = sim::ResetWiring::Rts;
    auto board = std::make_shared<sim::SimTarget>(f);
    test::PtyBoard pty(board, 115200);
    loader::ResetWiring w;
    w.line = loader::ResetWiring::Line::Rts;
    // The wiring goes with the line it is opened with.
    ASSERT_GE(jobs::OpenPort(1, pty.slave(), 115200, w), 0);
    const auto image = test::patternImage(3000, 32);
    jobs::Job job;
    job.port = 1;
    const jobs::Result r = jobs::DownloadImage(job, image.data(), static_cast<long>(image.size()));
    EXPECT_TRUE(r.ok()) << jobs::StepName(r.step) << " of bank " << std::hex << int(r.bank);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), board->bank(0x40).begin()));
    EXPECT_GE(board->resets(), 5);
}

}  // namespace

namespace {

// A failure is explained with the wiring of its own line, as it was when
// the check failed, whatever line is opened after it.
class WiringOfTheFailure : public test::PortFixture {};

TEST_F(WiringOfTheFailure, IsTheLinesAtTheTimeOfTheCheck) {
    loader::ResetWiring rts;
    rts.line = loader::ResetWiring::Line::Rts;
    rts.inverted = true;
    openWith(script_);  // a target that never answers
    jobs::ConfigurePort(1, rts);
    ASSERT_EQ(f_DL_RESET(), 1);
    const loader::Failure failed = loader::LastFailure();
    jobs::ConfigurePort(1, {});  // the port opened again, plainly wired
    EXPECT_EQ(jobs::explain(failed).sent, "a reset pulse on RTS (inverted), then \"\\r\"");
}

// The wiring is the open line's: a port closed and opened again without one
// is plainly wired, and its reset moves DTR, whatever the line before it.
TEST_F(WiringOfTheFailure, GoesWithTheLineThatWasGivenIt) {
    loader::ResetWiring rts;
    rts.line = loader::ResetWiring::Line::Rts;
    openWith(script_);
    jobs::ConfigurePort(1, rts);
    EXPECT_EQ(loader::PortWiring(1).line, loader::ResetWiring::Line::Rts);
    CloseCom(1);
    openWith(script_);
    EXPECT_EQ(loader::PortWiring(1).line, loader::ResetWiring::Line::Dtr);
    ASSERT_EQ(f_DL_RESET(), 1);  // no banner from this target; the pulse is what counts
    EXPECT_NE(test::hostWire(line()).find("<DTR+>"), std::string::npos) << test::hostWire(line());
}

}  // namespace
