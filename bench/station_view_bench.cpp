// The station view with 32 ports (run it under Xvfb): the window's longest
// gap between two turns of its event loop while 32 simulated boards are
// programmed at once, and the window's own share of a core while its tiles
// wait (every board done, each port waiting for its board to be taken
// out). A picture of the tiles half way through when asked.
//
//   station_view_bench VESK-CLI IMAGE [OUT.png]
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/station_qt.h"
#include "platform/ui/ui_qt.h"

namespace {

// Runs the event loop (sleeping while there is nothing to do) until
// `done` or `ms` have passed.
void runUntil(const std::function<bool()>& done, int ms) {
    QEventLoop loop;
    QTimer check;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&check, &QTimer::timeout, [&] {
        if ((done && done()) || clock.elapsed() >= ms) loop.quit();
    });
    check.start(100);
    loop.exec();
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    platform::QtUi ui;
    platform::setUiBackend(&ui);
    if (!ui.init(argv)) return 1;
    const std::string shot = argc > 3 ? argv[3] : "";
    std::string ports = "sim";
    for (int i = 1; i < 32; ++i) ports += ",sim";
    app::StationSetup setup;
    std::string why;
    if (!app::StationSetupFrom({"-p", ports, "--db", "none", "-q", argv[2]}, &setup, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    setup.program = argv[1];
    app::StationWindow w(setup);
    w.resize(1920, 1000);
    w.show();
    if (!w.start(&why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    auto busy = [&] {
        int n = 0;
        for (const auto& t : w.feed().tiles()) n += t.look() == app::TileLook::Busy;
        return n;
    };
    auto done = [&] {
        int n = 0;
        for (const auto& t : w.feed().tiles()) n += t.boardShown;
        return n;
    };

    // The event loop's turns while the boards are programmed.
    QElapsedTimer clock;
    clock.start();
    qint64 last = -1, longest = 0;
    int mostBusy = 0;
    bool pictured = shot.empty();
    QTimer probe;
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const int b = busy();
        mostBusy = std::max(mostBusy, b);
        if (last >= 0 && b > 0) longest = std::max(longest, now - last);
        last = now;
        if (!pictured && b == 32 && !w.feed().tiles().empty() && w.feed().tiles()[0].progress().value_or(0) > 0.4) {
            w.grab().save(QString::fromStdString(shot));
            pictured = true;
            last = clock.nsecsElapsed();  // the picture's own time is the bench's, not the view's
        }
    });
    probe.start();
    runUntil([&] { return done() == 32; }, 180000);
    probe.stop();
    const double programming = clock.elapsed() / 1000.0;

    // Idle: every port waits for its board to be taken out.
    const double idleSeconds = 10;
    const double cpu0 = cpuSeconds();
    runUntil(nullptr, static_cast<int>(idleSeconds * 1000));
    const double idleCpu = cpuSeconds() - cpu0;
    for (const auto& t : w.feed().tiles())
        if (!t.boardShown) std::fprintf(stderr, "%s: %s, %s\n", t.model.label.c_str(), t.word().c_str(), t.detail().c_str());
    w.stop();
    runUntil([&] { return !w.running(); }, 30000);
    std::printf("station_view_ports=32 station_view_boards_done=%d station_view_most_busy=%d "
                "station_view_programming_s=%.1f station_view_event_gap_ms=%.1f station_view_idle_core_percent=%.2f\n",
                done(), mostBusy, programming, longest / 1e6, 100 * idleCpu / idleSeconds);
    return done() == 32 ? 0 : 1;
}
