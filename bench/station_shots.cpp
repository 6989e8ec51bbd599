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
    std::vector<std::string> lines = test::kTroubledShift;
    for (const char* l : {R"({"event":"code","code":"SN-0007","port":"sim#1"})",
                          R"({"port":"sim#1","event":"station","state":"programming","board":2,"passed":1,"failed":0})",
                          R"({"port":"sim#1","event":"mac","mac":"02:00:5E:10:00:11"})",
                          R"({"port":"sim#1","event":"progress","bank":64,"bytes":39321,"size":65536})"})
        lines.push_back(l);
    w.replay(lines);
    int status = 1;
    QTimer::singleShot(500, [&] {
        QApplication::processEvents();
        status = w.grab().save(QString::fromUtf8(argv[1])) ? 0 : 1;
        QApplication::quit();
    });
    QApplication::exec();
    return status;
}
