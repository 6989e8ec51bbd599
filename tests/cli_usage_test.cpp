// The command line as a newcomer and a script author meet it: misused
// command lines answered in the tool's own words, the built-in board that
// keeps its flash between commands, the commands users of other flashers
// expect (erase, mac --check, --no-run), and the terminal's log, time
// stamps, line ends and a device that goes away and comes back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support.h"

namespace {

using test::CliRun;
using test::runCli;

TEST(Usage, MisusedCommandLinesAreAnsweredInTheToolsOwnWords) {
    const std::string image = test::writeTempFile("usage.bin", test::patternImage(100, 51));
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;       // on standard error (or output, for help)
        const char* usageLine;  // the command's usage line, "" for none
    } cases[] = {
        {{"download", "-B", "9600", image}, 2, "unknown option -B (did you mean -b?)", "usage: vesk-cli download"},
        {{"download", "--retry", "2", image}, 2, "unknown option --retry (did you mean --retries?)", "usage: vesk-cli download"},
        {{"download", "--prot", "sim", image}, 2, "unknown option --prot (did you mean --port?)", ""},
        {{"download", "-p", "sim:wrngcrc", image}, 2, "(did you mean sim:wrongcrc?)", ""},
        {{"download", "-p", "ttyUSB0", image}, 2, "(did you mean /dev/ttyUSB0?)", ""},
        {{"download", "-b"}, 2, "--baud needs a value", "usage: vesk-cli download"},
        {{"download"}, 2, "download needs an image file", "usage: vesk-cli download"},
        {{"pool"}, 2, "pool needs an action: add NAME FIRST LAST, list, or import NAME SERIES-FILE", "usage: vesk-cli pool"},
        {{"erase", "-p", "sim", "42"}, 2, "erase takes the bank 40, 41 or 45, not \"42\"", ""},
        {{"mac", "-p", "sim", "02:00:5E:10:00:01", "--check", "02:00:5E:10:00:01"}, 2, "one of them", ""},
        {{"term", "-p", "sim", "--imap", "crcr"}, 2, "--imap takes crlf, lfcrlf, igncr or ignlf", ""},
        {{"verify", image, "extra"}, 2, "verify does not take extra", "usage: vesk-cli verify"},
        {{"dowload", image}, 2, "unknown command \"dowload\" (did you mean download?)", ""},
        {{"term", "/dev/ttyUSB0"}, 2, "(a port is given with -p: vesk-cli term -p /dev/ttyUSB0)", ""},
        {{"term", "-p", "sim", "--json"}, 2, "term does not take --json", ""},
        // An option of another command is named as the option, not as words.
        {{"reset", "-p", "sim", "--db", "none"}, 2, "reset does not take --db (see vesk-cli reset --help", "usage: vesk-cli reset"},
        {{"reset", "-p", "sim", "--db=none"}, 2, "reset does not take --db (see vesk-cli reset --help", ""},
        // Windows's port names as its documents write them: the name that works.
        {{"reset", "-p", "COM20:"}, 2, "not \"COM20:\" (COM names are Windows's; here port 20 is -p 20", ""},
        {{"reset", "-p", "com21:"}, 2, "not \"com21:\" (COM names are Windows's; here port 21 is -p 21", ""},
        {{"download", "-p", "sim", "-q", "-v", image}, 2, "-q (--quiet) and -v (--verbose) ask for opposites: give one", ""},
        {{"download", "-p", "sim", "-qv", image}, 2, "-q (--quiet) and -v (--verbose) ask for opposites: give one", ""},
        // Before the command as after it, each answered by the one parser.
        {{"-p", "sim"}, 2, "no command given; see vesk-cli --help", "usage: vesk-cli COMMAND"},
        {{"--retry", "2", "download", image}, 2, "unknown option --retry (did you mean --retries?)", ""},
        {{"--prot", "sim", "reset"}, 2, "unknown option --prot (did you mean --port?)", ""},
        {{"-p", "sim", "reset", "extra"}, 2, "reset does not take extra (options may stand before or after", "usage: vesk-cli reset"},
        {{"download", image, "-p"}, 2, "--port needs a value", "usage: vesk-cli download"},
        {{"erase", "-p", "sim"}, 2, "erase needs the bank to erase: 40, 41 or 45", "usage: vesk-cli erase"},
        {{"job"}, 2, "job needs an action: check FILE, release FILE, list, show NAME, or retire NAME", "usage: vesk-cli job"},
        {{"reset", "-p", "sim", "--", "extra"}, 2, "reset does not take extra", "usage: vesk-cli reset"},
    };
    for (const auto& c : cases) {
        const CliRun r = runCli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // None of the parser library's own words.
        for (const char* theirs : {"The following argument", " is required", "required", "Run with --help", "Extras"})
            EXPECT_EQ(r.err.find(theirs), std::string::npos) << theirs << ": " << r.err;
        if (*c.usageLine) {
            EXPECT_NE(r.err.find(c.usageLine), std::string::npos) << r.err;
        }
    }
    // No command, or the Windows habit: the short help, every command on it.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"/?"}}) {
        const CliRun r = runCli(args);
        EXPECT_EQ(r.status, args.empty() ? 2 : 0);
        for (const char* command : {"download", "verify", "mac", "erase", "station", "history", "term"})
            EXPECT_NE(r.out.find(std::string("  ") + command), std::string::npos) << r.out;
    }
    // Every value in the help is named for what it is.
    const CliRun help = runCli({"download", "--help"});
    for (const char* name : {"-p,--port PORT", "-b,--baud BAUD", "--trace FILE", "--reset-wait SECONDS",
                             "--mac-pool NAME"})
        EXPECT_NE(help.out.find(name), std::string::npos) << name;
    EXPECT_EQ(help.out.find(" TEXT "), std::string::npos) << help.out;
    // Only the command's own words: what -p means to history is history's.
    EXPECT_EQ(help.out.find("with history"), std::string::npos) << help.out;
    EXPECT_NE(runCli({"history", "--help"}).out.find("with history, the port to show"), std::string::npos);
    // "help download" is "download --help".
    const CliRun asked = runCli({"help", "download"});
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(asked.out, help.out);
}

// The commands that only read never guess: a database that is not there,
// a value outside its set, a period that cannot hold a record, a filter
// that nothing on record has, each said (and nothing made on the way).
TEST(Usage, ReadOnlyCommandsSayWhyTheyFoundNothing) {
    const std::string dir = ::testing::TempDir() + "read-only-" + std::to_string(getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string db = dir + "/records.db";
    const std::string image = test::writeTempFile("read-only.bin", test::patternImage(300, 52));
    // One board on record, its log in folders that did not exist (as mkdir -p).
    const CliRun made = runCli({"download", "-p", "sim", "--station", "bench-A", "--db", db, "--log-dir",
                                dir + "/logs/a/b", "-q", image});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_FALSE(std::filesystem::is_empty(dir + "/logs/a/b"));
    std::ofstream(dir + "/settings.toml") << "baudrate = 9600\n";
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;  // on standard output or error
    } cases[] = {
        {{"history", "--db", dir + "/nosuch.db"}, 2, "there is no record database"},
        {{"report", "--db", dir + "/typo/records.db"}, 2, "there is no record database"},
        {{"pool", "list", "--db", dir + "/nosuch.db"}, 2, "there is no record database"},
        {{"history", "--db", db, "--result", "fail"}, 2, "not \"fail\" (did you mean failed?)"},
        {{"history", "--db", db, "--until", "1970-01-01"}, 2, "is not after the first time a record can hold"},
        {{"report", "--db", db, "--since", "2030-01-01"}, 2, "is in the future"},
        {{"history", "--db", db, "--station", "VM"}, 0, "no record has the station VM (stations on record: bench-A)"},
        {{"report", "--db", db, "--pool", "nopool"}, 0, "no record has an address from the pool nopool (pools: none)"},
        {{"report", "--db", db, "--since", "2020-01-01", "--until", "2020-01-02"}, 0, "(no boards in this period)\nthe records run from "},
        {{"station", "-p", "sim", "--stall-timeout", "0", image}, 2, "--stall-timeout takes a number of seconds (1 to 86400)"},
        {{"download", "-p", "sim", "--config", dir + "/settings.toml", image}, 2, "unknown key \"baudrate\" (did you mean baud?)"},
    };
    for (const auto& c : cases) {
        const CliRun r = runCli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[2] << ": " << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.says << "\n" << r.out << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/nosuch.db"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/typo"));
    std::filesystem::remove_all(dir);
}

// The built-in board keeps its flash between commands: what one command
// downloads, the next verifies; sim:fresh is a blank board.
// Counts as people read them: what --verbose says was streamed is the
// image's bytes alone (the CR after the reset is shown as sent), and one is
// "1 byte".
TEST(Usage, VerboseCountsTheImagesBytes) {
    for (const size_t size : {size_t{10}, size_t{1}}) {
        const std::string image = test::writeTempFile("count.bin", test::patternImage(size, 53));
        const CliRun r = runCli({"download", "-p", "sim:fresh", "--db", "none", "-v", image});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string bytes = size == 1 ? "1 byte" : "10 bytes";
        EXPECT_NE(r.err.find(image + ": raw binary, " + bytes + ", SHA-256"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("bank 40 data transfer and reset ok: sent " + bytes + " of data, then \"<DTR+><DTR->\\r\""),
                  std::string::npos) << r.err;
        const CliRun shown = runCli({"image", image});
        EXPECT_NE(shown.out.find("  bank 40: " + bytes + ", CRC-16 "), std::string::npos) << shown.out;
    }
}

// verify --json names the bank that differs, the first of them, by its code
// and as every text names it.
TEST(Usage, VerifyNamesTheBankThatDiffers) {
    const auto kept = test::patternImage(70000, 54);
    auto other = kept;
    other[100] ^= 0xFF;  // bank 40 differs, bank 41 is the board's
    const std::string onBoard = test::writeTempFile("differs-kept.bin", kept);
    const std::string checked = test::writeTempFile("differs-checked.bin", other);
    ASSERT_EQ(runCli({"download", "-p", "sim", "--db", "none", "-q", onBoard}).status, 0);
    const CliRun r = runCli({"verify", "-p", "sim", "--db", "none", "--json", checked});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string result = r.out.substr(r.out.rfind("{\"event\":\"result\""));
    EXPECT_NE(result.find("\"step_key\":\"verify_crc\",\"bank\":64,"), std::string::npos) << result;
    EXPECT_NE(result.find("{\"bank\":64,\"crc\":\"" ), std::string::npos) << result;
    EXPECT_NE(result.find("\"match\":false,\"bank_name\":\"40\"}"), std::string::npos) << result;
    EXPECT_NE(result.find("\"match\":true,\"bank_name\":\"41\"}"), std::string::npos) << result;
    EXPECT_NE(result.find("],\"bank_name\":\"40\"}"), std::string::npos) << result;
    EXPECT_NE(r.out.find("{\"event\":\"verify\",\"bank\":64,\"match\":false,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"bank_name\":\"40\"}\n{\"event\":\"step\""), std::string::npos) << r.out;
}

// A MAC address whose check failed is written again; an image downloaded.
TEST(Usage, AFailedCrcCheckAdvisesWhatToDoAgain) {
    const CliRun mac = runCli({"mac", "-p", "sim:wrongcrc", "--db", "none", "02:00:5E:10:00:01"});
    EXPECT_EQ(mac.status, 1) << mac.err;
    EXPECT_NE(mac.err.find("bank 45 does not hold the address that was sent; check that the board in the fixture is "
                           "the one written, the cable and the baud rate, then write the address again"),
              std::string::npos) << mac.err;
    EXPECT_EQ(mac.err.find("download again"), std::string::npos) << mac.err;
    const std::string image = test::writeTempFile("advice.bin", test::patternImage(100, 55));
    const CliRun download = runCli({"download", "-p", "sim:wrongcrc", "--db", "none", image});
    EXPECT_EQ(download.status, 1) << download.err;
    EXPECT_NE(download.err.find("then download again"), std::string::npos) << download.err;
}

TEST(BuiltInBoard, KeepsItsFlashFromOneCommandToTheNext) {
    const std::string image = test::writeTempFile("kept.bin", test::patternImage(5000, 52));
    ASSERT_EQ(runCli({"download", "-p", "sim", "--db", "none", image}).status, 0);
    const CliRun verify = runCli({"verify", "-p", "sim", "--db", "none", image});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_NE(verify.err.find("done: bank 40 matches the image"), std::string::npos) << verify.err;
    const CliRun fresh = runCli({"verify", "-p", "sim:fresh", "--db", "none", image});
    EXPECT_EQ(fresh.status, 1) << fresh.err;
    // Each board of a run with several ports is a board of its own.
    ASSERT_EQ(runCli({"download", "-p", "sim,sim", "--db", "none", image}).status, 0);
    const std::string kept = std::string(std::getenv("XDG_STATE_HOME")) + "/vesk/sim";
    EXPECT_TRUE(std::filesystem::exists(kept + "/sim#1/bank-40.bin"));
    EXPECT_TRUE(std::filesystem::exists(kept + "/sim#2/bank-40.bin"));
}

// erase, mac --check and --no-run, as users of other flashers expect them.
TEST(Commands, EraseCheckAndNoRun) {
    const std::string mac = "02:00:5E:10:00:21";
    ASSERT_EQ(runCli({"mac", "-p", "sim:fresh", mac, "--db", "none"}).status, 0);
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } steps[] = {
        {{"mac", "-p", "sim", "--check", mac}, 0, "done: bank 45 holds 02:00:5E:10:00:21"},
        {{"mac", "-p", "sim", "--check", "02:00:5E:10:00:22"}, 1, "differs: the board does not hold 02:00:5E:10:00:22"},
        {{"erase", "-p", "sim", "45"}, 0, "done: bank 45 erased"},
        {{"mac", "-p", "sim", "--check", mac}, 1, "differs"},
    };
    for (const auto& s : steps) {
        std::vector<std::string> args = s.args;
        args.insert(args.end(), {"--db", "none"});
        const CliRun r = runCli(args);
        EXPECT_EQ(r.status, s.status) << r.err;
        EXPECT_NE(r.err.find(s.says), std::string::npos) << r.err;
    }
    // --no-run: every bank verified, no run command; the board stays in its
    // loader, so that a verify follows without the new program in the way.
    const std::string image = test::writeTempFile("norun.bin", test::patternImage(3000, 53));
    const std::string trace = test::writeTempFile("norun.trace", {});
    const CliRun r = runCli({"download", "-p", "sim", "--no-run", "--trace", trace, "--json", "--db", "none", image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("\"event\":\"restart\""), std::string::npos);
    EXPECT_NE(r.err.find("the board stays in its loader (--no-run)"), std::string::npos) << r.err;
    // The trace shows each command as text beside its bytes; the program
    // never ran (its "Running" never came back).
    const std::string traced = test::readFile(trace);
    EXPECT_NE(traced.find("-> 5A 34 30  |Z40|"), std::string::npos) << traced.substr(0, 600);
    EXPECT_EQ(traced.find("Running"), std::string::npos);
    EXPECT_EQ(runCli({"verify", "-p", "sim", "--db", "none", image}).status, 0);
    // -v: what each step sent and got back.
    const CliRun v = runCli({"mac", "-p", "sim", "--check", mac, "-v", "--db", "none"});
    EXPECT_NE(v.err.find("bank 45 select ok: sent \"B45\\r\", received \"B45\\r\\n45>\""), std::string::npos) << v.err;
}

// The terminal over a pseudo-terminal: what the board sends kept in the log
// as it came, each shown line stamped with the time; the adapter pulled and
// plugged in again (the same name) and the session goes on.
TEST(Terminal, KeepsItsLogStampsItsLinesAndWaitsForTheDevice) {
    const std::string link = ::testing::TempDir() + "/vesk-term-port-" + std::to_string(getpid());
    const std::string log = ::testing::TempDir() + "/vesk-term-" + std::to_string(getpid()) + ".log";
    std::filesystem::remove(link);
    auto first = std::make_unique<test::PtyBoard>(std::make_shared<sim::SimTarget>(), 115200, false);
    first->setDtr(true);  // reset by hand: its loader waits for a CR
    first->setDtr(false);
    std::filesystem::create_symlink(first->slave(), link);
    std::unique_ptr<test::PtyBoard> second;
    const CliRun r = runCli({"term", "-p", link, "--timestamp", "--log-file", log, "--idle", "1"}, "E\n", false, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        first.reset();  // pulled out
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        second = std::make_unique<test::PtyBoard>(std::make_shared<sim::SimTarget>(), 115200, false);
        std::filesystem::remove(link);
        std::filesystem::create_symlink(second->slave(), link);  // plugged in again
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(link + " went away"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(link + " is back"), std::string::npos) << r.err;
    // The board answered the line with its banner; the log and the screen
    // have the same lines, each with the time of day.
    const std::string kept = test::readFile(log);
    EXPECT_TRUE(std::regex_search(kept, std::regex("^\r\n\r\n\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] DS simulated target")))
        << kept;
    EXPECT_NE(r.out.find("] DS simulated target"), std::string::npos) << r.out;
    std::filesystem::remove(link);

    // A second session says it replaces the log; --log-append adds to it.
    const CliRun again = runCli({"term", "-p", "sim", "--log-file", log, "--idle", "0.3"}, "E\n");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("the log file " + log + " is replaced (--log-append adds to it)"), std::string::npos)
        << again.err;
    const size_t one = test::readFile(log).size();
    ASSERT_GT(one, 0u);
    const CliRun more = runCli({"term", "-p", "sim", "--log-file", log, "--log-append", "--idle", "0.3"}, "E\n");
    EXPECT_EQ(more.status, 0) << more.err;
    EXPECT_EQ(more.err.find("is replaced"), std::string::npos) << more.err;
    EXPECT_GT(test::readFile(log).size(), one);
    std::filesystem::remove(log);
}

}  // namespace
