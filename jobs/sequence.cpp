/*
 * Takes a bank through its programming steps, or only looks at what it holds, and records the
 * outcome. ProgramBankWithRetries repeats ProgramBank, which runs EraseSteps, streams the bytes
 * and checks their CRC. Loader results go through Run::check, which reports success or fills the
 * shared Result through Run::fail; the false it returns ends the sequence at that step. The
 * loader's commands leave their details in loader::LastFailure(), so these are read straight after
 * the command they belong to.
 */
#include "jobs/sequence.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "loader/loader.h"
#include "platform/serial/port_state.h"
#include "platform/serial/rs232.h"
#include "platform/clock/pause.h"

namespace jobs {

// Not unique: Select and VerifySelect are both "select", so a step can be recovered only from its
// key.
const char* StepName(Step step) {
    switch (step) {
        case Step::InitialReset: return "initial reset";
        case Step::Erase: return "erase";
        case Step::ResetAfterErase: return "reset after erase";
        case Step::Select: return "select";
        case Step::BinaryLoad: return "binary load mode";
        case Step::Transfer: return "data transfer and reset";
        case Step::SecondSelect: return "second select";
        case Step::CrcCheck: return "CRC check";
        case Step::FinalReset: return "final reset";
        case Step::Restart: return "restart";
        case Step::VerifyReset: return "reset";
        case Step::VerifySelect: return "select";
        case Step::VerifyCrc: return "CRC check";
        case Step::VerifyFinalReset: return "final reset";
        case Step::Banner: return "reset";
    }
    return "step";
}

namespace {
// Serves both directions, so the keys must stay distinct. A step without a row gets the key
// "step", which StepFromKey refuses.
constexpr std::pair<Step, const char*> kStepKeys[] = {
    {Step::InitialReset, "initial_reset"},
    {Step::Erase, "erase"},
    {Step::ResetAfterErase, "reset_after_erase"},
    {Step::Select, "select"},
    {Step::BinaryLoad, "binary_load"},
    {Step::Transfer, "transfer"},
    {Step::SecondSelect, "second_select"},
    {Step::CrcCheck, "crc_check"},
    {Step::FinalReset, "final_reset"},
    {Step::Restart, "restart"},
    {Step::VerifyReset, "verify_reset"},
    {Step::VerifySelect, "verify_select"},
    {Step::VerifyCrc, "verify_crc"},
    {Step::VerifyFinalReset, "verify_final_reset"},
    {Step::Banner, "banner"},
};
}  // namespace

const char* StepKey(Step step) {
    for (const auto& [s, key] : kStepKeys)
        if (s == step) return key;
    return "step";
}

bool StepFromKey(const std::string& key, Step* step) {
    for (const auto& [s, k] : kStepKeys)
        if (key == k) return *step = s, true;
    return false;
}

std::string StepWhere(Step step, unsigned bank) {
    const std::string name = StepName(step);
    return bank && step != Step::Restart ? name + " of bank " + BankName(bank) : name;
}

std::string BankName(unsigned bank) {
    char b[12];
    std::snprintf(b, sizeof b, "%X", bank);
    return b;
}

std::string CrcText(long long crc) {
    char b[8];
    // The mask keeps the text at four digits, within the buffer: 0x11A2B shows as "1A2B".
    std::snprintf(b, sizeof b, "%04X", crc < 0 ? 0u : static_cast<unsigned>(crc & 0xFFFF));
    return b;
}

std::vector<BankSlice> SplitImage(long size) {
    std::vector<BankSlice> banks;
    if (size <= 0) return banks;
    banks.push_back({BANK_IMAGE_LOW, 0, size < BANK_SIZE ? size : BANK_SIZE});
    // An image of 65537 bytes gives a full low bank and one byte at offset 65536 in the high one.
    if (size > BANK_SIZE) banks.push_back({BANK_IMAGE_HIGH, BANK_SIZE, size - BANK_SIZE});
    return banks;
}

namespace detail {
namespace {

constexpr int kPaceEvery = 5;          // a 1 ms pause after every fifth byte of an image
constexpr unsigned kPaceMs = 1;
constexpr int kProgressEvery = 200;    // progress (and the window's events) every 200 bytes
constexpr double kMacBytePause = 0.001;  // seconds after each MAC byte

Observer& nullObserver() {
    // One shared observer that ignores everything, so that no call site has to test for null.
    static Observer none;
    return none;
}

// True for the result of a write that failed because the device is gone or
// broken (not for a time-out): the stream stops there rather than run on for
// seconds.
bool HardWriteError(int writeResult) { return writeResult < 0 && writeResult != kComErrTimeout; }

enum class StreamEnd { Whole, DeviceFailed, Cancelled };

StreamEnd StreamBytes(Run& run, unsigned char bank, const unsigned char* data, int length, Stream kind,
                      long* sent) {
    for (int i = 0; i < length; ++i) {
        // A byte whose write timed out still counts as sent and the stream goes on; the CRC check
        // later shows whether the bank is right.
        if (HardWriteError(ComWrtByte(nCOMPORT, data[i]))) return StreamEnd::DeviceFailed;
        *sent = i + 1;
        // A MAC stream reports no progress and is not asked about a cancel, so its six bytes go
        // out without a stop.
        if (kind == Stream::Mac) {
            Delay(kMacBytePause);
            continue;
        }
        // Falls after bytes 0, 5, 10 and so on: 13108 pauses for a full bank, about 13 seconds at
        // 1 ms each.
        if (i % kPaceEvery == 0) Sleep(kPaceMs);
        if (i % kProgressEvery == 0) {
            // For 1000 bytes this reports 1, 201, 401, 601 and 801; the full count comes only with
            // streamEnded.
            run.observer().bytesSent(bank, i + 1, length);
            if (run.cancelRequested()) return StreamEnd::Cancelled;
        }
    }
    return StreamEnd::Whole;
}

}  // namespace

Run::Run(const Job& job, Result* result)
    : job_(job), observer_(job.observer ? job.observer : &nullObserver()), result_(result) {
    // The loader commands are given no port and the stream writes to nCOMPORT, so it must be set
    // before the first of them.
    nCOMPORT = job.port;
}

bool Run::cancelRequested() { return !committed_ && job_.cancel && job_.cancel(); }

// Returns false in every case, so callers can return its result directly. A cancelled step gets no
// loader record, because no check failed.
bool Run::fail(unsigned char bank, Step step, bool cancelled) {
    Result& r = *result_;
    r.outcome = cancelled ? Outcome::Cancelled : Outcome::Failed;
    r.bank = bank;
    r.step = step;
    r.failure = StepFailure{};
    r.failure.cancelled = cancelled;
    if (!cancelled) {
        // A check that gave up with its answer still missing: did the
        // answer only come late (a slow loader), or never?
        if (platform::comFailure(job_.port).empty()) loader::LookForLateAnswer(kLateLook);
        // Copied after the late look, and the port's state is read again below because the look
        // itself may have run into a device error.
        r.failure.setRecord(loader::LastFailure(), bank);
        r.failure.deviceError = platform::comFailure(job_.port);
    }
    observer_->stepFailed(bank, step, r.failure);
    return false;
}

bool Run::check(unsigned char bank, Step step, int loaderResult, bool askCancel) {
    // A failure outranks a cancel. A step that worked but is then cancelled is reported as failed
    // with the cancelled flag, without stepSucceeded.
    if (loaderResult != 0) return fail(bank, step);
    if (askCancel && cancelRequested()) return fail(bank, step, true);
    observer_->stepSucceeded(bank, step);
    return true;
}

// Call it directly after f_CRC_CHECK, before another loader command. On a match the target's CRC
// equals the image's, so that value stands for both.
BankCheck Run::noteCheck(unsigned char bank, int crcResult) {
    const loader::Failure& f = loader::LastFailure();
    BankCheck c;
    c.bank = bank;
    c.imageCrc = static_cast<unsigned>(f.imageCrc & 0xFFFF);
    c.match = crcResult == 0;
    c.targetCrc = c.match ? c.imageCrc : f.targetCrc;
    result_->banks.push_back(c);
    return c;
}

int Run::reset(unsigned char bank, Step step) {
    observer_->resetting(bank, step);
    return f_DL_RESET();
}

// Returns 1 when the bank holds the expected bytes, 0 when it differs and -1 when that could not
// be learned. Only 1 and 0 add an entry to the result's banks.
int LookAtBank(Run& run, unsigned char bank, const std::vector<unsigned char>& expected, bool reset) {
    if (reset && run.reset(bank, Step::VerifyReset) != 0) return -1;
    FlushInQ(nCOMPORT);
    Delay(kSettle);
    if (f_SELECT_BANK(bank) != 0) return -1;
    const int differs = f_CRC_CHECK(expected.data(), static_cast<int>(expected.size()));
    // No number came back at all: nothing is known of the bank.
    if (differs && loader::LastFailure().kind != loader::Failure::Crc) return -1;
    return run.noteCheck(bank, differs).match ? 1 : 0;
}

bool BankUnchanged(Run& run, unsigned char bank, const std::vector<unsigned char>& expected, bool reset) {
    // A cancel is not reported here: false leads on to writing the bank, and ProgramBank asks
    // again before it erases.
    if (run.cancelRequested()) return false;
    const size_t checks = run.result().banks.size();
    if (LookAtBank(run, bank, expected, reset) != 1) {
        run.result().banks.resize(checks);  // the bank is written: its own check follows
        return false;
    }
    BankCheck& c = run.result().banks.back();
    c.unchanged = true;
    run.observer().bankUnchanged(c);
    return true;
}

bool ResetAfterLook(Run& run, unsigned char bank) {
    run.observer().stepStarted(bank, Step::VerifyFinalReset);
    // No cancel is asked for, as the look is already over and this reset only closes it.
    return run.check(bank, Step::VerifyFinalReset, run.reset(bank, Step::VerifyFinalReset), false);
}

bool EraseSteps(Run& run, unsigned char bank) {
    Observer& o = run.observer();
    // Two resets with the banner check; the second only after the first
    // succeeded. The queue is flushed either way.
    o.stepStarted(bank, Step::InitialReset);
    int failed = run.reset(bank, Step::InitialReset);
    // The second result replaces the first, so failed is 0 only when both resets worked.
    if (!failed) failed = run.reset(bank, Step::InitialReset);
    FlushInQ(nCOMPORT);
    Delay(kSettle);
    if (!run.check(bank, Step::InitialReset, failed)) return false;

    o.stepStarted(bank, Step::Erase);
    if (!run.check(bank, Step::Erase, f_ZAP_BANK(bank))) return false;

    o.stepStarted(bank, Step::ResetAfterErase);
    return run.check(bank, Step::ResetAfterErase, run.reset(bank, Step::ResetAfterErase));
}

bool ProgramBank(Run& run, unsigned char bank, const unsigned char* data, int length, Stream stream,
                 bool last) {
    Observer& o = run.observer();
    o.bankStarted(bank, length, last);
    // The last point at which a cancel leaves the bank's old contents untouched; the erase
    // follows.
    if (run.cancelRequested()) return run.fail(bank, Step::InitialReset, true);
    if (!EraseSteps(run, bank)) return false;

    o.stepStarted(bank, Step::Select);
    Delay(kSettle);
    if (!run.check(bank, Step::Select, f_SELECT_BANK(bank))) return false;

    o.stepStarted(bank, Step::BinaryLoad);
    if (!run.check(bank, Step::BinaryLoad, f_BINARY_LOAD())) return false;

    o.stepStarted(bank, Step::Transfer);
    o.streamStarted(bank, length);
    long sent = 0;
    const StreamEnd end = StreamBytes(run, bank, data, length, stream, &sent);
    o.streamEnded(bank, sent, length);
    // A device failure goes in as not cancelled, so that fail() collects the port's own reason.
    if (end != StreamEnd::Whole) return run.fail(bank, Step::Transfer, end == StreamEnd::Cancelled);
    if (!run.check(bank, Step::Transfer, run.reset(bank, Step::Transfer))) return false;

    o.stepStarted(bank, Step::SecondSelect);
    Delay(kSettle);
    if (!run.check(bank, Step::SecondSelect, f_SELECT_BANK(bank))) return false;

    o.stepStarted(bank, Step::CrcCheck);
    const int crcFailed = f_CRC_CHECK(data, length);
    const BankCheck c = run.noteCheck(bank, crcFailed);
    // Must come before the check below, which asks for a cancel: once the last bank matches, a
    // late cancel may no longer turn success into a stop. An earlier bank can still be cancelled
    // there.
    if (c.match && last) run.commit();
    if (!run.check(bank, Step::CrcCheck, crcFailed)) return false;

    // A cancel after the final reset is seen at the next bank's start.
    o.stepStarted(bank, Step::FinalReset);
    if (!run.check(bank, Step::FinalReset, run.reset(bank, Step::FinalReset), false)) return false;

    o.bankDone(bank);
    return true;
}

bool ProgramBankWithRetries(Run& run, unsigned char bank, const unsigned char* data, int length, Stream stream,
                            bool last) {
    // A negative retries counts as none; 2 allows three tries.
    const int most = 1 + std::max(0, run.job().retries);
    for (int tried = 1;; ++tried) {
        // Keeps the highest count over the banks: 3 tries for one and 1 for the next leave 3.
        run.result().tries = std::max(run.result().tries, tried);
        if (ProgramBank(run, bank, data, length, stream, last)) return true;
        const Result& r = run.result();
        // Only a CRC that came back and differs counts here. A CRC check that got no answer is
        // retried like any other failed step.
        const bool crcDiffers = r.step == Step::CrcCheck && r.failure.record.kind == loader::Failure::Crc;
        if (tried >= most || r.outcome == Outcome::Cancelled || (crcDiffers && !run.job().retryCrc)) return false;
        // The failed try's check is not the bank's: the next try brings its own.
        auto& checks = run.result().banks;
        // Removes this bank's entries only; the checks of banks already done stay.
        checks.erase(std::remove_if(checks.begin(), checks.end(), [bank](const BankCheck& c) { return c.bank == bank; }),
                     checks.end());
        run.observer().retrying(bank, tried, most);
        run.result().outcome = Outcome::Failed;
    }
}

}  // namespace detail
}  // namespace jobs
