// The window on Windows: the Win32 back end's real windows (under Wine, on
// Xvfb) against the simulated target on the virtual clock, driven the way a
// user drives them: button clicks, Enter in the command field. With
// VESK_TEST_COM (scripts/test-windows), a download through that COM port, on
// the real clock, into the board behind a pseudo-terminal.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include "platform/serial/line.h"

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "app/main_panel.h"
#include "app/window_settings.h"
#include "jobs/mac_address.h"
#include "loader/loader.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
#include "platform/os/win32_text.h"
#include "platform/serial/rs232.h"
#include "platform/ui/ui_win32.h"
#include "tests/command_typing_cases.h"
#include "tests/mac_typing_cases.h"
#include "tests/support.h"

namespace {

platform::Win32Ui& win32Ui() {
    static platform::Win32Ui* ui = new platform::Win32Ui();
    return *ui;
}

class Win32Window : public test::PanelFixture {
protected:
    platform::UiBackend& backend() override { return win32Ui(); }
    void SetUp() override {
        test::PanelFixture::SetUp();
        DisplayPanel(nMainPanel);
        pump();
    }
    HWND window(int control) {
        return reinterpret_cast<HWND>(win32Ui().controlWindow(nMainPanel, control));
    }
    // A click as the mouse gives it: the button's own message.
    void click(int control) {
        ASSERT_NE(window(control), nullptr);
        SendMessageW(window(control), BM_CLICK, 0, 0);
        pump();
    }
    void pump() { ProcessSystemEvents(); }
    // The loop idle for a while: the receive callback's timer runs.
    void idle(int ms) {
        const DWORD end = GetTickCount() + static_cast<DWORD>(ms);
        while (GetTickCount() < end) {
            Delay(0.002);  // the simulated board's time moves on
            pump();
            SleepEx(5, FALSE);
        }
    }
    bool enabled(int control) { return IsWindowEnabled(window(control)) != FALSE; }
    // One key as the message loop gets it: WM_KEYDOWN and WM_KEYUP to the
    // window that has the focus, with Shift and Ctrl held as said (the
    // loop's TranslateMessage makes the character).
    void key(UINT vk, bool shift, bool ctrl) {
        BYTE keys[256] = {0};
        GetKeyboardState(keys);
        keys[VK_SHIFT] = keys[VK_LSHIFT] = shift ? 0x80 : 0;
        keys[VK_CONTROL] = keys[VK_LCONTROL] = ctrl ? 0x80 : 0;
        SetKeyboardState(keys);
        const LPARAM scan = static_cast<LPARAM>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)) << 16;
        PostMessageW(GetFocus(), WM_KEYDOWN, vk, scan | 1);
        pump();
        PostMessageW(GetFocus(), WM_KEYUP, vk, scan | 0xC0000001);
        pump();
        keys[VK_SHIFT] = keys[VK_LSHIFT] = keys[VK_CONTROL] = keys[VK_LCONTROL] = 0;
        SetKeyboardState(keys);
    }
    // A character typed: its key, with Shift where the layout needs it.
    void typeChar(char ch) {
        const SHORT vk = VkKeyScanW(static_cast<wchar_t>(ch));
        ASSERT_NE(vk, -1) << ch;
        key(LOBYTE(vk), (HIBYTE(vk) & 1) != 0, false);
    }
    std::string status() {
        char text[2048] = {0};
        GetCtrlVal(nMainPanel, PANEL_STATUS, text);
        return text;
    }
    void chooseFile(const std::string& path) {
        platform::setFileSelectHook([path](std::string* p) {
            *p = path;
            return 1;
        });
    }
};

TEST_F(Win32Window, OpenAndClosePortLightsTheIndicatorAndDimsTheJobs) {
    EXPECT_FALSE(enabled(PANEL_DOWNLOAD));
    EXPECT_FALSE(enabled(PANEL_SET_MAC));
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
    click(PANEL_PORT_BUTTON);
    ASSERT_EQ(cCOMOPEN, 1);
    EXPECT_EQ(intValue(PANEL_PORT_LED), 1);
    EXPECT_TRUE(enabled(PANEL_DOWNLOAD));
    EXPECT_TRUE(enabled(PANEL_COMMAND));
    EXPECT_EQ(label(PANEL_PORT_BUTTON), "Close port");
    click(PANEL_PORT_BUTTON);
    EXPECT_EQ(cCOMOPEN, 0);
    EXPECT_EQ(intValue(PANEL_PORT_LED), 0);
    EXPECT_FALSE(enabled(PANEL_DOWNLOAD));
    EXPECT_EQ(label(PANEL_PORT_BUTTON), "Open port");
}

TEST_F(Win32Window, TheCommandFieldSendsWithEnterAndTheAnswerReachesTheLog) {
    click(PANEL_PORT_BUTTON);
    ASSERT_EQ(cCOMOPEN, 1);
    board_->faults().reset = sim::ResetWiring::Dtr;
    f_DL_RESET();  // the loader at its prompt
    SetCtrlVal(nMainPanel, PANEL_COMMAND, "B40");
    // Enter, as the keyboard gives it to the focused field.
    SetFocus(window(PANEL_COMMAND));
    PostMessageW(window(PANEL_COMMAND), WM_KEYDOWN, VK_RETURN, 0);
    idle(300);
    EXPECT_NE(board_->transcript().find("B40\r"), std::string::npos) << board_->transcript();
    EXPECT_NE(log().find("40>"), std::string::npos) << log();
    // The log control shows the text with the line ends the control draws.
    const int shown = GetWindowTextLengthW(window(PANEL_MSG_LOG));
    EXPECT_GT(shown, 0);
}

TEST_F(Win32Window, ARefusedOpenSaysSoInAMessageBox) {
    platform::setEnvironment("VESK_COM14", "COM99");
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 14);
    click(PANEL_PORT_BUTTON);
    platform::setEnvironment("VESK_COM14", "");
    EXPECT_EQ(cCOMOPEN, 0);
    ASSERT_EQ(popups_.size(), 1u);
    EXPECT_EQ(popups_[0].first, "Open COM Port Error!");
    EXPECT_EQ(popups_[0].second.rfind("Please Check the COM 14 status\nCOM99", 0), 0u) << popups_[0].second;
}

TEST_F(Win32Window, ADownloadAndAMacWriteProgramTheBoard) {
    click(PANEL_PORT_BUTTON);
    const auto image = test::patternImage(70000, 31);
    chooseFile(test::writeTempFile("win32-window.bin", image));
    click(PANEL_DOWNLOAD);
    EXPECT_EQ(DownloadSuccess, 1);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 65536, board_->bank(0x40).begin()));
    EXPECT_TRUE(std::equal(image.begin() + 65536, image.end(), board_->bank(0x41).begin()));
    EXPECT_NE(log().find("Bank 41 Download Finished\r\nRestart the program\r\n"), std::string::npos);
    EXPECT_NE(status().find("Banks 40 and 41 programmed and verified"), std::string::npos) << status();
    // The progress dialog is gone and the window takes input again.
    EXPECT_TRUE(IsWindowEnabled(reinterpret_cast<HWND>(win32Ui().panelWindow(nMainPanel))));

    const int mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x0A, 0xFF};
    for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, mac[i]);
    // The bytes read as two hexadecimal digits each.
    wchar_t shown[8] = {0};
    GetWindowTextW(window(PANEL_MAC_0 - 4), shown, 8);
    EXPECT_EQ(std::wstring(shown), L"0A");
    click(PANEL_SET_MAC);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(board_->bank(0x45)[static_cast<size_t>(i)], mac[i]) << i;
    // A field that does not hold a byte ("G7", "1FF") is named, and nothing is written.
    for (const wchar_t* bad : {L"G7", L"1FF", L""}) {
        SetWindowTextW(window(PANEL_MAC_0 - 1), bad);
        popups_.clear();
        click(PANEL_SET_MAC);
        ASSERT_EQ(popups_.size(), 1u);
        EXPECT_NE(popups_[0].second.find(*bad ? "MAC byte 2 holds" : "MAC byte 2 is empty"), std::string::npos)
            << popups_[0].second;
        for (int i = 0; i < 6; ++i) EXPECT_EQ(board_->bank(0x45)[static_cast<size_t>(i)], mac[i]) << i;
    }
}

// The next Download opens the system's dialog on the image used last, that
// image chosen: Enter takes it again. (The dialog is read, then cancelled.)
TEST_F(Win32Window, TheImageDialogOffersTheImageUsedLast) {
    click(PANEL_PORT_BUTTON);
    const std::string image = test::writeTempFile("win32-recent.bin", test::patternImage(3000, 35));
    chooseFile(image);
    click(PANEL_DOWNLOAD);
    ASSERT_EQ(DownloadSuccess, 1);
    platform::setFileSelectHook(nullptr);
    static std::wstring offered;
    static bool seen = false;
    offered.clear();
    seen = false;
    const UINT_PTR timer = SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR, DWORD) {
        HWND dialog = FindWindowW(nullptr, L"Load BIN file");
        if (!dialog || seen) return;
        seen = true;
        wchar_t name[MAX_PATH] = {0};
        GetDlgItemTextW(dialog, 0x047c, name, MAX_PATH);  // the file name box (cmb13)
        if (!name[0]) GetDlgItemTextW(dialog, 0x0480, name, MAX_PATH);  // edt1, in the older dialog
        offered = name;
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    const std::string logBefore = log();
    click(PANEL_DOWNLOAD);
    KillTimer(nullptr, timer);
    ASSERT_TRUE(seen) << "no dialog";
    EXPECT_EQ(offered, L"win32-recent.bin");
    const std::string added = log().substr(logBefore.size());
    EXPECT_NE(added.find("Give up loading"), std::string::npos) << added;  // cancelled: nothing sent
    EXPECT_EQ(added.find("Erase"), std::string::npos) << added;
    std::remove((platform::userConfigFolder() + "\\window-memory.txt").c_str());
}

// The MAC fields as a person fills them: keys typed into the first field
// (separators and full fields move on, anything but a hex digit is
// refused), a whole address pasted into any field; what the fields show is
// what Set MAC writes.
TEST_F(Win32Window, TheMacFieldsTakeWhatIsTypedOrPastedAndNothingElse) {
    click(PANEL_PORT_BUTTON);
    auto shown = [this] {
        std::string all;
        for (int i = 0; i < 6; ++i) {
            wchar_t t[8] = {0};
            GetWindowTextW(window(PANEL_MAC_0 - i), t, 8);
            all += (i ? ":" : "") + platform::win32::narrow(t);
        }
        return all;
    };
    auto clear = [this] {
        for (int i = 0; i < 6; ++i) SetWindowTextW(window(PANEL_MAC_0 - i), L"00");
    };
    auto type = [this](int field, const std::wstring& keys) {
        SetFocus(window(field));
        SendMessageW(window(field), EM_SETSEL, 0, -1);
        pump();
        for (wchar_t k : keys) {
            PostMessageW(GetFocus(), WM_CHAR, k, 1);
            pump();
        }
    };
    auto paste = [this](int field, const std::wstring& text) {
        ASSERT_TRUE(OpenClipboard(window(field)));
        EmptyClipboard();
        HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
        std::memcpy(GlobalLock(g), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        GlobalUnlock(g);
        SetClipboardData(CF_UNICODETEXT, g);
        CloseClipboard();
        SendMessageW(window(field), WM_PASTE, 0, 0);
        pump();
    };
    struct Case {
        const char* what;
        std::function<void()> input;
        const char* fields;
    };
    const std::vector<Case> cases = {
        {"typed with colons", [&] { type(PANEL_MAC_0, L"02:00:5E:10:00:01"); }, "02:00:5E:10:00:01"},
        {"typed without separators", [&] { type(PANEL_MAC_0, L"020011223344"); }, "02:00:11:22:33:44"},
        {"letters refused", [&] { type(PANEL_MAC_0, L"G7x"); }, "7:00:00:00:00:00"},
        {"a third digit goes on to the next field", [&] { type(PANEL_MAC_0, L"1FF"); }, "1F:F:00:00:00:00"},
        {"pasted with dashes into the fourth", [&] { paste(PANEL_MAC_0 - 3, L"02-00-5e-10-00-01"); }, "02:00:5E:10:00:01"},
        {"pasted bare", [&] { paste(PANEL_MAC_0 - 5, L"02005E100001"); }, "02:00:5E:10:00:01"},
        {"pasted junk refused", [&] { paste(PANEL_MAC_0, L"hello"); }, "00:00:00:00:00:00"},
    };
    for (const Case& c : cases) {
        clear();
        c.input();
        EXPECT_EQ(shown(), c.fields) << c.what;
    }
    // What the fields show is what is written.
    clear();
    type(PANEL_MAC_0, L"02:00:5E:10:20:3");
    click(PANEL_SET_MAC);
    const unsigned char want[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x03};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(board_->bank(0x45)[static_cast<size_t>(i)], want[i]) << i;
    EXPECT_NE(log().find("MAC address 02:00:5E:10:20:03 written to bank 45 and verified\r\n"), std::string::npos);
}

// As a person does it: the fields show the last board's address, a mouse
// click lands after the first field's digits, and the next address is typed
// with its colons (Shift down and up around each) key by key; or one field
// is clicked and its two digits typed. A key that is not a hex digit is
// refused aloud, the field keeping its byte.
TEST_F(Win32Window, AnAddressTypedKeyByKeyAfterAClickIsTheAddressWritten) {
    click(PANEL_PORT_BUTTON);
    auto clickInto = [this](int control) {
        HWND f = window(control);
        RECT r{};
        GetClientRect(f, &r);
        const LPARAM at = MAKELPARAM(r.right - 3, (r.bottom - r.top) / 2);
        PostMessageW(f, WM_LBUTTONDOWN, MK_LBUTTON, at);
        PostMessageW(f, WM_LBUTTONUP, 0, at);
        pump();
    };
    auto typeAsAPerson = [this](const std::wstring& keys) {
        for (wchar_t k : keys) {
            const bool shifted = k == L':' || iswupper(k);
            if (shifted) PostMessageW(GetFocus(), WM_KEYDOWN, VK_SHIFT, 1);
            PostMessageW(GetFocus(), WM_CHAR, k, 1);
            pump();
            if (shifted) PostMessageW(GetFocus(), WM_KEYUP, VK_SHIFT, 0xC0000001);
            pump();
        }
    };
    auto bank45 = [this] { return std::vector<unsigned char>(board_->bank(0x45).begin(), board_->bank(0x45).begin() + 6); };
    const struct {
        const wchar_t* typed;
        std::vector<unsigned char> written;
    } cases[] = {
        {L"02:00:5E:10:00:07", {0x02, 0x00, 0x5E, 0x10, 0x00, 0x07}},
        {L"02-00-5e-10-00-08", {0x02, 0x00, 0x5E, 0x10, 0x00, 0x08}},
        {L"2:0:5E:10:0:9", {0x02, 0x00, 0x5E, 0x10, 0x00, 0x09}},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 6; ++i) SetWindowTextW(window(PANEL_MAC_0 - i), L"AA");
        SetFocus(window(PANEL_COMMAND));
        clickInto(PANEL_MAC_0);
        typeAsAPerson(c.typed);
        click(PANEL_SET_MAC);
        EXPECT_EQ(bank45(), c.written) << platform::win32::narrow(c.typed);
    }
    // The last field, showing the board before's byte, clicked and typed over.
    SetFocus(window(PANEL_COMMAND));
    clickInto(PANEL_MAC_5);
    typeAsAPerson(L"0A");
    click(PANEL_SET_MAC);
    EXPECT_EQ(bank45(), (std::vector<unsigned char>{0x02, 0x00, 0x5E, 0x10, 0x00, 0x0A}));
    // Refused where the person looks: the balloon names the byte.
    clickInto(PANEL_MAC_0 - 3);
    typeAsAPerson(L"G");
    wchar_t t[8] = {0};
    GetWindowTextW(window(PANEL_MAC_0 - 3), t, 8);
    EXPECT_STREQ(t, L"10");
    EXPECT_NE(platform::Win32Ui::lastRefusal().find("MAC byte 4 takes hex digits only"), std::string::npos)
        << platform::Win32Ui::lastRefusal();
}

// Every way of typing an address in the table both windows share, played as
// the message loop gets real keys: WM_KEYDOWN (with the keyboard's Shift and
// Ctrl state) to the window that has the focus, turned into WM_CHAR by the
// loop's TranslateMessage; clicks as the mouse gives them. The address is
// what the board receives and the log says was written.
TEST_F(Win32Window, EveryWayOfTypingAnAddressWritesTheAddressMeant) {
    click(PANEL_PORT_BUTTON);
    auto clickInto = [this](int n) {
        HWND f = window(PANEL_MAC_0 - (n - 1));
        RECT r{};
        GetClientRect(f, &r);
        const LPARAM at = MAKELPARAM(r.right - 3, (r.bottom - r.top) / 2);
        PostMessageW(f, WM_LBUTTONDOWN, MK_LBUTTON, at);
        PostMessageW(f, WM_LBUTTONUP, 0, at);
        pump();
    };
    auto paste = [this](const std::string& text) {
        const std::wstring w = platform::win32::widen(text);
        ASSERT_TRUE(OpenClipboard(GetFocus()));
        EmptyClipboard();
        HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
        std::memcpy(GlobalLock(g), w.c_str(), (w.size() + 1) * sizeof(wchar_t));
        GlobalUnlock(g);
        SetClipboardData(CF_UNICODETEXT, g);
        CloseClipboard();
    };
    auto bank45 = [this] {
        jobs::Mac m{};
        std::copy(board_->bank(0x45).begin(), board_->bank(0x45).begin() + 6, m.begin());
        return jobs::formatMac(m);
    };
    const jobs::Mac last = *jobs::parseMac(test::kLastBoard);
    for (const test::MacTyping& c : test::macTypingCases()) {
        for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, last[static_cast<size_t>(i)]);
        SetFocus(window(PANEL_COMMAND));
        pump();
        for (const test::MacKey& k : test::macKeys(c.keys)) {
            switch (k.kind) {
                case test::MacKey::Char: typeChar(k.ch); break;
                case test::MacKey::Tab: key(VK_TAB, false, false); break;
                case test::MacKey::BackTab: key(VK_TAB, true, false); break;
                case test::MacKey::Backspace: key(VK_BACK, false, false); break;
                case test::MacKey::SelectAll: key('A', false, true); break;
                case test::MacKey::Paste:
                    paste(k.text);
                    key('V', false, true);
                    break;
                case test::MacKey::Click: clickInto(k.field); break;
            }
        }
        const std::string before = log();
        popups_.clear();
        click(PANEL_SET_MAC);
        const std::string added = log().substr(before.size());
        if (*c.written) {
            EXPECT_EQ(bank45(), c.written) << c.what;
            EXPECT_NE(added.find(std::string("MAC address ") + c.written + " written to bank 45 and verified\r\n"),
                      std::string::npos)
                << c.what << "\n" << added;
        } else {
            EXPECT_EQ(added, "") << c.what;
            ASSERT_EQ(popups_.size(), 1u) << c.what;
            EXPECT_NE(popups_[0].second.find("is empty: give two hex digits"), std::string::npos) << popups_[0].second;
        }
    }
}

// The command field as a terminal's line, over the table both windows
// share, typed with real keys: a line sent stays and is selected, so the next
// one typed replaces it; Up and Down recall the lines sent; the field takes
// its 19 characters where they are typed.
TEST_F(Win32Window, TheCommandFieldTakesLinesAsATerminalDoes) {
    click(PANEL_PORT_BUTTON);
    HWND field = window(PANEL_COMMAND);
    for (const test::CommandTyping& c : test::commandTypingCases()) {
        SetCtrlVal(nMainPanel, PANEL_COMMAND, "");
        PostMessageW(field, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        PostMessageW(field, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
        pump();
        board_->clearTranscript();
        for (const test::CommandKey& k : test::commandKeys(c.keys)) {
            switch (k.kind) {
                case test::CommandKey::Char: typeChar(k.ch); break;
                case test::CommandKey::Enter: key(VK_RETURN, false, false); break;
                case test::CommandKey::Send: click(PANEL_SEND); break;
                case test::CommandKey::Up: key(VK_UP, false, false); break;
                case test::CommandKey::Down: key(VK_DOWN, false, false); break;
            }
        }
        Delay(0.01);
        GetInQLen(1);
        EXPECT_EQ(board_->transcript(), c.wire) << c.what;
        EXPECT_EQ(GetFocus(), field) << c.what;
    }
}

// A device typed into the port list is what opens: confirmed with Enter,
// with Tab, or by the click on Open port.
TEST_F(Win32Window, ADeviceTypedIntoThePortListIsWhatOpens) {
    chooseFile(test::writeTempFile("win32-typed.bin", test::patternImage(1000, 62)));
    HWND ring = window(PANEL_PORT_LIST);
    ASSERT_NE(ring, nullptr);
    COMBOBOXINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetComboBoxInfo(ring, &info));
    HWND edit = info.hwndItem;
    for (UINT confirm : {UINT(VK_RETURN), UINT(VK_TAB), 0u}) {
        SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);  // mapped to plain sim
        pump();
        SetFocus(edit);
        SendMessageW(edit, EM_SETSEL, 0, -1);
        for (wchar_t k : std::wstring(L"sim:wrongcrc")) {
            PostMessageW(edit, WM_CHAR, k, 1);
            pump();
        }
        if (confirm) {
            PostMessageW(edit, WM_KEYDOWN, confirm, 1);
            PostMessageW(edit, WM_KEYUP, confirm, 0xC0000001);
            pump();
        }
        click(PANEL_PORT_BUTTON);
        ASSERT_EQ(cCOMOPEN, 1) << confirm;
        click(PANEL_DOWNLOAD);
        EXPECT_EQ(DownloadSuccess, 0) << "confirmed by " << confirm << ": the typed fault was dropped";
        click(PANEL_PORT_BUTTON);
        platform::mapPort(1, "");  // plain sim again for the next way of confirming
    }
}

// A file dragged from Explorer onto the window: the message Explorer sends,
// with the file; downloaded as Download... would.
TEST_F(Win32Window, AnImageDroppedOntoTheWindowIsDownloaded) {
    click(PANEL_PORT_BUTTON);
    const auto bytes = test::patternImage(3000, 35);
    const std::wstring path = platform::win32::widen(test::writeTempFile("win32-dropped.bin", bytes));
    const size_t size = sizeof(DROPFILES) + (path.size() + 2) * sizeof(wchar_t);
    HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    auto* d = static_cast<DROPFILES*>(GlobalLock(g));
    d->pFiles = sizeof(DROPFILES);
    d->fWide = TRUE;
    std::memcpy(reinterpret_cast<char*>(d) + sizeof(DROPFILES), path.c_str(), path.size() * sizeof(wchar_t));
    GlobalUnlock(g);
    HWND top = reinterpret_cast<HWND>(win32Ui().panelWindow(nMainPanel));
    EXPECT_NE(GetWindowLongPtrW(top, GWL_EXSTYLE) & WS_EX_ACCEPTFILES, 0);
    SendMessageW(top, WM_DROPFILES, reinterpret_cast<WPARAM>(g), 0);
    pump();
    EXPECT_EQ(DownloadSuccess, 1) << status();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), board_->bank(0x40).begin()));
}

// The port list shows what the port number maps to, as the number changes.
TEST_F(Win32Window, ThePortListFollowsThePortNumber) {
    platform::setEnvironment("VESK_COM2", "sim:wrongcrc");
    auto listed = [] {
        char text[256] = {0};
        GetCtrlVal(nMainPanel, PANEL_PORT_LIST, text);
        return std::string(text);
    };
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 2);
    pump();
    EXPECT_EQ(listed(), "sim:wrongcrc");
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
    pump();
    EXPECT_EQ(listed(), "sim");
    platform::setEnvironment("VESK_COM2", "");
}

// The port list drops down as wide as its longest entry (a by-id device
// path), and a one-line field at any scale is as tall as its text and border,
// not stretched with its text stuck at the top.
TEST_F(Win32Window, ThePortListShowsItsLongestEntryWhole) {
    const std::string longest = "\\\\.\\COM12 (USB Serial Port, a very long adapter name)";
    ASSERT_EQ(InsertListItem(nMainPanel, PANEL_PORT_LIST, -1, longest.c_str()), 0);
    pump();
    HWND list = window(PANEL_PORT_LIST);
    HDC dc = GetDC(list);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(list, WM_GETFONT, 0, 0)));
    SIZE extent{};
    const std::wstring wide(longest.begin(), longest.end());
    GetTextExtentPoint32W(dc, wide.c_str(), static_cast<int>(wide.size()), &extent);
    SelectObject(dc, old);
    ReleaseDC(list, dc);
    EXPECT_GE(SendMessageW(list, CB_GETDROPPEDWIDTH, 0, 0), extent.cx);
    RECT serial{}, command{};
    GetWindowRect(window(PANEL_SERIAL), &serial);
    GetWindowRect(window(PANEL_COMMAND), &command);
    TEXTMETRICW tm{};
    dc = GetDC(window(PANEL_SERIAL));
    old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(window(PANEL_SERIAL), WM_GETFONT, 0, 0)));
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(window(PANEL_SERIAL), dc);
    EXPECT_LE(serial.bottom - serial.top, tm.tmHeight + 12);
    EXPECT_EQ(serial.bottom - serial.top, command.bottom - command.top);
}

struct Fault {
    const char* name;
    const char* port;
    const char* logTail;
    const char* status;
};
VESK_PRINT_BY_NAME(Fault)

class StatusLine : public Win32Window, public ::testing::WithParamInterface<Fault> {};

TEST_P(StatusLine, SaysTheStepAndWhatToCheckInWords) {
    const Fault& c = GetParam();
    platform::setEnvironment("VESK_COM1", c.port);
    board_ = sim::resetBoard();
    chooseFile(test::writeTempFile("win32-status.bin", test::patternImage(1000, 51)));
    click(PANEL_PORT_BUTTON);
    ASSERT_EQ(cCOMOPEN, 1);
    click(PANEL_DOWNLOAD);
    EXPECT_EQ(DownloadSuccess, 0);
    EXPECT_NE(status().find(c.status), std::string::npos) << status();
    // A failure stands out: the error icon before the status line's text.
    HWND icon = reinterpret_cast<HWND>(win32Ui().alertIconWindow(nMainPanel, PANEL_STATUS));
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(IsWindowVisible(icon));
    RECT a{}, b{};
    GetWindowRect(icon, &a);
    GetWindowRect(window(PANEL_STATUS), &b);
    EXPECT_LE(a.right, b.left);
    const std::string l = log();
    ASSERT_GE(l.size(), std::strlen(c.logTail));
    EXPECT_EQ(l.substr(l.size() - std::strlen(c.logTail)), c.logTail);
    EXPECT_TRUE(enabled(PANEL_DOWNLOAD));  // the window stays usable
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StatusLine,
    ::testing::Values(Fault{"WrongCrc", "sim:wrongcrc", "CRC Check ...Fail\r\n",
                            "CRC check of bank 40 failed: the board's CRC "},
                      Fault{"Silent", "sim:silent=5", "Select Bank 40...Fail\r\n",
                            "select of bank 40 failed: the board did not answer"},
                      Fault{"BadEcho", "sim:badecho", "Erase Bank 40...Fail\r\n",
                            "erase of bank 40 failed: the board did not repeat the command"}),
    [](const auto& info) { return std::string(info.param.name); });

// A long log keeps every line and shows its end: more than an edit
// control's default 32 KB, in the pieces a session appends.
TEST_F(Win32Window, ALargeLogKeepsEverythingAndShowsItsEnd) {
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        const std::string line = "line " + std::to_string(i) + ": 0123456789abcdefghijklmnopqrstuvwxyz\r\n";
        AppendLog(line.c_str());
        expected += line;
    }
    pump();
    EXPECT_EQ(log(), expected);
    const int shown = GetWindowTextLengthW(window(PANEL_MSG_LOG));
    EXPECT_EQ(shown, static_cast<int>(expected.size()));  // CR LF is two characters in the control too
    const LRESULT first = SendMessageW(window(PANEL_MSG_LOG), EM_GETFIRSTVISIBLELINE, 0, 0);
    EXPECT_GT(first, 2900);  // scrolled to the end
}

// The progress dialog: centred over the window, which takes no input
// meanwhile; Escape is its Cancel button.
TEST_F(Win32Window, TheProgressDialogIsModalCentredAndEscapeCancels) {
    click(PANEL_PORT_BUTTON);
    chooseFile(test::writeTempFile("win32-cancel.bin", test::patternImage(70000, 32)));
    static bool modal = false, centred = false, escaped = false;
    modal = centred = escaped = false;
    // A timer of the loop: it runs whenever the job lets events through.
    const UINT_PTR timer = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) {
        HWND d = reinterpret_cast<HWND>(win32Ui().progressWindow(1));
        for (int h = 1; !d && h < 16; ++h) d = reinterpret_cast<HWND>(win32Ui().progressWindow(h));
        if (!d || escaped || sim::board(1)->lastLoadLength() < 10000) return;
        HWND main = reinterpret_cast<HWND>(win32Ui().panelWindow(nMainPanel));
        modal = !IsWindowEnabled(main);
        RECT a{}, b{};
        GetWindowRect(main, &a);
        GetWindowRect(d, &b);
        centred = std::abs((a.left + a.right) / 2 - (b.left + b.right) / 2) <= 2 &&
                  std::abs((a.top + a.bottom) / 2 - (b.top + b.bottom) / 2) <= 2;
        escaped = true;
        PostMessageW(GetFocus() ? GetFocus() : d, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    click(PANEL_DOWNLOAD);
    KillTimer(nullptr, timer);
    EXPECT_TRUE(escaped);
    EXPECT_TRUE(modal);
    EXPECT_TRUE(centred);
    EXPECT_EQ(DownloadSuccess, 0);
    EXPECT_NE(status().find("Cancelled during data transfer and reset of bank 40"), std::string::npos) << status();
    EXPECT_TRUE(IsWindowEnabled(reinterpret_cast<HWND>(win32Ui().panelWindow(nMainPanel))));
}

// Tab goes through the controls in the resource's order.
TEST_F(Win32Window, TabFollowsTheResourcesOrder) {
    click(PANEL_PORT_BUTTON);
    HWND top = reinterpret_cast<HWND>(win32Ui().panelWindow(nMainPanel));
    EXPECT_EQ(GetNextDlgTabItem(top, window(PANEL_RESET), FALSE), window(PANEL_DOWNLOAD));
    EXPECT_EQ(GetNextDlgTabItem(top, window(PANEL_DOWNLOAD), FALSE), window(PANEL_VERIFY));
    EXPECT_EQ(GetNextDlgTabItem(top, window(PANEL_COMMAND), FALSE), window(PANEL_SEND));
}

// Keys as the message loop gets them: Tab, Shift+Tab and Ctrl+Tab take the
// focus out of the log, to the controls before and after it.
TEST_F(Win32Window, TabKeysLeaveTheLog) {
    click(PANEL_PORT_BUTTON);
    HWND top = reinterpret_cast<HWND>(win32Ui().panelWindow(nMainPanel));
    HWND log = window(PANEL_MSG_LOG);
    struct Case {
        const char* keys;
        bool shift, ctrl;
    };
    for (const Case& c : {Case{"Tab", false, false}, Case{"Shift+Tab", true, false}, Case{"Ctrl+Tab", false, true}}) {
        SetFocus(log);
        pump();
        ASSERT_EQ(GetFocus(), log) << c.keys;
        BYTE keys[256] = {0};
        GetKeyboardState(keys);
        keys[VK_SHIFT] = c.shift ? 0x80 : 0;
        keys[VK_CONTROL] = c.ctrl ? 0x80 : 0;
        SetKeyboardState(keys);
        PostMessageW(log, WM_KEYDOWN, VK_TAB, 1);
        PostMessageW(log, WM_KEYUP, VK_TAB, 0xC0000001);
        pump();
        keys[VK_SHIFT] = keys[VK_CONTROL] = 0;
        SetKeyboardState(keys);
        EXPECT_NE(GetFocus(), log) << c.keys;
        EXPECT_EQ(GetFocus(), GetNextDlgTabItem(top, log, c.shift)) << c.keys;
    }
}

// After the window is maximised and put back, every control is painted at
// its new place: a button shows more than the window's background.
TEST_F(Win32Window, ControlsArePaintedAfterAResize) {
    HWND top = reinterpret_cast<HWND>(win32Ui().panelWindow(nMainPanel));
    for (int show : {SW_MAXIMIZE, SW_RESTORE}) {
        ShowWindow(top, show);
        // Before any paint: every control is due to be painted anew, not
        // only those the system chose to (a control moved with its old
        // pixels may be left as it was, or blank).
        for (int control : {PANEL_PORT_BUTTON, PANEL_DOWNLOAD, PANEL_STATUS, PANEL_MAC_0, PANEL_SET_MAC}) {
            EXPECT_TRUE(GetUpdateRect(window(control), nullptr, FALSE))
                << "control " << control << " not repainted after " << (show == SW_MAXIMIZE ? "maximise" : "restore");
        }
        pump();
        idle(200);
        RECT r{};
        GetWindowRect(window(PANEL_PORT_BUTTON), &r);
        HDC screen = GetDC(nullptr);
        const COLORREF face = GetSysColor(COLOR_BTNFACE);
        int other = 0;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) other += GetPixel(screen, x, y) != face;
        ReleaseDC(nullptr, screen);
        EXPECT_GT(other, 20) << "the Open port button is blank after " << (show == SW_MAXIMIZE ? "maximise" : "restore");
    }
}

// The window closed during a download (Alt+F4, End task; a sign-out or
// shutdown asks first): the job stops at its next safe point, the log says
// why, and the window quits once the job has ended. Asked by the system,
// the window says it is not ready yet.
class ClosingDuringADownload : public Win32Window, public ::testing::WithParamInterface<UINT> {};

TEST_P(ClosingDuringADownload, StopsAtASafePointThenQuits) {
    click(PANEL_PORT_BUTTON);
    chooseFile(test::writeTempFile("win32-close.bin", test::patternImage(100000, 34)));
    static bool asked = false;
    static UINT how = 0;
    static LRESULT answer = -1;
    asked = false;
    how = GetParam();
    answer = -1;
    const UINT_PTR timer = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) {
        if (asked || sim::board(1)->lastLoadLength() < 10000) return;
        asked = true;
        const HWND main = reinterpret_cast<HWND>(win32Ui().panelWindow(nMainPanel));
        if (how == WM_CLOSE) {
            PostMessageW(main, WM_CLOSE, 0, 0);
        } else if (how == WM_NULL) {
            // Alt+F4 at the progress dialog.
            PostMessageW(reinterpret_cast<HWND>(win32Ui().progressWindow(nProgressDialog)), WM_CLOSE, 0, 0);
        } else {
            answer = SendMessageW(main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        }
    });
    click(PANEL_DOWNLOAD);
    KillTimer(nullptr, timer);
    ASSERT_TRUE(asked);
    if (how == WM_QUERYENDSESSION) {
        EXPECT_EQ(answer, FALSE);
    }
    EXPECT_EQ(DownloadSuccess, 0);
    EXPECT_LT(board_->lastLoadLength(), 65536);
    const std::string l = log();
    const std::string end = "Transmit Data ...Fail\r\nCancelled: the window is closing\r\n";
    ASSERT_GE(l.size(), end.size()) << l;
    EXPECT_EQ(l.substr(l.size() - end.size()), end);
    EXPECT_NE(status().find("Cancelled during data transfer and reset of bank 40"), std::string::npos) << status();
    // The window's loop ends at once (not by the guard's 7).
    const UINT_PTR guard = SetTimer(nullptr, 0, 3000, [](HWND, UINT, UINT_PTR, DWORD) { QuitUserInterface(7); });
    EXPECT_EQ(RunUserInterface(), 0);
    KillTimer(nullptr, guard);
}

INSTANTIATE_TEST_SUITE_P(Win32Window, ClosingDuringADownload, ::testing::Values(WM_CLOSE, WM_NULL, WM_QUERYENDSESSION),
                         [](const auto& info) {
                             return std::string(info.param == WM_CLOSE  ? "Close"
                                                : info.param == WM_NULL ? "CloseTheProgressDialog"
                                                                        : "SignOut");
                         });

// Closing the window (WM_CLOSE, as the title bar's button and Alt+F4 send
// it) while the log holds text nobody saved asks first, in a box whose
// buttons say Save log..., Don't save and Cancel, each whole; the answer
// given by a key at the box does what it says.
struct CloseAnswer {
    const char* what;
    UINT key;         // pressed at the box (its focus: the default button)
    bool fileChosen;  // the save dialog's answer
    bool closes, saved;
};

class ClosingWithAnUnsavedLog : public Win32Window, public ::testing::WithParamInterface<CloseAnswer> {};

TEST_P(ClosingWithAnUnsavedLog, AsksAndDoesWhatTheAnswerSays) {
    const CloseAnswer& c = GetParam();
    const std::string file = test::writeTempFile("win32-unsaved-log.txt", {});
    std::remove(file.c_str());
    static bool fileAsked;
    fileAsked = false;
    const bool chosen = c.fileChosen;
    platform::setFileSelectHook([file, chosen](std::string* p) {
        fileAsked = true;
        *p = file;
        return chosen ? 1 : 0;
    });
    ResetTextBox(nMainPanel, PANEL_MSG_LOG, "");
    AppendLog("BOOT 2.1 ready\r\n");
    static std::wstring title, text;
    static std::vector<std::wstring> labels;
    static bool whole;
    static UINT key;
    title.clear(), text.clear(), labels.clear();
    whole = true;
    key = c.key;
    const UINT_PTR timer = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) {
        HWND box = GetActiveWindow();
        wchar_t kind[16] = {0};
        if (!title.empty() || !box || !GetClassNameW(box, kind, 16) || std::wstring(kind) != L"#32770") return;
        wchar_t t[256] = {0}, m[512] = {0};
        GetWindowTextW(box, t, 256);
        GetDlgItemTextW(box, 0xFFFF, m, 512);  // the box's message
        title = t, text = m;
        for (int id : {IDYES, IDNO, IDCANCEL}) {
            HWND b = GetDlgItem(box, id);
            wchar_t l[64] = {0};
            if (!b) continue;
            GetWindowTextW(b, l, 64);
            labels.emplace_back(l);
            std::wstring shown;
            for (wchar_t ch : std::wstring(l))
                if (ch != L'&') shown += ch;
            RECT r{};
            GetClientRect(b, &r);
            HDC dc = GetDC(b);
            HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(b, WM_GETFONT, 0, 0)));
            SIZE extent{};
            GetTextExtentPoint32W(dc, shown.c_str(), static_cast<int>(shown.size()), &extent);
            SelectObject(dc, old);
            ReleaseDC(b, dc);
            whole = whole && extent.cx < r.right - r.left;
        }
        // The key as the box's own loop gets it (its dialog manager reads it).
        const LPARAM scan = static_cast<LPARAM>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC)) << 16;
        PostMessageW(GetFocus(), WM_KEYDOWN, key, scan | 1);
        PostMessageW(GetFocus(), WM_KEYUP, key, scan | 0xC0000001);
    });
    const unsigned quitsBefore = win32Ui().quitCalls();
    PostMessageW(reinterpret_cast<HWND>(win32Ui().panelWindow(nMainPanel)), WM_CLOSE, 0, 0);
    pump();
    KillTimer(nullptr, timer);
    platform::setFileSelectHook(nullptr);
    EXPECT_EQ(title, L"Close the window");
    EXPECT_EQ(text.rfind(L"The log has not been saved.", 0), 0u);
    EXPECT_EQ(labels, (std::vector<std::wstring>{L"&Save log...", L"Do&n't save", L"Cancel"}));
    EXPECT_TRUE(whole) << "a button's label is cut";
    EXPECT_EQ(fileAsked, c.key == VK_RETURN || c.key == 'S');
    std::string written;
    if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
        char buffer[4096];
        written.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
        std::fclose(f);
    }
    std::remove(file.c_str());
    EXPECT_EQ(written.find("BOOT 2.1 ready") != std::string::npos, c.saved) << written;
    EXPECT_EQ(LogUnsaved(), !c.saved);
    EXPECT_NE(log().find("BOOT 2.1 ready"), std::string::npos);
    EXPECT_EQ(win32Ui().quitCalls() != quitsBefore, c.closes);
    if (win32Ui().quitCalls() != quitsBefore) EXPECT_EQ(RunUserInterface(), 0);  // the quit asked for, taken
    LogSaved();
}

INSTANTIATE_TEST_SUITE_P(Win32Window, ClosingWithAnUnsavedLog,
                         ::testing::Values(CloseAnswer{"EnterSaves", VK_RETURN, true, true, true},
                                           CloseAnswer{"SSaves", 'S', true, true, true},
                                           CloseAnswer{"SaveCancelledStays", VK_RETURN, false, false, false},
                                           CloseAnswer{"NDoesNotSave", 'N', true, true, false},
                                           CloseAnswer{"EscapeCancels", VK_ESCAPE, true, false, false}),
                         [](const auto& info) { return std::string(info.param.what); });

// The title carries the build's version beside the version label's own
// text, and the image dialogs offer every ELF name.
TEST_F(Win32Window, TheTitleCarriesTheVersion) {
    std::string version;
    char arg0[] = "vesk", arg1[] = "--version";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_TRUE(CommandLineAnswer(2, argv, &version));
    version = version.substr(version.find(' ') + 1);
    version.erase(version.find_last_not_of("\n") + 1);
    nMainPanel = (DiscardPanel(nMainPanel), StartPanel());
    ASSERT_GT(nMainPanel, 0);
    wchar_t title[256] = {0};
    GetWindowTextW(reinterpret_cast<HWND>(win32Ui().panelWindow(nMainPanel)), title, 256);
    EXPECT_EQ(platform::win32::narrow(title), "Vesk " + version);
    char label[32] = {0};
    GetCtrlVal(nMainPanel, PANEL_VERSION, label);
    EXPECT_STREQ(label, "V 1.0I");
    EXPECT_NE((std::string(kImagePatterns) + ";").find("*.out;"), std::string::npos);
}

// Without a job, a sign-out closes the window at once.
TEST_F(Win32Window, ASignOutWithoutAJobClosesTheWindow) {
    const HWND main = reinterpret_cast<HWND>(win32Ui().panelWindow(nMainPanel));
    EXPECT_EQ(SendMessageW(main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    const UINT_PTR guard = SetTimer(nullptr, 0, 3000, [](HWND, UINT, UINT_PTR, DWORD) { QuitUserInterface(7); });
    EXPECT_EQ(RunUserInterface(), 0);
    KillTimer(nullptr, guard);
}

// On the real clock: the board is waited for as long as it really takes.
class Win32WindowRealClock : public Win32Window {
protected:
    bool virtualClock() const override { return false; }
};

// A board that stops answering: while the job waits out its time-outs, the
// window answers the system's own question (a message sent with a time-out,
// which is how Windows tells a hung window), and a click on Download
// meanwhile starts nothing.
TEST_F(Win32WindowRealClock, TheWindowAnswersWhileASilentBoardIsWaitedFor) {
    KeepAnsweringDuringWaits();
    platform::setEnvironment("VESK_COM2", "sim:silent=3");
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 2);
    click(PANEL_PORT_BUTTON);
    ASSERT_EQ(cCOMOPEN, 1) << status();
    bool fileAsked = false;
    platform::setFileSelectHook([&](std::string*) {
        fileAsked = true;
        return 0;
    });
    const HWND main = reinterpret_cast<HWND>(win32Ui().panelWindow(nMainPanel));
    const HWND download = window(PANEL_DOWNLOAD);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, unanswered{0};
    std::thread probe([&] {
        bool clicked = false;
        while (!done) {
            DWORD_PTR result = 0;
            if (SendMessageTimeoutW(main, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result)) {
                ++answered;
            } else {
                ++unanswered;
            }
            if (!clicked && cJobRunning) {
                clicked = true;
                PostMessageW(download, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
                PostMessageW(download, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
            }
            SleepEx(20, FALSE);
        }
    });
    const int mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x40};
    for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, mac[i]);
    click(PANEL_SET_MAC);
    done = true;
    probe.join();
    KeepAnsweringDuringWaits(false);
    platform::setEnvironment("VESK_COM2", "");
    pump();
    EXPECT_GT(answered.load(), 10);
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_FALSE(fileAsked);
    EXPECT_NE(status().find("failed"), std::string::npos) << status();
}

// A file chosen under a name beyond ASCII is read whole (the path goes to the
// system as UTF-16).
TEST_F(Win32Window, AnImageUnderAUnicodeNameIsRead) {
    click(PANEL_PORT_BUTTON);
    const auto bytes = test::patternImage(5000, 33);
    char dir[MAX_PATH] = {0};
    GetTempPathA(MAX_PATH, dir);
    const std::string path = std::string(dir) + "bild-\xc3\xa9t\xc3\xa9-\xe2\x82\xac.bin";  // bild-été-€.bin
    std::string why;
    ASSERT_TRUE(platform::replaceFileDurably(path, std::string(bytes.begin(), bytes.end()), &why)) << why;
    chooseFile(path);
    click(PANEL_DOWNLOAD);
    EXPECT_EQ(DownloadSuccess, 1) << status() << (popups_.empty() ? "" : popups_.back().second);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), board_->bank(0x40).begin()));
    DeleteFileW(platform::win32::widen(path).c_str());
}

// Every control has its own place inside the window, at the DPI it runs at.
TEST_F(Win32Window, NoControlCoversAnother) {
    HWND top = reinterpret_cast<HWND>(win32Ui().panelWindow(nMainPanel));
    RECT client{};
    GetClientRect(top, &client);
    std::vector<RECT> seen;
    for (int id : std::vector<int>{PANEL_MSG_LOG, PANEL_PORT_BUTTON, PANEL_RESET, PANEL_DOWNLOAD, PANEL_SET_MAC, PANEL_PORT_LED,
                   PANEL_BAUD, PANEL_PORT_NUMBER, PANEL_COMMAND, PANEL_VERSION, PANEL_MAC_0, PANEL_MAC_0 - 5,
                   PANEL_SEND, PANEL_STATUS, PANEL_DETAILS, PANEL_PORT_LIST, PANEL_SAVE_LOG, PANEL_VERIFY,
                   PANEL_SERIAL}) {
        HWND w = window(id);
        ASSERT_NE(w, nullptr) << id;
        RECT r{};
        GetWindowRect(w, &r);
        MapWindowPoints(nullptr, top, reinterpret_cast<POINT*>(&r), 2);
        EXPECT_GE(r.left, client.left) << id;
        EXPECT_GE(r.top, client.top) << id;
        EXPECT_LE(r.right, client.right) << id;
        EXPECT_LE(r.bottom, client.bottom) << id;
        for (const RECT& o : seen) {
            RECT both{};
            EXPECT_FALSE(IntersectRect(&both, &r, &o)) << "control " << id << " covers another";
        }
        seen.push_back(r);
    }
    EXPECT_GE(win32Ui().panelDpi(nMainPanel), 96u);
}

// Through a real COM port (the pseudo-terminal board of scripts/test-windows),
// on the real clock: the flash is checked by the script from the board's
// dump, the log compared with the command line's for the same image.
class Win32WindowOnCom : public Win32Window {
protected:
    bool virtualClock() const override { return false; }
};

TEST_F(Win32WindowOnCom, ADownloadThroughTheComPort) {
    // Copies: a change of the environment may move what getenv() points into.
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    const std::string com = env("VESK_TEST_COM"), imagePath = env("VESK_TEST_WINDOW_IMAGE"),
                      logPath = env("VESK_TEST_WINDOW_LOG"), tracePath = env("VESK_TEST_WINDOW_TRACE");
    if (com.size() < 4 || imagePath.empty() || logPath.empty() || tracePath.empty())
        GTEST_SKIP() << "scripts/test-windows gives the COM port and the files";
    // The board behind the pseudo-terminal follows DTR through this trace,
    // in the lines of the command line's --trace.
    FILE* trace = std::fopen(tracePath.c_str(), "wb");
    ASSERT_NE(trace, nullptr);
    platform::setComTrace([trace](int, char dir, const char* data, size_t) {
        if (dir != 'D') return;
        std::fprintf(trace, "%10.6f DTR %s\n", GetTickCount() / 1000.0, data[0] == '1' ? "set" : "clear");
        std::fflush(trace);
    });
    struct Untrace {
        FILE* f;
        ~Untrace() {
            platform::setComTrace(nullptr);
            std::fclose(f);
        }
    } untrace{trace};
    platform::setEnvironment("VESK_COM1", "");
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, std::atoi(com.c_str() + 3));
    click(PANEL_PORT_BUTTON);
    ASSERT_EQ(cCOMOPEN, 1) << "port " << intValue(PANEL_PORT_NUMBER) << ", button \"" << label(PANEL_PORT_BUTTON)
                           << "\", status \"" << status() << "\", " << popups_.size() << " popups "
                           << (popups_.empty() ? "" : popups_.back().second);
    chooseFile(imagePath);
    click(PANEL_DOWNLOAD);
    EXPECT_EQ(DownloadSuccess, 1) << status();
    idle(500);  // the program's first words
    const std::string text = log();
    EXPECT_NE(text.find("Restart the program"), std::string::npos) << text;
    std::ofstream(logPath, std::ios::binary) << text;
    click(PANEL_PORT_BUTTON);
}

}  // namespace
