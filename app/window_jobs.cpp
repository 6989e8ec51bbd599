#include "app/window_jobs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/station_view.h"
#include "app/window_output.h"
#include "app/window_records.h"
#include "app/window_settings.h"
#include "platform/os/files.h"
#include "image/image.h"
#include "jobs/failure_text.h"
#include "jobs/jobs.h"
#include "jobs/mac_address.h"
#include "run/program.h"
#include "loader/loader.h"
#include "platform/clock/responsive_clock.h"
#include "platform/serial/port_state.h"
#include "platform/serial/rs232.h"
#include "platform/ui/ui.h"

int nProgressDialog = 0;
int32_t lTotalLen = 0;
int32_t lPhase = 0;
unsigned char cLastWrite = 0;
unsigned char* PTR_1 = nullptr;
unsigned char DownloadSuccess = 0;
unsigned char cJobRunning = 0;

namespace {

bool g_answerDuringWaits = false;
platform::Clock* g_clockBeforeJob = nullptr;
void (*g_afterJob)(const std::string& deviceError) = nullptr;

// Around a job: the clock that keeps the window answering during its waits
// installed, and the one before put back (idle, the window's loop needs
// no such clock).
void JobClockBegin() {
    static platform::ResponsiveClock clock(KeepAnsweringDuringJobs);
    if (!g_answerDuringWaits || g_clockBeforeJob) return;
    g_clockBeforeJob = &platform::clock();
    platform::setClock(&clock);
}

void JobClockEnd() {
    if (!g_clockBeforeJob) return;
    platform::setClock(g_clockBeforeJob);
    g_clockBeforeJob = nullptr;
}

constexpr int kProgressStep = 200;  // bytes counted at each progress point
bool g_stopRequested = false;       // the running job is asked to stop
bool g_closeRequested = false;      // ... because the window is being closed
std::string g_lastImage;            // the image chosen last, for a saved log's heading

// An image read for a job: offered first by the next dialog, in the system's
// recent documents, and named in a saved log's heading.
void NoteImage(const std::string& path, const image::Image& img) {
    RememberImage(path);
    NoteRecentFile(path.c_str());
    g_lastImage = platform::fileName(path) + " (SHA-256 " + img.sha256 + ")";
}

void OpenProgress(unsigned char bank) {
    if (bank != BANK_IMAGE_LOW) return;  // one dialog serves every bank of an image
    char title[40];
    std::snprintf(title, sizeof title, "Download to Bank %X", bank);
    // With a Cancel button: the job stops at its next safe point.
    nProgressDialog = CreateProgressDialog(title, "PC -> Slave", 1, 1, "Cancel");
}

void CloseProgress() {
    if (nProgressDialog > 0) DiscardProgressDialog(nProgressDialog);
    nProgressDialog = 0;
}

// What a bank holds after a job stopped at `step`: for the status line.
std::string BankState(unsigned char bank, jobs::Step step) {
    const std::string name = "bank " + jobs::BankName(bank);
    switch (step) {
        case jobs::Step::InitialReset:
        case jobs::Step::Erase: return name + " is as it was, or erased";
        case jobs::Step::ResetAfterErase:
        case jobs::Step::Select:
        case jobs::Step::BinaryLoad: return name + " is erased, nothing written";
        case jobs::Step::Transfer: return name + " is erased and partly written";
        case jobs::Step::SecondSelect:
        case jobs::Step::CrcCheck: return name + " is written but not verified";
        default: return name + " is written and verified";
    }
}

// A job as the window shows it. The image download redraws before each
// initial reset, shows the modal progress dialog (opened for bank 40, closed
// after the last bank's stream or on failure, with a Cancel button) and
// processes events every 200 bytes; the MAC write and verify only write
// their texts. What ended the job is kept for the status line.
class WindowJob final : public jobs::Observer {
public:
    explicit WindowJob(bool image) : image_(image), text_([](const char* t) { AppendLog(t); }) {}

    jobs::Job job() {
        jobs::Job j;
        j.port = nCOMPORT;
        j.observer = this;
        j.cancel = [this] { return cancel_ || g_stopRequested; };
        j.skipUnchanged = CurrentWindowSettings().skipUnchanged;
        return j;
    }

    void imageSplit(const std::vector<jobs::BankSlice>& banks) override { text_.imageSplit(banks); }
    void bankStarted(unsigned char, long, bool last) override {
        if (image_) cLastWrite = last ? 1 : 0;
    }
    void stepStarted(unsigned char bank, jobs::Step step) override { text_.stepStarted(bank, step); }
    void stepSucceeded(unsigned char bank, jobs::Step step) override { text_.stepSucceeded(bank, step); }
    void resetting(unsigned char, jobs::Step step) override {
        if (image_ && step == jobs::Step::InitialReset) ProcessDrawEvents();
        if (loader::PortWiring(nCOMPORT).mode == loader::ResetWiring::Mode::Manual) {
            ShowStatus("Press the board's reset button");
            ProcessDrawEvents();
        }
    }
    void streamStarted(unsigned char bank, long) override {
        phaseAtBank_ = lPhase;
        if (image_) OpenProgress(bank);
    }
    void bytesSent(unsigned char, long sent, long) override {
        // Each step of 200 bytes counts whole as it begins: after byte 0 the
        // first 200, after byte 200 the next.
        lPhase = phaseAtBank_ + static_cast<int32_t>(((sent - 1) / kProgressStep + 1) * kProgressStep);
        const int percent = lTotalLen > 0 ? static_cast<int>((lPhase * 100) / lTotalLen) : 100;
        if (UpdateProgressDialog(nProgressDialog, percent, 0) == 1) cancel_ = true;
        ProcessSystemEvents();
    }
    void streamEnded(unsigned char, long, long) override {
        if (image_ && cLastWrite) CloseProgress();
    }
    void stepFailed(unsigned char bank, jobs::Step step, const jobs::StepFailure& f) override {
        if (image_) CloseProgress();
        text_.stepFailed(bank, step, f);
        // A saved log tells a stop that was asked for from a fault.
        if (f.cancelled)
            AppendLog(g_closeRequested ? "Cancelled: the window is closing\r\n" : "Cancelled by the user\r\n");
        // Details, when asked for: the failure's record after the "Fail".
        int details = 0;
        GetCtrlVal(nMainPanel, PANEL_DETAILS, &details);
        if (details && !f.cancelled && f.record.kind != loader::Failure::None) {
            std::string block = jobs::formatReport(f.report);
            std::string crlf;
            for (char c : block) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
            AppendLog(crlf.c_str());
        }
    }
    void bankDone(unsigned char bank) override { text_.bankDone(bank); }
    void bankChecked(const jobs::BankCheck& c) override { text_.bankChecked(c); }
    void bankUnchanged(const jobs::BankCheck& c) override { text_.bankUnchanged(c); }
    void bankBeyondImage(const jobs::BankCheck& c) override { text_.bankBeyondImage(c); }

    // The status line's words for how the job ended; `done` for success.
    void report(const jobs::Result& r, const std::string& done) {
        const std::string where = jobs::StepWhere(r.step, r.bank);
        switch (r.outcome) {
            case jobs::Outcome::Done: ShowStatus(done); break;
            case jobs::Outcome::Cancelled: ShowStatus("Cancelled during " + where + ": " + BankState(r.bank, r.step)); break;
            case jobs::Outcome::Differs: {
                std::string s;
                for (const auto& c : r.banks) s += (s.empty() ? "" : "; ") + jobs::CheckText(c);
                ShowStatus("The board does not hold this image: " + s, true);
                break;
            }
            case jobs::Outcome::Failed: {
                std::string s = where + " failed";
                if (!r.failure.deviceError.empty()) s += ": " + r.failure.deviceError;
                // In words; the bytes themselves are in the log with "Details in the log".
                if (r.failure.record.kind != loader::Failure::None) s += ": " + jobs::inWords(r.failure.record, r.bank);
                ShowStatus(s, true);
                break;
            }
        }
    }

private:
    bool image_;
    bool cancel_ = false;
    int32_t phaseAtBank_ = 0;  // lPhase when the bank's stream began
    jobs::LogText text_;
};

// Runs a job of the window: the lost port's handling waits for its end.
// `doing` is what the status line says while it runs (never the words of
// the job before).
template <typename Run>
jobs::Result RunWindowJob(const std::string& doing, Run run) {
    ShowStatus(doing);  // painted at the job's first wait
    cJobRunning = 1;
    g_stopRequested = false;
    g_closeRequested = false;
    JobClockBegin();
    jobs::Result r = run();
    JobClockEnd();
    cJobRunning = 0;
    g_stopRequested = false;
    if (g_afterJob) g_afterJob(r.failure.deviceError);
    // Closed during the job: the window quits when the caller has said how
    // the job ended and completed its record.
    if (g_closeRequested) QuitUserInterface(0);
    return r;
}

void Refuse(const char* message) { ErrorPopup("Error", message); }

// The board's serial number as the field holds it, without the blanks a
// scanner or a paste may leave around it.
std::string BoardSerial() {
    char text[256] = "";
    GetCtrlVal(nMainPanel, PANEL_SERIAL, text, sizeof text);
    std::string s = text;
    const size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The job's record begun before anything is sent; a board that cannot be on
// record is not touched, and the user is told why.
bool BeginRecord(WindowRecord& record, const char* command, const image::Image* image, run::MacSource& source,
                 jobs::Mac* mac = nullptr) {
    std::string why;
    jobs::Mac ignored{};
    if (record.begin(command, image, BoardSerial(), source, mac ? mac : &ignored, &why)) return true;
    Refuse((why + "\nNothing was sent.").c_str());
    return false;
}

// The job's record completed; when it cannot be, the status line says so
// after what the job did.
void CompleteRecord(WindowRecord& record, const jobs::Result& r) {
    std::string why;
    if (!record.finish(r, &why)) ShowStatus("The board's record could not be completed: " + why, true);
    else if (!record.plantNotes().empty()) ShowStatus(record.plantNotes().front(), true);
}

// The MAC address source the settings name, in words ("the pool \"line3\"").
std::string SourceName(const run::MacSource& s) {
    return s.kind() == run::MacSource::Kind::Pool ? "the pool \"" + s.name() + "\"" : "the series file " + s.name();
}

// The log says which address a job wrote, after the job's own lines.
void LogWrittenMac(const jobs::Result& r, const jobs::Mac& mac) {
    if (r.ok()) AppendLog(("MAC address " + jobs::formatMac(mac) + " written to bank 45 and verified\r\n").c_str());
}

// Shows an address in the six MAC fields.
void ShowMac(const jobs::Mac& mac) {
    for (int i = 0; i < jobs::kMacLength; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, mac[static_cast<size_t>(i)]);
}

// The next address of the settings' MAC source, taken with the board's
// record, shown in the MAC fields and confirmed by the user before anything
// is sent. False (nothing sent; the address back in a series, spent in a
// pool) when it cannot be taken or the user says no.
bool TakeConfirmedAddress(WindowRecord& record, const char* command, const image::Image* image, jobs::Mac* mac) {
    run::MacSource& source = WindowMacSource();
    // A pool's address is spent once taken, so the question comes first; a
    // series' goes back unused, so its address can be shown in it.
    if (source.kind() == run::MacSource::Kind::Pool) {
        if (ConfirmPopup("Set MAC", ("Take the next free address of " + SourceName(source) +
                                     " and write it to the board?").c_str()) != 1) {
            ShowStatus("No address taken from " + SourceName(source) + "; nothing was written");
            return false;
        }
        if (!BeginRecord(record, command, image, source, mac)) return false;
        ShowMac(*mac);
        return true;
    }
    if (!BeginRecord(record, command, image, source, mac)) return false;
    ShowMac(*mac);
    const std::string shown = jobs::formatMac(*mac);
    if (ConfirmPopup("Set MAC", ("Write " + shown + ", the next address of " + SourceName(source) +
                                 ", to the board?").c_str()) != 1) {
        record.abandon("not written: the user said no");
        ShowStatus("MAC address " + shown + " not written; it goes back to " + SourceName(source));
        return false;
    }
    return true;
}

// The firmware images the download's file dialog offers first; raw binary
// beside them.


}  // namespace

void KeepAnsweringDuringJobs() {
    if (!cJobRunning) return;
    platform::holdComCallbacks(true);
    ProcessWaitEvents();
    platform::holdComCallbacks(false);
}

void KeepAnsweringDuringWaits(bool on) { g_answerDuringWaits = on; }

void SetAfterJob(void (*afterJob)(const std::string& deviceError)) { g_afterJob = afterJob; }

void RequestJobStop() {
    if (cJobRunning) g_stopRequested = true;
}

bool JobStopRequested() { return cJobRunning && g_stopRequested; }

std::string LastImageText() { return g_lastImage; }

bool RequestCloseAfterJob() {
    if (g_closeRequested) return false;
    g_closeRequested = true;
    RequestJobStop();
    return true;
}

int DOWN_LOAD(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT || app::RefusedWhileLocked()) return 0;

    AppendLog(jobs::kLoadingText);
    char path[MAX_PATHNAME_LEN] = {0};
    if (FileSelectPopup(ImageDialogStart().c_str(), kImagePatterns, "*.bin", "Load BIN file", 3, 0, 0, 1, 0, path) <= 0) {
        AppendLog(jobs::kGiveUpText);
        return 0;
    }
    return DownloadFile(path);
}

int DownloadDroppedFile(const char* path) {
    // As Download... would, the dialog answered with the dropped file.
    if (!cCOMOPEN || cJobRunning) {
        ShowStatus(std::string("Not downloaded: ") + platform::fileName(path) +
                       (cJobRunning ? " (a job is running)" : " (open the port first)"),
                   true);
        return 0;
    }
    AppendLog(jobs::kLoadingText);
    return DownloadFile(path);
}

int DownloadFile(const char* path) {
    long size = 0;
    if (GetFileInfo(path, &size) != 1) return 0;

    // The image as every front end reads it: raw, Intel HEX or S-record,
    // whole and unchanged while it was read, of one or two banks; refused
    // (with the file and line) before anything is sent.
    image::Image sent;
    std::string why;
    if (!image::Load(path, WindowImageOptions(), &sent, &why)) {
        Refuse(why.c_str());
        return 0;
    }
    NoteImage(path, sent);
    size = sent.size();

    lTotalLen = static_cast<int32_t>(size);
    lPhase = 0;
    PTR_1 = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size) + 2));
    if (!PTR_1) {
        ErrorPopup("Error", "Memory Allocate Error");
        return 0;
    }
    std::memcpy(PTR_1, sent.bytes.data(), sent.bytes.size());

    // With a MAC source in the settings, the board's address first, as the
    // command line's download does.
    WindowRecord record;
    run::MacSource none;
    std::optional<jobs::Mac> mac;
    jobs::Mac address{};
    const bool withMac = WindowMacSource().givesAddress();
    if (withMac ? !TakeConfirmedAddress(record, "download", &sent, &address)
                : !BeginRecord(record, "download", &sent, none)) {
        std::free(PTR_1);
        PTR_1 = nullptr;
        return 0;
    }
    if (withMac) mac = address;

    cLastWrite = 0;
    WindowJob view(true);
    const jobs::Result r = RunWindowJob("Downloading " + platform::fileName(path) + " (" + std::to_string(size) + " bytes)", [&] {
        return mac ? run::Program(record.timed(view.job()), run::Command::Download, &sent, mac)
                   : jobs::DownloadImage(record.timed(view.job()), PTR_1, size);
    });
    DownloadSuccess = r.ok() ? 1 : 0;
    std::string done = size > BANK_SIZE ? "Banks 40 and 41 programmed and verified, program started"
                                        : "Bank 40 programmed and verified, program started";
    if (mac) done = "MAC address " + jobs::formatMac(*mac) + " written; " + done;
    if (mac) LogWrittenMac(r, *mac);
    view.report(r, done);
    CompleteRecord(record, r);

    std::free(PTR_1);
    PTR_1 = nullptr;
    return 0;
}

int SET_MAC(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT || app::RefusedWhileLocked()) return 0;

    // The next address of the settings' series file or pool.
    if (WindowMacSource().givesAddress()) {
        WindowRecord record;
        jobs::Mac address{};
        if (!TakeConfirmedAddress(record, "mac", nullptr, &address)) return 0;
        WindowJob view(false);
        const jobs::Result r = RunWindowJob("Writing MAC address " + jobs::formatMac(address),
                                            [&] { return jobs::WriteMac(record.timed(view.job()), address.data()); });
        view.report(r, "MAC address " + jobs::formatMac(address) + " written to bank 45 and verified");
        LogWrittenMac(r, address);
        CompleteRecord(record, r);
        return r.ok() ? 1 : 0;
    }

    // Each field as it reads on the screen: two hex digits, or the address
    // is not written (a field's number may lag behind what it shows).
    unsigned char mac[jobs::kMacLength];
    for (int i = 0; i < jobs::kMacLength; ++i) {
        char shownText[32] = "";
        if (GetCtrlVal(nMainPanel, PANEL_MAC_0 - i, shownText, sizeof shownText) == 0) {
            std::string t = shownText;
            while (!t.empty() && t.back() == ' ') t.pop_back();
            while (!t.empty() && t.front() == ' ') t.erase(0, 1);
            const bool byte = !t.empty() && t.size() <= 2 &&
                              t.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            if (!byte) {
                const std::string why = "MAC byte " + std::to_string(i + 1) +
                                        (t.empty() ? std::string(" is empty") : " holds \"" + t + "\", not a byte") +
                                        ": give two hex digits (00 to FF); nothing was written";
                ShowStatus(why, true);
                ErrorPopup("Set MAC", why.c_str());
                return 0;
            }
            mac[i] = static_cast<unsigned char>(std::stoul(t, nullptr, 16));
        } else {
            GetCtrlVal(nMainPanel, PANEL_MAC_0 - i, &mac[i]);
        }
    }

    // Broadcast, multicast and all-zero addresses only when the user says so.
    jobs::Mac address;
    std::copy(mac, mac + jobs::kMacLength, address.begin());
    const std::string shown = jobs::formatMac(address);
    if (const std::string odd = jobs::unusualMac(address); !odd.empty()) {
        if (ConfirmPopup("Set MAC", (odd + ".\nWrite " + shown + " to the board all the same?").c_str()) != 1) {
            ShowStatus("MAC address " + shown + " not written: " + odd);
            return 0;
        }
    }
    WindowRecord record;
    run::MacSource typed = run::MacSource::Typed(address);
    if (!BeginRecord(record, "mac", nullptr, typed)) return 0;
    WindowJob view(false);
    const jobs::Result r = RunWindowJob("Writing MAC address " + shown, [&] { return jobs::WriteMac(record.timed(view.job()), mac); });
    view.report(r, "MAC address " + shown + " written to bank 45 and verified");
    LogWrittenMac(r, address);
    CompleteRecord(record, r);
    return r.ok() ? 1 : 0;
}

int VERIFY(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT || app::RefusedWhileLocked()) return 0;
    char path[MAX_PATHNAME_LEN] = {0};
    if (FileSelectPopup(ImageDialogStart().c_str(), kImagePatterns, "*.bin", "Verify against an image", 3, 0, 0, 1, 0,
                        path) <= 0)
        return 0;
    image::Image img;
    std::string why;
    if (!image::Load(path, WindowImageOptions(), &img, &why)) {
        Refuse(why.c_str());
        return 0;
    }
    NoteImage(path, img);
    WindowRecord record;
    run::MacSource none;
    if (!BeginRecord(record, "verify", &img, none)) return 0;
    WindowJob view(false);
    const jobs::Result r = RunWindowJob(
        "Verifying the board against " + platform::fileName(path),
        [&] { return jobs::VerifyImage(record.timed(view.job()), img.bytes.data(), img.size(), jobs::VerifyScope::WholeBank); });
    view.report(r, r.banks.size() == 2 ? "Banks 40 and 41 match the image" : "Bank 40 matches the image");
    CompleteRecord(record, r);
    return 0;
}

int Reset(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT || app::RefusedWhileLocked()) return 0;
    f_RESET();
    ShowStatus("Reset: the board's loader answers in the log");
    return 0;
}

void RegisterJobCallbacks() {
    platform::registerCallback("DOWN_LOAD", DOWN_LOAD);
    platform::registerCallback("SET_MAC", SET_MAC);
    platform::registerCallback("Reset", Reset);
    platform::registerCallback("VERIFY", VERIFY);
}
