// The image download: the image split into its banks, each bank programmed
// and verified, then the new program started.
#include "jobs/job.h"
#include "jobs/sequence.h"
#include "loader/diagnosis.h"
#include "loader/link.h"
#include "platform/serial/port_state.h"
#include "platform/serial/rs232.h"
#include "platform/clock/pause.h"

namespace jobs {
namespace {

constexpr double kRestartPause = 1.0;  // seconds between the CR and the run command

// Programs `length` bytes of the image, from `offset`, into `bank`; 1 when
// the bank was programmed and verified, 0 on failure.
int f_RS232_ISP(detail::Run& run, const unsigned char* image, int32_t length, int32_t offset,
                unsigned char bank, bool last) {
    return detail::ProgramBankWithRetries(run, bank, image + offset, length, detail::Stream::Image, last) ? 1 : 0;
}

// Starts the newly programmed program through the loader: a CR, a pause,
// then "E" and a CR. No reply is awaited, unless the front end needs to know
// that the board took the command (confirmStart): then bytes must come
// after it (the loader echoes the "E"); they stay queued for the front end.
// A board that says nothing (gone, swapped, hung) fails the restart.
bool ReStart(detail::Run& run, unsigned char bank, bool confirm) {
    run.observer().stepStarted(bank, Step::Restart);
    ComWrtByte(nCOMPORT, 0x0D);
    Delay(kRestartPause);
    const int before = GetInQLen(nCOMPORT);
    ComWrtByte(nCOMPORT, 'E');
    ComWrtByte(nCOMPORT, 0x0D);
    if (confirm) {
        loader::BeginRecord();
        loader::NoteSent("\rE\r", 3);
        unsigned short countdown = loader::kPollBudget;
        if (loader::WaitForBytes(before + 1, &countdown) <= before) {
            loader::Failed(loader::Failure::Reply, "the echo of the run command \"E\"");
            return run.fail(bank, Step::Restart);
        }
    }
    run.observer().stepSucceeded(bank, Step::Restart);
    return true;
}

}  // namespace

Result DownloadImage(const Job& job, const unsigned char* image, long size) {
    Result result;
    detail::Run run(job, &result);
    if (!image || size < 1 || size > IMAGE_MAX_SIZE) return result;  // front ends refuse these first
    const std::vector<BankSlice> banks = SplitImage(size);
    run.observer().imageSplit(banks);
    const bool confirm = job.confirmMac != nullptr;
    bool lookedLast = false;  // the last bank was only looked at: the board still sits after a CRC check
    for (size_t k = 0; k < banks.size(); ++k) {
        const BankSlice& b = banks[k];
        const bool last = k + 1 == banks.size() && !confirm;
        // After a look that found its bank unchanged the loader waits at its
        // prompt: the next look needs no reset of its own.
        if (job.skipUnchanged &&
            detail::BankUnchanged(run, b.bank, ExpectedBank(image, b, VerifyScope::WholeBank), !lookedLast)) {
            if (last) run.commit();
            lookedLast = true;
            continue;
        }
        lookedLast = false;
        if (f_RS232_ISP(run, image, static_cast<int32_t>(b.length), static_cast<int32_t>(b.offset), b.bank, last) != 1)
            return result;
    }
    // As after a bank's programming, a reset before the restart.
    if (lookedLast && !confirm && !detail::ResetAfterLook(run, banks.back().bank)) return result;
    // The board that took the MAC address is the one that took the image.
    if (confirm) {
        const std::vector<unsigned char> mac(job.confirmMac, job.confirmMac + kMacLength);
        const detail::Check c = detail::CheckBank(run, BANK_MAC, mac, true);
        if (c == detail::Check::Failed) return result;
        if (c == detail::Check::Differs) {
            result.outcome = Outcome::Failed;
            result.bank = BANK_MAC;
            result.step = Step::VerifyCrc;
            result.failure = StepFailure{};
            loader::Failure f = loader::LastFailure();
            f.kind = loader::Failure::Crc;
            f.expected = "bank 45 holding the MAC address written before the image (another board is in the fixture?)";
            result.failure.setRecord(f, BANK_MAC);
            run.observer().stepFailed(BANK_MAC, Step::VerifyCrc, result.failure);
            return result;
        }
    }
    if (job.restart && !ReStart(run, banks.back().bank, job.confirmStart)) return result;
    result.outcome = Outcome::Done;
    return result;
}

Result EraseBank(const Job& job, unsigned char bank) {
    Result result;
    detail::Run run(job, &result);
    run.observer().bankStarted(bank, 0, true);
    if (run.cancelRequested()) return run.fail(bank, Step::InitialReset, true), result;
    if (!detail::EraseSteps(run, bank)) return result;
    result.outcome = Outcome::Done;
    result.bank = bank;
    return result;
}

Result WriteMac(const Job& job, const unsigned char* mac) {
    Result result;
    detail::Run run(job, &result);
    if (job.skipUnchanged && detail::BankUnchanged(run, BANK_MAC, std::vector<unsigned char>(mac, mac + kMacLength))) {
        run.commit();
        if (detail::ResetAfterLook(run, BANK_MAC)) result.outcome = Outcome::Done;
        return result;
    }
    if (detail::ProgramBankWithRetries(run, BANK_MAC, mac, kMacLength, detail::Stream::Mac, true))
        result.outcome = Outcome::Done;
    return result;
}

}  // namespace jobs
