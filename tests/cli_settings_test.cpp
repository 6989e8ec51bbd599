// The command line for everyday use: a settings file, finding the board,
// retries on a flaky line, and the rough edges a new user found.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/json.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "tests/support.h"

namespace {

using test::CliRun;
using test::runCli;

// Runs vesk-cli with chosen settings, ports and faults, then checks its exit status, standard
// output and standard error. Settings tests write a file into a fresh folder and read back what
// took effect, or the refusal that names the line. Board-finding tests put simulated boards behind
// pseudo-terminals and pass them on through VESK_COM variables, while retry tests inject faults by
// the simulated port's options. Environment variables and the working folder belong to the whole
// test process and reach the program from there, so whatever a test changes must be undone before
// another runs.
std::string folder(const std::string& name) {
    const std::string d = ::testing::TempDir() + "/vesk-settings-" + std::to_string(getpid()) + "-" + name;
    // Cleared before it is made, as an earlier process may have had the same id and left files
    // here.
    const std::string cmd = "rm -rf '" + d + "' && mkdir -p '" + d + "'";
    // ADD_FAILURE rather than an ASSERT: a fatal assertion needs a function that returns void.
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    return d;
}

// The value and the source `vesk-cli config --json` gives for a key.
std::pair<std::string, std::string> effective(const CliRun& r, const std::string& key) {
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        cli::Json e;
        // Each line is an event of its own; lines that do not parse and other events are passed
        // over.
        if (!cli::parseEvent(line, &e) || e["event"] != "config") continue;
        for (const auto& k : e["keys"])
            if (k["key"] == key) return {k["value"], k["source"]};
    }
    // The source "missing" tells a key that was never reported from one whose value is empty.
    return {"", "missing"};
}

// ---- the settings file ---------------------------------------------------------------------

struct Precedence {
    // Serves as the folder's name and as the test's suffix, so it must be unique and fit both a
    // path and a gtest name.
    const char* name;
    // Which layers set a baud rate; the built-in default stands when none does.
    bool file, env, option;
    const char* value;
    const char* source;  // its start
};
VESK_PRINT_BY_NAME(Precedence)

class SettingsPrecedence : public ::testing::TestWithParam<Precedence> {};

TEST_P(SettingsPrecedence, OptionThenEnvironmentThenFileThenDefault) {
    const Precedence& c = GetParam();
    const std::string dir = folder(c.name);
    const std::string file = dir + "/vesk.toml";
    std::ofstream(file) << "# the line's own settings\nport = \"sim\"\n" << (c.file ? "baud = 57600\n" : "");
    if (c.env) setenv("VESK_BAUD", "9600", 1);
    std::vector<std::string> args = {"config", "--json", "--config", file};
    if (c.option) args.insert(args.end(), {"-b", "19200"});
    CliRun r = runCli(args);
    // Unset before the checks, so the variable reaches no later test whatever they find.
    unsetenv("VESK_BAUD");
    EXPECT_EQ(r.status, 0) << r.err;
    const auto [value, source] = effective(r, "baud");
    EXPECT_EQ(value, c.value);
    // rfind from position 0 matches only at the start. That lets the file case expect just "/",
    // the beginning of a path that differs on each run.
    EXPECT_EQ(source.rfind(c.source, 0), 0u) << source;
    EXPECT_EQ(effective(r, "port"), std::make_pair(std::string("sim"), file + " line 2"));
}

// Each row adds one layer to the row before. In the last, the file says 57600, the environment
// 9600 and the option 19200, and 19200 must win.
INSTANTIATE_TEST_SUITE_P(
    Baud, SettingsPrecedence,
    ::testing::Values(Precedence{"Default", false, false, false, "115200", "default"},
                      Precedence{"File", true, false, false, "57600", "/"},
                      Precedence{"EnvironmentOverFile", true, true, false, "9600", "VESK_BAUD"},
                      Precedence{"OptionOverAll", true, true, true, "19200", "command line"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, AJobTakesItsPortAndWiringFromTheFileInTheWorkingFolder) {
    const std::string dir = folder("cwd");
    // The simulated board is wired to RTS here, so the job succeeds only if reset-line is taken
    // from the file along with the port.
    std::ofstream(dir + "/vesk.toml") << "port = \"sim:reset=rts\"\nbaud = 57600\nreset-line = \"rts\"\n";
    const std::string image = test::writeTempFile("settings.bin", test::patternImage(500, 41));
    const std::string cwd = std::filesystem::current_path().string();
    // The run inherits this folder and is given no --config, so vesk.toml must be found there. The
    // old folder is restored before the results are checked.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    CliRun r = runCli({"download", image});
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("port sim:reset=rts at 57600 baud"), std::string::npos) << r.err;
}

struct BadFile {
    const char* name;
    const char* text;
    // What must follow the file's path and one space. It may be only a beginning: NotToml asks for
    // the line number and leaves the parser's wording open.
    const char* says;
};
VESK_PRINT_BY_NAME(BadFile)

class SettingsRefused : public ::testing::TestWithParam<BadFile> {};

TEST_P(SettingsRefused, NamesTheFileTheLineAndTheKey) {
    const std::string dir = folder(GetParam().name);
    const std::string file = dir + "/bad.toml";
    std::ofstream(file) << GetParam().text;
    // The port given is a good one, so the settings file is the only thing left to refuse.
    CliRun r = runCli({"reset", "-p", "sim", "--config", file});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(file + " " + GetParam().says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsRefused,
    ::testing::Values(
        BadFile{"UnknownKey", "port = \"sim\"\nbauds = 9600\n", "line 2: unknown key \"bauds\" (did you mean baud?)"},
        BadFile{"WrongType", "\n\nbaud = \"fast\"\n", "line 3: key \"baud\" takes a whole number"},
        BadFile{"NotToml", "baud = \n", "line 1: "},
        BadFile{"WrongValue", "reset-line = \"dsr\"\n", "line 1: key \"reset-line\": takes dtr or rts"},
        BadFile{"OutOfRange", "# slow\nbaud = 10\n", "line 2: key \"baud\": 10 is out of range"},
        BadFile{"FlagNotBoolean", "quiet = \"yes\"\n", "line 1: key \"quiet\" takes true or false"},
        // Windows paths in double quotes: "\n", "\t" and "\r" are escapes,
        // "\V" is none; each is refused with the way to write it.
        BadFile{"NewlineInAPath", "port = \"sim\"\nlog-dir = \"C:\\new folder\"\n",
                "line 2: key \"log-dir\" holds a newline; in double quotes a backslash begins an escape (\"\\n\" is a "
                "newline): write the path in single quotes, log-dir = 'C:\\new folder', or with each backslash "
                "doubled, log-dir = \"C:\\\\new folder\""},
        BadFile{"TabInAPath", "log-dir = \"C:\\temp\\reports\"\n",
                "line 1: key \"log-dir\" holds a tab; in double quotes a backslash begins an escape (\"\\t\" is a tab): "
                "write the path in single quotes, log-dir = 'C:\\temp\\reports', or with each backslash doubled, "
                "log-dir = \"C:\\\\temp\\\\reports\""},
        BadFile{"UnknownEscapeInAPath", "\nlog-dir = \"C:\\Vesk Logs\"\n",
                "line 2: unknown escape sequence '\\V'; in double quotes a backslash begins an escape (\"\\V\" is not "
                "one): write the path in single quotes, log-dir = 'C:\\Vesk Logs', or with each backslash doubled, "
                "log-dir = \"C:\\\\Vesk Logs\""},
        BadFile{"NewlineInAList", "port = [\"sim\", \"C:\\new\"]\n",
                "line 1: key \"port\" holds a newline; in double quotes a backslash begins an escape"},
        BadFile{"EscapeCharacterInAName", "station = \"\\u001B[31mred\"\n",
                "line 1: key \"station\" holds a control character (\\x1B) (a setting is one line of printable text)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The two ways the refusal above advises both keep a Windows path whole.
TEST(Settings, AWindowsPathInSingleQuotesOrWithDoubledBackslashesIsKept) {
    const std::string dir = folder("WindowsPaths");
    for (const std::string written : {"'C:\\new folder\\Vesk Logs'", "\"C:\\\\new folder\\\\Vesk Logs\""}) {
        // Opening the stream empties the file, so the second spelling replaces the first. The
        // temporary closes at the end of the statement, which puts the text on disk before the
        // run.
        std::ofstream(dir + "/vesk.toml") << "log-dir = " << written << "\n";
        const CliRun r = runCli({"config", "--json", "--config", dir + "/vesk.toml"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(effective(r, "log-dir").first, "C:\\new folder\\Vesk Logs") << written;
    }
}

TEST(Settings, AGivenFileThatIsMissingIsRefused) {
    CliRun r = runCli({"reset", "-p", "sim", "--config", "/nonexistent/vesk.toml"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("settings file /nonexistent/vesk.toml"), std::string::npos) << r.err;
}

// ---- finding the board -------------------------------------------------------------------

// Three pseudo-terminals: boards (answering a CR after a quiet line, as a
// pressed button makes them) behind some of them.
class Probe : public ::testing::Test {
protected:
    // Ports 10 to 12 get one pseudo-terminal each. The first `boards` of them have a simulated
    // board behind them, the rest nobody who answers.
    void make(int boards) {
        for (int i = 0; i < 3; ++i) {
            if (i < boards) {
                sim::Faults f;
                // A pseudo-terminal carries no DTR or RTS, so a reset by either line could not
                // reach the board; the button wiring needs only the CR.
                f.reset = sim::ResetWiring::Button;
                pty_.push_back(std::make_unique<test::PtyBoard>(std::make_shared<sim::SimTarget>(f), 115200, false));
                names_.push_back(pty_.back()->slave());
            } else {
                // The master stays open until TearDown, as closing it would hang up the slave.
                // emplace_back returns the new string, which openPty fills in.
                masters_.push_back(test::openPty(&names_.emplace_back()));
            }
            // Both branches add exactly one name, so names_[i] is the device of port 10 + i.
            setenv(("VESK_COM" + std::to_string(10 + i)).c_str(), names_.back().c_str(), 1);
        }
    }
    void TearDown() override {
        // All three are unset even if make stopped early; unsetting a variable that does not exist
        // does nothing.
        for (int i = 0; i < 3; ++i) unsetenv(("VESK_COM" + std::to_string(10 + i)).c_str());
        for (int m : masters_) close(m);
    }
    std::vector<std::unique_ptr<test::PtyBoard>> pty_;
    std::vector<int> masters_;
    std::vector<std::string> names_;
};

TEST_F(Probe, TheOneBoardIsFoundAndUsed) {
    make(1);
    // The false asks for the real clock, as the boards behind the pseudo-terminals run in this
    // process and not on the program's virtual one.
    CliRun p = runCli({"ports", "--probe"}, "", false);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find(names_[0] + "  (port 10, VESK_COM10): answers with the loader's banner"), std::string::npos)
        << p.out;
    EXPECT_NE(p.out.find(names_[1] + "  (port 11, VESK_COM11): no banner"), std::string::npos) << p.out;
    CliRun r = runCli({"reset", "-p", "auto"}, "", false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("port 10 = " + names_[0]), std::string::npos) << r.err;
}

TEST_F(Probe, TwoBoardsAreNamedAndRefused) {
    make(2);
    // With two answers "auto" must not choose: the run ends as a setup error, status 2, and lists
    // both ports by number and device.
    CliRun r = runCli({"reset", "-p", "auto"}, "", false);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("2 ports answer with the loader's banner (10 (" + names_[0] + "), 11 (" + names_[1] + "))"),
              std::string::npos)
        << r.err;
}

// ---- retries -----------------------------------------------------------------------------

struct Retry {
    const char* name;
    // Carries the injected fault as options of the simulated port.
    std::string port;
    std::vector<std::string> options;
    int status;
    int tries;  // in the result, 0 when it says none
};
VESK_PRINT_BY_NAME(Retry)

class Retries : public ::testing::TestWithParam<Retry> {};

TEST_P(Retries, ABankThatFailedIsTriedAgainFromItsInitialReset) {
    const Retry& c = GetParam();
    const std::string log = test::writeTempFile(std::string("retry-") + c.name + ".log", {});
    const std::string trace = test::writeTempFile(std::string("retry-") + c.name + ".trace", {});
    std::vector<std::string> args = {"download", "--json", "-p", c.port, "--log-file", log, "--trace", trace};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // 1000 bytes fit one bank, so every try concerns bank 40 alone.
    args.push_back(test::writeTempFile("retry.bin", test::patternImage(1000, 42)));
    CliRun r = runCli(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    cli::Json result;
    // Takes the last line. The search starts at size - 2 to step over the final newline: in
    // "a\nbc\n" (5 characters) it starts at 3, finds the newline at 1, and the line begins at 2.
    ASSERT_TRUE(cli::parseEvent(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), &result));
    // The default of 0 stands for a result without "tries", which is what the rows with 0 expect.
    EXPECT_EQ(result.value("tries", 0), c.tries) << result.dump();
    if (c.tries > 1) {
        // Events give the bank code as a decimal number, 64, where the log writes the same code in
        // hex, 40.
        EXPECT_NE(r.out.find("{\"event\":\"retry\",\"bank\":64,\"try\":2,\"of\":"), std::string::npos);
        const std::string text = test::readFile(log);
        const auto second = text.find("\r\nTry 2 of ");
        ASSERT_NE(second, std::string::npos) << text;
        EXPECT_NE(text.find("Fail\r\n"), std::string::npos);
        if (c.status == 0) {
            // Searched from the second try on, because a first try that failed only at its CRC
            // check also logged a good erase.
            EXPECT_NE(text.find("Erase Bank 40...OK", second), std::string::npos) << text;
        }
        EXPECT_NE(test::readFile(trace).find("# try 2 of "), std::string::npos);
    }
}

// Exchange 3 is the erase. miss=3 loses it once, so the second try succeeds; silent=3 never
// answers again, so the first try and two retries make 3 and the job fails. wrongcrc=1 spoils only
// the first CRC reply, yet a CRC failure is repeated only with --retries-on-crc.
INSTANTIATE_TEST_SUITE_P(
    Cases, Retries,
    ::testing::Values(Retry{"EraseMissedOnce", "sim:miss=3", {"--retries", "1"}, 0, 2},
                      Retry{"NoRetries", "sim:miss=3", {}, 1, 0},
                      Retry{"CrcNotRetried", "sim:wrongcrc=1", {"--retries", "2"}, 1, 0},
                      Retry{"CrcRetriedWhenAsked", "sim:wrongcrc=1", {"--retries", "2", "--retries-on-crc"}, 0, 2},
                      Retry{"TooFewTries", "sim:silent=3", {"--retries", "2"}, 1, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- rough edges -------------------------------------------------------------------------

TEST(RoughEdges, WhatANewUserMet) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // part of standard output ("" nothing asked)
        const char* err;  // part of standard error
        const char* notErr;
    } cases[] = {
        {{"download", "--prot", "sim", "x.bin"}, 2, "", "unknown option --prot (did you mean --port?)", ""},
        {{"ports", "--json"}, 0, "{\"event\":\"ports\",", "", ""},
        {{"--json", "ports"}, 0, "{\"event\":\"ports\",", "", ""},
        {{"reset", "--help"}, 0, "0 the loader's banner came", "", ""},
        {{"term", "--help"}, 0, "vesk-cli term -p sim --reset-first", "", ""},
        {{"reset", "-p", "/dev/ttyVESKNONE"}, 2, "", "cannot open port /dev/ttyVESKNONE: No such file", ""},
        {{"download", "--json", "-p", "sim,sim"}, 2, "{\"event\":\"result\",\"ok\":false,\"exit\":2,",
         "download needs an image file", ""},
    };
    for (const auto& c : cases) {
        CliRun r = runCli(c.args);
        // Prints the first two arguments, so each case needs at least two.
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << r.err;
        // An empty expectation is found at position 0 and so passes on any output.
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Each command's help names its own exit statuses only.
    CliRun h = runCli({"reset", "--help"});
    EXPECT_EQ(h.out.find("every bank"), std::string::npos) << h.out;
    // Several ports and -q: the summary is the first line.
    const std::string image = test::writeTempFile("quiet.bin", test::patternImage(300, 43));
    CliRun q = runCli({"download", "-q", "-p", "sim,sim", image});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out.rfind("port", 0), 0u) << q.out;
}

TEST(RoughEdges, TheBarFitsTheTerminal) {
    // Width 0 sets no bound on the length, but the bar must then show the time left, as from 80
    // columns up.
    for (int width : {0, 120, 80, 50, 40, 30}) {
        const std::string bar = cli::Progress::barText(0x40, 31600, 65536, 10.0, width);
        if (width > 0) {
            // Strictly shorter than the terminal: text that fills the last column can wrap and
            // spoil the redrawing of the line.
            EXPECT_LT(bar.size(), static_cast<size_t>(width)) << bar;
        }
        EXPECT_EQ(bar.rfind("Bank 40 [", 0), 0u) << bar;
        // Narrower bars may leave out the time left, but never the bank at the start.
        if (width == 0 || width >= 80) {
            EXPECT_NE(bar.find(" left"), std::string::npos) << bar;
        }
    }
}

// The manual page keeps up with the option table: every option and command
// of the program is described there.
TEST(RoughEdges, TheManualPageNamesEveryOptionAndCommand) {
    std::string page = test::readFile(test::sourceDir() + "/../docs/vesk-cli.1");
    // Stops here if the page could not be read, instead of reporting every option as missing.
    ASSERT_FALSE(page.empty());
    // roff writes a hyphen as \-.
    for (size_t at; (at = page.find("\\-")) != std::string::npos;) page.erase(at, 1);
    // Declared before the table, which is given its address and so must not outlive it.
    cli::Options o;
    cli::OptionTable table(&o);
    for (const auto& name : table.allNames()) {
        if (name == "-h" || name == "--help") continue;
        EXPECT_NE(page.find(name), std::string::npos) << name << " is not in docs/vesk-cli.1";
    }
    for (const auto& c : cli::OptionTable::commands()) {
        if (c == "version") continue;
        // Asks for a line that is exactly .B and the command, so a mention in running text does
        // not count as a description.
        EXPECT_NE(page.find(".B " + c + "\n"), std::string::npos) << c << " is not described in docs/vesk-cli.1";
    }
}

}  // namespace
