// The loader operations against the simulated target at several line speeds,
// and the target's own faults, on the virtual clock.
#include <gtest/gtest.h>

#include "app/main_panel.h"
#include "jobs/jobs.h"
#include "jobs/line.h"
#include "loader/loader.h"
#include "tests/support.h"

namespace {

// One line setting for the parameterised tests. A baud of 0 serves for the "Unlimited" line, and
// latencyMs is in milliseconds, so SetUp divides it by 1000 (2 becomes 0.002 s).
struct Speed {
    const char* name;
    long baud;
    double latencyMs;
};
VESK_PRINT_BY_NAME(Speed)

class SimSpeedTest : public test::PortFixture, public ::testing::WithParamInterface<Speed> {
protected:
    // Each test gets a new board of its own, so nothing loaded at one speed is left over for the
    // next.
    void SetUp() override {
        PortFixture::SetUp();
        board_ = std::make_shared<sim::SimTarget>();
        platform::LineModel m;
        m.baud = GetParam().baud;
        m.latency = platform::seconds(GetParam().latencyMs / 1000.0);
        openWith(board_, m);
        ComSetEscape(1, COM_SET_DTR);  // as the port is opened by the tool
    }
    // Streams bytes as the bank sequence does: a 1 ms pause after every fifth.
    void stream(const std::vector<uint8_t>& data) {
        // The pause falls after indexes 0, 5, 10 and so on, so the very first byte has one; 1000
        // bytes make 200 pauses.
        for (size_t i = 0; i < data.size(); ++i) {
            ComWrtByte(1, data[i]);
            if (i % 5 == 0) Sleep(1);
        }
    }
    std::shared_ptr<sim::SimTarget> board_;
};

TEST_P(SimSpeedTest, EveryCommandAgrees) {
    // The loader calls return 0 on success. The reset is made twice to show that it also works on
    // a board that was just reset.
    EXPECT_EQ(f_DL_RESET(), 0);
    EXPECT_EQ(f_DL_RESET(), 0);
    EXPECT_EQ(f_ZAP_BANK(0x41), 0);
    EXPECT_EQ(f_DL_RESET(), 0);
    EXPECT_EQ(f_SELECT_BANK(0x41), 0);
    EXPECT_EQ(f_BINARY_LOAD(), 0);
    auto data = test::patternImage(1000, 5);
    stream(data);
    // f_BINARY_LOAD is given no length, so the reset is what follows the last byte. The bank is
    // then selected again before its CRC is asked for.
    EXPECT_EQ(f_DL_RESET(), 0);
    EXPECT_EQ(f_SELECT_BANK(0x41), 0);
    EXPECT_EQ(f_CRC_CHECK(data.data(), 1000), 0);
    const auto& bank = board_->bank(0x41);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bank.begin()));
    // The load wrote indexes 0 to 999 of an erased bank; the next byte must still hold the erased
    // value, 0xFF.
    EXPECT_EQ(bank[1000], 0xFF);
}

TEST_P(SimSpeedTest, MacLengthCrcWithZeroPadding) {
    ASSERT_EQ(f_DL_RESET(), 0);
    ASSERT_EQ(f_SELECT_BANK(0x45), 0);
    ASSERT_EQ(f_BINARY_LOAD(), 0);
    const unsigned char mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (unsigned char b : mac) ComWrtByte(1, b);
    ASSERT_EQ(f_DL_RESET(), 0);
    ASSERT_EQ(f_SELECT_BANK(0x45), 0);
    EXPECT_EQ(f_CRC_CHECK(mac, 6), 0);
    const unsigned char other[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x56};
    // Only the last byte differs (0x56 for 0x55). The result 1 means that the CRCs disagree.
    EXPECT_EQ(f_CRC_CHECK(other, 6), 1);
    EXPECT_EQ(f_CRC_CHECK(mac, 5), 0);  // a prefix of the bank
}

// The lambda makes Speed::name the end of the test's name, where GoogleTest takes only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, SimSpeedTest,
                         ::testing::Values(Speed{"Unlimited", 0, 0}, Speed{"B115200", 115200, 0},
                                           Speed{"B9600Latency2ms", 9600, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A class of its own, so that the 65536-byte load runs at one speed only; a TEST_P on SimSpeedTest
// would run at all three.
class SimFullBankTest : public SimSpeedTest {};

TEST_P(SimFullBankTest, FullBankLoadResetAndCrc) {
    ASSERT_EQ(f_DL_RESET(), 0);
    ASSERT_EQ(f_ZAP_BANK(0x40), 0);
    ASSERT_EQ(f_DL_RESET(), 0);
    ASSERT_EQ(f_SELECT_BANK(0x40), 0);
    ASSERT_EQ(f_BINARY_LOAD(), 0);
    auto data = test::patternImage(65536, 9);
    stream(data);
    ASSERT_EQ(f_DL_RESET(), 0);
    ASSERT_EQ(f_SELECT_BANK(0x40), 0);
    EXPECT_EQ(f_CRC_CHECK(data.data(), 65536), 0);
    // 65536 is one more than 16 bits can hold: a 16-bit count would have wrapped to 0 here.
    EXPECT_EQ(board_->lastLoadLength(), 65536);
    EXPECT_TRUE(board_->bank(0x40) == data);
}

INSTANTIATE_TEST_SUITE_P(Lines, SimFullBankTest,
                         ::testing::Values(Speed{"B9600Latency2ms", 9600, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Has no SetUp of its own: each test opens a board with the faults it needs, and closes port 1
// before it opens another.
class SimFaultTest : public test::PortFixture {
protected:
    // The test shares ownership of the returned board, so it can still read the board's record
    // after the dialogue.
    std::shared_ptr<sim::SimTarget> open(sim::Faults f, long baud = 0) {
        auto b = std::make_shared<sim::SimTarget>(f);
        platform::LineModel m;
        m.baud = baud;
        openWith(b, m);
        ComSetEscape(1, COM_SET_DTR);
        return b;
    }
    // Returns -1 if a step before the CRC check fails, otherwise the check's own result. A test
    // that expects 1 therefore cannot pass because of a failed reset or select.
    int loadAndCheck(const std::vector<uint8_t>& data) {
        if (f_DL_RESET() || f_SELECT_BANK(0x40) || f_BINARY_LOAD()) return -1;
        for (uint8_t b : data) ComWrtByte(1, b);
        if (f_DL_RESET() || f_SELECT_BANK(0x40)) return -1;
        return f_CRC_CHECK(data.data(), static_cast<int>(data.size()));
    }
};

TEST_F(SimFaultTest, BannerFaultsFailTheReset) {
    sim::Faults none, stray, silent;
    none.noBanner = true;
    stray.strayByteBeforeBanner = true;
    // One board sends no banner, the other a byte too many before it; the reset must refuse both.
    for (const auto& f : {none, stray}) {
        open(f);
        EXPECT_EQ(f_DL_RESET(), 1);
        CloseCom(1);
    }
}

TEST_F(SimFaultTest, NoisyLoadFailsTheCrc) {
    auto data = test::patternImage(3000, 4);
    struct Case {
        long drop, corrupt;
    };
    // -1 leaves a fault off. The indexes count from 0, so 0, 1500 and 2999 hit the first, a middle
    // and the last of the 3000 bytes.
    for (Case c : {Case{0, -1}, Case{1500, -1}, Case{2999, -1}, Case{-1, 0}, Case{-1, 1500},
                   Case{-1, 2999}}) {
        sim::Faults f;
        f.dropLoadByte = c.drop;
        f.corruptLoadByte = c.corrupt;
        open(f);
        EXPECT_EQ(loadAndCheck(data), 1) << c.drop << " " << c.corrupt;
        CloseCom(1);
    }
}

TEST_F(SimFaultTest, WrongCrcAndSlowErase) {
    sim::Faults wrong;
    wrong.wrongCrc = true;
    open(wrong);
    EXPECT_EQ(loadAndCheck(test::patternImage(10)), 1);
    CloseCom(1);

    sim::Faults slow;
    slow.eraseSeconds = 1.5;
    open(slow);
    ASSERT_EQ(f_DL_RESET(), 0);
    // An erase of 1.5 s is longer than f_ZAP_BANK accepts, so it reports failure.
    EXPECT_EQ(f_ZAP_BANK(0x40), 1);
}

TEST_F(SimFaultTest, VanishedDeviceFailsWithoutHanging) {
    sim::Faults f;
    f.vanishAtLoadByte = 100;
    auto b = open(f, 115200);
    ASSERT_EQ(f_DL_RESET(), 0);
    ASSERT_EQ(f_SELECT_BANK(0x40), 0);
    ASSERT_EQ(f_BINARY_LOAD(), 0);
    auto data = test::patternImage(1000);
    // The results are ignored here: the device goes at byte 100 and the loop writes on to a dead
    // port. The next two lines check that the calls then return negative values, which an empty
    // queue's 0 could not be mistaken for.
    for (uint8_t v : data) ComWrtByte(1, v);
    EXPECT_LT(ComWrtByte(1, 0), 0);
    EXPECT_LT(GetInQLen(1), 0);
    EXPECT_EQ(f_DL_RESET(), 1);
    EXPECT_EQ(f_SELECT_BANK(0x40), 1);
    EXPECT_EQ(CloseCom(1), 0);
}

TEST_F(SimFaultTest, TranscriptShowsDtrEdgesAndBytes) {
    auto b = open({});
    ASSERT_EQ(f_DL_RESET(), 0);
    ASSERT_EQ(f_SELECT_BANK(0x40), 0);
    // The whole transcript is compared, so the DTR raised by open() counts too. Bank 0x40 is sent
    // as the hex text B40 and a carriage return.
    EXPECT_EQ(b->transcript(), "<DTR+><DTR+><DTR->\rB40\r");
    EXPECT_EQ(b->sent().substr(0, 6), "\r\n\r\nDS");
    EXPECT_GE(sim::SimTarget::banner().size(), 221u);
    EXPECT_LE(sim::SimTarget::banner().size(), 250u);
}

TEST(SimOptions, ParsesLineModelAndFaults) {
    sim::Options o;
    std::string err;
    ASSERT_TRUE(sim::parseOptions("baud=9600,latency=2,corrupt=17,bank=41,silent=3", &o, &err))
        << err;
    EXPECT_EQ(o.line.baud, 9600);
    // latency is given in milliseconds and bank in hex: "2" becomes 0.002 s and "41" becomes 0x41,
    // which is 65.
    EXPECT_EQ(o.line.latency, platform::seconds(0.002));
    EXPECT_EQ(o.faults.corruptLoadByte, 17);
    EXPECT_EQ(o.faults.faultBank, 0x41);
    EXPECT_EQ(o.faults.silentFromExchange, 3);
    EXPECT_TRUE(o.hasFaults);
    // In turn: not a number, a negative time, an unknown key, not hex, and no value.
    for (const char* bad : {"baud=fast", "latency=-1", "bogus", "bank=zz", "drop="})
        EXPECT_FALSE(sim::parseOptions(bad, &o, &err)) << bad;
}

}  // namespace

namespace {

// A board whose line runs at 9600 baud, on a port at other speeds: within
// 3 % it answers; beyond, every byte is garbled both ways, its banner comes
// as noise and the failure says a wrong baud rate garbles it.
class SimBaudTest : public test::PortFixture {};

TEST_F(SimBaudTest, AMismatchedBaudGarblesTheDialogue) {
    sim::registerBackend();
    struct Case {
        long baud;
        bool answers;
    };
    // 9800 is about 2.1 % above 9600, inside the 3 %; 19200 is double and 4800 half, far outside.
    for (const Case c : {Case{9600, true}, Case{9800, true}, Case{19200, false}, Case{4800, false}, Case{115200, false}}) {
        sim::resetBoard();
        ASSERT_GE(jobs::OpenPort(1, "sim:boardbaud=9600,baud=port", c.baud), 0) << c.baud;
        // This test opens its port through jobs::OpenPort, so it sets the port number for the
        // loader calls, which take none.
        nCOMPORT = 1;
        EXPECT_EQ(f_DL_RESET(), c.answers ? 0 : 1) << c.baud;
        EXPECT_EQ(f_SELECT_BANK(0x40), c.answers ? 0 : 1) << c.baud;
        if (!c.answers) {
            const loader::Failure& f = loader::LastFailure();
            // The failure read here is the select's, the later of the two calls: something came
            // back, but not the echo B40.
            EXPECT_EQ(f.kind, loader::Failure::Echo) << c.baud;
            EXPECT_FALSE(f.received.empty()) << c.baud;
            EXPECT_NE(f.received, "B40") << c.baud;
        }
        CloseCom(1);
    }
    // The banner itself, garbled: the reset's check fails on what came.
    sim::resetBoard();
    // No select follows this time, so LastFailure still holds the reset's failure and the noise
    // received in place of the banner.
    ASSERT_GE(jobs::OpenPort(1, "sim:boardbaud=9600,baud=port", 19200), 0);
    EXPECT_EQ(f_DL_RESET(), 1);
    EXPECT_GT(loader::LastFailure().received.size(), 100u);
    EXPECT_NE(jobs::explain(loader::LastFailure()).hint.find("a wrong baud rate garbles it"), std::string::npos);
    CloseCom(1);
}

}  // namespace
