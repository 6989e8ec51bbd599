// Checks without writing: what a board holds, bank by bank, against an
// image; and the loader's banner after a reset.
#include <vector>

#include "jobs/job.h"
#include "jobs/sequence.h"
#include "loader/loader.h"
#include "platform/clock/deadline.h"
#include "platform/serial/port_state.h"
#include "platform/serial/rs232.h"
#include "platform/clock/pause.h"

namespace jobs {
namespace {

constexpr unsigned char kErased = 0xFF;  // what erased flash reads as
constexpr double kBannerQuiet = 0.3;     // seconds of silence that end a banner
constexpr double kReadPause = 0.01;

}  // namespace

std::vector<unsigned char> ExpectedBank(const unsigned char* image, const BankSlice& b, VerifyScope scope) {
    std::vector<unsigned char> bank(image + b.offset, image + b.offset + b.length);
    if (scope == VerifyScope::WholeBank) bank.resize(static_cast<size_t>(BANK_SIZE), kErased);
    return bank;
}

namespace detail {

namespace {

// The loader is asked for the CRC of the selected bank's first n bytes, for
// n halving [lo, hi]: the first lo bytes match, the first hi differ.
Difference Locate(Run& run, unsigned char bank, const std::vector<unsigned char>& expected, long imageLength) {
    Difference d;
    d.bank = bank;
    d.imageLength = imageLength;
    long lo = 0, hi = static_cast<long>(expected.size());
    while (hi - lo > 1) {
        if (run.cancelRequested()) return d.why = "interrupted", d;
        const long mid = lo + (hi - lo) / 2;
        ++d.questions;
        const int differs = f_CRC_CHECK(expected.data(), static_cast<int>(mid));
        if (differs && loader::LastFailure().kind != loader::Failure::Crc) {
            d.why = "the loader gave no CRC for the first " + std::to_string(mid) + " bytes";
            return d;
        }
        (differs ? hi : lo) = mid;
    }
    d.offset = lo;
    return d;
}

}  // namespace

Check CheckBank(Run& run, unsigned char bank, const std::vector<unsigned char>& expected, bool last, long imageLength) {
    Observer& o = run.observer();
    o.bankStarted(bank, static_cast<long>(expected.size()), last);
    if (run.cancelRequested()) return run.fail(bank, Step::VerifyReset, true), Check::Failed;

    o.stepStarted(bank, Step::VerifyReset);
    if (!run.check(bank, Step::VerifyReset, run.reset(bank, Step::VerifyReset))) return Check::Failed;
    o.stepStarted(bank, Step::VerifySelect);
    if (!run.check(bank, Step::VerifySelect, f_SELECT_BANK(bank))) return Check::Failed;

    o.stepStarted(bank, Step::VerifyCrc);
    const int differs = f_CRC_CHECK(expected.data(), static_cast<int>(expected.size()));
    // No number came back at all: that is a failed step, not a difference.
    if (differs && loader::LastFailure().kind != loader::Failure::Crc)
        return run.fail(bank, Step::VerifyCrc), Check::Failed;
    const BankCheck c = run.noteCheck(bank, differs);
    o.bankChecked(c);
    // Still selected: the prefixes' CRCs are asked of the same bank.
    if (!c.match && run.job().locateDifference)
        run.result().differences.push_back(Locate(run, bank, expected, imageLength < 0 ? static_cast<long>(expected.size()) : imageLength));
    if (last) run.commit();  // the answer is known
    if (!run.check(bank, Step::VerifyCrc, 0)) return Check::Failed;

    o.stepStarted(bank, Step::VerifyFinalReset);
    if (!run.check(bank, Step::VerifyFinalReset, run.reset(bank, Step::VerifyFinalReset), false))
        return Check::Failed;
    return c.match ? Check::Match : Check::Differs;
}

}  // namespace detail

Result VerifyImage(const Job& job, const unsigned char* image, long size, VerifyScope scope) {
    Result result;
    detail::Run run(job, &result);
    if (!image || size < 1 || size > IMAGE_MAX_SIZE) return result;
    const std::vector<BankSlice> banks = SplitImage(size);
    bool allMatch = true;
    for (size_t k = 0; k < banks.size(); ++k) {
        // A board holding more than the image differs.
        const detail::Check c =
            detail::CheckBank(run, banks[k].bank, ExpectedBank(image, banks[k], scope), k + 1 == banks.size(),
                              banks[k].length);
        if (c == detail::Check::Failed) return result;
        allMatch = allMatch && c == detail::Check::Match;
    }
    // A one-bank image leaves bank 41 erased: a board whose bank 41 holds
    // something (an older image's second bank) is told, whatever bank 40
    // holds. The loader waits at its prompt after the last check's reset.
    if (banks.size() == 1 && scope == VerifyScope::WholeBank) {
        const std::vector<unsigned char> erased(static_cast<size_t>(BANK_SIZE), kErased);
        const size_t checks = result.banks.size();
        if (detail::LookAtBank(run, BANK_IMAGE_HIGH, erased, false) >= 0) {
            result.beyondImage = result.banks.back();
            result.banks.resize(checks);  // not a bank of the image's
            run.observer().bankBeyondImage(*result.beyondImage);
        }
        if (!detail::ResetAfterLook(run, BANK_IMAGE_HIGH)) return result;
    }
    result.outcome = allMatch ? Outcome::Done : Outcome::Differs;
    // The bank named is the first that differs (the last checked when all match).
    result.bank = banks.back().bank;
    for (const BankCheck& c : result.banks)
        if (!c.match) {
            result.bank = c.bank;
            break;
        }
    result.step = Step::VerifyCrc;
    return result;
}

Result CheckBytes(const Job& job, unsigned char bank, const unsigned char* data, long n) {
    Result result;
    detail::Run run(job, &result);
    if (!data || n < 1 || n > BANK_SIZE) return result;
    const detail::Check c = detail::CheckBank(run, bank, std::vector<unsigned char>(data, data + n), true);
    if (c == detail::Check::Failed) return result;
    result.outcome = c == detail::Check::Match ? Outcome::Done : Outcome::Differs;
    result.bank = bank;
    result.step = Step::VerifyCrc;
    return result;
}

Result ReadBanner(const Job& job, std::string* text, double maxSeconds) {
    Result result;
    detail::Run run(job, &result);
    run.observer().stepStarted(0, Step::Banner);
    const bool banner = run.reset(0, Step::Banner) == 0;
    const loader::Failure record = loader::LastFailure();
    *text = record.received;
    // What follows the banner's first part, until the target is quiet.
    const platform::Deadline end = platform::Deadline::in(maxSeconds);
    platform::Deadline quiet = platform::Deadline::in(kBannerQuiet);
    while (!end.passed() && !quiet.passed() && !run.cancelRequested()) {
        const int n = GetInQLen(nCOMPORT);
        if (n > 0) {
            std::string more(static_cast<size_t>(n), '\0');
            const int got = ComRd(nCOMPORT, more.data(), more.size());
            if (got > 0) text->append(more, 0, static_cast<size_t>(got));
            quiet.restart();
        }
        Delay(kReadPause);
    }
    if (run.cancelRequested()) return run.fail(0, Step::Banner, true), result;
    if (!banner) {
        run.fail(0, Step::Banner);
        result.failure.setRecord(record);
        return result;
    }
    run.observer().stepSucceeded(0, Step::Banner);
    result.outcome = Outcome::Done;
    return result;
}

}  // namespace jobs
