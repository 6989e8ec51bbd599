// The programming jobs through the headless panel against the simulated
// target, on the virtual clock.
#include <gtest/gtest.h>

#include "app/main_panel.h"
#include "jobs/jobs.h"
#include "loader/loader.h"
#include "tests/support.h"

namespace {

// Opens the log of a download, even of a cancelled or refused one, so the refusal tests compare
// the log with this text and what follows it.
const std::string kLoading = "\n\n\rLoading Binary file to Slave Flash\r\nPlease waiting ...\r\n";

// %X writes the bank in hexadecimal, 0x40 as "40". The second "Select Bank" line carries no
// number, so the bank is passed three times, not four. The text comes to 165 characters, well
// within the buffer.
std::string BankLog(int bank) {
    char b[400];
    std::snprintf(b, sizeof b,
                  "Erase Bank %X...OK\r\nSelect Bank %X...OK\r\nSet Download Mode...OK\r\n"
                  "Transmit Data ...OK\r\nSelect Bank ...OK\r\nCRC Check ...OK\r\n"
                  "Reset CPU...OK\r\nBank %X Download Finished\r\n",
                  bank, bank, bank);
    return b;
}

// Drives a job as a user would: the port is open, a hook answers the file popup, and commit() runs
// the download. A test then compares several records of the same run: the log, the board's
// transcript and banks, and the progress events.
class JobsTest : public test::PanelFixture {
protected:
    void SetUp() override {
        PanelFixture::SetUp();
        openPort();
        // Fatal, so gtest skips the test body when the port did not open.
        ASSERT_EQ(cCOMOPEN, 1);
        // Drops what opening the port left behind, so that an empty transcript later means the job
        // sent nothing.
        board_->clearTranscript();
    }
    // Chooses `path` in the file popup and runs the download.
    void download(const std::string& path) {
        // The hook stays in place after this function returns, so it holds its own copy of the
        // path. It returns 1 for a file chosen; the cancel case of RefusalTest returns 0.
        platform::setFileSelectHook([path](std::string* p) {
            *p = path;
            return 1;
        });
        commit(PANEL_DOWNLOAD);
    }
    // The size also seeds the pattern, so two downloads of one size carry the same bytes. The
    // image is returned to be compared with the board's banks.
    std::vector<uint8_t> downloadImage(size_t size) {
        auto image = test::patternImage(size, static_cast<uint32_t>(size));
        download(test::writeTempFile("image.bin", image));
        return image;
    }
    // Lets the line deliver what the tool sent last.
    void settle() {
        Delay(0.1);
        // The length itself is not used; the call is made for its effect on the line.
        GetInQLen(nCOMPORT);
    }
    // `requested` picks the value the job asked for, otherwise the value the dialog showed. The
    // two part once a request goes past 100.
    std::vector<int> progress(platform::HeadlessUi::ProgressEvent::Kind kind, bool requested) {
        std::vector<int> v;
        for (const auto& e : ui_.progressEvents())
            if (e.kind == kind) v.push_back(requested ? e.requested : e.shown);
        return v;
    }
    int count(platform::HeadlessUi::ProgressEvent::Kind kind) {
        return static_cast<int>(progress(kind, true).size());
    }
    // The transcript must hold at least three characters, or substr throws. Call settle() first,
    // so that the last command has reached the board.
    std::string restartTail() {
        const std::string& t = board_->transcript();
        return t.substr(t.size() - 3);
    }
};

using Kind = platform::HeadlessUi::ProgressEvent::Kind;

// twoBanks goes with a size above 65536, which is what one bank holds.
struct ImageCase {
    size_t size;
    bool twoBanks;
};
// gtest finds this by the type and uses it in its messages; without it the struct would be printed
// as raw bytes.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class ImageSizeTest : public JobsTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageSizeTest, ProgramsTheBanksAndRestarts) {
    const size_t size = GetParam().size;
    auto image = downloadImage(size);
    settle();
    std::string expected = kLoading;
    if (GetParam().twoBanks) {
        expected += "BIN File Used Two Banks\r\n" + BankLog(0x40) + BankLog(0x41);
    } else {
        expected += "BIN File Used One Bank\r\n" + BankLog(0x40);
    }
    expected += "Restart the program\r\n";
    // Only the beginning is compared, since output of the restarted program may follow it.
    EXPECT_EQ(log().substr(0, expected.size()), expected);
    EXPECT_EQ(DownloadSuccess, 1);
    EXPECT_EQ(PTR_1, nullptr);

    const auto& low = board_->bank(0x40);
    // An image of 70000 bytes puts 65536 in bank 40 and the other 4464 in bank 41; the last load
    // is then 4464 long.
    size_t lowLen = std::min<size_t>(size, 65536);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + static_cast<long>(lowLen), low.begin()));
    if (GetParam().twoBanks) {
        const auto& high = board_->bank(0x41);
        EXPECT_TRUE(std::equal(image.begin() + 65536, image.end(), high.begin()));
        EXPECT_EQ(board_->lastLoadLength(), static_cast<long>(size - 65536));
    } else {
        EXPECT_FALSE(board_->bankWritten(0x41));
        EXPECT_EQ(board_->lastLoadLength(), static_cast<long>(size));
    }
    // One start for two banks as well: the program runs again after the last bank, not between
    // them.
    EXPECT_EQ(board_->programStarts(), 1);
    EXPECT_EQ(restartTail(), "\rE\r");
    EXPECT_EQ(count(Kind::Created), 1);
    EXPECT_EQ(count(Kind::Discarded), 1);
    // What the program prints after the restart reaches the log between jobs.
    ProcessSystemEvents();
    EXPECT_NE(log().find("Application started"), std::string::npos);
}

// The sizes stand on both sides of the limits: 65536 just fills bank 40, 65537 leaves one byte for
// bank 41, and 131072 = 2 * 65536 fills both. One byte more is refused, see RefusalTest.
INSTANTIATE_TEST_SUITE_P(Sizes, ImageSizeTest,
                         ::testing::Values(ImageCase{1, false}, ImageCase{1000, false},
                                           ImageCase{65535, false}, ImageCase{65536, false},
                                           ImageCase{65537, true}, ImageCase{70000, true},
                                           ImageCase{131072, true}),
                         [](const auto& info) { return std::to_string(info.param.size); });

TEST_F(JobsTest, RestartTimingCrThenOneSecondThenRun) {
    downloadImage(10);
    settle();
    const std::string& t = board_->transcript();
    ASSERT_EQ(t.substr(t.size() - 3), "\rE\r");
    // The restart CR comes a full second before the run command.
    EXPECT_GE(clock_.now() - start_, platform::seconds(1.0));
}

// What the updates of one image ask for: the first values in order, the last value, and how many
// updates come in all.
struct ProgressCase {
    size_t size;
    std::vector<int> firstRequested;
    int lastRequested;
    int updates;
};
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class ProgressTest : public JobsTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressTest, ValuesRunAheadAndArePinned) {
    downloadImage(GetParam().size);
    auto requested = progress(Kind::Updated, true);
    auto shown = progress(Kind::Updated, false);
    // Fatal, since the values are read by index below.
    ASSERT_EQ(static_cast<int>(requested.size()), GetParam().updates);
    for (size_t i = 0; i < GetParam().firstRequested.size(); ++i)
        EXPECT_EQ(requested[i], GetParam().firstRequested[i]) << i;
    EXPECT_EQ(requested.back(), GetParam().lastRequested);
    // The dialog stops at 100 although the job asks for more: a request of 119 shows as 100.
    EXPECT_EQ(shown.back(), std::min(100, GetParam().lastRequested));
    for (int v : shown) EXPECT_LE(v, 100);
}

// The values fit a step of 200 bytes per update, counted in full even when fewer are left, as a
// percentage rounded down. 1000 bytes: 20000 / 1000 = 20 a step, five steps. 1001 bytes: 20000 /
// 1001 = 19 at first, and 120000 / 1001 = 119 at the sixth. One byte: 20000 / 1 = 20000.
INSTANTIATE_TEST_SUITE_P(
    Images, ProgressTest,
    ::testing::Values(ProgressCase{1000, {20, 40, 60, 80, 100}, 100, 5},
                      ProgressCase{1001, {19, 39, 59, 79, 99, 119}, 119, 6},
                      ProgressCase{1, {20000}, 20000, 1}),
    [](const auto& info) { return std::to_string(info.param.size); });

TEST_F(JobsTest, TwoBankProgressSpansOneDialog) {
    downloadImage(70000);
    auto requested = progress(Kind::Updated, true);
    // The 65536 bytes of bank 40 take 328 steps of 200, and the remaining 4464 take 23.
    ASSERT_EQ(requested.size(), 328u + 23u);
    // 328 * 200 = 65600, which is 93 percent of 70000. The next step, the first of bank 41,
    // reaches 65800 and gives 94: the count goes on from the rounded 65600, since 65536 + 200
    // would still give 93.
    EXPECT_EQ(requested[327], 93);
    EXPECT_EQ(requested[328], 94);
    EXPECT_EQ(requested.back(), 100);
    // 351 steps * 200, which is past the 70000 bytes sent because the last step of each bank
    // counts in full.
    EXPECT_EQ(lPhase, 70200);
    ASSERT_EQ(count(Kind::Created), 1);
    EXPECT_EQ(ui_.progressEvents().front().title, "Download to Bank 40");
    EXPECT_EQ(count(Kind::Discarded), 1);
    // The dialog closes after bank 41's stream, before its verification.
    EXPECT_EQ(ui_.progressEvents().back().kind, Kind::Discarded);
}

// A fault at each step of one bank: the log ends with that step's text and
// "Fail", the dialog is closed once, nothing restarts, and the next download
// in the same window succeeds.
struct StepFault {
    const char* name;
    sim::Faults faults;
    std::string tail;
    // The default stays within one bank; the cases with 70000 bring in bank 41.
    size_t size = 1000;
};
VESK_PRINT_BY_NAME(StepFault)

sim::Faults Silent(int exchange) {
    sim::Faults f;
    // Exchanges count from 1 over the whole download, and the board is silent from this one on.
    // One bank takes ten, so 13 is the third exchange of the second bank, its erase.
    f.silentFromExchange = exchange;
    return f;
}

// One byte of the load, at `index`, arrives changed. With the bank left at 0 the fault still
// strikes bank 40, as in StreamByte; 0x41 keeps it for the second bank.
sim::Faults Corrupt(long index, int bank = 0) {
    sim::Faults f;
    f.corruptLoadByte = index;
    f.faultBank = bank;
    return f;
}

sim::Faults WrongCrc() {
    sim::Faults f;
    f.wrongCrc = true;
    return f;
}

class StepFaultTest : public JobsTest, public ::testing::WithParamInterface<StepFault> {};

TEST_P(StepFaultTest, LogsTheFailedStepAndRecovers) {
    board_->faults() = GetParam().faults;
    const int startsBefore = board_->programStarts();
    downloadImage(GetParam().size);
    const std::string l = log();
    const std::string& tail = GetParam().tail;
    ASSERT_GE(l.size(), tail.size());
    EXPECT_EQ(l.substr(l.size() - tail.size()), tail);
    EXPECT_EQ(l.find("Restart the program"), std::string::npos);
    EXPECT_EQ(DownloadSuccess, 0);
    EXPECT_EQ(board_->programStarts(), startsBefore);
    // Together with the limit of one below, this allows either no dialog at all, for a fault
    // before it opens, or one that was opened and closed once.
    EXPECT_EQ(count(Kind::Discarded), count(Kind::Created));
    EXPECT_LE(count(Kind::Created), 1);
    EXPECT_EQ(nProgressDialog, 0);

    // Only the board's faults are cleared. The window and the port stay as the failed job left
    // them, so state it failed to put back would show in the second download.
    board_->faults() = {};
    auto image = downloadImage(GetParam().size);
    EXPECT_EQ(DownloadSuccess, 1);
    // Only bank 40 is compared, so of a 70000-byte image the first 65536 bytes count.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + std::min<long>(65536, image.size()),
                           board_->bank(0x40).begin()));
}

// A reset that fails before the erase or right after it logs a bare Fail, while the one after the
// stream is logged under Transmit Data. A changed byte goes unnoticed during the stream and shows
// at the CRC. The exchanges of a bank run: 1 and 2 first resets, 3 erase, 4 reset, 5 select, 6
// load, 7 reset, 8 select, 10 final reset.
INSTANTIATE_TEST_SUITE_P(
    Steps, StepFaultTest,
    ::testing::Values(
        StepFault{"FirstInitialReset", Silent(1), "BIN File Used One Bank\r\nFail\r\n"},
        StepFault{"SecondInitialReset", Silent(2), "BIN File Used One Bank\r\nFail\r\n"},
        StepFault{"Erase", Silent(3), "BIN File Used One Bank\r\nErase Bank 40...Fail\r\n"},
        StepFault{"ResetAfterErase", Silent(4), "Erase Bank 40...OK\r\nFail\r\n"},
        StepFault{"Select", Silent(5), "OK\r\nSelect Bank 40...Fail\r\n"},
        StepFault{"BinaryLoad", Silent(6), "OK\r\nSet Download Mode...Fail\r\n"},
        StepFault{"StreamByte", Corrupt(500), "OK\r\nCRC Check ...Fail\r\n"},
        StepFault{"ResetAfterStream", Silent(7), "OK\r\nTransmit Data ...Fail\r\n"},
        StepFault{"SecondSelect", Silent(8), "OK\r\nSelect Bank ...Fail\r\n"},
        StepFault{"Crc", WrongCrc(), "OK\r\nCRC Check ...Fail\r\n"},
        StepFault{"FinalReset", Silent(10), "OK\r\nReset CPU...Fail\r\n"},
        StepFault{"SecondBankErase", Silent(13), "Bank 40 Download Finished\r\nErase Bank 41...Fail\r\n",
                  70000},
        StepFault{"FirstBankAfterStreamOfTwo", Silent(7), "OK\r\nTransmit Data ...Fail\r\n", 70000},
        StepFault{"SecondBankStream", Corrupt(10, 0x41), "OK\r\nCRC Check ...Fail\r\n", 70000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobsTest, FirstBankFailureLeavesSecondUntouched) {
    // The changed byte makes bank 40 fail its CRC, and the job ends there, so bank 41 is neither
    // written nor named in the log.
    board_->faults() = Corrupt(100, 0x40);
    downloadImage(70000);
    EXPECT_FALSE(board_->bankWritten(0x41));
    EXPECT_EQ(log().find("Bank 41"), std::string::npos);
}

// Refusals: a message and no byte for the target.
struct Refusal {
    const char* name;
    long size;  // -1: a directory, -2: a missing file, -3: cancel
    std::string popup;  // part of the message; empty: none
    std::string logTail;
};
VESK_PRINT_BY_NAME(Refusal)

class RefusalTest : public JobsTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, SendsNothing) {
    const Refusal& r = GetParam();
    if (r.size == -3) {
        // Returning 0 stands for a cancelled popup, and the path is left unset.
        platform::setFileSelectHook([](std::string*) { return 0; });
        commit(PANEL_DOWNLOAD);
    } else if (r.size == -2) {
        download(::testing::TempDir() + "/no-such-file.bin");
    } else if (r.size == -1) {
        download(::testing::TempDir());
    } else {
        // The sizes used here are 0 and 131073, one byte more than two banks hold.
        download(test::writeTempFile("refused.bin", std::vector<uint8_t>(static_cast<size_t>(r.size), 7)));
    }
    settle();
    // This relies on SetUp having cleared the transcript, and on settle() having given any byte
    // still on its way the time to arrive.
    EXPECT_EQ(board_->transcript(), "");
    if (r.popup.empty()) {
        EXPECT_TRUE(popups_.empty());
    } else {
        ASSERT_EQ(popups_.size(), 1u);
        EXPECT_EQ(popups_[0].first, "Error");
        EXPECT_NE(popups_[0].second.find(r.popup), std::string::npos) << popups_[0].second;
    }
    // The whole log is compared, so an extra line would fail the test; only Cancel adds something
    // to the opening text.
    EXPECT_EQ(log(), kLoading + r.logTail);
    EXPECT_EQ(PTR_1, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusalTest,
    ::testing::Values(Refusal{"Cancel", -3, "", "\nGive up loading \r\n\n"},
                      Refusal{"Missing", -2, "", ""}, Refusal{"Directory", -1, "", ""},
                      Refusal{"Empty", 0, "empty", ""},
                      Refusal{"TooLarge", 131073, "131073 bytes", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// `result` is what SET_MAC returns: 1 when the address was written and verified, 0 when a step
// failed.
struct MacCase {
    const char* name;
    sim::Faults faults;
    std::string tail;
    int result;
};
VESK_PRINT_BY_NAME(MacCase)

class MacTest : public JobsTest, public ::testing::WithParamInterface<MacCase> {};

TEST_P(MacTest, WritesBank45) {
    const int values[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The controls' numbers run downwards: byte 0 goes to PANEL_MAC_0 and byte 5 to PANEL_MAC_0 -
    // 5. This counts on the six being consecutive.
    for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, values[i]);
    board_->faults() = GetParam().faults;
    // Called directly and not through commit(), because the return value is checked.
    int r = SET_MAC(nMainPanel, PANEL_SET_MAC, EVENT_COMMIT, nullptr, 0, 0);
    EXPECT_EQ(r, GetParam().result);
    std::string l = log();
    ASSERT_GE(l.size(), GetParam().tail.size());
    EXPECT_EQ(l.substr(l.size() - GetParam().tail.size()), GetParam().tail);
    // Unlike a download, this job opens no progress dialog, handles no system or draw events while
    // it runs, and does not restart the program.
    EXPECT_EQ(ui_.progressEvents().size(), 0u);
    EXPECT_EQ(ui_.systemEvents(), 0);
    EXPECT_EQ(ui_.drawEvents(), 0);
    EXPECT_EQ(board_->programStarts(), 0);
    if (r == 1) {
        const auto& bank = board_->bank(0x45);
        EXPECT_EQ(std::vector<uint8_t>(bank.begin(), bank.begin() + 6),
                  (std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
        // The byte after the address still reads as erased, so the load ended after six bytes.
        EXPECT_EQ(bank[6], 0xFF);
        const std::string& t = board_->transcript();
        // test::bytes carries the zero byte, at which a plain literal would end.
        EXPECT_NE(t.find("T1 0 0\r" + test::bytes({0, 0x11, 0x22, 0x33, 0x44, 0x55})),
                  std::string::npos);
        // Six bytes lie at offsets 0 to 5, hence the 5.
        EXPECT_NE(t.find("C 0 5" + test::bytes({0, 0, 0}) + "\r"), std::string::npos);
        // No run command was sent. Searching for the bare letter works because no data byte equals
        // 'E' (0x45): the nearest ones are 0x44 and 0x55.
        EXPECT_EQ(t.find('E'), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MacTest,
    ::testing::Values(MacCase{"Success", {}, BankLog(0x45) + "MAC address 00:11:22:33:44:55 written to bank 45 and verified\r\n", 1},
                      MacCase{"FirstResetFails", Silent(1), "Fail\r\n", 0},
                      MacCase{"CrcFails", WrongCrc(), "OK\r\nCRC Check ...Fail\r\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobsTest, MacFirstResetFailureSendsNoCommand) {
    board_->faults() = Silent(1);
    EXPECT_EQ(SET_MAC(nMainPanel, PANEL_SET_MAC, EVENT_COMMIT, nullptr, 0, 0), 0);
    EXPECT_EQ(board_->resets(), 1);
    EXPECT_EQ(log(), "Fail\r\n");
    // One pulse on DTR and a carriage return are all the board saw: the job gives up without
    // trying the second reset.
    EXPECT_EQ(board_->transcript(), "<DTR+><DTR->\r");
}

// 2 stands for an event other than EVENT_COMMIT; both callbacks then return 0 and neither log nor
// send.
TEST_F(JobsTest, CallbacksIgnoreOtherEvents) {
    EXPECT_EQ(SET_MAC(nMainPanel, PANEL_SET_MAC, 2, nullptr, 0, 0), 0);
    EXPECT_EQ(DOWN_LOAD(nMainPanel, PANEL_DOWNLOAD, 2, nullptr, 0, 0), 0);
    settle();
    EXPECT_EQ(board_->transcript(), "");
    EXPECT_EQ(log(), "");
}

}  // namespace

// ---- verify --where, slow loaders ----------------------------------------------

namespace {

// Calls the job functions directly on the port, with no panel. The board is new for each test and
// is shared with the port, so a test can change its banks and faults between two jobs.
class BoardTest : public test::PortFixture {
protected:
    void SetUp() override {
        PortFixture::SetUp();
        board_ = std::make_shared<sim::SimTarget>();
        openWith(board_);
    }
    jobs::Job job(bool locate = true) {
        jobs::Job j;
        // Must be the port that replyWait() sets, or the wait would not reach the job.
        j.port = 1;
        j.locateDifference = locate;
        return j;
    }
    // The board's wiring with a reply wait (0: the budgets alone).
    void replyWait(double seconds) {
        loader::ResetWiring w;
        w.replyWaitSeconds = seconds;
        loader::SetPortWiring(1, w);
    }
    std::shared_ptr<sim::SimTarget> board_;
};

// The board holds the image but for one byte in each bank named (or none):
// the first differing byte of each bank that differs is found in at most 16
// questions, at its offset; a bank that matches is not asked on.
TEST_F(BoardTest, VerifyWhereFindsTheFirstDifferingByteOfEachBank) {
    struct Case {
        const char* what;
        long in40, in41;  // offsets changed in bank 40 and 41 (-1: none)
    };
    // The last offset is 100000 - 65536 - 1 = 34463, the final byte of the image's part in bank
    // 41.
    const Case cases[] = {
        {"none", -1, -1},           {"first byte of bank 40", 0, -1}, {"middle of bank 40", 0x1234, -1},
        {"last byte of bank 40", 0xFFFF, -1}, {"bank 41 only", -1, 0x2000}, {"both banks", 0x8001, 0x0007},
        {"last byte of the image", -1, 100000 - 65536 - 1},
    };
    const auto image = test::patternImage(100000, 3);
    for (const Case& c : cases) {
        // Both banks are written again for each case, so that the change made by the case before
        // is gone.
        board_->program(0x40, image.data(), 65536);
        board_->program(0x41, image.data() + 65536, image.size() - 65536);
        for (const auto& [bank, at] : {std::pair<uint8_t, long>{0x40, c.in40}, {0x41, c.in41}}) {
            if (at < 0) continue;
            // Turning over one bit makes the byte differ whatever its value was.
            uint8_t b = static_cast<uint8_t>(board_->bank(bank)[static_cast<size_t>(at)] ^ 0x10);
            board_->program(bank, board_->bank(bank).data(), static_cast<size_t>(at));  // (unchanged before it)
            std::vector<uint8_t> changed(board_->bank(bank));
            changed[static_cast<size_t>(at)] = b;
            board_->program(bank, changed.data(), changed.size());
        }
        const jobs::Result r =
            jobs::VerifyImage(job(), image.data(), static_cast<long>(image.size()), jobs::VerifyScope::WholeBank);
        EXPECT_EQ(r.outcome, c.in40 < 0 && c.in41 < 0 ? jobs::Outcome::Done : jobs::Outcome::Differs) << c.what;
        std::vector<std::pair<int, long>> found;
        for (const auto& d : r.differences) {
            found.emplace_back(d.bank, d.offset);
            // A bank is 65536 = 2^16 bytes, so halving the range sixteen times leaves a single
            // byte.
            EXPECT_LE(d.questions, 16) << c.what;
            // The length is counted per bank: 65536 in bank 40 and 100000 - 65536 = 34464 in bank
            // 41.
            EXPECT_EQ(d.imageLength, d.bank == 0x40 ? 65536 : 100000 - 65536) << c.what;
        }
        // Bank 40 goes in first, as the two lists are compared in order.
        std::vector<std::pair<int, long>> expected;
        if (c.in40 >= 0) expected.emplace_back(0x40, c.in40);
        if (c.in41 >= 0) expected.emplace_back(0x41, c.in41);
        EXPECT_EQ(found, expected) << c.what;
    }
    // Without --where nothing more is asked.
    const jobs::Result r =
        jobs::VerifyImage(job(false), image.data(), static_cast<long>(image.size()), jobs::VerifyScope::WholeBank);
    // The board still holds the last case's changed byte in bank 41, so the outcome is Differs;
    // with locateDifference off the list stays empty.
    EXPECT_EQ(r.outcome, jobs::Outcome::Differs);
    EXPECT_TRUE(r.differences.empty());
}

// A one-bank image: a byte past the image's own bytes, where the bank should
// be erased, is found there and known as lying past the image.
TEST_F(BoardTest, VerifyWhereFindsWhatLiesPastTheImage) {
    const auto image = test::patternImage(3000, 4);
    board_->program(0x40, image.data(), image.size());
    std::vector<uint8_t> bank(board_->bank(0x40));
    // An erased byte reads 0xFF, so 0x00 is sure to differ from what is expected past the image.
    bank[5000] = 0x00;
    board_->program(0x40, bank.data(), bank.size());
    const jobs::Result r = jobs::VerifyImage(job(), image.data(), 3000, jobs::VerifyScope::WholeBank);
    ASSERT_EQ(r.differences.size(), 1u);
    // The offset is not below imageLength, 5000 against 3000, and that is how a reader of the
    // result can tell that the byte lies past the image.
    EXPECT_EQ(r.differences[0].offset, 5000);
    EXPECT_EQ(r.differences[0].imageLength, 3000);
}

// A slow loader: its banner 0.6 s after the reset, or an erase of 1.8 s,
// fails with the loader's budgets, and the failure says the answer came late
// and names --reply-wait; with a reply wait the job succeeds. A board that
// never answers is still told as one that does not answer.
TEST_F(BoardTest, ASlowLoaderIsToldAndAReplyWaitLetsIt) {
    struct Case {
        const char* what;
        std::function<void(sim::Faults&)> fault;
        jobs::Step step;
        const char* hint;
        double wait;  // a reply wait that lets it
    };
    // A wait of -1 means that no reply wait helps; the loop then also expects a hint without
    // --reply-wait and skips the second try.
    const Case cases[] = {
        {"slow banner", [](sim::Faults& f) { f.bannerDelay = 0.6; }, jobs::Step::InitialReset,
         "the banner came 0.6", 1.0},
        {"slow erase", [](sim::Faults& f) { f.eraseSeconds = 1.8; }, jobs::Step::Erase,
         "the erase ended 1.8", 1.0},
        {"silent board", [](sim::Faults& f) { f.silentFromExchange = 1; }, jobs::Step::InitialReset,
         "no answer: is the target powered", -1},
    };
    const auto image = test::patternImage(300, 5);
    for (const Case& c : cases) {
        // Faults and the port's wait outlast a case, so both are set back here. The 1.0 s left by
        // the slow banner would otherwise let the slow erase pass, and the failure expected first
        // would not come.
        board_->faults() = sim::Faults{};
        c.fault(board_->faults());
        replyWait(0);
        jobs::Result r = jobs::DownloadImage(job(), image.data(), 300);
        ASSERT_EQ(r.outcome, jobs::Outcome::Failed) << c.what;
        EXPECT_EQ(r.step, c.step) << c.what;
        const std::string& hint = r.failure.report.hint;
        EXPECT_NE(hint.find(c.hint), std::string::npos) << c.what << ": " << hint;
        // Compares two truth values: the option must be named when a longer wait would help, and
        // must not be named when none would.
        EXPECT_EQ(hint.find("--reply-wait") != std::string::npos, c.wait > 0) << c.what << ": " << hint;
        if (c.wait < 0) continue;
        replyWait(c.wait);
        // The board is as slow as before; only the wait has changed.
        r = jobs::DownloadImage(job(), image.data(), 300);
        EXPECT_TRUE(r.ok()) << c.what << ": " << r.failure.report.hint;
    }
}

// The hints say what happened, from the failure record alone.
TEST(FailureHints, SayWhatCame) {
    struct Case {
        const char* what;
        loader::Failure f;
        const char* hint;
    };
    // The records share the command sent and the wait of 0.33 s, so the cases differ in the kind
    // of failure, what came, what was expected and whether the wait ran out.
    auto record = [](loader::Failure::Kind kind, std::string received, std::string expected, bool ranOut) {
        loader::Failure f;
        f.kind = kind;
        f.sent = "Z40";
        f.received = std::move(received);
        f.expected = std::move(expected);
        f.waitRanOut = ranOut;
        f.waited = 0.33;
        return f;
    };
    // An answer that came after the wait is held in `late`, apart from `received`, with lateAfter
    // as its time in seconds.
    loader::Failure late = record(loader::Failure::Reply, "\r\nZap 40 Y/N? Y", "'>' within 1 s of the answer Y (erase done)", true);
    late.late = "\r\nErased\r\n>";
    late.lateAfter = 2.2;
    // The wait tells the two echoes apart: Z4 with the wait over is a short echo, while Z40 with
    // more behind it and time left means that data was still arriving. In the late erase, 0.33 s
    // is `waited` and the 1 s also stands in the expected text.
    const Case cases[] = {
        {"short echo", record(loader::Failure::Echo, "Z4", "the echo \"Z40\"", true), "the echo came short"},
        {"echo with more", record(loader::Failure::Echo, "Z40\r\n", "the echo \"Z40\"", false), "still arriving"},
        {"late erase", late, "the erase ended 2.20 s after the answer Y, after the wait (1 s and then about 0.33 s)"},
        {"CRC without its space", record(loader::Failure::Crc, "C 0 5\r\nCRC=1A2B\r\n>", "CRC 1A2B", true),
         "no space after '=' (\"=1A2B\")"},
        {"nothing", record(loader::Failure::Banner, "", "a banner", true), "no answer: is the target powered"},
    };
    for (const Case& c : cases) {
        const jobs::FailureReport r = jobs::explain(c.f);
        EXPECT_NE(r.hint.find(c.hint), std::string::npos) << c.what << ": " << r.hint;
    }
    // Control characters must appear as visible escapes, hence the doubled backslashes in the text
    // looked for.
    EXPECT_NE(jobs::explain(late).received.find("then 2.20 s after the last byte sent: \"\\r\\nErased\\r\\n>\""),
              std::string::npos);
    EXPECT_NE(jobs::explain(late).hint.find("--reply-wait 4"), std::string::npos);
}

}  // namespace
