// The loader operations against scripted replies: the exact bytes on the wire
// and the result, on the virtual clock.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/main_panel.h"
#include "loader/loader.h"
#include "tests/support.h"

using platform::Nanos;
using platform::seconds;
using test::bytes;
using test::hostWire;

namespace {

// The four line-break bytes and "DS loader" make 13 bytes; dots then pad the text up to size. A
// size below 13 does not cut it, so the result is never shorter than the fixed head.
std::string Banner(size_t size = 240) {
    std::string b = "\r\n\r\nDS loader";
    while (b.size() < size) b += ".";
    return b;
}

// The CRC goes out as four upper-case digits with leading zeros, so 0x3D becomes "003D". The text
// comes to 15 characters plus the end zero, well inside the 32-byte buffer, and its '=' is the
// sixth byte.
std::string CrcReply(uint16_t crc) {
    char r[32];
    std::snprintf(r, sizeof r, "\r\nCRC= %04X\r\n> ", crc);
    return r;
}

class LoaderTest : public test::PortFixture {};

// ---- reset and banner -------------------------------------------------------

struct BannerCase {
    // Becomes the suffix of the generated test name, so it must be unique within the suite and
    // hold only characters googletest accepts there.
    const char* name;
    std::string reply;
    int expected;
};
VESK_PRINT_BY_NAME(BannerCase)

class BannerTest : public LoaderTest, public ::testing::WithParamInterface<BannerCase> {};

// The result depends on the reply, but the host's bytes do not: even a wrong or missing banner
// must follow the same DTR pulse and CR.
TEST_P(BannerTest, ChecksTheFirstSixBytes) {
    // An empty reply means no reset answer is scripted at all, which is how the Silence case gets
    // a mute target.
    if (!GetParam().reply.empty()) script_->onReset(GetParam().reply);
    openWith(script_);
    EXPECT_EQ(f_DL_RESET(), GetParam().expected);
    EXPECT_EQ(hostWire(line()), "<DTR+><DTR->\r");
    // The CR leaves about 0.5 s after the start, so this bound also demands at least 10 ms of
    // waiting for the banner after it.
    EXPECT_GE(elapsed(), 0.51);
}

// ExactlySix and TooShort mark the edge: six right bytes pass and five fail. A right banner
// shifted by one stray byte fails too, so the check does not search for the text. The stray zero
// is built with a count because a plain "\0" literal would add nothing. WrongLetter keeps the tail
// from substr(6), so it differs from a good banner in the sixth byte alone.
INSTANTIATE_TEST_SUITE_P(
    Replies, BannerTest,
    ::testing::Values(BannerCase{"Full", Banner(), 0},
                      BannerCase{"ShortButRight", "\r\n\r\nDS>", 0},
                      BannerCase{"ExactlySix", "\r\n\r\nDS", 0},
                      BannerCase{"StrayZeroFirst", std::string(1, '\0') + Banner(), 1},
                      BannerCase{"StrayLetterFirst", "x" + Banner(), 1},
                      BannerCase{"WrongLetter", "\r\n\r\nDX" + Banner().substr(6), 1},
                      BannerCase{"TooShort", "\r\n\r\nD", 1},
                      BannerCase{"Silence", "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Two resets in a row show both the shape of one pulse, with DTR high for 0.25 s and then low for
// 0.25 s before the CR, and the gap that the second must leave after the first.
TEST_F(LoaderTest, ResetPulseTimingAndLevels) {
    openWith(script_);
    f_RESET();
    f_RESET();
    std::vector<std::pair<double, std::string>> events;
    for (const auto& e : line().wire()) {
        double t = platform::toSeconds(e.t - start_);
        if (e.kind == platform::WireEvent::DtrSet) events.push_back({t, "+"});
        if (e.kind == platform::WireEvent::DtrClear) events.push_back({t, "-"});
        if (e.kind == platform::WireEvent::ToTarget) events.push_back({t, "CR"});
    }
    // A fatal check, because the loop below indexes six events and would read past the end of a
    // shorter list.
    ASSERT_EQ(events.size(), 6u);
    // The second pulse waits for the first one's CR to leave the line (one
    // byte time at 115200 baud) and the drain margin of 2 ms.
    const double expect[] = {0.0, 0.25, 0.5, 0.5021, 0.7521, 1.0021};
    const char* what[] = {"+", "-", "CR", "+", "-", "CR"};
    // The 1 ms tolerance is less than the gap of about 2.1 ms between the first CR and the second
    // pulse, so a second pulse that starts at 0.5 s without draining still fails.
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(events[i].first, expect[i], 1e-3) << i;
        EXPECT_EQ(events[i].second, what[i]) << i;
    }
}

// The banner read takes at most 250 bytes: of 300 sent, 50 stay in the input queue, and the result
// is still 0 because the first six bytes were right.
TEST_F(LoaderTest, BannerLongerThanBufferLeavesTheRestQueued) {
    script_->onReset(Banner(300));
    openWith(script_);
    EXPECT_EQ(f_DL_RESET(), 0);
    EXPECT_EQ(GetInQLen(1), 50);
}

// At 9600 baud a byte takes about 1.04 ms, so the 100 bytes need some 104 ms. A reset that pulsed
// DTR straight after the write would show up in the middle of the data.
TEST_F(LoaderTest, ResetWaitsForQueuedBytesBeforeTheDtrPulse) {
    platform::LineModel slow;
    slow.baud = 9600;
    openWith(script_, slow);
    std::string data(100, 'x');
    ComWrt(1, data.data(), data.size());
    f_RESET();
    // The reset's own CR also needs about 1 ms on this slow line, so the wire is compared after a
    // further 10 ms.
    Delay(0.01);
    GetOutQLen(1);
    // All 100 bytes reached the far end before DTR changed.
    EXPECT_EQ(hostWire(line()), data + "<DTR+><DTR->\r");
}

TEST_F(LoaderTest, BannerResetDrainsThenFlushesThenPulses) {
    // The target answers the last byte of a bank while that byte is still on
    // its way; the answer must be flushed, not read as the banner.
    platform::LineModel slow;
    slow.baud = 9600;
    std::string data(300, 'x');
    // The ">" is sent once all 300 bytes have arrived. If it stayed in the queue, it would stand
    // before the banner and shift the first six bytes, and the result would be 1.
    script_->on(data, ">");
    script_->onReset(Banner());
    openWith(script_, slow);
    ComWrt(1, data.data(), data.size());
    EXPECT_EQ(f_DL_RESET(), 0);
    EXPECT_EQ(hostWire(line()), data + "<DTR+><DTR->\r");
    // The pulse began only after the last byte had left, plus the margin.
    Nanos lastByte{}, dtrSet{};
    for (const auto& e : line().wire()) {
        // A zero dtrSet means that the pulse has not been seen yet. Without this test the CR sent
        // after the pulse would overwrite lastByte, and the difference below would turn negative.
        if (e.kind == platform::WireEvent::ToTarget && !dtrSet.count()) lastByte = e.t;
        if (e.kind == platform::WireEvent::DtrSet) dtrSet = e.t;
    }
    EXPECT_GE(dtrSet - lastByte, std::chrono::milliseconds(2));
}

// The third argument is the event. Event 2 returns 0 and leaves the wire empty; event 1 also
// returns 0 but sends the full pulse, so the return value alone cannot tell the two apart.
TEST_F(LoaderTest, ResetCommandActsOnCommitOnly) {
    openWith(script_);
    EXPECT_EQ(Reset(1, 4, 2, nullptr, 0, 0), 0);
    EXPECT_EQ(hostWire(line()), "");
    EXPECT_EQ(Reset(1, 4, 1, nullptr, 0, 0), 0);
    EXPECT_EQ(hostWire(line()), "<DTR+><DTR->\r");
}

// ---- erase --------------------------------------------------------------------

struct EraseCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> script;  // after -> reply
    // Everything the host is expected to send. Where it stops shows the step at which the erase
    // gave up.
    std::string wire;
    int expected;
    // Has a default so that cases for the usual bank can leave it out; it must stay last for that
    // to work in the brace lists.
    unsigned char bank = 0x40;
};
VESK_PRINT_BY_NAME(EraseCase)

class EraseTest : public LoaderTest, public ::testing::WithParamInterface<EraseCase> {};

// The replies are scripted before the port opens. Each one is released when the host has sent its
// trigger text, so a step that the host skips also leaves the later replies unsent.
TEST_P(EraseTest, WireAndResult) {
    for (const auto& [after, reply] : GetParam().script) script_->on(after, reply);
    openWith(script_);
    EXPECT_EQ(f_ZAP_BANK(GetParam().bank), GetParam().expected);
    EXPECT_EQ(hostWire(line()), GetParam().wire);
}

const std::string kAsk = "\r\nZap 40 Y/N? ";  // '?' is the 13th byte

// The erase goes through echo, question, Y and prompt, and stops at the first step that fails. A
// wrong echo holds back the CR, and a missing question holds back the Y, so the bank is not
// confirmed for erasing. Both the '?' and the '>' must lie in the first 14 bytes of their replies:
// "\r\nabcdefghijk?" has 2 + 11 + 1 bytes and passes, one more letter fails. Extra question marks
// still get a single Y. Code 0x0F is refused before anything is sent.
INSTANTIATE_TEST_SUITE_P(
    Replies, EraseTest,
    ::testing::Values(
        EraseCase{"Normal", {{"Z40", "Z40"}, {"\r", kAsk}, {"Y", "Y\r\nErased\r\n>"}}, "Z40\rY", 0},
        EraseCase{"EchoThenMoreBytes", {{"Z40", "Z40?"}}, "Z40", 1},
        EraseCase{"WrongEcho", {{"Z40", "Z41"}}, "Z40", 1},
        EraseCase{"NoAnswer", {}, "Z40", 1},
        EraseCase{"QuestionOnlyAs15thByte",
                  {{"Z40", "Z40"}, {"\r", "\r\nabcdefghijkl?"}}, "Z40\r", 1},
        EraseCase{"QuestionAs14thByte",
                  {{"Z40", "Z40"}, {"\r", "\r\nabcdefghijk?"}, {"Y", ">"}}, "Z40\rY", 0},
        EraseCase{"TwoQuestionsOneY",
                  {{"Z40", "Z40"}, {"\r", "\r\n?? sure?"}, {"Y", "Y\r\n>"}}, "Z40\rY", 0},
        EraseCase{"PromptOnlyAs15thByte",
                  {{"Z40", "Z40"}, {"\r", kAsk}, {"Y", "Y\r\nErasing....>"}}, "Z40\rY", 1},
        EraseCase{"NoPromptAfterY", {{"Z40", "Z40"}, {"\r", kAsk}, {"Y", "Y\r\nError\r\n"}}, "Z40\rY",
                  1},
        EraseCase{"HighBankCode",
                  {{"ZFF", "ZFF"}, {"\r", "\r\nZap FF Y/N? "}, {"Y", ">"}}, "ZFF\rY", 0, 0xFF},
        EraseCase{"BankCodeBelow10IsRefused", {}, "", 1, 0x0F}),
    [](const auto& info) { return std::string(info.param.name); });

// The prompt itself is correct and would pass if it came at once; the delay of 1.5 s after the Y
// is the sole reason for the failure.
TEST_F(LoaderTest, ErasePromptLaterThanThePauseAndBudgetFails) {
    script_->on("Z40", "Z40").on("\r", kAsk).on("Y", "Y\r\n>", seconds(1.5));
    openWith(script_);
    EXPECT_EQ(f_ZAP_BANK(0x40), 1);
}

// The prompt is ready at once here, yet the call must still last a full second, so the pause is
// fixed and not cut short by an early answer.
TEST_F(LoaderTest, EraseTakesAtLeastItsPause) {
    script_->on("Z40", "Z40").on("\r", kAsk).on("Y", "Y\r\n>");
    openWith(script_);
    EXPECT_EQ(f_ZAP_BANK(0x40), 0);
    EXPECT_GE(elapsed(), 1.0);
}

// ---- select and binary load ----------------------------------------------------

struct CommandCase {
    const char* name;
    bool select;  // else binary load
    std::vector<std::pair<std::string, std::string>> script;
    std::string wire;
    int expected;
    // The default of 0 makes the time check pass for any duration; cases that must wait out a
    // timeout set it.
    double minElapsed = 0.0;
};
VESK_PRINT_BY_NAME(CommandCase)

class CommandTest : public LoaderTest, public ::testing::WithParamInterface<CommandCase> {};

// Select and load share one body because both send a command, wait for its echo, send a CR and
// judge a short reply. The bank is always 0x40, so select scripts use "B40".
TEST_P(CommandTest, WireAndResult) {
    for (const auto& [after, reply] : GetParam().script) script_->on(after, reply);
    openWith(script_);
    int r = GetParam().select ? f_SELECT_BANK(0x40) : f_BINARY_LOAD();
    EXPECT_EQ(r, GetParam().expected);
    EXPECT_EQ(hostWire(line()), GetParam().wire);
    EXPECT_GE(elapsed(), GetParam().minElapsed);
}

// Select accepts a '>' within six bytes, counted from the end of the echo. A surplus echo byte
// therefore counts, so "B40>" passes, unlike the erase, where "Z40?" fails. A two-byte reply with
// a prompt passes too, but after at least 0.3 s of waiting for more. Binary load is stricter: the
// reply must begin with CR and then LF, so the reversed pair, a lone CR or a leading prompt fail.
// Without a complete echo, both give up after at least 5 s and send no CR.
INSTANTIATE_TEST_SUITE_P(
    Replies, CommandTest,
    ::testing::Values(
        CommandCase{"SelectNormal", true, {{"B40", "B40"}, {"\r", "\r\n40>"}}, "B40\r", 0},
        CommandCase{"SelectShortReplyWithPrompt", true, {{"B40", "B40"}, {"\r", "\r>"}}, "B40\r", 0,
                    0.3},
        CommandCase{"SelectSurplusEchoByteCounts", true, {{"B40", "B40>"}, {"\r", "\r\n..."}},
                    "B40\r", 0},
        CommandCase{"SelectPromptAsSixthByte", true, {{"B40", "B40"}, {"\r", "\r\nabc>"}}, "B40\r",
                    0},
        CommandCase{"SelectPromptAsSeventhByte", true, {{"B40", "B40"}, {"\r", "\r\nabcd>"}},
                    "B40\r", 1},
        CommandCase{"SelectNoPrompt", true, {{"B40", "B40"}, {"\r", "\r\nErr\r\n"}}, "B40\r", 1},
        CommandCase{"SelectWrongEcho", true, {{"B40", "B4"}}, "B40", 1, 5.0},
        CommandCase{"SelectNoAnswer", true, {}, "B40", 1, 5.0},
        CommandCase{"LoadNormal", false, {{"T1 0 0", "T1 0 0"}, {"\r", "\r\n"}}, "T1 0 0\r", 0},
        CommandCase{"LoadReplyReversed", false, {{"T1 0 0", "T1 0 0"}, {"\r", "\n\r"}}, "T1 0 0\r",
                    1},
        CommandCase{"LoadReplyOneByte", false, {{"T1 0 0", "T1 0 0"}, {"\r", "\r"}}, "T1 0 0\r", 1},
        CommandCase{"LoadReplyPromptFirst", false, {{"T1 0 0", "T1 0 0"}, {"\r", ">\r\n"}},
                    "T1 0 0\r", 1},
        CommandCase{"LoadNoAnswer", false, {}, "T1 0 0", 1, 5.0}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusal comes before any output, so the target never sees a bank command with a code this
// low.
TEST_F(LoaderTest, SelectRefusesLowBankCodes) {
    openWith(script_);
    EXPECT_EQ(f_SELECT_BANK(0x05), 1);
    EXPECT_EQ(hostWire(line()), "");
}

// ---- CRC ------------------------------------------------------------------------

TEST(Crc16, CheckValueEmptyAndTableAgreesWithBitwise) {
    const unsigned char check[] = "123456789";
    // 0xBB3D is the well-known check value of the reflected CRC-16 with polynomial 0x8005 and
    // start value 0 for these nine digits.
    EXPECT_EQ(f_CRC16(0, 9, check), 0xBB3D);
    // With no data the start value comes back unchanged.
    EXPECT_EQ(f_CRC16(0x1234, 0, check), 0x1234);
    // The 4096 pattern bytes compare the function with a separate bitwise version, so a wrong
    // table entry that the nine digits do not touch can still be found.
    auto data = test::patternImage(4096, 7);
    EXPECT_EQ(f_CRC16(0, static_cast<unsigned>(data.size()), data.data()),
              sim::crc16Bitwise(data.data(), data.size()));
}

struct CrcCase {
    const char* name;
    int length;
    std::string endEcho;  // echo of the end address; "" means exact
    std::string reply;    // "" builds the normal reply; "@" stands for the CRC digits
    // Includes the zero bytes that pad the end address to four bytes.
    std::string wire;
    int expected;
};
VESK_PRINT_BY_NAME(CrcCase)

class CrcTest : public LoaderTest, public ::testing::WithParamInterface<CrcCase> {};

// The expected CRC comes from f_CRC16, the loader's own function, so this test covers the dialogue
// and the reading of the reply; the values themselves are checked in the Crc16 test.
TEST_P(CrcTest, WireAndResult) {
    const CrcCase& c = GetParam();
    auto data = test::patternImage(static_cast<size_t>(c.length), 3);
    uint16_t crc = f_CRC16(0, static_cast<unsigned>(c.length), data.data());
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04X", crc);
    // The zero fill matters, because the end address goes out as four bytes however few digits it
    // has. Length 6 gives "5" and three zero bytes; length 65536 gives "FFFF" with no padding.
    char end[8] = {0};
    std::snprintf(end, sizeof end, "%X", static_cast<unsigned>(c.length - 1));
    std::string endText(end, 4);
    std::string reply = c.reply.empty() ? CrcReply(crc) : c.reply;
    // Replaces the first '@' with the four digits; replies without one, such as the normal reply,
    // pass through as they are.
    if (auto at = reply.find('@'); at != std::string::npos) reply.replace(at, 1, digits);
    script_->on("C 0 ", "C 0 ").on(endText, c.endEcho.empty() ? endText : c.endEcho).on("\r", reply);
    openWith(script_);
    EXPECT_EQ(f_CRC_CHECK(data.data(), c.length), c.expected);
    std::string wire = c.wire;
    EXPECT_EQ(hostWire(line()), wire);
}

// The end address is the length minus one: 20481 gives 5000, and 4096 gives FFF with one zero
// byte. An echo without those zero bytes is incomplete, so the CR is held back. In the reply, the
// byte straight after '=' is not taken as a digit, so "=@" fails while "= @" passes. More leading
// zeros or a 0x prefix do no harm. A '=' as late as the 14th byte fails. If the first '=' gives a
// wrong number, a later one can still match.
INSTANTIATE_TEST_SUITE_P(
    Replies, CrcTest,
    ::testing::Values(
        CrcCase{"FullBank", 65536, "", "", "C 0 FFFF\r", 0},
        CrcCase{"MacSixBytes", 6, "", "", "C 0 5" + bytes({0, 0, 0}) + "\r", 0},
        CrcCase{"MacEchoOfDigitAlone", 6, "5", "", "C 0 5" + bytes({0, 0, 0}), 1},
        CrcCase{"FourKiB", 4096, "", "", "C 0 FFF" + bytes({0}) + "\r", 0},
        CrcCase{"FourKiBEchoOfDigitsAlone", 4096, "FFF", "", "C 0 FFF" + bytes({0}), 1},
        CrcCase{"FiveDigitsOfBank", 20481, "", "", "C 0 5000\r", 0},
        CrcCase{"LowerCaseDigits", 6, "", "\r\nCRC= 0x@", "C 0 5" + bytes({0, 0, 0}) + "\r", 0},
        CrcCase{"LeadingZeros", 6, "", "\r\n= 000@\r\n", "C 0 5" + bytes({0, 0, 0}) + "\r", 0},
        CrcCase{"DigitsRightAfterEquals", 6, "", "\r\nCRC=@\r\n> ", "C 0 5" + bytes({0, 0, 0}) + "\r",
                1},
        CrcCase{"WrongCrc", 6, "", "\r\nCRC= 0000\r\n> ", "C 0 5" + bytes({0, 0, 0}) + "\r", 1},
        CrcCase{"NoEquals", 6, "", "\r\nCRC  @\r\n> ", "C 0 5" + bytes({0, 0, 0}) + "\r", 1},
        CrcCase{"EqualsAs14thByte", 6, "", "\r\n...........= @",
                "C 0 5" + bytes({0, 0, 0}) + "\r", 1},
        CrcCase{"EqualsAs15thByte", 6, "", "\r\n............=@", "C 0 5" + bytes({0, 0, 0}) + "\r",
                1},
        CrcCase{"SecondEqualsMatches", 6, "", "= 1\r\n= @\r\n>", "C 0 5" + bytes({0, 0, 0}) + "\r",
                0}),
    [](const auto& info) { return std::string(info.param.name); });

// Nine bytes end at address 8. The explicit length of 4 keeps the zero bytes, which a plain
// literal would drop at the first one.
TEST_F(LoaderTest, CrcLowerCaseDigitsMatch) {
    const unsigned char data[] = "123456789";  // CRC BB3D
    script_->on("C 0 ", "C 0 ").on(std::string("8\0\0\0", 4), std::string("8\0\0\0", 4))
        .on("\r", "\r\n= 0xbb3d\r\n>  ");
    openWith(script_);
    EXPECT_EQ(f_CRC_CHECK(data, 9), 0);
}

// The reply has five digits after '='. The first is swallowed, which leaves BB3D and a match; with
// "=BB3D" the swallowed digit would be a B and the value would be wrong.
TEST_F(LoaderTest, CrcDigitStraightAfterEqualsIsLostUnlessZero) {
    const unsigned char data[] = "123456789";  // CRC BB3D
    script_->on("C 0 ", "C 0 ").on(std::string("8\0\0\0", 4), std::string("8\0\0\0", 4))
        .on("\r", "\r\nCRC=0BB3D\r\n> ");
    openWith(script_);
    EXPECT_EQ(f_CRC_CHECK(data, 9), 0);
}

// Without the echo of "C 0 " the end address is never sent, and the call fails after at least 5 s.
TEST_F(LoaderTest, CrcLoaderNeverAnswers) {
    auto data = test::patternImage(6);
    openWith(script_);
    EXPECT_EQ(f_CRC_CHECK(data.data(), 6), 1);
    EXPECT_EQ(hostWire(line()), "C 0 ");
    EXPECT_GE(elapsed(), 5.0);
}

// A wait limited to 4096 polls would give up before this echo arrives, so success shows that the
// limit is a time.
TEST_F(LoaderTest, CrcLateEchoWithinTimeoutPasses) {
    auto data = test::patternImage(6);
    uint16_t crc = f_CRC16(0, 6, data.data());
    std::string end("5\0\0\0", 4);
    // 4096 polls take 20 ms on the virtual clock; the echo comes after 50 ms.
    script_->on("C 0 ", "C 0 ", seconds(0.05)).on(end, end).on("\r", CrcReply(crc));
    openWith(script_);
    EXPECT_EQ(f_CRC_CHECK(data.data(), 6), 0);
}

// The buffer really has 65537 bytes, so the over-long length is refused for its value and not
// because of missing data. 65536 is still valid, as the FullBank case shows. Zero and negative
// lengths have no last address to send.
TEST_F(LoaderTest, CrcRefusesLengthsOutsideOneBank) {
    auto data = test::patternImage(65537);
    openWith(script_);
    EXPECT_EQ(f_CRC_CHECK(data.data(), 0), 1);
    EXPECT_EQ(f_CRC_CHECK(data.data(), 65537), 1);
    EXPECT_EQ(f_CRC_CHECK(data.data(), -1), 1);
    EXPECT_EQ(hostWire(line()), "");
}

}  // namespace
