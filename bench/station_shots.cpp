// Pictures of the station view for the documentation (run it under Xvfb,
// with QT_SCALE_FACTOR=2 for a 200 % screen): four ports of a shift that
// went wrong, a refusal on screen, a code lost on a port whose pool ran
// out, a port whose device went, long reasons, one board programming.
//
//   station_shots PICTURE.png [WAIT.png]
//
// WAIT.png: the same view locked, after three wrong passwords in a row
// (the wait said over the refusal).
#include <QApplication>
#include <QScreen>
#include <QTimer>

#include "app/station_qt.h"
#include "platform/clock/clock.h"
#include "platform/digest/password.h"
#include "tests/station_shift.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    QApplication app(argc, argv);
    // The waits after wrong passwords, on a clock of the picture's own.
    platform::VirtualClock clock;
    platform::ScopedClock scoped(clock);
    app::StationSetup setup;
    setup.target = 400;
    setup.engineerPassword = platform::HashPassword("line-3 engineer", 1000);
    app::StationWindow w(setup);
    if (QScreen* screen = QGuiApplication::primaryScreen()) w.setGeometry(screen->availableGeometry());
    w.show();
    w.replay(test::TroubledShiftPicture());
    int status = 1;
    QTimer::singleShot(500, [&] {
        QApplication::processEvents();
        status = w.grab().save(QString::fromUtf8(argv[1])) ? 0 : 1;
        if (argc == 3) {
            w.lock();
            for (int wrong = 1; wrong <= 3; ++wrong) {
                w.unlock("line-3");
                if (wrong < 3) clock.advance(std::chrono::seconds(wrong));
            }
            QApplication::processEvents();
            if (!w.grab().save(QString::fromUtf8(argv[2]))) status = 1;
        }
        QApplication::exit(status);
    });
    QApplication::exec();
    return status;
}
