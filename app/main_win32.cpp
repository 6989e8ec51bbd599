// The window on Windows: the Win32 back end (the system's own controls) on
// the real clock. The panel resource is built into the program; a Vesk.uir
// beside vesk.exe takes its place when there is one.
#include "app/builtin_panel.h"
#include "app/main_panel.h"
#include "app/registration.h"
#include "app/station_win32.h"
#include "app/window_settings.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_win32.h"

#include <windows.h>
#include <commctrl.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The answer to --help or --version: on the console vesk.exe was started
// from (or where its output is redirected), else in a message box.
void Answer(const std::string& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if ((out == nullptr || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS))
        out = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    DWORD wrote = 0;
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    if (out != nullptr && out != INVALID_HANDLE_VALUE &&
        WriteFile(out, crlf.data(), static_cast<DWORD>(crlf.size()), &wrote, nullptr))
        return;
    MessageBoxA(nullptr, text.c_str(), "Vesk", MB_OK | MB_ICONINFORMATION);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (std::string text; CommandLineAnswer(argc, argv, &text)) {
        Answer(text);
        return 0;
    }
    platform::Win32Ui ui;
    ui.setBuiltinPanel(BuiltinPanel());
    platform::setUiBackend(&ui);
    RegisterVesk();
    // vesk station ...: the station view alone, with vesk-cli station's options.
    if (argc > 1 && std::strcmp(argv[1], "station") == 0) {
        InitCommonControls();
        const int result = app::RunStationWin32(std::vector<std::string>(argv + 2, argv + argc));
        platform::setUiBackend(nullptr);
        return result;
    }
    app::SetStationOpener([] { app::OpenStationWin32FromPanel(); });
    // The settings file may wire the reset otherwise; one that does not read
    // is said, and the window goes on with the defaults.
    if (std::string why; !LoadWindowSettings(&why)) ErrorPopup("Settings", why.c_str());
    int result = VeskMain(argc, argv);
    if (result < 0) ErrorPopup("Vesk", ("The window cannot be made: " + ui.lastLoadError()).c_str());
    platform::setUiBackend(nullptr);
    return result;
}
