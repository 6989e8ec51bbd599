// The window on Windows: the Win32 back end (the system's own controls) on
// the real clock. The panel resource is built into the program; a Vesk.uir
// beside vesk.exe takes its place when there is one.
#include "app/builtin_panel.h"
#include "app/main_panel.h"
#include "app/registration.h"
#include "app/window_settings.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_win32.h"

int main(int argc, char* argv[]) {
    platform::Win32Ui ui;
    ui.setBuiltinPanel(BuiltinPanel());
    platform::setUiBackend(&ui);
    RegisterVesk();
    // The settings file may wire the reset otherwise; one that does not read
    // is said, and the window goes on with the defaults.
    if (std::string why; !LoadWindowSettings(&why)) MessagePopup("Settings", why.c_str());
    int result = VeskMain(argc, argv);
    if (result < 0) MessagePopup("Vesk", ("The window cannot be made: " + ui.lastLoadError()).c_str());
    platform::setUiBackend(nullptr);
    return result;
}
