// The Windows window (the Win32 back end) against the simulated target, on
// the real clock, for pictures and measurements under Wine:
//
//   window_win32 shots DIR   the main window after a download and the
//                            progress dialog part way through, as DIR/window.bmp
//                            and DIR/progress.bmp (the screen's pixels, frame
//                            included)
//   window_win32 station DIR the station view of a troubled shift (a refusal,
//                            a lost code, long reasons), as DIR/station.bmp
//   window_win32 bench       the longest gap between two points where the
//                            window processes events during a download, and the
//                            CPU the window takes while idle with the port open
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "app/main_panel.h"
#include "app/registration.h"
#include "app/station_win32.h"
#include "app/window_records.h"
#include "platform/os/files.h"
#include "platform/ui/ui_win32.h"
#include "sim/sim_target.h"
#include "platform/clock/clock.h"
#include "platform/digest/password.h"
#include "tests/station_shift.h"

namespace {

using Clock = std::chrono::steady_clock;

// The Win32 back end with the moments it processes events noted.
class Measured final : public platform::UiBackend {
public:
    platform::Win32Ui ui;
    Clock::time_point last{};
    double longest = 0, longestInStream = 0;
    bool measuring = false;
    bool lastInStream = false;  // the last point was one of a byte stream's
    std::function<void()> onEvents;

    // A point where the window's events are processed: the gap since the
    // last. The byte stream processes them every 200 bytes, the waits
    // through their own call.
    void mark(bool stream) {
        const auto now = Clock::now();
        if (measuring && last != Clock::time_point{}) {
            const double gap = std::chrono::duration<double, std::milli>(now - last).count();
            longest = std::max(longest, gap);
            if (stream && lastInStream) longestInStream = std::max(longestInStream, gap);
        }
        last = now;
        lastInStream = stream;
    }
    void processSystemEvents() override {
        mark(true);
        ui.processSystemEvents();
        if (onEvents) onEvents();
    }
    // The waits of a job (the window keeps answering through them).
    void processWaitEvents() override {
        mark(false);
        ui.processWaitEvents();
        if (onEvents) onEvents();
    }
    void errorPopup(const std::string& t, const std::string& m) override { ui.errorPopup(t, m); }
    int init(char** a) override { return ui.init(a); }
    int loadPanel(const std::string& f, int id) override { return ui.loadPanel(f, id); }
    int displayPanel(int p) override { return ui.displayPanel(p); }
    int run() override { return ui.run(); }
    void quit(int c) override { ui.quit(c); }
    int discardPanel(int p) override { return ui.discardPanel(p); }
    int setInt(int p, int c, int v) override { return ui.setInt(p, c, v); }
    int setText(int p, int c, const std::string& t) override { return ui.setText(p, c, t); }
    int getInt(int p, int c, int* v) override { return ui.getInt(p, c, v); }
    int getText(int p, int c, std::string* t) override { return ui.getText(p, c, t); }
    int setDimmed(int p, int c, bool d) override { return ui.setDimmed(p, c, d); }
    int getDimmed(int p, int c, bool* d) override { return ui.getDimmed(p, c, d); }
    int setAlert(int p, int c, bool a) override { return ui.setAlert(p, c, a); }
    int getAlert(int p, int c, bool* a) override { return ui.getAlert(p, c, a); }
    int setLabel(int p, int c, const std::string& l) override { return ui.setLabel(p, c, l); }
    int getLabel(int p, int c, std::string* l) override { return ui.getLabel(p, c, l); }
    int resetTextBox(int p, int c, const std::string& t) override { return ui.resetTextBox(p, c, t); }
    void messagePopup(const std::string& t, const std::string& m) override { ui.messagePopup(t, m); }
    int confirmPopup(const std::string& t, const std::string& m) override { return ui.confirmPopup(t, m); }
    int choicePopup(const std::string& t, const std::string& m, const std::vector<std::string>& b) override {
        return ui.choicePopup(t, m, b);
    }
    int setTitle(int p, const std::string& t) override { return ui.setTitle(p, t); }
    int getTitle(int p, std::string* t) override { return ui.getTitle(p, t); }
    int fileSavePopup(const std::string& d, const std::string& n, const std::string& t, std::string* p) override {
        return ui.fileSavePopup(d, n, t, p);
    }
    int clearList(int p, int c) override { return ui.clearList(p, c); }
    int insertListItem(int p, int c, int i, const std::string& l) override { return ui.insertListItem(p, c, i, l); }
    int fileSelectPopup(const std::string& d, const std::string& pt, const std::string& tl, const std::string& t,
                        std::string* p) override {
        return ui.fileSelectPopup(d, pt, tl, t, p);
    }
    void processDrawEvents() override { ui.processDrawEvents(); }
    int createProgress(const std::string& t, const std::string& l, bool m, const std::string& c) override {
        return ui.createProgress(t, l, m, c);
    }
    bool progressOpen(int h) override { return ui.progressOpen(h); }
    bool progressCancelled(int h) override { return ui.progressCancelled(h); }
    void updateProgress(int h, int r, int s) override { ui.updateProgress(h, r, s); }
    void discardProgress(int h) override { ui.discardProgress(h); }
    int commit(int p, int c) override { return ui.commit(p, c); }
    int close(int p) override { return ui.close(p); }
};

// The screen's pixels of a window (its frame too) as a 24-bit BMP file.
bool capture(HWND w, const std::string& path) {
    RedrawWindow(w, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
    GdiFlush();
    RECT r{};
    GetWindowRect(w, &r);
    const int W = r.right - r.left, H = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, W, H);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, W, H, screen, r.left, r.top, SRCCOPY);
    SelectObject(mem, old);
    BITMAPINFOHEADER bi{};
    bi.biSize = sizeof bi;
    bi.biWidth = W;
    bi.biHeight = H;  // bottom-up, as BMP files keep rows
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    bi.biCompression = BI_RGB;
    const int stride = ((W * 3 + 3) / 4) * 4;
    std::vector<unsigned char> pixels(static_cast<size_t>(stride) * static_cast<size_t>(H));
    GetDIBits(mem, bmp, 0, static_cast<UINT>(H), pixels.data(), reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    BITMAPFILEHEADER fh{};
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof fh + sizeof bi;
    fh.bfSize = fh.bfOffBits + static_cast<DWORD>(pixels.size());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fwrite(&fh, sizeof fh, 1, f);
    std::fwrite(&bi, sizeof bi, 1, f);
    std::fwrite(pixels.data(), 1, pixels.size(), f);
    return std::fclose(f) == 0;
}

double processCpuSeconds() {
    FILETIME created, ended, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    auto s = [](const FILETIME& t) {
        return (static_cast<double>(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 1e7;
    };
    return s(kernel) + s(user);
}

std::string writeImage(size_t size) {
    char dir[MAX_PATH] = {0};
    GetTempPathA(MAX_PATH, dir);
    const std::string path = std::string(dir) + "vesk-window-win32.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    for (size_t i = 0; f && i < size; ++i) std::fputc(static_cast<int>((i * 7) & 0xFF), f);
    if (f) std::fclose(f);
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "bench" && !((mode == "shots" || mode == "station") && argc == 3)) {
        std::fprintf(stderr, "usage: window_win32 shots DIR | station DIR | bench\n");
        return 2;
    }
    if (mode == "station") {
        // The waits after wrong passwords, on a clock of the picture's own.
        platform::VirtualClock clock;
        platform::ScopedClock scoped(clock);
        app::StationSetup setup;
        setup.target = 400;
        setup.engineerPassword = platform::HashPassword("line-3 engineer", 1000);
        app::StationWin32 view(setup);
        RECT work{0, 0, 1280, 800};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        SetWindowPos(view.window(), nullptr, work.left, work.top, work.right - work.left, work.bottom - work.top,
                     SWP_NOZORDER);
        ShowWindow(view.window(), SW_SHOW);
        // The pointer off the tiles: no tile's tooltip over the picture.
        SetCursorPos(work.right - 1, work.bottom - 1);
        view.replay(test::TroubledShiftPicture());
        auto settle = [] {
            const DWORD until = GetTickCount() + 800;
            while (GetTickCount() < until) {
                MSG msg;
                while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                    TranslateMessage(&msg);
                    DispatchMessageW(&msg);
                }
                SleepEx(10, FALSE);
            }
        };
        settle();
        if (!capture(view.window(), std::string(argv[2]) + "/station.bmp")) return 1;
        // And locked, after three wrong passwords in a row.
        view.lock();
        for (int wrong = 1; wrong <= 3; ++wrong) {
            view.unlock("line-3");
            if (wrong < 3) clock.advance(std::chrono::seconds(wrong));
        }
        settle();
        return capture(view.window(), std::string(argv[2]) + "/station-wait.bmp") ? 0 : 1;
    }
    Measured m;
    platform::setUiBackend(&m);
    RegisterVesk();
    platform::setEnvironment("VESK_COM1", "sim");
    sim::registerBackend();
    if (!m.init(argv)) return 1;
    // The window as vesk.exe starts it (its version, port list, the port
    // and baud rate to start with, answering through every wait of a job).
    KeepAnsweringDuringWaits();
    // Measurements and pictures, not boards: nothing on record.
    SetWindowDatabase("none", "");
    if (StartPanel() < 0) {
        std::fprintf(stderr, "cannot load the panel: %s\n", m.ui.lastLoadError().c_str());
        return 1;
    }
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
    SetCtrlVal(nMainPanel, PANEL_SERIAL, "SN-0042");
    const int mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
    for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, mac[i]);
    HWND main = reinterpret_cast<HWND>(m.ui.panelWindow(nMainPanel));
    SetWindowPos(main, nullptr, 20, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    m.commit(nMainPanel, PANEL_PORT_BUTTON);
    const std::string image = writeImage(100000);
    platform::setFileSelectHook([image](std::string* p) {
        *p = image;
        return 1;
    });
    ProcessSystemEvents();

    // Closing the port asks before a log nobody saved is emptied: yes here.
    platform::setConfirmHook([](const std::string&, const std::string&) { return 1; });
    if (mode == "shots") {
        const std::string dir = argv[2];
        bool taken = false;
        m.onEvents = [&] {
            // The progress dialog part way through bank 40.
            if (taken || !sim::board(1) || sim::board(1)->lastLoadLength() < 26000) return;
            for (int h = 1; h < 8; ++h) {
                if (HWND d = reinterpret_cast<HWND>(m.ui.progressWindow(h))) {
                    taken = capture(d, dir + "/progress.bmp");
                    break;
                }
            }
        };
        m.commit(nMainPanel, PANEL_DOWNLOAD);
        m.onEvents = nullptr;
        const DWORD until = GetTickCount() + 600;  // the program's first words in the log
        while (GetTickCount() < until) {
            ProcessSystemEvents();
            SleepEx(10, FALSE);
        }
        const bool window = capture(main, dir + "/window.bmp");
        const int downloaded = DownloadSuccess;
        // A board whose CRC answer is off: the failure in the status line.
        m.commit(nMainPanel, PANEL_PORT_BUTTON);
        platform::setEnvironment("VESK_COM1", "sim:wrongcrc");
        SetCtrlVal(nMainPanel, PANEL_PORT_LIST, "sim:wrongcrc");
        m.commit(nMainPanel, PANEL_PORT_BUTTON);
        const std::string small = writeImage(1000);
        platform::setFileSelectHook([small](std::string* p) {
            *p = small;
            return 1;
        });
        m.commit(nMainPanel, PANEL_DOWNLOAD);
        const DWORD settle = GetTickCount() + 300;
        while (GetTickCount() < settle) {
            ProcessSystemEvents();
            SleepEx(10, FALSE);
        }
        const bool failed = DownloadSuccess == 0 && capture(main, dir + "/failed.bmp");
        std::printf("download_ok=%d progress_shot=%d window_shot=%d failed_shot=%d dpi=%u\n", downloaded,
                    taken ? 1 : 0, window ? 1 : 0, failed ? 1 : 0, m.ui.panelDpi(nMainPanel));
        return downloaded == 1 && taken && window && failed ? 0 : 1;
    }

    m.measuring = true;
    m.commit(nMainPanel, PANEL_DOWNLOAD);
    m.measuring = false;
    // Idle with the port open: the message loop and its 10 ms receive timer.
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    SetTimer(nullptr, 0, 10000, [](HWND, UINT, UINT_PTR, DWORD) { QuitUserInterface(0); });
    RunUserInterface();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = processCpuSeconds() - cpu0;
    std::printf("download_ok=%d stream_event_gap_ms=%.2f longest_event_gap_ms=%.1f idle_s=%.1f idle_cpu_percent=%.2f\n",
                DownloadSuccess, m.longestInStream, m.longest, wall, 100.0 * cpu / wall);
    return DownloadSuccess == 1 ? 0 : 1;
}
