#include "app/window_jobs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/main_panel.h"
#include "app/window_settings.h"
#include "image/image.h"
#include "jobs/jobs.h"
#include "loader/loader.h"
#include "platform/ui/ui.h"

int nProgressDialog = 0;
int32_t lTotalLen = 0;
int32_t lPhase = 0;
unsigned char cLastWrite = 0;
unsigned char* PTR_1 = nullptr;
unsigned char DownloadSuccess = 0;

namespace {

constexpr int kProgressStep = 200;  // bytes counted at each progress point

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

// A job as the window shows it. The image download redraws before each
// initial reset, shows the modal progress dialog (opened for bank 40, closed
// after the last bank's stream or on failure) and processes events every
// 200 bytes; the MAC write only writes its texts.
class WindowJob final : public jobs::Observer {
public:
    explicit WindowJob(bool image) : image_(image), text_([](const char* t) { AppendLog(t); }) {}

    void imageSplit(const std::vector<jobs::BankSlice>& banks) override { text_.imageSplit(banks); }
    void bankStarted(unsigned char, long, bool last) override {
        if (image_) cLastWrite = last ? 1 : 0;
    }
    void stepStarted(unsigned char bank, jobs::Step step) override { text_.stepStarted(bank, step); }
    void stepSucceeded(unsigned char bank, jobs::Step step) override { text_.stepSucceeded(bank, step); }
    void resetting(unsigned char, jobs::Step step) override {
        if (image_ && step == jobs::Step::InitialReset) ProcessDrawEvents();
    }
    void streamStarted(unsigned char bank, long) override {
        if (image_) OpenProgress(bank);
    }
    void bytesSent(unsigned char, long, long) override {
        lPhase += kProgressStep;
        const int percent = lTotalLen > 0 ? static_cast<int>((lPhase * 100) / lTotalLen) : 100;
        UpdateProgressDialog(nProgressDialog, percent, 0);
        ProcessSystemEvents();
    }
    void streamEnded(unsigned char, long, long) override {
        if (image_ && cLastWrite) CloseProgress();
    }
    void stepFailed(unsigned char bank, jobs::Step step, const jobs::StepFailure& f) override {
        if (image_) CloseProgress();
        text_.stepFailed(bank, step, f);
    }
    void bankDone(unsigned char bank) override { text_.bankDone(bank); }

private:
    bool image_;
    jobs::LogText text_;
};

void Refuse(const char* message) { MessagePopup("Error", message); }

// The firmware images the download's file dialog offers first; raw binary
// beside them.
const char kImagePatterns[] = "*.bin;*.hex;*.ihx;*.s19;*.s28;*.s37;*.srec;*.mot";


}  // namespace

int DOWN_LOAD(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT) return 0;

    AppendLog(jobs::kLoadingText);
    char path[MAX_PATHNAME_LEN] = {0};
    if (FileSelectPopup("", kImagePatterns, "*.bin", "Load BIN file", 3, 0, 0, 1, 0, path) <= 0) {
        AppendLog(jobs::kGiveUpText);
        return 0;
    }
    long size = 0;
    if (GetFileInfo(path, &size) != 1) return 0;

    // An Intel HEX or S-record file is read into the bytes it describes,
    // and refused with its line when a record does not read.
    image::Image records;
    const bool fromRecords = image::DetectFile(path) != image::Format::Raw;
    if (fromRecords) {
        std::string why;
        if (!image::Load(path, WindowImageOptions(), &records, &why)) {
            Refuse(why.c_str());
            return 0;
        }
        size = records.size();
    }

    // Refused before anything is sent: an empty image has no bank to verify,
    // and more than two banks do not fit the target.
    if (size <= 0) {
        Refuse("The file is empty: there is nothing to program.");
        return 0;
    }
    if (size > jobs::kMaxImageSize) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "The file holds %ld bytes, more than the %ld bytes (two banks of 64 KB) "
                      "that the target takes.",
                      size, jobs::kMaxImageSize);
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
    const int read = fromRecords ? (std::memcpy(PTR_1, records.bytes.data(), records.bytes.size()), 0)
                                 : FileToArray(path, PTR_1, VAL_UNSIGNED_CHAR_FILE, static_cast<size_t>(size), 1,
                                               1, 1, 0);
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
    WindowJob view(true);
    jobs::Job job;
    job.port = nCOMPORT;
    job.observer = &view;
    DownloadSuccess = jobs::DownloadImage(job, PTR_1, size).ok() ? 1 : 0;

    std::free(PTR_1);
    PTR_1 = nullptr;
    return 0;
}

int SET_MAC(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT) return 0;

    unsigned char mac[jobs::kMacLength];
    for (int i = 0; i < jobs::kMacLength; ++i) GetCtrlVal(nMainPanel, PANEL_MAC_0 - i, &mac[i]);

    WindowJob view(false);
    jobs::Job job;
    job.port = nCOMPORT;
    job.observer = &view;
    return jobs::WriteMac(job, mac).ok() ? 1 : 0;
}

int Reset(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT) f_RESET();
    return 0;
}

void RegisterJobCallbacks() {
    platform::registerCallback("DOWN_LOAD", DOWN_LOAD);
    platform::registerCallback("SET_MAC", SET_MAC);
    platform::registerCallback("Reset", Reset);
}
