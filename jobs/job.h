// The programming jobs as functions that any front end calls: the window's
// callbacks, the command line, its workers. A job takes what it needs (an
// open port, the image bytes or the MAC address, a cancel check), runs the
// loader commands on the calling thread and reports what happens through a
// typed observer; it shows nothing itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "jobs/failure_text.h"
#include "loader/diagnosis.h"
#include "loader/loader.h"

namespace jobs {

constexpr int kMacLength = 6;

// The steps of a job, in the order a bank goes through them.
enum class Step {
    InitialReset,     // two resets with the banner check
    Erase,
    ResetAfterErase,
    Select,
    BinaryLoad,
    Transfer,         // the bank's bytes, then a reset
    SecondSelect,
    CrcCheck,
    FinalReset,
    Restart,          // the run command, after every bank of an image
    VerifyReset,      // verify: a reset, a select, the CRC check, a reset
    VerifySelect,
    VerifyCrc,
    VerifyFinalReset,
    Banner,           // the reset command: a reset and the banner it brings
};
// The step as users read it: "erase", "CRC check", "data transfer and reset".
const char* StepName(Step step);
// A bank's code as the loader and the log name it: "40", "41", "45".
std::string BankName(unsigned bank);
// Where a job was, in words: "erase of bank 40"; a step of no bank (bank 0,
// the restart) is its name alone.
std::string StepWhere(Step step, unsigned bank);
// The step as a program reads it, one word per step and never translated:
// "initial_reset", "erase", ... "verify_crc" (a worker's events carry it, so
// that the step is known again without reading its name).
const char* StepKey(Step step);
// The step a key names; false for no key of a step.
bool StepFromKey(const std::string& key, Step* step);
// A CRC-16 as shown everywhere: four upper-case hex digits ("0000" for none).
std::string CrcText(long long crc);

// One bank of an image: its code and where its bytes lie in the image.
struct BankSlice {
    unsigned char bank = 0;
    long offset = 0;
    long length = 0;
};
// The banks an image of `size` bytes (1 to 131072) fills: bank 40 holds
// bytes 0 to 65535, bank 41 the rest. An image of exactly one bank is one
// full bank 40, with no empty bank 41.
std::vector<BankSlice> SplitImage(long size);

// What a failed (or stopped) step leaves for a front end to explain.
struct StepFailure {
    loader::Failure record;   // the failing check: sent, received, expected, CRCs
    FailureReport report;     // the record explained (once, as it is set)
    void setRecord(const loader::Failure& f, unsigned bank = 0) {
        record = f;
        report = f.kind == loader::Failure::None ? FailureReport{} : explain(f, bank);
    }
    std::string deviceError;  // the device's own reason, where the port failed
    bool cancelled = false;   // stopped by the cancel check, not by the target
};

// A bank's CRC as the job checked it.
struct BankCheck {
    unsigned char bank = 0;
    unsigned imageCrc = 0;     // CRC-16 of the bytes the bank should hold
    long long targetCrc = -1;  // the loader's answer (-1: none came)
    bool match = false;
    bool unchanged = false;    // Job::skipUnchanged: it held this already and was not written
};

// What a job reports while it runs. Every call comes on the job's thread, at
// the moment it names; the defaults ignore it.
class Observer {
public:
    virtual ~Observer() = default;
    // An image is split into its banks, before the first.
    virtual void imageSplit(const std::vector<BankSlice>& banks) { (void)banks; }
    // A bank's programming begins; `last` for the job's last bank.
    virtual void bankStarted(unsigned char bank, long length, bool last) { (void)bank, (void)length, (void)last; }
    virtual void stepStarted(unsigned char bank, Step step) { (void)bank, (void)step; }
    virtual void stepSucceeded(unsigned char bank, Step step) { (void)bank, (void)step; }
    // The job ends here (after a failed check, a device error or a cancel).
    virtual void stepFailed(unsigned char bank, Step step, const StepFailure& failure) {
        (void)bank, (void)step, (void)failure;
    }
    // The target is about to be reset (within `step`).
    virtual void resetting(unsigned char bank, Step step) { (void)bank, (void)step; }
    // The bank's bytes: the stream begins, `sent` of `size` bytes have gone
    // out (after byte 0, 200, 400 ...: the event-processing points), it ends.
    virtual void streamStarted(unsigned char bank, long size) { (void)bank, (void)size; }
    virtual void bytesSent(unsigned char bank, long sent, long size) { (void)bank, (void)sent, (void)size; }
    virtual void streamEnded(unsigned char bank, long sent, long size) { (void)bank, (void)sent, (void)size; }
    // The bank was programmed and verified (or, for verify, checked).
    virtual void bankDone(unsigned char bank) { (void)bank; }
    // Verify of a one-bank image: what bank 41, which the image does not
    // fill, holds: `match` when it is erased.
    virtual void bankBeyondImage(const BankCheck& check) { (void)check; }
    // Job::skipUnchanged: the bank already holds what writing it would leave
    // (its CRC matched), so it is not erased or written.
    virtual void bankUnchanged(const BankCheck& check) { (void)check; }
    // The bank failed and is tried again from its initial reset: try `tried`
    // + 1 of at most `of`.
    virtual void retrying(unsigned char bank, int tried, int of) { (void)bank, (void)tried, (void)of; }
    virtual void bankChecked(const BankCheck& check) { (void)check; }
};

// What a job needs besides its input.
struct Job {
    int port = 0;                  // an open port; the job sets nCOMPORT to it
    Observer* observer = nullptr;  // may be null
    // Asked at the safe points (before a step, at the stream's event points,
    // never inside a command exchange); true stops the job there. Once every
    // bank is verified the job has succeeded and is no longer asked.
    std::function<bool()> cancel;
    // A bank that fails is tried again from its initial reset, up to this
    // many more times; a CRC that differs after the whole stream only with
    // retryCrc (a failing flash should not pass by luck).
    int retries = 0;
    bool retryCrc = false;
    // An image download after a MAC write: the six bytes bank 45 must still
    // hold once the image is verified (a board swapped in the meantime does
    // not), checked before the restart. Null for none.
    const unsigned char* confirmMac = nullptr;
    // An image download ends with the run command; without it the board
    // stays in its loader (for a MAC write or a verify that follows).
    bool restart = true;
    // The restart counts only when the board answers the run command (a
    // board that left the fixture, or hangs, fails the restart step).
    bool confirmStart = false;
    // A bank the board already holds is not written: each bank (and bank
    // 45 for a MAC address) is looked at first, a reset, a select and its
    // CRC against what writing it would leave (the image's bytes, then
    // erased flash to the bank's end); one that matches is left as it is.
    // A look that gets no answer, or any other, writes the bank.
    bool skipUnchanged = false;
    // Verify: a bank that differs is asked on for the CRCs of its prefixes,
    // halving the stretch each time, until its first differing byte is found.
    bool locateDifference = false;
};

// Where a bank that differs first differs, found by asking the loader for the
// CRC of the bank's first n bytes for n halving the stretch between a prefix
// that matches and one that differs (about 16 questions for a full bank). A
// matching prefix CRC could be a collision, so the offset is the first
// difference with near certainty, not proof.
struct Difference {
    unsigned char bank = 0;
    long offset = -1;    // the bank's first differing byte; -1 when it could not be found
    long imageLength = 0;  // the bank's bytes of the image (beyond: where erased flash was expected)
    int questions = 0;   // CRC commands asked
    std::string why;     // why it could not be found
};

enum class Outcome {
    Done,       // every bank programmed (or matching) and verified
    Failed,     // a step failed: bank, step and failure say which and why
    Cancelled,  // stopped by the cancel check at bank and step
    Differs,    // verify ran to its end and a bank holds other bytes
};

struct Result {
    Outcome outcome = Outcome::Failed;
    unsigned char bank = 0;  // where it failed or stopped
    Step step = Step::InitialReset;
    StepFailure failure;
    std::vector<BankCheck> banks;  // each bank's CRC as checked, in order
    int tries = 0;                 // tries of the bank that needed the most
    // Verify of a one-bank image: bank 41 checked against erased flash (none
    // when it could not be read).
    std::optional<BankCheck> beyondImage;
    // Job::locateDifference: the first difference of each bank that differs.
    std::vector<Difference> differences;
    bool ok() const { return outcome == Outcome::Done; }
};

// Programs an image of 1 to 131072 bytes into bank 40 (and 41), verifies
// each bank (and bank 45 against job.confirmMac) and starts the new program.
Result DownloadImage(const Job& job, const unsigned char* image, long size);
// Writes the six bytes into bank 45 and verifies them; no restart.
Result WriteMac(const Job& job, const unsigned char* mac);
// Erases one bank: two resets with the banner check, the erase (the
// loader's question answered), and a reset. Nothing written, no restart.
Result EraseBank(const Job& job, unsigned char bank);
// Checks that `bank` holds `n` bytes as given (its first n bytes' CRC),
// writing nothing: Done when it does, Differs when not.
Result CheckBytes(const Job& job, unsigned char bank, const unsigned char* data, long n);

enum class VerifyScope {
    WholeBank,  // the image's bytes, then erased flash (FF) to the end of the bank
    ImageOnly,  // only as many bytes as the image has
};
// What a board that holds the image holds in bank `b`: the image's bytes,
// then (for the whole bank) erased flash to the bank's end.
std::vector<unsigned char> ExpectedBank(const unsigned char* image, const BankSlice& b, VerifyScope scope);
// Checks that the board holds the image, without erasing or writing: per
// bank a reset, a select, the CRC check and a reset. ok when every bank
// matches; a bank that differs is in banks[] with match false.
Result VerifyImage(const Job& job, const unsigned char* image, long size, VerifyScope scope);

// Resets the target and reads its banner until it has been quiet for a moment
// (at most `maxSeconds`). ok when the banner begins as the loader's does.
Result ReadBanner(const Job& job, std::string* text, double maxSeconds = 2.0);

}  // namespace jobs
