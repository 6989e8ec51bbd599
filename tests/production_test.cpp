// The production line: many boards at once, verify-only, MAC address series.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cli/json.h"
#include "jobs/mac_address.h"
#include "run/mac_series.h"
#include "sim/rfc2217_server.h"
#include "tests/support.h"

namespace {

using test::CliRun;
using test::runCli;

using test::readFile;

// Returns a path for the program under test to create: whatever an earlier run left there is
// removed, and nothing is made in its place. The name goes to the shell in single quotes, so it
// must not hold one itself. A failed removal is recorded with ADD_FAILURE because gtest's fatal
// assertions cannot be used in a function that returns a value.
std::string tempDir(const std::string& name) {
    std::string d = ::testing::TempDir() + "/vesk-prod-" + std::to_string(getpid()) + "-" + name;
    std::string cmd = "rm -rf '" + d + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    return d;
}

// Writes a fresh series file whose next free address is given first and the end of the range
// second. The journal and the lock beside it go too, since an old journal would show addresses
// this run never gave out. The temporary stream closes at the end of its statement, so the text is
// in the file before the path is returned.
std::string series(const std::string& name, const std::string& next, const std::string& last) {
    std::string path = ::testing::TempDir() + "/vesk-series-" + std::to_string(getpid()) + "-" + name;
    for (const char* suffix : {"", ".journal", ".lock"}) unlink((path + suffix).c_str());
    std::ofstream(path) << "next " << next << "\nlast " << last << "\n";
    return path;
}

// ---- many boards at once -------------------------------------------------------------

TEST(ManyPorts, FourBoardsOneFaultyEachWithItsLog) {
    // 70000 bytes reach into a second bank: 65536 in bank 40 and the remaining 4464 in bank 41.
    const std::string image = test::writeTempFile("prod-image.bin", test::patternImage(70000, 3));
    const std::string logs = tempDir("logs");
    // Only equal port names are numbered, so the fourth -p is expected as sim#3 and the faulty
    // board keeps its plain name.
    CliRun r = runCli({"download", "-p", "sim", "-p", "sim", "-p", "sim:wrongcrc", "-p", "sim", "--log-dir",
                       logs, image});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The summary: the three good boards verified, the bad one named with its step.
    for (const char* good : {"sim#1 ", "sim#2 ", "sim#3 "}) {
        // The newline before the name ties the match to the start of a line, which skips the step
        // lines that carry the port in brackets.
        auto at = r.out.find(std::string("\n") + good);
        ASSERT_NE(at, std::string::npos) << good << r.out;
        // The result column starts two spaces after the longest port name: sim:wrongcrc has 12
        // characters, so results begin at column 14. The search is for " ok " with its leading
        // space, hence 14 - 1.
        EXPECT_EQ(r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1).find(" ok "), 14u - 1) << r.out;
    }
    EXPECT_NE(r.out.find("sim:wrongcrc  FAILED      CRC check of bank 40"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("failed: sim:wrongcrc\n"), std::string::npos) << r.err;
    // In a pipe, a plain line per step, prefixed with the port.
    EXPECT_NE(r.out.find("[sim#2] bank 41: CRC check ok\n"), std::string::npos) << r.out;
    // Each board's whole message log in a file of its own, named by time and port.
    std::vector<std::string> good, bad;
    DIR* d = opendir(logs.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // The length is tested first because size() - 4 is unsigned and would wrap for names such
        // as "." and "..", making substr throw.
        if (name.size() < 4 || name.substr(name.size() - 4) != ".log") continue;
        (name.find("-sim_wrongcrc") != std::string::npos ? bad : good).push_back(readFile(logs + "/" + name));
    }
    closedir(d);
    // The count shows that no board shared a file with another or went without one.
    ASSERT_EQ(good.size(), 3u);
    for (const auto& log : good) {
        EXPECT_NE(log.find("Bank 41 Download Finished"), std::string::npos) << log;
        EXPECT_NE(log.find("done: banks 40 and 41"), std::string::npos);
    }
    // This must be fatal, since bad[0] is read right after it.
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_NE(bad[0].find("CRC Check ...Fail"), std::string::npos) << bad[0];
    EXPECT_NE(bad[0].find("hint: CRC differs"), std::string::npos) << bad[0];
}

TEST(ManyPorts, JsonEventsCarryThePort) {
    const std::string image = test::writeTempFile("prod-json.bin", test::patternImage(500, 4));
    // Ports may also be given as one comma-separated list. One board here stops answering, so the
    // run as a whole must fail while both ports still report.
    CliRun r = runCli({"download", "--json", "-p", "sim,sim:silent=3", image});
    EXPECT_EQ(r.status, 1);
    std::istringstream lines(r.out);
    std::string line, last;
    std::set<std::string> ports;
    while (std::getline(lines, line)) {
        // The prefix {"port": is 8 characters long, so the cut runs from there to the next comma
        // and keeps the JSON quotes. That is why the expected set holds "sim" with its quotes.
        if (line.rfind("{\"port\":", 0) == 0) ports.insert(line.substr(8, line.find(',') - 8));
        // After the loop this is the final line of output, which must be the result for the whole
        // run. It begins with "event" rather than "port", so it adds nothing to the set.
        last = line;
    }
    EXPECT_EQ(ports, (std::set<std::string>{"\"sim\"", "\"sim:silent=3\""}));
    EXPECT_EQ(last.rfind("{\"event\":\"result\",\"ok\":false,\"exit\":1,\"ports\":[", 0), 0u) << last;
}

// Each case must end with status 2 and its own message. The test never creates x.bin, so these
// complaints have to come without the image being needed. The first case spells one device in two
// ways, which a plain comparison of the names would miss; sim may be repeated for a download, but
// not for a single MAC address.
TEST(ManyPorts, UsageErrorsBeforeAnythingStarts) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"download", "-p", "sim", "-p", "/dev/null", "-p", "/dev/../dev/null", "x.bin"}, "are the same device"},
        {{"download", "-p", "3,3", "x.bin"}, "are the same device"},
        {{"mac", "-p", "sim,sim", "02:00:5e:10:00:01"}, "one MAC address cannot go to several boards"},
        {{"download", "-p", "sim,sim", "--trace", "t.txt", "x.bin"}, "--trace takes one port"},
        {{"download", "-p", "1-300", "x.bin"}, "out of range"},
        {{"download", "-p", "8-3", "x.bin"}, "runs backwards"},
    };
    for (const auto& c : cases) {
        CliRun r = runCli(c.args);
        // In every case args[2] is the value after the first -p, which serves to tell the cases
        // apart in a failure message.
        EXPECT_EQ(r.status, 2) << c.args[2];
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

TEST(ManyPorts, TwoNetworkPortsToSeparateServers) {
    std::vector<std::unique_ptr<test::Child>> servers;
    std::vector<std::string> args = {"download"};
    for (int i = 0; i < 2; ++i) {
        // Port 0 lets the system choose a free port, so the two servers cannot collide with each
        // other or with a parallel test run.
        servers.push_back(std::make_unique<test::Child>(test::cliPath(), std::vector<std::string>{"sim", "--listen", "0"}));
        // The announced line is the only source of the chosen port, and waiting for it also keeps
        // the download from starting before the server listens.
        std::string line = servers.back()->readLine();
        ASSERT_NE(line.find("listening on"), std::string::npos) << line;
        args.push_back("-p");
        args.push_back("rfc2217://127.0.0.1:" + line.substr(line.rfind(':') + 1));
    }
    args.push_back(test::writeTempFile("prod-net.bin", test::patternImage(1000, 5)));
    CliRun r = runCli(args, "", false);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The servers outlive the client's connection, so they are ended here and then waited for.
    for (auto& s : servers) {
        s->terminate();
        s->wait(10);
    }
}

TEST(ManyPorts, SigintStopsEveryWorker) {
    // The process id makes this path unique, because the search through /proc at the end
    // recognises this run's processes by it.
    const std::string image = test::writeTempFile("prod-sigint-" + std::to_string(getpid()) + ".bin",
                                                  test::patternImage(20000, 6));
    int outPipe[2];
    ASSERT_EQ(pipe(outPipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Both output streams go into the one pipe, so the checks below need not care which of
        // them a message was written to.
        dup2(outPipe[1], 1);
        dup2(outPipe[1], 2);
        close(outPipe[0]);
        execl(test::cliPath().c_str(), "vesk-cli", "download", "-p", "sim,sim,sim", image.c_str(),
              static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit keeps the forked copy of the test from running the
        // parent's exit handlers, and 127 cannot be mistaken for the expected 130.
        _exit(127);
    }
    // The parent's copy of the write end has to go, or the read loop below would never see end of
    // file. The loop also waits for every other process still holding that end.
    close(outPipe[1]);
    // The signal has to land while the boards are being programmed: sent after the download had
    // ended, it would leave nothing to interrupt.
    usleep(2000000);
    kill(pid, SIGINT);  // to the runner only, as a SIGTERM from a supervisor would be
    std::string out;
    char b[4096];
    ssize_t n;
    while ((n = read(outPipe[0], b, sizeof b)) > 0) out.append(b, static_cast<size_t>(n));
    close(outPipe[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // 130 is 128 plus SIGINT's number 2. The runner must return it by exiting normally; if the
    // signal itself killed it, WIFEXITED is false and the value becomes -1.
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 130) << out;
    EXPECT_NE(out.find("interrupted during"), std::string::npos) << out;
    EXPECT_NE(out.find("sim#3  interrupted"), std::string::npos) << out;
    // No worker is left running with the image.
    DIR* proc = opendir("/proc");
    int left = 0;
    while (dirent* e = readdir(proc)) {
        // The kernel separates the arguments in cmdline with null bytes, so a path passed as one
        // argument appears there unbroken.
        std::string cmdline = readFile(std::string("/proc/") + e->d_name + "/cmdline");
        if (cmdline.find(image) != std::string::npos) ++left;
    }
    closedir(proc);
    EXPECT_EQ(left, 0);
}

// ---- verify only ------------------------------------------------------------------------

TEST(Verify, MatchesAndDiffersWithoutWritingAnything) {
    const auto data = test::patternImage(70000, 7);
    const std::string image = test::writeTempFile("prod-verify.bin", data);
    sim::ServerOptions so;
    sim::Rfc2217Server server(so);
    std::string err;
    ASSERT_TRUE(server.listen(&err)) << err;
    // The server needs its own thread because runCli waits for the client to finish. From here to
    // the join only EXPECT is used: an ASSERT would return early and destroy a joinable thread,
    // which ends the whole test program.
    std::thread serving([&] { server.run(); });
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(server.boundPort());
    auto board = server.board();
    // The board is filled directly, without the command line program, with the first 65536 bytes
    // in bank 40 and the other 4464 in bank 41.
    board->program(0x40, data.data(), 65536);
    board->program(0x41, data.data() + 65536, data.size() - 65536);

    CliRun same = runCli({"verify", "-p", url, image}, "", false);
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_NE(same.out.find("bank 40 matches"), std::string::npos) << same.out;
    EXPECT_NE(same.out.find("bank 41 matches"), std::string::npos) << same.out;

    std::vector<uint8_t> changed(data.begin() + 65536, data.end());
    // One flipped bit, at offset 65536 + 1234 = 66770 of the image, must be enough to make bank 41
    // differ while bank 40 still matches.
    changed[1234] ^= 0x01;
    board->program(0x41, changed.data(), changed.size());
    // Cleared so that the transcript examined below holds only what the second verify sent.
    board->clearTranscript();
    CliRun diff = runCli({"verify", "-p", url, image}, "", false);
    EXPECT_EQ(diff.status, 1) << diff.out << diff.err;
    EXPECT_NE(diff.out.find("bank 40 matches"), std::string::npos) << diff.out;
    EXPECT_NE(diff.out.find("bank 41 differs: target "), std::string::npos) << diff.out;
    // Nothing was erased or loaded: no erase or binary-load command reached the board.
    const std::string seen = board->transcript();
    EXPECT_EQ(seen.find("Z4"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("T1 0 0"), std::string::npos);
    EXPECT_EQ(seen.find('E'), std::string::npos);  // and no restart
    // The stop has to come before the join, which waits for run() to return.
    server.stop();
    serving.join();
}

// The whole bank is checked: the image's bytes and erased flash after them,
// so a board that holds more than the image differs.
TEST(Verify, AWholeBankNotALeadingPart) {
    const auto held = test::patternImage(30000, 8);
    sim::ServerOptions so;
    sim::Rfc2217Server server(so);
    std::string err;
    ASSERT_TRUE(server.listen(&err)) << err;
    std::thread serving([&] { server.run(); });
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(server.boundPort());
    server.board()->program(0x40, held.data(), held.size());
    // The board holds 30000 patterned bytes and each case verifies a leading part of them. With
    // 1000 bytes, the other 29000 on the board stand where the check expects erased flash, so the
    // bank differs; with --image-only just those 1000 bytes are compared, and they match.
    struct Case {
        size_t length;
        bool imageOnly;
        int status;
        const char* says;
    } cases[] = {
        {30000, false, 0, "bank 40 matches the image"},
        {1000, false, 1, "differs: the board does not hold this image"},
        {1, false, 1, "differs: the board does not hold this image"},
        {1000, true, 0, "bank 40 matches the image (its own bytes only: --image-only"},
    };
    // All cases can share one board because verify does not change what it holds.
    for (const auto& c : cases) {
        const std::string image = test::writeTempFile("prefix-" + std::to_string(c.length) + ".bin",
                                                      std::vector<uint8_t>(held.begin(), held.begin() + c.length));
        std::vector<std::string> args = {"verify", "-p", url, image};
        if (c.imageOnly) args.push_back("--image-only");
        CliRun r = runCli(args, "", false);
        EXPECT_EQ(r.status, c.status) << c.length << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.length << r.err;
    }
    server.stop();
    serving.join();
}

// A verify that finds a difference ends as every job does: its log file
// written, its trace closed with a line saying so.
TEST(Verify, DiffersWritesItsLogAndClosesItsTrace) {
    const std::string image = test::writeTempFile("differs.bin", test::patternImage(1000, 9));
    // Both files start out empty, so text from an earlier run cannot satisfy the checks below.
    const std::string log = test::writeTempFile("differs.log", {});
    const std::string trace = test::writeTempFile("differs.trace", {});
    CliRun r = runCli({"verify", "-p", "sim", "--log-file", log, "--trace", trace, image});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string text = readFile(log);
    EXPECT_NE(text.find("Bank 40: CRC check...\r\nbank 40 differs: target "), std::string::npos) << text;
    EXPECT_NE(text.find("\r\ndiffers: the board does not hold this image\r\n"), std::string::npos) << text;
    const std::string t = readFile(trace);
    // Fatal, because on an empty trace size() - 9 would wrap and substr would throw.
    ASSERT_FALSE(t.empty());
    // "# failed" and its newline make 9 characters, so this compares the very end of the trace.
    EXPECT_EQ(t.substr(t.size() - 9), "# failed\n") << t;
}

// ---- the JSON events ---------------------------------------------------------------------

// The documented table of events is the schema every line must follow.
TEST(JsonEvents, EveryLineOfAMultiPortRunIsDocumented) {
    struct Member {
        std::string type;
        bool always;
    };
    // Maps an event's name to its members by name. The key "*" holds the members that the table
    // gives for every event.
    std::map<std::string, std::map<std::string, Member>> schema;
    std::istringstream doc(readFile(test::sourceDir() + "/../docs/json-events.md"));
    std::string row;
    while (std::getline(doc, row)) {
        // Keeps the table's data rows, which start with a name in backquotes or with "(every";
        // prose, headings and separator rows are passed over.
        if (row.rfind("| `", 0) != 0 && row.rfind("| (every", 0) != 0) continue;
        std::vector<std::string> cells;
        // Dropping the leading bar makes the event the first cell. A row such as "| `e` | `m` |
        // string | always |" is stored as member m of event e, with type string and always set.
        std::istringstream cellStream(row.substr(1));
        std::string cell;
        while (std::getline(cellStream, cell, '|')) {
            // Trims blanks and backquotes at both ends. For a blank cell the first erase removes
            // everything, and the second then gets npos + 1, which is 0, and leaves the empty
            // string as it is.
            cell.erase(0, cell.find_first_not_of(" `"));
            cell.erase(cell.find_last_not_of(" `") + 1);
            cells.push_back(cell);
        }
        // The cells up to index 3 are read below, so a shorter row must stop the test.
        ASSERT_GE(cells.size(), 4u) << row;
        const std::string event = cells[0].rfind("(every", 0) == 0 ? "*" : cells[0];
        auto& members = schema[event];  // an event without members has its row too
        if (!cells[1].empty()) members[cells[1]] = {cells[2], cells[3] == "always"};
    }
    // If the table has moved or changed its layout, this says so here, rather than letting the
    // first event be reported as undocumented.
    ASSERT_TRUE(schema.count("result") && schema.count("step_failed")) << "the table was not found";

    const std::string image = test::writeTempFile("schema.bin", test::patternImage(70000, 10));
    // One good board and three with different faults bring out failure events as well as ordinary
    // ones, and the 70000-byte image adds a second bank.
    CliRun r = runCli({"download", "--json", "-p", "sim,sim:wrongcrc,sim:silent=5,sim:nobanner", image});
    EXPECT_EQ(r.status, 1) << r.err;
    auto typeOf = [](const cli::Json& v) -> std::string {
        if (v.is_string()) return "string";
        if (v.is_boolean()) return "boolean";
        if (v.is_number()) return "number";
        if (v.is_array()) return "array";
        if (v.is_object()) return "object";
        return "other";
    };
    std::set<std::string> seen;
    // A station that takes scanned codes: codes that come at once, while it
    // starts, refused one by one.
    const CliRun scanned = runCli({"station", "--json", "-p", "sim,sim", "--next", "key", "--db", "none", image},
                                  "\n@9\nX1\nSN-" + std::string(300, '1') + "\nC1\n");
    EXPECT_NE(scanned.out.find("\"code_refused\""), std::string::npos) << scanned.out;
    // The two outputs are read as one stream, which relies on the first ending with a newline;
    // otherwise its last event would run into the next.
    std::istringstream lines(r.out + scanned.out);
    std::string line;
    while (std::getline(lines, line)) {
        cli::Json e;
        ASSERT_TRUE(cli::parseEvent(line, &e)) << line;
        ASSERT_TRUE(e.contains("event") && e["event"].is_string()) << line;
        const std::string kind = e["event"];
        seen.insert(kind);
        ASSERT_TRUE(schema.count(kind)) << "undocumented event: " << line;
        for (auto it = e.begin(); it != e.end(); ++it) {
            if (it.key() == "event") continue;
            const Member* found = nullptr;
            // The event's own row is looked up before the common one, and the first hit is kept,
            // so a specific description wins over a general one.
            for (const char* where : {kind.c_str(), "*"}) {
                auto m = schema[where].find(it.key());
                if (!found && m != schema[where].end()) found = &m->second;
            }
            // Fatal, since found is dereferenced on the next line.
            ASSERT_TRUE(found) << "undocumented member " << it.key() << ": " << line;
            EXPECT_EQ(typeOf(it.value()), found->type) << it.key() << ": " << line;
        }
        // The reverse check: a documented member must not be absent if marked "always". This
        // covers the event's own rows; the members under "*" are checked for their type when they
        // appear.
        for (const auto& [name, m] : schema[kind]) {
            if (m.always) {
                EXPECT_TRUE(e.contains(name)) << "missing " << name << ": " << line;
            }
        }
    }
    // Without this the test could pass on a run that printed hardly any events, leaving most of
    // the table untried.
    for (const char* kind : {"text", "step", "step_failed", "progress", "bank", "restart", "result", "station", "code_refused"})
        EXPECT_TRUE(seen.count(kind)) << kind;
}

// ---- MAC address series ------------------------------------------------------------------

TEST(Series, EightBoardsAtOnceGetEightConsecutiveAddresses) {
    // The range starts at FC so that eight addresses cross a byte boundary: FC to FF, then 01:00
    // to 01:03. Adding one to the last byte alone would fail here.
    const std::string file = series("eight", "02:00:5E:10:00:FC", "02:00:5E:10:01:FF");
    CliRun r = runCli({"mac", "-p", "sim,sim,sim,sim,sim,sim,sim,sim", "--series", file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Each address once "taken" (before it was sent) and once "ok".
    std::set<std::string> given, taken;
    std::istringstream journal(readFile(file + ".journal"));
    std::string when, port, mac, result;
    while (journal >> when >> port >> mac >> result) {
        EXPECT_TRUE(result == "ok" || result == "taken") << result;
        // insert reports false for an address already in its set, so two boards given the same
        // address show up here, whatever order the workers wrote in.
        EXPECT_TRUE((result == "ok" ? given : taken).insert(mac).second) << mac << " twice";
    }
    // Equal sets mean that no address was taken without being confirmed and none was confirmed
    // without being taken first.
    EXPECT_EQ(taken, given);
    std::set<std::string> expected;
    for (int i = 0xFC; i < 0xFC + 8; ++i) {
        // i runs from 0xFC to 0x103 and is split over the last two bytes, so 0x100 becomes 01:00.
        jobs::Mac m = {0x02, 0x00, 0x5E, 0x10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xFF)};
        expected.insert(jobs::formatMac(m));
    }
    EXPECT_EQ(given, expected);
    // FC plus 8 is 0x104, so the next free address ends in 01:04, and the range's end stays as it
    // was.
    EXPECT_EQ(readFile(file), "next 02:00:5E:10:01:04\nlast 02:00:5E:10:01:FF\n");
}

TEST(Series, AnAddressTakenByAKilledWorkerIsSpent) {
    const std::string file = series("killed", "02:00:5E:10:00:10", "02:00:5E:10:00:20");
    // The wait below compares the file with this text to notice the moment the worker takes an
    // address.
    const std::string before = readFile(file);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl(test::cliPath().c_str(), "vesk-cli", "mac", "-p", "sim", "--series", file.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Killed as soon as it has taken its address, long before it writes it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readFile(file) == before && std::chrono::steady_clock::now() < end) usleep(1000);
    // The wait gives up after ten seconds, and the kill is sent even then, so the child is not
    // left behind; the check of the file then fails.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The address ending in 10 is gone although no board received it. A gap in the series is
    // accepted, because handing the address out again could give two boards the same one.
    EXPECT_EQ(readFile(file), "next 02:00:5E:10:00:11\nlast 02:00:5E:10:00:20\n");
    // The next run carries on at 11, which also shows that a worker killed in the middle does not
    // block the series for those after it.
    CliRun r = runCli({"mac", "-p", "sim", "--series", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("MAC address 02:00:5E:10:00:11 to bank 45"), std::string::npos) << r.out;
}

TEST(Series, AUsedUpRangeSendsNothing) {
    // The next address lies one past the last, 01:00 after 00:FF, which is how a series stands
    // once its final address has been given out.
    const std::string file = series("used", "02:00:5E:10:01:00", "02:00:5E:10:00:FF");
    const std::string trace = test::writeTempFile("series-trace.txt", {});
    // Both commands that draw on a series must refuse. For the download this means that the image
    // is not sent either, although only the address is lacking.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"mac", "-p", "sim", "--trace", trace, "--series", file},
             {"download", "-p", "sim", "--trace", trace, "--mac-series", file,
              test::writeTempFile("series.bin", test::patternImage(100))}}) {
        CliRun r = runCli(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("is used up"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(trace).find("->"), std::string::npos) << readFile(trace);
    }
}

TEST(Series, DownloadWritesTheAddressFirstAndTheImageRestartsLast) {
    const std::string file = series("download", "02:00:5E:10:00:01", "02:00:5E:10:00:05");
    CliRun r = runCli({"download", "-p", "sim", "--mac-series", file,
                       test::writeTempFile("series-dl.bin", test::patternImage(1000))});
    EXPECT_EQ(r.status, 0) << r.err;
    auto mac = r.out.find("Bank 45 Download Finished");
    auto image = r.out.find("Bank 40 Download Finished");
    // find gives the first occurrence, so requiring this to come after the image shows that there
    // was no restart between the address and the image.
    auto restart = r.out.find("Restart the program");
    ASSERT_NE(mac, std::string::npos);
    EXPECT_LT(mac, image);
    EXPECT_LT(image, restart);
    EXPECT_NE(r.err.find("done: MAC address 02:00:5E:10:00:01, bank 40 programmed"), std::string::npos) << r.err;
}

TEST(Series, FileFormatErrors) {
    // An empty why marks a text that must parse. The last case shows what is tolerated: a comment
    // line, a blank line and dashes in place of colons.
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {{"next 02:00:5E:10:00:01\n", "needs a \"next\" line and a \"last\" line"},
                 {"next 02:00:5E:10:00:01\nlast nonsense\n", "is not a MAC address"},
                 {"begin 02:00:5E:10:00:01\n", "a series line is"},
                 {"# made by hand\nnext 02-00-5E-10-00-01\n\nlast 02:00:5E:10:00:02\n", ""}};
    for (const auto& c : cases) {
        run::SeriesText s;
        const run::Verdict v = run::parseSeries(c.text, &s);
        EXPECT_EQ(v.ok(), *c.why == '\0') << c.text;
        // Searching for an empty string always succeeds, so for the valid text only the check of
        // ok() above decides.
        EXPECT_NE(v.why.find(c.why), std::string::npos) << v.why;
    }
}

}  // namespace
