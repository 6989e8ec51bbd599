// The fixed order of one bank's programming, shared by the image download and
// the MAC write, which differ only in the hooks below.
#pragma once

namespace jobs {

struct BankSequence {
    unsigned char bank = 0;
    const unsigned char* data = nullptr;  // the bank's bytes as sent
    int length = 0;
    bool redrawBeforeResets = false;
    void (*beforeStream)(unsigned char bank) = nullptr;  // after "Transmit Data ..."
    // Sends the bank's bytes; nonzero when the device failed on the way.
    int (*stream)(const unsigned char* data, int length) = nullptr;
    void (*afterStream)() = nullptr;
    void (*onFailure)() = nullptr;  // before "Fail\r\n" is logged
};

// Runs the sequence; 1 when the bank was programmed and verified, else 0.
int RunBankSequence(const BankSequence& job);

// A front end may ask a running job to stop at its next safe point: before a
// step, or at one of the stream's event-processing points, never inside a
// command exchange. The job then fails as at a failed step. No check is
// installed by default (the window's jobs always run to their end).
using CancelCheck = bool (*)();
void SetCancelCheck(CancelCheck check);
bool Cancelled();

// True for the result of a write that failed because the device is gone or
// broken (not for a time-out).
bool HardWriteError(int writeResult);

}  // namespace jobs
