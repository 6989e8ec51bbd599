// Serial operations on a real pseudo-terminal (OS back end, real clock, short
// time-outs) and on the in-memory line (virtual clock).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/serial/line.h"
#include "platform/serial/rs232.h"
#include "tests/support.h"

namespace {

// The far side of a pseudo-terminal: we hold the master, the tool opens the slave.
class Pty {
public:
    Pty() {
        master_ = test::openPty(&slave_);
    }
    // closeMaster resets the descriptor to -1, so a test that has already hung up does not close
    // it a second time here.
    ~Pty() { closeMaster(); }
    const std::string& slave() const { return slave_; }
    void write(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), (ssize_t)s.size()); }
    // Returns fewer than n bytes when the line goes quiet or hangs up. The time-out applies to
    // each wait, not to the whole call, so a slow trickle can take longer than timeoutMs.
    std::string read(size_t n, int timeoutMs = 1000) {
        std::string out;
        while (out.size() < n) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) break;
            char buf[256];
            // The request is capped at what is still missing, so later bytes stay in the terminal
            // for the next read.
            ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    void closeMaster() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string slave_;
};

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class PtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable must be set before the open, which looks up port 7's device there.
        setenv("VESK_COM7", pty_.slave().c_str(), 1);
        ASSERT_EQ(OpenComConfig(7, "", 115200, 0, 8, 1, 512, 512), 0) << platform::comOpenErrorDetail(7);
        // The tests below rely on this value: the partial read must last about 0.2 s, and the
        // vanished peer must be noticed within 1 s.
        SetComTime(7, 0.2);
    }
    // Port 8 is used by one test only; for the others its close just returns an error that is
    // ignored. Unsetting the variables keeps these devices out of later tests in the same process.
    void TearDown() override {
        CloseCom(7);
        CloseCom(8);
        unsetenv("VESK_COM7");
        unsetenv("VESK_COM8");
    }
    // Waits (really) until the tool's input queue holds n bytes.
    int waitQueued(int n) {
        // At most 200 rounds of 5 ms, about one second. The last count is returned even when it
        // falls short, so the caller has to check it.
        for (int i = 0; i < 200; ++i) {
            int q = GetInQLen(7);
            if (q >= n) return q;
            usleep(5000);
        }
        return GetInQLen(7);
    }
    Pty pty_;
};

// -128 goes out as 0x80, and both -1 and 0x1FF as 0xFF, because the higher bits are cut off.
TEST_F(PtyTest, BytesGoOutWithTheirLowEightBits) {
    EXPECT_EQ(ComWrtByte(7, -128), 1);
    EXPECT_EQ(ComWrtByte(7, -1), 1);
    EXPECT_EQ(ComWrtByte(7, 0x1FF), 1);
    EXPECT_EQ(ComWrt(7, "Z40", 3), 3);
    EXPECT_EQ(pty_.read(6), std::string("\x80\xFF\xFFZ40", 6));
}

TEST_F(PtyTest, QueueLengthAndFlush) {
    pty_.write("hello");
    // The flush must wait until all five bytes are queued, or late ones could arrive after it and
    // spoil the zero.
    EXPECT_EQ(waitQueued(5), 5);
    EXPECT_EQ(FlushInQ(7), 0);
    EXPECT_EQ(GetInQLen(7), 0);
}

TEST_F(PtyTest, PartialReadAfterTheTimeoutLeavesTheBufferTail) {
    pty_.write("A");
    waitQueued(1);
    char buf[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ComRd(7, buf, 3), 1);
    // The bound sits just under the 0.2 s time-out to allow for timer rounding.
    EXPECT_GE(since(t0), 0.19);
    // The x filling shows that one byte was stored and the other five were left untouched,
    // including those within the requested length.
    EXPECT_EQ(std::string(buf, 6), "Axxxxx");
}

TEST_F(PtyTest, ABusyPortFailsToOpen) {
    setenv("VESK_COM8", pty_.slave().c_str(), 1);
    // Both port numbers lead to the same slave, so the second open must fail while port 7 holds
    // it. Closing port 7 has to release the device for the same call to succeed.
    EXPECT_EQ(OpenComConfig(8, "", 115200, 0, 8, 1, 512, 512), kComErrBusy);
    EXPECT_TRUE(platform::comOpenWasBusy(8));
    EXPECT_NE(platform::comOpenErrorDetail(8).find("in use"), std::string::npos);
    CloseCom(7);
    EXPECT_EQ(OpenComConfig(8, "", 115200, 0, 8, 1, 512, 512), 0);  // free again
}

// A pseudo-terminal has no modem lines, yet codes 5 and 6 must report success so that callers need
// no special case. An unknown code such as 9 is still an error.
TEST_F(PtyTest, DtrOnAPtyIsIgnored) {
    EXPECT_EQ(ComSetEscape(7, 5), 0);
    EXPECT_EQ(ComSetEscape(7, 6), 0);
    EXPECT_EQ(ComSetEscape(7, 9), kComErrBadArgument);
}

TEST_F(PtyTest, VanishedPeerGivesFailuresNotHangs) {
    pty_.closeMaster();
    char buf[4] = {0};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_LE(ComRd(7, buf, 4), 0);
    EXPECT_LT(ComWrt(7, "abc", 3), 3);
    EXPECT_LT(since(t0), 1.0);  // bounded by the 0.2 s time-out, not stuck
    // Closing works on a dead line too, which frees the port number. The new open then fails
    // because the slave went away with its master.
    EXPECT_EQ(CloseCom(7), 0);
    EXPECT_LT(OpenComConfig(7, "", 115200, 0, 8, 1, 512, 512), 0);
    EXPECT_FALSE(platform::comOpenErrorDetail(7).empty());
}

// With /dev/null, a bad port number or speed gives "not valid", while good arguments give "not a
// serial device", so the arguments are checked first. /dev/ptmx is a terminal, so it gets far
// enough for the speed 12345 to be the reason.
TEST(SerialOpen, BadDevicesAndArgumentsFailWithAReason) {
    struct Case {
        int port;
        const char* device;
        long baud;
        const char* reason;
    } cases[] = {
        {9, "/nonexistent/tty", 115200, "No such file"},
        {9, "/dev/null", 115200, "not a serial device"},
        {9, "nosuchscheme:x", 115200, "unknown port type"},
        {0, "/dev/null", 115200, "not valid"},
        {9, "/dev/null", 0, "not valid"},
        {9, "/dev/ptmx", 12345, "not supported"},
    };
    for (const auto& c : cases) {
        EXPECT_LT(OpenComConfig(c.port, c.device, c.baud, 0, 8, 1, 512, 512), 0) << c.device;
        EXPECT_NE(platform::comOpenErrorDetail(c.port).find(c.reason), std::string::npos)
            << c.device << ": " << platform::comOpenErrorDetail(c.port);
    }
}

TEST(SerialOpen, OperationsOnAClosedPortFail) {
    char b[2];
    EXPECT_EQ(ComRd(42, b, 1), kComErrNotOpen);
    EXPECT_EQ(ComWrtByte(42, 1), kComErrNotOpen);
    EXPECT_EQ(GetInQLen(42), kComErrNotOpen);
    EXPECT_EQ(FlushInQ(42), kComErrNotOpen);
    EXPECT_EQ(CloseCom(42), kComErrNotOpen);
}

TEST(PortTable, EnvironmentThenSystemDefault) {
    // A value inherited from the caller's environment would hide the default, so it is removed
    // first. The default counts from zero: port 4 is ttyS3.
    unsetenv("VESK_COM4");
    EXPECT_EQ(platform::portDevice(4), "/dev/ttyS3");
    setenv("VESK_COM4", "sim", 1);
    EXPECT_EQ(platform::portDevice(4), "sim");
    unsetenv("VESK_COM4");
}

// ---- in-memory line on the virtual clock ---------------------------------------

class MemLineTest : public test::PortFixture {};

TEST_F(MemLineTest, PartialReadReturnsAfterFiveSeconds) {
    platform::LineModel m;
    openWith(script_, m);
    line().sendNow(clock_.now(), "x");
    char buf[3] = {0};
    EXPECT_EQ(ComRd(1, buf, 3), 1);
    // The exact comparison works because the virtual clock moves only by the simulated wait, not
    // by the time the test takes to run.
    EXPECT_DOUBLE_EQ(elapsed(), 5.0);
}

TEST_F(MemLineTest, FlushedQueueIsEmptyAndLowBitsAreSent) {
    openWith(script_);
    line().sendNow(clock_.now(), "abc");
    EXPECT_EQ(GetInQLen(1), 3);
    FlushInQ(1);
    EXPECT_EQ(GetInQLen(1), 0);
    ComWrtByte(1, -128);
    EXPECT_EQ(line().receivedByTarget(), "\x80");
}

TEST_F(MemLineTest, SlowLineFillsTheTransmitQueue) {
    platform::LineModel m;
    m.baud = 9600;
    openWith(script_, m);
    std::string data(2000, 'y');
    EXPECT_EQ(ComWrt(1, data.data(), data.size()), 2000);
    // The writer waited until only a queue's worth was left to send.
    EXPECT_NEAR(elapsed(), (2000 - 512) * 10.0 / 9600, 0.01);
    EXPECT_EQ(GetOutQLen(1), 512);
}

TEST_F(MemLineTest, DtrOvertakesQueuedBytes) {
    platform::LineModel m;
    m.baud = 9600;
    openWith(script_, m);
    ComWrt(1, "abcdef", 6);
    line().setDtr(true);  // the line itself: DTR goes at once
    // Six bytes need about 6 ms at 9600 baud, so 0.1 s is ample for the queue to drain before the
    // wire is examined.
    Delay(0.1);
    GetInQLen(1);
    EXPECT_EQ(test::hostWire(line()), "<DTR+>abcdef");  // none had left yet
}

}  // namespace
