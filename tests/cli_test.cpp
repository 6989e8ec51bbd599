// vesk-cli as a user runs it: a separate process, its exit status, standard
// output and standard error. The simulated target runs on a virtual clock
// here, except for the real-clock runs through a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/json.h"
#include "jobs/mac_address.h"
#include "records/store.h"
#include "tests/records_support.h"
#include "tests/support.h"

namespace {

using test::CliRun;
using test::runCli;

// The file name carries just the size, so two calls with one size write the same path: image(1000)
// is cli-1000.bin wherever it is asked for.
std::string image(size_t size) {
    return test::writeTempFile("cli-" + std::to_string(size) + ".bin", test::patternImage(size));
}

// 70000 bytes do not fit one bank of 65536, so the first bank is filled and 70000 - 65536 = 4464
// bytes go to the second. Both numbers return in the progress lines below.
TEST(Cli, DownloadTwoBanksIntoTheSimulatedTarget) {
    CliRun r = runCli({"download", "--port", "sim", image(70000)});
    EXPECT_EQ(r.status, 0) << r.err;
    // The log on standard output ends its lines with CR LF, while the progress and summary on
    // standard error end with a bare LF; the strings searched for here depend on that.
    EXPECT_NE(r.out.find("BIN File Used Two Banks\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("Bank 41 Download Finished\r\nRestart the program\r\n"), std::string::npos);
    // In a pipe, progress is a line every 10 % for each bank.
    EXPECT_NE(r.err.find("Bank 40: 100% (65536/65536 B)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Bank 41: 0% (0/4464 B)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Bank 41: 100% (4464/4464 B)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("port sim at 115200 baud\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("done: banks 40 and 41 programmed and verified"), std::string::npos) << r.err;
}

// One run that must fail. The cases use status 1 when a step at the board failed and status 2 when
// the command was refused: a bad argument, an unusable image or a port that cannot be had.
struct FailCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Found with a plain search, so a short piece is enough, but a case that ends its text in \n
    // also pins the end of the line.
    std::string err;  // part of standard error
};
VESK_PRINT_BY_NAME(FailCase)

class CliFailure : public ::testing::TestWithParam<FailCase> {};

// One run for each case. Both streams are printed when the status is wrong, since the reason may
// be in either.
TEST_P(CliFailure, ExitStatusAndOneLineReason) {
    CliRun r = runCli(GetParam().args);
    EXPECT_EQ(r.status, GetParam().status) << r.out << r.err;
    EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
}

// The image() calls in this list run while GoogleTest registers the cases, before any test body.
// 131073 is 2 * 65536 + 1, one byte more than two banks hold. 4294967297 is 2^32 + 1: cut to 32
// bits it would become the valid port 1, so the range must be checked before any narrowing. The
// lambda at the end makes the test names, which must be unique and free of spaces and punctuation.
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
        FailCase{"UnknownCommand", {"flash"}, 2, "unknown command \"flash\""},
        FailCase{"MisspeltCommand", {"downlaod", "x.bin"}, 2, "did you mean download?"},
        FailCase{"MissingImage", {"download"}, 2, "IMAGE"},
        FailCase{"ZeroBaud", {"reset", "-p", "sim", "-b", "0"}, 2, "--baud 0 is out of range (50 to 4000000)"},
        FailCase{"BaudWithJunk", {"reset", "-p", "sim", "-b", "9600x"}, 2, "--baud takes a whole number"},
        FailCase{"PortBeyondTheTable", {"reset", "-p", "300"}, 2, "--port 300 is out of range (1 to 256)"},
        FailCase{"PortOverflow", {"reset", "-p", "99999999999"}, 2, "out of range"},
        FailCase{"PortWraps", {"reset", "-p", "4294967297"}, 2, "out of range"},
        FailCase{"PortZero", {"reset", "-p", "0"}, 2, "out of range"},
        FailCase{"PortNotAPort", {"reset", "-p", "COM3"}, 2, "--port takes a port number"},
        FailCase{"TcpPortTooBig", {"reset", "-p", "rfc2217://host:99999"}, 2, "TCP port 99999 is out of range"},
        FailCase{"BroadcastMac", {"mac", "-p", "sim", "ff:ff:ff:ff:ff:ff"}, 2, "broadcast address"},
        FailCase{"MulticastMac", {"mac", "-p", "sim", "01:00:5e:00:00:01"}, 2, "multicast address"},
        FailCase{"ZeroMac", {"mac", "-p", "sim", "00:00:00:00:00:00"}, 2, "all zero"},
        FailCase{"NoBannerOnReset", {"reset", "-p", "sim:nobanner"}, 1, "no banner received"},
        FailCase{"JunkInsteadOfBanner", {"reset", "-p", "sim:stray"}, 1, "instead came \"\\x00\\r\\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// What is not a file to read (a FIFO, a device), an image far larger than
// any format can be and an image the user may not read are each refused at
// once, with the reason, before anything is sent: a FIFO is never waited on
// and a large file never read.
TEST(CliFiles, WhatIsNotAFileToReadIsRefusedAtOnce) {
    const std::string dir = ::testing::TempDir() + "vesk-not-files";
    std::filesystem::create_directories(dir);
    const std::string fifo = dir + "/pipe", locked = dir + "/locked.bin";
    const std::string bigHex = dir + "/big.hex", bigElf = dir + "/big.elf", big = dir + "/big.img";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& f : {bigHex, bigElf, big}) {
        std::ofstream(f, std::ios::binary) << (f == bigHex ? ":" : "\x7F" "ELF");
        std::filesystem::resize_file(f, 300L << 20);  // sparse: no time nor disk to make
    }
    std::ofstream(locked, std::ios::binary) << std::string(1000, 'x');
    chmod(locked.c_str(), 0);
    auto job = [&](const std::string& name, const std::string& imageName) {
        std::ofstream(dir + "/" + name) << "name = \"j\"\nrevision = 1\npart = \"p\"\nimage = \"" << imageName
                                        << "\"\nsha256 = \"" << std::string(64, 'a') << "\"\n";
        return dir + "/" + name;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {"a FIFO as a job file", {"job", "check", fifo}, "cannot read " + fifo + ": not a regular file (a FIFO)"},
        {"a FIFO as a job's image", {"job", "check", job("fifo.toml", "pipe")},
         "the job's image: cannot read " + fifo + ": not a regular file (a FIFO)"},
        {"a FIFO as an image", {"download", "-p", "sim", fifo}, "not a regular file: " + fifo},
        {"a device as an image", {"download", "-p", "sim", "/dev/zero"}, "not a regular file: /dev/zero"},
        {"a FIFO as a settings file", {"reset", "-p", "sim", "--config", fifo}, "settings file " + fifo + ": not a regular file"},
        {"a FIFO as a series file", {"download", "-p", "sim", "--mac-series", fifo, image(100)},
         fifo + " is not a regular file"},
        {"300 MB of Intel HEX", {"image", bigHex},
         "the image file " + bigHex + " holds 314572800 bytes, more than the 16777216 bytes any image but an ELF file is read from"},
        {"300 MB of ELF", {"image", bigElf},
         "the image file " + bigElf + " holds 314572800 bytes, more than the 268435456 bytes an ELF file is read from"},
        {"300 MB of ELF under another name", {"download", "-p", "sim", big},
         "the image file " + big + " holds 314572800 bytes, more than the 268435456 bytes an ELF file is read from"},
        {"300 MB as a job's image", {"job", "check", job("big.toml", "big.elf")}, "the job's image: the image file "},
    };
    for (const Case& c : cases) {
        const CliRun r = runCli(c.args);
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << "\n" << r.err;
    }
    // An image the user may not read: the system's reason. Root reads any
    // file, so it runs without that right.
    const std::string err = dir + "/err";
    const std::string run = std::string(geteuid() == 0 ? "setpriv --bounding-set=-dac_override,-dac_read_search " : "") +
                            "'" + test::cliPath() + "' download -p sim '" + locked + "' 2>'" + err + "'";
    EXPECT_EQ(WEXITSTATUS(std::system(run.c_str())), 2);
    EXPECT_NE(test::readFile(err).find("cannot read the image file " + locked + ": Permission denied; nothing was sent"),
              std::string::npos) << test::readFile(err);
}

// Text from outside (a file's name, a station's, a port's) reaches the
// terminal with its control characters escaped, never obeyed; a setting that
// holds one is refused before anything is sent.
TEST(CliText, OutsideTextIsShownEscaped) {
    const std::string dir = ::testing::TempDir() + "vesk-outside-text";
    std::filesystem::create_directories(dir);
    const std::string image = dir + "/x\x1b[31mred\x07.bin", job = dir + "/j\x1b[2Job.toml";
    std::ofstream(image, std::ios::binary) << std::string(10, 'x');
    std::ofstream(job) << "name = \"x\"\n";
    const std::string imageShown = dir + "/x\\x1B[31mred\\x07.bin";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string env;  // NAME=value set for it, or ""
        int status;
        std::string says;  // on standard error or output
    };
    const Case cases[] = {
        {"an image's name", {"download", "-p", "sim", "--db", "none", image}, "", 0, "image " + imageShown + ": raw binary"},
        {"an image's name, shown", {"image", image}, "", 0, imageShown + ": raw binary, 10 bytes"},
        {"a job file's name", {"job", "check", job}, "", 2, "vesk-cli: " + dir + "/j\\x1B[2Job.toml: the job has no"},
        {"a port", {"reset", "-p", "sim\x1b[2J"}, "", 2, "not \"sim\\x1B[2J\""},
        {"a station's name", {"download", "-p", "sim", "--station", "st\x1b[1m", image}, "", 2,
         "--station holds a control character (\\x1B): a setting is one line of printable text"},
        {"a station's name from the environment", {"download", "-p", "sim", image}, "VESK_STATION=a\tb", 2,
         "VESK_STATION holds a control character (\\x09)"},
    };
    for (const Case& c : cases) {
        if (!c.env.empty()) setenv(c.env.substr(0, c.env.find('=')).c_str(), c.env.substr(c.env.find('=') + 1).c_str(), 1);
        const CliRun r = runCli(c.args);
        if (!c.env.empty()) unsetenv(c.env.substr(0, c.env.find('=')).c_str());
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_NE((r.err + r.out).find(c.says), std::string::npos) << c.name << "\n" << r.err << r.out;
        EXPECT_EQ((r.err + r.out).find('\x1b'), std::string::npos) << c.name << "\n" << r.err << r.out;
        EXPECT_EQ((r.err + r.out).find('\x07'), std::string::npos) << c.name << "\n" << r.err << r.out;
    }
}

// A failed step says what was sent, what came back, what was expected and,
// where one is likely, why.
struct ExplainCase {
    const char* name;
    // The simulated target with one fault after the colon; the step that fails follows from that
    // fault, not from the image.
    std::string port;
    std::vector<std::string> lines;  // each must appear in standard error
};
VESK_PRINT_BY_NAME(ExplainCase)

class CliExplains : public ::testing::TestWithParam<ExplainCase> {};

// The same fault is run twice, once for the text block and once for the JSON result, because
// --json changes what goes to standard output.
TEST_P(CliExplains, WhatWasSentReceivedAndExpected) {
    // 1000 bytes fit one bank, so each of these faults shows up in a step of bank 40.
    CliRun r = runCli({"download", "--port", GetParam().port, image(1000)});
    EXPECT_EQ(r.status, 1) << r.err;
    for (const auto& l : GetParam().lines) EXPECT_NE(r.err.find(l), std::string::npos) << l << "\n" << r.err;
    // The same in the JSON result.
    CliRun j = runCli({"download", "--json", "--port", GetParam().port, image(1000)});
    // The search starts at size - 2 to step over the closing newline. With "a\nb\n" it starts at
    // index 2, finds the newline at 1 and yields "b\n". If there is a single line, rfind gives
    // npos, and npos + 1 is 0, so the whole text is taken.
    auto last = j.out.substr(j.out.rfind('\n', j.out.size() - 2) + 1);  // the last line
    // Text that does not parse gives an empty object here, so the event check below fails with the
    // output shown instead of the test crashing.
    QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(last)).object();
    EXPECT_EQ(o["event"].toString(), "result") << j.out;
    // Just the presence of the fields is checked; their wording is pinned by the text run above.
    EXPECT_FALSE(o["sent"].toString().isEmpty()) << last;
    EXPECT_FALSE(o["expected"].toString().isEmpty()) << last;
    EXPECT_FALSE(o["hint"].toString().isEmpty()) << last;
}

// In the CRC case 3E7 is hexadecimal 999, the last offset of a 1000-byte image that starts at 0.
// The doubled backslashes matter: the tool prints control bytes as visible escapes such as \x00
// and \r, so the strings look for those characters and not for the bytes themselves.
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

// One fault a step of a bank: the JSON step_failed event, the failure block
// on standard error and the log file name the same step of the same bank.
struct StepFault {
    const char* name;
    std::string port;
    // 1000 keeps the job in bank 40; 70000 is needed to reach a step of bank 41.
    size_t imageSize;
    // The step's one name, compared with the JSON field and also built into the "failed: ... of
    // bank ..." line.
    const char* step;
    // The bank code as a number: JSON carries it as such, while the text outputs show it in
    // hexadecimal.
    int bank;
    const char* logTail;  // the specified text the log shows before "Fail"
};
VESK_PRINT_BY_NAME(StepFault)

class StepFaults : public ::testing::TestWithParam<StepFault> {};

TEST_P(StepFaults, EventBlockAndLogAgree) {
    const StepFault& c = GetParam();
    const std::string log = test::writeTempFile(std::string("step-") + c.name + ".log", {});
    CliRun r = runCli({"download", "--json", "-p", c.port, "--log-file", log, image(c.imageSize)});
    EXPECT_EQ(r.status, 1) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    int failures = 0;
    while (std::getline(lines, line)) {
        cli::Json e;
        ASSERT_TRUE(cli::parseEvent(line, &e)) << line;
        if (e["event"] != "step_failed") continue;
        ++failures;
        EXPECT_EQ(e["step"], c.step) << line;
        EXPECT_EQ(e["bank"], c.bank) << line;
    }
    EXPECT_EQ(failures, 1) << r.out;
    char bank[8];
    std::snprintf(bank, sizeof bank, "%X", static_cast<unsigned>(c.bank));
    const std::string where = std::string(c.step) + " of bank " + bank;
    EXPECT_NE(r.err.find("failed: " + where + "\n  sent:"), std::string::npos) << r.err;
    const std::string text = test::readFile(log);
    // Every line of the log file ends in CR LF, the failure block's too.
    EXPECT_NE(text.find(std::string(c.logTail) + "Fail\r\n\r\nfailed: " + where + "\r\n"), std::string::npos) << text;
}

// The silent= values rise with the order of the steps: 3 is the erase, 8 the second select, 10 the
// final reset, and 13 already falls in the erase of bank 41. A step that logs no text of its own
// has the line before it as its tail, as the two resets at the top do. A step added to the
// sequence would shift these numbers.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, StepFaults,
    ::testing::Values(
        StepFault{"InitialReset", "sim:nobanner", 1000, "initial reset", 0x40, "BIN File Used One Bank\r\n"},
        StepFault{"Erase", "sim:silent=3", 1000, "erase", 0x40, "Erase Bank 40..."},
        StepFault{"ResetAfterErase", "sim:silent=4", 1000, "reset after erase", 0x40, "Erase Bank 40...OK\r\n"},
        StepFault{"Select", "sim:silent=5", 1000, "select", 0x40, "Select Bank 40..."},
        StepFault{"BinaryLoad", "sim:silent=6", 1000, "binary load mode", 0x40, "Set Download Mode..."},
        StepFault{"Transfer", "sim:silent=7", 1000, "data transfer and reset", 0x40, "Transmit Data ..."},
        StepFault{"SecondSelect", "sim:silent=8", 1000, "second select", 0x40, "OK\r\nSelect Bank ..."},
        StepFault{"CrcCheck", "sim:wrongcrc", 1000, "CRC check", 0x40, "CRC Check ..."},
        StepFault{"FinalReset", "sim:silent=10", 1000, "final reset", 0x40, "Reset CPU..."},
        StepFault{"SecondBankErase", "sim:silent=13", 70000, "erase", 0x41, "Erase Bank 41..."}),
    [](const auto& info) { return std::string(info.param.name); });

// "program started" is said only when the board answered the run command;
// a board that stays silent then (gone, swapped, hung) fails at the
// restart, on its own and on a station.
TEST(Cli, TheProgramStartIsClaimedOnlyWhenTheBoardAnswered) {
    // The final reset fails at silent=10 in the cases above, so 11 lets the whole bank pass and
    // leaves the restart as the step without an answer.
    CliRun r = runCli({"download", "--json", "-p", "sim:fresh,silent=11", image(1000)});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("program started"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("failed: restart"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"step\":\"restart\""), std::string::npos) << r.out;
    // The counterpart without the fault: it shows that the words looked for above do appear when
    // the board answers, so their absence there means something.
    CliRun ok = runCli({"download", "-p", "sim:fresh", image(1000)});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.err.find("program started"), std::string::npos) << ok.err;

    // The helper is used for its path alone. The empty file is removed on the next line, so the
    // station starts without a database there.
    const std::string db = test::writeTempFile("restart.db", {});
    std::remove(db.c_str());
    CliRun st = runCli({"station", "-p", "sim:fresh,silent=11", "--boards", "1", "--db", db, "--json", image(1000)});
    EXPECT_EQ(st.status, 1) << st.err;
    // The record is read back by a second process, so it must have reached the file. The commas on
    // both sides make the match a whole CSV field.
    CliRun h = runCli({"history", "--db", db, "--csv"});
    EXPECT_NE(h.out.find(",failed,"), std::string::npos) << h.out;
}

// The built-in board's kept flash: a bank file that is a folder or a link,
// a state folder that cannot be written, two programs at the same board.
// Never a crash, never a file written through a link, never silence.
TEST(Cli, TheSimulatedBoardsKeptFlashIsHeldAndWrittenSafely) {
    // XDG_STATE_HOME must already be set when this test starts, since a std::string cannot be made
    // from a null pointer. The value is also kept to be put back near the end.
    const std::string state = std::string(std::getenv("XDG_STATE_HOME"));
    const std::string img = image(3000);
    auto download = [&](const std::string& port) { return runCli({"download", "-p", port, "--db", "none", img}); };
    // This first run creates the board's folder and its bank file. The folder is named after the
    // port with the colon turned into an underscore: sim:latency=1 becomes sim_latency=1. Every
    // later step of the test works on that folder.
    ASSERT_EQ(download("sim:latency=1").status, 0);
    const std::string folder = state + "/vesk/sim/sim_latency=1";
    ASSERT_TRUE(std::filesystem::exists(folder + "/bank-40.bin"));
    // A folder in place of a bank: read as no flash, and its writing refused aloud.
    std::filesystem::remove(folder + "/bank-40.bin");
    // With a folder under the bank's name, the tool can neither read the flash from that path nor
    // write a file to it.
    std::filesystem::create_directory(folder + "/bank-40.bin");
    CliRun dir = runCli({"verify", "-p", "sim:latency=1", "--db", "none", img});
    EXPECT_EQ(dir.status, 1) << dir.err;  // the board holds nothing of it
    EXPECT_NE(dir.err.find("the simulated board's flash was not kept"), std::string::npos) << dir.err;
    // This removes an empty folder only, and the name has to be free again for the link made next.
    std::filesystem::remove(folder + "/bank-40.bin");
    // A link in place of a bank: replaced, its target untouched.
    const std::string target = test::writeTempFile("link-target.txt", {'k', 'e', 'e', 'p'});
    std::filesystem::create_symlink(target, folder + "/bank-40.bin");
    EXPECT_EQ(download("sim:latency=1").status, 0);
    // Had the tool opened the path and written through the link, these four bytes would now be
    // flash contents.
    EXPECT_EQ(test::readFile(target), "keep");
    // is_symlink looks at the entry itself and does not follow it, so this tells a real file from
    // a link to one.
    EXPECT_FALSE(std::filesystem::is_symlink(folder + "/bank-40.bin"));
    // Two programs at one board: the second is refused as a held port is.
    CliRun second;
    // The last argument runs while the first program is at work, and false puts that program on
    // the real clock. On the virtual clock the job could be over before the second one starts.
    CliRun first = runCli({"download", "-p", "sim:latency=1", "--db", "none", image(20000)}, "", false, [&] {
        // Time for the first program to start and take hold of the board; without it the second
        // could get there first and the two results would change places.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        second = download("sim:latency=1");
    });
    EXPECT_EQ(first.status, 0) << first.err;
    // 2 and not 1: the board was never at fault, the port could not be had.
    EXPECT_EQ(second.status, 2) << second.err;
    EXPECT_NE(second.err.find("in use by another program"), std::string::npos) << second.err;
    // A state folder that cannot be written: the job runs, and says its board was not kept.
    const std::string notAFolder = test::writeTempFile("state-file", {'x'});
    // The child inherits this environment. A plain file in place of the state folder means that no
    // folder can be made below it.
    setenv("XDG_STATE_HOME", notAFolder.c_str(), 1);
    CliRun unkept = download("sim");
    // Put back before the checks, so that later tests in this process find their state folder
    // whatever the outcome here.
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    // The download itself went well, so failing to keep the flash is a warning and does not change
    // the exit status.
    EXPECT_EQ(unkept.status, 0) << unkept.err;
    EXPECT_NE(unkept.err.find("the simulated board's flash was not kept"), std::string::npos) << unkept.err;
}

// A log that cannot be written (a full disk: /dev/full) is said once, and
// the job's result says so; the board's own result stays what it did.
TEST(Cli, ALogThatCannotBeWrittenIsSaidOnce) {
    // On Linux each write to /dev/full fails with ENOSPC, whose text is the part in brackets; the
    // test needs neither a full disk nor special rights.
    const std::string said = "the log file /dev/full could not be written (No space left on device)";
    CliRun text = runCli({"download", "-p", "sim:fresh", "--db", "none", "--log-file", "/dev/full", image(1000)});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.err.find(said), std::string::npos) << text.err;
    // The first and the last place found are the same when the text occurs once. They are also
    // equal when it is missing, which is why the check before this one is needed.
    EXPECT_EQ(text.err.find(said), text.err.rfind(said)) << text.err;  // once
    CliRun json = runCli({"download", "-p", "sim:fresh", "--db", "none", "--json", "--log-file", "/dev/full", image(1000)});
    EXPECT_NE(json.out.find("\"log_error\":\"" + said), std::string::npos) << json.out;
    // --reset-first gives the session something to log although nothing is typed.
    CliRun term = runCli({"term", "-p", "sim:fresh", "--reset-first", "--log-file", "/dev/full"});
    EXPECT_NE(term.err.find(said), std::string::npos) << term.err;
}

// An empty pool or file name is a mistake, never "no address": refused from
// the command line and from the settings file alike, nothing sent.
TEST(Cli, AnEmptyMacSourceIsRefused) {
    const std::string settings = test::writeTempFile("empty-pool.toml", {});
    // The stream is a temporary, closed at the end of this statement, so the setting is on disk
    // before the tool reads the file.
    std::ofstream(settings) << "mac-pool = \"\"\n";
    // The last case gives no MAC option at all: its empty pool can only come from the settings
    // file. The others cover the pool and the series on the command line, over three commands.
    const std::vector<std::vector<std::string>> cases = {
        {"download", "-p", "sim:fresh", "--mac-pool", "", image(500)},
        {"download", "-p", "sim:fresh", "--mac-series", "", image(500)},
        {"station", "-p", "sim:fresh", "--boards", "1", "--mac-pool", "", image(500)},
        {"mac", "-p", "sim:fresh", "--series", ""},
        {"download", "-p", "sim:fresh", "--config", settings, image(500)},
    };
    for (const auto& args : cases) {
        CliRun r = runCli(args);
        EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("is empty: it names"), std::string::npos) << r.err;
        // A job that took the empty name as "no address" would run to its end and say "done:", so
        // that word must be missing.
        EXPECT_EQ(r.err.find("done:"), std::string::npos) << r.err;
    }
}

// --serial is a board's serial number as a scanned one is: a newline, an
// escape sequence or 100 000 characters are refused before anything is
// sent; 100 printable characters are taken and on the board's record.
TEST(Cli, SerialIsAtMostAHundredCharactersOfPrintableText) {
    const std::string db = test::writeTempFile("serial-rule.db", {});
    std::filesystem::remove(db);
    struct Case {
        std::string serial;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"SN-1\nSN-2", "--serial: a serial number is printable text: character 5 is a control character (0x0A)"},
        {"SN-\x1b[2J", "control character (0x1B)"},
        {std::string(100000, 'S'), "--serial: a serial number has at most 100 characters; this one has 100000"},
    };
    for (const Case& c : cases) {
        CliRun r = runCli({"download", "-p", "sim:fresh", "--serial", c.serial, "--db", db, image(500)});
        EXPECT_EQ(r.status, 2) << r.err.substr(0, 300);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err.substr(0, 300);
        EXPECT_EQ(r.err.find("done:"), std::string::npos) << r.err.substr(0, 300);
    }
    const std::string longest(100, 'S');
    CliRun r = runCli({"download", "-p", "sim:fresh", "--serial", longest, "--db", db, image(500)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string why;
    auto store = test::OpenStore(db, &why);
    ASSERT_TRUE(store) << why;
    std::vector<records::Board> boards;
    ASSERT_TRUE(test::Ok(store->history({}, &boards)));
    ASSERT_EQ(boards.size(), 1u);
    EXPECT_EQ(boards[0].serial, longest);
}

// A job or a station without records says so at its start, never silently.
TEST(Cli, RunningWithoutRecordsIsSaidAtTheStart) {
    // Each list is written out as a vector because a range-for over bare nested braces has no type
    // to deduce.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"download", "-p", "sim:fresh", "--db", "none", image(500)},
          std::vector<std::string>{"station", "-p", "sim:fresh", "--boards", "1", "--db", "none", image(500)}}) {
        CliRun r = runCli(args);
        // Running without records is allowed; the message is a notice and leaves the status at 0.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("no board records are kept (--db none)"), std::string::npos) << args[0] << ": " << r.err;
    }
}

// An image as the build makes it: named with what it is on standard error
// and in the result.
TEST(Cli, DownloadsAnIntelHexImageAndNamesIt) {
    const std::string bin = image(70000);
    // Needs srec_cat on the machine; without it the shell returns a non-zero status and the test
    // stops here. The quotes keep a path with spaces in one piece.
    ASSERT_EQ(std::system(("srec_cat '" + bin + "' -binary -o '" + bin + ".hex' -intel").c_str()), 0);
    CliRun r = runCli({"download", "--json", "-p", "sim", bin + ".hex"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The range is inclusive: 70000 bytes from 0 end at 69999, which is 0x1116F.
    EXPECT_NE(r.err.find("image " + bin + ".hex: Intel HEX, 70000 bytes at 0x00000-0x1116F, SHA-256 "),
              std::string::npos)
        << r.err;
    cli::Json result;
    // The result is the last event, cut out by starting the search before the closing newline.
    ASSERT_TRUE(cli::parseEvent(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), &result));
    EXPECT_EQ(result["image"]["format"], "Intel HEX");
    // The size of the decoded image, not of the much longer HEX text.
    EXPECT_EQ(result["image"]["size"], 70000);
    // A SHA-256 sum has 32 bytes, written as two hexadecimal digits each.
    EXPECT_EQ(result["image"]["sha256"].get<std::string>().size(), 64u);
    // A malformed record: refused with its line, nothing sent.
    const std::string bad = test::writeTempFile("bad.hex", {':', '0', '1', '0', '0', '0', '0', '0', '0', '1', '1',
                                                            'E', 'F', '\n'});
    // The record's bytes 01 00 00 00 11 add up to 0x12, so its checksum would have to be 0xEE; it
    // carries EF, one too many.
    CliRun b = runCli({"download", "-p", "sim", bad});
    EXPECT_EQ(b.status, 2);
    EXPECT_NE(b.err.find(bad + " line 1: bad checksum"), std::string::npos) << b.err;
    // Not even the first line of the log: the file is read and checked before the job begins.
    EXPECT_EQ(b.out, "");
}

// The messages must name the variable, because a user who typed no option could not place a
// complaint about --baud alone.
TEST(Cli, EnvironmentIsCheckedAsStrictlyAsOptions) {
    struct Case {
        const char* var;
        const char* value;
        const char* err;
    } cases[] = {{"VESK_BAUD", "abc", "VESK_BAUD takes a whole number"},
                 {"VESK_BAUD", "0", "VESK_BAUD 0 is out of range"},
                 {"VESK_PORT", "300", "VESK_PORT: --port 300 is out of range"}};
    for (const auto& c : cases) {
        // The child inherits the variable. It is removed straight after the run, before the
        // checks, so each case sees its own setting and none reaches a later test.
        setenv(c.var, c.value, 1);
        CliRun r = runCli({"reset"});
        unsetenv(c.var);
        EXPECT_EQ(r.status, 2) << c.var;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// The same command in three orders; the last one puts the address between the options, so it must
// not be taken for an option's value.
TEST(Cli, OptionsBeforeOrAfterTheCommandAndShortForms) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-p", "sim", "-b", "57600", "mac", "02:00:5e:10:00:01"},
             {"mac", "02:00:5e:10:00:01", "--port", "sim", "--baud", "57600"},
             {"mac", "-p", "sim", "02:00:5e:10:00:01", "-b", "57600"}}) {
        CliRun r = runCli(args);
        EXPECT_EQ(r.status, 0) << args[0] << r.err;
        // 57600 differs from the default of 115200, so this line shows that the option was read
        // wherever it stood.
        EXPECT_NE(r.err.find("port sim at 57600 baud"), std::string::npos) << r.err;
        // The address written is echoed in the log and in the result.
        EXPECT_NE(r.out.find("MAC address 02:00:5E:10:00:01 to bank 45"), std::string::npos) << r.out;
        // The address was given with 5e and comes back as 5E: the output is made from the parsed
        // bytes, not copied from the argument.
        EXPECT_NE(r.err.find("done: MAC address 02:00:5E:10:00:01 written to bank 45"), std::string::npos);
    }
}

TEST(Cli, VersionHelpAndQuiet) {
    CliRun v = runCli({"--version"});
    CliRun w = runCli({"version"});
    EXPECT_EQ(v.status, 0);
    // rfind with position 0 can match at the start alone, so this is a "starts with" test; the
    // --quiet check below uses it to show that nothing came before the result.
    EXPECT_EQ(v.out.rfind("vesk-cli ", 0), 0u) << v.out;
    EXPECT_EQ(v.out, w.out);
    CliRun h = runCli({"download", "--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("Exit status:"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("Example:"), std::string::npos);
    // --quiet: only the result, no log and no progress.
    CliRun q = runCli({"download", "-q", "-p", "sim", image(1000)});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, "");
    EXPECT_EQ(q.err.rfind("done: bank 40 programmed and verified", 0), 0u) << q.err;
}

// A vesk-cli copied alone runs: it needs no file beside it, not even the
// window's panel resource (a broken one beside it is none of its business).
TEST(Cli, RunsAloneWithoutThePanelResource) {
    // The process id in the name keeps two test runs at the same time out of each other's folder.
    const std::string dir = ::testing::TempDir() + "/vesk-alone-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    {
        // The braces close both streams before the copy is started: the last bytes must be written
        // out, and Linux refuses to run a program that is still open for writing.
        std::ifstream in(test::cliPath(), std::ios::binary);
        std::ofstream out(dir + "/vesk-cli", std::ios::binary);
        out << in.rdbuf();
    }
    // A file made by ofstream has no execute permission.
    chmod((dir + "/vesk-cli").c_str(), 0755);
    const std::string img = image(1000);
    test::Child alone(dir + "/vesk-cli", {"download", "-q", "-p", "sim", img});
    EXPECT_EQ(alone.wait(60), 0);

    // Deliberately cut off in the middle of a tag, so a program that tried to parse it would fail.
    std::ofstream(dir + "/Vesk.uir") << "<ui><widget";
    test::Child broken(dir + "/vesk-cli", {"download", "-q", "-p", "sim", img});
    EXPECT_EQ(broken.wait(60), 0);
    // The files go first, as rmdir takes an empty folder only.
    unlink((dir + "/Vesk.uir").c_str());
    unlink((dir + "/vesk-cli").c_str());
    rmdir(dir.c_str());
}

TEST(Cli, TheDefaultPortIsNamedAndTheConsoleRefused) {
    // With no --port the tool takes port 1, and this variable says which device that is.
    setenv("VESK_COM1", "/dev/nonexistent-tty", 1);
    CliRun r = runCli({"reset"});
    unsetenv("VESK_COM1");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("port 1 = /dev/nonexistent-tty at 115200 baud (the default port; no such device: "
                         "see vesk-cli ports)"),
              std::string::npos)
        << r.err;
    std::string console;
    std::ifstream active("/sys/class/tty/console/active");
    // The kernel's file can list several consoles and the first is taken. Where it is missing or
    // names something other than a tty, there is nothing to refuse and the rest is skipped.
    if (!(active >> console) || console.rfind("tty", 0) != 0) GTEST_SKIP() << "no serial console here";
    setenv("VESK_COM1", ("/dev/" + console).c_str(), 1);
    CliRun c = runCli({"reset"});  // refused before the device is opened
    unsetenv("VESK_COM1");
    EXPECT_EQ(c.status, 2);
    EXPECT_NE(c.err.find("that is the system console"), std::string::npos) << c.err;
    // Named directly, too: the console is never opened.
    CliRun d = runCli({"reset", "-p", "/dev/" + console});
    // The check goes by device, so the console is refused by its path just as it is through the
    // port table.
    EXPECT_EQ(d.status, 2);
    EXPECT_NE(d.err.find("that is the system console"), std::string::npos) << d.err;
}

TEST(Cli, BusyPortIsASetupError) {
    std::string slave;
    int master = test::openPty(&slave);
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    int holder = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    // The lock belongs to this open file and lasts until it is closed, so holder has to stay open
    // during the run. LOCK_NB makes a lock already taken an error at once instead of a wait.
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
    // Counted over the whole stream and checked after the loop; last and lastProgress keep the
    // final object of their kind for the same reason.
    int steps = 0, progress = 0, restarts = 0;
    QJsonObject last, lastProgress;
    while (std::getline(lines, line)) {
        QJsonParseError err{};
        auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &err);
        // Each line has to be a complete JSON document by itself, so that a reader can take the
        // output line by line.
        ASSERT_EQ(err.error, QJsonParseError::NoError) << line;
        last = doc.object();
        QString ev = last["event"].toString();
        if (ev == "step") {
            ++steps;
            EXPECT_EQ(last["outcome"].toString(), "ok");
            EXPECT_EQ(last["bank"].toInt(), 0x40);  // the bank code, a number
        }
        if (ev == "progress") {
            ++progress;
            lastProgress = last;
            EXPECT_EQ(last["bank"].toInt(), 0x40);  // the bank code, a number
            EXPECT_EQ(last["size"].toInt(), 1000);
        }
        if (ev == "restart") ++restarts;
    }
    // One bank takes nine steps: initial reset, erase, reset after erase, select, binary load
    // mode, data transfer and reset, second select, CRC check and final reset. The restart is an
    // event of its own and is not among them.
    EXPECT_EQ(steps, 9);
    EXPECT_GE(progress, 5);
    // Progress must end at the full size; a last event short of it would leave a reader's bar
    // unfinished.
    EXPECT_EQ(lastProgress["bytes"].toInt(), 1000);
    EXPECT_EQ(lastProgress["percent"].toInt(), 100);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(last["event"].toString(), "result");
    EXPECT_TRUE(last["ok"].toBool());
    // The exit field repeats the process status, for a reader that sees just the stream.
    EXPECT_EQ(last["exit"].toInt(), 0);
}

TEST(Cli, TraceRecordsBothDirectionsAndDtr) {
    std::string trace = test::writeTempFile("trace.txt", {});
    // The dashes test the second way of writing an address. Its first byte is 0A, a control
    // character, which the trace's text column has to show as a dot.
    CliRun r = runCli({"mac", "--port", "sim", "--trace", trace, "0a-0b-0c-0d-0e-0f"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream f(trace);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string t = ss.str();
    EXPECT_NE(t.find("DTR set"), std::string::npos);
    EXPECT_NE(t.find("DTR clear"), std::string::npos);
    EXPECT_NE(t.find("-> 0A  |.|\n"), std::string::npos);  // a MAC byte out, and as text
    // 0D 0A 0D 0A 44 53 is "\r\n\r\nDS", the start of the banner.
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
    // Whether this system's pseudo-terminals keep a character size and
    // parity other than 8N1 (some kernels keep CS8 and no parity whatever is
    // asked, and say nothing).
    bool holdsCharacterFormat() const {
        termios t = settings(), was = t;
        t.c_cflag = (t.c_cflag & ~(CSIZE | PARODD)) | CS7 | PARENB;
        const bool kept = tcsetattr(keep_, TCSANOW, &t) == 0 && (settings().c_cflag & (CSIZE | PARENB)) == (CS7 | PARENB);
        tcsetattr(keep_, TCSANOW, &was);
        return kept;
    }
    // The line's settings as the tool left them.
    termios settings() const {
        termios t{};
        tcgetattr(keep_, &t);
        return t;
    }

private:
    int master_, keep_;
    std::string slave_;
};

TEST(CliRealClock, TerminalThroughAPseudoTerminal) {
    PtyPeer peer;
    std::string seen;
    // The two lines are the tool's standard input; the last argument plays the target while the
    // tool runs.
    CliRun r = runCli({"term", "--port", peer.slave()}, "Z40\nB41\n", false, [&] {
        // Waiting for the second line before answering shows that both went out without a reply in
        // between.
        seen = peer.readUntil("B41\r");
        peer.write("Z40 echoed\r\n");
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // Each LF of the input goes out as a CR, the key a terminal sends, with nothing added.
    EXPECT_EQ(seen, "Z40\rB41\r");
    EXPECT_NE(r.out.find("Z40 echoed\r\n"), std::string::npos) << r.out;
}

// The terminal's line as asked, read back from the pseudo-terminal's own
// settings while the session runs; with input from a pipe no Ctrl-T menu
// is offered.
TEST(CliRealClock, TheTerminalsLineSettingsReachTheDevice) {
    struct Case {
        std::vector<std::string> options;
        tcflag_t size;
        tcflag_t cflags, cflagsOff;  // set, and clear
        tcflag_t iflags, iflagsOff;
        const char* said;  // on the first line ("" for 8N1)
    };
    const bool format = PtyPeer().holdsCharacterFormat();
    const Case cases[] = {
        {{}, CS8, 0, PARENB | CSTOPB | CRTSCTS, 0, IXON | IXOFF, ""},
        {{"--databits", "7", "--parity", "even", "--stopbits", "2"}, CS7, PARENB | CSTOPB, PARODD | CRTSCTS, 0, IXON,
         ", 7E2"},
        {{"--parity", "odd", "--flow", "rtscts"}, CS8, PARENB | PARODD | CRTSCTS, CSTOPB, 0, IXON, ", 8O1 RTS/CTS"},
        {{"--flow", "xonxoff"}, CS8, 0, PARENB | CRTSCTS, IXON | IXOFF, 0, ", 8N1 XON/XOFF"},
    };
    for (const Case& c : cases) {
        PtyPeer peer;
        termios seen{};
        std::vector<std::string> args = {"term", "--port", peer.slave(), "--idle", "0.2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        CliRun r = runCli(args, "B40\n", false, [&] {
            peer.readUntil("B40\r");
            seen = peer.settings();
        });
        const std::string what = c.said;
        EXPECT_EQ(r.status, 0) << what << r.err;
        // What the pseudo-terminal can hold: the stop bits and the flow
        // control always, the size and parity where it keeps them.
        const tcflag_t held = format ? ~tcflag_t{0} : ~(CSIZE | PARENB | PARODD);
        if (format) {
            EXPECT_EQ(seen.c_cflag & CSIZE, c.size) << what;
        }
        EXPECT_EQ(seen.c_cflag & c.cflags & held, c.cflags & held) << what;
        EXPECT_EQ(seen.c_cflag & c.cflagsOff & held, 0u) << what;
        EXPECT_EQ(seen.c_iflag & c.iflags, c.iflags) << what;
        EXPECT_EQ(seen.c_iflag & c.iflagsOff, 0u) << what;
        EXPECT_NE(r.err.find(" at 115200 baud" + what + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Ctrl-T"), std::string::npos) << "no menu without a terminal: " << r.err;
    }
    CliRun bad = runCli({"term", "--port", "sim", "--parity", "mark"}, "");
    EXPECT_EQ(bad.status, 2) << bad.err;
}

TEST(CliRealClock, ResetShowsTheBannerFromAPseudoTerminal) {
    PtyPeer peer;
    std::string seen;
    CliRun r = runCli({"reset", "--port", peer.slave()}, "", false, [&] {
        // A pseudo-terminal has no DTR line to watch, so the CR that follows the pulse is the
        // peer's sign of a reset.
        seen = peer.readUntil("\r");
        // Sent after the CR was seen, as a board answers after its reset; an earlier banner could
        // be thrown away as old input.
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
    // The entry needs no device behind it, so the listing can be checked on a machine without
    // serial ports.
    setenv("VESK_COM7", "sim", 1);
    CliRun r = runCli({"ports"});
    unsetenv("VESK_COM7");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Serial ports found:"), std::string::npos);
    EXPECT_NE(r.out.find(" 7  sim  (from VESK_COM7)"), std::string::npos) << r.out;
}

// ---- pieces of the command line -------------------------------------------------

// The one parser of every front end: the forms people write, and nothing else.
TEST(MacParser, GoodAndBadInputs) {
    struct Case {
        const char* text;
        bool ok;
        std::array<uint8_t, 6> mac;
    } cases[] = {
        {"00:11:22:33:44:55", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"aa-BB-cc-DD-ee-FF", true, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"00 11 22 33 44 55", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"001122334455", true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"02005E100003", true, {0x02, 0x00, 0x5E, 0x10, 0x00, 0x03}},
        {"0200.5e10.0004", true, {0x02, 0x00, 0x5E, 0x10, 0x00, 0x04}},
        {"02.00.5e.10.00.0a", true, {0x02, 0x00, 0x5E, 0x10, 0x00, 0x0A}},
        {"02 00 5E 10 00 05", true, {0x02, 0x00, 0x5E, 0x10, 0x00, 0x05}},
        {"2:0:5e:10:0:6", true, {0x02, 0x00, 0x5E, 0x10, 0x00, 0x06}},
        {"2-0-5E-1-0-F", true, {0x02, 0x00, 0x5E, 0x01, 0x00, 0x0F}},
        {"  02:00:5E:10:00:07 \r\n", true, {0x02, 0x00, 0x5E, 0x10, 0x00, 0x07}},
        {"\t0200.5E10.0008\n", true, {0x02, 0x00, 0x5E, 0x10, 0x00, 0x08}},
        {"00:11:22:33:44", false, {}},
        {"00:11:22:33:44:55:66", false, {}},
        {"00:11-22:33:44:55", false, {}},
        {"0:11:22:33:44:555", false, {}},
        {"00:11:22:33:44:5g", false, {}},
        {"00::11:22:33:44:55", false, {}},
        {":00:11:22:33:44:55", false, {}},
        {"00:11:22:33:44:55:", false, {}},
        {"00  11 22 33 44 55", false, {}},
        {"0011.2233.445", false, {}},
        {"001.122.334.455", false, {}},
        {"0011-2233-4455", false, {}},
        {"00112233445", false, {}},
        {"0011223344556", false, {}},
        {"02 00 5E 10 00 05 x", false, {}},
        {"", false, {}},
        {"   ", false, {}},
        {"+0:11:22:33:44:55", false, {}},
        {"0x00:11:22:33:44:55", false, {}},
    };
    for (const auto& c : cases) {
        auto m = jobs::parseMac(c.text);
        EXPECT_EQ(m.has_value(), c.ok) << c.text;
        if (m && c.ok) {
            EXPECT_EQ(*m, c.mac) << c.text;
        }
    }
}

// vesk-cli takes every form the window takes, and a refusal names them.
TEST(Cli, TheMacCommandTakesTheFormsPeopleWrite) {
    for (const char* typed : {"02005E100003", "0200.5e10.0004", "02 00 5E 10 00 05", "2:0:5e:10:0:6", " 02:00:5E:10:00:07 "}) {
        CliRun r = runCli({"mac", "-p", "sim", "--db", "none", typed});
        const std::string shown = jobs::formatMac(*jobs::parseMac(typed));
        EXPECT_EQ(r.status, 0) << typed << "\n" << r.err;
        EXPECT_NE(r.out.find(shown), std::string::npos) << typed << "\n" << r.out;
    }
    for (const char* bad : {"02:00:5E:10:00", "02:00-5E:10:00:01", "0200.5E10.00011"}) {
        CliRun r = runCli({"mac", "-p", "sim", "--db", "none", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find(std::string("\"") + bad + "\" is not a MAC address: give six hex bytes as 02:00:5E:10:00:01, "
                                                   "02-00-5E-10-00-01, 02 00 5E 10 00 01, 0200.5E10.0001 or 02005E100001"),
                  std::string::npos)
            << r.err;
    }
}

}  // namespace

namespace {

// vesk-cli with a pseudo-terminal as its standard input and output, as in a
// terminal window: the test types on the master side and reads the screen.
class PtySession {
public:
    explicit PtySession(std::vector<std::string> args) {
        master_ = test::openPty(&slave_);
        int slave = open(slave_.c_str(), O_RDWR | O_NOCTTY);
        tcgetattr(slave, &before_);
        int errPipe[2];
        EXPECT_EQ(pipe(errPipe), 0);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            close(errPipe[0]);
            close(errPipe[1]);
            setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
            test::execProgram(test::cliPath(), args);
        }
        close(errPipe[1]);
        err_ = errPipe[0];
        slaveFd_ = slave;
    }
    ~PtySession() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
        close(slaveFd_);
        close(err_);
    }
    void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }
    // Reads the screen until `until` shows (or 10 s pass); all read so far.
    std::string screenUntil(const std::string& until) {
        return screenWhere([&](const std::string& t) { return t.find(until) != std::string::npos; });
    }
    // The same until `done` holds for what was read.
    std::string screenWhere(const std::function<bool(const std::string&)>& done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done(screen_) && std::chrono::steady_clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char b[4096];
            ssize_t n = read(master_, b, sizeof b);
            if (n > 0) screen_.append(b, static_cast<size_t>(n));
        }
        return screen_;
    }
    int wait() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int st = 0;
        while (waitpid(pid_, &st, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
            pollfd p{master_, POLLIN, 0};  // keep the screen drained meanwhile
            if (poll(&p, 1, 20) <= 0) continue;
            char b[4096];
            ssize_t n = read(master_, b, sizeof b);
            if (n > 0) screen_.append(b, static_cast<size_t>(n));
        }
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    pid_t pid() const { return pid_; }
    // The terminal's modes are as they were before the session.
    bool modesRestored() {
        termios now{};
        tcgetattr(slaveFd_, &now);
        return now.c_lflag == before_.c_lflag && now.c_iflag == before_.c_iflag &&
               now.c_oflag == before_.c_oflag;
    }

private:
    int master_ = -1, slaveFd_ = -1, err_ = -1;
    std::string slave_, screen_;
    pid_t pid_ = -1;
    // Negative until wait() has been called; the destructor goes by it.
    int status_ = -1;
    termios before_{};
};

TEST(Term, KeyByKeyWithTheMenuKey) {
    PtySession s({"term", "-p", "sim:stray"});
    s.screenUntil("Ctrl-T q to quit");
    s.type("\x14r");  // Ctrl-T r: the reset, and the banner (after a stray zero byte)
    std::string screen = s.screenUntil("E          run the program");
    EXPECT_EQ(screen.find('\0'), std::string::npos);  // the zero byte shows as nothing
    EXPECT_NE(screen.find("DS simulated target"), std::string::npos) << screen;
    s.type("B40\r");  // keys go out as typed; the loader echoes them and answers
    screen = s.screenUntil("40>");
    EXPECT_NE(screen.find("B40"), std::string::npos) << screen;
    s.type("\x14" "b");  // Ctrl-T b: a break
    screen = s.screenUntil("[break sent]");
    const size_t said = screen.find("[break sent]");
    ASSERT_NE(said, std::string::npos) << screen;
    EXPECT_EQ(screen[said - 1], '\n') << "on a line of its own: " << screen;
    s.type("\x14q");
    EXPECT_EQ(s.wait(), 0);
    EXPECT_TRUE(s.modesRestored());
}

// --line-edit: a line typed and edited here goes out whole on Enter; Up
// brings back the line sent before.
TEST(Term, ALineEditedHereGoesOutOnEnter) {
    PtySession s({"term", "-p", "sim", "--line-edit", "--reset-first"});
    s.screenUntil("E          run the program");
    s.type("B4");
    s.type("1\x7F");  // a slip, taken back
    s.type("0\r");
    // (The screen's CRs as the terminal's output settings leave them.)
    auto noCr = [](std::string t) { return t.erase(std::remove(t.begin(), t.end(), '\r'), t.end()), t; };
    std::string screen = s.screenUntil("40>");
    EXPECT_NE(noCr(screen).find("B41\b \b0\nB40\n40>"), std::string::npos) << screen;  // the loader's echo of the whole line
    s.type("Z\x15");    // Ctrl-U: the line cleared
    s.type("\x1B[A\r");  // Up, Enter: the line before, again
    // Z typed and cleared, the line before brought back in its place, sent,
    // and answered again.
    const std::string again = "40>Z\x1B[K\x1B[KB40\nB40\n40>";
    screen = s.screenWhere([&](const std::string& t) { return noCr(t).find(again) != std::string::npos; });
    EXPECT_NE(noCr(screen).find(again), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Unknown command"), std::string::npos) << "no half line went out: " << screen;
    s.type("\x14q");
    EXPECT_EQ(s.wait(), 0);
}

TEST(Term, SigtermRestoresTheTerminal) {
    PtySession s({"term", "-p", "sim"});
    s.screenUntil("Ctrl-T q to quit");
    kill(s.pid(), SIGTERM);
    // 130 and not the 143 that wait() gives for a death by SIGTERM: the program caught the signal
    // and left by itself, which is what lets it put the terminal back.
    EXPECT_EQ(s.wait(), 130);
    EXPECT_TRUE(s.modesRestored());
}

TEST(Term, LinesFromAPipeGoOutWholeAndEndAtTheEndOfInput) {
    // Sixty characters with no break, so a line sent in part or split would not match the echo
    // looked for below.
    const std::string longLine(60, 'x');
    // No test code plays a part during this run: the input ends after two lines, and the tool has
    // to collect the last answer before it leaves.
    CliRun r = runCli({"term", "--port", "sim", "--reset-first", "--idle", "0.2"}, "B40\n" + longLine + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\r\n\r\nDS simulated target"), std::string::npos) << r.out;  // the banner
    EXPECT_NE(r.out.find("B40\r\n40>"), std::string::npos) << r.out;                   // the answer
    EXPECT_NE(r.out.find(longLine + "\r\nUnknown command"), std::string::npos) << r.out;  // whole
    EXPECT_EQ(r.err.find("cut"), std::string::npos) << r.err;
}

// --hex shows what arrives as a hex view; --send types a file's lines.
TEST(Term, AHexViewAndAFileSentAsTyped) {
    CliRun r = runCli({"term", "--port", "sim", "--reset-first", "--hex", "--idle", "0.2"}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0D 0A 0D 0A 44 53 20 73 69 6D 75 6C 61 74 65 64  |....DS simulated|\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("DS simulated target"), std::string::npos) << r.out;

    const std::string lines = "B40\r\nB41\n";
    const std::string file = test::writeTempFile("typed.txt", std::vector<uint8_t>(lines.begin(), lines.end()));
    CliRun sent = runCli({"term", "--port", "sim", "--reset-first", "--send", file, "--idle", "0.2"}, "");
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_NE(sent.out.find("B40\r\n40>B41\r\n41>"), std::string::npos) << sent.out;
    CliRun missing = runCli({"term", "--port", "sim", "--send", file + ".none"}, "");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot read the file to send"), std::string::npos) << missing.err;
}

TEST(Interrupt, SigintMidDownloadEndsCleanly) {
    const std::string trace = test::writeTempFile("interrupt-trace.txt", {});
    const std::string img = image(20000);
    // Started on the real clock; interrupted after two seconds, in its first steps.
    int outPipe[2];
    ASSERT_EQ(pipe(outPipe), 0);
    int errPipe[2];
    ASSERT_EQ(pipe(errPipe), 0);
    // Forked by hand because the signal must reach the running child by its process id.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        execl(test::cliPath().c_str(), "vesk-cli", "download", "--json", "-p", "sim", "--trace",
              trace.c_str(), img.c_str(), static_cast<char*>(nullptr));
        // Reached if execl failed. _exit leaves without running the test program's own exit
        // handlers a second time in the copy.
        _exit(127);
    }
    // As long as the test holds the write ends, the reads below would never come to an end of
    // file.
    close(outPipe[1]);
    close(errPipe[1]);
    // 2.5 seconds: late enough for the job to be at work on bank 40, early enough for 20000 bytes
    // to be unfinished on the real clock.
    usleep(2500000);
    kill(pid, SIGINT);
    std::string out, err;
    char b[4096];
    // Standard output is read to its end before standard error, so what the child writes to the
    // latter must meanwhile fit in the pipe.
    ssize_t n;
    while ((n = read(outPipe[0], b, sizeof b)) > 0) out.append(b, static_cast<size_t>(n));
    while ((n = read(errPipe[0], b, sizeof b)) > 0) err.append(b, static_cast<size_t>(n));
    int st = 0;
    waitpid(pid, &st, 0);
    close(outPipe[0]);
    close(errPipe[0]);
    // A child killed by the signal gives -1 here, so 130 shows that it handled the interrupt and
    // ended by itself.
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 130) << err;
    EXPECT_NE(err.find("interrupted during "), std::string::npos) << err;
    EXPECT_NE(err.find(" of bank 40"), std::string::npos) << err;
    // The JSON stream ends with the result event.
    auto last = out.substr(out.rfind('\n', out.size() - 2) + 1);  // the last line
    QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(last)).object();
    EXPECT_EQ(o["event"].toString(), "result") << out;
    // The stream names the same status as the process, even for a job that was broken off.
    EXPECT_EQ(o["exit"].toInt(), 130);
    // The trace ends with a whole line saying so.
    std::ifstream f(trace);
    // The extra parentheses around the first iterator keep this from being read as the declaration
    // of a function.
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Stops the test here, because back() on an empty string is undefined.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), '\n');
    EXPECT_NE(all.find("# interrupted\n"), std::string::npos);
}

}  // namespace

namespace {

// An Intel HEX file of `data` from address 0, 16 bytes a line.
std::string hexFile(const std::vector<uint8_t>& data) {
    std::string s;
    for (size_t at = 0; at < data.size(); at += 16) {
        const size_t n = std::min<size_t>(16, data.size() - at);
        unsigned sum = static_cast<unsigned>(n + (at >> 8) + (at & 0xFF));
        char b[16];
        std::snprintf(b, sizeof b, ":%02X%04X00", static_cast<unsigned>(n), static_cast<unsigned>(at));
        s += b;
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, "%02X", data[at + i]);
            s += b;
            sum += data[at + i];
        }
        std::snprintf(b, sizeof b, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        s += b;
    }
    return s + ":00000001FF\n";
}

// verify --where names the first differing byte: its offset, its address
// and the line of the HEX file it came from; a board that matches is not
// asked on.
TEST(Cli, VerifyWhereNamesTheFirstDifferingByte) {
    const auto held = test::patternImage(3000, 21);
    ASSERT_EQ(runCli({"download", "-p", "sim:fresh", "--db", "none", test::writeTempFile("where-held.bin", held)}).status, 0);
    auto other = held;
    other[0x123] ^= 0x01;
    other[0x800] ^= 0x01;
    const std::string text = hexFile(other);
    const std::string hex = test::writeTempFile("where.hex", std::vector<uint8_t>(text.begin(), text.end()));
    CliRun r = runCli({"verify", "-p", "sim", "--db", "none", "--where", hex});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("bank 40 first differs at byte 0x0123 (image offset 0x00123, address 0x00000123, line 19 of " +
                         hex + "), found in 16 CRC questions"),
              std::string::npos)
        << r.out;
    CliRun j = runCli({"verify", "-p", "sim", "--db", "none", "--where", "--json", hex});
    EXPECT_NE(j.out.find("\"event\":\"difference\""), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("\"offset\":291"), std::string::npos) << j.out;
    CliRun same = runCli({"verify", "-p", "sim", "--db", "none", "--where", test::writeTempFile("where-same.bin", held)});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out.find("first differs"), std::string::npos) << same.out;
}

// A job's log file says what ran (its heading), ends every line in CR LF,
// is replaced with a word or added to with --log-append, and with
// --timestamp begins each line with the time of day.
TEST(Cli, TheLogFileSaysWhatRan) {
    const std::string img = image(500);
    const std::string log = test::writeTempFile("heading.log", {});
    CliRun r = runCli({"download", "-p", "sim:fresh", "--db", "none", "--log-file", log, img});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = test::readFile(log);
    EXPECT_EQ(text.rfind("vesk-cli ", 0), 0u) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("^vesk-cli [0-9.]+ download, [0-9-]{10}T[0-9:]{8}Z\r\n"))) << text;
    EXPECT_NE(text.find("\r\nPort: sim:fresh at 115200 baud\r\nImage: " + img + ", 500 bytes, SHA-256 "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\r\n----\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\ndone: bank 40 programmed and verified"), std::string::npos) << text;
    for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1))
        ASSERT_EQ(text[i - 1], '\r') << "a line end without CR at " << i << " of " << text;
    EXPECT_EQ(r.err.find("is replaced"), std::string::npos) << "an empty file loses nothing";

    CliRun again = runCli({"download", "-p", "sim:fresh", "--db", "none", "--log-file", log, "--log-append", img});
    ASSERT_EQ(again.status, 0) << again.err;
    const std::string twice = test::readFile(log);
    EXPECT_EQ(twice.substr(0, text.size()), text);
    EXPECT_NE(twice.find("\r\nvesk-cli ", text.size() - 2), std::string::npos);

    CliRun stamped = runCli({"download", "-p", "sim:fresh", "--db", "none", "--log-file", log, "--timestamp", img});
    ASSERT_EQ(stamped.status, 0) << stamped.err;
    EXPECT_NE(stamped.err.find("the log file " + log + " is replaced (--log-append adds to it)"), std::string::npos)
        << stamped.err;
    text = test::readFile(log);
    EXPECT_EQ(text[0], '[') << text;
    EXPECT_NE(text.find("\r\n["), std::string::npos) << text;
    EXPECT_EQ(text.find("\r\nErase"), std::string::npos) << "every line stamped: " << text;
}

// --reset-wait is the wait after a press of the button: without --reset
// manual it is refused, naming --reply-wait.
TEST(Cli, AResetWaitWithoutAButtonIsRefused) {
    CliRun r = runCli({"download", "-p", "sim", "--db", "none", "--reset-wait", "5", image(100)});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--reset-wait is the wait for the banner after a press of the reset button (--reset manual)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--reply-wait"), std::string::npos) << r.err;
}

}  // namespace
