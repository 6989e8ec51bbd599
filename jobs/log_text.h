// The message log's text of a job, as the window has always shown it: each
// step's text before the step, "OK" after it, "Fail" where the job ended.
// The window appends it to its log; the command line writes the same bytes
// to its log files and its standard output.
#pragma once

#include <functional>

#include "jobs/job.h"

namespace jobs {

// Texts of the download command that come before and instead of a job.
extern const char kLoadingText[];  // the download command was given
extern const char kGiveUpText[];   // no file was chosen

// A bank's CRC as compared: "bank 40 differs: target 1A2B, image 3C4D".
std::string CheckText(const BankCheck& check);
// Bank 41 of a one-bank image's board: "bank 41 (beyond the image) is not
// erased: the board holds more than this image (target 1A2B, erased 3C4D)".
std::string BeyondImageText(const BankCheck& check);

class LogText : public Observer {
public:
    using Append = std::function<void(const char* text)>;
    explicit LogText(Append append) : append_(std::move(append)) {}
    // "BIN File Used One Bank\r\n" or "... Two Banks\r\n".
    static const char* SplitText(size_t banks);

    void imageSplit(const std::vector<BankSlice>& banks) override;
    void stepStarted(unsigned char bank, Step step) override;
    void stepSucceeded(unsigned char bank, Step step) override;
    void stepFailed(unsigned char bank, Step step, const StepFailure& failure) override;
    void bankDone(unsigned char bank) override;
    void bankChecked(const BankCheck& check) override;
    // "Bank 40 unchanged (CRC 1A2B): not written\r\n"
    void bankUnchanged(const BankCheck& check) override;
    // "bank 41 (beyond the image) is erased" or "... is not erased: ..."
    void bankBeyondImage(const BankCheck& check) override;

private:
    void bankText(const char* format, unsigned char bank);
    Append append_;
};

}  // namespace jobs
