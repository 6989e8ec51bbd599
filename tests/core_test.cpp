// The job core on its own: what it reports to its observer and when a cancel
// stops it, against the simulated target on the virtual clock.
#include <gtest/gtest.h>

#include "jobs/jobs.h"
#include "tests/support.h"

namespace {

// Keeps what a job reports as short words ("start erase 40", "ok erase 40",
// "sent 40", ...) and asks for a cancel once a chosen word has come: after
// "start X", the cancel comes while X runs.
class Recorder final : public jobs::Observer {
public:
    std::vector<std::string> words;
    std::string cancelAfter;
    bool cancel = false;

    void stepStarted(unsigned char bank, jobs::Step step) override { note("start", bank, step); }
    void stepSucceeded(unsigned char bank, jobs::Step step) override { note("ok", bank, step); }
    void stepFailed(unsigned char bank, jobs::Step step, const jobs::StepFailure&) override { note("fail", bank, step); }
    void resetting(unsigned char bank, jobs::Step) override { add("reset " + hex(bank)); }
    void streamStarted(unsigned char bank, long) override { add("stream " + hex(bank)); }
    void bytesSent(unsigned char bank, long, long) override { add("sent " + hex(bank)); }
    void streamEnded(unsigned char bank, long sent, long size) override {
        add("streamed " + hex(bank) + (sent == size ? "" : " part"));
    }
    void bankDone(unsigned char bank) override { add("done " + hex(bank)); }

private:
    static std::string hex(unsigned bank) {
        char b[8];
        std::snprintf(b, sizeof b, "%X", bank);
        return b;
    }
    void note(const char* what, unsigned char bank, jobs::Step step) {
        add(std::string(what) + " " + jobs::StepName(step) + " " + hex(bank));
    }
    void add(const std::string& w) {
        words.push_back(w);
        if (w == cancelAfter) cancel = true;
    }
};

class CoreTest : public test::PortFixture {
protected:
    void SetUp() override {
        PortFixture::SetUp();
        board_ = std::make_shared<sim::SimTarget>();
        openWith(board_);
    }
    jobs::Job job(Recorder* r) {
        jobs::Job j;
        j.port = 1;
        j.observer = r;
        j.cancel = [r] { return r->cancel; };
        return j;
    }
    bool restarted() {
        Delay(0.1);
        GetInQLen(1);
        const std::string& t = board_->transcript();
        return t.size() >= 3 && t.compare(t.size() - 3, 3, "\rE\r") == 0;
    }
    std::shared_ptr<sim::SimTarget> board_;
};

// A cancel stops the job at the next safe point; once every bank is
// verified the job has succeeded and a cancel no longer changes that.
struct CancelCase {
    const char* name;
    size_t size;  // 0: the MAC write
    const char* cancelAfter;
    jobs::Outcome outcome;
    jobs::Step step;
    unsigned char bank;
    bool restart;
};
VESK_PRINT_BY_NAME(CancelCase)

class CancelTest : public CoreTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, StopsAtASafePointUnlessEveryBankIsVerified) {
    const CancelCase& c = GetParam();
    Recorder r;
    r.cancelAfter = c.cancelAfter;
    const auto image = test::patternImage(c.size ? c.size : 6, 3);
    const jobs::Result result = c.size ? jobs::DownloadImage(job(&r), image.data(), static_cast<long>(c.size))
                                       : jobs::WriteMac(job(&r), image.data());
    EXPECT_EQ(result.outcome, c.outcome) << ::testing::PrintToString(r.words);
    if (c.outcome != jobs::Outcome::Done) {
        EXPECT_EQ(result.step, c.step);
        EXPECT_EQ(result.bank, c.bank);
        EXPECT_TRUE(result.failure.cancelled);
        EXPECT_EQ(r.words.back().rfind("fail ", 0), 0u) << r.words.back();
    }
    EXPECT_EQ(restarted(), c.restart);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CancelTest,
    ::testing::Values(
        CancelCase{"DuringTheErase", 1000, "start erase 40", jobs::Outcome::Cancelled, jobs::Step::Erase, 0x40,
                   false},
        CancelCase{"MidStream", 1000, "sent 40", jobs::Outcome::Cancelled, jobs::Step::Transfer, 0x40, false},
        CancelCase{"FirstOfTwoBanksVerified", 70000, "start CRC check 40", jobs::Outcome::Cancelled,
                   jobs::Step::CrcCheck, 0x40, false},
        CancelCase{"BeforeTheSecondBank", 70000, "done 40", jobs::Outcome::Cancelled, jobs::Step::InitialReset,
                   0x41, false},
        CancelCase{"DuringTheFirstBanksFinalReset", 70000, "start final reset 40", jobs::Outcome::Cancelled,
                   jobs::Step::InitialReset, 0x41, false},
        CancelCase{"OneBankVerified", 1000, "start CRC check 40", jobs::Outcome::Done, jobs::Step::InitialReset, 0,
                   true},
        CancelCase{"LastOfTwoBanksVerified", 70000, "start CRC check 41", jobs::Outcome::Done,
                   jobs::Step::InitialReset, 0, true},
        CancelCase{"DuringTheRestart", 1000, "start restart 40", jobs::Outcome::Done, jobs::Step::InitialReset, 0,
                   true},
        CancelCase{"MacVerified", 0, "start CRC check 45", jobs::Outcome::Done, jobs::Step::InitialReset, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What the window relies on: a reset announced before each initial reset,
// the stream between the transfer's start and its reset, the bank's end.
TEST_F(CoreTest, ReportsEachStepInItsOrder) {
    Recorder r;
    const auto image = test::patternImage(450, 4);
    ASSERT_TRUE(jobs::DownloadImage(job(&r), image.data(), 450).ok());
    const std::vector<std::string> expected = {
        "start initial reset 40", "reset 40", "reset 40", "ok initial reset 40",
        "start erase 40", "ok erase 40", "start reset after erase 40", "reset 40", "ok reset after erase 40",
        "start select 40", "ok select 40", "start binary load mode 40", "ok binary load mode 40",
        "start data transfer and reset 40", "stream 40", "sent 40", "sent 40", "sent 40", "streamed 40",
        "reset 40", "ok data transfer and reset 40", "start second select 40", "ok second select 40",
        "start CRC check 40", "ok CRC check 40", "start final reset 40", "reset 40", "ok final reset 40",
        "done 40", "start restart 40", "ok restart 40"};
    EXPECT_EQ(r.words, expected);
}

TEST(SplitImage, OneBankUpToItsSizeThenTwo) {
    struct Case {
        long size;
        std::vector<std::pair<long, long>> banks;  // offset, length
    } cases[] = {{1, {{0, 1}}},
                 {65535, {{0, 65535}}},
                 {65536, {{0, 65536}}},
                 {65537, {{0, 65536}, {65536, 1}}},
                 {131072, {{0, 65536}, {65536, 65536}}}};
    for (const auto& c : cases) {
        std::vector<std::pair<long, long>> got;
        for (const auto& b : jobs::SplitImage(c.size)) got.push_back({b.offset, b.length});
        EXPECT_EQ(got, c.banks) << c.size;
    }
}

}  // namespace
