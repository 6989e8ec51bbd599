#include "app/station_win32.h"

#include <commctrl.h>

#include <algorithm>
#include <cmath>

#include "app/station_text.h"
#include "app/window_settings.h"
#include "platform/os/win32_text.h"
#include "platform/ui/ui.h"

namespace app {
namespace {

using platform::win32::narrow;
using platform::win32::widen;

const wchar_t* const kClass = L"VeskStation";
const wchar_t* const kPasswordClass = L"VeskPassword";
// The control ids come back in the low word of WM_COMMAND. kTimer is a timer id, a separate number
// space, so it need not differ from them.
enum : int { kStart = 101, kStop, kLock, kScan, kTimer = 1 };

COLORREF rgb(TileColour c) {
    const Rgb x = ColourOf(c);
    return RGB(x.r, x.g, x.b);
}

// Sizes in this code are written for 96 dots an inch and scaled with MulDiv by this figure: at
// 144, a padding of 8 becomes 12. A reading of zero falls back to 96, so no size collapses to
// nothing.
int dpi() {
    HDC screen = GetDC(nullptr);
    const int d = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return d > 0 ? d : 96;
}

// A negative height asks GDI for the height of the characters rather than of the whole cell. The
// size never goes under 6. The caller owns the font and must delete it once no window or device
// context uses it.
HFONT font(int pixels, bool bold) {
    return CreateFontW(-std::max(6, pixels), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS,
                       L"Segoe UI");
}

// The buffer has one place more than the text for the terminator that GetWindowTextW writes; the
// resize then cuts it off, so the result holds the text alone.
std::string textOf(HWND w) {
    const int n = GetWindowTextLengthW(w);
    std::wstring t(static_cast<size_t>(n) + 1, L'\0');
    GetWindowTextW(w, t.data(), n + 1);
    t.resize(static_cast<size_t>(n));
    return narrow(t);
}

// Registers both classes once for the whole process; the constructor and the password box each
// call it, since either may come first.
void registerClasses() {
    static bool done = false;
    if (done) return;
    done = true;
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.hInstance = GetModuleHandleW(nullptr);
    c.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    c.hIcon = LoadIconW(c.hInstance, MAKEINTRESOURCEW(1));
    // A class names a system colour as its index plus one, and such a brush is not ours to delete.
    c.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    c.lpszClassName = kClass;
    // Both classes start with the default procedure. The constructor puts proc() on the station's
    // window afterwards; the password box keeps the default one, as its loop reads the keys and
    // clicks itself.
    c.lpfnWndProc = DefWindowProcW;
    RegisterClassExW(&c);
    c.lpszClassName = kPasswordClass;
    RegisterClassExW(&c);
}

}  // namespace

StationWin32::StationWin32(StationSetup setup) : setup_(std::move(setup)), feed_(std::make_unique<StationFeed>()) {
    registerClasses();
    const int d = dpi();
    big_ = font(MulDiv(18, d, 72), true);
    huge_ = font(MulDiv(26, d, 72), true);
    small_ = font(MulDiv(11, d, 72), false);
    mid_ = font(MulDiv(13, d, 72), true);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    // Never larger than the screen's work area, whatever the scaling.
    RECT work{0, 0, MulDiv(1280, d, 96), MulDiv(800, d, 96)};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    hwnd_ = CreateWindowExW(0, kClass, L"Vesk station", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, work.left, work.top,
                            std::min<int>(MulDiv(1280, d, 96), work.right - work.left),
                            std::min<int>(MulDiv(800, d, 96), work.bottom - work.top), nullptr, nullptr, inst, nullptr);
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&StationWin32::proc));
    auto child = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int id, HFONT f) {
        HWND w = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, hwnd_,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), inst, nullptr);
        SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(f), TRUE);
        return w;
    };
    start_ = child(L"BUTTON", L"Start", BS_PUSHBUTTON, kStart, big_);
    stop_ = child(L"BUTTON", L"Stop", BS_PUSHBUTTON, kStop, big_);
    lock_ = child(L"BUTTON", L"Lock", BS_PUSHBUTTON, kLock, big_);
    // Drawn by the view: a second line where the width runs out, and only
    // the pool's figure in red when it runs low. Its text is the whole line.
    shift_ = child(L"STATIC", L"", SS_OWNERDRAW | SS_NOPREFIX, 0, big_);
    lockState_ = child(L"STATIC", L"", SS_RIGHT | SS_NOPREFIX, 0, big_);
    // Under the buttons: the job and image the station runs.
    job_ = child(L"STATIC", L"", SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_ENDELLIPSIS, 0, mid_);
    next_ = child(L"STATIC", L"", SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0, huge_);
    noticeLabel_ = child(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, 0, big_);
    scanLabel_ = child(L"STATIC", L"Scan", SS_LEFT, 0, huge_);
    scan_ = child(L"EDIT", L"", WS_BORDER | ES_AUTOHSCROLL, kScan, huge_);
    // Beside the tiles: every refused or lost scan, newest first.
    refusalsTitle_ = child(L"STATIC", L"Refused and lost scans", SS_LEFT | SS_NOPREFIX, 0, mid_);
    refusals_ = child(L"STATIC", L"none", SS_LEFT | SS_NOPREFIX, 0, small_);
    SendMessageW(scan_, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(L"scan a board's code (or @N for port N)"));
    SetWindowSubclass(scan_, &StationWin32::scanProc, 1, reinterpret_cast<DWORD_PTR>(this));
    // A tile's whole text where the pointer rests on it (the tiles' child
    // windows take no mouse: the tips are the view's, a rectangle a tile).
    tips_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr, inst, nullptr);
    SendMessageW(tips_, TTM_SETMAXTIPWIDTH, 0, MulDiv(480, d, 96));
    SetTimer(hwnd_, kTimer, 50, nullptr);
    layout();
    // The settings may have it open locked: closing and opening it again
    // does not take the lock off.
    if (const std::string why = LockAtStart(setup_, &locked_); !why.empty()) feed_->said(why);
    refresh();
}

StationWin32::~StationWin32() {
    if (locked_) NoteStationLocked(false);
    run_.reset();
    if (hwnd_) {
        KillTimer(hwnd_, kTimer);
        RemoveWindowSubclass(scan_, &StationWin32::scanProc, 1);
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
    DeleteObject(big_);
    DeleteObject(huge_);
    DeleteObject(small_);
    DeleteObject(mid_);
    for (auto& f : tileFonts_) DeleteObject(f.second);
}

LRESULT CALLBACK StationWin32::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<StationWin32*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(msg, wp, lp);
}

// The scan field: Enter gives its line to the station (a single-line edit
// would only beep).
LRESULT CALLBACK StationWin32::scanProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR self) {
    if (msg == WM_KEYDOWN && wp == VK_RETURN) {
        reinterpret_cast<StationWin32*>(self)->scanned();
        return 0;
    }
    // TranslateMessage has already queued a character for the Enter taken above; it must be
    // dropped too, or the edit would beep at it.
    if (msg == WM_CHAR && (wp == L'\r' || wp == L'\n')) return 0;
    return DefSubclassProc(hwnd, msg, wp, lp);
}

// A tile's child window: its text is for reading, the tile is painted by the view.
LRESULT CALLBACK StationWin32::tileProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
    switch (msg) {
        case WM_PAINT: ValidateRect(hwnd, nullptr); return 0;
        case WM_ERASEBKGND: return 1;
        case WM_NCHITTEST: return HTTRANSPARENT;
        case WM_NCDESTROY: RemoveWindowSubclass(hwnd, &StationWin32::tileProc, 1); break;
    }
    return DefSubclassProc(hwnd, msg, wp, lp);
}

LRESULT StationWin32::handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_SIZE: layout(); return 0;
        case WM_TIMER: poll(); return 0;
        case WM_ACTIVATE:
            if (LOWORD(wp) != WA_INACTIVE) SetFocus(scan_);
            return 0;
        case WM_SETFOCUS: SetFocus(scan_); return 0;
        case WM_COMMAND:
            if (HIWORD(wp) == BN_CLICKED) command(LOWORD(wp));
            return 0;
        case WM_DRAWITEM: {
            const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
            if (item->hwndItem != shift_) break;
            drawFigures(*item);
            return TRUE;
        }
        case WM_CTLCOLORSTATIC: {
            HDC dc = reinterpret_cast<HDC>(wp);
            HWND w = reinterpret_cast<HWND>(lp);
            SetBkMode(dc, TRANSPARENT);
            const bool red = (w == noticeLabel_ && refusal_) || w == lockState_;
            SetTextColor(dc, red ? RGB(0xb0, 0, 0) : GetSysColor(COLOR_BTNTEXT));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        }
        case WM_ERASEBKGND: {
            // The tiles' area is painted whole by WM_PAINT: erasing it first would flicker.
            RECT r;
            GetClientRect(hwnd_, &r);
            HRGN all = CreateRectRgnIndirect(&r), tiles = CreateRectRgnIndirect(&tiles_);
            CombineRgn(all, all, tiles, RGN_DIFF);
            FillRgn(reinterpret_cast<HDC>(wp), all, GetSysColorBrush(COLOR_BTNFACE));
            DeleteObject(all);
            DeleteObject(tiles);
            return 1;
        }
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd_, &ps);
            // Drawn aside, then copied: no half-drawn tiles on the screen.
            const int w = tiles_.right - tiles_.left, h = tiles_.bottom - tiles_.top;
            if (w > 0 && h > 0) {
                HDC mem = CreateCompatibleDC(dc);
                HBITMAP bmp = CreateCompatibleBitmap(dc, w, h);
                HGDIOBJ old = SelectObject(mem, bmp);
                paint(mem, RECT{0, 0, w, h});
                BitBlt(dc, tiles_.left, tiles_.top, w, h, mem, 0, 0, SRCCOPY);
                SelectObject(mem, old);
                DeleteObject(bmp);
                DeleteDC(mem);
            }
            EndPaint(hwnd_, &ps);
            return 0;
        }
        case WM_CLOSE:
            if (askClose()) DestroyWindow(hwnd_);
            return 0;
        case WM_DESTROY:
            hwnd_ = nullptr;
            return 0;
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

void StationWin32::layout() {
    RECT c;
    GetClientRect(hwnd_, &c);
    const int d = dpi();
    const int pad = MulDiv(8, d, 96), rowH = MulDiv(40, d, 96), bigRow = MulDiv(52, d, 96), button = MulDiv(110, d, 96);
    const int width = c.right - c.left;
    // The top: the buttons, and the shift's figures in up to two lines.
    const int topH = 2 * rowH, buttonTop = pad + rowH / 2;
    int x = pad;
    MoveWindow(start_, x, buttonTop, button, rowH, TRUE);
    x += button + pad;
    MoveWindow(stop_, x, buttonTop, button, rowH, TRUE);
    x += button + pad;
    MoveWindow(lock_, width - pad - button, buttonTop, button, rowH, TRUE);
    MoveWindow(lockState_, width - 2 * pad - button - MulDiv(120, d, 96), buttonTop + MulDiv(6, d, 96),
               MulDiv(120, d, 96), rowH, TRUE);
    MoveWindow(shift_, x, pad, std::max(10, width - x - 3 * pad - button - MulDiv(120, d, 96)), topH, TRUE);
    const int scanTop = c.bottom - pad - bigRow;
    SIZE extent{};
    HDC dc = GetDC(scanLabel_);
    HGDIOBJ old = SelectObject(dc, huge_);
    GetTextExtentPoint32W(dc, L"Scan ", 5, &extent);
    SelectObject(dc, old);
    ReleaseDC(scanLabel_, dc);
    const int label = extent.cx + pad;
    MoveWindow(scanLabel_, pad, scanTop + MulDiv(6, d, 96), label, bigRow, TRUE);
    MoveWindow(scan_, pad + label, scanTop, std::max(10, width - 2 * pad - label), bigRow, TRUE);
    // Two rows, or the lines its text takes where that is more.
    noticeLines_ = noticeLines();
    HDC noticeDc = GetDC(noticeLabel_);
    HGDIOBJ noticeOld = SelectObject(noticeDc, big_);
    TEXTMETRICW tm{};
    GetTextMetricsW(noticeDc, &tm);
    SelectObject(noticeDc, noticeOld);
    ReleaseDC(noticeLabel_, noticeDc);
    const int noticeH = std::max(2 * rowH, noticeLines_ * static_cast<int>(tm.tmHeight + tm.tmExternalLeading) + pad);
    const int noticeTop = scanTop - pad - noticeH;
    // Its old text is not carried along when it moves: drawn afresh where it is.
    SetWindowPos(noticeLabel_, nullptr, pad, noticeTop, std::max(10, width - 2 * pad), noticeH,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
    InvalidateRect(noticeLabel_, nullptr, TRUE);
    const int nextTop = noticeTop - bigRow;
    MoveWindow(next_, pad, nextTop, std::max(10, width - 2 * pad), bigRow, TRUE);
    const int jobH = MulDiv(30, d, 96);
    MoveWindow(job_, pad, pad + topH, std::max(10, width - 2 * pad), jobH, TRUE);
    const int listWidth = std::max(MulDiv(220, d, 96), width / 5), tilesTop = 2 * pad + topH + jobH;
    const int tilesBottom = std::max(tilesTop + 10, nextTop - pad);
    tiles_ = RECT{pad, tilesTop, std::max<LONG>(pad + 10, c.right - 2 * pad - listWidth), tilesBottom};
    // The list's heading in one line, or two where the list is narrow.
    SIZE heading{};
    dc = GetDC(refusalsTitle_);
    old = SelectObject(dc, mid_);
    GetTextExtentPoint32W(dc, L"Refused and lost scans", 22, &heading);
    SelectObject(dc, old);
    ReleaseDC(refusalsTitle_, dc);
    const int headingH = (heading.cx > listWidth ? 2 : 1) * heading.cy + pad;
    MoveWindow(refusalsTitle_, tiles_.right + pad, tilesTop, listWidth, headingH, TRUE);
    MoveWindow(refusals_, tiles_.right + pad, tilesTop + headingH, listWidth,
               std::max(10, tilesBottom - tilesTop - headingH), TRUE);
    placeTileWindows();
    InvalidateRect(hwnd_, nullptr, TRUE);
}

int StationWin32::noticeLines() {
    RECT c;
    GetClientRect(hwnd_, &c);
    const int pad = MulDiv(8, dpi(), 96);
    RECT r{0, 0, std::max<LONG>(10, c.right - c.left - 2 * pad), 0};
    HDC dc = GetDC(noticeLabel_);
    HGDIOBJ old = SelectObject(dc, big_);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    const std::wstring ws = widen(notice_.empty() ? std::string(" ") : notice_);
    DrawTextW(dc, ws.c_str(), static_cast<int>(ws.size()), &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    SelectObject(dc, old);
    ReleaseDC(noticeLabel_, dc);
    const int line = std::max<int>(1, tm.tmHeight + tm.tmExternalLeading);
    return std::max(1, static_cast<int>((r.bottom - r.top + line - 1) / line));
}

void StationWin32::paint(HDC dc, const RECT& area) {
    HBRUSH back = CreateSolidBrush(RGB(0x20, 0x22, 0x26));
    FillRect(dc, &area, back);
    DeleteObject(back);
    SetBkMode(dc, TRANSPARENT);
    const auto& tiles = feed_->tiles();
    const int width = area.right - area.left, height = area.bottom - area.top;
    if (tiles.empty()) {
        HGDIOBJ old = SelectObject(dc, big_);
        SetTextColor(dc, RGB(255, 255, 255));
        RECT r = area;
        DrawTextW(dc, feed_->finished() ? L"The station has stopped" : L"Press Start", -1, &r,
                  DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        SelectObject(dc, old);
        return;
    }
    const HGDIOBJ before = GetCurrentObject(dc, OBJ_FONT);
    const Measure measure = measureIn(dc);
    for (size_t i = 0; i < tiles.size(); ++i) {
        const Box b = TileBox(static_cast<int>(tiles.size()), static_cast<int>(i), width, height);
        const RECT r{static_cast<LONG>(b.x), static_cast<LONG>(b.y), static_cast<LONG>(b.right()),
                     static_cast<LONG>(b.bottom())};
        const Tile& t = tiles[i];
        const TileText text = TextOf(t);
        const bool next = static_cast<int>(i) == feed_->nextPort();
        HBRUSH brush = CreateSolidBrush(rgb(text.background));
        HGDIOBJ oldBrush = SelectObject(dc, brush);
        HPEN pen = next ? CreatePen(PS_SOLID, std::max(4, static_cast<int>(b.h / 22)), RGB(255, 255, 255))
                        : static_cast<HPEN>(GetStockObject(NULL_PEN));
        HGDIOBJ oldPen = SelectObject(dc, pen);
        RoundRect(dc, r.left, r.top, r.right, r.bottom, 12, 12);
        SelectObject(dc, oldPen);
        SelectObject(dc, oldBrush);
        DeleteObject(brush);
        if (next) DeleteObject(pen);
        SetTextColor(dc, rgb(text.ink));
        const TileLayout layout = LayOutTile(text, next, t.progress(), b, measure);
        for (const TextLine& l : layout.lines) {
            SelectObject(dc, tileFont(l.px, l.bold));
            RECT box{static_cast<LONG>(l.box.x), static_cast<LONG>(l.box.y), static_cast<LONG>(std::ceil(l.box.right())),
                     static_cast<LONG>(std::ceil(l.box.bottom()))};
            const std::wstring ws = widen(l.text);
            DrawTextW(dc, ws.c_str(), -1, &box,
                      (l.right ? DT_RIGHT : DT_LEFT) | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP);
        }
        if (layout.bar) {
            const RECT bar{static_cast<LONG>(layout.bar->x), static_cast<LONG>(layout.bar->y),
                           static_cast<LONG>(layout.bar->right()), static_cast<LONG>(layout.bar->bottom())};
            HBRUSH ink = CreateSolidBrush(rgb(text.ink));
            FrameRect(dc, &bar, ink);
            RECT done = bar;
            done.right = bar.left + static_cast<LONG>((bar.right - bar.left) * t.progress().value_or(0));
            FillRect(dc, &done, ink);
            DeleteObject(ink);
        }
    }
    SelectObject(dc, before);
}

Measure StationWin32::measureIn(HDC dc) {
    return [this, dc](const std::string& text, int px, bool bold) {
        SelectObject(dc, tileFont(px, bold));
        const std::wstring ws = widen(text);
        SIZE extent{};
        GetTextExtentPoint32W(dc, ws.c_str(), static_cast<int>(ws.size()), &extent);
        return static_cast<double>(extent.cx);
    };
}

TileLayout StationWin32::tileLayout(size_t i) {
    const auto& tiles = feed_->tiles();
    const int width = tiles_.right - tiles_.left, height = tiles_.bottom - tiles_.top;
    HDC dc = GetDC(hwnd_);
    const HGDIOBJ before = GetCurrentObject(dc, OBJ_FONT);
    const TileLayout l = LayOutTile(TextOf(tiles[i]), static_cast<int>(i) == feed_->nextPort(), tiles[i].progress(),
                                    TileBox(static_cast<int>(tiles.size()), static_cast<int>(i), width, height),
                                    measureIn(dc));
    SelectObject(dc, before);
    ReleaseDC(hwnd_, dc);
    return l;
}

HFONT StationWin32::tileFont(int px, bool bold) {
    HFONT& f = tileFonts_[{px, bold}];
    if (!f) f = font(px, bold);
    return f;
}

// The figures, a figure never broken over two lines; the pool's in red when it runs low.
void StationWin32::drawFigures(const DRAWITEMSTRUCT& item) {
    HDC dc = item.hDC;
    const RECT area = item.rcItem;
    FillRect(dc, &area, GetSysColorBrush(COLOR_BTNFACE));
    SetBkMode(dc, TRANSPARENT);
    // In the big font where the figures fit the lines there are room for,
    // else in a smaller one.
    HGDIOBJ old = GetCurrentObject(dc, OBJ_FONT);
    std::vector<std::vector<size_t>> rows;
    std::vector<int> widths;
    SIZE space{};
    int lineHeight = 0;
    for (HFONT f : {big_, mid_, small_}) {
        SelectObject(dc, f);
        TEXTMETRICW tm{};
        GetTextMetricsW(dc, &tm);
        GetTextExtentPoint32W(dc, L"   ", 3, &space);
        lineHeight = tm.tmHeight + tm.tmExternalLeading;
        const int lines = std::max(1, static_cast<int>((area.bottom - area.top) / std::max(1, lineHeight)));
        rows.assign(1, {});
        widths.clear();
        int x = 0;
        for (size_t i = 0; i < figures_.size(); ++i) {
            const std::wstring ws = widen(figures_[i].text);
            SIZE e{};
            GetTextExtentPoint32W(dc, ws.c_str(), static_cast<int>(ws.size()), &e);
            widths.push_back(e.cx);
            if (x > 0 && x + e.cx > area.right - area.left) rows.emplace_back(), x = 0;
            rows.back().push_back(i);
            x += e.cx + space.cx;
        }
        if (static_cast<int>(rows.size()) <= lines) break;
    }
    int x = 0;
    int y = area.top + ((area.bottom - area.top) - static_cast<int>(rows.size()) * lineHeight) / 2;
    for (const auto& row : rows) {
        x = area.left;
        for (size_t i : row) {
            SetTextColor(dc, figures_[i].alert ? RGB(0xb0, 0, 0) : GetSysColor(COLOR_BTNTEXT));
            const std::wstring ws = widen(figures_[i].text);
            TextOutW(dc, x, y, ws.c_str(), static_cast<int>(ws.size()));
            x += widths[i] + space.cx;
        }
        y += lineHeight;
    }
    SelectObject(dc, old);
}

// A child window over each tile, with an empty region: it neither paints
// nor takes the mouse, and its text says what the tile shows.
void StationWin32::placeTileWindows() {
    if (!hwnd_) return;
    const auto& tiles = feed_->tiles();
    while (tileWindows_.size() > tiles.size()) DestroyWindow(tileWindows_.back()), tileWindows_.pop_back();
    while (tileWindows_.size() < tiles.size()) {
        HWND w = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_NOPREFIX, 0, 0, 10, 10, hwnd_,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
        SetWindowSubclass(w, &StationWin32::tileProc, 1, 0);
        SetWindowRgn(w, CreateRectRgn(0, 0, 0, 0), FALSE);
        tileWindows_.push_back(w);
    }
    const int width = tiles_.right - tiles_.left, height = tiles_.bottom - tiles_.top;
    const int tools = tips_ ? static_cast<int>(SendMessageW(tips_, TTM_GETTOOLCOUNT, 0, 0)) : 0;
    for (size_t i = 0; i < std::max(tiles.size(), static_cast<size_t>(tools)); ++i) {
        TOOLINFOW tip{};
        tip.cbSize = TTTOOLINFOW_V2_SIZE;
        tip.uFlags = TTF_SUBCLASS;
        tip.hwnd = hwnd_;
        tip.uId = i + 1;
        if (i >= tiles.size()) {
            SendMessageW(tips_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tip));
            continue;
        }
        const Box b = TileBox(static_cast<int>(tiles.size()), static_cast<int>(i), width, height);
        tip.rect = RECT{tiles_.left + static_cast<LONG>(b.x), tiles_.top + static_cast<LONG>(b.y),
                        tiles_.left + static_cast<LONG>(b.right()), tiles_.top + static_cast<LONG>(b.bottom())};
        MoveWindow(tileWindows_[i], tip.rect.left, tip.rect.top, tip.rect.right - tip.rect.left,
                   tip.rect.bottom - tip.rect.top, FALSE);
        const TileText text = TextOf(tiles[i]);
        const std::string description = TileDescription(text);
        const std::string said = TileName(text, static_cast<int>(i) == feed_->nextPort()) +
                                 (description.empty() ? "" : ". " + description);
        setText(tileWindows_[i], said);
        if (!tips_) continue;
        std::wstring ws = widen(said);
        tip.lpszText = ws.data();
        if (static_cast<int>(i) >= tools) {
            SendMessageW(tips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tip));
        } else {
            SendMessageW(tips_, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&tip));
            SendMessageW(tips_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tip));
        }
    }
}

void StationWin32::refresh() {
    if (!hwnd_) return;
    // Nothing new and the figures' second not turned: nothing to draw.
    const long second = static_cast<long>(GetTickCount() / 1000);
    const long state = (running() ? 1 : 0) + (locked_ ? 2 : 0) + (run_ ? run_->stopRequests() * 4 : 0) +
                       wait_.secondsLeft() * 1024;
    if (feed_->version() == seenVersion_ && second == seenSecond_ && state == seenState_) return;
    const bool tilesChanged = feed_->version() != seenVersion_;
    seenVersion_ = feed_->version();
    seenSecond_ = second;
    seenState_ = state;
    const bool on = running();
    EnableWindow(start_, !on);
    EnableWindow(stop_, on && run_->stopRequests() == 0);
    SetWindowTextW(lock_, locked_ ? L"Unlock..." : L"Lock");
    SetWindowTextW(lockState_, locked_ ? L"LOCKED" : L"");
    noticeChanged();
    const ShiftFigures f = feed_->shift(setup_.target, setup_.poolLow);
    figures_ = ShiftFiguresOf(f);
    if (textOf(shift_) != ShiftLine(f)) {
        setText(shift_, ShiftLine(f));
        InvalidateRect(shift_, nullptr, TRUE);
    }
    setText(refusals_, RefusalsText(*feed_, 40));
    setText(job_, JobHeader(*feed_));
    setText(next_, NextLine(*feed_));
    const std::string next = NextLine(*feed_);
    setText(hwnd_, next.empty() ? "Vesk station" : "Vesk station - " + next);
    const Notice& n = feed_->notice();
    notice_ = n.refusal ? "REFUSED: " + n.text : n.text;
    refusal_ = n.refusal;
    if (feed_->finished() && !feed_->endText().empty()) {
        notice_ = "The station stopped: " + feed_->endText();
        refusal_ = false;
    }
    // The wait after a wrong password comes first, counted down.
    if (const std::string wait = wait_.text(); !wait.empty()) {
        notice_ = notice_.empty() ? wait : wait + "\n" + notice_;
        refusal_ = true;
    }
    // A notice of more lines than its place has moves the tiles' bottom up (and back).
    if (noticeLines() != noticeLines_) layout();
    setText(noticeLabel_, notice_);
    if (tilesChanged) {
        placeTileWindows();
        InvalidateRect(hwnd_, &tiles_, FALSE);
    }
}

// Compares first, because setting the same text again would repaint the control and make it
// flicker as refresh() comes round each second.
void StationWin32::setText(HWND w, const std::string& text) {
    if (textOf(w) != text) SetWindowTextW(w, widen(text).c_str());
}

void StationWin32::alert() {
    MessageBeep(MB_ICONEXCLAMATION);
    ++alerts_;
}

void StationWin32::noticeChanged() {
    if (feed_->notice().number == lastNotice_) return;
    if (feed_->notice().refusal) alert();
    lastNotice_ = feed_->notice().number;
}

void StationWin32::refusedWhileAsking(const char* window) {
    // What was typed is never shown: it may be a wrong password. A message
    // box here would take the next scan too.
    feed_->refuse(std::string("not the engineer's password, or a code scanned while the ") + window +
                      " window was open: an engineer unlocks again; scan the code again",
                  "(not shown)", std::string("typed into the ") + window + " window");
    refresh();
}

void StationWin32::replay(const std::vector<std::string>& lines) {
    for (const auto& l : lines) feed_->line(l);
    seenVersion_ = -1;
    refresh();
}

void StationWin32::poll() {
    if (!run_) return refresh();
    const bool was = run_->running();
    run_->poll(*feed_);
    refresh();
    if (was && !run_->running() && closeWhenDone_ && hwnd_) DestroyWindow(hwnd_);
}

void StationWin32::scanned() {
    const std::string code = textOf(scan_);
    SetWindowTextW(scan_, L"");
    if (!running()) {
        feed_->refuse("Not running: press Start first (the code " + code + " was not taken)", code,
                      "the station was not running");
    } else {
        feed_->sent(code);
        run_->send(code);
    }
    refresh();
}

void StationWin32::command(int id) {
    if (id == kStart) {
        std::string why;
        if (!start(&why) && !why.empty()) MessageBoxW(hwnd_, widen(why).c_str(), L"Station", MB_OK | MB_ICONWARNING);
    } else if (id == kStop) {
        stop();
    } else if (id == kLock) {
        if (!locked_) {
            lock();
        } else {
            askPassword("Unlock");
        }
    }
    // A click never keeps the focus from the scan field.
    if (hwnd_) SetFocus(scan_);
}

// Starting a station that already runs counts as success and changes nothing. On failure `why`
// tells the caller what to show.
bool StationWin32::start(std::string* why) {
    if (running()) return true;
    if (!StartStation(setup_, locked_, &image_, &feed_, &run_, why)) return false;
    // A new feed counts its version from 0 again and could match the last one drawn; -1 matches
    // none, so the refresh below always draws.
    seenVersion_ = -1;
    refresh();
    return true;
}

void StationWin32::stop() {
    if (run_ && run_->running()) {
        run_->stop();
        feed_->stopping();
    }
    refresh();
}

void StationWin32::lock() {
    // LockStation() sets locked_ itself; an empty answer means that it did.
    if (const std::string why = LockStation(setup_, &locked_); !why.empty())
        MessageBoxW(hwnd_, widen(why).c_str(), L"Lock", MB_OK | MB_ICONWARNING);
    refresh();
}

bool StationWin32::unlock(const std::string& typed) {
    const bool ok = UnlockStation(setup_, typed, &locked_, &wait_) == Unlocked::Yes;
    seenState_ = -1;
    refresh();
    return ok;
}

bool StationWin32::askPassword(const char* title) {
    if (!locked_) return true;
    // While the wait runs no password is taken: the window does not open.
    if (wait_.secondsLeft() > 0) {
        alert();
        seenState_ = -1;
        refresh();
        return false;
    }
    std::string typed;
    if (!AskPasswordWin32(hwnd_, title, &typed)) return false;
    if (unlock(typed)) return true;
    refusedWhileAsking(title);
    return false;
}

bool StationWin32::askClose() {
    if (locked_ && !askPassword("Unlock to close")) return false;
    if (!running()) return true;
    const int busy = feed_->inProgress();
    const std::string question =
        busy > 0 ? std::to_string(busy) + (busy == 1 ? " board is" : " boards are") + " being programmed. Stop the station once " +
                       (busy == 1 ? "it is" : "they are") + " done, and close?"
                 : "The station is running. Stop it and close?";
    if (MessageBoxW(hwnd_, widen(question).c_str(), L"Close the station", MB_YESNO | MB_ICONQUESTION) != IDYES)
        return false;
    closeWhenDone_ = true;
    stop();
    return false;
}

// Asks in a modal box with a loop of its own. *typed is written on OK alone; Cancel, Escape and
// closing the box return false and leave it untouched.
bool AskPasswordWin32(HWND owner, const std::string& title, std::string* typed) {
    registerClasses();
    HINSTANCE inst = GetModuleHandleW(nullptr);
    const int d = dpi();
    HWND box = CreateWindowExW(WS_EX_DLGMODALFRAME, kPasswordClass, widen(title).c_str(),
                               WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT,
                               MulDiv(360, d, 96), MulDiv(150, d, 96), owner, nullptr, inst, nullptr);
    HFONT f = font(MulDiv(10, d, 72), false);
    auto child = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int id, int x, int y, int w, int h) {
        HWND c = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, MulDiv(x, d, 96), MulDiv(y, d, 96),
                                 MulDiv(w, d, 96), MulDiv(h, d, 96), box,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), inst, nullptr);
        SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(f), TRUE);
        return c;
    };
    child(L"STATIC", L"The engineer's password:", 0, 0, 12, 10, 320, 20);
    // The loop below knows the edit by this 200 and the label by its 0, and takes any other child
    // clicked as the answer, so a new control needs a thought there.
    HWND edit = child(L"EDIT", L"", WS_BORDER | WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL, 200, 12, 34, 320, 26);
    child(L"BUTTON", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK, 152, 72, 80, 28);
    child(L"BUTTON", L"Cancel", WS_TABSTOP | BS_PUSHBUTTON, IDCANCEL, 240, 72, 80, 28);
    if (owner) EnableWindow(owner, FALSE);
    SetFocus(edit);
    int answer = 0;
    MSG m;
    // An answer of 0 means none yet. IsWindow ends the loop when the box is closed from its
    // caption, as the default procedure then destroys it.
    while (answer == 0 && IsWindow(box) && GetMessageW(&m, nullptr, 0, 0) > 0) {
        if (m.message == WM_KEYDOWN && m.wParam == VK_RETURN && (m.hwnd == edit || GetParent(m.hwnd) == box)) answer = IDOK;
        else if (m.message == WM_KEYDOWN && m.wParam == VK_ESCAPE) answer = IDCANCEL;
        else if (m.message == WM_LBUTTONUP && GetParent(m.hwnd) == box && GetDlgCtrlID(m.hwnd) != 200 &&
                 GetDlgCtrlID(m.hwnd) != 0) {
            // The button gets its release first, so it finishes its press before its id becomes
            // the answer.
            DispatchMessageW(&m);
            answer = GetDlgCtrlID(m.hwnd);
        } else if (!IsDialogMessageW(box, &m)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
    }
    // Read while the edit still exists, before the box is destroyed.
    if (answer == IDOK) *typed = textOf(edit);
    // The owner is enabled before the box goes; otherwise Windows would find it disabled and
    // activate some other window.
    if (owner) EnableWindow(owner, TRUE);
    if (IsWindow(box)) DestroyWindow(box);
    DeleteObject(f);
    if (owner) SetForegroundWindow(owner);
    return answer == IDOK;
}

// Returns 2 when the settings cannot be read and 0 once the window has gone.
int RunStationWin32(const std::vector<std::string>& args) {
    StationSetup setup;
    std::string why;
    if (!StationSetupFrom(args, &setup, &why)) {
        MessageBoxW(nullptr, widen(why).c_str(), L"Station", MB_OK | MB_ICONERROR);
        return 2;
    }
    StationWin32 view(setup);
    // The whole work area (as maximized, also where nothing maximizes it).
    RECT work;
    if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0))
        SetWindowPos(view.window(), nullptr, work.left, work.top, work.right - work.left, work.bottom - work.top,
                     SWP_NOZORDER);
    ShowWindow(view.window(), SW_SHOWMAXIMIZED);
    // A failed start leaves the window open, so the person can read why and press Start again.
    if (!view.start(&why) && !why.empty()) MessageBoxW(view.window(), widen(why).c_str(), L"Station", MB_OK | MB_ICONERROR);
    MSG m;
    // The window's procedure posts no quit message when destroyed, so the loop has to look for the
    // window itself.
    while (IsWindow(view.window()) && GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}

void OpenStationWin32FromPanel() {
    StationSetup setup;
    std::string why;
    if (!StationSetupFrom({}, &setup, &why)) {
        MessageBoxW(nullptr, widen(why).c_str(), L"Station", MB_OK | MB_ICONERROR);
        return;
    }
    // Lives as long as the program: the panel's own loop runs it.
    static std::unique_ptr<StationWin32> view;
    // A second request brings the open window forward instead of making another station.
    if (view && IsWindow(view->window())) {
        SetForegroundWindow(view->window());
        return;
    }
    // Replaces the object of a window closed earlier. This view is shown but not started; it waits
    // for Start.
    view = std::make_unique<StationWin32>(setup);
    ShowWindow(view->window(), SW_SHOW);
}

}  // namespace app
