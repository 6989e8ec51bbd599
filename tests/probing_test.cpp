// Faults found by probing as a hostile or unlucky user would: nothing lost,
// nothing falsely reported as good.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cli/json.h"
#include "platform/serial/port_ids.h"
#include "platform/serial/rs232.h"
#include "platform/ui/ui.h"
#include "sim/rfc2217_server.h"
#include "tests/support.h"

namespace {

using test::CliRun;
using test::runCli;

using test::readFile;

std::string tempPath(const std::string& name) {
    return ::testing::TempDir() + "/vesk-probe-" + std::to_string(getpid()) + "-" + name;
}

// ---- outputs never destroy inputs ------------------------------------------------

TEST(OutputFiles, TraceThatIsTheImageIsRefusedBeforeAnythingIsWritten) {
    const auto data = test::patternImage(3000, 9);
    const std::string image = test::writeTempFile("probe-image.bin", data);
    const std::string link = tempPath("link.bin"), hard = tempPath("hard.bin");
    unlink(link.c_str());
    unlink(hard.c_str());
    ASSERT_EQ(symlink(image.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(image.c_str(), hard.c_str()), 0);
    for (const std::string& trace : {image, link, hard}) {
        CliRun r = runCli({"download", "--port", "sim", "--trace", trace, image});
        EXPECT_EQ(r.status, 2) << trace << r.err;
        EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(image), std::string(data.begin(), data.end())) << trace;
    }
    unlink(link.c_str());
    unlink(hard.c_str());
}

TEST(OutputFiles, TraceThatCannotBeWrittenStopsTheJobBeforeItStarts) {
    CliRun r = runCli({"download", "--port", "sim", "--trace", "/dev/full",
                       test::writeTempFile("probe-full.bin", test::patternImage(100))});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("cannot write the trace file /dev/full"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Erase"), std::string::npos) << r.out;
}

TEST(OutputFiles, TraceThatFailsLaterIsReportedOnceAndTheJobGoesOn) {
    // The trace goes to a pipe whose reader leaves after the first line.
    const std::string fifo = tempPath("trace.fifo");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread reader([&] {
        FILE* f = std::fopen(fifo.c_str(), "r");
        if (!f) return;
        char line[256];
        if (!std::fgets(line, sizeof line, f)) ADD_FAILURE() << "no trace header";
        std::fclose(f);
    });
    CliRun r = runCli({"download", "-p", "sim", "--trace", fifo,
                       test::writeTempFile("probe-fifo.bin", test::patternImage(1000))},
                      "", false);
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string said = "the trace file " + fifo + " could not be written";
    auto first = r.err.find(said);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(said, first + 1), std::string::npos) << "reported more than once";
    unlink(fifo.c_str());
}

// ---- a reader that goes away never stops a job ------------------------------------

// Runs vesk-cli with its standard output a pipe that nobody reads: closed
// before the first byte is written, as `| grep -m1 -q` does soon after.
int runWithClosedStdout(std::vector<std::string> args, std::string* err) {
    int outPipe[2], errPipe[2];
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    close(outPipe[0]);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);  // as a shell starts it
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[1]);
        close(errPipe[0]);
        close(errPipe[1]);
        setenv("VESK_TEST_VIRTUAL_CLOCK", "1", 1);
        test::execProgram(test::cliPath(), args);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(errPipe[0], buf, sizeof buf)) > 0) err->append(buf, static_cast<size_t>(n));
    close(errPipe[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(ClosedStdout, TheJobRunsToItsEndAndItsOwnStatus) {
    const std::string image = test::writeTempFile("probe-pipe.bin", test::patternImage(70000, 2));
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"download", "--port", "sim", image}, 0},
        {{"download", "--json", "--port", "sim", image}, 0},
        {{"download", "--port", "sim:wrongcrc", image}, 1},
    };
    for (auto& c : cases) {
        std::string err;
        EXPECT_EQ(runWithClosedStdout(c.args, &err), c.status) << c.args[2] << err;
        if (c.status == 1) {
            EXPECT_NE(err.find("failed: CRC check of bank 40"), std::string::npos) << err;
        }
    }
}

// ---- an image rewritten while it is read is never sent ----------------------------

TEST(ImageRead, FileThatGrewAfterItWasSizedIsRefused) {
    const std::string path = test::writeTempFile("probe-grew.bin", test::patternImage(2000));
    std::vector<uint8_t> buf(1000);
    EXPECT_EQ(FileToArray(path.c_str(), buf.data(), VAL_UNSIGNED_CHAR_FILE, 1000, 1, 1, 1, 0),
              FILE_CHANGED_WHILE_READ);
}

TEST(ImageRead, ReadsDuringARewriteAreWholeOrRefused) {
    // A build writes the image anew (truncated, then written piece by piece)
    // while it is read: every read that succeeds holds one image whole, never
    // a mix of the two or a part of one.
    const size_t size = 131072;
    const auto a = test::patternImage(size, 1), b = test::patternImage(size, 2);
    const std::string path = test::writeTempFile("probe-rewrite.bin", a);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int round = 0; !stop; ++round) {
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            const auto& img = round % 2 ? a : b;
            for (size_t at = 0; at < size && !stop; at += 4096) {
                f.write(reinterpret_cast<const char*>(img.data() + at), 4096);
                f.flush();
            }
        }
    });
    std::vector<uint8_t> buf(size);
    int whole = 0, refused = 0, mixed = 0;
    for (int i = 0; i < 300; ++i) {
        int r = FileToArray(path.c_str(), buf.data(), VAL_UNSIGNED_CHAR_FILE, size, 1, 1, 1, 0);
        if (r == FILE_CHANGED_WHILE_READ || r == -4) {  // changed, or cut short
            ++refused;
        } else if (r == 0 && (buf == a || buf == b)) {
            ++whole;
        } else {
            ADD_FAILURE() << "result " << r;
            ++mixed;
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0) << whole << " whole, " << refused << " refused";
}

// ---- a device that is gone stops the stream at once, and says so -------------------

TEST(WriteErrors, VanishedDeviceStopsTheStreamAndIsNamed) {
    const std::string image = test::writeTempFile("probe-vanish.bin", test::patternImage(3000, 5));
    CliRun r = runCli({"download", "--json", "--port", "sim:vanishload=400", image});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("failed: data transfer and reset of bank 40: device disconnected"),
              std::string::npos)
        << r.err;
    // The progress stopped where the device went, not at 100 %.
    EXPECT_EQ(r.out.find("\"percent\":100"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"percent\":13"), std::string::npos) << r.out;
}

TEST(WriteErrors, ServerThatClosesTheConnectionIsNamed) {
    test::Child sim(test::cliPath(), {"sim", "--listen", "0", "--fault", "vanishload=400"});
    std::string line = sim.readLine();
    ASSERT_NE(line.find("listening on"), std::string::npos) << line;
    const std::string url = "rfc2217://127.0.0.1:" + line.substr(line.rfind(':') + 1);
    const std::string image = test::writeTempFile("probe-net.bin", test::patternImage(3000, 6));
    CliRun r = runCli({"download", "--json", "--port", url, image}, "", false);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("connection closed by the server"), std::string::npos) << r.err;
    // The stream stopped at the dead socket; it did not run on to 100 %.
    EXPECT_EQ(r.out.find("\"percent\":100"), std::string::npos) << r.out;
    sim.terminate();
    sim.wait(10);
}

// --skip-unchanged on a board that keeps what it was given (the simulated
// target as a server): the second download looks at each bank and writes
// none, says so in the log and the JSON, and still starts the program; a
// MAC address already on the board is not written again, another one is.
TEST(SkipUnchanged, ABoardThatHoldsTheImageIsNotWrittenAgain) {
    test::Child sim(test::cliPath(), {"sim", "--listen", "0"});
    std::string line = sim.readLine();
    ASSERT_NE(line.find("listening on"), std::string::npos) << line;
    const std::string url = "rfc2217://127.0.0.1:" + line.substr(line.rfind(':') + 1);
    const std::string image = test::writeTempFile("skip.bin", test::patternImage(3000, 8));
    CliRun first = runCli({"download", "--db", "none", "--port", url, image}, "", false);
    ASSERT_EQ(first.status, 0) << first.err;
    CliRun again = runCli({"download", "--db", "none", "--json", "--skip-unchanged", "--port", url, image}, "", false);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find(R"("event":"bank","bank":64,"outcome":"unchanged")"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("Erase Bank"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find(R"("done":"bank 40 unchanged, program started")"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find(R"("event":"restart")"), std::string::npos) << again.out;

    // As a person reads it: the log's lines and the last word.
    CliRun text = runCli({"download", "--db", "none", "--skip-unchanged", "--port", url, image}, "", false);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("Bank 40 unchanged (CRC "), std::string::npos) << text.out;
    EXPECT_NE(text.err.find("done: bank 40 unchanged, program started"), std::string::npos) << text.err;

    CliRun mac = runCli({"mac", "--db", "none", "--port", url, "02:00:5E:10:00:07"}, "", false);
    ASSERT_EQ(mac.status, 0) << mac.err;
    for (const auto& [address, says] : std::vector<std::pair<std::string, std::string>>{
             {"02:00:5E:10:00:07", "already in bank 45: not written"}, {"02:00:5E:10:00:08", "written to bank 45"}}) {
        CliRun r = runCli({"mac", "--db", "none", "--skip-unchanged", "--port", url, address}, "", false);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    }
    sim.terminate();
    sim.wait(10);
}

// ---- the simulated target as a server ----------------------------------------------

class ServerTest : public ::testing::Test {
protected:
    void start(double idleSeconds) {
        sim::ServerOptions o;
        o.idleTimeoutSeconds = idleSeconds;
        server_ = std::make_unique<sim::Rfc2217Server>(o);
        std::string err;
        ASSERT_TRUE(server_->listen(&err)) << err;
        thread_ = std::thread([this] { server_->run(); });
        url_ = "rfc2217://127.0.0.1:" + std::to_string(server_->boundPort());
    }
    void TearDown() override {
        CloseCom(9);
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    // A client that connects and never says a word.
    int connectSilently() {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(server_->boundPort()));
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return s;
    }
    std::unique_ptr<sim::Rfc2217Server> server_;
    std::thread thread_;
    std::string url_;
};

TEST_F(ServerTest, SilentClientIsDroppedAndOthersAreToldItIsBusy) {
    start(1.0);
    int silent = connectSilently();
    usleep(100000);
    EXPECT_LT(OpenComConfig(9, url_.c_str(), 115200, 0, 8, 1, 512, 512), 0);
    EXPECT_NE(platform::comOpenErrorDetail(9).find("the server is busy with another client"),
              std::string::npos)
        << platform::comOpenErrorDetail(9);
    CliRun r = runCli({"reset", "--port", url_}, "", false);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("busy with another client"), std::string::npos) << r.err;
    // Once the silent client has been dropped, the port is free again.
    usleep(1500000);
    EXPECT_EQ(OpenComConfig(9, url_.c_str(), 115200, 0, 8, 1, 512, 512), 0)
        << platform::comOpenErrorDetail(9);
    close(silent);
}

TEST(ServerMemory, TheBoardKeepsOnlyTheLatestBytes) {
    auto board = std::make_shared<sim::SimTarget>();
    board->setRecordLimit(1000);
    platform::MemLine line(board, {});
    std::string flood(100000, 'x');
    for (int i = 0; i < 20; ++i) {
        line.write(reinterpret_cast<const uint8_t*>(flood.data()), flood.size(), platform::seconds(1));
        line.setDtr(true);
        line.setDtr(false);
        line.flushIn();
    }
    EXPECT_LE(board->transcript().size(), 2000u);
    EXPECT_LE(board->sent().size(), 2000u);
}

// ---- messages -----------------------------------------------------------------------

TEST(Messages, SymlinkLoopGivesTheSystemsReason) {
    const std::string a = tempPath("loop-a"), b = tempPath("loop-b");
    unlink(a.c_str());
    unlink(b.c_str());
    ASSERT_EQ(symlink(b.c_str(), a.c_str()), 0);
    ASSERT_EQ(symlink(a.c_str(), b.c_str()), 0);
    CliRun r = runCli({"download", "--port", "sim", a});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("oo many levels of symbolic links"), std::string::npos) << r.err;
    unlink(a.c_str());
    unlink(b.c_str());
}

TEST(Messages, JsonStringsEscapeByCodePoint) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"n\xC3\xB6", "\"n\\u00f6\""},                          // U+00F6
        {"\xE2\x82\xAC", "\"\\u20ac\""},                         // U+20AC
        {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},              // beyond the BMP
        {"a\xFF" "b", "\"a\\ufffdb\""},                          // not UTF-8
        {"\xC3", "\"\\ufffd\""},                                 // cut short
        {"\xC0\xAF", "\"\\ufffd\\ufffd\""},                      // overlong
        {"q\"\\\r\n\t\x01", "\"q\\\"\\\\\\r\\n\\t\\u0001\""},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::jsonText({{"t", c.in}}), "{\"t\":" + c.out + "}") << c.in;
}

TEST(Messages, JsonEventLinesReadBack) {
    // What the workers write, the runner reads back the same.
    for (const std::string& text : {std::string("n\xC3\xB6 \xE2\x82\xAC \xF0\x9F\x98\x80"),
                                    std::string("q\"\\\r\n\t\x01")}) {
        cli::Json m;
        ASSERT_TRUE(cli::parseEvent(cli::jsonText({{"event", "text"}, {"text", text}}), &m));
        EXPECT_EQ(m["text"], text);
    }
    cli::Json m;
    ASSERT_TRUE(cli::parseEvent(R"({"ok":false,"exit":1,"ports":[{"port":"a,}"}],"x":null})", &m));
    EXPECT_EQ(m["ok"], false);
    EXPECT_EQ(m["exit"], 1);
    EXPECT_EQ(m["ports"][0]["port"], "a,}");
    for (const char* bad : {"", "{", "{\"a\":}", "{\"a\":1,}", "{\"a\":1} x", "{\"a\":\"\\ud83d\"", "[1]",
                            "{\"a\":tru}"})
        EXPECT_FALSE(cli::parseEvent(bad, &m)) << bad;
}

TEST(Messages, Ipv6ListenAddressIsPrintedInBrackets) {
    test::Child sim(test::cliPath(), {"sim", "--listen", "[::1]:0"});
    std::string line = sim.readLine(5);
    sim.terminate();
    sim.wait(10);
    if (line.empty()) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(line.rfind("listening on [::1]:", 0), 0u) << line;
}

}  // namespace

// What Windows' device identifiers say of a USB serial adapter, as the port
// list shows it (vendor, product, the adapter's own serial number).
TEST(PortIdentity, UsbAdaptersFromTheirWindowsIdentifiers) {
    struct Case {
        const char* hardwareId;
        const char* instanceId;
        int vid, pid;
        const char* serial;
    };
    const Case cases[] = {
        {"USB\\VID_0403&PID_6001&REV_0600", "USB\\VID_0403&PID_6001\\A12345XY", 0x0403, 0x6001, "A12345XY"},
        {"FTDIBUS\\COMPORT&VID_0403&PID_6001", "FTDIBUS\\VID_0403+PID_6001+AB0CDEFGA\\0000", 0x0403, 0x6001, "AB0CDEFG"},
        // No serial number in the adapter: the system made the ID up.
        {"USB\\VID_1A86&PID_7523&REV_0264", "USB\\VID_1A86&PID_7523\\5&2B3A1C7&0&2", 0x1A86, 0x7523, ""},
        // A port on the board, not USB.
        {"ACPI\\PNP0501", "ACPI\\PNP0501\\1", -1, -1, ""},
        {"", "", -1, -1, ""},
    };
    for (const Case& c : cases) {
        const platform::UsbIdentity u = platform::usbIdentityOf(c.hardwareId, c.instanceId);
        EXPECT_EQ(u.vid, c.vid) << c.instanceId;
        EXPECT_EQ(u.pid, c.pid) << c.instanceId;
        EXPECT_EQ(u.serialNumber, c.serial) << c.instanceId;
    }
}
