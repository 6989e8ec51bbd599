#include <cstdio>
#include <cstdlib>

#include "app/main_panel.h"
#include "jobs/bank_sequence.h"
#include "jobs/jobs.h"
#include "loader/loader.h"
#include "platform/serial/rs232.h"
#include "platform/ui/ui.h"

int nProgressDialog = 0;
int32_t lTotalLen = 0;
int32_t lPhase = 0;
unsigned char cLastWrite = 0;
unsigned char* PTR_1 = nullptr;
unsigned char DownloadSuccess = 0;

namespace {

constexpr int kPaceEvery = 5;         // a 1 ms pause after every fifth byte
constexpr unsigned kPaceMs = 1;
constexpr int kProgressEvery = 200;   // progress and event processing every 200 bytes
constexpr double kRestartPause = 1.0; // seconds between the CR and the run command

void OpenProgress(unsigned char bank) {
    if (bank != BANK_IMAGE_LOW) return;  // one dialog serves every bank of an image
    char title[40];
    std::snprintf(title, sizeof title, "Download to Bank %X", bank);
    nProgressDialog = CreateProgressDialog(title, "PC -> Slave", 1, 1, "");
}

void CloseProgress() {
    if (nProgressDialog > 0) DiscardProgressDialog(nProgressDialog);
    nProgressDialog = 0;
}

void CloseProgressAfterLastBank() {
    if (cLastWrite) CloseProgress();
}

int StreamImage(const unsigned char* data, int length) {
    for (int i = 0; i < length; ++i) {
        // A device that is gone fails every write at once: the stream stops
        // there rather than run on for seconds. A time-out is not such an error.
        if (jobs::HardWriteError(ComWrtByte(nCOMPORT, data[i]))) return 1;
        if (i % kPaceEvery == 0) Sleep(kPaceMs);
        if (i % kProgressEvery == 0) {
            lPhase += kProgressEvery;
            int percent = lTotalLen > 0 ? static_cast<int>((lPhase * 100) / lTotalLen) : 100;
            UpdateProgressDialog(nProgressDialog, percent, 0);
            ProcessSystemEvents();
            if (jobs::Cancelled()) return 1;
        }
    }
    return 0;
}

void Refuse(const char* message) { MessagePopup("Error", message); }

}  // namespace

int f_RS232_ISP(const unsigned char* image, int32_t length, int32_t offset, unsigned char bank) {
    jobs::BankSequence job;
    job.bank = bank;
    job.data = image + offset;
    job.length = length;
    job.redrawBeforeResets = true;
    job.beforeStream = OpenProgress;
    job.stream = StreamImage;
    job.afterStream = CloseProgressAfterLastBank;
    job.onFailure = CloseProgress;
    return jobs::RunBankSequence(job);
}

void ReStart() {
    AppendLog("Restart the program\r\n");
    ComWrtByte(nCOMPORT, 0x0D);
    Delay(kRestartPause);
    ComWrtByte(nCOMPORT, 'E');
    ComWrtByte(nCOMPORT, 0x0D);
}

int DOWN_LOAD(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT) return 0;

    AppendLog("\n\n\rLoading Binary file to Slave Flash\r\nPlease waiting ...\r\n");
    char path[MAX_PATHNAME_LEN] = {0};
    if (FileSelectPopup("", "*.bin", "*.bin", "Load BIN file", 3, 0, 0, 1, 0, path) <= 0) {
        AppendLog("\nGive up loading \r\n\n");
        return 0;
    }
    long size = 0;
    if (GetFileInfo(path, &size) != 1) return 0;

    // Refused before anything is sent: an empty image has no bank to verify,
    // and more than two banks do not fit the target.
    if (size <= 0) {
        Refuse("The file is empty: there is nothing to program.");
        return 0;
    }
    if (size > kMaxImageSize) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "The file holds %ld bytes, more than the %ld bytes (two banks of 64 KB) "
                      "that the target takes.",
                      size, kMaxImageSize);
        Refuse(message);
        return 0;
    }

    lTotalLen = static_cast<int32_t>(size);
    lPhase = 0;
    PTR_1 = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size) + 2));
    if (!PTR_1) {
        MessagePopup("Error", "Memory Allocate Error");
        return 0;
    }
    const int read =
        FileToArray(path, PTR_1, VAL_UNSIGNED_CHAR_FILE, static_cast<size_t>(size), 1, 1, 1, 0);
    if (read < 0) {
        std::free(PTR_1);
        PTR_1 = nullptr;
        // A file rewritten while it is read may hold a mix of two images, and
        // the CRC check would verify the mix: it is never sent.
        Refuse(read == FILE_CHANGED_WHILE_READ
                   ? "The file changed while it was read: nothing was sent."
                   : "The file could not be read whole: nothing was sent.");
        return 0;
    }

    cLastWrite = 0;
    int ok;
    // An image of exactly one bank is one full bank 0x40, with no empty bank 0x41.
    if (size <= BANK_SIZE) {
        AppendLog("BIN File Used One Bank\r\n");
        cLastWrite = 1;
        ok = f_RS232_ISP(PTR_1, static_cast<int32_t>(size), 0, BANK_IMAGE_LOW);
    } else {
        AppendLog("BIN File Used Two Banks\r\n");
        ok = f_RS232_ISP(PTR_1, BANK_SIZE, 0, BANK_IMAGE_LOW);
        if (ok == 1) {
            cLastWrite = 1;
            ok = f_RS232_ISP(PTR_1, static_cast<int32_t>(size - BANK_SIZE), BANK_SIZE,
                             BANK_IMAGE_HIGH);
        }
    }
    DownloadSuccess = ok == 1 ? 1 : 0;
    if (DownloadSuccess) ReStart();

    std::free(PTR_1);
    PTR_1 = nullptr;
    return 0;
}
