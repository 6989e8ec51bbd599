// Pictures of the window for the documentation (run it under Xvfb, with
// QT_SCALE_FACTOR=2 for a 200 % screen): the main window after a failed CRC
// check, with the status line and the details in the log, and the progress
// dialog with its Cancel button part way through a download.
//
//   window_shots FAILED.png PROGRESS.png
#include <QApplication>
#include <QDialog>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <string>

#include "app/main_panel.h"
#include "app/registration.h"
#include "app/window_records.h"
#include "platform/clock/clock.h"
#include "platform/ui/ui_qt.h"

namespace {

bool writeImage(const char* path, size_t size) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    for (size_t i = 0; i < size; ++i) std::fputc(static_cast<int>((i * 7) & 0xFF), f);
    return std::fclose(f) == 0;
}

void grab(QWidget* w, const std::string& path) {
    QApplication::processEvents();
    w->grab().save(QString::fromStdString(path));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    static platform::VirtualClock virtualClock;  // the pictures need no real pauses
    platform::setClock(&virtualClock);
    platform::QtUi ui;
    platform::setUiBackend(&ui);
    RegisterVesk();
    if (!ui.init(argv)) return 1;
    // The window as vesk starts it.
    // Measurements and pictures, not boards: nothing on record.
    SetWindowDatabase("none", "");
    if (StartPanel() < 0) return 1;
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
    SetCtrlVal(nMainPanel, PANEL_SERIAL, "SN-0042");
    const char* small = "/tmp/vesk-shots-1000.bin";
    const char* large = "/tmp/vesk-shots-70000.bin";
    if (!writeImage(small, 1000) || !writeImage(large, 70000)) return 1;
    int status = 0;

    // Closing the port asks before a log nobody saved is emptied: yes here.
    platform::setConfirmHook([](const std::string&, const std::string&) { return 1; });
    QTimer::singleShot(100, [&] {
        // A board whose CRC answer is off, the details asked for.
        setenv("VESK_COM1", "sim:wrongcrc", 1);
        SetCtrlVal(nMainPanel, PANEL_PORT_LIST, "sim:wrongcrc");
        ui.commit(nMainPanel, PANEL_PORT_BUTTON);
        SetCtrlVal(nMainPanel, PANEL_DETAILS, 1);
        platform::setFileSelectHook([small](std::string* p) {
            *p = small;
            return 1;
        });
        ui.commit(nMainPanel, PANEL_DOWNLOAD);
        grab(ui.panelWidget(nMainPanel), argv[1]);
        ui.commit(nMainPanel, PANEL_PORT_BUTTON);

        // A healthy board, and the dialog at about 40 %.
        setenv("VESK_COM1", "sim", 1);
        SetCtrlVal(nMainPanel, PANEL_PORT_LIST, "sim");
        ui.commit(nMainPanel, PANEL_PORT_BUTTON);
        platform::setFileSelectHook([large](std::string* p) {
            *p = large;
            return 1;
        });
        bool taken = false;
        QTimer watch;
        watch.setInterval(0);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            auto* bar = d ? d->findChild<QProgressBar*>() : nullptr;
            if (!taken && bar && bar->value() >= 40) {
                taken = true;
                grab(d, argv[2]);
            }
        });
        watch.start();
        ui.commit(nMainPanel, PANEL_DOWNLOAD);
        watch.stop();
        status = taken && DownloadSuccess == 1 ? 0 : 1;
        std::printf("failed=%s progress=%s taken=%d\n", argv[1], argv[2], taken ? 1 : 0);
        ui.close(nMainPanel);
    });
    RunUserInterface();
    DiscardPanel(nMainPanel);
    return status;
}
