// Network serial ports: the Telnet decoder, our client against our server,
// and both against the independent RFC 2217 code of python3-serial.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sys/stat.h>

#include "app/main_panel.h"
#include "loader/loader.h"
#include "platform/serial/rs232.h"
#include "platform/serial/telnet.h"
#include "sim/rfc2217_server.h"
#include "tests/support.h"

namespace {

using namespace telnet;

// ---- decoder --------------------------------------------------------------------

// Writes what the decoder finds as text: data as is, "<DO 44>", "<SB 44:01 02>".
class Recorder : public Handler {
public:
    std::string seen;
    void onData(const uint8_t* d, size_t n) override { seen.append(reinterpret_cast<const char*>(d), n); }
    void onNegotiation(uint8_t verb, uint8_t option) override {
        const char* v = verb == DO ? "DO" : verb == DONT ? "DONT" : verb == WILL ? "WILL" : "WONT";
        seen += "<" + std::string(v) + " " + std::to_string(option) + ">";
    }
    void onSubnegotiation(uint8_t option, const uint8_t* d, size_t n) override {
        seen += "<SB " + std::to_string(option) + ":";
        for (size_t i = 0; i < n; ++i) seen += " " + std::to_string(d[i]);
        seen += ">";
    }
};

struct DecodeCase {
    const char* name;
    std::string input;
    std::string seen;
};
VESK_PRINT_BY_NAME(DecodeCase)

std::string B(std::initializer_list<int> v) { return test::bytes(v); }

class DecoderTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecoderTest, KeepsOrderAndEscapes) {
    // Whole, and fed one byte at a time: the same result.
    for (bool split : {false, true}) {
        Decoder d;
        Recorder r;
        const auto* p = reinterpret_cast<const uint8_t*>(GetParam().input.data());
        if (split) {
            for (size_t i = 0; i < GetParam().input.size(); ++i) d.feed(p + i, 1, r);
        } else {
            d.feed(p, GetParam().input.size(), r);
        }
        EXPECT_EQ(r.seen, GetParam().seen) << (split ? "byte by byte" : "whole");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DecoderTest,
    ::testing::Values(
        DecodeCase{"PlainData", "abc", "abc"},
        DecodeCase{"EscapedFF", B({'a', 255, 255, 'b'}), B({'a', 255, 'b'})},
        DecodeCase{"NegotiationBetweenData", "x" + B({255, 253, 44}) + "y", "x<DO 44>y"},
        DecodeCase{"Subnegotiation", B({255, 250, 44, 105, 1, 255, 240}) + "z", "<SB 44: 105 1>z"},
        DecodeCase{"EscapedFFInsideSub", B({255, 250, 44, 101, 255, 255, 0, 0, 1, 255, 240}),
                   "<SB 44: 101 255 0 0 1>"},
        DecodeCase{"OverlongSubIsDropped",
                   B({255, 250, 44}) + std::string(100, 'q') + B({255, 240}) + "ok", "ok"},
        DecodeCase{"SubCutByCommand", B({255, 250, 44, 1, 255, 251, 3}) + "d", "<WILL 3>d"},
        DecodeCase{"NopIsSkipped", B({'a', 255, 241, 'b'}), "ab"},
        DecodeCase{"EmptySubIsIgnored", B({255, 250, 255, 240}) + "e", "e"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TelnetEncode, EscapesAndFramesCommands) {
    const uint8_t data[] = {1, 255, 2};
    EXPECT_EQ(escape(data, 3), B({1, 255, 255, 2}));
    EXPECT_EQ(comCommand(SET_CONTROL, {CONTROL_DTR_ON}), B({255, 250, 44, 5, 8, 255, 240}));
    EXPECT_EQ(comCommand(SET_BAUDRATE, {0, 0, 255, 0}), B({255, 250, 44, 1, 0, 0, 255, 255, 0, 255, 240}));
}

// ---- our client and our server ---------------------------------------------------

class OwnServer : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    void TearDown() override {
        CloseCom(5);
        stop();
    }
    void start(sim::Faults faults) {
        sim::ServerOptions o;
        o.sim.faults = faults;
        server_ = std::make_unique<sim::Rfc2217Server>(o);
        std::string err;
        ASSERT_TRUE(server_->listen(&err)) << err;
        thread_ = std::thread([this] { server_->run(); });
        url_ = "rfc2217://127.0.0.1:" + std::to_string(server_->boundPort());
    }
    void stop() {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    void open() {
        ASSERT_EQ(OpenComConfig(5, url_.c_str(), 115200, 0, 8, 1, 512, 512), 0)
            << platform::comOpenErrorDetail(5);
        SetComTime(5, 5.0);
        ComSetEscape(5, COM_SET_DTR);
        nCOMPORT = 5;
    }
    std::unique_ptr<sim::Rfc2217Server> server_;
    std::thread thread_;
    std::string url_;
};

TEST_F(OwnServer, LoaderCommandsAndALoadOverTheNetwork) {
    open();
    auto data = test::patternImage(1200, 21);
    data[7] = 0xFF;  // must cross escaped
    data[8] = 0xFF;
    ASSERT_EQ(f_DL_RESET(), 0);
    ASSERT_EQ(f_ZAP_BANK(0x40), 0);
    ASSERT_EQ(f_DL_RESET(), 0);
    ASSERT_EQ(f_SELECT_BANK(0x40), 0);
    ASSERT_EQ(f_BINARY_LOAD(), 0);
    for (uint8_t b : data) ComWrtByte(5, b);
    ASSERT_EQ(f_DL_RESET(), 0);
    ASSERT_EQ(f_SELECT_BANK(0x40), 0);
    EXPECT_EQ(f_CRC_CHECK(data.data(), static_cast<int>(data.size())), 0);
    CloseCom(5);
    stop();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), server_->board()->bank(0x40).begin()));
}

TEST_F(OwnServer, FlushPurgesWhatTheServerHolds) {
    open();
    ASSERT_EQ(f_DL_RESET(), 0);
    ComWrt(5, "B40\r", 4);
    usleep(100000);  // the answer reaches our queue
    EXPECT_GT(GetInQLen(5), 0);
    FlushInQ(5);
    EXPECT_EQ(GetInQLen(5), 0);
    usleep(50000);
    EXPECT_EQ(GetInQLen(5), 0);
}

TEST_F(OwnServer, DroppedConnectionFailsTheStepAndReopenWorks) {
    stop();
    sim::Faults f;
    f.vanishAtLoadByte = 300;
    start(f);
    open();
    ASSERT_EQ(f_DL_RESET(), 0);
    ASSERT_EQ(f_SELECT_BANK(0x40), 0);
    ASSERT_EQ(f_BINARY_LOAD(), 0);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) ComWrtByte(5, i);
    usleep(100000);
    EXPECT_EQ(f_DL_RESET(), 1);
    EXPECT_LT(GetInQLen(5), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 6.0);
    EXPECT_EQ(CloseCom(5), 0);
    server_->board()->faults() = {};
    open();  // the server takes the next client
    EXPECT_EQ(f_DL_RESET(), 0);
}

TEST(Rfc2217Open, ClearErrors) {
    struct Case {
        std::string url;
        const char* reason;
    } cases[] = {
        {"rfc2217://127.0.0.1", "not of the form"},
        {"rfc2217://:99", "not of the form"},
        {"rfc2217://127.0.0.1:1", "refused"},
    };
    for (const auto& c : cases) {
        EXPECT_LT(OpenComConfig(6, c.url.c_str(), 115200, 0, 8, 1, 512, 512), 0);
        EXPECT_NE(platform::comOpenErrorDetail(6).find(c.reason), std::string::npos)
            << platform::comOpenErrorDetail(6);
    }
}

// A server that accepts and then says nothing, or refuses the option.
TEST(Rfc2217Open, ServerThatIsNotRfc2217) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(s, 2);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    std::string url = "rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::thread peer([s] {
        int c1 = accept(s, nullptr, nullptr);  // silent
        int c2 = accept(s, nullptr, nullptr);  // refuses, then floods options
        std::string refuse = B({255, 254, 44});
        for (int i = 0; i < 2000; ++i) refuse += B({255, 251, i % 256, 255, 253, i % 256});
        ssize_t w = write(c2, refuse.data(), refuse.size());
        (void)w;
        usleep(500000);
        close(c2);
        usleep(3500000);
        close(c1);
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_LT(OpenComConfig(6, url.c_str(), 115200, 0, 8, 1, 512, 512), 0);
    EXPECT_NE(platform::comOpenErrorDetail(6).find("no answer"), std::string::npos);
    EXPECT_LT(OpenComConfig(6, url.c_str(), 115200, 0, 8, 1, 512, 512), 0);
    EXPECT_NE(platform::comOpenErrorDetail(6).find("refuses"), std::string::npos);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 8.0);
    peer.join();
    close(s);
}

// ---- against python3-serial ------------------------------------------------------

const char* kPython = "/usr/bin/python3";

TEST(Python, OurClientThroughItsServerToAPseudoTerminal) {
    std::string slave;
    int master = test::openPty(&slave);
    test::Child server(kPython, {test::sourceDir() + "/rfc2217/pty_server.py", slave});
    std::string line = server.readLine();
    while (line.rfind("dtr ", 0) == 0) line = server.readLine();  // opening the pty sets DTR
    ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
    std::string url = "rfc2217://127.0.0.1:" + line.substr(5);
    ASSERT_EQ(OpenComConfig(5, url.c_str(), 115200, 0, 8, 1, 512, 512), 0) << platform::comOpenErrorDetail(5);
    SetComTime(5, 2.0);

    ComSetEscape(5, COM_SET_DTR);
    ComSetEscape(5, COM_CLEAR_DTR);
    std::string out = B({'Z', '4', '0', 0xFF, 0x00, '\r'});
    ASSERT_EQ(ComWrt(5, out.data(), out.size()), static_cast<int>(out.size()));
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < out.size() && std::chrono::steady_clock::now() < end) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char b[64];
        ssize_t n = read(master, b, sizeof b);
        if (n > 0) got.append(b, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, out);

    std::string back = B({'\r', '\n', 0xFF, 'D', 'S'});
    ASSERT_EQ(write(master, back.data(), back.size()), static_cast<ssize_t>(back.size()));
    char buf[5] = {0};
    EXPECT_EQ(ComRd(5, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), back);
    EXPECT_EQ(GetInQLen(5), 0);  // only data bytes count

    CloseCom(5);
    std::string dtr;
    for (std::string l = server.readLine(2.0); !l.empty(); l = server.readLine(2.0)) dtr += l + ";";
    EXPECT_NE(dtr.find("dtr 1;dtr 0;"), std::string::npos) << dtr;
    server.wait(10);
    close(master);
}

TEST(Python, ItsClientAgainstOurServer) {
    test::Child sim(test::binDir() + "/vesk-cli", {"sim", "--listen", "127.0.0.1:0"});
    std::string line = sim.readLine();
    ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
    std::string port = line.substr(line.rfind(':') + 1);
    test::Child client(kPython, {test::sourceDir() + "/rfc2217/client_check.py", port});
    std::string said = client.readLine(20);
    EXPECT_EQ(client.wait(20), 0) << said;
    sim.terminate();
    EXPECT_EQ(sim.wait(10), 0);
}

TEST(Python, ServerDumpsItsBanksOnExit) {
    std::string dir = ::testing::TempDir() + "/vesk-dump-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    test::Child sim(test::binDir() + "/vesk-cli", {"sim", "--listen", "0", "--dump", dir});
    std::string line = sim.readLine();
    std::string url = "rfc2217://127.0.0.1:" + line.substr(line.rfind(':') + 1);
    ASSERT_EQ(OpenComConfig(5, url.c_str(), 115200, 0, 8, 1, 512, 512), 0);
    nCOMPORT = 5;
    SetComTime(5, 5.0);
    ComSetEscape(5, COM_SET_DTR);
    ASSERT_EQ(f_DL_RESET(), 0);
    ASSERT_EQ(f_ZAP_BANK(0x44), 0);
    CloseCom(5);
    sim.terminate();
    EXPECT_EQ(sim.wait(10), 0);
    std::ifstream f(dir + "/bank-44.bin", std::ios::binary);
    std::string bank((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bank, std::string(65536, '\xFF'));
}

}  // namespace
