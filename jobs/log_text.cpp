/*
 * Turns a job's events into log text and hands each piece to the append function given at
 * construction. A step's opening text ends without a line break, and in the programming sequence
 * the "OK" that closes it comes at the head of the next step's text, so the wording depends on the
 * order in which the steps arrive. The verify steps stand apart: each writes a complete line of
 * its own. Bank checks are turned into sentences by free functions, which can be used without a
 * log.
 */
#include "jobs/log_text.h"

#include <cstdio>

namespace jobs {

const char kLoadingText[] = "\n\n\rLoading Binary file to Slave Flash\r\nPlease waiting ...\r\n";
const char kGiveUpText[] = "\nGive up loading \r\n\n";

void LogText::bankText(const char* format, unsigned char bank) {
    char text[64];
    // The format must take exactly one integer; snprintf cuts a result longer than 63 characters.
    std::snprintf(text, sizeof text, format, bank);
    append_(text);
}

const char* LogText::SplitText(size_t banks) {
    // An empty list also gives the one-bank text.
    return banks > 1 ? "BIN File Used Two Banks\r\n" : "BIN File Used One Bank\r\n";
}

void LogText::imageSplit(const std::vector<BankSlice>& banks) { append_(SplitText(banks.size())); }

void LogText::stepStarted(unsigned char bank, Step step) {
    switch (step) {
        case Step::Erase: bankText("Erase Bank %X...", bank); break;
        case Step::Select: bankText("Select Bank %X...", bank); break;
        // This "OK" belongs to the select before it; changing the order of the steps would put it
        // after the wrong text.
        case Step::BinaryLoad: append_("OK\r\nSet Download Mode..."); break;
        case Step::Transfer: append_("OK\r\nTransmit Data ..."); break;
        case Step::SecondSelect: append_("OK\r\nSelect Bank ..."); break;
        case Step::CrcCheck: append_("OK\r\nCRC Check ..."); break;
        case Step::FinalReset: append_("OK\r\nReset CPU..."); break;
        case Step::Restart: append_("Restart the program\r\n"); break;
        case Step::VerifyReset:
        case Step::VerifySelect:
        case Step::VerifyCrc:
        case Step::VerifyFinalReset: {
            char text[64];
            std::snprintf(text, sizeof text, "Bank %X: %s...\n", bank, StepName(step));
            append_(text);
            break;
        }
        // These steps are silent when they start, though a failed reset still writes "Fail".
        case Step::InitialReset:
        case Step::ResetAfterErase:
        case Step::Banner: break;
    }
}

void LogText::stepSucceeded(unsigned char, Step step) {
    if (step == Step::Erase) append_("OK\r\n");  // the reset that follows has no text of its own
}

void LogText::stepFailed(unsigned char, Step step, const StepFailure&) {
    if (step != Step::Banner) append_("Fail\r\n");
}

void LogText::bankDone(unsigned char bank) { bankText("OK\r\nBank %X Download Finished\r\n", bank); }

std::string CheckText(const BankCheck& c) {
    return "bank " + BankName(c.bank) + (c.match ? " matches" : " differs") + ": target " + CrcText(c.targetCrc) +
           ", image " + CrcText(c.imageCrc);
}

void LogText::bankChecked(const BankCheck& c) { append_((CheckText(c) + "\n").c_str()); }

std::string BeyondImageText(const BankCheck& c) {
    // For a bank beyond the image, a match means that the target gave the CRC of an erased bank,
    // which the check carries in imageCrc.
    if (c.match) return "bank " + BankName(c.bank) + " (beyond the image) is erased";
    return "bank " + BankName(c.bank) + " (beyond the image) is not erased: the board holds more than this image "
           "(target " + CrcText(c.targetCrc) + ", erased " + CrcText(c.imageCrc) + ")";
}

void LogText::bankBeyondImage(const BankCheck& c) { append_((BeyondImageText(c) + "\n").c_str()); }

void LogText::bankUnchanged(const BankCheck& c) {
    append_(("Bank " + BankName(c.bank) + " unchanged (CRC " + CrcText(c.imageCrc) + "): not written\r\n").c_str());
}

}  // namespace jobs
