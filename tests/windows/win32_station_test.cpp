// The station view on Windows (under Wine, on Xvfb): its real windows driven
// with the keyboard's own messages (WM_CHAR key by key, Enter as a key
// press) against vesk-cli.exe's station of simulated boards.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "app/station_text.h"
#include "app/station_win32.h"
#include "platform/digest/password.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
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
    app::StationSetup setup;
    setup.program = app::StationProgram();
    setup.engineerPassword = platform::HashPassword("line-3 engineer", 1000);
    app::StationWin32 view(setup);
    ShowWindow(view.window(), SW_SHOW);
    pump(50);
    SendMessageW(view.lockButton(), BM_CLICK, 0, 0);
    EXPECT_TRUE(view.locked());
    for (const char* typed : {"line-3", "line-3 engineer"}) {
        static std::string text;
        text = typed;
        // Types into the password window once it is up.
        SetTimer(nullptr, 0, 300, [](HWND, UINT, UINT_PTR id, DWORD) {
            KillTimer(nullptr, id);
            post(text);
        });
        std::string got;
        ASSERT_TRUE(app::AskPasswordWin32(view.window(), "Unlock", &got));
        EXPECT_EQ(got, typed);
        EXPECT_EQ(view.unlock(got), std::string(typed) == "line-3 engineer");
    }
    EXPECT_FALSE(view.locked());
}

}  // namespace
