// The loader dialogue's timings and poll budgets, pinned on the virtual
// clock. What a real board depends on is when each byte and each line change
// reaches it: the reset pulse, the pauses between steps, the pacing of a
// bank's stream and of the MAC bytes, the erase and restart pauses. The
// whole wire of a download and of a MAC write is written down with the
// pauses between the host's events, and each bounded wait is measured by
// what a target that answers just inside and just outside its budget gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "jobs/jobs.h"
#include "loader/loader.h"
#include "platform/clock/pace_grid.h"
#include "tests/support.h"

using platform::Nanos;
using platform::seconds;

namespace {

// The host's side of the wire as text: bytes as they are (control bytes as
// \r or \xHH), line changes as <DTR+>/<DTR->, and every pause of 0.1 ms or
// more before an event as [N ms] (N to 0.1 ms). Polls cost 5 us each on the
// virtual clock, so waits that end at once leave no mark.
std::string timedWire(const platform::MemLine& line, Nanos start) {
    std::string s;
    Nanos last = start;
    for (const auto& e : line.wire()) {
        std::string what;
        switch (e.kind) {
            case platform::WireEvent::ToTarget:
                if (e.byte == '\r') {
                    what = "\\r";
                } else if (e.byte < 0x20 || e.byte >= 0x7F) {
                    char h[8];
                    std::snprintf(h, sizeof h, "\\x%02X", e.byte);
                    what = h;
                } else {
                    what = std::string(1, static_cast<char>(e.byte));
                }
                break;
            case platform::WireEvent::DtrSet: what = "<DTR+>"; break;
            case platform::WireEvent::DtrClear: what = "<DTR->"; break;
            case platform::WireEvent::RtsSet: what = "<RTS+>"; break;
            case platform::WireEvent::RtsClear: what = "<RTS->"; break;
            default: continue;  // the target's bytes
        }
        const double gapMs = platform::toSeconds(e.t - last) * 1000;
        if (gapMs >= 0.1) {
            char g[32];
            std::snprintf(g, sizeof g, "[%.1f ms]", std::round(gapMs * 10) / 10);
            s += g;
        }
        s += what;
        last = e.t;
    }
    return s;
}

class TimingTest : public test::PortFixture {
protected:
    void SetUp() override {
        PortFixture::SetUp();
        sim::Faults f;
        f.eraseSeconds = 0.2;
        board_ = std::make_shared<sim::SimTarget>(f);
    }
    jobs::Job job() {
        jobs::Job j;
        j.port = 1;
        return j;
    }
    std::shared_ptr<sim::SimTarget> board_;
};

// One bank, reset to reset, as the target receives it at 115200 baud on a
// line of unlimited speed: the pulse held 250 ms and released 250 ms before
// the CR; 10 ms for the banner to settle (and 10 ms more after the flush
// that follows the initial resets and before each select: 20 ms); 1000 ms
// after 'Y'; every DTR change waits for the bytes written before it to
// leave the wire and 2 ms more (2.1 ms after one byte, 3.1 ms after the
// CRC command's nine); in the stream a 1 ms pause after bytes 0, 5, 10, ...
// and nowhere else; after the last bank a CR, 1000 ms, then "E" and CR.
const std::string kPulse = "<DTR+>[250.0 ms]<DTR->[250.0 ms]\\r";
// The port opens with DTR set: the first pulse only clears it.
const std::string kInitialResets = "<DTR+>[250.0 ms]<DTR->[250.0 ms]\\r[10.0 ms]" + kPulse + "[20.0 ms]";

std::string bankOnTheWire(const std::string& bank, const std::string& stream, const std::string& end) {
    return "Z" + bank + "\\rY[1000.0 ms]" + kPulse + "[20.0 ms]B" + bank + "\\rT1 0 0\\r" + stream + "[2.1 ms]" +
           kPulse + "[20.0 ms]B" + bank + "\\rC 0 " + end + "\\x00\\x00\\x00\\r[3.1 ms]" + kPulse;
}

TEST_F(TimingTest, ADownloadOfTwelveBytesOnTheWire) {
    openWith(board_);
    std::vector<unsigned char> image(12);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>('a' + i);
    ASSERT_TRUE(jobs::DownloadImage(job(), image.data(), static_cast<long>(image.size())).ok());
    EXPECT_EQ(timedWire(line(), start_),
              kInitialResets + bankOnTheWire("40", "a[1.0 ms]bcdef[1.0 ms]ghijk[1.0 ms]l", "B") +
                  "[10.0 ms]\\r[1000.0 ms]E\\r");
}

TEST_F(TimingTest, AMacWriteOnTheWire) {
    openWith(board_);
    const unsigned char mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
    ASSERT_TRUE(jobs::WriteMac(job(), mac).ok());
    // Each byte is followed by 1 ms (the last one's lies within the wait
    // before the reset).
    EXPECT_EQ(timedWire(line(), start_),
              kInitialResets +
                  bankOnTheWire("45", "\\x02[1.0 ms]\\x00[1.0 ms]^[1.0 ms]\\x10[1.0 ms]\\x00[1.0 ms]\\x01", "5"));
}

// A long stream: the pauses fall after every fifth byte from byte 0 on, 13108
// of them in a full bank, and nowhere else.
TEST_F(TimingTest, AFullBankIsPacedAfterEveryFifthByte) {
    openWith(board_);
    std::vector<unsigned char> image(65535, 0xA5);
    ASSERT_TRUE(jobs::DownloadImage(job(), image.data(), static_cast<long>(image.size())).ok());
    std::vector<Nanos> stream;
    for (const auto& e : line().wire())
        if (e.kind == platform::WireEvent::ToTarget && e.byte == 0xA5) stream.push_back(e.t);
    ASSERT_EQ(stream.size(), image.size());
    long pauses = 0, misplaced = 0;
    for (size_t i = 0; i + 1 < stream.size(); ++i) {
        const bool paused = stream[i + 1] - stream[i] >= std::chrono::microseconds(900);
        pauses += paused;
        misplaced += paused != (i % 5 == 0);
    }
    EXPECT_EQ(pauses, 13107);  // the 13108th follows the last byte
    EXPECT_EQ(misplaced, 0);
}

// ---- bounded waits: just inside and just outside each budget -------------------

std::string Banner(size_t size) {
    std::string b = "\r\n\r\nDS loader";
    while (b.size() < size) b += ".";
    return b;
}

struct BudgetCase {
    const char* name;
    std::function<void(test::ScriptPeer&)> script;
    platform::LineModel line;
    std::function<int()> run;
    int result;
    double seconds;  // how long the operation took, to 0.2 ms
    double replyWait = 0;  // the port's reply wait (--reply-wait)
    double within = 2e-4;  // ... whose looks come a millisecond apart
};
VESK_PRINT_BY_NAME(BudgetCase)

class BudgetTest : public test::PortFixture, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(BudgetTest, WhatTheTargetGets) {
    const BudgetCase& c = GetParam();
    c.script(*script_);
    openWith(script_, c.line);
    loader::ResetWiring w;
    w.replyWaitSeconds = c.replyWait;
    loader::SetPortWiring(1, w);
    EXPECT_EQ(c.run(), c.result);
    EXPECT_NEAR(elapsed(), c.seconds, c.within);
}

platform::LineModel at9600() {
    platform::LineModel m;
    m.baud = 9600;
    return m;
}

const double kByte9600 = 10.0 / 9600;  // one byte's time on the wire at 9600 baud
const double kPolls = 65536 * 5e-6;    // a fresh budget of 65536 polls: 327.68 ms
const double kCrcPolls = 4096 * 5e-6;  // the CRC check's shared budget: 20.48 ms
const std::string kAsk = "\r\nZap 40 Y/N? ";

int Crc6() {
    static const unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
    return f_CRC_CHECK(mac, 6);
}

std::string CrcReply() {
    static const unsigned char mac[6] = {1, 2, 3, 4, 5, 6};
    char r[32];
    std::snprintf(r, sizeof r, "\r\nCRC= %04X\r\n> ", f_CRC16(0, 6, mac));
    return r;  // 15 bytes
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, BudgetTest,
    ::testing::Values(
        // The banner wait ends at its 221st byte: at 9600 baud that comes
        // 221 byte times after the CR has arrived; 10 ms later the queue
        // is read.
        BudgetCase{"BannerOf240EndsTheWaitAtByte221", [](test::ScriptPeer& p) { p.on("\r", Banner(240)); },
                   at9600(), [] { return f_DL_RESET(); }, 0, 0.5 + kByte9600 + 221 * kByte9600 + 0.01},
        // A banner of 220 bytes never fills it: the 65536 polls are spent
        // (from the CR's sending on), and what came is read.
        BudgetCase{"BannerOf220SpendsTheBudget", [](test::ScriptPeer& p) { p.on("\r", Banner(220)); }, at9600(),
                   [] { return f_DL_RESET(); }, 0, 0.5 + kPolls + 0.01},
        // The erase's '>' must be queued by the end of the 1 s pause and the
        // 65536 polls after it.
        BudgetCase{"ErasePromptInsideThePauseAndBudget",
                   [](test::ScriptPeer& p) { p.on("Z40", "Z40").on("\r", kAsk).on("Y", "Y\r\n>", seconds(1.3)); },
                   {}, [] { return f_ZAP_BANK(0x40); }, 0, 1.0 + kPolls},
        BudgetCase{"ErasePromptOutsideThePauseAndBudget",
                   [](test::ScriptPeer& p) { p.on("Z40", "Z40").on("\r", kAsk).on("Y", "Y\r\n>", seconds(1.33)); },
                   {}, [] { return f_ZAP_BANK(0x40); }, 1, 1.0 + kPolls},
        // A slow loader: its banner 0.5 s after the CR, past the budget.
        // A reply wait of 1 s lets it (the wait ends at its 221st byte); one
        // of 0.4 s does not (it ends 0.4 s after the CR).
        BudgetCase{"SlowBannerOutsideTheBudget", [](test::ScriptPeer& p) { p.on("\r", Banner(240), seconds(0.5)); },
                   at9600(), [] { return f_DL_RESET(); }, 1, 0.5 + kPolls + 0.01},
        BudgetCase{"SlowBannerWithAReplyWait", [](test::ScriptPeer& p) { p.on("\r", Banner(240), seconds(0.5)); },
                   at9600(), [] { return f_DL_RESET(); }, 0, 0.5 + kByte9600 + 0.5 + 221 * kByte9600 + 0.01, 1.0,
                   1.5e-3},
        BudgetCase{"SlowBannerPastAShortReplyWait",
                   [](test::ScriptPeer& p) { p.on("\r", Banner(240), seconds(0.5)); }, at9600(),
                   [] { return f_DL_RESET(); }, 1, 0.5 + 0.4 + 0.01, 0.4, 1.5e-3},
        // A short banner with a reply wait: the wait ends 0.1 s after its
        // last byte, not at the reply wait's end.
        BudgetCase{"ShortSlowBannerEndsWhenQuiet",
                   [](test::ScriptPeer& p) { p.on("\r", Banner(100), seconds(0.5)); }, at9600(),
                   [] { return f_DL_RESET(); }, 0, 0.5 + kByte9600 + 0.5 + 100 * kByte9600 + 0.1 + 0.01, 3.0,
                   1.5e-3},
        // An erase of 1.6 s: past the pause and budget, inside a reply wait
        // of 1 s after the pause; its short answer ends the wait 0.1 s later.
        BudgetCase{"SlowEraseWithAReplyWait",
                   [](test::ScriptPeer& p) { p.on("Z40", "Z40").on("\r", kAsk).on("Y", "Y\r\n>", seconds(1.6)); },
                   {}, [] { return f_ZAP_BANK(0x40); }, 0, 1.6 + 4 * 10.0 / 115200 + 0.1, 1.0, 1.5e-3},
        BudgetCase{"SlowErasePastItsReplyWait",
                   [](test::ScriptPeer& p) { p.on("Z40", "Z40").on("\r", kAsk).on("Y", "Y\r\n>", seconds(2.1)); },
                   {}, [] { return f_ZAP_BANK(0x40); }, 1, 2.0, 1.0, 1.5e-3},
        // A reply wait shorter than the budget changes nothing.
        BudgetCase{"ShortReplyWaitKeepsTheBudget",
                   [](test::ScriptPeer& p) { p.on("B40", "B40").on("\r", "\r\n40>", seconds(0.33)); }, {},
                   [] { return f_SELECT_BANK(0x40); }, 1, kPolls, 0.1},
        // The select's reply: read with the count the wait's last poll saw.
        BudgetCase{"SelectReplyInsideTheBudget",
                   [](test::ScriptPeer& p) { p.on("B40", "B40").on("\r", "\r\n40>", seconds(0.32)); }, {},
                   [] { return f_SELECT_BANK(0x40); }, 0, 0.32},
        BudgetCase{"SelectReplyOutsideTheBudget",
                   [](test::ScriptPeer& p) { p.on("B40", "B40").on("\r", "\r\n40>", seconds(0.33)); }, {},
                   [] { return f_SELECT_BANK(0x40); }, 1, kPolls},
        // The CRC check's three waits share 4096 polls. An echo within them
        // leaves the rest for the reply; a reply one byte short then waits
        // out that rest and the 5 s port time-out.
        BudgetCase{"CrcShortReplyAfterPromptEchoesWaitsOutTheSharedBudget",
                   [](test::ScriptPeer& p) {
                       p.on("C 0 ", "C 0 ").on(std::string("5\0\0\0", 4), std::string("5\0\0\0", 4));
                       p.on("\r", CrcReply().substr(0, 14));
                   },
                   {}, Crc6, 0, kCrcPolls + 5.0},
        // An echo 20 ms late is still within the budget: 4000 polls are
        // gone and the short reply waits out the last 96.
        BudgetCase{"CrcEchoJustInsideTheSharedBudget",
                   [](test::ScriptPeer& p) {
                       p.on("C 0 ", "C 0 ", seconds(0.020)).on(std::string("5\0\0\0", 4), std::string("5\0\0\0", 4));
                       p.on("\r", CrcReply().substr(0, 14));
                   },
                   {}, Crc6, 0, kCrcPolls + 5.0},
        // An echo 21 ms late is outside it: the countdown wraps, and the
        // later waits share a fresh 65536 polls.
        BudgetCase{"CrcEchoJustOutsideTheSharedBudget",
                   [](test::ScriptPeer& p) {
                       p.on("C 0 ", "C 0 ", seconds(0.021)).on(std::string("5\0\0\0", 4), std::string("5\0\0\0", 4));
                       p.on("\r", CrcReply().substr(0, 14));
                   },
                   {}, Crc6, 0, 0.021 + kPolls + 5.0},
        // A whole reply ends the last wait at once.
        BudgetCase{"CrcWholeReplyEndsAtOnce",
                   [](test::ScriptPeer& p) {
                       p.on("C 0 ", "C 0 ").on(std::string("5\0\0\0", 4), std::string("5\0\0\0", 4));
                       p.on("\r", CrcReply(), seconds(0.015));
                   },
                   {}, Crc6, 0, 0.015}),
    [](const auto& info) { return std::string(info.param.name); });


// The real clock's paced pauses (a bank's 1 ms after every fifth byte), on a
// timer that wakes each sleep late by the amounts a case gives in turn: no
// pause ever ends before its millisecond; a lateness that repeats costs
// nothing (the pauses last the grid's period, the clock read twice a pause);
// one that varies costs less than a sleep to each pause's end would (1 ms
// and the mean lateness), the clock watched for at most 20 us a pause; and a
// stall between two pauses starts the grid again rather than shorten the
// pause after it.
struct LateTimer final : platform::PaceGrid::Timer {
    static constexpr int64_t kReadNs = 50;  // what a read of the clock costs
    int64_t now = 7000000000;               // some time since boot
    std::vector<int64_t> late;              // us, each sleep's in turn
    size_t next = 0;
    long reads = 0;
    int64_t nowNs() override {
        ++reads;
        return now += kReadNs;
    }
    void sleepUntilNs(int64_t t) override { now = std::max(now, t) + late[next++ % late.size()] * 1000; }
};

TEST(PacedPauses, NeverUnderTheMinimumAndOnTheGridWhateverTheWakeUps) {
    const struct {
        const char* name;
        std::vector<int64_t> late;  // us
        int64_t workUs;             // between two pauses (five bytes written)
        double meanAtMostMs;        // of every pause
        double readsAtMost;         // a pause
    } cases[] = {
        {"steady", {55}, 3, 1.0051, 2.1},
        {"none", {0}, 0, 1.0051, 2.1},
        // 1 ms and the mean lateness (58 us, 114.8 us) would be no grid at all
        {"jitter", {50, 80, 40, 70, 45, 60, 65, 55}, 3, 1.040, 20000.0 / LateTimer::kReadNs + 4},
        {"now and then very late", {55, 60, 50, 400, 55, 58, 52, 61, 57, 300}, 3, 1.080,
         20000.0 / LateTimer::kReadNs + 4},
    };
    for (const auto& c : cases) {
        LateTimer timer;
        timer.late = c.late;
        platform::PaceGrid grid;
        int64_t total = 0, shortest = INT64_MAX;
        const int pauses = 13108;
        for (int i = 0; i < pauses; ++i) {
            timer.now += c.workUs * 1000;
            const int64_t t0 = timer.now;
            grid.pause(timer, 1000000);
            shortest = std::min(shortest, timer.now - t0);
            total += timer.now - t0;
        }
        EXPECT_GE(shortest, 1000000) << c.name;
        EXPECT_LE(total / 1e6 / pauses, c.meanAtMostMs) << c.name;
        EXPECT_LE(static_cast<double>(timer.reads) / pauses, c.readsAtMost) << c.name;
    }
    // A stall of 5 ms (the job's events, a write that waited): the pause
    // after it lasts its minimum and the wake-up's lateness, no less and
    // not a tick more.
    LateTimer timer;
    timer.late = {55};
    platform::PaceGrid grid;
    for (int i = 0; i < 10; ++i) grid.pause(timer, 1000000);
    timer.now += 5000000;
    const int64_t t0 = timer.now;
    grid.pause(timer, 1000000);
    EXPECT_GE(timer.now - t0, 1000000);
    EXPECT_LE(timer.now - t0, 1000000 + 55000 + 10 * LateTimer::kReadNs);
}

}  // namespace
