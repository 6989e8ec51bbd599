#include "platform/ui/ui_win32.h"

#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <cwctype>
#include <commdlg.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/win32_text.h"
#include "platform/serial/rs232.h"
#include "platform/ui/byte_fields.h"
#include "platform/ui/line_history.h"
#include "platform/ui/panel_layout.h"
#include "platform/ui/panel_model.h"

namespace platform {

using win32::narrow;
using win32::widen;

namespace {

constexpr int kErrPanel = -10;
constexpr int kErrControl = -11;
constexpr int kErrKind = -12;
constexpr UINT kComPollMs = 10;            // how often the loop looks for received bytes
constexpr UINT kComQuietPollMs = 50;       // ... once every port has been quiet for a second
constexpr int kChildIdBase = 1000;         // a control's window ID: its ctrlId + this
constexpr UINT kRingChosen = WM_APP + 1;   // a ring's entry chosen (after its text follows)
constexpr UINT kLogLimit = 0x7FFFFFFE;     // the log holds what comes, however much
constexpr size_t kMaxPanelFile = 4 << 20;   // a panel resource is a few kilobytes
const wchar_t kPanelClass[] = L"VeskPanel";
const wchar_t kProgressClass[] = L"VeskProgress";

Win32Ui* g_ui = nullptr;

// ---- DPI and fonts ------------------------------------------------------------------------

// A function of user32 that only newer systems have (the DPI functions of
// Windows 10 1607 and later), or null.
template <typename Fn>
Fn user32Function(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

UINT dpiOf(HWND w) {
    using Fn = UINT(WINAPI*)(HWND);
    static const Fn fn = user32Function<Fn>("GetDpiForWindow");
    if (fn && w) {
        if (const UINT d = fn(w)) return d;
    }
    HDC dc = GetDC(nullptr);
    const int d = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
    return d > 0 ? static_cast<UINT>(d) : 96;
}

int scaled(int px96, UINT dpi) { return MulDiv(px96, static_cast<int>(dpi), 96); }

// A system metric at this DPI (GetSystemMetrics gives it at the system's).
int metric(int index, UINT dpi) {
    using Fn = int(WINAPI*)(int, UINT);
    static const Fn fn = user32Function<Fn>("GetSystemMetricsForDpi");
    if (fn) return fn(index, dpi);
    return MulDiv(GetSystemMetrics(index), static_cast<int>(dpi), static_cast<int>(dpiOf(nullptr)));
}

// A control's text extent and height in its own font.
SIZE textExtent(HWND control, const std::wstring& text) {
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
    SIZE s{};
    GetTextExtentPoint32W(dc, text.empty() ? L"Ag" : text.c_str(), static_cast<int>(text.empty() ? 2 : text.size()), &s);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return s;
}

// A combo box's list as wide as its widest entry (a device path is longer
// than the field), never narrower than the field.
void fitDroppedWidth(HWND combo, UINT dpi) {
    int widest = 0;
    const int n = static_cast<int>(SendMessageW(combo, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
        const int len = static_cast<int>(SendMessageW(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0));
        if (len <= 0) continue;
        std::wstring item(static_cast<size_t>(len) + 1, L'\0');
        SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item.data()));
        item.resize(static_cast<size_t>(len));
        widest = std::max(widest, static_cast<int>(textExtent(combo, item).cx));
    }
    RECT r{};
    GetWindowRect(combo, &r);
    int want = widest + metric(SM_CXVSCROLL, dpi) + scaled(12, dpi);
    // No wider than the screen the window is on.
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (GetMonitorInfoW(MonitorFromWindow(combo, MONITOR_DEFAULTTONEAREST), &mi))
        want = std::min(want, static_cast<int>(mi.rcWork.right - mi.rcWork.left));
    SendMessageW(combo, CB_SETDROPPEDWIDTH, static_cast<WPARAM>(std::max(want, static_cast<int>(r.right - r.left))), 0);
}

// A one-line field's own height: its font's line and its border. Placed in
// a taller space it is centred, so that its text sits in the middle at any
// scale, as a combo box's does.
int fieldHeight(HWND edit, UINT dpi) {
    return static_cast<int>(textExtent(edit, L"").cy) + 2 * metric(SM_CYEDGE, dpi) + scaled(2, dpi);
}

// The system's UI font (the message font) at this DPI.
HFONT uiFont(UINT dpi) {
    NONCLIENTMETRICSW m{};
    m.cbSize = sizeof m;
    using Fn = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);
    static const Fn forDpi = user32Function<Fn>("SystemParametersInfoForDpi");
    if (forDpi && forDpi(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0, dpi)) return CreateFontIndirectW(&m.lfMessageFont);
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0)) {
        const UINT system = dpiOf(nullptr);
        m.lfMessageFont.lfHeight = MulDiv(m.lfMessageFont.lfHeight, static_cast<int>(dpi), static_cast<int>(system));
        return CreateFontIndirectW(&m.lfMessageFont);
    }
    return CreateFontW(-MulDiv(9, static_cast<int>(dpi), 72), 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0,
                       CLEARTYPE_QUALITY, 0, L"Segoe UI");
}

// A fixed-pitch font for the log, the size of the UI font's text.
HFONT monoFont(UINT dpi) {
    return CreateFontW(-MulDiv(10, static_cast<int>(dpi), 72), 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FIXED_PITCH | FF_MODERN,
                       L"Consolas");
}

struct TextSize {
    int w = 0, h = 0, avg = 0;
};

TextSize measureText(HFONT font, const std::wstring& text) {
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    TextSize t;
    SIZE s{};
    if (!text.empty() && GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &s)) t.w = s.cx;
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    t.h = tm.tmHeight;
    t.avg = tm.tmAveCharWidth;
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return t;
}

// ---- text ---------------------------------------------------------------------------------

// What the log shows of the bytes it is given: line ends as the edit
// control draws them (CR LF), other control bytes not drawn, every other byte
// as the Latin-1 character of that value (the target's bytes, not text in
// any encoding).
std::wstring logText(const std::string& raw) {
    std::wstring out;
    out.reserve(raw.size() + raw.size() / 16);
    for (char ch : raw) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            out += L"\r\n";
        } else if (c == '\t' || c >= 0x20) {
            out += static_cast<wchar_t>(c);
        }
    }
    return out;
}

std::wstring windowText(HWND w) {
    const int n = GetWindowTextLengthW(w);
    std::wstring s(static_cast<size_t>(n) + 1, L'\0');
    const int got = GetWindowTextW(w, s.data(), n + 1);
    s.resize(static_cast<size_t>(std::max(0, got)));
    return s;
}

bool parseInt(const std::wstring& text, int base, int* out) {
    std::wstring t = text;
    while (!t.empty() && iswspace(t.back())) t.pop_back();
    size_t start = 0;
    while (start < t.size() && iswspace(t[start])) ++start;
    t = t.substr(start);
    if (t.empty()) return false;
    wchar_t* end = nullptr;
    const long v = std::wcstol(t.c_str(), &end, base);
    if (!end || *end != L'\0') return false;
    *out = static_cast<int>(v);
    return true;
}

// The resource's log box (shown in a fixed-pitch font, on a white ground).
bool isLogBox(const LayoutNode& n) { return n.widgetClass == "QPlainTextEdit" || n.widgetClass == "QTextEdit"; }

// A number field with a list of choices (the baud rate): the value shown,
// and chosen in the list where it is one of them.
void showChoice(HWND box, int value) {
    const std::wstring t = std::to_wstring(value);
    const LRESULT at = SendMessageW(box, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(t.c_str()));
    if (at != CB_ERR) SendMessageW(box, CB_SETCURSEL, static_cast<WPARAM>(at), 0);
    SetWindowTextW(box, t.c_str());
}

}  // namespace

// ---- the panel ----------------------------------------------------------------------------

struct Win32Ui::Panel {
    int handle = 0;
    HWND hwnd = nullptr;
    HWND tooltips = nullptr;
    PanelDesc desc;
    LayoutNode layout;
    UINT dpi = 96;
    HFONT font = nullptr, mono = nullptr;
    struct Ctl {
        const Control* desc = nullptr;  // null for a plain label of the resource
        const LayoutNode* node = nullptr;
        HWND hwnd = nullptr;   // the control (a spin box's edit field)
        HWND spin = nullptr;   // a spin box's arrows
        bool hex = false;
        bool led = false;
        int ledOn = 0;
        bool edited = false;    // a ring's field typed into since its last commit
        bool alert = false;     // shown in the error colour, the error icon before it
        HWND icon = nullptr;    // that icon, made the first time it is needed
    };
    std::vector<Ctl> ctls;           // in the resource's order (the Tab order)
    std::map<int, size_t> byId;      // ctrlId -> index in ctls
    std::map<int, std::string> text; // the exact bytes of each text box
    std::map<int, std::wstring> pending;  // appended, not yet in the control
    std::vector<std::pair<UINT, int>> shortcuts;  // Ctrl+key -> ctrlId
    // Command fields (a text field with a callback): the lines sent from each.
    std::map<int, LineHistory> history;
    LayoutWant minimum;

    Ctl* find(int id) {
        auto it = byId.find(id);
        return it == byId.end() ? nullptr : &ctls[it->second];
    }
    Ctl* byWindow(HWND w) {
        for (auto& c : ctls)
            if (c.hwnd == w || c.spin == w) return &c;
        return nullptr;
    }
    LayoutWant want(const LayoutNode& n) const;
    void layout_();
    void applyFonts();
};

struct Win32Ui::Progress {
    HWND hwnd = nullptr, label = nullptr, bar = nullptr, cancel = nullptr;
    HWND owner = nullptr;
    HFONT font = nullptr;
    bool modal = false;
    bool cancelled = false;
    int shown = -1;
};

LayoutWant Win32Ui::Panel::want(const LayoutNode& n) const {
    const int s = static_cast<int>(dpi);
    auto px = [s](int v) { return MulDiv(v, s, 96); };
    const TextSize t = measureText(font, widen(n.prop("text")));
    const int line = t.h + px(10);  // a control's height: a line of text and its frame
    LayoutWant w;
    w.h = std::max(line, px(23));
    const std::string& cls = n.widgetClass;
    if (n.prop("ctrlKind") == "led") {
        w.w = w.h = px(16);
    } else if (isLogBox(n)) {
        int mw = 200, mh = 100;
        std::sscanf(n.prop("minimumSize").c_str(), "%dx%d", &mw, &mh);
        w.w = px(mw);
        w.h = px(mh);
        w.growW = w.growH = true;
    } else if (cls == "QPushButton" || cls == "QToolButton") {
        w.w = std::max(t.w + px(24), px(75));
    } else if (cls == "QCheckBox") {
        w.w = t.w + px(24);
    } else if (cls == "QLineEdit") {
        w.w = px(160);
        w.growW = true;
    } else if (cls == "QSpinBox") {
        const int maximum = std::atoi(n.prop("maximum").empty() ? "99" : n.prop("maximum").c_str());
        const bool hex = n.prop("displayIntegerBase") == "16";
        const int digits = hex ? 2 : static_cast<int>(std::to_string(std::max(1, maximum)).size());
        w.w = (digits + 1) * std::max(1, measureText(font, L"0").w) + px(12) + metric(SM_CXVSCROLL, dpi);
    } else if (cls == "QComboBox") {
        int chars = std::atoi(n.prop("minimumContentsLength").c_str());
        int widest = 0;
        for (const auto& item : n.items) widest = std::max(widest, measureText(font, widen(item)).w);
        w.w = std::max(chars * std::max(1, t.avg), widest) + px(34);
    } else {  // a label
        w.w = t.w + px(2);
        if (n.prop("wordWrap") == "true") {
            w.growW = true;
            w.w = px(120);
            w.h = 2 * t.h + px(4);  // two lines of a status
        }
    }
    return w;
}

void Win32Ui::Panel::layout_() {
    RECT rc{};
    GetClientRect(hwnd, &rc);
    auto measure = [this](const LayoutNode& n) { return want(n); };
    const LayoutMetrics m{scaled(9, dpi), scaled(6, dpi)};
    minimum = layoutMinimum(layout, measure, m);
    const auto placed = layoutPlace(layout, measure, m, rc.right - rc.left, rc.bottom - rc.top);
    HDWP defer = BeginDeferWindowPos(static_cast<int>(ctls.size()) + 8);
    std::vector<HWND> combos;
    for (auto& c : ctls) {
        auto it = placed.find(c.node);
        if (it == placed.end()) continue;
        LayoutRect r = it->second;
        wchar_t cls[32] = {0};
        GetClassNameW(c.hwnd, cls, 32);
        if (lstrcmpiW(cls, WC_EDITW) == 0 && !(GetWindowLongW(c.hwnd, GWL_STYLE) & ES_MULTILINE)) {
            const int h = std::min(r.h, fieldHeight(c.hwnd, dpi));
            r.y += (r.h - h) / 2;
            r.h = h;
        }
        if (c.spin) {
            const int arrows = metric(SM_CXVSCROLL, dpi);
            defer = DeferWindowPos(defer, c.hwnd, nullptr, r.x, r.y, r.w - arrows, r.h, SWP_NOZORDER);
            defer = DeferWindowPos(defer, c.spin, nullptr, r.x + r.w - arrows, r.y, arrows, r.h, SWP_NOZORDER);
            continue;
        }
        if (lstrcmpiW(cls, WC_COMBOBOXW) == 0) {
            // A combo box's own height is its field's; the height given is its list's.
            RECT now{};
            GetWindowRect(c.hwnd, &now);
            const int field = now.bottom - now.top;
            defer = DeferWindowPos(defer, c.hwnd, nullptr, r.x, r.y + (r.h - field) / 2, r.w, scaled(240, dpi),
                                   SWP_NOZORDER);
            combos.push_back(c.hwnd);
            continue;
        }
        if (c.icon) {
            // The error icon at the start of the control's place, the text after it.
            const int side = std::min(r.h, scaled(16, dpi)), room = c.alert ? side + scaled(4, dpi) : 0;
            defer = DeferWindowPos(defer, c.icon, nullptr, r.x, r.y, side, side,
                                   SWP_NOZORDER | (c.alert ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
            r.x += room;
            r.w -= room;
        }
        defer = DeferWindowPos(defer, c.hwnd, nullptr, r.x, r.y, r.w, r.h, SWP_NOZORDER);
    }
    EndDeferWindowPos(defer);
    for (HWND combo : combos) fitDroppedWidth(combo, dpi);
}

void Win32Ui::Panel::applyFonts() {
    if (font) DeleteObject(font);
    if (mono) DeleteObject(mono);
    font = uiFont(dpi);
    mono = monoFont(dpi);
    for (auto& c : ctls) {
        const bool log = c.node && isLogBox(*c.node);
        SendMessageW(c.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(log ? mono : font), TRUE);
        if (c.spin) SendMessageW(c.spin, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
}

namespace {

Win32Ui::Panel* panelOf(HWND w) { return reinterpret_cast<Win32Ui::Panel*>(GetWindowLongPtrW(w, GWLP_USERDATA)); }

// A spin box's value as shown, and shown anew.
int spinValue(const Win32Ui::Panel::Ctl& c) {
    int v = 0;
    parseInt(windowText(c.hwnd), c.hex ? 16 : 10, &v);
    return v;
}

void showSpin(const Win32Ui::Panel::Ctl& c, int v) {
    if (c.desc && c.desc->hasRange) v = std::min(std::max(v, c.desc->minimum), c.desc->maximum);
    wchar_t text[32];
    std::swprintf(text, 32, c.hex ? L"%02X" : L"%d", v);
    SetWindowTextW(c.hwnd, text);
}

// The hexadecimal fields (the MAC bytes) are one address entry; how they take
// keys is platform/ui/byte_fields.h. A field entered by a click is selected
// as one entered by Tab.
HWND g_advancedTo = nullptr;  // the field a full field moved on to, until the next key
FieldRun g_run;               // the keys typed since a field was entered by a click or Tab
bool g_runGoesOn = false;     // the next field entered is entered by typing on

std::vector<HWND> hexFields(Win32Ui::Panel* p) {
    std::vector<HWND> out;
    for (auto& c : p->ctls)
        if (c.hex) out.push_back(c.hwnd);
    return out;
}

int hexIndex(Win32Ui::Panel* p, HWND w) {
    const auto fields = hexFields(p);
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i] == w) return static_cast<int>(i);
    return -1;
}

ByteField hexFieldView(Win32Ui::Panel* p, HWND w) {
    ByteField f;
    f.text = narrow(windowText(w));
    DWORD from = 0, to = 0;
    SendMessageW(w, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
    f.selFrom = static_cast<int>(from);
    f.selTo = static_cast<int>(to);
    const int i = hexIndex(p, w), n = static_cast<int>(hexFields(p).size());
    f.first = i <= 0;
    f.last = i < 0 || i == n - 1;
    f.movedInto = g_advancedTo == w;
    return f;
}

// On to the next field, its digits selected (the last field stays).
void nextField(Win32Ui::Panel* p, HWND w) {
    const auto fields = hexFields(p);
    const int i = hexIndex(p, w);
    if (i < 0 || i + 1 >= static_cast<int>(fields.size())) return;
    HWND next = fields[static_cast<size_t>(i) + 1];
    g_runGoesOn = true;
    SetFocus(next);
    g_runGoesOn = false;
    SendMessageW(next, EM_SETSEL, 0, -1);
    g_advancedTo = next;
}

// A whole address typed into a later field: laid out from the first.
bool layOutAgain(Win32Ui::Panel* p, char ch) {
    const auto fields = hexFields(p);
    std::vector<std::string> texts;
    int at = 0;
    bool moved = false;
    if (!overflowRun(g_run, static_cast<int>(fields.size()), ch, &texts, &at, &moved)) return false;
    g_run = FieldRun{0, g_run.keys + ch};
    for (size_t i = 0; i < fields.size(); ++i) SetWindowTextW(fields[i], widen(texts[i]).c_str());
    HWND to = fields[static_cast<size_t>(at)];
    g_runGoesOn = true;
    SetFocus(to);
    g_runGoesOn = false;
    const int end = GetWindowTextLengthW(to);
    SendMessageW(to, EM_SETSEL, end, end);
    g_advancedTo = moved ? to : nullptr;
    return true;
}

// Back to the field before, its last digit taken away.
void previousField(Win32Ui::Panel* p, HWND w) {
    g_advancedTo = nullptr;
    const auto fields = hexFields(p);
    const int i = hexIndex(p, w);
    if (i <= 0) return;
    HWND prev = fields[static_cast<size_t>(i) - 1];
    SetFocus(prev);
    g_run.start = -1;
    const int length = GetWindowTextLengthW(prev);
    SendMessageW(prev, EM_SETSEL, length > 0 ? length - 1 : 0, length);
    SendMessageW(prev, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(L""));
}

// Every hex field gets its byte when `text` is a whole address.
bool fillAllHex(Win32Ui::Panel* p, const std::wstring& text) {
    std::vector<uint8_t> bytes;
    std::vector<Win32Ui::Panel::Ctl*> fields;
    for (auto& c : p->ctls)
        if (c.hex) fields.push_back(&c);
    if (fields.size() != 6 || !parseAddress(narrow(text), &bytes) || bytes.size() != 6) return false;
    for (size_t i = 0; i < 6; ++i) showSpin(*fields[i], bytes[i]);
    return true;
}

std::wstring clipboardText(HWND owner) {
    std::wstring out;
    if (!OpenClipboard(owner)) return out;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* t = static_cast<const wchar_t*>(GlobalLock(h))) {
            out = t;
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return out;
}

std::wstring g_refusal;  // what a field refused last, as its balloon said

// A key a hex field cannot take: a beep, and a balloon at the field that
// says which byte and why.
void refuseKey(Win32Ui::Panel* p, HWND w, const std::wstring& why) {
    MessageBeep(MB_OK);
    int n = 0, i = 0;
    for (auto& c : p->ctls)
        if (c.hex && ++i && c.hwnd == w) n = i;
    g_refusal = (n ? L"MAC byte " + std::to_wstring(n) + L" " : std::wstring(L"This field ")) + why;
    EDITBALLOONTIP tip{};
    tip.cbStruct = sizeof tip;
    tip.pszTitle = L"";
    tip.pszText = g_refusal.c_str();
    tip.ttiIcon = TTI_NONE;
    SendMessageW(w, EM_SHOWBALLOONTIP, 0, reinterpret_cast<LPARAM>(&tip));
}

LRESULT CALLBACK hexFieldProc(HWND w, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
    auto* p = reinterpret_cast<Win32Ui::Panel*>(ref);
    switch (msg) {
        case WM_LBUTTONDOWN:
            // A click that enters the field selects its byte, so that what
            // is typed next replaces it (a full field takes no more digits).
            if (GetFocus() != w) {
                SetFocus(w);
                SendMessageW(w, EM_SETSEL, 0, -1);
                return 0;
            }
            break;
        case WM_SETFOCUS: {
            const LRESULT r = DefSubclassProc(w, msg, wp, lp);
            SendMessageW(w, EM_SETSEL, 0, -1);
            // Entered otherwise than by typing on from the field before: a new run.
            if (!g_runGoesOn) g_run = FieldRun{hexIndex(p, w), ""};
            g_runGoesOn = false;
            return r;
        }
        case WM_KEYDOWN:
            // A key that moves the cursor ends the automatic move's grace.
            if (wp != VK_SHIFT && wp != VK_CONTROL && wp != VK_MENU && wp != VK_CAPITAL && wp != VK_BACK &&
                wp != VK_TAB && MapVirtualKeyW(static_cast<UINT>(wp), MAPVK_VK_TO_CHAR) == 0)
                g_advancedTo = nullptr, g_run.start = -1;
            break;
        case WM_CHAR: {
            const auto ch = static_cast<wchar_t>(wp);
            if (ch == 0x01) {  // Ctrl+A
                g_advancedTo = nullptr;
                g_run = FieldRun{hexIndex(p, w), ""};
                SendMessageW(w, EM_SETSEL, 0, -1);
                return 0;
            }
            if (ch == 0x08) {
                g_run.start = -1;
                if (byteFieldKey(hexFieldView(p, w), FieldKey::Backspace, 0).what == FieldDo::Back) {
                    previousField(p, w);
                    return 0;
                }
                g_advancedTo = nullptr;
                break;
            }
            if (ch < 0x20) break;  // Ctrl+C/V/X and the like
            const char narrowCh = ch < 0x80 ? static_cast<char>(ch) : '?';
            const FieldStep step = byteFieldKey(hexFieldView(p, w), FieldKey::Char, narrowCh);
            g_advancedTo = nullptr;
            if (step.what == FieldDo::Refuse && layOutAgain(p, narrowCh)) return 0;
            if (step.what != FieldDo::Refuse && g_run.start >= 0) g_run.keys += narrowCh;
            switch (step.what) {
                case FieldDo::Ignore: return 0;
                case FieldDo::Next: nextField(p, w); return 0;
                case FieldDo::Refuse:
                    refuseKey(p, w, ch < 0x80 ? widen(step.why)
                                              : std::wstring(L"takes hex digits only (0-9, A-F), not \"") + ch + L"\"");
                    return 0;
                default: break;
            }
            const LRESULT r = DefSubclassProc(w, msg, wp, lp);
            if (byteFieldFull(hexFieldView(p, w))) nextField(p, w);
            return r;
        }
        case WM_PASTE: {
            g_advancedTo = nullptr;
            g_run.start = -1;
            std::wstring text = clipboardText(w);
            if (fillAllHex(p, text)) return 0;
            while (!text.empty() && iswspace(text.back())) text.pop_back();
            while (!text.empty() && iswspace(text.front())) text.erase(0, 1);
            bool digits = !text.empty() && text.size() <= 2;
            for (wchar_t c : text) digits = digits && iswxdigit(c);
            if (!digits) {
                refuseKey(p, w, L"takes two hex digits or a whole address, not what was pasted");
                return 0;
            }
            SetWindowTextW(w, text.c_str());
            return 0;
        }
        case WM_NCDESTROY: RemoveWindowSubclass(w, hexFieldProc, 1); break;
        default: break;
    }
    return DefSubclassProc(w, msg, wp, lp);
}

// Up and Down in a command field recall the lines sent from it.
LRESULT CALLBACK commandFieldProc(HWND w, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
    auto* history = reinterpret_cast<LineHistory*>(ref);
    if (msg == WM_KEYDOWN && (wp == VK_UP || wp == VK_DOWN)) {
        std::string line;
        if (wp == VK_UP ? history->up(narrow(windowText(w)), &line) : history->down(&line)) {
            SetWindowTextW(w, widen(line).c_str());
            const int end = GetWindowTextLengthW(w);
            SendMessageW(w, EM_SETSEL, end, end);
        }
        return 0;
    }
    if (msg == WM_NCDESTROY) RemoveWindowSubclass(w, commandFieldProc, 2);
    return DefSubclassProc(w, msg, wp, lp);
}

LRESULT CALLBACK panelProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    Win32Ui::Panel* p = panelOf(w);
    if (!p || !g_ui) return DefWindowProcW(w, msg, wp, lp);
    switch (msg) {
        case WM_COMMAND: {
            const int id = LOWORD(wp) - kChildIdBase;
            const int code = HIWORD(wp);
            Win32Ui::Panel::Ctl* c = p->find(id);
            if (!c || !c->desc || c->desc->callback.empty()) break;
            if (c->desc->kind == CtrlKind::Command && code == BN_CLICKED) {
                g_ui->commit(p->handle, id);
                return 0;
            }
            if (c->desc->kind == CtrlKind::Numeric && c->spin && code == EN_CHANGE) {
                // A number field: each new value (typed, stepped or set).
                g_ui->commit(p->handle, id);
                return 0;
            }
            if (c->desc->kind == CtrlKind::Ring && code == CBN_SELCHANGE) {
                // The field takes the chosen entry's text after this notice.
                c->edited = false;
                PostMessageW(w, kRingChosen, static_cast<WPARAM>(id), 0);
                return 0;
            }
            // Text typed into a ring is committed when its field is left
            // (Tab, a click elsewhere), as Enter commits it.
            if (c->desc->kind == CtrlKind::Ring && code == CBN_EDITCHANGE) {
                c->edited = true;
                return 0;
            }
            if (c->desc->kind == CtrlKind::Ring && code == CBN_KILLFOCUS && c->edited) {
                c->edited = false;
                g_ui->commit(p->handle, id);
                return 0;
            }
            break;
        }
        case kRingChosen: g_ui->commit(p->handle, static_cast<int>(wp)); return 0;
        case WM_NOTIFY: {
            auto* hdr = reinterpret_cast<NMHDR*>(lp);
            if (hdr->code == UDN_DELTAPOS) {
                auto* ud = reinterpret_cast<NMUPDOWN*>(lp);
                if (Win32Ui::Panel::Ctl* c = p->byWindow(hdr->hwndFrom); c && c->spin == hdr->hwndFrom) {
                    showSpin(*c, spinValue(*c) + ud->iDelta);
                    return TRUE;  // shown here, not by the arrows
                }
            }
            break;
        }
        case WM_DRAWITEM: {
            auto* d = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
            Win32Ui::Panel::Ctl* c = p->find(static_cast<int>(d->CtlID) - kChildIdBase);
            if (!c || !c->led) break;
            FillRect(d->hDC, &d->rcItem, GetSysColorBrush(COLOR_BTNFACE));
            HBRUSH fill = CreateSolidBrush(c->ledOn ? RGB(0x2e, 0xcc, 0x40) : RGB(0x5a, 0x5a, 0x5a));
            HPEN edge = CreatePen(PS_SOLID, 1, c->ledOn ? RGB(0x1b, 0x7a, 0x26) : RGB(0x33, 0x33, 0x33));
            HGDIOBJ oldBrush = SelectObject(d->hDC, fill), oldPen = SelectObject(d->hDC, edge);
            Ellipse(d->hDC, d->rcItem.left, d->rcItem.top, d->rcItem.right, d->rcItem.bottom);
            SelectObject(d->hDC, oldBrush);
            SelectObject(d->hDC, oldPen);
            DeleteObject(fill);
            DeleteObject(edge);
            return TRUE;
        }
        case WM_CTLCOLORSTATIC: {
            // Labels on the window's own background (the read-only log stays white).
            Win32Ui::Panel::Ctl* c = p->byWindow(reinterpret_cast<HWND>(lp));
            if (c && c->node && isLogBox(*c->node)) {
                SetBkColor(reinterpret_cast<HDC>(wp), GetSysColor(COLOR_WINDOW));
                return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
            }
            if (c && c->alert) SetTextColor(reinterpret_cast<HDC>(wp), RGB(0xB0, 0x00, 0x20));
            SetBkColor(reinterpret_cast<HDC>(wp), GetSysColor(COLOR_BTNFACE));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        }
        case WM_SIZE:
            p->layout_();
            // Every control painted anew at its new place (maximised, the
            // frame dragged): some systems leave moved controls blank until
            // the mouse passes over them.
            RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
            return 0;
        case WM_GETMINMAXINFO: {
            auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
            RECT r{0, 0, p->minimum.w, p->minimum.h};
            AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)), FALSE,
                               static_cast<DWORD>(GetWindowLongPtrW(w, GWL_EXSTYLE)));
            mm->ptMinTrackSize.x = r.right - r.left;
            mm->ptMinTrackSize.y = r.bottom - r.top;
            return 0;
        }
        case 0x02E0: {  // WM_DPICHANGED: the window moved to a monitor of another scale
            p->dpi = HIWORD(wp);
            p->applyFonts();
            const RECT* r = reinterpret_cast<const RECT*>(lp);
            SetWindowPos(w, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            p->layout_();
            return 0;
        }
        case WM_CLOSE: g_ui->close(p->handle); return 0;
        case WM_QUERYENDSESSION: {
            // Signing out or shutting down is a close: without a job the
            // window goes; during one, the job stops at its next safe point
            // and the window goes after it, and the system is told why the
            // window is not ready yet (a board half written is worse).
            const unsigned quitsBefore = g_ui->quitCalls();
            g_ui->close(p->handle);
            if (g_ui->quitCalls() != quitsBefore) return TRUE;
            ShutdownBlockReasonCreate(w, L"Programming a board: it stops at a safe point, then Vesk closes");
            return FALSE;
        }
        case WM_DROPFILES: {
            // A file dragged from Explorer: the first one.
            auto* drop = reinterpret_cast<HDROP>(wp);
            wchar_t file[32768] = {0};
            const UINT n = DragQueryFileW(drop, 0, file, 32768);
            DragFinish(drop);
            if (n > 0) g_ui->dropped(p->handle, narrow(file));
            return 0;
        }
        default: break;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

LRESULT CALLBACK progressProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    auto* d = reinterpret_cast<Win32Ui::Progress*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    switch (msg) {
        case WM_COMMAND:
            if (d && LOWORD(wp) == IDCANCEL && d->cancel && IsWindowEnabled(d->cancel)) {
                d->cancelled = true;
                EnableWindow(d->cancel, FALSE);  // pressed: the job stops at its next safe point
                return 0;
            }
            break;
        case WM_CTLCOLORSTATIC:
            SetBkColor(reinterpret_cast<HDC>(wp), GetSysColor(COLOR_BTNFACE));
            return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        case WM_CLOSE:
            // Only the job closes it; Alt+F4 here is closing the window it belongs to.
            if (d && d->owner) PostMessageW(d->owner, WM_CLOSE, 0, 0);
            return 0;
        default: break;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

void CALLBACK comTimer(HWND, UINT, UINT_PTR, DWORD) {
    dispatchComCallbacks();
    if (g_ui) {
        g_ui->flushLogs();
        g_ui->pacePolls();
    }
}

// The window that a popup belongs to: the active one of this program.
HWND popupOwner() {
    HWND a = GetActiveWindow();
    return a ? a : GetForegroundWindow();
}

std::wstring filterSpec(const std::string& pattern) {
    std::string p = pattern.empty() ? "*.*" : pattern;
    if (p == "*") p = "*.*";
    return widen(p);
}

}  // namespace

Win32Ui::Win32Ui() { g_ui = this; }

Win32Ui::~Win32Ui() {
    for (auto& [h, d] : progress_)
        if (d->hwnd) DestroyWindow(d->hwnd);
    for (auto& [h, p] : panels_) {
        if (p->hwnd) DestroyWindow(p->hwnd);
        if (p->font) DeleteObject(p->font);
        if (p->mono) DeleteObject(p->mono);
    }
    if (timer_) KillTimer(nullptr, timer_);
    if (g_ui == this) g_ui = nullptr;
}

Win32Ui::Panel* Win32Ui::panel(int handle) {
    auto it = panels_.find(handle);
    return it == panels_.end() ? nullptr : it->second.get();
}

intptr_t Win32Ui::panelWindow(int handle) {
    Panel* p = panel(handle);
    return p ? reinterpret_cast<intptr_t>(p->hwnd) : 0;
}

std::string Win32Ui::lastRefusal() { return narrow(g_refusal); }

intptr_t Win32Ui::alertIconWindow(int handle, int control) {
    Panel* p = panel(handle);
    Panel::Ctl* c = p ? p->find(control) : nullptr;
    return c ? reinterpret_cast<intptr_t>(c->icon) : 0;
}

intptr_t Win32Ui::controlWindow(int handle, int control) {
    Panel* p = panel(handle);
    Panel::Ctl* c = p ? p->find(control) : nullptr;
    return c ? reinterpret_cast<intptr_t>(c->hwnd) : 0;
}

intptr_t Win32Ui::progressWindow(int handle) {
    auto it = progress_.find(handle);
    return it == progress_.end() ? 0 : reinterpret_cast<intptr_t>(it->second->hwnd);
}

unsigned Win32Ui::panelDpi(int handle) {
    Panel* p = panel(handle);
    return p ? p->dpi : 0;
}

int Win32Ui::init(char**) {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_UPDOWN_CLASS | ICC_PROGRESS_CLASS |
                                             ICC_BAR_CLASSES | ICC_TAB_CLASSES};
    InitCommonControlsEx(&icc);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    // The program's icon is resource 1, where it has one.
    wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));
    wc.lpfnWndProc = panelProc;
    wc.lpszClassName = kPanelClass;
    WNDCLASSEXW have{};
    have.cbSize = sizeof have;
    if (!GetClassInfoExW(inst, kPanelClass, &have) && !RegisterClassExW(&wc)) return 0;
    wc.lpfnWndProc = progressProc;
    wc.lpszClassName = kProgressClass;
    wc.hIcon = nullptr;
    if (!GetClassInfoExW(inst, kProgressClass, &have) && !RegisterClassExW(&wc)) return 0;
    if (!timer_) timer_ = SetTimer(nullptr, 0, kComPollMs, comTimer);
    return 1;
}

int Win32Ui::loadPanel(const std::string& file, int panelId) {
    // A file on disk wins, even a broken one: its error is what to report.
    std::string xml = builtin_;
    if ((xml.empty() || fileStatus(file).exists) && !readSmallFile(file, kMaxPanelFile, &xml, &loadError_))
        return kErrPanel;
    auto p = std::make_unique<Panel>();
    if (!parsePanelText(xml, panelId, &p->desc, &loadError_) ||
        !parsePanelLayout(xml, panelId, &p->layout, &loadError_))
        return kErrPanel;
    const int handle = nextPanel_++;
    p->handle = handle;
    HINSTANCE inst = GetModuleHandleW(nullptr);
    p->hwnd = CreateWindowExW(WS_EX_CONTROLPARENT | WS_EX_ACCEPTFILES, kPanelClass, widen(p->desc.title).c_str(),
                              WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT, 800, 600, nullptr,
                              nullptr, inst, nullptr);
    if (!p->hwnd) {
        loadError_ = "cannot make the window: " + win32::lastErrorText();
        return kErrPanel;
    }
    SetWindowLongPtrW(p->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(p.get()));
    p->dpi = dpiOf(p->hwnd);
    p->tooltips = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, 0, 0, 0, 0,
                                  p->hwnd, nullptr, inst, nullptr);

    // The controls in the resource's order, which is also the Tab order.
    std::vector<const LayoutNode*> order;
    std::function<void(const LayoutNode&)> walk = [&](const LayoutNode& n) {
        if (n.kind == LayoutNode::Kind::Widget && n.children.empty()) order.push_back(&n);
        for (const auto& c : n.children) walk(c);
    };
    walk(p->layout);
    for (const LayoutNode* n : order) {
        Panel::Ctl c;
        c.node = n;
        c.desc = n->ctrlId ? p->desc.find(n->ctrlId) : nullptr;
        const std::string& cls = n->widgetClass;
        const HMENU id = reinterpret_cast<HMENU>(static_cast<INT_PTR>(n->ctrlId ? n->ctrlId + kChildIdBase : 0xFFFF));
        const DWORD child = WS_CHILD | WS_VISIBLE;
        const std::wstring text = widen(n->prop("text"));
        HWND h = nullptr;
        if (n->prop("ctrlKind") == "led") {
            h = CreateWindowExW(0, WC_STATICW, L"", child | SS_OWNERDRAW, 0, 0, 16, 16, p->hwnd, id, inst, nullptr);
            c.led = true;
        } else if (isLogBox(*n)) {
            h = CreateWindowExW(WS_EX_CLIENTEDGE, WC_EDITW, L"",
                                child | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_READONLY |
                                    ES_AUTOVSCROLL | ES_AUTOHSCROLL,
                                0, 0, 100, 100, p->hwnd, id, inst, nullptr);
            SendMessageW(h, EM_SETLIMITTEXT, kLogLimit, 0);
            if (c.desc) {
                p->text[c.desc->id] = c.desc->text;
                SetWindowTextW(h, logText(c.desc->text).c_str());
            }
        } else if (cls == "QPushButton" || cls == "QToolButton") {
            h = CreateWindowExW(0, WC_BUTTONW, text.c_str(), child | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 75, 23,
                                p->hwnd, id, inst, nullptr);
            const std::string key = n->prop("shortcut");
            if (key.size() == 6 && key.compare(0, 5, "Ctrl+") == 0 && n->ctrlId)
                p->shortcuts.push_back({static_cast<UINT>(std::toupper(static_cast<unsigned char>(key[5]))), n->ctrlId});
        } else if (cls == "QCheckBox") {
            h = CreateWindowExW(0, WC_BUTTONW, text.c_str(), child | WS_TABSTOP | BS_AUTOCHECKBOX, 0, 0, 100, 23,
                                p->hwnd, id, inst, nullptr);
            if (c.desc && c.desc->intValue) SendMessageW(h, BM_SETCHECK, BST_CHECKED, 0);
        } else if (cls == "QLineEdit") {
            h = CreateWindowExW(WS_EX_CLIENTEDGE, WC_EDITW, text.c_str(), child | WS_TABSTOP | ES_AUTOHSCROLL, 0, 0,
                                100, 23, p->hwnd, id, inst, nullptr);
            if (c.desc && c.desc->maxLength > 0) SendMessageW(h, EM_SETLIMITTEXT, static_cast<WPARAM>(c.desc->maxLength), 0);
            if (c.desc && !c.desc->callback.empty())
                SetWindowSubclass(h, commandFieldProc, 2, reinterpret_cast<DWORD_PTR>(&p->history[c.desc->id]));
            if (!n->prop("placeholderText").empty())
                SendMessageW(h, EM_SETCUEBANNER, FALSE, reinterpret_cast<LPARAM>(widen(n->prop("placeholderText")).c_str()));
        } else if (cls == "QSpinBox") {
            c.hex = n->prop("displayIntegerBase") == "16";
            // A hex byte shows its digits in upper case as they are typed.
            h = CreateWindowExW(WS_EX_CLIENTEDGE, WC_EDITW, L"",
                                child | WS_TABSTOP | ES_AUTOHSCROLL | (c.hex ? ES_UPPERCASE : 0), 0, 0, 40, 23,
                                p->hwnd, id, inst, nullptr);
            c.spin = CreateWindowExW(0, UPDOWN_CLASSW, nullptr, child | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0, 0, 16,
                                     23, p->hwnd, nullptr, inst, nullptr);
            const int lo = c.desc ? c.desc->minimum : 0, hi = c.desc ? c.desc->maximum : 99;
            SendMessageW(c.spin, UDM_SETRANGE32, static_cast<WPARAM>(lo), static_cast<LPARAM>(hi));
            c.hwnd = h;
            showSpin(c, c.desc ? c.desc->intValue : 0);
            if (c.hex) SetWindowSubclass(h, hexFieldProc, 1, reinterpret_cast<DWORD_PTR>(p.get()));
        } else if (cls == "QComboBox") {
            h = CreateWindowExW(0, WC_COMBOBOXW, L"", child | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL,
                                0, 0, 100, 200, p->hwnd, id, inst, nullptr);
            for (const auto& item : n->items) SendMessageW(h, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(item).c_str()));
            if (c.desc && c.desc->kind == CtrlKind::Numeric) showChoice(h, c.desc->intValue);
        } else {  // a label
            const bool wrap = n->prop("wordWrap") == "true";
            h = CreateWindowExW(0, WC_STATICW, text.c_str(), child | SS_NOPREFIX | (wrap ? SS_LEFT : SS_LEFTNOWORDWRAP | SS_CENTERIMAGE),
                                0, 0, 100, 23, p->hwnd, id, inst, nullptr);
        }
        c.hwnd = h;
        if (c.desc && c.desc->dimmed) {
            EnableWindow(h, FALSE);
            if (c.spin) EnableWindow(c.spin, FALSE);
        }
        if (!n->prop("toolTip").empty() && p->tooltips) {
            std::wstring tip = widen(n->prop("toolTip"));
            TOOLINFOW ti{};
            ti.cbSize = sizeof ti;
            ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
            ti.hwnd = p->hwnd;
            ti.uId = reinterpret_cast<UINT_PTR>(h);
            ti.lpszText = tip.data();
            SendMessageW(p->tooltips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
        }
        if (n->ctrlId) p->byId[n->ctrlId] = p->ctls.size();
        p->ctls.push_back(c);
    }
    if (p->tooltips) SendMessageW(p->tooltips, TTM_SETMAXTIPWIDTH, 0, scaled(400, p->dpi));
    p->applyFonts();
    // The window's first size: the least its controls need.
    p->layout_();
    RECT r{0, 0, p->minimum.w, p->minimum.h};
    AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_CONTROLPARENT);
    SetWindowPos(p->hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER);
    p->layout_();
    panels_[handle] = std::move(p);
    return handle;
}

int Win32Ui::displayPanel(int handle) {
    Panel* p = panel(handle);
    if (!p) return kErrPanel;
    ShowWindow(p->hwnd, SW_SHOW);
    UpdateWindow(p->hwnd);
    SetForegroundWindow(p->hwnd);
    return 0;
}

void Win32Ui::handle(void* raw) {
    MSG& m = *static_cast<MSG*>(raw);
    if (m.message == WM_KEYDOWN) {
        // Escape on a progress dialog is its cancel button.
        if (m.wParam == VK_ESCAPE) {
            for (auto& [h, d] : progress_) {
                if (d->cancel && (m.hwnd == d->hwnd || IsChild(d->hwnd, m.hwnd))) {
                    SendMessageW(d->hwnd, WM_COMMAND, IDCANCEL, 0);
                    return;
                }
            }
        }
        for (auto& [h, p] : panels_) {
            if (!IsChild(p->hwnd, m.hwnd) && m.hwnd != p->hwnd) continue;
            // Enter in a field commits it (a combo box's field is a child of the box).
            if (m.wParam == VK_RETURN) {
                Panel::Ctl* c = p->byWindow(m.hwnd);
                if (!c) c = p->byWindow(GetParent(m.hwnd));
                if (c && c->desc && !c->desc->callback.empty() &&
                    (c->desc->kind == CtrlKind::String || c->desc->kind == CtrlKind::Ring)) {
                    c->edited = false;
                    commit(h, c->desc->id);
                    return;
                }
            }
            // Tab, Shift+Tab and Ctrl+Tab leave the log (a multi-line
            // edit control keeps Tab for itself; its text is read-only).
            if (m.wParam == VK_TAB) {
                Panel::Ctl* c = p->byWindow(m.hwnd);
                // Tab straight after a MAC field moved on by itself is that move.
                if (c && c->hex) {
                    const bool plain = GetKeyState(VK_SHIFT) >= 0 && GetKeyState(VK_CONTROL) >= 0;
                    const bool said =
                        plain && byteFieldKey(hexFieldView(p.get(), m.hwnd), FieldKey::Tab, 0).what == FieldDo::Ignore;
                    g_advancedTo = nullptr;
                    if (said) return;
                    // Tab on to the next field ends a byte, as a separator does.
                    if (plain && !hexFieldView(p.get(), m.hwnd).last && g_run.start >= 0) {
                        g_run.keys += ':';
                        g_runGoesOn = true;
                    }
                }
                if (c && c->desc && c->desc->kind == CtrlKind::TextBox) {
                    if (HWND next = GetNextDlgTabItem(p->hwnd, m.hwnd, GetKeyState(VK_SHIFT) < 0)) SetFocus(next);
                    return;
                }
            }
            // Ctrl+key shortcuts of the buttons.
            if (GetKeyState(VK_CONTROL) < 0) {
                for (const auto& [key, id] : p->shortcuts) {
                    if (m.wParam != key) continue;
                    commit(h, id);
                    return;
                }
            }
            if (IsDialogMessageW(p->hwnd, &m)) return;
            break;
        }
    } else {
        for (auto& [h, p] : panels_)
            if ((m.hwnd == p->hwnd || IsChild(p->hwnd, m.hwnd)) && IsDialogMessageW(p->hwnd, &m)) return;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
}

int Win32Ui::run() {
    if (quitRequested_) {
        quitRequested_ = false;
        return quitCode_;
    }
    running_ = true;
    MSG m;
    while (running_) {
        flushLogs();
        const BOOL got = GetMessageW(&m, nullptr, 0, 0);
        if (got <= 0) break;
        handle(&m);
    }
    running_ = false;
    quitRequested_ = false;
    return quitCode_;
}

void Win32Ui::quit(int code) {
    ++quitCalls_;
    quitCode_ = code;
    if (running_) {
        running_ = false;
        PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);  // wakes the loop
    } else {
        quitRequested_ = true;
    }
}

int Win32Ui::discardPanel(int handle) {
    auto it = panels_.find(handle);
    if (it == panels_.end()) return kErrPanel;
    Panel* p = it->second.get();
    SetWindowLongPtrW(p->hwnd, GWLP_USERDATA, 0);
    DestroyWindow(p->hwnd);
    if (p->font) DeleteObject(p->font);
    if (p->mono) DeleteObject(p->mono);
    panels_.erase(it);
    return 0;
}

int Win32Ui::setInt(int handle, int control, int value) {
    Panel* p = panel(handle);
    Panel::Ctl* c = p ? p->find(control) : nullptr;
    if (!c || !c->desc) return p ? kErrControl : kErrPanel;
    if (c->led) {
        c->ledOn = value ? 1 : 0;
        InvalidateRect(c->hwnd, nullptr, TRUE);
        return 0;
    }
    if (c->spin) {
        showSpin(*c, value);
        return 0;
    }
    switch (c->desc->kind) {
        case CtrlKind::Toggle: SendMessageW(c->hwnd, BM_SETCHECK, value ? BST_CHECKED : BST_UNCHECKED, 0); return 0;
        case CtrlKind::Numeric: showChoice(c->hwnd, value); return 0;
        default: return kErrKind;
    }
}

int Win32Ui::setText(int handle, int control, const std::string& text) {
    Panel* p = panel(handle);
    Panel::Ctl* c = p ? p->find(control) : nullptr;
    if (!c || !c->desc) return p ? kErrControl : kErrPanel;
    switch (c->desc->kind) {
        case CtrlKind::TextBox: {
            // Kept here; flushLogs puts it into the control.
            p->text[control] += text;
            p->pending[control] += logText(text);
            return 0;
        }
        case CtrlKind::TextMsg:
            SetWindowTextW(c->hwnd, widen(text).c_str());
            // A label that does not take the row's spare room is as wide as its text.
            if (c->node && c->node->prop("wordWrap") != "true") {
                const_cast<LayoutNode*>(c->node)->props["text"] = text;
                p->layout_();
            }
            return 0;
        case CtrlKind::String:
        case CtrlKind::Ring: SetWindowTextW(c->hwnd, widen(text).c_str()); return 0;
        default: return kErrKind;
    }
}

int Win32Ui::getInt(int handle, int control, int* value) {
    Panel* p = panel(handle);
    Panel::Ctl* c = p ? p->find(control) : nullptr;
    if (!c || !c->desc) return p ? kErrControl : kErrPanel;
    if (c->led) {
        *value = c->ledOn;
        return 0;
    }
    if (c->spin) {
        *value = spinValue(*c);
        return 0;
    }
    switch (c->desc->kind) {
        case CtrlKind::Toggle: *value = SendMessageW(c->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0; return 0;
        case CtrlKind::Numeric: {
            int v = 0;
            *value = parseInt(windowText(c->hwnd), 10, &v) ? v : 0;
            return 0;
        }
        default: return kErrKind;
    }
}

int Win32Ui::getText(int handle, int control, std::string* text) {
    Panel* p = panel(handle);
    Panel::Ctl* c = p ? p->find(control) : nullptr;
    if (!c || !c->desc) return p ? kErrControl : kErrPanel;
    switch (c->desc->kind) {
        case CtrlKind::TextBox: *text = p->text[control]; return 0;
        case CtrlKind::String:
        case CtrlKind::TextMsg:
        case CtrlKind::Command:
        case CtrlKind::Ring:
        case CtrlKind::Numeric: *text = narrow(windowText(c->hwnd)); return 0;
        default: return kErrKind;
    }
}

int Win32Ui::setDimmed(int handle, int control, bool dimmed) {
    Panel* p = panel(handle);
    Panel::Ctl* c = p ? p->find(control) : nullptr;
    if (!c) return p ? kErrControl : kErrPanel;
    EnableWindow(c->hwnd, dimmed ? FALSE : TRUE);
    if (c->spin) EnableWindow(c->spin, dimmed ? FALSE : TRUE);
    return 0;
}

int Win32Ui::setAlert(int handle, int control, bool alert) {
    Panel* p = panel(handle);
    Panel::Ctl* c = p ? p->find(control) : nullptr;
    if (!c) return p ? kErrControl : kErrPanel;
    c->alert = alert;
    if (alert && !c->icon) {
        const int side = scaled(16, p->dpi);
        c->icon = CreateWindowExW(0, WC_STATICW, nullptr, WS_CHILD | SS_ICON | SS_REALSIZECONTROL, 0, 0, side, side,
                                  p->hwnd, nullptr, GetModuleHandleW(nullptr), nullptr);
        // The system's error icon (OIC_HAND), at the size of a line of text.
        auto icon = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(32513), IMAGE_ICON, side, side, LR_SHARED));
        if (!icon) icon = LoadIconW(nullptr, MAKEINTRESOURCEW(32513));
        SendMessageW(c->icon, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
    }
    p->layout_();
    InvalidateRect(c->hwnd, nullptr, TRUE);
    return 0;
}

int Win32Ui::getAlert(int handle, int control, bool* alert) {
    Panel* p = panel(handle);
    Panel::Ctl* c = p ? p->find(control) : nullptr;
    if (!c) return p ? kErrControl : kErrPanel;
    *alert = c->alert;
    return 0;
}

int Win32Ui::getDimmed(int handle, int control, bool* dimmed) {
    Panel* p = panel(handle);
    Panel::Ctl* c = p ? p->find(control) : nullptr;
    if (!c) return p ? kErrControl : kErrPanel;
    *dimmed = !IsWindowEnabled(c->hwnd);
    return 0;
}

int Win32Ui::setLabel(int handle, int control, const std::string& label) {
    Panel* p = panel(handle);
    Panel::Ctl* c = p ? p->find(control) : nullptr;
    if (!c || !c->desc) return p ? kErrControl : kErrPanel;
    if (c->desc->kind != CtrlKind::Command && c->desc->kind != CtrlKind::TextMsg && c->desc->kind != CtrlKind::Toggle)
        return kErrKind;
    SetWindowTextW(c->hwnd, widen(label).c_str());
    return 0;
}

int Win32Ui::getLabel(int handle, int control, std::string* label) {
    Panel* p = panel(handle);
    Panel::Ctl* c = p ? p->find(control) : nullptr;
    if (!c || !c->desc) return p ? kErrControl : kErrPanel;
    if (c->desc->kind != CtrlKind::Command && c->desc->kind != CtrlKind::TextMsg && c->desc->kind != CtrlKind::Toggle)
        return kErrKind;
    *label = narrow(windowText(c->hwnd));
    return 0;
}

int Win32Ui::resetTextBox(int handle, int control, const std::string& text) {
    Panel* p = panel(handle);
    Panel::Ctl* c = p ? p->find(control) : nullptr;
    if (!c || !c->desc) return p ? kErrControl : kErrPanel;
    if (c->desc->kind != CtrlKind::TextBox) return kErrKind;
    p->text[control] = text;
    p->pending.erase(control);
    SetWindowTextW(c->hwnd, logText(text).c_str());
    return 0;
}

void Win32Ui::messagePopup(const std::string& title, const std::string& message) {
    flushLogs();  // the log shows what led to it
    MessageBoxW(popupOwner(), widen(message).c_str(), widen(title).c_str(), MB_OK | MB_ICONINFORMATION);
}


void Win32Ui::errorPopup(const std::string& title, const std::string& message) {
    flushLogs();
    MessageBoxW(popupOwner(), widen(message).c_str(), widen(title).c_str(), MB_OK | MB_ICONERROR);
}

int Win32Ui::confirmPopup(const std::string& title, const std::string& message) {
    flushLogs();
    return MessageBoxW(popupOwner(), widen(message).c_str(), widen(title).c_str(),
                       MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES
               ? 1
               : 0;
}

namespace {

// The labels a message box's buttons take instead of the system's (Yes, No,
// Cancel), set as the box comes up, before it is shown.
std::vector<std::wstring> g_choiceLabels;
HHOOK g_choiceHook = nullptr;

// Renames the box's buttons (IDYES, IDNO, IDCANCEL or IDOK, IDCANCEL, in
// their order) and widens them, all alike, where a label needs it, the box
// with them.
void relabelChoiceBox(HWND box) {
    static const int kThree[] = {IDYES, IDNO, IDCANCEL}, kTwo[] = {IDOK, IDCANCEL};
    const int* ids = g_choiceLabels.size() == 3 ? kThree : kTwo;
    std::vector<HWND> buttons;
    int widest = 0;
    for (size_t i = 0; i < g_choiceLabels.size() && g_choiceLabels.size() > 1; ++i) {
        HWND b = GetDlgItem(box, ids[i]);
        if (!b) return;
        SetWindowTextW(b, g_choiceLabels[i].c_str());
        buttons.push_back(b);
        std::wstring shown;  // the text without its mnemonic's '&'
        for (wchar_t c : g_choiceLabels[i])
            if (c != L'&') shown += c;
        widest = std::max(widest, static_cast<int>(textExtent(b, shown).cx));
    }
    if (buttons.empty()) return;
    std::sort(buttons.begin(), buttons.end(), [](HWND a, HWND b) {
        RECT ra{}, rb{};
        GetWindowRect(a, &ra);
        GetWindowRect(b, &rb);
        return ra.left < rb.left;
    });
    RECT first{};
    GetWindowRect(buttons.front(), &first);
    const int height = first.bottom - first.top;
    const int grow = widest + height - (first.right - first.left);  // a margin of half a height each side
    if (grow <= 0) return;
    for (size_t i = 0; i < buttons.size(); ++i) {
        RECT r{};
        GetWindowRect(buttons[i], &r);
        MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&r), 2);
        SetWindowPos(buttons[i], nullptr, r.left + static_cast<int>(i) * grow, r.top, r.right - r.left + grow,
                     r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    const int wider = grow * static_cast<int>(buttons.size());
    RECT w{};
    GetWindowRect(box, &w);
    SetWindowPos(box, nullptr, w.left - wider / 2, w.top, w.right - w.left + wider, w.bottom - w.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CALLBACK choiceBoxHook(int code, WPARAM wp, LPARAM lp) {
    if (code == HCBT_ACTIVATE) {
        relabelChoiceBox(reinterpret_cast<HWND>(wp));
        UnhookWindowsHookEx(g_choiceHook);
        g_choiceHook = nullptr;
        return 0;
    }
    return CallNextHookEx(g_choiceHook, code, wp, lp);
}

}  // namespace

int Win32Ui::choicePopup(const std::string& title, const std::string& message,
                         const std::vector<std::string>& buttons) {
    flushLogs();
    const UINT kind = buttons.size() >= 3 ? MB_YESNOCANCEL : buttons.size() == 2 ? MB_OKCANCEL : MB_OK;
    g_choiceLabels.clear();
    for (const std::string& b : buttons) g_choiceLabels.push_back(widen(b));
    g_choiceHook = SetWindowsHookExW(WH_CBT, choiceBoxHook, nullptr, GetCurrentThreadId());
    const int r = MessageBoxW(popupOwner(), widen(message).c_str(), widen(title).c_str(), kind | MB_ICONQUESTION);
    if (g_choiceHook) UnhookWindowsHookEx(g_choiceHook);
    g_choiceHook = nullptr;
    const int n = static_cast<int>(buttons.size());
    switch (r) {
        case IDYES:
        case IDOK: return 1;
        case IDNO: return 2;
        default: return n;  // Cancel, Escape, the box's close
    }
}

int Win32Ui::setTitle(int handle, const std::string& title) {
    Panel* p = panel(handle);
    if (!p) return kErrPanel;
    SetWindowTextW(p->hwnd, widen(title).c_str());
    return 0;
}

int Win32Ui::getTitle(int handle, std::string* title) {
    Panel* p = panel(handle);
    if (!p) return kErrPanel;
    *title = narrow(windowText(p->hwnd));
    return 0;
}

namespace {
// The system's file dialog, to open or to save: 1 with the path chosen, 0 when
// the user cancelled. Paths go both ways as UTF-16, so any name works.
int fileDialog(bool save, const std::wstring& filter, const std::string& name, const std::string& directory,
               const std::string& title, std::string* path) {
    std::wstring buffer = widen(name);
    buffer.resize(32768, L'\0');
    const std::wstring dir = widen(directory), heading = widen(title);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = popupOwner();
    ofn.lpstrFilter = filter.c_str();
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = static_cast<DWORD>(buffer.size());
    ofn.lpstrInitialDir = dir.empty() ? nullptr : dir.c_str();
    ofn.lpstrTitle = heading.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (save) {
        ofn.lpstrDefExt = L"txt";
        ofn.Flags |= OFN_OVERWRITEPROMPT;
    } else {
        // An image is only read: no "Open as read-only" box.
        ofn.Flags |= OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    }
    if (!(save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn))) return 0;
    *path = narrow(buffer.c_str());
    return 1;
}
}  // namespace

int Win32Ui::fileSavePopup(const std::string& directory, const std::string& name, const std::string& title,
                           std::string* path) {
    static const wchar_t filter[] = L"Text files (*.txt;*.log)\0*.txt;*.log\0All files (*.*)\0*.*\0";
    return fileDialog(true, std::wstring(filter, std::size(filter)), name, directory, title, path);
}

int Win32Ui::fileSelectPopup(const std::string& directory, const std::string& pattern, const std::string& typeList,
                             const std::string& title, std::string* path) {
    // "Images (*.bin;*.hex)\0*.bin;*.hex\0" for each filter, then all files.
    std::wstring filter;
    auto add = [&filter](const std::wstring& spec) {
        filter += L"Images (" + spec + L")";
        filter.push_back(L'\0');
        filter += spec;
        filter.push_back(L'\0');
    };
    add(filterSpec(pattern));
    if (!typeList.empty() && typeList != pattern) add(filterSpec(typeList));
    filter += L"All files (*.*)";
    filter.push_back(L'\0');
    filter += L"*.*";
    filter.push_back(L'\0');
    filter.push_back(L'\0');
    // A file given for the folder: the dialog opens there with that file
    // chosen, so that Enter takes the image used last.
    if (fileStatus(directory).regular)
        return fileDialog(false, filter, fileName(directory), folderOf(directory), title, path);
    return fileDialog(false, filter, "", directory, title, path);
}

void Win32Ui::noteRecentFile(const std::string& path) {
    // Windows' recent items (the Start menu, the taskbar's jump list, the
    // file dialogs' Recent place).
    const std::wstring wide = widen(path);
    SHAddToRecentDocs(SHARD_PATHW, wide.c_str());
}

int Win32Ui::clearList(int handle, int control) {
    Panel* p = panel(handle);
    Panel::Ctl* c = p ? p->find(control) : nullptr;
    if (!c || !c->desc || c->desc->kind != CtrlKind::Ring) return kErrControl;
    const std::wstring typed = windowText(c->hwnd);
    SendMessageW(c->hwnd, CB_RESETCONTENT, 0, 0);
    SetWindowTextW(c->hwnd, typed.c_str());
    return 0;
}

int Win32Ui::insertListItem(int handle, int control, int index, const std::string& label) {
    Panel* p = panel(handle);
    Panel::Ctl* c = p ? p->find(control) : nullptr;
    if (!c || !c->desc || c->desc->kind != CtrlKind::Ring) return kErrControl;
    const std::wstring typed = windowText(c->hwnd);
    SendMessageW(c->hwnd, CB_INSERTSTRING, static_cast<WPARAM>(index < 0 ? -1 : index),
                 reinterpret_cast<LPARAM>(widen(label).c_str()));
    SetWindowTextW(c->hwnd, typed.c_str());  // the list grows; what is chosen stays
    fitDroppedWidth(c->hwnd, p->dpi);
    return 0;
}

void Win32Ui::pacePolls() {
    // Every 10 ms while bytes come in, every 50 ms once the ports have been
    // quiet for a second: an idle window wakes the system 20 times a
    // second, not 100, and the first bytes after a quiet spell are shown
    // within 50 ms.
    const UINT every = comQuietFor() < std::chrono::seconds(1) ? kComPollMs : kComQuietPollMs;
    if (every == timerEvery_ || !timer_) return;
    timer_ = SetTimer(nullptr, timer_, every, comTimer);
    timerEvery_ = every;
}

void Win32Ui::flushLogs() {
    for (auto& [h, p] : panels_) {
        for (auto& [control, add] : p->pending) {
            Panel::Ctl* c = p->find(control);
            if (!c || add.empty()) continue;
            // Appended at the end, and the end shown: a few lines redrawn, not the whole log.
            const int end = GetWindowTextLengthW(c->hwnd);
            SendMessageW(c->hwnd, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
            SendMessageW(c->hwnd, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(add.c_str()));
            SendMessageW(c->hwnd, EM_SCROLLCARET, 0, 0);
        }
        p->pending.clear();
    }
}

void Win32Ui::processDrawEvents() {
    // Paints only: no input, no timers, so no callback runs from here.
    flushLogs();
    for (auto& [h, p] : panels_) RedrawWindow(p->hwnd, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    for (auto& [h, d] : progress_) RedrawWindow(d->hwnd, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
}

void Win32Ui::processSystemEvents() { drainMessages(false); }

void Win32Ui::processWaitEvents() { drainMessages(true); }

void Win32Ui::drainMessages(bool progressInputOnly) {
    flushLogs();
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) {
            quit(static_cast<int>(m.wParam));
            break;
        }
        // During a job's waits, keys and clicks in a window's own area go
        // only to a progress dialog; the title bar (move, resize, close)
        // works everywhere.
        const bool input = (m.message >= WM_KEYFIRST && m.message <= WM_KEYLAST) ||
                           (m.message >= WM_MOUSEFIRST && m.message <= WM_MOUSELAST);
        if (progressInputOnly && input) {
            const HWND top = m.hwnd ? GetAncestor(m.hwnd, GA_ROOT) : nullptr;
            bool toProgress = false;
            for (auto& [h, d] : progress_) toProgress = toProgress || d->hwnd == top;
            if (!toProgress) continue;
        }
        handle(&m);
    }
    flushLogs();
}

int Win32Ui::createProgress(const std::string& title, const std::string& label, bool modal,
                            const std::string& cancelLabel) {
    auto d = std::make_unique<Progress>();
    HINSTANCE inst = GetModuleHandleW(nullptr);
    // Over the window it belongs to: the program's active one, else its first panel.
    HWND owner = GetActiveWindow();
    if (!owner && !panels_.empty()) owner = panels_.begin()->second->hwnd;
    d->owner = owner;
    d->modal = modal;
    const UINT dpi = dpiOf(owner);
    d->font = uiFont(dpi);
    const TextSize t = measureText(d->font, widen(label));
    const int pad = scaled(12, dpi), gap = scaled(8, dpi), barH = scaled(18, dpi), buttonH = std::max(scaled(23, dpi), t.h + scaled(10, dpi));
    const int innerW = std::max(scaled(320, dpi), t.w);
    const int clientW = innerW + 2 * pad;
    const int clientH = pad + t.h + gap + barH + (cancelLabel.empty() ? 0 : gap + buttonH) + pad;
    const DWORD style = WS_POPUP | WS_CAPTION | WS_BORDER;
    RECT r{0, 0, clientW, clientH};
    AdjustWindowRectEx(&r, style, FALSE, WS_EX_DLGMODALFRAME);
    const int W = r.right - r.left, H = r.bottom - r.top;
    RECT over{};
    if (owner) {
        GetWindowRect(owner, &over);
    } else {
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &over, 0);
    }
    const int x = over.left + ((over.right - over.left) - W) / 2, y = over.top + ((over.bottom - over.top) - H) / 2;
    d->hwnd = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT, kProgressClass, widen(title).c_str(), style,
                              x, y, W, H, owner, nullptr, inst, nullptr);
    if (!d->hwnd) return -1;
    SetWindowLongPtrW(d->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(d.get()));
    d->label = CreateWindowExW(0, WC_STATICW, widen(label).c_str(), WS_CHILD | WS_VISIBLE | SS_NOPREFIX, pad, pad,
                               innerW, t.h, d->hwnd, nullptr, inst, nullptr);
    d->bar = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE | PBS_SMOOTH, pad, pad + t.h + gap,
                             innerW, barH, d->hwnd, nullptr, inst, nullptr);
    SendMessageW(d->bar, PBM_SETRANGE32, 0, 100);
    SendMessageW(d->bar, PBM_SETPOS, 0, 0);
    SendMessageW(d->label, WM_SETFONT, reinterpret_cast<WPARAM>(d->font), TRUE);
    if (!cancelLabel.empty()) {
        const std::wstring text = widen(cancelLabel);
        const int bw = std::max(scaled(75, dpi), measureText(d->font, text).w + scaled(24, dpi));
        d->cancel = CreateWindowExW(0, WC_BUTTONW, text.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
                                    pad + innerW - bw, pad + t.h + gap + barH + gap, bw, buttonH, d->hwnd,
                                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDCANCEL)), inst, nullptr);
        SendMessageW(d->cancel, WM_SETFONT, reinterpret_cast<WPARAM>(d->font), TRUE);
    }
    // Modal: the window it belongs to takes no input meanwhile.
    if (modal && owner) EnableWindow(owner, FALSE);
    ShowWindow(d->hwnd, SW_SHOW);
    if (d->cancel) SetFocus(d->cancel);
    UpdateWindow(d->hwnd);
    const int h = nextDialog_++;
    progress_[h] = std::move(d);
    return h;
}

bool Win32Ui::progressOpen(int handle) { return progress_.count(handle) != 0; }

bool Win32Ui::progressCancelled(int handle) {
    auto it = progress_.find(handle);
    if (it == progress_.end()) return false;
    const bool c = it->second->cancelled;
    it->second->cancelled = false;
    return c;
}

void Win32Ui::updateProgress(int handle, int, int shown) {
    auto it = progress_.find(handle);
    if (it == progress_.end() || it->second->shown == shown) return;
    it->second->shown = shown;
    SendMessageW(it->second->bar, PBM_SETPOS, static_cast<WPARAM>(shown), 0);
}

void Win32Ui::discardProgress(int handle) {
    auto it = progress_.find(handle);
    if (it == progress_.end()) return;
    Progress* d = it->second.get();
    // The owner takes input again before the dialog goes, so that it gets the focus back.
    if (d->modal && d->owner) EnableWindow(d->owner, TRUE);
    SetWindowLongPtrW(d->hwnd, GWLP_USERDATA, 0);
    DestroyWindow(d->hwnd);
    if (d->font) DeleteObject(d->font);
    if (d->owner) SetActiveWindow(d->owner);
    progress_.erase(it);
}

int Win32Ui::commit(int handle, int control) {
    Panel* p = panel(handle);
    if (!p) return kErrPanel;
    Panel::Ctl* c = p->find(control);
    if (!c || !c->desc) return kErrControl;
    if (!IsWindowEnabled(c->hwnd) || !IsWindowEnabled(p->hwnd)) return 0;
    CtrlCallbackPtr cb = findCallback(c->desc->callback);
    const std::string name = c->desc->callback;
    const int result = cb ? cb(handle, control, EVENT_COMMIT, nullptr, 0, 0) : 0;
    // A command field sent (by Enter, or by a button of the same callback):
    // its line is kept, remembered and selected, so that the next one typed
    // replaces it.
    p = panel(handle);
    if (!p) return result;
    for (auto& [id, history] : p->history) {
        Panel::Ctl* field = p->find(id);
        if (!field || !field->desc || field->desc->callback != name || !IsWindowEnabled(field->hwnd)) continue;
        history.sent(narrow(windowText(field->hwnd)));
        SetFocus(field->hwnd);
        SendMessageW(field->hwnd, EM_SETSEL, 0, -1);
    }
    return result;
}

int Win32Ui::dropped(int handle, const std::string& path) {
    Panel* p = panel(handle);
    if (!p) return kErrPanel;
    PanelCallbackPtr cb = findPanelCallback(p->desc.callback);
    return cb ? cb(handle, EVENT_FILE_DROPPED, const_cast<char*>(path.c_str()), 0, 0) : 0;
}

int Win32Ui::close(int handle) {
    Panel* p = panel(handle);
    if (!p) return kErrPanel;
    PanelCallbackPtr cb = findPanelCallback(p->desc.callback);
    return cb ? cb(handle, EVENT_CLOSE, nullptr, 0, 0) : 0;
}

}  // namespace platform
