// The window during a download on the real clock (run it under Xvfb): the
// longest interval between two points where events are processed, and a
// screenshot of the progress dialog half way through; then a MAC write to a
// board that stops answering, and the longest the window went without
// processing events while the job waited for it.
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
#include "app/window_records.h"
#include "jobs/jobs.h"
#include "platform/ui/ui_qt.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string shot = argv[1];
    platform::QtUi ui;
    platform::setUiBackend(&ui);
    RegisterVesk();
    setenv("VESK_COM1", "sim", 1);
    setenv("VESK_COM2", "sim:silent=3", 1);
    if (!ui.init(argv)) return 1;
    KeepAnsweringDuringWaits();
    // Measurements and pictures, not boards: nothing on record.
    SetWindowDatabase("none", "");
    if (StartPanel() < 0) return 1;
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
    SetCtrlVal(nMainPanel, PANEL_BAUD, 115200);
    const int mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
    for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, mac[i]);
    // Closing the port asks before a log nobody saved is emptied: yes here.
    platform::setConfirmHook([](const std::string&, const std::string&) { return 1; });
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
        // A board that stops answering after its reset: the MAC write waits
        // out its time-outs; a timer of the loop measures how long the
        // window went unanswered meanwhile.
        ui.commit(nMainPanel, PANEL_PORT_BUTTON);
        SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 2);
        ui.commit(nMainPanel, PANEL_PORT_BUTTON);
        qint64 quietLast = -1, quietLongest = 0;
        QTimer answer;
        answer.setInterval(5);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            if (!cJobRunning) return;
            const qint64 now = clock.nsecsElapsed();
            if (quietLast >= 0) quietLongest = std::max(quietLongest, now - quietLast);
            quietLast = now;
        });
        answer.start();
        QElapsedTimer job;
        job.start();
        ui.commit(nMainPanel, PANEL_SET_MAC);
        answer.stop();
        std::printf("silent_board_job_s=%.1f silent_board_longest_unanswered_ms=%.1f\n", job.nsecsElapsed() / 1e9,
                    quietLongest / 1e6);
        ui.close(nMainPanel);
    });
    RunUserInterface();
    DiscardPanel(nMainPanel);
    return DownloadSuccess == 1 ? 0 : 1;
}
