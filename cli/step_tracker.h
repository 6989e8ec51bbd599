// Follows the message log of a job and tells which step it is in, which steps
// succeeded and which one failed, from the texts the job writes before and
// after each step.
#pragma once

#include <functional>
#include <string>

namespace cli {

class StepTracker {
public:
    struct Event {
        enum Kind { StepOk, StepFailed, BankDone, Restart, Text } kind;
        std::string step;  // "erase", "CRC check", ...
        int bank = 0;
        std::string text;  // for Text: bytes that are not a step marker
    };

    // firstBank: 0x40 for an image download, 0x45 for the MAC write.
    explicit StepTracker(int firstBank);
    void setListener(std::function<void(const Event&)> fn) { listener_ = std::move(fn); }
    // Feeds one text as appended to the log.
    void feed(const std::string& text);
    // For jobs of the command line's own: the step now running, and its failure.
    void begin(const std::string& step, int bank);
    void markFailed();

    bool failed() const { return failed_; }
    // The step in progress (or that failed) and its bank.
    const std::string& step() const { return step_; }
    int bank() const { return bank_; }
    // "CRC check of bank 41"; empty while nothing failed.
    std::string failedStep() const { return failedStep_; }

private:
    void notify(Event::Kind kind, const std::string& text = "");
    void advance(const char* next);

    std::function<void(const Event&)> listener_;
    int bank_;
    std::string step_;
    bool failed_ = false;
    std::string failedStep_;
};

}  // namespace cli
