// What real benches do to the tool: devices that vanish mid-job, files with
// awkward names or that disappear, all without a crash or a hang.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/main_panel.h"
#include "jobs/jobs.h"
#include "loader/loader.h"
#include "tests/support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The whole log of a download that stops before its first step; a test that compares the full log
// with it fails on one further line.
const std::string kLoading = "\n\n\rLoading Binary file to Slave Flash\r\nPlease waiting ...\r\n";

class VanishTest : public test::PanelFixture {
protected:
    void SetUp() override {
        PanelFixture::SetUp();
        openPort();
    }
    void download(const std::string& path) {
        // The path is captured by value, so the hook does not depend on the caller's string when
        // it runs. Returning 1 reports that a file was chosen.
        platform::setFileSelectHook([path](std::string* p) {
            *p = path;
            return 1;
        });
        commit(PANEL_DOWNLOAD);
    }
    // A log shorter than n comes back whole. Without that check the unsigned subtraction would
    // wrap and substr would throw instead of showing a mismatch.
    std::string tail(size_t n) {
        std::string l = log();
        return l.size() > n ? l.substr(l.size() - n) : l;
    }
};

TEST_F(VanishTest, MidStreamAndMidCommand) {
    struct Case {
        const char* name;
        sim::Faults faults;
        std::string tail;
    };
    sim::Faults stream, select;
    // Byte 700 lies inside the 2000-byte image, so the board is lost during the load; the other
    // case loses it earlier, at the bank select.
    stream.vanishAtLoadByte = 700;
    select.vanishAtExchange = 5;
    for (const Case& c : {Case{"stream", stream, "OK\r\nTransmit Data ...Fail\r\n"},
                          Case{"select", select, "OK\r\nSelect Bank 40...Fail\r\n"}}) {
        board_->faults() = c.faults;
        // Zero is left alone, or the stream case would gain an exchange fault too. With 12
        // exchanges already served, 5 becomes 17.
        if (c.faults.vanishAtExchange)  // counted from now: the board has served before
            board_->faults().vanishAtExchange += board_->exchanges();
        download(test::writeTempFile("v.bin", test::patternImage(2000)));
        EXPECT_EQ(tail(c.tail.size()), c.tail) << c.name;
        EXPECT_EQ(DownloadSuccess, 0);
        // The lost device closed the port (the indicator off); it opens again
        // on the device that came back.
        EXPECT_EQ(cCOMOPEN, 0);
        EXPECT_EQ(intValue(PANEL_PORT_LED), 0);
        // The faults go before the port is opened again, so that the second download meets a
        // healthy board.
        board_->faults() = {};
        commit(PANEL_PORT_BUTTON);
        ASSERT_EQ(cCOMOPEN, 1);
        download(test::writeTempFile("v.bin", test::patternImage(2000)));
        EXPECT_EQ(DownloadSuccess, 1) << c.name;
        // The button toggles the port, so two presses close it and open it again for the next
        // case.
        commit(PANEL_PORT_BUTTON);
        commit(PANEL_PORT_BUTTON);
    }
}

TEST_F(VanishTest, AwkwardPathsWork) {
    auto image = test::patternImage(1500, 3);
    download(test::writeTempFile("image with spaces ünïcödé ✓.bin", image));
    EXPECT_EQ(DownloadSuccess, 1);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), board_->bank(0x40).begin()));
}

TEST_F(VanishTest, FileThatDisappearsAfterChoosingSendsNothing) {
    std::string path = test::writeTempFile("gone.bin", test::patternImage(100));
    board_->clearTranscript();
    platform::setFileSelectHook([path](std::string* p) {
        *p = path;
        unlink(path.c_str());  // gone before the tool looks at it
        return 1;
    });
    commit(PANEL_DOWNLOAD);
    EXPECT_EQ(log(), kLoading);
    // Time passes and the port is polled before the transcript is read, so that bytes sent late
    // would still show.
    Delay(0.1);
    GetInQLen(1);
    EXPECT_EQ(board_->transcript(), "");
}

TEST_F(VanishTest, UnreadableFileSendsNothing) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
    std::string path = test::writeTempFile("locked.bin", test::patternImage(100));
    chmod(path.c_str(), 0);
    board_->clearTranscript();
    download(path);
    ASSERT_EQ(popups_.size(), 1u);
    EXPECT_NE(popups_[0].second.find("Permission denied"), std::string::npos) << popups_[0].second;
    EXPECT_EQ(board_->transcript(), "");
}

// A target on a pseudo-terminal that answers the first steps of a download,
// then disappears (its side of the terminal closes) after `closeAfter` bytes
// of the load.
class PtyTarget {
public:
    explicit PtyTarget(size_t closeAfter) : closeAfter_(closeAfter) {
        // Called in the body because slave_ is declared after master_ and would not yet be
        // constructed in master_'s initialiser.
        master_ = test::openPty(&slave_);
    }
    // The thread may close master_ itself, so it is joined before master_ is read; -1 then means
    // there is nothing left to close.
    ~PtyTarget() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (master_ >= 0) close(master_);
    }
    const std::string& slave() const { return slave_; }
    void start() { thread_ = std::thread([this] { serve(); }); }

private:
    // Runs on its own thread: each script entry waits for its text and sends its reply, and once
    // the script is used up whatever arrives counts as load.
    void serve() {
        const std::string banner = sim::SimTarget::banner();
        const std::pair<std::string, std::string> script[] = {
            {"\r", banner},       {"\r", banner},           {"Z40", "Z40"},
            {"\r", "\r\nZap 40 Y/N? "}, {"Y", "Y\r\nErased\r\n>"}, {"\r", banner},
            {"B40", "B40"},       {"\r", "\r\n40>"},         {"T1 0 0", "T1 0 0"},
            {"\r", "\r\n"}};
        size_t step = 0, loaded = 0;
        std::string rx;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            // The 20 ms limit lets the loop notice stop_ even when no bytes come.
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[256];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            if (step == std::size(script)) {
                loaded += static_cast<size_t>(n);
                // Whole reads are counted, so the close can come late: with closeAfter_ at 400,
                // 399 bytes and then a read of 256 close it at 655.
                if (loaded >= closeAfter_) {
                    close(master_);  // the adapter is pulled
                    master_ = -1;
                    return;
                }
                continue;
            }
            rx.append(buf, static_cast<size_t>(n));
            const auto& [after, reply] = script[step];
            // Only the end of rx has to match, so a command split over reads, "Z" then "40", is
            // still found. The size is tested first because the subtraction would wrap on a
            // shorter rx.
            if (rx.size() >= after.size() && rx.compare(rx.size() - after.size(), after.size(), after) == 0) {
                ssize_t w = write(master_, reply.data(), reply.size());
                (void)w;
                rx.clear();
                ++step;
            }
        }
    }
    int master_;
    std::string slave_;
    size_t closeAfter_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

class PtyVanishTest : public test::PanelFixture {
protected:
    // The target answers from a real thread, so the time-outs must run in real time too.
    bool virtualClock() const override { return false; }
};

TEST_F(PtyVanishTest, TerminalClosedMidDownloadFailsThatStepWithoutHanging) {
    PtyTarget target(400);
    // Set before the port button is pressed, so that COM 4 opens the pseudo-terminal.
    setenv("VESK_COM4", target.slave().c_str(), 1);
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 4);
    commit(PANEL_PORT_BUTTON);
    ASSERT_EQ(cCOMOPEN, 1) << (popups_.empty() ? "" : popups_[0].second);
    target.start();
    std::string path = test::writeTempFile("pty.bin", test::patternImage(3000));
    platform::setFileSelectHook([path](std::string* p) {
        *p = path;
        return 1;
    });
    auto t0 = Clock::now();
    commit(PANEL_DOWNLOAD);
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::string l = log();
    const std::string end = "OK\r\nTransmit Data ...Fail\r\n";
    ASSERT_GE(l.size(), end.size()) << l;
    EXPECT_EQ(l.substr(l.size() - end.size()), end);
    EXPECT_LT(took, 15.0);  // a few pauses and time-outs, never a hang
    EXPECT_EQ(cCOMOPEN, 0);     // the lost device closed the port
    commit(PANEL_PORT_BUTTON);  // the device is gone: a clear message
    EXPECT_EQ(cCOMOPEN, 0);
    ASSERT_FALSE(popups_.empty());
    // Only the first line is compared; with no newline, find gives npos and substr keeps the whole
    // message.
    EXPECT_EQ(popups_.back().second.substr(0, popups_.back().second.find('\n')), "Please Check the COM 4 status");
    unsetenv("VESK_COM4");
}

}  // namespace
