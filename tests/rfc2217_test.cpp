// Network serial ports: the Telnet decoder, our client against our server,
// and both against the independent RFC 2217 code of python3-serial.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/main_panel.h"
#include "loader/loader.h"
#include "platform/net/socket.h"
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
    // Data and commands share one string, so a single comparison checks the contents and the order
    // of arrival.
    std::string seen;
    void onData(const uint8_t* d, size_t n) override { seen.append(reinterpret_cast<const char*>(d), n); }
    void onNegotiation(uint8_t verb, uint8_t option) override {
        const char* v = verb == DO ? "DO" : verb == DONT ? "DONT" : verb == WILL ? "WILL" : "WONT";
        seen += "<" + std::string(v) + " " + std::to_string(option) + ">";
    }
    void onSubnegotiation(uint8_t option, const uint8_t* d, size_t n) override {
        seen += "<SB " + std::to_string(option) + ":";
        // Each payload byte is written in decimal with a space before it, so option 44 with bytes
        // 105 and 1 becomes "<SB 44: 105 1>".
        for (size_t i = 0; i < n; ++i) seen += " " + std::to_string(d[i]);
        seen += ">";
    }
};

// The name becomes the test's suffix, so it must be unique and hold only characters that
// GoogleTest accepts in names.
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
        // The decoder keeps its state between feeds, so each pass needs a new one, or the first
        // could affect the second.
        Decoder d;
        Recorder r;
        const auto* p = reinterpret_cast<const uint8_t*>(GetParam().input.data());
        if (split) {
            // Single bytes put a cut inside every sequence, for example between 255 and 253, so
            // the decoder must remember a half-read command.
            for (size_t i = 0; i < GetParam().input.size(); ++i) d.feed(p + i, 1, r);
        } else {
            d.feed(p, GetParam().input.size(), r);
        }
        EXPECT_EQ(r.seen, GetParam().seen) << (split ? "byte by byte" : "whole");
    }
}

// 255 starts a command and 255 255 stands for one data byte of 255. A subnegotiation runs from 255
// 250 to 255 240. In SubCutByCommand, 255 251 3 arrives before that end: the open block is
// discarded, WILL 3 is reported, and "d" is data again. The overlong case likewise checks that
// decoding resumes with "ok" after the dropped block.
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
    // The payload 0 0 255 0 contains the escape byte, so it goes out as 0 0 255 255 0. Undoubled,
    // the receiver would take 255 0 for a command inside the block.
    EXPECT_EQ(comCommand(SET_BAUDRATE, {0, 0, 255, 0}), B({255, 250, 44, 1, 0, 0, 255, 255, 0, 255, 240}));
}

// ---- our client and our server ---------------------------------------------------

class OwnServer : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    // The client closes first, then the server stops. Both steps also run after tests that have
    // already done them, so neither may depend on an open port or a running thread.
    void TearDown() override {
        CloseCom(5);
        stop();
    }
    // Listening comes before the thread starts, so the port is bound when url_ is built and a
    // client can connect at once. A second start needs a stop first, because assigning to a
    // std::thread that is still joinable ends the program.
    void start(sim::Faults faults) {
        sim::ServerOptions o;
        o.sim.faults = faults;
        server_ = std::make_unique<sim::Rfc2217Server>(o);
        std::string err;
        ASSERT_TRUE(server_->listen(&err)) << err;
        thread_ = std::thread([this] { server_->run(); });
        url_ = "rfc2217://127.0.0.1:" + std::to_string(server_->boundPort());
    }
    // The order matters: join waits for run() to return, which stop() asks for. The server object
    // is kept, so a test can still look at its board afterwards.
    void stop() {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    void open() {
        ASSERT_EQ(OpenComConfig(5, url_.c_str(), 115200, 0, 8, 1, 512, 512), 0)
            << platform::comOpenErrorDetail(5);
        // This 5 s time-out is what the time limit in the dropped connection test is measured
        // against.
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
    ASSERT_TRUE(test::loadBankByHand(data));
    CloseCom(5);
    // Joining the server thread first means nothing can still be writing to the bank while it is
    // compared. The comparison covers the first 1200 bytes, the length of the image.
    stop();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), server_->board()->bank(0x40).begin()));
}

TEST_F(OwnServer, FlushPurgesWhatTheServerHolds) {
    open();
    ASSERT_EQ(f_DL_RESET(), 0);
    ComWrt(5, "B40\r", 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the answer reaches our queue
    // Without this check the zeros below would prove nothing, as the queue might have been empty
    // all along.
    EXPECT_GT(GetInQLen(5), 0);
    FlushInQ(5);
    EXPECT_EQ(GetInQLen(5), 0);
    // Bytes still held by the server at the flush would show up during this pause, so the second
    // zero covers the far end as well as our own queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(GetInQLen(5), 0);
}

// SetUp has already started a server without faults, so it is stopped and replaced by one that
// vanishes during the load.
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
    // A thousand bytes run well past the fault at 300. Their results are ignored because writes
    // after the drop may fail.
    for (int i = 0; i < 1000; ++i) ComWrtByte(5, i);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(f_DL_RESET(), 1);
    EXPECT_LT(GetInQLen(5), 0);
    // The limit leaves room for one 5 s time-out but not for two, so a dead connection must not
    // cost a full wait at every step.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 6.0);
    EXPECT_EQ(CloseCom(5), 0);
    // The same server instance serves the second client, so the fault is cleared on its board
    // instead of by a restart.
    server_->board()->faults() = {};
    open();  // the server takes the next client
    EXPECT_EQ(f_DL_RESET(), 0);
}

// The first two addresses lack a port or a host and fail on their form. The third is well formed,
// but nothing is expected to listen on port 1.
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
    namespace net = platform::net;
    int port = 0;
    std::string why;
    // Listening starts before the peer thread, so our connection can wait in the backlog until it
    // is accepted.
    net::Socket s = net::listenTcp("127.0.0.1", 0, &port, &why);
    ASSERT_TRUE(s.valid()) << why;
    std::string url = "rfc2217://127.0.0.1:" + std::to_string(port);
    std::thread peer([&s] {
        auto next = [&s] {
            while (!(net::waitSocket(s, net::kReadable, 100) & net::kReadable)) {
            }
            return net::acceptClient(s);
        };
        // The two clients are told apart only by order, so the opens below must come in the same
        // sequence. c1 lives until the thread ends, which gives the first open silence and not a
        // closed connection.
        net::Socket c1 = next();  // silent
        net::Socket c2 = next();  // refuses, then floods options
        std::string refuse = B({255, 254, 44});
        // The flood adds 2000 times 6 bytes, 12000 in all, behind the three-byte refusal.
        for (int i = 0; i < 2000; ++i) refuse += B({255, 251, i % 256, 255, 253, i % 256});
        for (size_t at = 0; at < refuse.size();) {
            net::NetError e;
            // A send may take only part of the data, so the offset advances by what was accepted.
            // A failure ends the loop, as the client may hang up once it has seen the refusal.
            long w = net::sendSome(c2, refuse.data() + at, refuse.size() - at, &e);
            if (w == net::kFailed) break;
            if (w > 0) at += static_cast<size_t>(w);
            else net::waitSocket(c2, net::kWritable, 100);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        c2.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_LT(OpenComConfig(6, url.c_str(), 115200, 0, 8, 1, 512, 512), 0);
    EXPECT_NE(platform::comOpenErrorDetail(6).find("no answer"), std::string::npos);
    EXPECT_LT(OpenComConfig(6, url.c_str(), 115200, 0, 8, 1, 512, 512), 0);
    EXPECT_NE(platform::comOpenErrorDetail(6).find("refuses"), std::string::npos);
    // One limit covers both opens, so neither the silence nor the flood may hold the caller for
    // long.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 8.0);
    // The thread uses s by reference and must end before s is destroyed.
    peer.join();
}

}  // namespace
