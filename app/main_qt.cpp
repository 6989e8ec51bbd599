// The window: Qt Widgets back end on the real clock.
#include "app/main_panel.h"
#include "app/station_qt.h"
#include "app/registration.h"
#include "app/window_settings.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_qt.h"

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
    if (std::string text; CommandLineAnswer(argc, argv, &text)) {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    platform::QtUi ui;
    platform::setUiBackend(&ui);
    RegisterVesk();
    // vesk station ...: the station view alone, with vesk-cli station's options.
    if (argc > 1 && std::strcmp(argv[1], "station") == 0) {
        if (InitCVIRTEEx(0, argv, 0) == 0) return -1;
        int result = app::RunStationWindow(std::vector<std::string>(argv + 2, argv + argc));
        platform::setUiBackend(nullptr);
        return result;
    }
    app::SetStationOpener([] { app::OpenStationWindowFromPanel(); });
    // The settings file may wire the reset otherwise; one that does not read
    // is said (in a popup, so the toolkit is started first), and the window
    // goes on with the defaults.
    if (std::string why; !LoadWindowSettings(&why)) {
        if (InitCVIRTEEx(0, argv, 0) == 0) return -1;
        ErrorPopup("Settings", why.c_str());
    }
    int result = VeskMain(argc, argv);
    platform::setUiBackend(nullptr);
    return result;
}
