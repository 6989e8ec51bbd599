// Faults found by probing the production features, each a reproduction:
// the MAC series under other names, its journal, its lock; the multi-port
// runner with a stuck worker; the simulated target's server; the target's
// bytes on the user's terminal.
#include <regex>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/net/socket.h"
#include "platform/os/files.h"
#include "sim/rfc2217_server.h"
#include "tests/records_support.h"
#include "tests/support.h"

namespace {

using test::CliRun;
using test::readFile;
using test::runCli;

// A fresh folder of this test's own.
std::string folder(const std::string& name) {
    const std::string d = ::testing::TempDir() + "/vesk-faults-" + std::to_string(getpid()) + "-" + name;
    const std::string cmd = "rm -rf '" + d + "' && mkdir -p '" + d + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    return d;
}

std::string writeSeries(const std::string& dir, const std::string& next, const std::string& last,
                        const std::string& name = "line.series") {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "next " << next << "\nlast " << last << "\n";
    return path;
}

// The addresses the journal records with each result word, in order.
std::vector<std::string> journal(const std::string& series, const std::string& result) {
    std::vector<std::string> macs;
    std::istringstream in(readFile(series + ".journal"));
    std::string when, port, mac, word;
    while (in >> when >> port >> mac >> word)
        if (word == result) macs.push_back(mac);
    return macs;
}

// vesk-cli started beside the test on the real clock, its output in files.
struct Spawned {
    pid_t pid = -1;
    std::string out, err;
    int wait(double seconds = 60) {
        int st = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                return -1;
            }
            usleep(10000);
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::string stdoutText() const { return readFile(out); }
    std::string stderrText() const { return readFile(err); }
};

Spawned spawn(const std::string& dir, std::vector<std::string> args) {
    Spawned s;
    static int n = 0;
    s.out = dir + "/out" + std::to_string(++n) + ".txt";
    s.err = dir + "/err" + std::to_string(n) + ".txt";
    s.pid = fork();
    if (s.pid == 0) {
        int o = open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        test::execProgram(test::cliPath(), args);
    }
    return s;
}

// Waits until `done` holds (or `seconds` pass).
bool eventually(const std::function<bool()>& done, double seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(5000);
    }
    return true;
}

// The worker processes of a runner.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> kids;
    std::ifstream f("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t p;
    while (f >> p) kids.push_back(p);
    return kids;
}

// ---- the series file under any name ---------------------------------------------------------

TEST(SeriesFile, OneFileUnderEveryNameGivesEachAddressOnce) {
    const std::string dir = folder("names");
    mkdir((dir + "/sub").c_str(), 0755);
    const std::string real = writeSeries(dir, "02:00:5E:10:00:00", "02:00:5E:10:00:FF");
    ASSERT_EQ(symlink(real.c_str(), (dir + "/link.series").c_str()), 0);
    std::vector<std::string> given;
    for (const std::string& name : {dir + "/link.series", real, dir + "/sub/../link.series", real}) {
        CliRun r = runCli({"mac", "-p", "sim", "--series", name});
        ASSERT_EQ(r.status, 0) << name << r.err;
        given.push_back(r.out.substr(r.out.find("MAC address ") + 12, 17));
    }
    EXPECT_EQ(given, (std::vector<std::string>{"02:00:5E:10:00:00", "02:00:5E:10:00:01", "02:00:5E:10:00:02",
                                               "02:00:5E:10:00:03"}));
    struct stat st{};
    ASSERT_EQ(lstat((dir + "/link.series").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a copy";
    EXPECT_EQ(readFile(real), "next 02:00:5E:10:00:04\nlast 02:00:5E:10:00:FF\n");
    EXPECT_EQ(journal(real, "ok").size(), 4u);
}

// Each row a series file that must be refused before anything is taken or
// sent: the file, the journal and the trace stay as they were.
struct Refusal {
    const char* name;
    std::function<std::string(const std::string& dir)> make;  // returns the series path
    std::vector<std::string> extra;                           // more arguments
    const char* says;
};
VESK_PRINT_BY_NAME(Refusal)

class SeriesRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(SeriesRefusal, NothingTakenNothingSent) {
    const std::string dir = folder(GetParam().name);
    const std::string series = GetParam().make(dir);
    // (A folder has no text of its own to compare.)
    auto text = [](const std::string& p) { return platform::fileStatus(p).directory ? std::string() : readFile(p); };
    const std::string before = text(series), journalBefore = readFile(series + ".journal");
    const std::string trace = dir + "/trace.txt";
    std::vector<std::string> args = {"mac", "-p", "sim", "--trace", trace, "--series", series};
    for (std::string a : GetParam().extra) args.push_back(a == "JOURNAL" ? series + ".journal" : a);
    CliRun r = runCli(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
    EXPECT_EQ(text(series), before);
    EXPECT_EQ(readFile(series + ".journal"), journalBefore);
    EXPECT_EQ(readFile(trace).find("->"), std::string::npos) << readFile(trace);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SeriesRefusal,
    ::testing::Values(
        Refusal{"HardLink",
                [](const std::string& d) {
                    const std::string s = writeSeries(d, "02:00:5E:10:00:00", "02:00:5E:10:00:FF");
                    if (link(s.c_str(), (d + "/other.series").c_str()) != 0) ADD_FAILURE() << "link";
                    return s;
                },
                {}, "has 2 names (hard links)"},
        Refusal{"StaleNext",
                [](const std::string& d) {
                    const std::string s = writeSeries(d, "02:00:5E:10:00:00", "02:00:5E:10:00:FF");
                    std::ofstream(s + ".journal") << "2026-01-01T00:00:00Z 3 02:00:5E:10:00:00 taken\n"
                                                     "2026-01-01T00:00:09Z 3 02:00:5E:10:00:00 ok\n"
                                                     "2026-01-01T00:00:10Z 3 02:00:5E:10:00:01 taken\n";
                    return s;
                },
                {}, "02:00:5E:10:00:00 was given before (" },
        Refusal{"ReadOnly",
                [](const std::string& d) {
                    const std::string s = writeSeries(d, "02:00:5E:10:00:00", "02:00:5E:10:00:FF");
                    chmod(s.c_str(), 0444);
                    return s;
                },
                {}, "is read-only"},
        Refusal{"TooLarge",
                [](const std::string& d) {
                    const std::string s = writeSeries(d, "02:00:5E:10:00:00", "02:00:5E:10:00:FF");
                    std::ofstream(s, std::ios::app) << std::string(5000, '#') << "\n";
                    return s;
                },
                {}, "larger than the 4096 bytes"},
        Refusal{"MulticastRange",
                [](const std::string& d) { return writeSeries(d, "01:00:5E:10:00:00", "01:00:5E:10:00:FF"); }, {},
                "is a multicast address"},
        Refusal{"NextBeyondLast",
                [](const std::string& d) { return writeSeries(d, "02:00:5E:10:01:05", "02:00:5E:10:00:FF"); }, {},
                "lies beyond last"},
        Refusal{"Folder",
                [](const std::string& d) {
                    mkdir((d + "/dir.series").c_str(), 0755);
                    return d + "/dir.series";
                },
                {}, "is a folder, not a series file"},
        Refusal{"TraceIsTheJournal",
                [](const std::string& d) { return writeSeries(d, "02:00:5E:10:00:00", "02:00:5E:10:00:FF"); },
                {"--log-file", "JOURNAL"}, "one of the series file's own files"}),
    [](const auto& info) { return std::string(info.param.name); });

// The outputs may not name the series' own files, however they are named.
TEST(SeriesFile, OutputsNamingItsFilesAreRefused) {
    const std::string dir = folder("outputs");
    const std::string s = writeSeries(dir, "02:00:5E:10:00:00", "02:00:5E:10:00:FF");
    ASSERT_EQ(symlink((s + ".journal").c_str(), (dir + "/j-link").c_str()), 0);
    for (const auto& out : {s + ".journal", s + ".lock", s + ".tmp.1.1", dir + "/j-link", s}) {
        for (const char* option : {"--trace", "--log-file"}) {
            CliRun r = runCli({"mac", "-p", "sim", option, out, "--series", s});
            EXPECT_EQ(r.status, 2) << option << " " << out << r.err;
            EXPECT_EQ(readFile(s), "next 02:00:5E:10:00:00\nlast 02:00:5E:10:00:FF\n");
        }
    }
}

TEST(SeriesFile, CommentsAndPermissionsAreKept) {
    const std::string dir = folder("kept");
    const std::string s = dir + "/line.series";
    std::ofstream(s) << "# line 3, boards of the Q4 batch\nnext 02:00:5E:10:00:07\n\n# ends here\nlast "
                        "02:00:5E:10:00:FF\n";
    chmod(s.c_str(), 0664);
    CliRun r = runCli({"mac", "-p", "sim", "--series", s});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(s), "# line 3, boards of the Q4 batch\nnext 02:00:5E:10:00:08\n\n# ends here\nlast "
                           "02:00:5E:10:00:FF\n");
    struct stat st{};
    ASSERT_EQ(stat(s.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// A link planted where a temporary file used to be written is never followed.
TEST(SeriesFile, PlantedTemporaryLinksAreNeverFollowed) {
    const std::string dir = folder("planted");
    const std::string s = writeSeries(dir, "02:00:5E:10:00:00", "02:00:5E:10:00:FF");
    const std::string victim = dir + "/victim.txt";
    std::ofstream(victim) << "precious\n";
    ASSERT_EQ(symlink(victim.c_str(), (s + ".tmp").c_str()), 0);
    // And on the names this process would pick next.
    for (int i = 1; i <= 5; ++i)
        ASSERT_EQ(symlink(victim.c_str(), (s + ".tmp." + std::to_string(getpid()) + "." + std::to_string(i)).c_str()), 0);
    std::string why;
    ASSERT_TRUE(platform::replaceFileDurably(s, "next 02:00:5E:10:00:01\nlast 02:00:5E:10:00:FF\n", &why)) << why;
    CliRun r = runCli({"mac", "-p", "sim", "--series", s});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(victim), "precious\n");
    EXPECT_EQ(readFile(s), "next 02:00:5E:10:00:02\nlast 02:00:5E:10:00:FF\n");
}

// The last address of the whole space ends the range; it never wraps to zero.
TEST(SeriesFile, TheLastAddressEndsTheRange) {
    const std::string dir = folder("end");
    const std::string s = writeSeries(dir, "FF:FF:FF:FF:FF:FF", "FF:FF:FF:FF:FF:FF");
    CliRun r = runCli({"mac", "-p", "sim", "--allow-any-mac", "--series", s});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(s), "next none\nlast FF:FF:FF:FF:FF:FF\n");
    CliRun again = runCli({"mac", "-p", "sim", "--allow-any-mac", "--series", s});
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find("is used up"), std::string::npos) << again.err;
}

// ---- the journal: an address is on record before it is sent ---------------------------------

TEST(Journal, KilledOrHungUpMidJobTheAddressIsOnRecord) {
    const std::string dir = folder("signals");
    struct Case {
        int signal;
        int status;
        const char* result;  // the journal's last word for the address ("" none)
    } cases[] = {{SIGKILL, 128 + SIGKILL, ""}, {SIGHUP, 130, "interrupted"}, {SIGTERM, 130, "interrupted"}};
    const std::string s = writeSeries(dir, "02:00:5E:10:00:00", "02:00:5E:10:00:FF");
    int k = 0;
    for (const auto& c : cases) {
        const std::string mac = "02:00:5E:10:00:0" + std::to_string(k++);
        Spawned job = spawn(dir, {"mac", "-p", "sim:erase=5", "--series", s});
        // Signalled once the address is taken, in the middle of its erase.
        ASSERT_TRUE(eventually([&] { return journal(s, "taken").size() == static_cast<size_t>(k); }));
        usleep(300000);
        kill(job.pid, c.signal);
        EXPECT_EQ(job.wait(), c.status) << job.stderrText();
        EXPECT_EQ(journal(s, "taken").back(), mac);
        const auto ended = journal(s, c.result);
        if (*c.result) {
            ASSERT_FALSE(ended.empty());
            EXPECT_EQ(ended.back(), mac);
        }
    }
    // Every address taken is spent: the next board gets a fresh one.
    CliRun r = runCli({"mac", "-p", "sim", "--series", s});
    EXPECT_NE(r.out.find("MAC address 02:00:5E:10:00:03 to bank 45"), std::string::npos) << r.out << r.err;
}

TEST(Journal, AWorkerKilledMidJobHasItsAddressInTheSummary) {
    const std::string dir = folder("worker");
    const std::string s = writeSeries(dir, "02:00:5E:10:00:40", "02:00:5E:10:00:FF");
    Spawned run = spawn(dir, {"mac", "-p", "sim:erase=4,sim:erase=4", "--series", s});
    ASSERT_TRUE(eventually([&] { return journal(s, "taken").size() == 2; }));
    usleep(300000);
    const auto workers = childrenOf(run.pid);
    ASSERT_EQ(workers.size(), 2u);
    kill(workers[0], SIGKILL);
    EXPECT_EQ(run.wait(), 1) << run.stderrText();
    const std::string out = run.stdoutText();
    // Both addresses in the summary: the killed worker's too.
    for (const auto& mac : journal(s, "taken")) EXPECT_NE(out.find(mac), std::string::npos) << mac << out;
}

// A worker killed mid-board: its board's record is closed as interrupted as
// soon as the worker is gone, while the other port's board is still being
// programmed; that board passes and its record says so.
TEST(Runner, AWorkerKilledMidBoardHasItsRecordClosedAtOnce) {
    const std::string dir = folder("killed-record");
    const std::string db = dir + "/records.db";
    const std::string image = dir + "/image.bin";
    {
        const auto bytes = test::patternImage(20000, 3);
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
    }
    Spawned run = spawn(dir, {"download", "-p", "sim,sim", "--db", db, image});
    auto records = [&] {
        std::string why;
        std::vector<records::Board> boards;
        if (auto store = test::OpenStore(db, &why)) why = store->history({}, &boards).why;
        if (!why.empty()) std::fprintf(stderr, "records: %s\n", why.c_str());
        return boards;
    };
    // The records' results, in the order of their ports.
    auto results = [&] {
        std::vector<records::Board> boards = records();
        std::sort(boards.begin(), boards.end(), [](const auto& x, const auto& y) { return x.port < y.port; });
        std::vector<std::string> r;
        for (const auto& b : boards) r.push_back(b.result);
        return r;
    };
    using Results = std::vector<std::string>;
    std::vector<pid_t> workers;
    ASSERT_TRUE(eventually([&] {
        workers = childrenOf(run.pid);
        return workers.size() == 2 && results() == Results{"running", "running"};
    })) << run.stderrText();
    // The first port's worker (started first).
    kill(*std::min_element(workers.begin(), workers.end()), SIGKILL);
    // Closed while the command still runs, the other board still on its way.
    EXPECT_TRUE(eventually([&] { return results() == Results{"interrupted", "running"}; }, 10)) << results()[0];
    EXPECT_EQ(run.wait(), 1) << run.stderrText();
    EXPECT_EQ(results(), (Results{"interrupted", "ok"}));
}

// ---- the lock: said, bounded, and stopped by Ctrl-C --------------------------------------------

class HeldLock {
public:
    explicit HeldLock(const std::string& lockPath) {
        fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
        EXPECT_EQ(flock(fd_, LOCK_EX), 0);
        const std::string me = std::to_string(getpid()) + "\n";
        EXPECT_EQ(write(fd_, me.data(), me.size()), static_cast<ssize_t>(me.size()));
    }
    ~HeldLock() { close(fd_); }

private:
    int fd_ = -1;
};

TEST(SeriesLock, HeldElsewhereItIsSaidAndWaitedForAtMostLockWait) {
    const std::string dir = folder("lockwait");
    const std::string s = writeSeries(dir, "02:00:5E:10:00:00", "02:00:5E:10:00:FF");
    HeldLock held(s + ".lock");
    CliRun r = runCli({"mac", "-p", "sim", "--lock-wait", "1", "--series", s}, "", false);
    EXPECT_EQ(r.status, 2) << r.err;
    const std::string me = "process " + std::to_string(getpid());
    EXPECT_NE(r.err.find("is in use by " + me + "; waiting up to 1 s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stayed locked by " + me), std::string::npos) << r.err;
    EXPECT_EQ(readFile(s), "next 02:00:5E:10:00:00\nlast 02:00:5E:10:00:FF\n");
    EXPECT_EQ(readFile(s + ".journal"), "");
}

TEST(SeriesLock, CtrlCWhileWaitingTakesNothing) {
    const std::string dir = folder("lockint");
    const std::string s = writeSeries(dir, "02:00:5E:10:00:00", "02:00:5E:10:00:FF");
    HeldLock held(s + ".lock");
    for (const char* ports : {"sim", "sim,sim,sim"}) {
        Spawned job = spawn(dir, {"mac", "-p", ports, "--series", s});
        // Said on standard error (by a worker, through the runner's lines).
        ASSERT_TRUE(eventually([&] {
            return (job.stderrText() + job.stdoutText()).find("waiting up to 30 s") != std::string::npos;
        })) << job.stderrText();
        usleep(300000);  // every worker at its wait
        kill(job.pid, SIGINT);
        EXPECT_EQ(job.wait(30), 130) << ports << job.stderrText() << job.stdoutText();
        EXPECT_EQ(readFile(s), "next 02:00:5E:10:00:00\nlast 02:00:5E:10:00:FF\n") << ports;
        EXPECT_EQ(readFile(s + ".journal"), "") << ports;
    }
}

// ---- the multi-port runner -----------------------------------------------------------------

TEST(Runner, AStoppedWorkerIsReportedHungAndTheOthersFinish) {
    const std::string dir = folder("hung");
    const std::string image = test::writeTempFile("hung.bin", test::patternImage(5000, 11));
    Spawned run = spawn(dir, {"download", "-p", "sim,sim", "--stall-timeout", "2", image});
    std::vector<pid_t> workers;
    ASSERT_TRUE(eventually([&] { return (workers = childrenOf(run.pid)).size() == 2; }));
    ASSERT_TRUE(eventually([&] { return run.stdoutText().find("[sim#2] bank 40: erase ok") != std::string::npos; }));
    kill(workers[1], SIGSTOP);
    EXPECT_EQ(run.wait(), 1) << run.stderrText();
    const std::string out = run.stdoutText();
    EXPECT_NE(out.find("sim#1  ok"), std::string::npos) << out;
    EXPECT_NE(out.find("sim#2  HUNG"), std::string::npos) << out;
    EXPECT_NE(out.find("no sign of progress for 2.0 s"), std::string::npos) << out;
    EXPECT_NE(run.stderrText().find("hung, and stopped: sim#2"), std::string::npos) << run.stderrText();
}

TEST(Runner, ASecondCtrlCEndsEveryWorkerAtOnce) {
    const std::string dir = folder("twice");
    const std::string image = test::writeTempFile("twice.bin", test::patternImage(60000, 12));
    Spawned run = spawn(dir, {"download", "-p", "sim,sim", image});
    std::vector<pid_t> workers;
    ASSERT_TRUE(eventually([&] { return (workers = childrenOf(run.pid)).size() == 2; }));
    // Both at work (their Ctrl-C handled from now on).
    ASSERT_TRUE(eventually([&] {
        const std::string o = run.stdoutText();
        return o.find("[sim#1] bank 40: erase ok") != std::string::npos &&
               o.find("[sim#2] bank 40: erase ok") != std::string::npos;
    })) << run.stdoutText();
    kill(workers[0], SIGSTOP);  // this one will not stop by itself
    kill(run.pid, SIGINT);
    usleep(500000);
    kill(run.pid, SIGINT);
    EXPECT_EQ(run.wait(20), 130) << run.stderrText();
    EXPECT_NE(run.stdoutText().find("sim#1  cut off"), std::string::npos) << run.stdoutText();
    EXPECT_NE(run.stderrText().find("cut off: sim#1"), std::string::npos) << run.stderrText();
}

// Boards stopped half way by Ctrl-C are neither passed nor failed: the
// station's summary names each (its port, where it stopped), to be
// programmed again.
TEST(Station, ItsSummaryNamesTheBoardsCtrlCStoppedHalfWay) {
    const std::string dir = folder("half-way");
    const std::string image = test::writeTempFile("half-way.bin", test::patternImage(60000, 14));
    Spawned run = spawn(dir, {"station", "-p", "sim,sim", "--db", "none", image});
    // A station the test gives up on is stopped, not left programming.
    struct Ender {
        pid_t pid;
        ~Ender() {
            if (kill(pid, 0) != 0) return;
            kill(pid, SIGINT);
            usleep(300000);
            kill(pid, SIGINT);
        }
    } ender{run.pid};
    ASSERT_TRUE(eventually([&] {
        const std::string o = run.stdoutText();
        return o.find("[sim#1] board 1: programming") != std::string::npos &&
               o.find("[sim#2] board 1: programming") != std::string::npos;
    })) << run.stdoutText();
    kill(run.pid, SIGINT);
    run.wait(60);
    const std::string out = run.stdoutText();
    EXPECT_NE(out.find("2 boards were stopped half way (program it again):\n"), std::string::npos) << out;
    for (const char* port : {"sim#1", "sim#2"})
        EXPECT_TRUE(std::regex_search(out, std::regex("\n  board 1 at [^\n]+ on " + std::string(port) + "\n")))
            << port << "\n" << out;
}

// ---- the station: ports, boards and exit statuses ---------------------------------------------

// A port whose device goes away is said to be lost, and taken up again when
// the device comes back (a USB adapter under the same name).
TEST(Station, APortThatVanishesIsSaidLostAndTakenUpAgain) {
    const std::string dir = folder("vanish");
    const std::string image = test::writeTempFile("vanish.bin", test::patternImage(800, 13));
    setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
    // The adapter is unplugged at the fifth exchange and plugged in 3 s later.
    const std::string port = "sim:vanish=5,back=3,swap=20,gap=2";
    Spawned run = spawn(dir, {"station", "-p", port, "--boards", "2", "--db", "none", image});
    unsetenv("VESK_TEST_VIRTUAL_CLOCK");
    EXPECT_EQ(run.wait(60), 1) << run.stderrText() << run.stdoutText();
    const std::string out = run.stdoutText();
    EXPECT_NE(out.find("[" + port + "] port lost: device disconnected; waiting for the device to come back"),
              std::string::npos)
        << out;
    // The board it was on failed with the port; the port taken up again waits
    // for that board to be taken out, and the next one passes.
    EXPECT_NE(out.find("[" + port + "] board 1: FAIL"), std::string::npos) << out;
    EXPECT_GT(out.rfind("[" + port + "] take board 1 out"), out.find("port lost")) << out;
    EXPECT_NE(out.find("[" + port + "] board 2: PASS"), std::string::npos) << out;
}

// A board swapped in the middle of a job (MAC written, then another board
// takes the image) never passes with its address on the other board.
TEST(Station, ABoardSwappedMidJobFailsItsMacCheck) {
    const std::string dir = folder("swap");
    const std::string image = test::writeTempFile("swap.bin", test::patternImage(2000, 14));
    const std::string series = writeSeries(dir, "02:00:5E:10:00:00", "02:00:5E:10:00:FF");
    setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
    // The fixture's board is replaced 3.7 s in: after its MAC write, before the image.
    CliRun r = runCli({"download", "-p", "sim:swap=60,first=3.7,gap=0.05", "--mac-series", series, "--db", "none", "--json", image});
    unsetenv("VESK_TEST_VIRTUAL_CLOCK");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("failed: CRC check of bank 45"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("another board is in the fixture?"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("\"event\":\"restart\""), std::string::npos) << "the other board was started";
}

// A station whose run is cut off, or whose worker dies, says so in its exit
// status: 130 for stopped, 1 for failed; 2 only for what stopped it before
// anything was sent.
TEST(Station, ExitStatusesSayHowItEnded) {
    const std::string dir = folder("station-exit");
    const std::string image = test::writeTempFile("station-exit.bin", test::patternImage(20000, 15));
    // A worker killed: failed.
    Spawned killed = spawn(dir, {"station", "-p", "sim,sim", "--boards", "1", "--db", "none", image});
    std::vector<pid_t> workers;
    ASSERT_TRUE(eventually([&] { return (workers = childrenOf(killed.pid)).size() == 2; }));
    ASSERT_TRUE(eventually([&] { return killed.stdoutText().find("[sim#2] board 1: programming") != std::string::npos; }))
        << killed.stdoutText();
    kill(workers[1], SIGKILL);
    EXPECT_EQ(killed.wait(60), 1) << killed.stderrText() << killed.stdoutText();
    EXPECT_NE(killed.stdoutText().find("status 137"), std::string::npos) << killed.stdoutText();
    // Cut off by a second Ctrl-C: interrupted.
    Spawned cut = spawn(dir, {"station", "-p", "sim,sim", "--db", "none", image});
    ASSERT_TRUE(eventually([&] { return (workers = childrenOf(cut.pid)).size() == 2; }));
    ASSERT_TRUE(eventually([&] { return cut.stdoutText().find("board 1: programming") != std::string::npos; }));
    kill(workers[0], SIGSTOP);
    kill(cut.pid, SIGINT);
    usleep(500000);
    kill(cut.pid, SIGINT);
    EXPECT_EQ(cut.wait(30), 130) << cut.stderrText() << cut.stdoutText();
}

// --log-dir: every board's log in a file of its own, made where no file
// was (never taken over), named by the port as the summary names it.
TEST(ManyPorts, EveryBoardsLogInAFileOfItsOwn) {
    const std::string image = test::writeTempFile("six-logs.bin", test::patternImage(300, 16));
    const std::string logs = folder("six-logs");
    for (int round = 0; round < 3; ++round) {
        CliRun r = runCli({"download", "-p", "sim", "-p", "sim", "-p", "sim", "-p", "sim", "-p", "sim", "-p", "sim",
                           "--db", "none", "--log-dir", logs, image});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::map<std::string, int> perPort;
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(logs)) {
        ++files;
        const std::string name = e.path().filename().string();
        const auto at = name.find("-sim#");
        ASSERT_NE(at, std::string::npos) << name;
        ++perPort[name.substr(at + 1, 5)];
        EXPECT_NE(readFile(e.path().string()).find("done: bank 40 programmed"), std::string::npos) << name;
    }
    EXPECT_EQ(files, 18u);
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(perPort["sim#" + std::to_string(i)], 3) << i;
}

// The settings file is the one the documentation names; one kept under the
// old name is said, never silently dropped with its MAC source in it.
TEST(Settings, TheDocumentedFileIsReadAndAnOldOneIsSaid) {
    const std::string home = folder("settings-home");
    const std::string conf = home + "/vesk";
    std::filesystem::create_directories(conf);
    const std::string series = writeSeries(home, "02:00:5E:10:00:00", "02:00:5E:10:00:FF");
    std::ofstream(conf + "/vesk.toml") << "mac-series = \"" << series << "\"\ndb = \"none\"\n";
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    CliRun c = runCli({"config"});
    EXPECT_NE(c.out.find(conf + "/vesk.toml"), std::string::npos) << c.out;
    CliRun mac = runCli({"mac", "-p", "sim"});
    EXPECT_EQ(mac.status, 0) << mac.err;
    EXPECT_NE(mac.err.find("MAC address 02:00:5E:10:00:00 written"), std::string::npos) << mac.err;
    std::filesystem::rename(conf + "/vesk.toml", conf + "/config.toml");
    CliRun old = runCli({"mac", "-p", "sim", "02:00:5E:10:00:01", "--db", "none"});
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_NE(old.err.find("config.toml is not read: the settings file is " + conf + "/vesk.toml"), std::string::npos)
        << old.err;
}

// ---- the simulated target's server ------------------------------------------------------------

TEST(Server, AClientSendingOnlyNopsIsDroppedWhenIdle) {
    sim::ServerOptions so;
    so.idleTimeoutSeconds = 1;
    sim::Rfc2217Server server(so);
    std::string why;
    ASSERT_TRUE(server.listen(&why)) << why;
    std::thread serving([&] { server.run(); });
    platform::net::Socket client = platform::net::connectTcp("127.0.0.1", std::to_string(server.boundPort()), 5000, &why);
    ASSERT_TRUE(client.valid()) << why;
    // A NOP every 100 ms: the connection still ends once the port is idle.
    bool dropped = false;
    for (int i = 0; i < 50 && !dropped; ++i) {
        const char nop[] = {static_cast<char>(0xFF), static_cast<char>(0xF1)};
        platform::net::NetError e;
        dropped = platform::net::sendSome(client, nop, 2, &e) < 0;
        char buf[256];
        if (platform::net::waitSocket(client, platform::net::kReadable, 100) & platform::net::kReadable) {
            long n = platform::net::recvSome(client, buf, sizeof buf, &e);
            dropped = dropped || n == 0 || n == platform::net::kFailed;
        }
    }
    EXPECT_TRUE(dropped);
    server.stop();
    serving.join();
}

TEST(Server, ListeningBeyondThisMachineIsSaid) {
    const std::string dir = folder("listen");
    Spawned sim = spawn(dir, {"sim", "--listen", "0.0.0.0:0"});
    EXPECT_TRUE(eventually([&] { return sim.stderrText().find("reachable from the network") != std::string::npos; }))
        << sim.stderrText();
    kill(sim.pid, SIGTERM);
    sim.wait();
    Spawned local = spawn(dir, {"sim", "--listen", "127.0.0.1:0"});
    EXPECT_TRUE(eventually([&] { return local.stdoutText().find("listening on") != std::string::npos; }));
    kill(local.pid, SIGTERM);
    local.wait();
    EXPECT_EQ(local.stderrText().find("reachable"), std::string::npos) << local.stderrText();
}

// ---- the target's bytes on the user's terminal -----------------------------------------------

// Outside the terminal command the target's control characters are shown
// escaped; the terminal passes them on unless asked to filter them.
TEST(TargetBytes, EscapedOutsideTheTerminalCommand) {
    // A banner followed by a clipboard write, a title change and a clear screen.
    const std::string hostile = "\x1b]52;c;ZXZpbA==\x07\x1b]0;owned\x07\x1b[2J";
    struct Case {
        std::vector<std::string> args;
        const char* input;
        bool raw;
    } cases[] = {{{"reset"}, "", false}, {{"term", "--idle", "0.3"}, "B40\n", true},
                 {{"term", "--filter", "--idle", "0.3"}, "B40\n", false}};
    for (const auto& c : cases) {
        std::string slave;
        int master = test::openPty(&slave);
        ASSERT_GE(master, 0);
        int keep = open(slave.c_str(), O_RDWR | O_NOCTTY);
        std::vector<std::string> args = c.args;
        args.push_back("--port");
        args.push_back(slave);
        CliRun r = runCli(args, c.input, false, [&] {
            char b[64];
            pollfd p{master, POLLIN, 0};
            poll(&p, 1, 5000);
            ssize_t n = read(master, b, sizeof b);
            (void)n;
            const std::string reply = sim::SimTarget::banner() + hostile;
            ssize_t w = write(master, reply.data(), reply.size());
            (void)w;
        });
        close(keep);
        close(master);
        EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
        EXPECT_NE(r.out.find("DS simulated target"), std::string::npos) << r.out;  // text as it came
        if (c.raw) {
            EXPECT_NE(r.out.find(hostile), std::string::npos) << c.args[0];
        } else {
            EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\\x1B]52;c;ZXZpbA==\\x07"), std::string::npos) << r.out;
        }
    }
}

}  // namespace
