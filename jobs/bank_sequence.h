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
    void (*stream)(const unsigned char* data, int length) = nullptr;
    void (*afterStream)() = nullptr;
    void (*onFailure)() = nullptr;  // before "Fail\r\n" is logged
};

// Runs the sequence; 1 when the bank was programmed and verified, else 0.
int RunBankSequence(const BankSequence& job);

}  // namespace jobs
