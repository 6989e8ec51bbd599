// The window during a download on the real clock (run it under Xvfb): the
// longest interval between two points where events are processed, and a
// screenshot of the progress dialog half way through.
//
//   window_bench OUT.png
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <string>
#include <vector>

#include "app/main_panel.h"
#include "app/registration.h"
#include "jobs/jobs.h"
#include "platform/ui/ui_qt.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string shot = argv[1];
    platform::QtUi ui;
    platform::setUiBackend(&ui);
    RegisterVesk();
    setenv("VESK_COM1", "sim", 1);
    if (!ui.init(argv)) return 1;
    nMainPanel = LoadPanel(0, "Vesk.uir", 1);
    if (nMainPanel < 0) return 1;
    DisplayPanel(nMainPanel);
    SetCtrlVal(nMainPanel, PANEL_VERSION, "V 1.0I");
    const int mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
    for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, mac[i]);
    ui.commit(nMainPanel, PANEL_PORT_BUTTON);

    std::vector<unsigned char> image(100000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i);
    const char* path = "/tmp/vesk-window-bench.bin";
    FILE* f = std::fopen(path, "wb");
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    platform::setFileSelectHook([path](std::string* p) {
        *p = path;
        return 1;
    });

    QElapsedTimer clock;
    qint64 last = -1, longest = 0, longestInStream = 0;
    bool taken = false;
    QTimer probe;  // runs whenever the job lets events through
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        QWidget* m = QApplication::activeModalWidget();
        if (!m) {
            last = -1;
            return;
        }
        qint64 now = clock.nsecsElapsed();
        if (last >= 0) {
            longest = std::max(longest, now - last);
            // Longer than a second is the stretch between the banks.
            if (now - last < 1000000000) longestInStream = std::max(longestInStream, now - last);
        }
        last = now;
        auto* bar = m->findChild<QProgressBar*>();
        if (!taken && bar && bar->value() >= 40) {
            taken = true;
            QApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(shot));
        }
    });
    QTimer::singleShot(100, [&] {
        clock.start();
        probe.start();
        ui.commit(nMainPanel, PANEL_DOWNLOAD);
        probe.stop();
        std::printf("download_ok=%d stream_event_gap_ms=%.2f between_banks_gap_ms=%.1f screenshot=%s\n",
                    DownloadSuccess, longestInStream / 1e6, longest / 1e6, taken ? shot.c_str() : "none");
        ui.close(nMainPanel);
    });
    RunUserInterface();
    DiscardPanel(nMainPanel);
    return DownloadSuccess == 1 ? 0 : 1;
}
