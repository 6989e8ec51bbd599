// The station view on Windows (under Wine, on Xvfb): its real windows driven
// with the keyboard's own messages (WM_CHAR key by key, Enter as a key
// press) against vesk-cli.exe's station of simulated boards.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/station_text.h"
#include "app/station_win32.h"
#include "platform/clock/clock.h"
#include "platform/digest/password.h"
#include "platform/digest/sha256.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
#include "tests/station_shift.h"
#include "tests/support.h"

namespace {

void pump(int ms = 0) {
    const DWORD end = GetTickCount() + static_cast<DWORD>(ms);
    do {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        SleepEx(5, FALSE);
    } while (GetTickCount() < end);
}

bool until(const std::function<bool()>& done, int seconds = 90) {
    const DWORD end = GetTickCount() + static_cast<DWORD>(seconds) * 1000;
    while (!done()) {
        if (GetTickCount() > end) return false;
        pump(20);
    }
    return true;
}

// Typed as a keyboard types: a WM_CHAR a character to the window with the
// focus, then Enter's key press.
void post(const std::string& text) {
    for (char c : text) PostMessageW(GetFocus(), WM_CHAR, static_cast<WPARAM>(c), 1);
    PostMessageW(GetFocus(), WM_KEYDOWN, VK_RETURN, 1);
    PostMessageW(GetFocus(), WM_KEYUP, VK_RETURN, 0xC0000001);
}

void type(const std::string& text) {
    post(text);
    pump(50);
}

// Types `text` (and Enter) into the window that has the focus in 300 ms:
// into a password window that will be up by then.
void typeLater(const std::string& text) {
    static std::string later;
    later = text;
    SetTimer(nullptr, 0, 300, [](HWND, UINT, UINT_PTR id, DWORD) {
        KillTimer(nullptr, id);
        post(later);
    });
}

std::string textOf(HWND w) {
    wchar_t buf[2048];
    const int n = GetWindowTextW(w, buf, 2048);
    std::string s;
    for (int i = 0; i < n; ++i) s += buf[i] < 128 ? static_cast<char>(buf[i]) : '?';
    return s;
}

std::string folder() {
    char buf[MAX_PATH];
    GetTempPathA(MAX_PATH, buf);
    const std::string dir = std::string(buf) + "vesk-station-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(GetTickCount());
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir;
}

// Four ports (one failing its CRC check, one slow): the scan field has the
// focus, takes codes typed key by key, refuses Enter alone and a serial
// that passed with the alert, and Stop ends the station once its boards
// are done.
TEST(Win32Station, FourPortsDrivenFromTheKeyboard) {
    const std::string dir = folder();
    const std::string image = dir + "\\small.bin";
    {
        const auto bytes = test::patternImage(900, 7);
        std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
    }
    // The boards' time on the virtual clock, nothing on record (a Windows
    // path reaches Wine's ODBC driver as a file name in the current folder):
    // the view is what is tested here; the records are the Linux test's.
    _putenv_s("VESK_TEST_VIRTUAL_CLOCK", "1");
    app::StationSetup setup;
    std::string why;
    ASSERT_TRUE(app::StationSetupFrom({"-p", "sim,sim:wrongcrc,sim:latency=100,sim", "--next", "key", "--db",
                                       "none", "--station", "line-3", "--target", "500", image},
                                      &setup, &why))
        << why;
    EXPECT_EQ(setup.target, 500);
    app::StationWin32 view(setup);
    ShowWindow(view.window(), SW_SHOW);
    SetForegroundWindow(view.window());
    pump(100);
    ASSERT_TRUE(view.start(&why)) << why;
    ASSERT_TRUE(until([&] { return view.feed().nextPort() >= 0; })) << view.noticeText();
    EXPECT_EQ(GetFocus(), view.scanField());
    const auto& tiles = view.feed().tiles();
    ASSERT_EQ(tiles.size(), 4u);
    // The header names the image the station runs, with its file's SHA-256.
    EXPECT_EQ(textOf(view.jobWindow()), "image small.bin (SHA-256 " + platform::Sha256(test::patternImage(900, 7).data(), 900).substr(0, 12) + ")");

    type("");
    ASSERT_TRUE(until([&] { return view.alerts() == 1; })) << view.noticeText();
    EXPECT_EQ(view.noticeText().rfind("REFUSED: ", 0), 0u) << view.noticeText();

    type("@1");
    type("SN-0001");
    ASSERT_TRUE(until([&] { return tiles[0].look() == app::TileLook::Pass; })) << view.noticeText();
    type("@2");
    type("SN-0002");
    ASSERT_TRUE(until([&] { return tiles[1].look() == app::TileLook::Fail; })) << view.noticeText();
    EXPECT_EQ(tiles[1].detail(), "failed at CRC check of bank 40");
    // The field is empty after each Enter: the next code starts afresh.
    EXPECT_EQ(GetWindowTextLengthW(view.scanField()), 0);

    ASSERT_TRUE(until([&] {
        const auto& m = tiles[3].model;
        return m.hasState && m.state.kind == run::StationState::Kind::Key;
    }));
    type("@4");
    type("SN-0001");
    ASSERT_TRUE(until([&] { return view.alerts() == 2; })) << view.noticeText();
    EXPECT_NE(view.noticeText().find("SN-0001"), std::string::npos) << view.noticeText();
    const app::ShiftFigures f = view.feed().shift(setup.target, setup.poolLow);
    EXPECT_EQ(app::ShiftLine(f).rfind("Passed 1   Failed 1   Total 2   First-pass yield 50.0 %", 0), 0u)
        << app::ShiftLine(f);
    EXPECT_NE(app::ShiftLine(f).find("Target 1 / 500"), std::string::npos) << app::ShiftLine(f);

    // Stop: a click, after which the focus is the scan field's again.
    SendMessageW(view.stopButton(), BM_CLICK, 0, 0);
    EXPECT_EQ(GetFocus(), view.scanField());
    ASSERT_TRUE(until([&] { return !view.running(); })) << view.noticeText();
    EXPECT_EQ(tiles[0].word(), "STOPPED");
    EXPECT_TRUE(IsWindowEnabled(view.startButton()));
    _putenv_s("VESK_TEST_VIRTUAL_CLOCK", "");
}

// The lock: Lock takes a stored hash; the password typed key by key into
// its own window unlocks; a wrong one does not.
TEST(Win32Station, TheOperatorLockOpensOnlyWithTheEngineersPassword) {
    platform::VirtualClock clock;
    platform::ScopedClock scoped(clock);
    app::StationSetup setup;
    setup.program = app::StationProgram();
    setup.engineerPassword = platform::HashPassword("line-3 engineer", 1000);
    app::StationWin32 view(setup);
    ShowWindow(view.window(), SW_SHOW);
    pump(50);
    SendMessageW(view.lockButton(), BM_CLICK, 0, 0);
    EXPECT_TRUE(view.locked());
    for (const char* typed : {"line-3", "line-3 engineer"}) {
        typeLater(typed);
        std::string got;
        ASSERT_TRUE(app::AskPasswordWin32(view.window(), "Unlock", &got));
        EXPECT_EQ(got, typed);
        EXPECT_EQ(view.unlock(got), std::string(typed) == "line-3 engineer");
        clock.advance(std::chrono::seconds(1));  // the wait after a wrong one
    }
    EXPECT_FALSE(view.locked());
}

// A troubled shift in the view: a refusal stays through the next code's
// prompt and 150 ms and more; the refused and lost codes are listed; each
// tile's child window says its state and reason whole; the texts fit
// their tiles at 100 % and 200 %; a scan typed into the
// password window is refused on screen, what was typed never shown.
TEST(Win32Station, RefusalsStayTilesSpeakAndAScanInThePasswordWindowIsRefused) {
    platform::VirtualClock clock;
    platform::ScopedClock scoped(clock);
    app::StationSetup setup;
    setup.program = app::StationProgram();
    setup.engineerPassword = platform::HashPassword("line-3 engineer", 1000);
    app::StationWin32 view(setup);
    SetWindowPos(view.window(), nullptr, 0, 0, 1280, 800, SWP_NOZORDER);
    ShowWindow(view.window(), SW_SHOW);
    SetForegroundWindow(view.window());
    pump(100);
    view.replay(test::kTroubledShift);
    const std::string refusal = view.noticeText();
    EXPECT_EQ(refusal.rfind("REFUSED: code \"SN-0001\" refused: it passed", 0), 0u) << refusal;
    const int alerts = view.alerts();
    EXPECT_GE(alerts, 1);
    view.replay({R"({"event":"next_code","port":"sim#4"})"});
    pump(250);
    EXPECT_EQ(view.noticeText(), refusal);
    EXPECT_EQ(view.alerts(), alerts);
    const std::string list = textOf(view.refusalsWindow());
    const size_t passed = list.find("SN-0001  REFUSED: passed"), lost = list.find("sim#4  SN-0003  LOST: the pool line3 is used up");
    EXPECT_NE(passed, std::string::npos) << list;
    EXPECT_NE(lost, std::string::npos) << list;
    EXPECT_LT(passed, lost) << list;
    EXPECT_EQ(textOf(view.shiftWindow()), app::ShiftLine(view.feed().shift(0, setup.poolLow)));

    const auto& tiles = view.tileWindows();
    ASSERT_EQ(tiles.size(), 4u);
    const char* const said[] = {
        "sim#1: PASS. next board: scan its code",
        "fixture-b:latency=100: FAIL. failed at CRC check of bank 41",
        "sim#3: ATTENTION. port lost: the device /dev/ttyUSB2 is gone (unplugged, or its hub lost power): waiting for it to come back",
        "sim#4: WAITING, next code. the board was not programmed: the pool line3 is used up (vesk-cli pool add line3 FIRST LAST adds addresses)"};
    for (size_t i = 0; i < tiles.size(); ++i) {
        EXPECT_EQ(textOf(tiles[i]).rfind(said[i], 0), 0u) << textOf(tiles[i]);
        EXPECT_TRUE(IsWindowVisible(tiles[i])) << i;
        EXPECT_EQ(GetParent(tiles[i]), view.window());
        // And the same where the pointer rests on the tile.
        wchar_t tip[2048] = {0};
        TOOLINFOW tool{};
        tool.cbSize = TTTOOLINFOW_V2_SIZE;
        tool.hwnd = view.window();
        tool.uId = i + 1;
        tool.lpszText = tip;
        SendMessageW(view.tips(), TTM_GETTEXTW, 2048, reinterpret_cast<LPARAM>(&tool));
        EXPECT_EQ(std::wstring(tip).size(), textOf(tiles[i]).size()) << i;
    }
    EXPECT_EQ(SendMessageW(view.tips(), TTM_GETTOOLCOUNT, 0, 0), 4);
    // At 100 % and at 200 % on a 1920x1080 screen (half its pixels for the same fonts).
    for (const int width : {1920, 960}) {
        SetWindowPos(view.window(), nullptr, 0, 0, width, width * 9 / 16, SWP_NOZORDER);
        pump(50);
        for (size_t i = 0; i < tiles.size(); ++i) {
            const app::TileLayout l = view.tileLayout(i);
            EXPECT_FALSE(l.cut) << width << " tile " << i;
        }
    }

    // A scan into the password window (Lock, then Unlock...), key by key and Enter.
    SendMessageW(view.lockButton(), BM_CLICK, 0, 0);
    ASSERT_TRUE(view.locked());
    for (const char* typed : {"SN-0005", "line-3 engineer"}) {
        typeLater(typed);
        SendMessageW(view.lockButton(), BM_CLICK, 0, 0);
        pump(50);
        if (std::string(typed) == "SN-0005") {
            EXPECT_TRUE(view.locked());
            EXPECT_EQ(view.alerts(), alerts + 1);
            EXPECT_NE(view.noticeText().find("Unlock window"), std::string::npos) << view.noticeText();
            EXPECT_EQ(view.noticeText().find("SN-0005"), std::string::npos) << view.noticeText();
            EXPECT_EQ(textOf(view.refusalsWindow()).find("SN-0005"), std::string::npos);
            EXPECT_NE(textOf(view.refusalsWindow()).find("(not shown)  REFUSED: typed into the Unlock window"),
                      std::string::npos)
                << textOf(view.refusalsWindow());
            clock.advance(std::chrono::seconds(1));  // the wait after a wrong password
        }
    }
    EXPECT_FALSE(view.locked());
    // A scan while the station does not run: refused and listed.
    type("SN-0006");
    EXPECT_EQ(view.alerts(), alerts + 2);
    EXPECT_EQ(textOf(view.refusalsWindow()).find("SN-0006  REFUSED: the station was not running"), 10u)
        << textOf(view.refusalsWindow());
}

// Opened locked by the settings file; the password typed key by key into
// its window (WM_CHAR, Backspace as a key press, Enter). A wrong one: the
// wait said and counted down, and while it runs the Unlock button opens no
// window (the alert instead); five in a row: a minute. The right one, once
// the wait has run, unlocks; the job the station's first event names heads
// the view.
TEST(Win32Station, StartedLockedItWaitsAfterEachWrongPassword) {
    platform::VirtualClock clock;
    platform::ScopedClock scoped(clock);
    const std::string dir = folder();
    std::ofstream(dir + "\\vesk.toml") << "start-locked = true\nengineer-password = \""
                                         << platform::HashPassword("line-3 engineer", 1000) << "\"\n";
    app::StationSetup setup;
    std::string why;
    ASSERT_TRUE(app::StationSetupFrom({"--config", dir + "\\vesk.toml"}, &setup, &why)) << why;
    setup.program = app::StationProgram();
    app::StationWin32 view(setup);
    SetWindowPos(view.window(), nullptr, 0, 0, 1280, 800, SWP_NOZORDER);
    ShowWindow(view.window(), SW_SHOW);
    SetForegroundWindow(view.window());
    pump(100);
    EXPECT_TRUE(view.locked());
    EXPECT_EQ(textOf(view.lockButton()), "Unlock...");
    view.replay({R"({"event":"ports","ports":["sim#1","sim#2"],"job":{"name":"main","revision":"3","part":"PN-7"},)"
                 R"("image":{"file":"main.bin","sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}})"});
    EXPECT_EQ(textOf(view.jobWindow()), "job main rev 3, part PN-7, image main.bin (SHA-256 9f86d081884c)");

    // Clicks Unlock... and, in 300 ms, types into the window with the focus:
    // the password window when one opened. True when one did.
    auto unlockWith = [&](const std::string& typed) {
        static std::string later;
        static bool opened;
        later = typed;
        opened = false;
        SetTimer(nullptr, 0, 300, [](HWND, UINT, UINT_PTR id, DWORD) {
            KillTimer(nullptr, id);
            wchar_t cls[64] = {0};
            GetClassNameW(GetParent(GetFocus()), cls, 64);
            opened = std::wstring(cls) == L"VeskPassword";
            if (!opened) return;
            const HWND field = GetFocus();
            for (char c : later + "x") PostMessageW(field, WM_CHAR, static_cast<WPARAM>(c), 1);
            PostMessageW(field, WM_KEYDOWN, VK_BACK, 1);
            PostMessageW(field, WM_CHAR, 8, 1);
            PostMessageW(field, WM_KEYUP, VK_BACK, 0xC0000001);
            PostMessageW(field, WM_KEYDOWN, VK_RETURN, 1);
            PostMessageW(field, WM_KEYUP, VK_RETURN, 0xC0000001);
        });
        SendMessageW(view.lockButton(), BM_CLICK, 0, 0);
        pump(400);
        view.poll();
        return opened;
    };
    int alerts = view.alerts();
    for (int n = 1; n <= 5; ++n) {
        ASSERT_TRUE(unlockWith("line-3")) << n;
        EXPECT_TRUE(view.locked());
        const long seconds = n < 5 ? n : 60;
        const std::string said = "wrong password: try again in " + std::to_string(seconds) + " s";
        EXPECT_EQ(view.noticeText().rfind(said, 0), 0u) << view.noticeText();
        EXPECT_EQ(view.waitText(), said);
        EXPECT_EQ(view.alerts(), ++alerts);
        EXPECT_EQ(view.noticeText().find("line-3"), std::string::npos) << "what was typed is never shown";
        EXPECT_FALSE(unlockWith("line-3 engineer")) << n;
        EXPECT_TRUE(view.locked());
        EXPECT_EQ(view.alerts(), ++alerts);
        if (n == 5) {
            clock.advance(std::chrono::seconds(30));
            view.poll();
            EXPECT_EQ(view.noticeText().rfind("wrong password: try again in 30 s", 0), 0u) << view.noticeText();
            clock.advance(std::chrono::seconds(30));
        } else {
            clock.advance(std::chrono::seconds(seconds));
        }
        view.poll();
        EXPECT_EQ(view.noticeText().find("wrong password"), std::string::npos) << view.noticeText();
    }
    ASSERT_TRUE(unlockWith("line-3 engineer"));
    EXPECT_FALSE(view.locked());
    EXPECT_EQ(textOf(view.lockButton()), "Lock");
    DeleteFileA((dir + "\\vesk.toml").c_str());
    RemoveDirectoryA(dir.c_str());
}

}  // namespace
