// The window: Qt Widgets back end on the real clock.
#include "app/main_panel.h"
#include "app/registration.h"
#include "platform/ui/ui_qt.h"

int main(int argc, char* argv[]) {
    platform::QtUi ui;
    platform::setUiBackend(&ui);
    RegisterVesk();
    int result = VeskMain(argc, argv);
    platform::setUiBackend(nullptr);
    return result;
}
