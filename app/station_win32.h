// The station view in Win32: the system's own controls for Start, Stop,
// Lock and the scan field (which always has the focus), the tiles painted
// in one pass. What it shows comes from app::StationFeed, as in Qt; the
// station itself is the command line's (app::StationRun).
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/station_text.h"
#include "app/station_view.h"

namespace app {

class StationWin32 {
public:
    explicit StationWin32(StationSetup setup);
    ~StationWin32();
    StationWin32(const StationWin32&) = delete;
    StationWin32& operator=(const StationWin32&) = delete;

    HWND window() const { return hwnd_; }
    HWND scanField() const { return scan_; }
    HWND startButton() const { return start_; }
    HWND stopButton() const { return stop_; }
    HWND lockButton() const { return lock_; }

    bool start(std::string* why);
    void stop();
    bool running() const { return run_ && run_->running(); }
    void lock();
    // The password typed: true once it unlocked; false when it is not the
    // password, and while the wait after a wrong one runs (not tried).
    bool unlock(const std::string& typed);
    // The wait after wrong passwords ("" when none runs).
    std::string waitText() const { return wait_.text(); }
    // The header's line that names the job and image.
    HWND jobWindow() const { return job_; }
    bool locked() const { return locked_; }
    const StationFeed& feed() const { return *feed_; }
    int alerts() const { return alerts_; }
    const std::string& noticeText() const { return notice_; }
    HWND shiftWindow() const { return shift_; }
    // The refused and lost scans' panel.
    HWND refusalsWindow() const { return refusals_; }
    // A child window a tile, painting nothing: its text is what the tile
    // says (for a screen reader, a test).
    const std::vector<HWND>& tileWindows() const { return tileWindows_; }
    // The tooltips that show a tile's whole text where the pointer rests.
    HWND tips() const { return tips_; }
    // What a recorded station said, read into the view as if it were
    // running (the documentation's pictures).
    void replay(const std::vector<std::string>& lines);
    // Tile `i`'s texts as laid out in it now.
    TileLayout tileLayout(size_t i);
    // Reads what the station said and redraws (its timer's turn).
    void poll();

private:
    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    static LRESULT CALLBACK tileProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR self);
    static LRESULT CALLBACK scanProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR self);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
    void layout();
    // The notice's lines at its width (the wait above a refusal may take a third).
    int noticeLines();
    void paint(HDC dc, const RECT& area);
    void refresh();
    void scanned();
    void command(int id);
    bool askClose();
    void alert();
    void noticeChanged();
    void refusedWhileAsking(const char* window);
    // Asks for the password (the window titled `title`): true once it
    // unlocked; the wait said, and no window, while it runs.
    bool askPassword(const char* title);
    void placeTileWindows();
    void drawFigures(const DRAWITEMSTRUCT& item);
    HFONT tileFont(int px, bool bold);
    Measure measureIn(HDC dc);
    static void setText(HWND w, const std::string& text);

    StationSetup setup_;
    std::unique_ptr<StationFeed> feed_;
    std::unique_ptr<StationRun> run_;
    HWND hwnd_ = nullptr, scan_ = nullptr, start_ = nullptr, stop_ = nullptr, lock_ = nullptr;
    HWND shift_ = nullptr, next_ = nullptr, noticeLabel_ = nullptr, scanLabel_ = nullptr, lockState_ = nullptr;
    HWND refusalsTitle_ = nullptr, refusals_ = nullptr, tips_ = nullptr, job_ = nullptr;
    UnlockWait wait_;
    std::vector<HWND> tileWindows_;
    HFONT big_ = nullptr, huge_ = nullptr, small_ = nullptr, mid_ = nullptr;
    std::map<std::pair<int, bool>, HFONT> tileFonts_;  // the tiles' fonts by size, made once
    RECT tiles_{};
    int noticeLines_ = 0;  // the lines the notice's text takes at the width it has
    bool locked_ = false, closeWhenDone_ = false, refusal_ = false;
    std::vector<Figure> figures_;
    long lastNotice_ = 0;
    long seenVersion_ = -1, seenSecond_ = -1, seenState_ = -1;
    int alerts_ = 0;
    std::string notice_, image_;
};

// A password typed into a small modal window of its own (the characters
// hidden); false when it was cancelled.
bool AskPasswordWin32(HWND owner, const std::string& title, std::string* typed);

// `vesk station ...`: the station view alone, with its own message loop.
int RunStationWin32(const std::vector<std::string>& args);
// The panel's way in: the station view beside the panel.
void OpenStationWin32FromPanel();

}  // namespace app
