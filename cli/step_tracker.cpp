/*
 * Recognises a job's step markers in its log and turns them into events for one listener. Most
 * markers announce the next step and thereby confirm the previous one, so advance() reports step_
 * before replacing it. Each feed() must carry exactly one whole marker, since texts are compared
 * in full and nothing is joined across calls.
 */
#include "cli/step_tracker.h"

#include <cstdio>

namespace cli {

namespace {
constexpr const char* kInitialResets = "initial reset";

// A missing ending still gives n == 1, so the text is also rebuilt and compared: "Erase Bank 40"
// scans as 0x40 but rebuilds as "Erase Bank 40...", and is refused.
bool parseBank(const std::string& text, const char* format, int* bank) {
    unsigned v = 0;
    char tail = 0;
    // format holds one %X followed by a literal ending; %c catches any excess.
    std::string f = std::string(format) + "%c";
    int n = std::sscanf(text.c_str(), f.c_str(), &v, &tail);
    if (n != 1) return false;
    char rebuilt[96];
    std::snprintf(rebuilt, sizeof rebuilt, format, v);
    if (text != rebuilt) return false;
    *bank = static_cast<int>(v);
    return true;
}
}  // namespace

StepTracker::StepTracker(int firstBank) : bank_(firstBank), step_(kInitialResets) {}

void StepTracker::notify(Event::Kind kind, const std::string& text) {
    if (listener_) listener_(Event{kind, step_, bank_, text});
}

void StepTracker::advance(const char* next) {
    notify(Event::StepOk);
    step_ = next;
}

void StepTracker::begin(const std::string& step, int bank) {
    step_ = step;
    bank_ = bank;
}

void StepTracker::markFailed() {
    // Set before the listener runs, so it can already read failedStep(). begin() does not clear
    // it.
    failed_ = true;
    char buf[32];
    std::snprintf(buf, sizeof buf, " of bank %X", static_cast<unsigned>(bank_));
    failedStep_ = step_ + buf;
    notify(Event::StepFailed);
}

void StepTracker::feed(const std::string& text) {
    int bank = 0;
    if (text == "Fail\r\n") {
        markFailed();
    } else if (parseBank(text, "Erase Bank %X...", &bank)) {
        // Stored first, so the StepOk for the initial reset already carries the new bank.
        bank_ = bank;
        advance("erase");
    } else if (text == "OK\r\n" && step_ == "erase") {
        // In any other step a bare OK is passed on as Text.
        advance("reset after erase");
    } else if (parseBank(text, "Select Bank %X...", &bank)) {
        advance("select");
    } else if (text == "OK\r\nSet Download Mode...") {
        advance("binary load mode");
    } else if (text == "OK\r\nTransmit Data ...") {
        advance("data transfer and reset");
    } else if (text == "OK\r\nSelect Bank ...") {
        advance("second select");
    } else if (text == "OK\r\nCRC Check ...") {
        advance("CRC check");
    } else if (text == "OK\r\nReset CPU...") {
        advance("final reset");
    } else if (parseBank(text, "OK\r\nBank %X Download Finished\r\n", &bank)) {
        // Both events go out before bank_ moves on, so they name the finished bank: 40 here, then
        // 41.
        notify(Event::StepOk);
        notify(Event::BankDone);
        bank_ = bank + 1;  // an image's second bank follows its first
        step_ = kInitialResets;
    } else if (text == "Restart the program\r\n") {
        step_ = "restart";
        notify(Event::Restart);
    } else {
        notify(Event::Text, text);
    }
}

}  // namespace cli
