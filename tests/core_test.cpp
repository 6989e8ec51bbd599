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

namespace {

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A board that holds the image already: with skipUnchanged each bank is
// looked at (a reset, a select, its CRC) and one that matches is neither
// erased nor written; one that differs, or whose look gets a wrong answer,
// is written as ever; the board restarts as after any download. The wire
// says which: an erase is "Z40" there.
TEST_F(CoreTest, SkipUnchangedWritesOnlyTheBanksThatDiffer) {
    const auto image = test::patternImage(100000, 9);
    Recorder r;
    ASSERT_TRUE(jobs::DownloadImage(job(&r), image.data(), static_cast<long>(image.size())).ok());

    struct Case {
        const char* what;
        std::function<void()> before;
        bool erase40, erase41;
    } cases[] = {
        {"both held", [] {}, false, false},
        {"bank 41 changed", [&] { const uint8_t other[4] = {1, 2, 3, 4}; board_->program(0x41, other, 4); }, false, true},
        // The look at bank 40 is exchanges 1 (its reset) to 3 (its CRC check).
        {"the look's CRC check unanswered", [&] { board_->faults().missExchange = board_->exchanges() + 3; }, true,
         false},
    };
    for (const auto& c : cases) {
        c.before();
        board_->clearTranscript();
        Recorder again;
        jobs::Job j = job(&again);
        j.skipUnchanged = true;
        const jobs::Result res = jobs::DownloadImage(j, image.data(), static_cast<long>(image.size()));
        ASSERT_TRUE(res.ok()) << c.what;
        const std::string& wire = board_->transcript();
        EXPECT_EQ(countOf(wire, "Z40"), c.erase40 ? 1 : 0) << c.what;
        EXPECT_EQ(countOf(wire, "Z41"), c.erase41 ? 1 : 0) << c.what;
        ASSERT_EQ(res.banks.size(), 2u) << c.what;
        EXPECT_EQ(res.banks[0].unchanged, !c.erase40) << c.what;
        EXPECT_EQ(res.banks[1].unchanged, !c.erase41) << c.what;
        EXPECT_TRUE(restarted()) << c.what;
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + 65536, board_->bank(0x40).begin())) << c.what;
        EXPECT_TRUE(std::equal(image.begin() + 65536, image.end(), board_->bank(0x41).begin())) << c.what;
    }

    // The MAC address: the same one is not written again, another one is.
    const unsigned char mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x07}, other[6] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x08};
    ASSERT_TRUE(jobs::WriteMac(job(&r), mac).ok());
    for (const auto* m : {mac, other}) {
        board_->clearTranscript();
        jobs::Job j = job(&r);
        j.skipUnchanged = true;
        const jobs::Result res = jobs::WriteMac(j, m);
        ASSERT_TRUE(res.ok());
        EXPECT_EQ(countOf(board_->transcript(), "Z45"), m == mac ? 0 : 1);
        EXPECT_TRUE(std::equal(m, m + 6, board_->bank(0x45).begin()));
    }
}

}  // namespace

namespace {

// Verify of a one-bank image looks at bank 41 too: erased on a board that
// holds only this image; on one that holds an older image's second bank it
// says so, and the image still matches. Only the image's bytes (ImageOnly)
// look no further.
TEST_F(CoreTest, VerifyOfAOneBankImageSaysWhatBank41Holds) {
    const auto image = test::patternImage(3000, 5);
    Recorder r;
    ASSERT_TRUE(jobs::DownloadImage(job(&r), image.data(), 3000).ok());
    jobs::Result res = jobs::VerifyImage(job(&r), image.data(), 3000, jobs::VerifyScope::WholeBank);
    ASSERT_TRUE(res.ok());
    ASSERT_EQ(res.banks.size(), 1u);
    ASSERT_TRUE(res.beyondImage);
    EXPECT_TRUE(res.beyondImage->match);
    EXPECT_EQ(res.beyondImage->bank, 0x41);

    const uint8_t old[3] = {0x12, 0x34, 0x56};
    board_->program(0x41, old, 3);
    res = jobs::VerifyImage(job(&r), image.data(), 3000, jobs::VerifyScope::WholeBank);
    EXPECT_TRUE(res.ok()) << "the image's own bank still matches";
    ASSERT_TRUE(res.beyondImage);
    EXPECT_FALSE(res.beyondImage->match);
    EXPECT_NE(jobs::BeyondImageText(*res.beyondImage).find("is not erased: the board holds more than this image"),
              std::string::npos);

    res = jobs::VerifyImage(job(&r), image.data(), 3000, jobs::VerifyScope::ImageOnly);
    EXPECT_TRUE(res.ok());
    EXPECT_FALSE(res.beyondImage);
}

}  // namespace
