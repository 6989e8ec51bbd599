// Pictures of the station view for the documentation (run it under Xvfb,
// with QT_SCALE_FACTOR=2 for a 200 % screen): four ports of a shift that
// went wrong, a refusal on screen, a code lost on a port whose pool ran
// out, a port whose device went, long reasons, one board programming.
//
//   station_shots PICTURE.png
#include <QApplication>
#include <QScreen>
#include <QTimer>

#include "app/station_qt.h"
#include "tests/station_shift.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    QApplication app(argc, argv);
    app::StationSetup setup;
    setup.target = 400;
    app::StationWindow w(setup);
    if (QScreen* screen = QGuiApplication::primaryScreen()) w.setGeometry(screen->availableGeometry());
    w.show();
    w.replay(test::TroubledShiftPicture());
    int status = 1;
    QTimer::singleShot(500, [&] {
        QApplication::processEvents();
        status = w.grab().save(QString::fromUtf8(argv[1])) ? 0 : 1;
        QApplication::quit();
    });
    QApplication::exec();
    return status;
}
