// Downloads on the real clock over slow and distant lines: a board behind a
// 9600-baud pseudo-terminal, and a network serial port 100 ms away each way.
#include <gtest/gtest.h>

#include "app/main_panel.h"
#include "jobs/jobs.h"
#include "platform/ui/ui.h"
#include "sim/rfc2217_server.h"
#include "tests/support.h"

namespace {

class RealLineTest : public test::PanelFixture {
protected:
    bool virtualClock() const override { return false; }

    // Downloads `image` through port `port` and checks that the board holds it.
    void downloadAndCheck(int port, int baud, const std::vector<uint8_t>& image,
                          sim::SimTarget& board) {
        openPort(port, baud);
        ASSERT_EQ(cCOMOPEN, 1) << (popups_.empty() ? "" : popups_[0].second);
        std::string path = test::writeTempFile("real-line.bin", image);
        platform::setFileSelectHook([path](std::string* p) {
            *p = path;
            return 1;
        });
        commit(PANEL_DOWNLOAD);
        EXPECT_EQ(DownloadSuccess, 1) << log();
        EXPECT_NE(log().find("Bank 40 Download Finished"), std::string::npos) << log();
        const auto& bank = board.bank(0x40);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), bank.begin())) << "bank 40 differs";
        commit(PANEL_PORT_BUTTON);
    }
};

// The tool writes the bank faster than a 9600-baud board takes it; the pty
// says nothing of the backlog, and the board loses what it has not taken
// when the reset comes. Every byte must still arrive.
TEST_F(RealLineTest, BoardAt9600BaudOnAPseudoTerminal) {
    auto board = std::make_shared<sim::SimTarget>();
    test::PtyBoard pty(board, 9600);
    setenv("VESK_COM7", pty.slave().c_str(), 1);
    downloadAndCheck(7, 9600, test::patternImage(3000, 3), *board);
    unsetenv("VESK_COM7");
}

TEST_F(RealLineTest, NetworkPort100MsAwayEachWay) {
    sim::ServerOptions o;
    sim::Rfc2217Server server(o);
    std::string err;
    ASSERT_TRUE(server.listen(&err)) << err;
    std::thread serving([&] { server.run(); });
    {
        test::DelayProxy proxy(server.boundPort(), std::chrono::milliseconds(100));
        std::string url = "rfc2217://127.0.0.1:" + std::to_string(proxy.port());
        setenv("VESK_COM8", url.c_str(), 1);
        downloadAndCheck(8, 115200, test::patternImage(3000, 4), *server.board());
        unsetenv("VESK_COM8");
    }
    server.stop();
    serving.join();
}

}  // namespace
