/*
 * Programs one bank in a fixed order: resets, erase, select, load mode, stream, reset, select
 * again, CRC check and a last reset. Each step runs only if the one before succeeded and no cancel
 * was asked for. The "OK" for a step is logged with the text of the next, so on failure "Fail"
 * lands on the line of the step that stopped.
 */
#include "jobs/bank_sequence.h"

#include <cstdio>

#include "app/main_panel.h"
#include "loader/loader.h"
#include "platform/serial/rs232.h"
#include "platform/ui/ui.h"

namespace jobs {

namespace {

constexpr double kSettle = 0.01;  // seconds before the flush after the resets, and before a select

CancelCheck g_cancel = nullptr;

// The format must take exactly one integer; text past 63 characters is cut.
void AppendBankText(const char* format, unsigned char bank) {
    char text[64];
    std::snprintf(text, sizeof text, format, bank);
    AppendLog(text);
}

int InitialResets(bool redraw) {
    if (redraw) ProcessDrawEvents();
    if (f_DL_RESET() != 0) return 1;
    if (redraw) ProcessDrawEvents();
    return f_DL_RESET();
}

int Steps(const BankSequence& job) {
    if (Cancelled()) return 0;
    const int resetFailed = InitialResets(job.redrawBeforeResets);
    // Runs even after a failed reset, as the failure is acted on only after the pause.
    FlushInQ(nCOMPORT);
    Delay(kSettle);
    if (resetFailed || Cancelled()) return 0;

    AppendBankText("Erase Bank %X...", job.bank);
    if (f_ZAP_BANK(job.bank) || Cancelled()) return 0;

    AppendLog("OK\r\n");
    if (f_DL_RESET() || Cancelled()) return 0;

    AppendBankText("Select Bank %X...", job.bank);
    Delay(kSettle);
    if (f_SELECT_BANK(job.bank) || Cancelled()) return 0;

    AppendLog("OK\r\nSet Download Mode...");
    if (f_BINARY_LOAD() || Cancelled()) return 0;

    AppendLog("OK\r\nTransmit Data ...");
    if (job.beforeStream) job.beforeStream(job.bank);
    const int streamFailed = job.stream(job.data, job.length);
    // Called before the result is tested, so it also follows a failed stream. Unlike the hooks,
    // `stream` must be set.
    if (job.afterStream) job.afterStream();
    if (streamFailed) return 0;

    if (f_DL_RESET() || Cancelled()) return 0;

    AppendLog("OK\r\nSelect Bank ...");
    Delay(kSettle);
    if (f_SELECT_BANK(job.bank) || Cancelled()) return 0;
    AppendLog("OK\r\nCRC Check ...");
    if (f_CRC_CHECK(job.data, job.length) || Cancelled()) return 0;

    AppendLog("OK\r\nReset CPU...");
    // No cancel check here: the CRC has already matched.
    if (f_DL_RESET()) return 0;

    AppendBankText("OK\r\nBank %X Download Finished\r\n", job.bank);
    return 1;
}

}  // namespace

void SetCancelCheck(CancelCheck check) { g_cancel = check; }
bool Cancelled() { return g_cancel != nullptr && g_cancel(); }

// Zero and positive results are not errors here.
bool HardWriteError(int writeResult) { return writeResult < 0 && writeResult != kComErrTimeout; }

int RunBankSequence(const BankSequence& job) {
    if (Steps(job)) return 1;
    if (job.onFailure) job.onFailure();
    AppendLog("Fail\r\n");
    return 0;
}

}  // namespace jobs
