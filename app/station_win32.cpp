/*
 * Shows one station in a Win32 window and carries the operator's clicks and scanned codes to it. A
 * timer calls poll(), which reads the child's output into feed_, sounds an alert for a new refusal
 * and ends in refresh(); refresh() brings labels and buttons up to date and invalidates the tiles'
 * area, which WM_PAINT draws through paint(). Scans go the other way, from the subclassed edit
 * field through scanned() to the feed and the run. The window can go before its object does:
 * WM_DESTROY clears hwnd_, and code that may run later tests it. The password box runs its own
 * message loop, so the timer keeps reading the station while that box is open.
 */
#include "app/station_win32.h"

#include <commctrl.h>

#include <algorithm>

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

// The feed exists from the start, so painting and refreshing can read feed_ without a test; run_
// stays empty until start(). The fonts are made before the controls that are given them. MulDiv
// turns points into pixels: 18 points at 96 dots an inch are 24 pixels.
StationWin32::StationWin32(StationSetup setup) : setup_(std::move(setup)), feed_(std::make_unique<StationFeed>()) {
    registerClasses();
    const int d = dpi();
    big_ = font(MulDiv(18, d, 72), true);
    huge_ = font(MulDiv(26, d, 72), true);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    // Never larger than the screen's work area, whatever the scaling.
    RECT work{0, 0, MulDiv(1280, d, 96), MulDiv(800, d, 96)};
    // If this call fails, the rectangle keeps the default size set above, and the limits below
    // then change nothing.
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    hwnd_ = CreateWindowExW(0, kClass, L"Vesk station", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, work.left, work.top,
                            std::min<int>(MulDiv(1280, d, 96), work.right - work.left),
                            std::min<int>(MulDiv(800, d, 96), work.bottom - work.top), nullptr, nullptr, inst, nullptr);
    // The object's pointer goes in before the procedure that looks it up, so from its first
    // message proc() finds the view.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&StationWin32::proc));
    // Controls are created at a token size, since layout() places them all. For a child window the
    // menu parameter carries its id.
    auto child = [&](const wchar_t* cls, const wchar_t* text, DWORD style, int id, HFONT f) {
        HWND w = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, hwnd_,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), inst, nullptr);
        SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(f), TRUE);
        return w;
    };
    start_ = child(L"BUTTON", L"Start", BS_PUSHBUTTON, kStart, big_);
    stop_ = child(L"BUTTON", L"Stop", BS_PUSHBUTTON, kStop, big_);
    lock_ = child(L"BUTTON", L"Lock", BS_PUSHBUTTON, kLock, big_);
    shift_ = child(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, 0, big_);  // a second line where the width runs out
    lockState_ = child(L"STATIC", L"", SS_RIGHT | SS_NOPREFIX, 0, big_);
    next_ = child(L"STATIC", L"", SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0, huge_);
    noticeLabel_ = child(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, 0, big_);
    scanLabel_ = child(L"STATIC", L"Scan", SS_LEFT, 0, huge_);
    scan_ = child(L"EDIT", L"", WS_BORDER | ES_AUTOHSCROLL, kScan, huge_);
    // TRUE keeps the hint visible while the field has the focus, which it has nearly all the time
    // here.
    SendMessageW(scan_, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(L"scan a board's code (or @N for port N)"));
    SetWindowSubclass(scan_, &StationWin32::scanProc, 1, reinterpret_cast<DWORD_PTR>(this));
    SetTimer(hwnd_, kTimer, 50, nullptr);
    // layout() and refresh() use the controls' handles, so both come after the last control is
    // made.
    layout();
    refresh();
}

// The lock's refusal of panel jobs applies to the whole program, so a view that goes while locked
// must lift it. The run goes next, then the window, and the fonts last, once the controls that
// used them are destroyed.
StationWin32::~StationWin32() {
    if (locked_) NoteStationLocked(false);
    run_.reset();
    if (hwnd_) {
        KillTimer(hwnd_, kTimer);
        RemoveWindowSubclass(scan_, &StationWin32::scanProc, 1);
        // With the pointer cleared, the messages DestroyWindow sends go to the default procedure
        // instead of into a half-destroyed object.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
    DeleteObject(big_);
    DeleteObject(huge_);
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

LRESULT StationWin32::handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_SIZE: layout(); return 0;
        case WM_TIMER: poll(); return 0;
        case WM_ACTIVATE:
            // The focus goes back to the scan field whenever the window becomes active, so a code
            // lands there without a click first.
            if (LOWORD(wp) != WA_INACTIVE) SetFocus(scan_);
            return 0;
        case WM_SETFOCUS: SetFocus(scan_); return 0;
        case WM_COMMAND:
            // The edit field sends WM_COMMAND too, with its own codes in the high word; this test
            // keeps them out of command().
            if (HIWORD(wp) == BN_CLICKED) command(LOWORD(wp));
            return 0;
        case WM_CTLCOLORSTATIC: {
            HDC dc = reinterpret_cast<HDC>(wp);
            HWND w = reinterpret_cast<HWND>(lp);
            SetBkMode(dc, TRANSPARENT);
            // Red marks a low address pool, a refusal and the locked state. The flags are read
            // when a label paints, so they must be set before its text changes.
            const bool red = (w == shift_ && poolLow_) || (w == noticeLabel_ && refusal_) || w == lockState_;
            SetTextColor(dc, red ? RGB(0xb0, 0, 0) : GetSysColor(COLOR_BTNTEXT));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        }
        case WM_ERASEBKGND: {
            // The tiles' area is painted whole by WM_PAINT: erasing it first would flicker.
            RECT r;
            GetClientRect(hwnd_, &r);
            HRGN all = CreateRectRgnIndirect(&r), tiles = CreateRectRgnIndirect(&tiles_);
            // Takes the tiles' rectangle out of the client area, so only the surroundings are
            // filled. Returning 1 tells Windows that the erasing is done.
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
                // The bitmap's corner is the tiles' corner, so paint() works from 0,0 and the copy
                // below moves the result into place.
                paint(mem, RECT{0, 0, w, h});
                BitBlt(dc, tiles_.left, tiles_.top, w, h, mem, 0, 0, SRCCOPY);
                // A bitmap cannot be deleted while selected, so the old one goes back first.
                SelectObject(mem, old);
                DeleteObject(bmp);
                DeleteDC(mem);
            }
            EndPaint(hwnd_, &ps);
            return 0;
        }
        case WM_CLOSE:
            // While the station runs, askClose() returns false even after a yes; poll() then
            // destroys the window once the run has ended.
            if (askClose()) DestroyWindow(hwnd_);
            return 0;
        case WM_DESTROY:
            hwnd_ = nullptr;
            return 0;
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

// Places rows from the top and from the bottom and gives the tiles what is left between. At 96
// dots an inch and a client height of 800, the scan field starts at 740, the notice at 652 and the
// next line at 600, which leaves the tiles 96 to 592.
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
    // The figures take the width between Stop and the lock's label. At a width of 1280 they start
    // at 244 and are 782 wide, ending at 1026, one padding before the label at 1034.
    MoveWindow(shift_, x, pad, std::max(10, width - x - 3 * pad - button - MulDiv(120, d, 96)), topH, TRUE);
    const int scanTop = c.bottom - pad - bigRow;
    SIZE extent{};
    HDC dc = GetDC(scanLabel_);
    HGDIOBJ old = SelectObject(dc, huge_);
    // Measured in the label's own font, so the field starts after the word at any scaling; the
    // trailing space adds some room.
    GetTextExtentPoint32W(dc, L"Scan ", 5, &extent);
    SelectObject(dc, old);
    ReleaseDC(scanLabel_, dc);
    const int label = extent.cx + pad;
    MoveWindow(scanLabel_, pad, scanTop + MulDiv(6, d, 96), label, bigRow, TRUE);
    MoveWindow(scan_, pad + label, scanTop, std::max(10, width - 2 * pad - label), bigRow, TRUE);
    const int noticeTop = scanTop - pad - 2 * rowH;
    MoveWindow(noticeLabel_, pad, noticeTop, std::max(10, width - 2 * pad), 2 * rowH, TRUE);
    const int nextTop = noticeTop - bigRow;
    MoveWindow(next_, pad, nextTop, std::max(10, width - 2 * pad), bigRow, TRUE);
    // The lower limit keeps the area at least 10 pixels high in a very low window, so it never
    // turns upside down.
    tiles_ = RECT{pad, 2 * pad + topH, c.right - pad, std::max<LONG>(2 * pad + topH + 10, nextTop - pad)};
    InvalidateRect(hwnd_, nullptr, TRUE);
}

// Draws into the given context. The tiles' positions are counted from 0,0, so the area must start
// there, as the bitmap of WM_PAINT does.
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
    const GridShape g = GridFor(static_cast<int>(tiles.size()), width, height);
    const int gap = std::max(4, width / 200);
    // Widths stay fractional and each edge is cut to a whole pixel by itself, so rounding does not
    // add up along a row. With a width of 1264 and 4 columns the gap is 6 and a tile 308.5 wide;
    // the second starts at 320.
    const double w = (width - gap * (g.columns + 1)) / static_cast<double>(g.columns);
    const double h = (height - gap * (g.rows + 1)) / static_cast<double>(g.rows);
    for (size_t i = 0; i < tiles.size(); ++i) {
        const int col = static_cast<int>(i) % g.columns, row = static_cast<int>(i) / g.columns;
        const RECT r{static_cast<LONG>(gap + col * (w + gap)), static_cast<LONG>(gap + row * (h + gap)),
                     static_cast<LONG>(gap + col * (w + gap) + w), static_cast<LONG>(gap + row * (h + gap) + h)};
        const Tile& t = tiles[i];
        const TileText text = TextOf(t);
        // Before a next port is known nextPort() is -1, which matches no tile.
        const bool next = static_cast<int>(i) == feed_->nextPort();
        HBRUSH brush = CreateSolidBrush(rgb(text.background));
        HGDIOBJ oldBrush = SelectObject(dc, brush);
        // The next tile gets a white outline of its own pen. The others use a stock pen, which is
        // why just the first kind is deleted below.
        HPEN pen = next ? CreatePen(PS_SOLID, std::max(4, static_cast<int>(h / 22)), RGB(255, 255, 255))
                        : static_cast<HPEN>(GetStockObject(NULL_PEN));
        HGDIOBJ oldPen = SelectObject(dc, pen);
        RoundRect(dc, r.left, r.top, r.right, r.bottom, 12, 12);
        SelectObject(dc, oldPen);
        SelectObject(dc, oldBrush);
        DeleteObject(brush);
        if (next) DeleteObject(pen);
        // All text in a tile scales with this unit. The lines, warning included, take 7.8 units
        // and the top margin about 0.3, so they fit in the 8.5 allowed for unless the floor of 6
        // applies. A tile 308 by 200 gives 23.5, set by its height.
        const double unit = std::max(6.0, std::min(h / 8.5, w / 11));
        const int pad = static_cast<int>(unit * 0.45);
        SetTextColor(dc, rgb(text.ink));
        RECT line{r.left + pad, r.top + static_cast<LONG>(pad * 0.6), r.right - pad, 0};
        // Sets the bottom of the current line but leaves its top alone: the caller moves down.
        // This lets the title and NEXT share one line.
        auto draw = [&](const std::string& s, double size, bool bold, double lineHeight, UINT align = DT_LEFT) {
            line.bottom = line.top + static_cast<LONG>(lineHeight);
            int px = static_cast<int>(size);
            HFONT f = font(px, bold);
            HGDIOBJ old = SelectObject(dc, f);
            const std::wstring ws = widen(s);
            // A line shrinks to fit its tile rather than lose letters (the big
            // word as far as it must, the rest to two thirds, then "...").
            const int least = bold ? 8 : std::max(8, px * 2 / 3);
            SIZE extent{};
            while (px > least && GetTextExtentPoint32W(dc, ws.c_str(), static_cast<int>(ws.size()), &extent) &&
                   extent.cx > line.right - line.left) {
                px = std::max(least, px * 9 / 10);
                // The font must be out of the context before it is deleted, so the old one is
                // selected back before each new try.
                SelectObject(dc, old);
                DeleteObject(f);
                f = font(px, bold);
                old = SelectObject(dc, f);
            }
            RECT box = line;
            DrawTextW(dc, ws.c_str(), -1, &box, align | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
            SelectObject(dc, old);
            DeleteObject(f);
        };
        draw(text.title, unit, true, unit * 1.2);
        if (next) draw("NEXT", unit, true, unit * 1.2, DT_RIGHT);
        line.top = line.bottom;
        draw(text.word, unit * 1.9, true, unit * 2.2);
        line.top = line.bottom;
        draw(text.detail, unit * 0.85, false, unit * 1.1);
        // An empty text still takes its line, so the warning stays at the same height in each
        // tile.
        for (const auto& l : {text.board, text.when}) {
            line.top = line.bottom;
            draw(l, unit * 0.8, false, unit * 1.1);
        }
        if (!text.warning.empty()) {
            line.top = line.bottom;
            draw("! " + text.warning, unit * 0.8, true, unit * 1.1);
        }
        if (const auto progress = t.progress()) {
            const RECT bar{r.left + pad, r.bottom - pad - static_cast<LONG>(unit * 0.5), r.right - pad, r.bottom - pad};
            HBRUSH ink = CreateSolidBrush(rgb(text.ink));
            FrameRect(dc, &bar, ink);
            RECT done = bar;
            // The filled part is the fraction of the bar's width: 0.25 of a bar of 200 pixels
            // fills 50.
            done.right = bar.left + static_cast<LONG>((bar.right - bar.left) * *progress);
            FillRect(dc, &done, ink);
            DeleteObject(ink);
        }
    }
}

void StationWin32::refresh() {
    if (!hwnd_) return;
    // Nothing new and the figures' second not turned: nothing to draw.
    const long second = static_cast<long>(GetTickCount() / 1000);
    // Packs what the feed's version does not show into one number: running adds 1, locked adds 2
    // and each stop request adds 4, so a locked, running station asked once to stop gives 7. A
    // change in any of them gets past the test below.
    const long state = (running() ? 1 : 0) + (locked_ ? 2 : 0) + (run_ ? run_->stopRequests() * 4 : 0);
    if (feed_->version() == seenVersion_ && second == seenSecond_ && state == seenState_) return;
    // Must be read before seenVersion_ is overwritten, or the tiles would never be redrawn.
    const bool tilesChanged = feed_->version() != seenVersion_;
    seenVersion_ = feed_->version();
    seenSecond_ = second;
    seenState_ = state;
    const bool on = running();
    EnableWindow(start_, !on);
    // run_ is used on the strength of `on` alone, so running() must be false while there is no
    // run. The button goes grey after the first request.
    EnableWindow(stop_, on && run_->stopRequests() == 0);
    SetWindowTextW(lock_, locked_ ? L"Unlock..." : L"Lock");
    SetWindowTextW(lockState_, locked_ ? L"LOCKED" : L"");
    const ShiftFigures f = feed_->shift(setup_.target, setup_.poolLow);
    // Set before the label's text, since the repaint that the new text causes picks its colour
    // from this flag.
    poolLow_ = f.poolLow;
    setText(shift_, ShiftLine(f));
    setText(next_, NextLine(*feed_));
    const std::string next = NextLine(*feed_);
    setText(hwnd_, next.empty() ? "Vesk station" : "Vesk station - " + next);
    const Notice& n = feed_->notice();
    // Number 0 means the feed has said nothing yet; notice_ then keeps its text, such as the one
    // scanned() writes before the first start.
    if (n.number > 0) {
        notice_ = n.refusal ? "REFUSED: " + n.text : n.text;
        refusal_ = n.refusal;
    }
    // Comes after the notice on purpose: once the station has ended, its result replaces the last
    // notice.
    if (feed_->finished() && !feed_->endText().empty()) {
        notice_ = "The station stopped: " + feed_->endText();
        refusal_ = false;
    }
    setText(noticeLabel_, notice_);
    // FALSE asks for no erasing, as WM_PAINT covers this whole rectangle.
    if (tilesChanged) InvalidateRect(hwnd_, &tiles_, FALSE);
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

// One timer tick. It does nothing before the first start, as there is no run to read.
void StationWin32::poll() {
    if (!run_) return;
    // Kept from before the read, so that the tick in which the station ends can be told from the
    // later ones.
    const bool was = run_->running();
    run_->poll(*feed_);
    if (feed_->notice().number != lastNotice_) {
        if (feed_->notice().refusal) alert();
        lastNotice_ = feed_->notice().number;
    }
    refresh();
    // Finishes a close that askClose() put off. It stands last because WM_DESTROY clears hwnd_
    // during the call.
    if (was && !run_->running() && closeWhenDone_ && hwnd_) DestroyWindow(hwnd_);
}

// The field is emptied whether or not the code is taken, so the next scan never joins on to this
// one.
void StationWin32::scanned() {
    const std::string code = textOf(scan_);
    SetWindowTextW(scan_, L"");
    if (!running()) {
        alert();
        notice_ = "Not running: press Start first (the code " + code + " was not taken)";
        refusal_ = true;
        // Written straight to the label: before the first start poll() returns early, so no
        // refresh() would show it.
        SetWindowTextW(noticeLabel_, widen(notice_).c_str());
        return;
    }
    feed_->sent(code);
    run_->send(code);
}

void StationWin32::command(int id) {
    if (id == kStart) {
        std::string why;
        // An empty reason means that the person cancelled, which needs no message.
        if (!start(&why) && !why.empty()) MessageBoxW(hwnd_, widen(why).c_str(), L"Station", MB_OK | MB_ICONWARNING);
    } else if (id == kStop) {
        stop();
    } else if (id == kLock) {
        if (!locked_) {
            lock();
        } else {
            std::string typed;
            // Cancelling the box says nothing; the message is for a password that was typed and
            // did not match.
            if (AskPasswordWin32(hwnd_, "Unlock", &typed) && !unlock(typed))
                MessageBoxW(hwnd_, L"That is not the engineer's password.", L"Unlock", MB_OK | MB_ICONWARNING);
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
    if (run_) run_->stop();
    // Refreshes at once, so that Stop goes grey without waiting for the timer.
    refresh();
}

void StationWin32::lock() {
    // LockStation() sets locked_ itself; an empty answer means that it did.
    if (const std::string why = LockStation(setup_, &locked_); !why.empty())
        MessageBoxW(hwnd_, widen(why).c_str(), L"Lock", MB_OK | MB_ICONWARNING);
    refresh();
}

bool StationWin32::unlock(const std::string& typed) {
    const bool ok = UnlockStation(setup_, typed, &locked_);
    refresh();
    return ok;
}

// True means that the caller may destroy the window now. A locked view asks for the password
// first, and a running station gives false either way: on a no it stays as it is, on a yes it is
// stopped and the window goes later.
bool StationWin32::askClose() {
    if (locked_) {
        std::string typed;
        if (!AskPasswordWin32(hwnd_, "Unlock to close", &typed) || !unlock(typed)) return false;
    }
    if (!running()) return true;
    // With 1 board the question reads "1 board is being programmed. Stop the station once it is
    // done, and close?"; with 0 it asks just about the running station.
    const int busy = feed_->inProgress();
    const std::string question =
        busy > 0 ? std::to_string(busy) + (busy == 1 ? " board is" : " boards are") + " being programmed. Stop the station once " +
                       (busy == 1 ? "it is" : "they are") + " done, and close?"
                 : "The station is running. Stop it and close?";
    if (MessageBoxW(hwnd_, widen(question).c_str(), L"Close the station", MB_YESNO | MB_ICONQUESTION) != IDYES)
        return false;
    // Set before the stop, so that the tick that sees the run end finds it and closes the window.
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
