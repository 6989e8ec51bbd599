// The Windows back ends: command lines for workers, files, sockets, the port
// table and the COM port itself. Run under Wine by scripts/test-windows, which
// also gives a pseudo-terminal-backed COM port (VESK_TEST_COM) and the Linux
// simulated target's server (VESK_TEST_SIM_URL).
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/main_panel.h"
#include "platform/clock/clock.h"
#include "platform/net/http_server.h"
#include "platform/net/socket.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/win32_text.h"
#include "platform/serial/line.h"
#include "platform/serial/rs232.h"
#include "tests/support.h"

namespace {

using platform::win32::widen;

TEST(CommandLine, EveryArgumentComesBackWhole) {
    const std::vector<std::wstring> args = {
        L"C:\\Program Files\\vesk\\vesk-cli.exe",
        L"plain",
        L"",
        L"two words",
        L"say \"hi\"",
        L"ends in a slash\\",
        L"C:\\dir with space\\",
        L"a\\\\b\\\"c",
        L"tab\there",
        L"--log-file=C:\\logs\\board 1.log",
        L"\u00e9t\u00e9",
    };
    const std::wstring line = platform::win32::commandLine(args);
    int n = 0;
    wchar_t** back = CommandLineToArgvW(line.c_str(), &n);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(n, static_cast<int>(args.size())) << platform::win32::narrow(line);
    for (int i = 0; i < n; ++i) EXPECT_EQ(std::wstring(back[i]), args[static_cast<size_t>(i)]) << i;
    LocalFree(back);
}

// A plant's program (the MES's check) as a station runs it: found on the
// PATH, given the board's variables and none of the tool's own, its output
// and exit status read back.
TEST(PlantProgram, RunsWithItsVariablesAndNoneOfTheToolsOwn) {
    const std::string cmd = platform::findProgram("cmd");
    ASSERT_FALSE(cmd.empty());
    EXPECT_TRUE(platform::findProgram("no-such-program-here").empty());
    SetEnvironmentVariableW(L"VESK_DB", L"postgresql://line:secret@records/vesk");
    const platform::ProgramRun r =
        platform::runProgram(cmd, {"/c", "set VESK_& exit 3"}, {{"VESK_SERIAL", "SN 1 & more"}}, 30);
    SetEnvironmentVariableW(L"VESK_DB", nullptr);
    ASSERT_EQ(r.ended, platform::ProgramRun::Ended::Exited) << r.why;
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("VESK_SERIAL=SN 1 & more"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("VESK_DB"), std::string::npos) << r.out;
}

TEST(Text, Utf8RoundTripAndErrorsInWords) {
    const std::string s = "caf\xc3\xa9 \xe2\x82\xac";
    EXPECT_EQ(platform::win32::narrow(widen(s)), s);
    EXPECT_EQ(platform::win32::errorText(ERROR_FILE_NOT_FOUND).empty(), false);
    EXPECT_NE(platform::win32::errorText(ERROR_FILE_NOT_FOUND).back(), '\n');
}

class Files : public ::testing::Test {
protected:
    std::string path(const std::string& name) { return test::writeTempFile(name, {}); }
};

TEST_F(Files, ReplaceAppendReadAndCompare) {
    const std::string p = path("state.json");
    std::string why;
    ASSERT_TRUE(platform::replaceFileDurably(p, "first", &why)) << why;
    ASSERT_TRUE(platform::replaceFileDurably(p, "second!", &why)) << why;  // over an existing file
    std::string got;
    ASSERT_TRUE(platform::readSmallFile(p, 100, &got, &why)) << why;
    EXPECT_EQ(got, "second!");
    EXPECT_FALSE(platform::fileStatus(p + ".tmp").exists);

    ASSERT_TRUE(platform::appendDurably(p, "\r\nmore", &why)) << why;
    char buf[13] = {};
    EXPECT_EQ(platform::readWholeFile(p, buf, 13), 0);
    EXPECT_EQ(std::string(buf, 13), "second!\r\nmore");
    // Sized wrong: the file is not what the caller measured.
    EXPECT_EQ(platform::readWholeFile(p, buf, 12), platform::kFileChanged);
    EXPECT_EQ(platform::readWholeFile(p + ".none", buf, 12), -3);

    const auto st = platform::fileStatus(p);
    EXPECT_TRUE(st.exists && st.regular && !st.directory);
    EXPECT_EQ(st.size, 13);
    const auto none = platform::fileStatus(p + ".none");
    EXPECT_TRUE(!none.exists && none.notFound && !none.error.empty());

    const std::string other = path("other.json");
    EXPECT_TRUE(platform::sameFile(p, p));
    EXPECT_TRUE(platform::sameFile(p, platform::canonicalPath(p)));
    EXPECT_FALSE(platform::sameFile(p, other));
}

TEST_F(Files, LockIsExclusiveAcrossHandles) {
    const std::string p = path("lock");
    auto held = std::make_unique<platform::FileLock>(p);
    ASSERT_TRUE(held->held()) << held->error();
    std::atomic<bool> second{false};
    std::thread t([&] {
        platform::FileLock again(p);  // waits for the first
        second = again.held();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(second);
    held.reset();
    t.join();
    EXPECT_TRUE(second);
}

TEST(Sockets, LoopbackBothWaysAndAClosedPeer) {
    namespace net = platform::net;
    int port = 0;
    std::string why;
    net::Socket listener = net::listenTcp("127.0.0.1", 0, &port, &why);
    ASSERT_TRUE(listener.valid()) << why;
    net::Socket client = net::connectTcp("127.0.0.1", std::to_string(port), 5000, &why);
    ASSERT_TRUE(client.valid()) << why;
    ASSERT_TRUE(net::waitSocket(listener, net::kReadable, 5000) & net::kReadable);
    net::Socket server = net::acceptClient(listener);
    ASSERT_TRUE(server.valid());

    net::NetError e;
    ASSERT_EQ(net::sendSome(client, "ping\xff", 5, &e), 5);
    ASSERT_TRUE(net::waitSocket(server, net::kReadable, 5000) & net::kReadable);
    char buf[16];
    EXPECT_EQ(net::recvSome(server, buf, sizeof buf, &e), 5);
    EXPECT_EQ(std::string(buf, 5), "ping\xff");
    EXPECT_EQ(net::recvSome(server, buf, sizeof buf, &e), net::kWouldBlock);

    client.close();
    ASSERT_TRUE(net::waitSocket(server, net::kReadable, 5000));
    EXPECT_EQ(net::recvSome(server, buf, sizeof buf, &e), 0);  // the end, not an error
}

TEST(Sockets, NothingListeningIsAClearError) {
    namespace net = platform::net;
    int port = 0;
    std::string why;
    { net::Socket gone = net::listenTcp("127.0.0.1", 0, &port, &why); }
    net::Socket s = net::connectTcp("127.0.0.1", std::to_string(port), 3000, &why);
    EXPECT_FALSE(s.valid());
    EXPECT_FALSE(why.empty());
}

// The status page's HTTP server on Winsock: a GET answered, a POST refused,
// and a client that sends nothing does not hold up the next.
TEST(Sockets, TheStatusServerAnswersOnWindows) {
    namespace net = platform::net;
    platform::HttpServer server;
    std::string why;
    platform::HttpLimits limits;
    limits.readSeconds = 1;
    ASSERT_TRUE(server.start("127.0.0.1", 0, [](const std::string& path) {
        return platform::HttpReply{200, "text/plain", "at " + path};
    }, &why, limits)) << why;
    auto ask = [&](const std::string& request) {
        net::Socket c = net::connectTcp("127.0.0.1", std::to_string(server.port()), 5000, &why);
        EXPECT_TRUE(c.valid()) << why;
        net::NetError e;
        EXPECT_TRUE(net::sendAll(c, request.data(), request.size(), 5000, &e));
        std::string answer;
        char buf[1024];
        while (net::waitSocket(c, net::kReadable, 5000) & net::kReadable) {
            const long n = net::recvSome(c, buf, sizeof buf, &e);
            if (n <= 0) break;
            answer.append(buf, static_cast<size_t>(n));
        }
        return answer;
    };
    net::Socket silent = net::connectTcp("127.0.0.1", std::to_string(server.port()), 5000, &why);
    ASSERT_TRUE(silent.valid()) << why;
    const std::string got = ask("GET /metrics?x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_NE(got.find("\r\n\r\nat /metrics"), std::string::npos) << got;
    const std::string post = ask("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(post.rfind("HTTP/1.1 405", 0), 0u) << post;
}

TEST(PortTable, ComNamesAndTheEnvironment) {
    struct {
        const char* name;
        bool device;
    } cases[] = {{"COM1", true},       {"com12", true},  {"\\\\.\\COM12", true}, {"COM", false},
                 {"COMX", false},      {"sim", false},   {"rfc2217://h:1", false}, {"/dev/ttyUSB0", false},
                 {"COM1:", false}};
    for (const auto& c : cases) EXPECT_EQ(platform::isOsDeviceName(c.name), c.device) << c.name;
    EXPECT_EQ(platform::portDevice(12), "COM12");
    platform::setEnvironment("VESK_COM12", "sim");
    EXPECT_EQ(platform::portDevice(12), "sim");
    platform::setEnvironment("VESK_COM12", "");
    EXPECT_EQ(platform::portDevice(12), "COM12");
}

TEST(ComPort, AbsentPortIsNotBusy) {
    platform::OpenResult r = platform::openOsLine("COM249", platform::LineSettings{});
    EXPECT_EQ(r.line, nullptr);
    EXPECT_FALSE(r.busy);
    EXPECT_NE(r.error.find("COM249"), std::string::npos) << r.error;
}

// A pseudo-terminal mapped to a COM port by the test script; its far end is a
// simulated board.
TEST(ComPort, ExclusiveQueuesAndDtr) {
    const char* com = std::getenv("VESK_TEST_COM");
    if (!com || !*com) GTEST_SKIP() << "VESK_TEST_COM names no COM port";
    platform::OpenResult first = platform::openOsLine(com, platform::LineSettings{});
    ASSERT_NE(first.line, nullptr) << first.error;
    platform::OpenResult second = platform::openOsLine(com, platform::LineSettings{});
    EXPECT_EQ(second.line, nullptr);
    EXPECT_TRUE(second.busy) << second.error;
    EXPECT_NE(second.error.find("in use by another program"), std::string::npos) << second.error;

    platform::Line& l = *first.line;
    EXPECT_GE(l.inQueued(), 0);
    EXPECT_GE(l.outQueued(), 0);
    l.setDtr(true);  // a pseudo-terminal has no DTR: ignored
    l.setDtr(false);
    uint8_t buf[4];
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_GE(l.read(buf, sizeof buf, std::chrono::milliseconds(200)), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));  // the time-out was kept
    l.flushIn();
    l.flushOut();
}

TEST(RemoteSim, OneBankThroughTheLinuxServer) {
    const char* url = std::getenv("VESK_TEST_SIM_URL");
    if (!url || !*url) GTEST_SKIP() << "VESK_TEST_SIM_URL names no server";
    ASSERT_EQ(OpenComConfig(5, url, 115200, 0, 8, 1, 512, 512), 0) << platform::comOpenErrorDetail(5);
    nCOMPORT = 5;
    SetComTime(5, 5.0);
    ComSetEscape(5, COM_SET_DTR);
    auto data = test::patternImage(3000, 7);
    data[10] = 0xFF;
    EXPECT_TRUE(test::loadBankByHand(data));
    CloseCom(5);
}

}  // namespace
