/*
 * Handles the window's command that writes a MAC address: the six bytes are read from the panel
 * and run through a bank sequence with their own slow byte stream.
 */
#include "app/main_panel.h"
#include "jobs/bank_sequence.h"
#include "jobs/jobs.h"
#include "loader/loader.h"
#include "platform/serial/rs232.h"
#include "platform/ui/ui.h"

namespace {

constexpr int kMacLength = 6;
constexpr double kMacBytePause = 0.001;  // seconds after each MAC byte

int StreamMac(const unsigned char* data, int length) {
    for (int i = 0; i < length; ++i) {
        // The first hard write error ends the stream with 1, and the bytes after it are not sent.
        if (jobs::HardWriteError(ComWrtByte(nCOMPORT, data[i]))) return 1;
        Delay(kMacBytePause);
    }
    return 0;
}

}  // namespace

int SET_MAC(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT) return 0;

    unsigned char mac[kMacLength];
    // The control numbers run downwards, so byte 0 comes from PANEL_MAC_0 and byte 5 from
    // PANEL_MAC_0 - 5.
    for (int i = 0; i < kMacLength; ++i) GetCtrlVal(nMainPanel, PANEL_MAC_0 - i, &mac[i]);

    jobs::BankSequence job;
    job.bank = BANK_MAC;
    job.data = mac;
    job.length = kMacLength;
    job.stream = StreamMac;
    return jobs::RunBankSequence(job);
}

void RegisterJobCallbacks() {
    platform::registerCallback("DOWN_LOAD", DOWN_LOAD);
    platform::registerCallback("SET_MAC", SET_MAC);
}
